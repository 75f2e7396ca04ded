// SQLite: the edit context of a table of the main schema and the apply, each a job on the
// blocking pool with a connection of its own. A job keeps a budget of 15 seconds from the moment
// its connection is open, and a progress handler interrupts any statement once the command's
// cancel flag is set or the budget is spent. The apply takes the write lock (BEGIN IMMEDIATE),
// reads the context again, validates the batch, then waits for the command's decision that the
// connection is still the one it started from before it touches a row.
#include "sources/sqlite/sqlite_edit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "runtime/race.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/edit_support.hpp"
#include "sources/sqlite/sqlite_connections.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::engines::sqlite {

namespace lite = tessary::sqlite;
using namespace tessary::sources;

namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Runs from the open connection, whereas kCommandDeadline runs from the moment the command starts
// to wait. Time spent queued or opening the file counts only for the command, so it can give up
// while the job still has budget.
constexpr auto kJobBudget = std::chrono::seconds(15);
constexpr auto kCommandDeadline = std::chrono::seconds(15);
constexpr int kProgressSteps = 1000;
constexpr std::size_t kMaxColumns = 1024;
constexpr std::string_view kMetadataTimedOut = "SQLite edit metadata timed out.";

// Guards g_before_commit, which test_hooks may replace while an apply runs on another thread.
std::mutex g_hook_mu;
std::function<void(const std::function<bool()>&)> g_before_commit;

// Copies the hook under the lock and calls the copy after letting go, so a hook that blocks or
// installs another hook does not hold the lock. It runs after the last look at the clock and right
// before COMMIT; with no hook set it does nothing.
void before_sqlite_commit(const std::function<bool()>& cancelled) {
  std::function<void(const std::function<bool()>&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_before_commit;
  }
  if (hook) hook(cancelled);
}

// Only a nonzero code from the engine itself is shown in the sentence; an access-layer failure or
// code 0 gives the general one.
std::string edit_sentence(const lite::Error& e) {
  return sqlite_edit_error_message(e.code, !e.access_layer && e.code != 0);
}

// Folds A to Z on both sides and leaves every other byte alone, which is how SQLite compares names
// by default.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The budget of one job: expired once the command's flag is set or 15 whole seconds passed.
struct JobClock {
  CancelFlag flag;
  // Taken when the clock is made, so the clock belongs right after the open. Copies of the clock
  // share the flag and keep this start.
  runtime::SteadyTime start = runtime::steady_now();
  bool expired() const { return flag->load() || runtime::steady_now() - start >= kJobBudget; }
};

// The handler holds its own copy of the clock, and with it a share of the flag, so it does not
// depend on the job's local variable. A true result makes the running statement fail.
void install_progress(lite::Database& db, const JobClock& clock) {
  db.set_progress_handler(kProgressSteps, [clock] { return clock.expired(); });
}

// One row of the table_xinfo listing. read_raw_columns fills it by position, so the order of the
// fields must match the braces there.
struct RawColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
  // The 1-based position in the primary key, or 0 for a column outside it.
  std::int64_t pk = 0;
  // SQLite's marks: 0 an ordinary column, 1 a hidden column of a virtual table, 2 a virtual and 3
  // a stored generated column.
  std::int64_t hidden = 0;
};

// ---- Numbers as a column's affinity stores them ---------------------------------------------
//
// Values are bound as text and the column's affinity converts them, so a text that affinity would
// store as another number (sqlite_number_fault) is refused before the batch runs, and the cell form
// of an infinity ("inf", "-inf", as a real cell shows) is bound as that infinity, which no text
// converts to.

