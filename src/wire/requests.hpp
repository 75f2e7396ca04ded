// Request records that commands read from their arguments, and the small records written back
// beside them. Readers check JSON types and integer widths only; the owning services check
// content (lengths, ranges, identifiers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"
#include "wire/knowledge.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

// The enumerators count from 0 and the texts below stand in the same order, so kDelete, value 2,
// matches kNames[2]. Add or move entries in both lists together.
enum class TableEditKind : std::uint8_t { kInsert, kUpdate, kDelete };
template <>
struct EnumNames<TableEditKind> {
  static constexpr std::string_view kNames[] = {"insert", "update", "delete"};
};

enum class BrowseDirection : std::uint8_t { kAsc, kDesc };
template <>
struct EnumNames<BrowseDirection> {
  static constexpr std::string_view kNames[] = {"asc", "desc"};
};

enum class BrowseOperator : std::uint8_t { kEq, kNe, kLt, kLte, kGt, kGte, kContains, kIsNull, kIsNotNull };
template <>
struct EnumNames<BrowseOperator> {
  // Nine texts for nine enumerators; kContains is 6 and matches "contains". The comparison texts
  // are names, not symbols, and the two null tests are in camel case.
  static constexpr std::string_view kNames[] = {"eq",  "ne",       "lt",     "lte",      "gt",
                                                "gte", "contains", "isNull", "isNotNull"};
};

enum class TransferExportFormat : std::uint8_t { kCsv, kTsv, kJson };
template <>
struct EnumNames<TransferExportFormat> {
  static constexpr std::string_view kNames[] = {"csv", "tsv", "json"};
};

// The order of the texts below follows this list, so inserting a purpose in the middle of only one
// list would shift the meaning of those after it.
enum class QueryAssistPurpose : std::uint8_t { kExplain, kBuild, kModify, kFix, kPerformance };
template <>
struct EnumNames<QueryAssistPurpose> {
  static constexpr std::string_view kNames[] = {"explain", "build", "modify", "fix", "performance"};
};

enum class QueryAssistScope : std::uint8_t { kDraft, kSelection };
template <>
struct EnumNames<QueryAssistScope> {
  static constexpr std::string_view kNames[] = {"draft", "selection"};
};

// A value-initialised state is kRunning, as its value is 0, not kUnknown, which has to be set
// explicitly.
enum class TransferImportJobState : std::uint8_t { kRunning, kCompleted, kCancelled, kFailed, kUnknown };
template <>
struct EnumNames<TransferImportJobState> {
  static constexpr std::string_view kNames[] = {"running", "completed", "cancelled", "failed", "unknown"};
};

// ---- table editing

struct TableEditChange {
  TableEditKind kind{};
  // Missing and null both read as none; whether a given kind of edit needs it is not checked by
  // the reader.
  std::optional<RowValues> original;
  RowValues values;
  // The defaulted comparison takes in a new member by itself. The field table in requests.cpp does
  // not: a member missing there is compared but neither read nor written.
  friend bool operator==(const TableEditChange&, const TableEditChange&) = default;
};
// Declares the Codec specialisation that requests.cpp defines. C++ requires it to be declared
// before any use that would instantiate Codec for this type, so it stays beside the struct.
TESSARY_WIRE_RECORD(TableEditChange);

struct TableEditContextRequest {
  std::string connection_id;
  std::string schema;
  std::string table;
  friend bool operator==(const TableEditContextRequest&, const TableEditContextRequest&) = default;
};
TESSARY_WIRE_RECORD(TableEditContextRequest);

// The staged batch of a preview (no `confirmed`).
struct TableEditRequest {
  std::string connection_id;
  std::string schema;
  std::string table;
  std::vector<TableEditChange> changes;
  // This initialiser is what a request without the key gets, so changing it changes the meaning of
  // such requests.
  bool partial_original = false;
  // A value above 4294967295 does not fit and is refused, not truncated.
  std::optional<std::uint32_t> relation_oid;
  friend bool operator==(const TableEditRequest&, const TableEditRequest&) = default;
};
TESSARY_WIRE_RECORD(TableEditRequest);

// Holds the members of TableEditRequest and confirmed; the two are separate types with separate
// tables, so a member added to one must be added to the other by hand where both need it.
struct TableEditApplyRequest {
  std::string connection_id;
  std::string schema;
  std::string table;
  std::vector<TableEditChange> changes;
  // The key is required on reading, so false here is no fallback for a missing confirmation; it
  // only covers records built in code. The reader accepts an explicit false, which the service has
  // to handle.
  bool confirmed = false;
  bool partial_original = false;
  std::optional<std::uint32_t> relation_oid;
  friend bool operator==(const TableEditApplyRequest&, const TableEditApplyRequest&) = default;
};
TESSARY_WIRE_RECORD(TableEditApplyRequest);

