// PostgreSQL schema changes (the SchemaChangeEngine slot): the live check outside a transaction
// for the preview and inside the write transaction before the DDL, and the write path (one
// transaction with its own time-outs, the DDL, COMMIT). Names are bound as parameters in every
// catalogue query and compared exactly as PostgreSQL stores them.
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::postgres {

class PostgresSchemaChange final : public sources::StandardSchemaChange {
 public:
  PostgresSchemaChange();
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  Result<std::string> text_literal(std::string_view text) const override;
};

}  // namespace tessary::engines::postgres