const EditColumn* column_named(const EditContext& context, std::string_view name) {
  // The match is exact, including letter case. The pointer leads into context.columns and lasts
  // only while that vector is unchanged.
  for (const auto& c : context.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Whether the column's affinity converts a numeric text.
bool numeric_column(const EditContext& context, std::string_view name) {
  // An unknown name counts as not numeric, so its value is bound as plain text.
  const EditColumn* c = column_named(context, name);
  return c && sqlite_converts_numbers(c->data_type);
}

// The first value of the batch that its column would store as another number.
std::optional<EditOutcome> refuse_changed_numbers(const EditContext& context, const std::vector<EditChange>& changes) {
  // Looks at the staged values alone, so it can refuse the whole batch before the command is asked
  // to proceed and before a row changes.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const auto& [name, value] : changes[i].values) {
      // NULL has no number to change.
      if (!value) continue;
      const EditColumn* column = column_named(context, name);
      const SqliteNumberFault fault = column ? sqlite_number_fault(column->data_type, *value) : SqliteNumberFault::kNone;
      if (fault != SqliteNumberFault::kNone) {
        // The number in the sentence counts from 0, like the index in the outcome.
        return failed_outcome(i, "Change " + std::to_string(i) + " cannot set column " + name + " to " +
                                     std::string(sqlite_number_fault_text(fault)) + ".");
      }
    }
  }
  return std::nullopt;
}

// Whether each parameter's column converts numeric text, in placeholder order: an insert's and an
// update's values by column name, then an update's and a delete's full-row terms in column order.
std::vector<bool> numeric_parameters(const EditContext& context, const PreparedEdit& edit, const EditChange& change) {
  // The order here must follow the placeholders of the prepared SQL. An update of one value in a
  // table of three columns gives 1 + 3 = 4 flags, a delete there gives 3, and an insert gives one
  // for each value.
  std::vector<bool> out;
  if (edit.kind != wire::TableEditKind::kDelete) {
    for (const auto& entry : change.values) out.push_back(numeric_column(context, entry.first));
  }
  if (edit.kind != wire::TableEditKind::kInsert) {
    for (const auto& c : context.columns) out.push_back(sqlite_converts_numbers(c.data_type));
  }
  // When the counts differ, no flag can be trusted to belong to its parameter, so all are cleared
  // and every value is bound as it stands.
  if (out.size() != edit.parameters.size()) out.assign(edit.parameters.size(), false);
  return out;
}

Result<void> bind_texts(lite::Statement& st, const std::vector<EditValue>& values, const std::vector<bool>& numeric = {}) {
  // SQLite reads a parameter that was never bound as NULL, so a count that does not match is
  // refused instead of writing or comparing NULL unnoticed.
  if (static_cast<std::size_t>(st.parameter_count()) != values.size()) {
    return fail(sqlite_edit_error_message(0, false));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    // "inf" means infinity only where the column converts numbers; in a text column the same
    // letters stay text. A flag list shorter than the values, such as the empty default, counts as
    // false.
    const bool number = i < numeric.size() && numeric[i];
    auto b = number && values[i] == "inf"    ? st.bind(at, std::numeric_limits<double>::infinity())
             : number && values[i] == "-inf" ? st.bind(at, -std::numeric_limits<double>::infinity())
                                             : st.bind(at, values[i]);
    if (!b) return fail(edit_sentence(b.error()));
  }
  return {};
}

Result<std::vector<RawColumn>> read_raw_columns(lite::Database& db, const std::string& table) {
  auto st = db.prepare(sources::kSqliteTableXinfoSql);
  if (!st) return fail(edit_sentence(st.error()));
  if (auto b = st->bind(1, std::string_view(table)); !b) return fail(edit_sentence(b.error()));
  std::vector<RawColumn> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(edit_sentence(row.error()));
    if (!*row) break;
    using lite::Type;
    // SQLite converts a cell to whatever type is asked for, so an unexpected type would otherwise
    // pass as an empty text or a 0. Only the default value may be NULL.
    const bool readable = st->column_type(0) == Type::kText && st->column_type(1) == Type::kText &&
                          st->column_type(2) == Type::kInteger && st->column_type(4) == Type::kInteger &&
                          st->column_type(5) == Type::kInteger &&
                          (st->column_type(3) == Type::kText || st->column_type(3) == Type::kNull);
    if (!readable) return fail(sqlite_edit_error_message(0, false));
    // Checked before the row is added: 1024 columns pass and the 1025th row fails.
    if (out.size() == kMaxColumns) return fail("SQLite column metadata exceeded its bound.");
    out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2) != 0,
                   st->column_optional_text(3), st->column_int64(4), st->column_int64(5)});
  }
  return out;
}