// ---- browsing

struct BrowseSort {
  std::string column;
  // Value-initialised to kAsc, but a sort read from JSON must name its direction.
  BrowseDirection direction{};
  friend bool operator==(const BrowseSort&, const BrowseSort&) = default;
};
TESSARY_WIRE_RECORD(BrowseSort);

struct BrowseFilter {
  std::string column;
  // Named op because operator is a C++ keyword; the field table maps it to the JSON key.
  BrowseOperator op{};  // `operator`
  std::optional<std::string> value;  // null and missing alike; written only when set
  friend bool operator==(const BrowseFilter&, const BrowseFilter&) = default;
};
TESSARY_WIRE_RECORD(BrowseFilter);

struct BrowseRequest {
  std::string connection_id;
  std::string query_id;
  std::string schema;
  std::string table;
  // May be an empty list but not missing; the reader gives an empty list no special meaning.
  std::vector<std::string> columns;
  std::vector<BrowseFilter> filters;
  std::vector<BrowseSort> sort;
  // Required on the wire, so 0 here is not a default limit. A received 0 passes the reader, and so
  // does any other value that fits 64 bits.
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool count = false;
  friend bool operator==(const BrowseRequest&, const BrowseRequest&) = default;
};
TESSARY_WIRE_RECORD(BrowseRequest);

struct TableMetadataRequest {
  std::string connection_id;
  std::string query_id;
  std::string schema;
  std::string table;
  friend bool operator==(const TableMetadataRequest&, const TableMetadataRequest&) = default;
};
TESSARY_WIRE_RECORD(TableMetadataRequest);

// ---- saved table views, saved queries, connection organisation

struct TableViewBinding {
  std::string saved_connection_id;
  Source source{};
  std::string database;
  std::string table;
  friend bool operator==(const TableViewBinding&, const TableViewBinding&) = default;
};
TESSARY_WIRE_RECORD(TableViewBinding);

struct TableViewState {
  std::vector<std::string> columns;
  // The same filter and sort records as in BrowseRequest, so a stored state and a browse request
  // share one format for them.
  std::vector<BrowseFilter> filters;
  std::vector<BrowseSort> sort;
  bool count_rows = false;
  std::vector<std::string> hidden_columns;
  std::vector<std::string> pinned_columns;
  friend bool operator==(const TableViewState&, const TableViewState&) = default;
};
TESSARY_WIRE_RECORD(TableViewState);

struct SaveTableView {
  // Both this and expected_version are none when null or left out of the object; the reader does
  // not require that they are set together.
  std::optional<std::string> id;
  std::optional<std::int64_t> expected_version;
  std::string name;
  TableViewBinding binding;
  TableViewState state;
  friend bool operator==(const SaveTableView&, const SaveTableView&) = default;
};
TESSARY_WIRE_RECORD(SaveTableView);

struct SaveQuery {
  std::optional<std::string> id;
  std::optional<std::int64_t> expected_version;
  std::string name;
  std::string sql;
  std::optional<std::string> connection_label;
  // None when the key is missing or null; any other value has to read as a Source.
  std::optional<Source> source;
  friend bool operator==(const SaveQuery&, const SaveQuery&) = default;
};
TESSARY_WIRE_RECORD(SaveQuery);

struct ConnectionOrganization {
  bool favorite = false;
  // An empty string is a value of its own here and is not turned into none by the reader.
  std::optional<std::string> group;
  std::optional<std::string> environment;
  friend bool operator==(const ConnectionOrganization&, const ConnectionOrganization&) = default;
};
TESSARY_WIRE_RECORD(ConnectionOrganization);

// ---- query sessions

struct QuerySessionLimits {
  // The zeros only fill a record built in code. On reading, both members are required, and a
  // received 0 is kept as 0.
  std::uint64_t rows = 0;
  std::uint64_t seconds = 0;
  friend bool operator==(const QuerySessionLimits&, const QuerySessionLimits&) = default;
};
TESSARY_WIRE_RECORD(QuerySessionLimits);

// The optional `limits` argument: missing or null gives no limits record.
Result<std::optional<QuerySessionLimits>> read_query_session_limits_argument(const Value* argument);

