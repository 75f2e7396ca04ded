// What every engine's staged editing shares: the edit records (context, change, prepared
// statement, outcome), the statement form an engine writes its statements in, the one statement
// builder (validate_edit_batch) with its SQL fragments, and the context rules (key choice,
// eligibility, the metadata bound). The engines' EditEngine implementations
// (sources/capabilities/edit_engine.hpp) build on these; the staged-edit commands (table_edits)
// use the same records and builder for the preview.
// Safety: values only ever appear as placeholders whose texts travel as parameters; names only
// ever appear quoted by the form's dialect.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sql/dialect.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

// ---- Records ------------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxEditMetadataBytes = 1048576;
inline constexpr std::uint64_t kMaxComparisonRowBytes = 1048576;

using EditValue = std::optional<std::string>;  // a cell's text, or NULL
// A row by column name, always walked in byte-wise name order.
using EditRow = std::map<std::string, EditValue, std::less<>>;

enum class SqliteTypeClass : std::uint8_t { kNone, kInteger, kReal, kText };

struct EditColumn {
  std::string name;
  std::string data_type;
  std::optional<std::string> default_expression;
  // PostgreSQL: the canonical type text parameters are cast to; absent: it cannot be bound.
  std::optional<std::string> cast_type;
  bool nullable = false;
  bool generated = false;
  bool identity = false;
  SqliteTypeClass sqlite_class = SqliteTypeClass::kNone;  // SQLite only
  friend bool operator==(const EditColumn&, const EditColumn&) = default;
};

// How an engine compares a staged value with a column, in key conditions and full-row terms.
enum class EditMatch : std::uint8_t {
  // Text parameters cast to the column's canonical type: a key term `q = CAST($n::text AS t)`,
  // a row term `q IS NOT DISTINCT FROM CAST($n::text AS t)` (json and xml compared as text);
  // a column without a cast type cannot be written or compared.
  kTypedText,
  // `q <=> ?`; a FLOAT column compares with `CAST(? AS FLOAT)`.
  kNullSafe,
  // `q IS ?`.
  kIs,
  // A key term `q = ?`; a row term `(q = ? OR (q IS NULL AND ? IS NULL))`, which writes one
  // parameter twice and so needs numbered markers ($n, :n, @Pn).
  kEquals,
};

// The insert of a row without values.
enum class EditEmptyInsert : std::uint8_t {
  kDefaultValues,       // INSERT INTO t DEFAULT VALUES
  kEmptyLists,          // INSERT INTO t () VALUES ()
  kFirstColumnDefault,  // INSERT INTO t (first column that is not generated) VALUES (DEFAULT)
};

// The form of one engine's edit statements.
struct EditStatementForm {
  sql::Dialect dialect = sql::Dialect::Generic;  // name quoting and parameter markers
  EditMatch match = EditMatch::kEquals;
  EditEmptyInsert empty_insert = EditEmptyInsert::kDefaultValues;
  // Cell updates of a query result, whose originals hold the key and the edited cells only.
  bool partial_originals = false;
};

// Why a table cannot be edited. A cell update of a query result (partial originals) still
// reaches a partitioned table and the columns of supported types.
enum class IneligibleKind : std::uint8_t {
  kRefused,            // the connection refuses changes (read-only, a kind without editing)
  kObjectKind,         // a view, an internal object, ...
  kPartitionedTable,   // read-only for row editing as a whole
  kNoColumns,
  kNoKey,
  kUnsupportedType,    // a column of a type the engine cannot bind and compare
  kEngineRule,         // a rule of the engine's own (MySQL: only InnoDB tables)
};

struct EditContext {
  std::string schema;
  std::string table;
  std::vector<EditColumn> columns;
  std::vector<std::string> key_columns;
  std::optional<std::string> reason;  // why the table cannot be edited
  IneligibleKind reason_kind = IneligibleKind::kRefused;  // with `reason`
  EditStatementForm form;
  bool eligible() const { return !reason; }
};

struct EditChange {
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
  std::optional<EditRow> original;
  EditRow values;
};

struct PreparedEdit {
  std::optional<EditRow> original;  // updates and deletes
  std::string sql;
  std::vector<EditValue> parameters;  // in placeholder order
  std::vector<EditValue> key_values;  // updates and deletes, in key order
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
};