// The column lists of the unique, non-partial indexes whose columns all have names; whether the
// table has a primary-key index (a WITHOUT ROWID table, or a non-integer primary key).
struct IndexKeys {
  std::vector<std::vector<std::string>> candidates;
  bool pk_index = false;
};

// Works in two passes: it gathers the names of the usable unique indexes, then reads the columns
// of each one.
Result<IndexKeys> read_index_keys(lite::Database& db, const std::string& table) {
  auto list = db.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER BY seq");
  if (!list) return fail(edit_sentence(list.error()));
  if (auto b = list->bind(1, std::string_view(table)); !b) return fail(edit_sentence(b.error()));
  IndexKeys out;
  std::vector<std::string> unique_names;
  while (true) {
    auto row = list->step();
    if (!row) return fail(edit_sentence(row.error()));
    if (!*row) break;
    if (list->column_type(0) != lite::Type::kText || list->column_type(2) != lite::Type::kText) {
      return fail(sqlite_edit_error_message(0, false));
    }
    // Noted before the unique and partial test, because the caller needs it to tell a rowid alias
    // from a key with an index of its own.
    if (list->column_text(2) == "pk") out.pk_index = true;
    // A partial index is unique only among the rows its WHERE covers, so its columns cannot
    // identify just any row.
    if (list->column_int64(1) != 0 && list->column_int64(3) == 0) unique_names.push_back(list->column_text(0));
  }
  for (const auto& index : unique_names) {
    auto info = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    if (!info) return fail(edit_sentence(info.error()));
    if (auto b = info->bind(1, std::string_view(index)); !b) return fail(edit_sentence(b.error()));
    std::vector<std::string> columns;
    // One unnamed column rules out the whole index. A unique index on (a, lower(b)) says nothing
    // about `a` alone, so a shortened list would be a false key.
    bool named = true;
    while (true) {
      auto row = info->step();
      if (!row) return fail(edit_sentence(row.error()));
      if (!*row) break;
      if (info->column_is_null(0)) named = false;  // an expression column
      else columns.push_back(info->column_text(0));
    }
    if (named && !columns.empty()) out.candidates.push_back(std::move(columns));
  }
  return out;
}

