// SQL Server schema changes (the SchemaChangeEngine slot): the DDL text and its note. A column is
// added without the COLUMN keyword, renamed with sys.sp_rename, and texts are national-character
// literals. The live check and write path come with the SQL Server connector; until then they
// answer the placeholder.
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::sqlserver {

class SqlserverSchemaChange final : public sources::StandardSchemaChange {
 public:
  SqlserverSchemaChange() : StandardSchemaChange(sql::Dialect::SqlServer) {}
  const DdlTypes& ddl_types() const override;
  const TypeLabels& type_labels() const override;
  std::string_view warning() const override;
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  std::string add_column(const std::string& table, const std::string& definition) const override;
  Result<std::string> rename_column(const std::string& table,
                                    const wire::RenameColumn& rename) const override;
};

}  // namespace tessary::engines::sqlserver
