#include "wire/command_records.hpp"

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

constexpr FieldDesc kColumnFields[] = {
    field<&TableEditColumn::name>("name"),
    field<&TableEditColumn::data_type>("dataType"),
    field<&TableEditColumn::nullable>("nullable"),
    field<&TableEditColumn::generated>("generated"),
    field<&TableEditColumn::identity>("identity"),
    field<&TableEditColumn::default_expression>("defaultExpression"),
};
constexpr RecordDesc kColumn{"TableEditColumn", kColumnFields};

constexpr FieldDesc kContextFields[] = {
    field<&TableEditContext::eligible>("eligible"),
    field<&TableEditContext::reason>("reason", Presence::kNullable, WhenAbsent::kNull),
    field<&TableEditContext::columns>("columns"),
    field<&TableEditContext::key_columns>("keyColumns"),
};
constexpr RecordDesc kContext{"TableEditContext", kContextFields};

constexpr FieldDesc kStatementFields[] = {
    field<&TableEditStatement::sql>("sql"),
    field<&TableEditStatement::parameters>("parameters"),
};
constexpr RecordDesc kStatement{"TableEditStatement", kStatementFields};

constexpr FieldDesc kPreviewFields[] = {
    field<&TableEditPreview::statements>("statements"),
    field<&TableEditPreview::warning>("warning", Presence::kNullable, WhenAbsent::kNull),
};
constexpr RecordDesc kPreview{"TableEditPreview", kPreviewFields};

constexpr FieldDesc kSqlFileFields[] = {
    field<&SqlFileContent::name>("name"),
    field<&SqlFileContent::sql>("sql"),
};
constexpr RecordDesc kSqlFile{"SqlFileContent", kSqlFileFields};

constexpr FieldDesc kStartedFields[] = {field<&TransferExportStarted::job_id>("jobId")};
constexpr RecordDesc kStarted{"TransferExportStarted", kStartedFields};

constexpr FieldDesc kExportStatusFields[] = {
    field<&TransferExportStatus::job_id>("jobId"),
    field<&TransferExportStatus::status>("status"),
    field<&TransferExportStatus::rows>("rows"),
    field<&TransferExportStatus::bytes>("bytes"),
    field<&TransferExportStatus::message>("message"),
};
constexpr RecordDesc kExportStatus{"TransferExportStatus", kExportStatusFields};

constexpr FieldDesc kSelectionFields[] = {
    field<&SchemaSelection::included_tables>("includedTables"),
    field<&SchemaSelection::available_tables>("availableTables"),
};
constexpr RecordDesc kSelection{"SchemaSelection", kSelectionFields};

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(TableEditColumn, kColumn)
TESSARY_WIRE_DEFINE_RECORD(TableEditContext, kContext)
TESSARY_WIRE_DEFINE_RECORD(TableEditStatement, kStatement)
TESSARY_WIRE_DEFINE_RECORD(TableEditPreview, kPreview)
TESSARY_WIRE_DEFINE_RECORD(SqlFileContent, kSqlFile)
TESSARY_WIRE_DEFINE_RECORD(TransferExportStarted, kStarted)
TESSARY_WIRE_DEFINE_RECORD(TransferExportStatus, kExportStatus)
TESSARY_WIRE_DEFINE_RECORD(SchemaSelection, kSelection)

Result<std::string> write_sql_file_content(std::optional<SqlFileContent> content) {
  std::string out = write_json(content);
  return out;
}

Result<std::string> write_transfer_export_started(std::optional<TransferExportStarted> started) {
  std::string out = write_json(started);
  return out;
}

Result<std::string> write_transfer_export_status(std::optional<TransferExportStatus> status) {
  std::string out = write_json(status);
  return out;
}

Result<GuidedOperation> read_guided_operation_name(std::string_view key) {
  if (auto op = enum_from_name<GuidedOperation>(key)) return *op;
  return fail(unknown_variant(key, enum_names<GuidedOperation>()));
}

bool is_sqlstate_like_code(std::string_view code) {
  return code.size() == 5 && all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_sqlstate_code(std::string_view code) {
  return code.size() == 5 &&
         all_of(code, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

bool is_duckdb_user_error(std::string_view kind) {
  return kind == "Catalog Error" || kind == "Parser Error" || kind == "Binder Error";
}

}  // namespace tessary::wire
