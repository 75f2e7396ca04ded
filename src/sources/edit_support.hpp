// What every engine's staged editing shares beside the records of its slot
// (sources/capabilities/edit_engine.hpp): the one statement builder (validate_edit_batch) with its
// SQL fragments, the context rules (key choice, eligibility, the metadata bound), the records'
// small operations and the sentences of the applies. The engines' EditEngine implementations
// build on these; the staged-edit commands (table_edits) use the same builder for the preview.
// Safety: values only ever appear as placeholders whose texts travel as parameters; names only
// ever appear quoted by the form's dialect.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/edit_engine.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"

namespace tessary::wire {
struct TableMetadata;
}

namespace tessary::sources {

// ---- Records ------------------------------------------------------------------------------------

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

// The verdict on the rows a row check read back for edit `index` (at most two, cells in the
// context's column order): none when exactly one came and it is the staged original; otherwise
// the conflict (the row is gone or not unique, or it changed).
std::optional<EditOutcome> compare_checked_row(const EditContext& context, const PreparedEdit& edit,
                                               const wire::QueryResult& rows, std::size_t index);

// Sentences the engines' applies share.
inline constexpr std::string_view kRowsLockedAfterChange =
    "The connection changed before the edit rows were locked. Refresh and retry.";
inline constexpr std::string_view kKeyMismatch = "The authoritative key no longer matches the staged edit.";
inline constexpr std::string_view kRowGone = "The original row no longer exists.";
inline constexpr std::string_view kRowUnidentified =
    "The original row no longer exists or cannot be identified uniquely.";
inline constexpr std::string_view kRowChanged =
    "The row changed since it was loaded; refresh before applying edits.";
inline constexpr std::string_view kRowChangedAtStatement =
    "The row changed before the edit was applied; refresh before retrying.";
// An engine's work that ended by an exception, or that the pool dropped unrun.
inline constexpr std::string_view kEditTaskInterrupted = "Table edit task interrupted.";
inline constexpr std::string_view kComparisonTooLarge = "The comparison row exceeded its 1 MiB bound.";

// The count of rows a statement changed, from its text: an optional "+", then decimal digits
// only, without overflow; none for anything else.
std::optional<std::uint64_t> affected_count(const std::optional<std::string>& text);

// ---- The statements of an apply ----------------------------------------------------------------

inline constexpr std::string_view kEditNotOneRow =
    "The edit did not affect exactly one row; the batch was rolled back.";

// The steps and sentences of one engine's statements inside its open transaction.
struct EditStatementSteps {
  std::function<bool()> given_up;         // the apply was given up (its deadline or cancellation)
  std::function<bool()> same_connection;  // the registry still holds the apply's connection
  // The row check of an update or delete: none when the live row is the staged original.
  std::function<std::optional<Result<EditOutcome>>(const PreparedEdit& edit, std::size_t index)> check_row;
  // Runs the statement; the affected-row count as the engine reports it.
  std::function<Result<std::optional<std::string>>(const PreparedEdit& edit)> run;
  std::function<void(std::size_t index)> before_statement;  // a test observer, may be empty
  std::string_view given_up_sentence;
  std::string_view connection_changed;
  std::string_view no_affected_count;
};

// Runs `edits` in order, each after the same checks: not given up, the same connection, and the
// row check of an update or delete; each must change exactly one row. Both checks are made once
// more before the caller commits. The count of rows applied, or the outcome that ends the batch
// (the caller rolls back).
std::expected<std::uint64_t, Result<EditOutcome>> run_edit_statements(const std::vector<PreparedEdit>& edits,
                                                                      const EditStatementSteps& steps);

// ---- Context rules -------------------------------------------------------------------------------

// The first candidate whose every name is a non-nullable edit column; empty when none.
std::vector<std::string> choose_authoritative_key(const std::vector<EditColumn>& columns,
                                                  const std::vector<std::vector<std::string>>& candidates);
Result<void> check_edit_metadata_bound(const EditContext& context);

// A context of schema.table in `form` holding the metadata's columns in their order; the caller
// has checked that the columns are available.
EditContext edit_context_with_columns(const std::string& schema, const std::string& table, EditStatementForm form,
                                      const wire::TableMetadata& metadata);
// The metadata's indexes as key candidates: the primary key first, then every other unique index
// in the metadata's order. An index with an expression part cannot name its row by columns and is
// no candidate.
std::vector<std::vector<std::string>> index_key_candidates(const wire::TableMetadata& metadata);
// The metadata's object kind, or "unknown" when it could not be read.
std::string metadata_object_kind(const wire::TableMetadata& metadata);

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