struct SessionParameter {
  // Plain text without an EnumNames list, so the reader accepts an unfamiliar kind and leaves it
  // to the code that uses the parameter.
  std::string kind;
  Value value;  // null when missing
  friend bool operator==(const SessionParameter&, const SessionParameter&) = default;
};
TESSARY_WIRE_RECORD(SessionParameter);

struct QuerySessionStatement {
  std::string sql;
  // Stays empty when the key is missing; the order of the JSON list is the order of the elements.
  std::vector<SessionParameter> parameters;
  friend bool operator==(const QuerySessionStatement&, const QuerySessionStatement&) = default;
};
TESSARY_WIRE_RECORD(QuerySessionStatement);

// ---- imports and exports

struct TransferExportRequest {
  std::string connection_id;
  std::string sql;
  TransferExportFormat format{};
  // This and the next initialiser are live defaults of the wire format: {"connectionId": "c",
  // "sql": "select 1", "format": "csv"} gives 1000000 rows and 300 seconds.
  std::uint64_t row_limit = 1000000;
  std::uint64_t time_limit_seconds = 300;
  friend bool operator==(const TransferExportRequest&, const TransferExportRequest&) = default;
};
TESSARY_WIRE_RECORD(TransferExportRequest);

// The `request` of preview_file_connection and import_file_connection: one local file to turn
// into a file connection. Read as an object (unknown keys skipped) or an array of the nine
// values; nothing is trimmed or folded while reading.
struct FileImportRequest {
  std::string path;
  std::string format;
  std::optional<std::string> sheet;
  std::optional<std::string> delimiter;
  // Three states: none is distinct from false, so a caller can tell "not stated" from "no header".
  // infer_types works the same way.
  std::optional<bool> header;
  std::optional<bool> infer_types;
  std::optional<std::string> null_token;
  // None and an empty map are distinct as well. std::map keeps the names sorted, so the order of
  // the keys in the JSON object is lost.
  std::optional<std::map<std::string, std::string>> column_types;  // column name to type text
  std::optional<std::string> expected_sha256;
  friend bool operator==(const FileImportRequest&, const FileImportRequest&) = default;
};
TESSARY_WIRE_RECORD(FileImportRequest);

// The reply of preview_file_connection, every key written.
struct FilePreview {
  std::string table;
  std::string sha256;
  std::string origin_name;
  std::string format;
  std::vector<Column> columns;
  std::vector<Row> rows;
  // Text, while source_bytes below is a JSON number; a consumer has to parse this one.
  std::string row_count;
  std::uint64_t source_bytes = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const FilePreview&, const FilePreview&) = default;
};
TESSARY_WIRE_RECORD(FilePreview);

struct TransferImportOpenRequest {
  std::string connection_id;
  std::string schema;
  std::string table;
  // A string, unlike the enum in TransferExportRequest, so a format outside csv, tsv and json is
  // not refused by the reader.
  std::string format;
  friend bool operator==(const TransferImportOpenRequest&, const TransferImportOpenRequest&) = default;
};
TESSARY_WIRE_RECORD(TransferImportOpenRequest);

struct TransferImportMapping {
  // Unsigned, so a negative index is refused while reading; an index past the last source column
  // is not, and needs a check where the columns are known.
  std::uint64_t source_index = 0;
  std::string target_column;
  friend bool operator==(const TransferImportMapping&, const TransferImportMapping&) = default;
};
TESSARY_WIRE_RECORD(TransferImportMapping);

struct TransferImportStartRequest {
  std::string token;
  std::vector<TransferImportMapping> mappings;
  // None and an empty string are different values, and the reader keeps them apart.
  std::optional<std::string> null_token;
  bool confirmed = false;
  friend bool operator==(const TransferImportStartRequest&, const TransferImportStartRequest&) = default;
};
TESSARY_WIRE_RECORD(TransferImportStartRequest);

struct TransferImportColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool generated = false;
  bool identity = false;
  std::optional<std::string> default_expression;  // left out when none
  friend bool operator==(const TransferImportColumn&, const TransferImportColumn&) = default;
};
TESSARY_WIRE_RECORD(TransferImportColumn);

struct TransferImportPreview {
  std::string token;
  std::vector<std::string> headers;
  // The outer list holds rows, the inner one cells. A none cell is distinct from an empty string,
  // so the two must not be merged when the sample is shown or copied.
  std::vector<std::vector<std::optional<std::string>>> sample;
  bool sample_truncated = false;
  std::string row_count;  // decimal digits
  std::vector<TransferImportColumn> columns;
  bool eligible = false;
  std::optional<std::string> reason;  // left out when none
  // True when the target keeps the rows acknowledged before a stop (no transaction); left out
  // for an all-or-nothing import.
  std::optional<bool> acknowledged_rows_remain;
  friend bool operator==(const TransferImportPreview&, const TransferImportPreview&) = default;
};
TESSARY_WIRE_RECORD(TransferImportPreview);

