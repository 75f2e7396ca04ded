#include "sources/oracle/oracle_schema_change.hpp"

#include "sources/connector.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::oracle {

using namespace tessary::sources;

const SchemaChangeEngine::DdlTypes& OracleSchemaChange::ddl_types() const {
  static constexpr DdlTypes kTypes = {"NVARCHAR2(2000)", "NUMBER(38)",   "BINARY_DOUBLE",
                                      "NUMBER(1)",       "DATE",         "TIMESTAMP(6)",
                                      "BLOB",            "CLOB"};
  return kTypes;
}

const SchemaChangeEngine::TypeLabels& OracleSchemaChange::type_labels() const {
  static constexpr TypeLabels kLabels = {
      "Unicode text (2,000 characters)", "Integer (38 digits)", "Real number", "Boolean (0/1)",
      "Date/time", "Timestamp", "Binary", "JSON text"};
  return kLabels;
}

std::string_view OracleSchemaChange::warning() const { return kImplicitCommitWarning; }

// A national-character literal keeps the text's characters beyond the database character set.
Result<std::string> OracleSchemaChange::text_literal(std::string_view text) const {
  auto quoted = sql::quote_literal(sql::Dialect::Oracle, text);
  if (!quoted) return quoted;
  return "N" + *quoted;
}

Result<std::string> OracleSchemaChange::column_definition(
    const wire::SchemaColumnSpec& column) const {
  auto name = quoted(column.name);
  if (!name) return name;
  std::string out = *name + " " + std::string(column_type(column.data_type));
  if (column.default_value) {
    auto value = literal(*column.default_value);
    if (!value) return value;
    out += default_clause(*value);
  }
  if (column.primary || !column.nullable) out += " NOT NULL";
  if (column.data_type == wire::SchemaDataType::kBoolean) out += " CHECK (" + *name + " IN (0,1))";
  if (column.data_type == wire::SchemaDataType::kJson) out += " CHECK (" + *name + " IS JSON)";
  return out;
}

std::string OracleSchemaChange::add_column(const std::string& table,
                                           const std::string& definition) const {
  return "ALTER TABLE " + table + " ADD (" + definition + ");";
}

Result<std::string> OracleSchemaChange::index_name(const wire::SchemaChangeRequest& request,
                                                   const wire::CreateIndex& index) const {
  return qualified(request.schema, index.name);
}

Result<void> OracleSchemaChange::recheck(const SchemaChangeWork& work) const {
  return fail(sources::not_available_yet(work.input.source).sentence);
}

wire::SchemaChangeOutcome OracleSchemaChange::apply(const SchemaChangeWork& work) const {
  return schema_change_failed(sources::not_available_yet(work.input.source).sentence);
}

}  // namespace tessary::engines::oracle