// A connection whose transaction the caller has begun.
Result<EditContext> read_sqlite_edit_context(lite::Database& db, const std::string& schema,
                                             const std::string& table) {
  if (!equals_ignoring_ascii_case(schema, "main")) {
    return fail("SQLite staged editing currently supports only the main schema.");
  }
  // The table name is compared as spelled, so "Orders" does not find a table that is listed as
  // "orders".
  auto lookup = db.prepare("SELECT type FROM pragma_table_list WHERE schema = ?1 AND name = ?2 LIMIT 1");
  if (!lookup) return fail(edit_sentence(lookup.error()));
  // Any letter case of "main" passed above and names that schema; the table list spells it so.
  if (auto b = lookup->bind_all(std::string("main"), table); !b) return fail(edit_sentence(b.error()));
  auto found = lookup->step();
  if (!found) return fail(edit_sentence(found.error()));
  if (!*found || lookup->column_is_null(0)) {
    return fail("The selected SQLite object was not found in the live database.");
  }
  std::string kind = lookup->column_text(0);
  // SQLite reserves names that begin with "sqlite_". The kind is overwritten here so that
  // edit_eligibility sees "internal" instead of an ordinary table.
  if (table.size() >= 7 && ascii_lower(table).starts_with("sqlite_")) kind = "internal";

  auto raw = read_raw_columns(db, table);
  if (!raw) return fail(raw.error());
  EditContext context;
  context.schema = schema;
  context.table = table;
  context.form = kEditForm;
  // These pointers lead into *raw, which must stay unchanged until the last use of `primary`
  // below.
  std::vector<const RawColumn*> primary;
  for (const auto& r : *raw) {
    if (r.hidden == 1) continue;
    // One name that fails the check fails the whole context; the column is not left out quietly.
    if (auto valid = validate_edit_identifier(r.name, "SQLite column"); !valid) return fail(valid.error());
    EditColumn c;
    c.name = r.name;
    // Trimming only decides whether a type was declared at all. "VARCHAR(20)" becomes
    // "varchar(20)", and a type of spaces becomes "unknown".
    c.data_type = trim(r.type).empty() ? "unknown" : ascii_lower(r.type);
    c.nullable = !r.not_null;
    c.generated = r.hidden == 2 || r.hidden == 3;
    c.default_expression = r.default_value;
    c.affinity = sqlite_type_class(r.type);
    context.columns.push_back(std::move(c));
    if (r.pk > 0) primary.push_back(&r);
  }
  // Sorts by position in the key, not in the table: PRIMARY KEY (b, a) gives the key b, a even
  // when column a comes first.
  std::sort(primary.begin(), primary.end(), [](const RawColumn* a, const RawColumn* b) { return a->pk < b->pk; });
  std::vector<std::vector<std::string>> candidates;
  if (!primary.empty()) {
    std::vector<std::string> key;
    for (const RawColumn* r : primary) key.push_back(r->name);
    candidates.push_back(std::move(key));
  }
  auto indexes = read_index_keys(db, table);
  if (!indexes) return fail(indexes.error());
  // The primary key, when there is one, stays first in the list, with the unique indexes after it
  // in the order SQLite lists them.
  for (auto& c : indexes->candidates) candidates.push_back(std::move(c));

  // A lone INTEGER PRIMARY KEY without its own index is the row identifier: never NULL, filled
  // by the database on insert.
  if (primary.size() == 1 && !indexes->pk_index && primary[0]->pk == 1 && primary[0]->hidden == 0 &&
      equals_ignoring_ascii_case(trim(primary[0]->type), "integer")) {
    for (auto& c : context.columns) {
      if (c.name == primary[0]->name) {
        c.nullable = false;
        c.identity = true;
        break;
      }
    }
  }
  // Comes after the row identifier was marked above, so the choice sees that column as not
  // nullable although its declaration may lack NOT NULL.
  context.key_columns = choose_authoritative_key(context.columns, candidates);
  set_edit_eligibility(context, edit_eligibility(kind, context.columns, !context.key_columns.empty(),
                                                 [](const EditColumn& c) {
                                                   return c.affinity != TypeAffinity::kNone;
                                                 }));
  if (auto bound = check_edit_metadata_bound(context); !bound) return fail(bound.error());
  return context;
}

Result<EditContext> load_sqlite_edit_context(const wire::ConnectionInput& input, const std::string& schema,
                                             const std::string& table, const CancelFlag& flag) {
  auto db = open_sqlite_edit_connection(input, true);
  if (!db) return fail(db.error());
  JobClock clock{flag};
  install_progress(*db, clock);
  if (clock.expired()) return fail(std::string(kMetadataTimedOut));
  // Starts as the time-out failure, so a clock that expires before or right after BEGIN needs no
  // branch of its own.
  Result<EditContext> out = fail(std::string(kMetadataTimedOut));
  // The transaction lets the several metadata queries of the context read one state of the schema.
  if (auto begun = db->exec("PRAGMA query_only=ON; BEGIN"); !begun) {
    out = fail(edit_sentence(begun.error()));
  } else if (!clock.expired()) {
    out = read_sqlite_edit_context(*db, schema, table);
    // An interrupted statement comes back as an ordinary SQLite failure. The clock is asked again
    // so that the caller hears of the time-out and not of that code.
    if (clock.expired()) out = fail(std::string(kMetadataTimedOut));
  }
  (void)db->exec("ROLLBACK");
  return out;
}

// Waits until notified or `deadline`, looking at the clock at least every 20 ms (the process
// clock may be sped up while waiting).
void wait_slice(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, runtime::SteadyTime deadline) {
  // The slice runs on the real clock and the deadline is converted anew on each call, so a sped-up
  // process clock takes effect within 20 ms. A return says nothing about why the wait ended;
  // callers loop over their own condition.
  const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  cv.wait_until(lock, std::min(slice, runtime::real_instant(deadline)));
}

