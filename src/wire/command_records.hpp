// Smaller command replies: table editing context and preview entries, the opened SQL file,
// export start and status, the schema selection counts of a prepared model request; the names
// of the guided MongoDB operations; and the error code predicates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.hpp"

namespace tessary::wire {

struct TableEditColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool generated = false;
  bool identity = false;
  std::optional<std::string> default_expression;  // left out when none
  friend bool operator==(const TableEditColumn&, const TableEditColumn&) = default;
};
TESSARY_WIRE_RECORD(TableEditColumn);

struct TableEditContext {
  bool eligible = false;
  std::optional<std::string> reason;  // null when none
  std::vector<TableEditColumn> columns;
  std::vector<std::string> key_columns;
  friend bool operator==(const TableEditContext&, const TableEditContext&) = default;
};
TESSARY_WIRE_RECORD(TableEditContext);

struct TableEditStatement {
  std::string sql;
  std::vector<std::optional<std::string>> parameters;  // null for a NULL parameter
  friend bool operator==(const TableEditStatement&, const TableEditStatement&) = default;
};
TESSARY_WIRE_RECORD(TableEditStatement);

struct TableEditPreview {
  std::vector<TableEditStatement> statements;
  std::optional<std::string> warning;  // null when none
  friend bool operator==(const TableEditPreview&, const TableEditPreview&) = default;
};
TESSARY_WIRE_RECORD(TableEditPreview);

struct SqlFileContent {
  std::string name;
  std::string sql;
  friend bool operator==(const SqlFileContent&, const SqlFileContent&) = default;
};
TESSARY_WIRE_RECORD(SqlFileContent);

struct TransferExportStarted {
  std::string job_id;
  friend bool operator==(const TransferExportStarted&, const TransferExportStarted&) = default;
};
TESSARY_WIRE_RECORD(TransferExportStarted);

enum class TransferExportJobState : std::uint8_t { kRunning, kCompleted, kCancelled, kFailed, kLimited };
template <>
struct EnumNames<TransferExportJobState> {
  static constexpr std::string_view kNames[] = {"running", "completed", "cancelled", "failed", "limited"};
};

struct TransferExportStatus {
  std::string job_id;
  TransferExportJobState status{};
  std::string rows;   // decimal digits
  std::string bytes;  // decimal digits
  std::optional<std::string> message;  // left out when none
  friend bool operator==(const TransferExportStatus&, const TransferExportStatus&) = default;
};
TESSARY_WIRE_RECORD(TransferExportStatus);

struct SchemaSelection {
  std::uint64_t included_tables = 0;
  std::uint64_t available_tables = 0;
  friend bool operator==(const SchemaSelection&, const SchemaSelection&) = default;
};
TESSARY_WIRE_RECORD(SchemaSelection);

// Replies whose answer may be absent: "null" then.
Result<std::string> write_sql_file_content(std::optional<SqlFileContent> content);
Result<std::string> write_transfer_export_started(std::optional<TransferExportStarted> started);
Result<std::string> write_transfer_export_status(std::optional<TransferExportStatus> status);

enum class GuidedOperation : std::uint8_t {
  kFindOne,
  kListIndexes,
  kInsertOne,
  kUpdateOne,
  kDeleteOne,
  kReplaceDocument,
  kDeleteDocument,
  kCreateCollection,
  kDropCollection,
  kCreateIndex,
  kDropIndex,
};
template <>
struct EnumNames<GuidedOperation> {
  static constexpr std::string_view kNames[] = {
      "findOne",        "listIndexes",      "insertOne",      "updateOne",   "deleteOne", "replaceDocument",
      "deleteDocument", "createCollection", "dropCollection", "createIndex", "dropIndex"};
};
// Exact, case-sensitive; a failure lists the eleven names.
Result<GuidedOperation> read_guided_operation_name(std::string_view key);

bool is_sqlstate_like_code(std::string_view code);  // five digits
bool is_sqlstate_code(std::string_view code);       // five digits or upper-case letters
bool is_duckdb_user_error(std::string_view kind);   // "Catalog Error", "Parser Error", "Binder Error"

}  // namespace tessary::wire
