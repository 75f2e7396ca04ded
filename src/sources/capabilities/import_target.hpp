// Native mapped imports: the description of one existing table as an import target, and the
// write of a frozen CSV or TSV file into it (all or nothing, but for a target without
// transactions, whose acknowledged rows stay).
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module (transfer_import). An empty slot: the kind's import target has not
// landed; a slot whose writable() is false: the kind is never written by this import (its tables
// are described as not eligible, without any database access).
//
// The feature owns everything engine-neutral: the request checks, the frozen file and its record
// reader, the mappings, the tokens and jobs, the connection watch, progress and final status. It
// hands the engine what it needs through ImportWriteRequest: the mapped values of each record
// (ImportRowSource), the job's cancel signal, the identity check of the live connection and the
// progress callback. An engine opens connections of its own, never a user's session, binds every
// value as a parameter and quotes every name by its dialect.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sql/dialect.hpp"
#include "sql/quote.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"
#include "wire/source.hpp"

namespace tessary::sources {

// ---- The target description ---------------------------------------------------------------------

// One column: name, declared type, default, nullability and the generated and identity flags.
using ImportTargetColumn = wire::TransferImportColumn;

struct ImportTargetDescription {
  std::string schema;
  std::string table;
  std::string object_kind;  // in the engine's words ("table", "view"); empty for a refused kind
  std::vector<ImportTargetColumn> columns;
  std::optional<std::string> reason;  // why the target is not eligible
  bool eligible = false;
  wire::Source source{};  // set by the feature from the connection
};

// The same target: kind, names, object kind, every column (all six fields, in order) and
// eligibility; the reason's wording does not count.
inline bool import_targets_equal(const ImportTargetDescription& a, const ImportTargetDescription& b) {
  return a.source == b.source && a.schema == b.schema && a.table == b.table &&
         a.object_kind == b.object_kind && a.columns == b.columns && a.eligible == b.eligible;
}

inline constexpr std::uint64_t kImportMetadataBound = 1048576;
inline constexpr std::string_view kImportMetadataTooLarge =
    "Authoritative import metadata exceeded its 1 MiB bound.";

// The names, types and defaults of a finished description together stay within 1 MiB.
inline Result<void> check_import_metadata_bound(const ImportTargetDescription& d) {
  std::uint64_t total = 0;
  for (const auto& c : d.columns) {
    total += c.name.size() + c.data_type.size();
    if (c.default_expression) total += c.default_expression->size();
    if (total > kImportMetadataBound) return fail(std::string(kImportMetadataTooLarge));
  }
  return {};
}

// ---- Sentences the engines share -------------------------------------------------------------------

inline constexpr std::string_view kImportReadOnlyConnection =
    "This connection is read-only. Turn off Read-only in its connection settings before making "
    "changes.";
inline constexpr std::string_view kImportNoInsertableColumns = "The table has no insertable target columns.";
inline constexpr std::string_view kImportNotWritable =
    "This connection is not writable through native mapped import.";
inline constexpr std::string_view kImportMetadataChangedAfterMapping =
    "The target table metadata changed after mapping; refresh the import preview.";
inline constexpr std::string_view kImportConnectionChangedBeforeStart =
    "The connection changed before the import started; no changes were applied.";
inline constexpr std::string_view kImportConnectionChangedDuring =
    "The connection changed during the import; no changes were applied.";
inline constexpr std::string_view kImportConnectionChangedBeforeCommit =
    "The connection changed before commit; no changes were applied.";

// "<object kind> objects are read-only for native mapped import."
inline std::string import_object_kind_reason(std::string_view object_kind) {
  return std::string(object_kind) + " objects are read-only for native mapped import.";
}
// "<display name> import timed out before commit; no changes were applied."
inline std::string import_timed_out(wire::Source source) {
  return std::string(wire::source_display_name(source)) +
         " import timed out before commit; no changes were applied.";
}
// "Row <n> affected <k> rows; expected exactly one inserted row."
inline std::string import_row_count_mismatch(std::uint64_t record, std::int64_t affected) {
  return "Row " + std::to_string(record) + " affected " + std::to_string(affected) +
         " rows; expected exactly one inserted row.";
}

// The eligibility rule every SQL engine applies, first match wins: only a plain table, only on a
// connection that is not read-only, and only with a column that is neither generated nor an
// identity.
inline void decide_import_eligibility(ImportTargetDescription& d, bool read_only) {
  d.reason.reset();
  d.eligible = false;
  bool insertable = false;
  for (const auto& c : d.columns) insertable = insertable || (!c.generated && !c.identity);
  if (d.object_kind != "table") d.reason = import_object_kind_reason(d.object_kind);
  else if (read_only) d.reason = std::string(kImportReadOnlyConnection);
  else if (!insertable) d.reason = std::string(kImportNoInsertableColumns);
  else d.eligible = true;
}

// ---- The write ---------------------------------------------------------------------------------------

// One checked mapping: the file column's position and a copy of its target column.
struct ImportMapping {
  std::uint64_t source_index = 0;
  ImportTargetColumn column;
};

// "INSERT INTO <schema>.<table> (<columns>) VALUES (<placeholders>)" with the mapped columns in
// mapping order, every name quoted by `dialect` and one bound parameter per mapping in its
// placeholder form ($1, $2 … or ?). No type text and no value ever enters the statement.
inline Result<std::string> build_insert_statement(sql::Dialect dialect, std::string_view schema,
                                                  std::string_view table,
                                                  std::span<const ImportMapping> mappings) {
  auto s = sql::quote_identifier(dialect, schema);
  if (!s) return s;
  auto t = sql::quote_identifier(dialect, table);
  if (!t) return t;
  std::string columns, values;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    auto c = sql::quote_identifier(dialect, mappings[i].column.name);
    if (!c) return c;
    if (i) {
      columns += ", ";
      values += ", ";
    }
    columns += *c;
    values += sql::parameter_placeholder(dialect, i + 1);
  }
  return "INSERT INTO " + *s + "." + *t + " (" + columns + ") VALUES (" + values + ")";
}