// What the command and the apply worker share: the cancel flag, the two one-shot channels and
// the worker's result.
struct ApplyShared {
  // Shared with the worker's JobClock and its progress handler, so setting it here also stops a
  // statement that is already running.
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  // Set once the worker holds the write lock and has validated the batch; it stays true, so the
  // command remembers separately that it answered.
  bool ready = false;
  std::optional<bool> decision;  // false too when the command dropped its end
  bool done = false;
  bool died = false;  // the worker threw or never ran
  // Empty until `done`, and still empty then if `died` is set, so `died` must be looked at first.
  std::optional<Result<EditOutcome>> result;

  // Worker side: announce the write lock and wait for the answer.
  bool ask_to_proceed() {
    // Waits without a time limit while the database's write lock is held, and no statement runs
    // that the progress handler could stop. The command must therefore answer on every path: with
    // same_connection(), or with false at its deadline.
    std::unique_lock lock(mu);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return decision.has_value(); });
    return *decision;
  }
  void decide(bool proceed) {
    std::lock_guard lock(mu);
    // The first answer stands: the false sent at the deadline does not take back a true that the
    // worker may already have acted on.
    if (!decision) decision = proceed;
    cv.notify_all();
  }
  void finish(std::optional<Result<EditOutcome>> r) {
    std::lock_guard lock(mu);
    // An empty result means that the worker threw or was dropped before it ran.
    died = !r.has_value();
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

// Compares the live row (by key, under the write lock) with the staged original.
std::optional<EditOutcome> check_row(lite::Database& db, const EditContext& context, const PreparedEdit& edit,
                                     std::size_t index) {
  // Returns nothing when the row still equals its original, a conflict when it is gone or differs,
  // and a failure when it cannot be compared.
  auto list = comparison_select_list(context);
  auto table = qualified_edit_table(context);
  auto key = key_predicate(context);
  if (!list || !table || !key) {
    return failed_outcome(std::nullopt, !list ? list.error() : !table ? table.error() : key.error());
  }
  auto st = db.prepare("SELECT " + *list + " FROM " + *table + " WHERE " + *key + " LIMIT 1");
  if (!st) return failed_outcome(std::nullopt, edit_sentence(st.error()));
  std::vector<bool> numeric_keys;
  // Key values need the same treatment as the written ones: a key shown as "inf" and bound as text
  // would match no row, and the row would be reported as gone.
  for (const auto& k : context.key_columns) numeric_keys.push_back(numeric_column(context, k));
  if (auto b = bind_texts(*st, edit.key_values, numeric_keys); !b) return failed_outcome(std::nullopt, b.error());
  auto row = st->step();
  if (!row) return failed_outcome(std::nullopt, edit_sentence(row.error()));
  if (!*row) return conflict_outcome(index, std::string(kRowGone));
  EditRow live;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < context.columns.size(); ++i) {
    const int col = static_cast<int>(i);
    const lite::Type type = st->column_type(col);
    EditValue value = sources::sqlite_value_text(*st, col);
    std::size_t bytes = value ? value->size() : 0;
    // A blob's text has two characters for each byte. A blob of 1000 bytes counts as 1000 against
    // the cell bound, but as 2000 plus its column name in the row total below.
    if (type == lite::Type::kBlob) bytes /= 2;
    if (bytes > kMaxComparisonRowBytes) return failed_outcome(std::nullopt, std::string(kComparisonTooLarge));
    total += context.columns[i].name.size() + (value ? value->size() : 0);
    if (total > kMaxComparisonRowBytes) return failed_outcome(std::nullopt, std::string(kComparisonTooLarge));
    live.insert_or_assign(context.columns[i].name, std::move(value));
  }
  // A prepared edit without an original cannot be compared, so it counts as a changed row.
  if (!edit.original || !rows_equal(*edit.original, live)) return conflict_outcome(index, std::string(kRowChanged));
  return std::nullopt;
}

}  // namespace

