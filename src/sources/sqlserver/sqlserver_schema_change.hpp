// SQL Server schema changes (the SchemaChangeEngine slot): the DDL text and its note, the live
// check of the target, and the apply: one transaction on a session of its own, the table locked
// exclusively, the target checked again, the DDL run and committed; any failure before the
// commit rolls back. A column is added without the COLUMN keyword, renamed with sys.sp_rename,
// and texts are national-character literals.
#pragma once

#include "sources/schema_change_support.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::engines::sqlserver {

// The live check of a request's target on a session the caller holds.
Result<void> check_sqlserver_schema_change_target(tessary::sqlserver::SqlserverSession& session,
                                                  const wire::SchemaChangeRequest& request);

class SqlserverSchemaChange final : public sources::StandardSchemaChange {
 public:
  SqlserverSchemaChange();
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  std::string add_column(const std::string& table, const std::string& definition) const override;
  Result<std::string> rename_column(const std::string& table,
                                    const wire::RenameColumn& rename) const override;
};

}  // namespace tessary::engines::sqlserver