// A record the feature could not turn into values: the reader's or the width check's sentence,
// with the record number when one record caused it (the header is record 1).
struct ImportRowFailure {
  std::string message;
  std::optional<std::uint64_t> error_row;
  // The record was read but has another number of fields than the header (an engine that words
  // this check its own way tells it apart by this flag, never by the sentence).
  bool wrong_width = false;
};

// The values of one data record, one per mapping in mapping order: the field's text, or nullptr
// for SQL NULL (a field equal to the NULL token). The texts stay valid until the next call.
struct ImportRow {
  std::uint64_t record = 0;
  std::vector<const std::string*> values;
};

// The data records of the frozen file, read one at a time. open() positions the reader after
// the header record (or fails: the file cannot be opened, the header cannot be read); next() gives the next record's values, nothing at the end of the file, or
// the failure that ends the import. Used from the writer's thread only.
class ImportRowSource {
 public:
  virtual ~ImportRowSource() = default;
  virtual std::expected<void, ImportRowFailure> open() = 0;
  virtual std::expected<std::optional<ImportRow>, ImportRowFailure> next() = 0;
  // Whether some byte of the file is NUL: an engine whose values cannot hold one looks through
  // the records before it sends anything only then.
  virtual bool file_holds_nul() const = 0;
};

enum class ImportEnd : std::uint8_t { kCompleted, kCancelled, kFailed, kUnknown };

// What a writer answers. `rows`: inserted (completed), processed before the stop (cancelled,
// failed; all rolled back), or sent (unknown). `message`: the failure's or the unknown outcome's
// sentence; `error_row`: the record that caused a failure.
struct ImportOutcome {
  ImportEnd end = ImportEnd::kFailed;
  std::uint64_t rows = 0;
  std::string message;
  std::optional<std::uint64_t> error_row;

  static ImportOutcome completed(std::uint64_t rows) { return {ImportEnd::kCompleted, rows, {}, {}}; }
  static ImportOutcome cancelled(std::uint64_t rows) { return {ImportEnd::kCancelled, rows, {}, {}}; }
  static ImportOutcome failed(std::string message, std::uint64_t rows = 0,
                              std::optional<std::uint64_t> error_row = std::nullopt) {
    return {ImportEnd::kFailed, rows, std::move(message), error_row};
  }
  static ImportOutcome unknown(std::string message, std::uint64_t rows) {
    return {ImportEnd::kUnknown, rows, std::move(message), {}};
  }
};

struct ImportDescribeRequest {
  const wire::ConnectionInput& connection;  // the live connection's settings
  std::string_view schema;
  std::string_view table;
};

// What a writer receives; everything it refers to outlives the call.
struct ImportWriteRequest {
  const wire::ConnectionInput& connection;  // the live connection's settings (its readOnly flag too)
  std::string_view schema;
  std::string_view table;
  const ImportTargetDescription& target;  // as start described it; the writer compares again
  std::span<const ImportMapping> mappings;
  ImportRowSource& rows;
  // The job's cancel signal: set by the cancel command and when the connection goes or changes.
  const runtime::CancelWatcher& cancel;
  // Whether the registry still holds the very live connection the job started with.
  std::function<bool()> same_connection;
  // The number of rows written so far (the server acknowledged each of them).
  std::function<void(std::uint64_t rows)> publish;
};

class ImportTarget {
 public:
  virtual ~ImportTarget() = default;
  // False: the kind's connections are never written by this import.
  virtual bool writable() const { return true; }
  // True for a target without transactions: every row is its own acknowledged insert, and the
  // rows acknowledged before a stop stay in the table (the window says so before the start).
  virtual bool keeps_acknowledged_rows() const { return false; }
  // The target table, eligible or not, or one sentence. Blocks; reads only.
  virtual Result<ImportTargetDescription> describe(const ImportDescribeRequest& request) const = 0;
  // The whole import, in one transaction unless keeps_acknowledged_rows(). Blocks; runs on a
  // thread of the blocking pool.
  virtual ImportOutcome write(const ImportWriteRequest& request) const = 0;
};

// The slot of a kind that this import never writes: its tables are not eligible, with
// "<display name> connections are not writable through native mapped import.", and a job that
// reaches it anyway fails without touching anything.
class NotWritableImportTarget final : public ImportTarget {
 public:
  bool writable() const override { return false; }
  Result<ImportTargetDescription> describe(const ImportDescribeRequest& request) const override {
    ImportTargetDescription d;
    d.schema = std::string(request.schema);
    d.table = std::string(request.table);
    d.source = request.connection.source;
    d.reason = std::string(wire::source_display_name(request.connection.source)) +
               " connections are not writable through native mapped import.";
    return d;
  }
  ImportOutcome write(const ImportWriteRequest&) const override {
    return ImportOutcome::failed(std::string(kImportNotWritable));
  }
};

inline std::shared_ptr<const ImportTarget> not_writable_import_target() {
  static const std::shared_ptr<const ImportTarget> slot = std::make_shared<const NotWritableImportTarget>();
  return slot;
}

}  // namespace tessary::sources
