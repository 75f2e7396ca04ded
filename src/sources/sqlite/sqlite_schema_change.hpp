// SQLite schema changes (the SchemaChangeEngine slot): the live check on a read-only connection
// of its own (preview), and the apply on a blocking worker, which takes the write lock with
// BEGIN IMMEDIATE, repeats the check inside that transaction, runs the reviewed DDL and commits
// within one 15-second budget. Names are bound as parameters; the schema ("main") is quoted.
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::sqlite {

class SqliteSchemaChange final : public sources::StandardSchemaChange {
 public:
  SqliteSchemaChange();
  Result<void> validate_schema(std::string_view schema) const override;
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  Result<std::string> index_table(const wire::SchemaChangeRequest& request,
                                  const std::string& table) const override;
};

}  // namespace tessary::engines::sqlite
