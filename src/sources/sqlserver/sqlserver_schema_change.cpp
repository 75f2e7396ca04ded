#include "sources/sqlserver/sqlserver_schema_change.hpp"

#include "sources/connector.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;

const SchemaChangeEngine::DdlTypes& SqlserverSchemaChange::ddl_types() const {
  static constexpr DdlTypes kTypes = {"NVARCHAR(MAX)", "BIGINT",         "FLOAT",
                                      "BIT",           "DATE",           "DATETIME2(6)",
                                      "VARBINARY(MAX)", "NVARCHAR(MAX)"};
  return kTypes;
}

const SchemaChangeEngine::TypeLabels& SqlserverSchemaChange::type_labels() const {
  static constexpr TypeLabels kLabels = {
      "Unicode text", "Big integer", "Real number", "Boolean",
      "Date", "Date/time", "Binary", "JSON text"};
  return kLabels;
}

std::string_view SqlserverSchemaChange::warning() const {
  return "SQL Server runs this DDL inside one transaction; a lost connection during commit has an "
         "unknown outcome.";
}

std::string SqlserverSchemaChange::add_column(const std::string& table,
                                              const std::string& definition) const {
  return "ALTER TABLE " + table + " ADD " + definition + ";";
}

// The procedure takes the column's quoted, qualified name and the new name as texts.
Result<std::string> SqlserverSchemaChange::rename_column(const std::string& table,
                                                         const wire::RenameColumn& rename) const {
  auto from = quoted(rename.from);
  if (!from) return from;
  auto object = text_literal(table + "." + *from);
  if (!object) return object;
  auto name = text_literal(rename.to);
  if (!name) return name;
  return "EXEC sys.sp_rename @objname=" + *object + ", @newname=" + *name + ", @objtype=N'COLUMN';";
}

Result<void> SqlserverSchemaChange::recheck(const SchemaChangeWork& work) const {
  return fail(sources::not_available_yet(work.input.source).sentence);
}

wire::SchemaChangeOutcome SqlserverSchemaChange::apply(const SchemaChangeWork& work) const {
  return schema_change_failed(sources::not_available_yet(work.input.source).sentence);
}

}  // namespace tessary::engines::sqlserver