// The order is fixed: write lock, fresh context, validation, the command's consent, the rows,
// COMMIT. A plain failure is returned only before the transaction has begun; from then on each
// ending is an outcome, so a caller can tell that a plain failure wrote nothing.
Result<EditOutcome> apply_sqlite_table_edits(const wire::ConnectionInput& input,
                                             const wire::TableEditApplyRequest& request,
                                             const std::function<bool()>& proceed, const CancelFlag& flag) {
  auto db = open_sqlite_edit_connection(input, false);
  if (!db) return fail(db.error());
  JobClock clock{flag};
  install_progress(*db, clock);
  // Takes the write lock at the start, so no other connection can write between the comparison of
  // a row and the statement that changes it.
  if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return fail(edit_sentence(begun.error()));
  // The outcome is complete before ROLLBACK runs, so its sentence cannot be replaced by an error
  // of the rollback.
  auto roll_back = [&](EditOutcome outcome) {
    (void)db->exec("ROLLBACK");
    return outcome;
  };
  if (clock.expired()) {
    return roll_back(failed_outcome(std::nullopt, "The SQLite edit transaction timed out before validation."));
  }
  // The table may have changed since the edits were staged, so they are checked against the
  // context as it is under the lock.
  auto context = read_sqlite_edit_context(*db, request.schema, request.table);
  if (!context) return roll_back(failed_outcome(std::nullopt, context.error()));
  const std::vector<EditChange> changes = edit_changes(request.changes);
  auto edits = validate_edit_batch(*context, changes, request.partial_original);
  if (!edits) return roll_back(failed_outcome(edits.error().change_index, edits.error().message));
  if (auto refused = refuse_changed_numbers(*context, changes)) return roll_back(std::move(*refused));
  // An empty `proceed` counts as consent. The question comes last among the checks, so the command
  // is asked only about a batch that is otherwise ready to run.
  if (proceed && !proceed()) {
    return roll_back(failed_outcome(std::nullopt, std::string(kRowsLockedAfterChange)));
  }
  std::uint64_t affected = 0;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    // edits[i] and changes[i] are read as a pair here and when binding, so the prepared edits must
    // keep the order and number of the changes.
    const PreparedEdit& edit = (*edits)[i];
    if (clock.expired()) {
      return roll_back(failed_outcome(i, "The SQLite edit transaction timed out before commit."));
    }
    // An insert has no earlier row, so it skips both the comparison here and the count of exactly
    // one below.
    const bool existing = edit.kind != wire::TableEditKind::kInsert;
    if (existing) {
      if (edit.key_values.size() != context->key_columns.size()) {
        return roll_back(failed_outcome(std::nullopt, std::string(kKeyMismatch)));
      }
      // Runs right before each statement, inside the transaction. A second change to the same row
      // is therefore compared with the row as the first change left it.
      if (auto refused = check_row(*db, *context, edit, i)) return roll_back(std::move(*refused));
    }
    auto st = db->prepare(edit.sql);
    if (!st) return roll_back(failed_outcome(i, edit_sentence(st.error())));
    if (auto b = bind_texts(*st, edit.parameters, numeric_parameters(*context, edit, changes[i])); !b) {
      return roll_back(failed_outcome(i, b.error()));
    }
    if (auto ran = st->run(); !ran) return roll_back(failed_outcome(i, edit_sentence(ran.error())));
    const auto changed = static_cast<std::uint64_t>(db->changes());
    // 0 means that the full-row terms no longer match the row, and 2 or more that they match
    // several. Either one undoes the whole batch, the earlier changes included.
    if (existing && changed != 1) return roll_back(conflict_outcome(i, std::string(kRowChangedAtStatement)));
    // Stops at UINT64_MAX instead of wrapping round to a small count.
    affected = affected > UINT64_MAX - changed ? UINT64_MAX : affected + changed;
  }
  // The last look at the clock: once COMMIT has been sent, a time-out can no longer promise that
  // nothing was applied.
  if (clock.expired()) {
    return roll_back(failed_outcome(
        std::nullopt, "The SQLite edit transaction timed out before commit; no changes were applied."));
  }
  before_sqlite_commit([&flag] { return flag->load(); });
  // Reported as unknown and not as failed, so that the batch is not simply sent again.
  if (auto committed = db->exec("COMMIT"); !committed) {
    return unknown_outcome("The SQLite commit outcome is unknown. Verify the database before retrying.");
  }
  return applied_outcome(affected);
}