// A refusal of validate_edit_batch: with the change's position, or about the whole batch.
struct EditRefusal {
  std::optional<std::size_t> change_index;
  std::string message;
};

enum class EditStatus : std::uint8_t { kApplied, kConflict, kFailed, kUnknown };

struct EditOutcome {
  EditStatus status = EditStatus::kFailed;
  std::string affected_rows = "0";  // decimal digits
  std::optional<std::string> message;
  std::optional<std::size_t> change_index;
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

EditOutcome applied_outcome(std::uint64_t affected_rows);
EditOutcome conflict_outcome(std::size_t index, std::string message);
EditOutcome failed_outcome(std::optional<std::size_t> index, std::string message);
EditOutcome unknown_outcome(std::string message);

// The changes of a request as rows in name order (string and null cells only: the commands
// refuse any other cell first).
std::vector<EditChange> edit_changes(const std::vector<wire::TableEditChange>& changes);

// "Invalid <label> identifier." unless 1 to 256 characters without NUL.
Result<void> validate_edit_identifier(std::string_view text, std::string_view label);

// The staged original equals the live row exactly (same names; NULL only equals NULL).
bool rows_equal(const EditRow& a, const EditRow& b);

// Sentences the engines' applies share.
inline constexpr std::string_view kRowsLockedAfterChange =
    "The connection changed before the edit rows were locked. Refresh and retry.";
inline constexpr std::string_view kKeyMismatch = "The authoritative key no longer matches the staged edit.";
inline constexpr std::string_view kRowGone = "The original row no longer exists.";
inline constexpr std::string_view kRowChanged =
    "The row changed since it was loaded; refresh before applying edits.";
inline constexpr std::string_view kRowChangedAtStatement =
    "The row changed before the edit was applied; refresh before retrying.";
// An engine's work that ended by an exception, or that the pool dropped unrun.
inline constexpr std::string_view kEditTaskInterrupted = "Table edit task interrupted.";
inline constexpr std::string_view kComparisonTooLarge = "The comparison row exceeded its 1 MiB bound.";

// ---- Context rules -------------------------------------------------------------------------------

// The first candidate whose every name is a non-nullable edit column; empty when none.
std::vector<std::string> choose_authoritative_key(const std::vector<EditColumn>& columns,
                                                  const std::vector<std::vector<std::string>>& candidates);
Result<void> check_edit_metadata_bound(const EditContext& context);

struct EditIneligibility {
  IneligibleKind kind = IneligibleKind::kObjectKind;
  std::string reason;
};
// Why a table of `object_kind` ("table", "view", "partitioned table", ...) cannot be edited, or
// none; `supported` tells the column types the engine can bind and compare.
std::optional<EditIneligibility> edit_eligibility(std::string_view object_kind,
                                                  const std::vector<EditColumn>& columns, bool key_chosen,
                                                  const std::function<bool(const EditColumn&)>& supported);
// Sets the context's reason and its kind from edit_eligibility.
void set_edit_eligibility(EditContext& context, std::optional<EditIneligibility> ineligibility);

// Whether the type text up to its first space or opening parenthesis, in ASCII upper case (or
// lower case), is one of `names`: the edit key type lists of the engines.
bool edit_type_listed(std::string_view type, bool upper, std::span<const std::string_view> names);

// ---- Statements ----------------------------------------------------------------------------------

// A name quoted by the context's form (backticks, brackets or double quotes, the closing
// character doubled inside).
Result<std::string> quote_edit_identifier(const EditContext& context, std::string_view name);
Result<std::string> qualified_edit_table(const EditContext& context);

// One statement per change in batch order, or the first refusal. Pure.
std::expected<std::vector<PreparedEdit>, EditRefusal> validate_edit_batch(
    const EditContext& context, const std::vector<EditChange>& changes, bool partial_original);

// The key condition (placeholders counted from 1) with which a row check finds the row.
Result<std::string> key_predicate(const EditContext& context);
// The select list of a row check: every column, cast to text in the typed-text form.
Result<std::string> comparison_select_list(const EditContext& context);
// "t"/"true"/"TRUE" -> "true", "f"/"false"/"FALSE" -> "false"; anything else unchanged.
EditValue normalize_boolean_text(const EditValue& text);

}  // namespace tessary::sources
