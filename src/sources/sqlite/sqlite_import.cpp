/*
 * Describes a SQLite table for an import and writes the mapped rows into it, all of them or none.
 * Both paths open their own connection and read the catalogue through
 * describe_sqlite_import_target; the write path does so inside its transaction and goes on only if
 * the answer equals the target in the request. Rows are then pulled one at a time, checked, bound
 * to one prepared INSERT and counted. Once the transaction is open, a stop before COMMIT ends in a
 * rollback, while a failing COMMIT is reported as unknown. Cancellation and the time budget are
 * looked at between rows and inside long statements.
 */
#include "sources/sqlite/sqlite_import.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "connection_transport/connection_transport.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "wire/names.hpp"

namespace tessary::engines::sqlite {

namespace {

namespace db = tessary::sqlite;
using sources::ImportOutcome;
using sources::ImportTargetColumn;

constexpr auto kBudget = std::chrono::seconds(300);
constexpr int kBusyMilliseconds = 2000;

constexpr std::string_view kMainOnly = "SQLite native mapped import supports the main schema only.";
constexpr std::string_view kNotFound = "The selected SQLite object was not found in the live database.";
constexpr std::string_view kColumnsBound = "SQLite column metadata exceeded its bound.";
constexpr std::string_view kCommitUnknown =
    "The SQLite commit outcome is unknown. Verify the database before retrying; Tessary did not retry the "
    "import.";
constexpr std::string_view kObjectTypeSql = "SELECT type FROM pragma_table_list WHERE schema = ?1 AND name = ?2 LIMIT 1";
// table_xinfo, unlike table_info, also lists hidden and generated columns, which the description
// has to tell apart. "notnull" is quoted because NOTNULL is an SQLite keyword, and cid order keeps
// the columns as declared.
constexpr std::string_view kColumnsSql =
    "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid";
constexpr std::string_view kPrimaryKeyIndexSql =
    "SELECT origin FROM pragma_index_list(?1) WHERE origin = 'pk' LIMIT 1";

// Code 0 makes sqlite_import_error_message choose its general sentence, so the text given here
// does not reach the user through that function.
db::Error access_error(std::string message) { return db::Error{0, std::move(message), -1, true}; }

std::string sqlite_failure(const FirstTextError& e) { return sqlite_import_error_message(e.error); }

// Folds ASCII letters only, as SQLite does when it compares names; bytes outside A to Z must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Shared body of the two query functions. The parameter count is checked before anything is bound,
// b is used only when two parameters are expected, and the text is read before the reset, because
// a reset statement no longer has a current row.
std::expected<std::string, FirstTextError> first_text(db::Statement& st, int expected_parameters,
                                                      std::string_view a, std::string_view b) {
  if (st.parameter_count() != expected_parameters) {
    return std::unexpected(FirstTextError{
        FirstTextFailure::kParameterCount,
        access_error("invalid parameter count " + std::to_string(st.parameter_count()) + ", expected " +
                     std::to_string(expected_parameters))});
  }
  if (auto bound = st.bind(1, a); !bound) return std::unexpected(FirstTextError{FirstTextFailure::kSqlite, bound.error()});
  if (expected_parameters == 2) {
    if (auto bound = st.bind(2, b); !bound) return std::unexpected(FirstTextError{FirstTextFailure::kSqlite, bound.error()});
  }
  auto row = st.step();
  std::expected<std::string, FirstTextError> out;
  if (!row) {
    out = std::unexpected(FirstTextError{FirstTextFailure::kSqlite, row.error()});
  } else if (!*row) {
    out = std::unexpected(FirstTextError{FirstTextFailure::kNoRows, access_error("no rows")});
  } else if (st.column_type(0) != db::Type::kText) {
    out = std::unexpected(FirstTextError{FirstTextFailure::kColumnType, access_error("invalid column type")});
  } else {
    out = st.column_text(0);
  }
  (void)st.reset();
  return out;
}

}  // namespace

std::expected<std::string, FirstTextError> query_first_text_1(db::Statement& statement, std::string_view a) {
  return first_text(statement, 1, a, {});
}

std::expected<std::string, FirstTextError> query_first_text_2(db::Statement& statement, std::string_view a,
                                                               std::string_view b) {
  return first_text(statement, 2, a, b);
}

std::string sqlite_import_error_message(const db::Error& error) {
  if (error.access_layer || error.code == 0) {
    return "SQLite could not complete the import. Check the table constraints and database format.";
  }
  return "SQLite rejected the import (" + std::to_string(error.code) + "). Check permissions, constraints or locks.";
}

Result<db::Database> open_import_target(const wire::ConnectionInput& connection, bool read_only) {
  if (auto valid = connection_transport::validate_connection_input(connection); !valid) return fail(valid.error());
  // Without a create flag a missing file is an error, not a new empty database. kNoMutex turns off
  // SQLite's own locking of the connection, so only one thread at a time may use it.
  const int flags = (read_only ? db::open_flags::kReadOnly : db::open_flags::kReadWrite) | db::open_flags::kNoMutex;
  auto opened = db::Database::open(connection.database, flags);
  if (!opened) return fail(sqlite_import_error_message(opened.error()));
  if (auto busy = opened->busy_timeout(kBusyMilliseconds); !busy) return fail(sqlite_import_error_message(busy.error()));
  return std::move(*opened);
}

Result<ImportTargetDescription> describe_sqlite_import_target(db::Database& database, bool read_only,
                                                              std::string_view schema, std::string_view table) {
  ImportTargetDescription d;
  d.schema = std::string(schema);
  d.table = std::string(table);
  d.source = wire::Source::kSqlite;
  // A schema other than main is an answer, not a failure: the description comes back with a reason
  // and no columns, before any statement is prepared.
  if (!iequals_ascii(schema, "main")) {
    d.reason = std::string(kMainOnly);
    return d;
  }
  auto kind_statement = database.prepare(kObjectTypeSql);
  if (!kind_statement) return fail(sqlite_import_error_message(kind_statement.error()));
  auto kind = query_first_text_2(*kind_statement, schema, table);
  if (!kind) {
    if (kind.error().kind == FirstTextFailure::kNoRows) return fail(std::string(kNotFound));
    return fail(sqlite_failure(kind.error()));
  }
  d.object_kind = *kind;
  const std::string lower = lower_ascii(table);
  // Overrides the kind SQLite reports: sqlite_sequence is listed as an ordinary table but is
  // described as internal.
  if (lower.size() > 6 && lower.starts_with("sqlite_")) d.object_kind = "internal";

  struct Row {
    std::string name, type;
    bool not_null = false;
    std::optional<std::string> default_expression;
    std::int64_t pk = 0, hidden = 0;
  };
  std::vector<Row> rows;
  auto columns = database.prepare(kColumnsSql);
  if (!columns) return fail(sqlite_import_error_message(columns.error()));
  if (auto bound = columns->bind(1, table); !bound) return fail(sqlite_import_error_message(bound.error()));
  while (true) {
    auto step = columns->step();
    if (!step) return fail(sqlite_import_error_message(step.error()));
    if (!*step) break;
    // Checked before the row is added, so 256 columns pass and the 257th fails. Hidden columns
    // count towards the bound, although they are left out of the result below.
    if (rows.size() == 256) return fail(std::string(kColumnsBound));
    Row r;
    r.name = columns->column_text(0);
    if (columns->column_is_null(0) || !wire::validate_identifier(r.name, "SQLite column")) {
      return fail("Invalid SQLite column identifier.");
    }
    r.type = columns->column_text(1);
    r.not_null = columns->column_int64(2) != 0;
    r.default_expression = columns->column_optional_text(3);
    r.pk = columns->column_int64(4);
    r.hidden = columns->column_int64(5);
    rows.push_back(std::move(r));
  }
  int primary_keys = 0;
  // pk is the column's 1-based place in the primary key, 0 outside it. PRIMARY KEY (a, b) gives 1
  // and 2, so the count is 2 and no column can be the rowid. Columns with hidden = 1 are not
  // counted.
  for (const auto& r : rows) primary_keys += r.pk > 0 && r.hidden != 1;
  auto index_statement = database.prepare(kPrimaryKeyIndexSql);
  if (!index_statement) return fail(sqlite_import_error_message(index_statement.error()));
  auto pk_index = query_first_text_1(*index_statement, table);
  // No row is a normal answer here and means that the key has no index of its own; only the other
  // failures end the description.
  if (!pk_index && pk_index.error().kind != FirstTextFailure::kNoRows) return fail(sqlite_failure(pk_index.error()));
  // One key column with no index of its own is the rowid: an INTEGER PRIMARY KEY.
  const bool rowid_alias_possible = !pk_index && primary_keys == 1;

  for (const auto& r : rows) {
    if (r.hidden == 1) continue;
    ImportTargetColumn c;
    c.name = r.name;
    // A column may be declared without a type, as in CREATE TABLE t(x); its empty type text
    // becomes "unknown".
    c.data_type = blank(r.type) ? "unknown" : lower_ascii(r.type);
    c.default_expression = r.default_expression;
    // In table_xinfo, hidden is 2 for a virtual generated column and 3 for a stored one; SQLite
    // accepts no inserted value for either.
    c.generated = r.hidden == 2 || r.hidden == 3;
    // Only the exact type INTEGER makes a rowid alias. "id INTEGER PRIMARY KEY" has no key index
    // and is an identity, while "id INT PRIMARY KEY" gets an automatic index and is not.
    c.identity = rowid_alias_possible && r.pk == 1 && iequals_ascii(r.type, "integer") && !c.generated;
    // A rowid alias reports notnull = 0 yet can never hold NULL, so identity is taken into
    // account. Other key columns stay nullable unless declared NOT NULL, since SQLite allows NULL
    // in them.
    c.nullable = !r.not_null && !c.identity;
    d.columns.push_back(std::move(c));
  }
  // Runs after the columns are complete, since the decision is made on the whole description.
  sources::decide_import_eligibility(d, read_only);
  if (auto bound = sources::check_import_metadata_bound(d); !bound) return fail(bound.error());
  return d;
}

namespace {

class SqliteImportTarget final : public sources::ImportTarget {
 public:
  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto database = open_import_target(request.connection, true);
    if (!database) return fail(database.error());
    // The file is opened read-only here in any case, so eligibility is judged by the connection's
    // own setting and not by the way this handle was opened.
    return describe_sqlite_import_target(*database, request.connection.read_only, request.schema, request.table);
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    // The clock starts before the file is opened, so opening, waiting for a lock and reading the
    // catalogue all use up the same 300 seconds.
    const runtime::SteadyTime start = runtime::steady_now();
    auto spent = [start] { return runtime::steady_now() - start >= kBudget; };
    if (request.connection.read_only) return ImportOutcome::failed(std::string(sources::kImportReadOnlyConnection));
    auto database = open_import_target(request.connection, false);
    if (!database) return ImportOutcome::failed(database.error());
    // The callback is optional; when it is empty, this check and the later ones like it are
    // skipped.
    if (request.same_connection && !request.same_connection()) {
      return ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeStart));
    }
    if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(0);
    // A long statement stops at the next look once the job is cancelled or its time is up.
    database->set_progress_handler(1000, [&request, spent] { return request.cancel.is_cancelled() || spent(); });
    if (auto begun = database->exec("PRAGMA foreign_keys=ON; BEGIN IMMEDIATE"); !begun) {
      return ImportOutcome::failed(sqlite_import_error_message(begun.error()));
    }
    // Every stop after BEGIN rolls back; closing the connection afterwards ends whatever a failed
    // roll-back left open.
    auto rolled_back = [&database](ImportOutcome outcome) {
      // The handler is removed first; otherwise a cancelled or timed-out job could have its own
      // ROLLBACK interrupted.
      database->set_progress_handler(0, {});
      (void)database->exec("ROLLBACK");
      return outcome;
    };
    // A row's statement that the progress handler interrupted ends as what interrupted it: the
    // cancel or the spent budget, not as a refused row.
    auto interrupted = [&request, spent](const db::Error& e, std::uint64_t inserted) -> std::optional<ImportOutcome> {
      // primary() is compared because the error's own code may be an extended one. When neither
      // the cancel nor the budget explains the interrupt, the empty result lets the caller report
      // it as an ordinary SQLite error.
      if (e.access_layer || e.primary() != db::kInterrupt) return std::nullopt;
      if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(inserted);
      if (spent()) return ImportOutcome::failed(sources::import_timed_out(wire::Source::kSqlite), inserted);
      return std::nullopt;
    };
    auto now = describe_sqlite_import_target(*database, false, request.schema, request.table);
    if (!now) return rolled_back(ImportOutcome::failed(now.error()));
    // The mapping was chosen against an earlier description. With the write lock held, an equal
    // answer now stays true until the commit.
    if (!sources::import_targets_equal(*now, request.target)) {
      return rolled_back(ImportOutcome::failed(std::string(sources::kImportMetadataChangedAfterMapping)));
    }
    auto sql = sources::build_insert_statement(sql::Dialect::Sqlite, request.schema, request.table, request.mappings);
    // The builder's own message is replaced by the general sentence, because access_error carries
    // code 0.
    if (!sql) return rolled_back(ImportOutcome::failed(sqlite_import_error_message(access_error(sql.error()))));
    auto insert = database->prepare(*sql);
    if (!insert) return rolled_back(ImportOutcome::failed(sqlite_import_error_message(insert.error())));
    if (auto opened = request.rows.open(); !opened) {
      return rolled_back(ImportOutcome::failed(std::move(opened.error().message), 0, opened.error().error_row));
    }
    std::uint64_t inserted = 0;
    while (true) {
      // Cancellation is tested before the budget, so a job that is both cancelled and out of time
      // ends as cancelled.
      if (request.cancel.is_cancelled()) return rolled_back(ImportOutcome::cancelled(inserted));
      if (request.same_connection && !request.same_connection()) {
        return rolled_back(ImportOutcome::failed(std::string(sources::kImportConnectionChangedDuring), inserted));
      }
      if (spent()) return rolled_back(ImportOutcome::failed(sources::import_timed_out(wire::Source::kSqlite), inserted));
      // Three results are possible: an error with its row number, an empty value at the end of the
      // data, or a row whose values stand in the order of request.mappings.
      auto next = request.rows.next();
      if (!next) {
        return rolled_back(ImportOutcome::failed(std::move(next.error().message), inserted, next.error().error_row));
      }
      if (!*next) break;
      const auto& row = **next;
      // A value the column's affinity would store as another number is refused, not stored changed.
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        const std::string* v = row.values[i];
        const auto& column = request.mappings[i].column;
        if (const auto fault = v ? sources::sqlite_number_fault(column.data_type, *v) : sources::SqliteNumberFault::kNone;
            fault != sources::SqliteNumberFault::kNone) {
          return rolled_back(ImportOutcome::failed("Row " + std::to_string(row.record) + ", column " + column.name +
                                                       ": the value is " + std::string(sources::sqlite_number_fault_text(fault)) + ".",
                                                   inserted, row.record));
        }
      }
      // Parameters count from 1, so values {"7", null} become ?1 = '7' and ?2 = NULL. The null has
      // to be bound explicitly: SQLite keeps bindings across a reset, and the previous row's value
      // would otherwise be stored again.
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        const std::string* v = row.values[i];
        auto bound = v ? insert->bind(static_cast<int>(i + 1), std::string_view(*v))
                       : insert->bind(static_cast<int>(i + 1), nullptr);
        if (!bound) return rolled_back(ImportOutcome::failed(sqlite_import_error_message(bound.error()), inserted, row.record));
      }
      // The statement is reset whether or not it succeeded, so it is ready for the next row; ran
      // still holds the error for the tests below.
      auto ran = insert->run();
      (void)insert->reset();
      if (!ran) {
        if (auto stop = interrupted(ran.error(), inserted)) return rolled_back(std::move(*stop));
        return rolled_back(ImportOutcome::failed(sqlite_import_error_message(ran.error()), inserted, row.record));
      }
      const std::int64_t changed = database->changes();
      // An insert can succeed without storing a row, for example when a UNIQUE ON CONFLICT IGNORE
      // constraint drops a duplicate. That gives 0 changes and ends the whole import, so no row is
      // lost silently.
      if (changed != 1) {
        return rolled_back(
            ImportOutcome::failed(sources::import_row_count_mismatch(row.record, changed), inserted, row.record));
      }
      if (inserted < UINT64_MAX) ++inserted;
      // The published number counts rows inserted but not yet committed; a later rollback takes
      // them all back.
      request.publish(inserted);
    }
    // The loop ends without looking again after the last row, so the three conditions are tested
    // once more while a rollback is still possible.
    if (request.cancel.is_cancelled()) return rolled_back(ImportOutcome::cancelled(inserted));
    if (request.same_connection && !request.same_connection()) {
      return rolled_back(ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeCommit), inserted));
    }
    if (spent()) return rolled_back(ImportOutcome::failed(sources::import_timed_out(wire::Source::kSqlite), inserted));
    // Gives up the prepared INSERT, so that it is no longer open on the connection when COMMIT
    // runs.
    insert = db::Statement();
    if (auto committed = database->exec("COMMIT"); !committed) {
      return ImportOutcome::unknown(std::string(kCommitUnknown), inserted);
    }
    return ImportOutcome::completed(inserted);
  }
};

}  // namespace

std::shared_ptr<const sources::ImportTarget> import_target() {
  // The target has no state of its own, so one shared instance, built on the first call, serves
  // every caller.
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const SqliteImportTarget>();
  return slot;
}

}  // namespace tessary::engines::sqlite