struct TransferImportStatus {
  std::string job_id;
  // Value-initialised to kRunning, so code that builds a status must set it for a finished job.
  TransferImportJobState status{};
  std::string rows;  // the row count as text
  std::optional<std::string> message;      // left out when none
  std::optional<std::uint64_t> error_row;  // left out when none
  friend bool operator==(const TransferImportStatus&, const TransferImportStatus&) = default;
};
TESSARY_WIRE_RECORD(TransferImportStatus);

// ---- settings and the AI features

struct Preferences {
  std::string startup_page;
  std::string theme;
  // The type limits what is readable: 255 is accepted, 256 is refused, and 0 passes. Sensible
  // sizes are for the service to enforce.
  std::uint8_t ui_font_size = 0;
  std::uint8_t editor_font_size = 0;
  std::uint16_t preview_rows = 0;
  // The only preference that may be missing on reading, in which case 60 stays. The 16-bit type
  // caps it at 65535.
  std::uint16_t query_timeout_secs = 60;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};
TESSARY_WIRE_RECORD(Preferences);

struct ModelRequest {
  std::string provider;
  std::string api_key;
  // In the array form this position must be present, if only as null; in an object the key can be
  // missing.
  std::optional<std::string> base_url;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};
TESSARY_WIRE_READER(ModelRequest);  // read only: it carries an API key

struct QueryAssistRequest {
  std::string connection_id;
  std::string provider;
  std::string model;
  std::string api_key;
  // Independent of api_key on the wire: apiKey is required even when this is true, though it may
  // be an empty string.
  bool use_saved_key = false;
  std::optional<std::string> base_url;
  std::string question;
  QueryAssistPurpose purpose{};
  std::string sql;
  QueryAssistScope scope{};
  std::optional<std::string> error;
  std::vector<std::string> tables;
  std::optional<std::string> schema_name;
  // Required on reading, with [] for none, while tables and question may be left out.
  std::vector<RevisionRef> knowledge_refs;
  bool allow_changes = false;
  friend bool operator==(const QueryAssistRequest&, const QueryAssistRequest&) = default;
};
TESSARY_WIRE_READER(QueryAssistRequest);  // read only: it carries an API key

// The ask request (`Request` where the ask pipeline owns it).
struct AskRequest {
  std::string connection_id;
  std::string provider;
  std::string model;
  std::string api_key;
  bool use_saved_key = false;
  std::optional<std::string> base_url;
  std::string question;
  std::vector<std::string> tables;
  // May be missing and then stays empty, just like tables; QueryAssistRequest has no such member
  // and refuses the key as unknown.
  std::vector<std::string> mentions;
  std::optional<std::string> schema_name;
  std::vector<RevisionRef> knowledge_refs;
  // Text like time_zone; either may be given without the other, and the reader does not parse
  // them.
  std::optional<std::string> reference_date;
  std::optional<std::string> time_zone;
  friend bool operator==(const AskRequest&, const AskRequest&) = default;
};
TESSARY_WIRE_READER(AskRequest);  // read only: it carries an API key

// ---- workspace layout

struct Document {
  std::string id;
  std::string kind;
  std::string title;
  bool pinned = false;
  std::string sql;
  std::optional<Source> source;
  std::string prompt;
  std::optional<std::string> conversation_id;
  std::string table;
  // Written as null when none, as is dashboard_id, so both keys are always in the output.
  // saved_table_view_id between them is left out instead.
  std::optional<std::string> saved_connection_id;
  std::optional<std::string> saved_table_view_id;
  std::optional<std::string> dashboard_id;
  // An empty list is not written and a missing key reads as empty, so the value survives a round
  // trip. An explicit null is refused.
  std::vector<RevisionRef> knowledge_refs;
  std::optional<std::string> knowledge_parent_run_id;
  std::optional<SelectionMode> knowledge_mode;
  friend bool operator==(const Document&, const Document&) = default;
};
TESSARY_WIRE_RECORD(Document);

struct DateFilter {
  std::string column;
  // Plain text, as is until: neither the date format nor the order of the two is checked while
  // reading.
  std::string since;
  std::string until;
  friend bool operator==(const DateFilter&, const DateFilter&) = default;
};
TESSARY_WIRE_RECORD(DateFilter);

}  // namespace tessary::wire