namespace {

Result<EditContext> run_sqlite_edit_context(const EditCall& call, const std::string& schema,
                                            const std::string& table, std::string_view timed_out) {
  // Owned jointly by the command and the worker's callbacks, so whichever ends last frees it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<EditContext>> result;
    bool died = false;
  };
  auto shared = std::make_shared<Shared>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto finish = [shared](std::optional<Result<EditContext>> r) {
    std::lock_guard lock(shared->mu);
    shared->died = !r;
    // The command waits for `result` alone, so a worker that died must store something as well.
    // The empty sentence is only a filler; `died` makes the command use its own.
    shared->result = r ? std::move(r) : std::optional<Result<EditContext>>(fail(""));
    shared->cv.notify_all();
  };
  bool queued = runtime::blocking_pool().spawn(
      [finish, flag, input = *call.connection, schema, table] {
        std::optional<Result<EditContext>> r;
        try {
          // Anything thrown ends here and leaves `r` empty, which finish() reports as a dead
          // worker.
          r = load_sqlite_edit_context(input, schema, table, flag);
        } catch (...) {
        }
        finish(std::move(r));
      },
      [finish] { finish(std::nullopt); });
  constexpr std::string_view kStopped = "SQLite edit metadata worker stopped unexpectedly.";
  if (!queued) return fail(std::string(kStopped));
  std::unique_lock lock(shared->mu);
  const auto deadline = runtime::deadline_after(kCommandDeadline);
  while (!shared->result && runtime::steady_now() < deadline) wait_slice(shared->cv, lock, deadline);
  if (shared->result) {
    if (shared->died) return fail(std::string(kStopped));
    return std::move(*shared->result);
  }
  // The worker is never abandoned while it holds the file: it notices the flag and ends.
  flag->store(true);
  // Has no time limit, and relies on finish() being called on every path of the worker. A context
  // that arrives now is dropped: the caller gets the time-out sentence even if the read succeeded.
  shared->cv.wait(lock, [&] { return shared->result.has_value(); });
  return fail(std::string(timed_out));
}

Result<EditOutcome> run_sqlite_table_edits(const EditCall& call, const wire::TableEditApplyRequest& request) {
  auto shared = std::make_shared<ApplyShared>();
  // The worker owns this permit, so no settings change starts until it has ended, even when the
  // command has already answered.
  auto permit = call.settings_permit();
  // Nothing has been queued yet, so this is a certain failure and not an unknown outcome.
  if (!permit) return failed_outcome(std::nullopt, permit.error());
  bool queued = runtime::blocking_pool().spawn(
      [shared, request, input = *call.connection, permit = std::move(*permit)] {
        std::optional<Result<EditOutcome>> r;
        try {
          r = apply_sqlite_table_edits(input, request, [&shared] { return shared->ask_to_proceed(); },
                                       shared->flag);
        } catch (...) {
        }
        // Given back before the result is announced, so a command that has its answer does not
        // find its own permit still held.
        permit->release();
        shared->finish(std::move(r));
      },
      [shared] { shared->finish(std::nullopt); });
  if (!queued) {
    return unknown_outcome("The SQLite edit worker stopped unexpectedly; verify the commit outcome before retrying.");
  }
  std::unique_lock lock(shared->mu);
  const auto deadline = runtime::deadline_after(kCommandDeadline);
  bool answered = false;
  while (!shared->done && runtime::steady_now() < deadline) {
    // `ready` stays true after the first question, so `answered` keeps same_connection() from
    // being asked on each later pass.
    if (shared->ready && !answered) {
      answered = true;
      // decide() takes the same mutex, which is not recursive, so it must be free by then. The
      // check of the connection also runs without holding up the worker.
      lock.unlock();
      shared->decide(call.same_connection());
      lock.lock();
      // The worker may have finished while the lock was free, so `done` and the deadline are
      // looked at again before any wait.
      continue;
    }
    wait_slice(shared->cv, lock, deadline);
  }
  if (shared->done) {
    // The worker can have thrown at any point, even around COMMIT, so nothing certain can be said
    // about the rows.
    if (shared->died) {
      return unknown_outcome(
          "The SQLite edit worker stopped unexpectedly; verify the commit outcome before retrying.");
    }
    Result<EditOutcome>& r = *shared->result;
    // apply_sqlite_table_edits fails this way only before its transaction begins, so no row was
    // changed.
    if (!r) return failed_outcome(std::nullopt, r.error());
    return std::move(*r);
  }
  // Deadline: stop the worker and drop our end of the decision, then wait for its ending, which
  // may still be a commit that happened meanwhile.
  shared->flag->store(true);
  lock.unlock();
  // Must come before the wait below: a worker blocked in ask_to_proceed() does not look at the
  // flag, and the two would wait for each other for good. The lock is released first because
  // decide() takes it.
  shared->decide(false);
  lock.lock();
  shared->cv.wait(lock, [&] { return shared->done; });
  if (shared->died) {
    return unknown_outcome("The SQLite edit transaction timed out; verify the commit outcome before retrying.");
  }
  // The worker's own outcome is passed on even after the deadline. If COMMIT went through just
  // before the flag was seen, the command reports the edits as applied and not as timed out.
  Result<EditOutcome>& r = *shared->result;
  if (!r) {
    return unknown_outcome("The SQLite edit transaction timed out (" + r.error() +
                           "); verify the commit outcome before retrying.");
  }
  return std::move(*r);
}

