// DuckDB schema changes (the SchemaChangeEngine slot): the live check runs as a job of the DuckDB
// worker inside a read-only transaction (preview); the apply runs the check and the DDL inside
// one transaction on a worker that then holds it open until the waiting side confirms that the
// registry still holds the very connection the apply began with; only then does it commit.
// Names are bound as parameters. JSON columns are refused (their extension is never loaded).
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::duckdb {

class DuckdbSchemaChange final : public sources::StandardSchemaChange {
 public:
  DuckdbSchemaChange();
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  Result<void> check_request(const wire::SchemaChangeRequest& request) const override;
};

}  // namespace tessary::engines::duckdb