class SqliteEditEngine final : public EditEngine {
 public:
  Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                   const std::string& table) const override {
    return run_sqlite_edit_context(call, schema, table, "SQLite edit context timed out.");
  }
  Result<EditContext> load_preview_context(const EditCall& call,
                                           const wire::TableEditRequest& request) const override {
    return run_sqlite_edit_context(call, request.schema, request.table, "SQLite edit preview timed out.");
  }
  Result<EditOutcome> apply(const EditCall& call, const wire::TableEditApplyRequest& request) const override {
    return run_sqlite_table_edits(call, request);
  }
  bool column_type_supported(const EditColumn& column) const override {
    // The same test as the one given to edit_eligibility when the context is read. If the two
    // differed, a column could be editable in one place and refused in the other.
    return column.affinity != TypeAffinity::kNone;
  }
  EditCallRules call_rules() const override {
    // The first two sentences are those that load_context and load_preview_context pass on, so a
    // new wording belongs in both places. The engine declares a deadline of its own because both
    // run functions above wait on kCommandDeadline themselves.
    return {"SQLite edit context timed out.", "SQLite edit preview timed out.",
            "The SQLite edit transaction timed out; verify the commit outcome before retrying.",
            /*own_deadline=*/true, /*sentence_fails_command=*/false};
  }
};

}  // namespace

std::shared_ptr<const EditEngine> edit_engine() {
  // Made on the first call and shared from then on; the engine has no fields, so concurrent
  // commands can use the same one.
  static const auto engine = std::make_shared<const SqliteEditEngine>();
  return engine;
}

// Classes a declared type by the words in it, in any letter case, and the first test that matches
// wins. No type, or one without a known word such as "JSON", gives kNone, which
// column_type_supported refuses.
TypeAffinity sqlite_type_class(std::string_view declared_type) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!declared_type.empty() && space(declared_type.front())) declared_type.remove_prefix(1);
  while (!declared_type.empty() && space(declared_type.back())) declared_type.remove_suffix(1);
  if (declared_type.empty()) return TypeAffinity::kNone;
  std::string t(declared_type);
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("BLOB")) return TypeAffinity::kNone;
  // Comes before the text words, as in SQLite's own rules: "CHARINT" is an integer type, and so is
  // "POINT", because it contains INT.
  if (has("INT")) return TypeAffinity::kInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return TypeAffinity::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return TypeAffinity::kReal;
  // SQLite gives these types NUMERIC affinity, but they are classed as text here. Whether a column
  // converts numbers is therefore asked of sqlite_converts_numbers with the declared type, never
  // of this class.
  if (has("NUMERIC") || has("DECIMAL") || has("BOOLEAN") || has("DATE") || has("TIME")) {
    return TypeAffinity::kText;
  }
  return TypeAffinity::kNone;
}

namespace test_hooks {
// An empty function removes the hook. A commit that has already copied the old hook still runs
// that one.
void set_before_sqlite_commit(std::function<void(const std::function<bool()>&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_commit = std::move(hook);
}
}  // namespace test_hooks

}  // namespace tessary::engines::sqlite
