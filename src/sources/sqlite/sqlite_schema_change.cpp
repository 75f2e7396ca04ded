// SQLite: the live check on a read-only connection of its own (preview) and the apply, which
// takes the write lock with BEGIN IMMEDIATE, repeats the check inside that transaction, runs the
// reviewed DDL and commits within one 15-second budget. Names are bound as parameters; the
// schema ("main") is quoted by the engine quoting.
#include "sources/sqlite/sqlite_schema_change.hpp"

#include <chrono>
#include <cstdio>

#include "connection_transport/connection_transport.hpp"
#include "runtime/race.hpp"
#include "sql/quote.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::engines::sqlite {

using namespace tessary::sources;

namespace {

namespace sqlite_lib = tessary::sqlite;

constexpr auto kBudget = std::chrono::seconds(15);

std::string sqlite_schema_change_error_message(const sqlite_lib::Error& e) {
  // A code is quoted only when SQLite itself reported one; failures of the access layer and code 0
  // get the general sentence.
  if (!e.access_layer && e.code != 0) {
    return "SQLite rejected the schema change (" + std::to_string(e.code) +
           "). Check syntax, permissions or locks.";
  }
  return "SQLite could not complete the schema change. Check the database file and locks.";
}

// Opens a connection for one job. The writable form serves the apply and the read-only form the
// preview check; neither creates a missing file.
Result<sqlite_lib::Database> open_sqlite_for_schema_change(const wire::ConnectionInput& input,
                                                       bool writable) {
  if (auto ok = connection_transport::validate_connection_input(input); !ok) return fail(ok.error());
  auto db = sqlite_lib::Database::open(
      input.database,
      (writable ? sqlite_lib::open_flags::kReadWrite : sqlite_lib::open_flags::kReadOnly) |
          sqlite_lib::open_flags::kNoMutex);
  if (!db) return fail(sqlite_schema_change_error_message(db.error()));
  // A lock held by another connection is waited for up to 2 seconds before the statement fails as
  // busy.
  if (auto s = db->busy_timeout(2000); !s) return fail(sqlite_schema_change_error_message(s.error()));
  if (writable) {
    if (auto s = db->exec("PRAGMA foreign_keys=ON;"); !s) {
      return fail(sqlite_schema_change_error_message(s.error()));
    }
  }
  return std::move(*db);
}

// Whether a statement with the bound names returns a row.
Result<bool> has_row(sqlite_lib::Database& db, const std::string& sql,
                     const std::vector<std::string>& names) {
  auto st = db.prepare(sql);
  if (!st) return fail(sqlite_schema_change_error_message(st.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // SQLite numbers parameters from 1, so names[0] is bound to ?1.
    if (auto b = st->bind(static_cast<int>(i) + 1, std::string_view(names[i])); !b) {
      return fail(sqlite_schema_change_error_message(b.error()));
    }
  }
  auto row = st->step();
  if (!row) return fail(sqlite_schema_change_error_message(row.error()));
  return *row;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expects schema to be quoted already: it is joined into the SQL, since a schema name cannot be a
// bound parameter. The table name is bound.
Result<void> check_sqlite_ordinary_table(sqlite_lib::Database& db, const std::string& schema,
                                         const std::string& table) {
  // The length test comes first so that the prefix is compared only when seven characters exist;
  // "SQLITE_x" is refused as well as "sqlite_x".
  if (table.size() >= 7 && equal_ignoring_ascii_case(std::string_view(table).substr(0, 7), "sqlite_")) {
    return fail("Schema changes cannot target SQLite internal tables.");
  }
  auto st = db.prepare("SELECT type FROM " + schema + ".pragma_table_list WHERE name = ?1 LIMIT 1");
  if (!st) return fail(sqlite_schema_change_error_message(st.error()));
  if (auto b = st->bind(1, std::string_view(table)); !b) {
    return fail(sqlite_schema_change_error_message(b.error()));
  }
  auto row = st->step();
  if (!row) return fail(sqlite_schema_change_error_message(row.error()));
  if (!*row) return fail(std::string(kTableGone));
  // Views, virtual tables and shadow tables are listed with types of their own and are refused
  // here.
  if (st->column_text(0) != "table") return fail(std::string(kNotOrdinaryTable));
  return {};
}

// NOCASE matches the way SQLite compares column names, so "Name" is found when "name" is asked
// for. table_xinfo also covers generated columns, whose names are taken too.
Result<bool> sqlite_column_exists(sqlite_lib::Database& db, const std::string& schema,
                                  const std::string& table, const std::string& column) {
  return has_row(db,
                 "SELECT 1 FROM " + schema +
                     ".pragma_table_xinfo(?1) WHERE name = ?2 COLLATE NOCASE",
                 {table, column});
}

// Checks that the operation still fits the live database. The preview runs it on a read-only
// connection, the apply inside its write transaction; it only reads, so it can be repeated freely.
Result<void> check_sqlite_schema_change_target(sqlite_lib::Database& db,
                                               const wire::SchemaChangeRequest& r) {
  auto quoted = sql::quote_identifier(sql::Dialect::Sqlite, r.schema);
  if (!quoted) return fail(quoted.error());
  const std::string& schema = *quoted;
  const std::string object_sql = "SELECT type, sql FROM " + schema + ".sqlite_master WHERE name = ?1";
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    if (!r.table) return fail("Choose a table name.");
    // sqlite_master holds tables, indexes, views and triggers together, so a name used by any of
    // these kinds counts as taken.
    auto taken = has_row(db, object_sql, {*r.table});
    if (!taken) return fail(taken.error());
    if (*taken) return fail(std::string(kTableNameTaken));
    return {};
  }
  if (!r.table) return fail("Choose a table.");
  const std::string& table = *r.table;
  if (auto t = check_sqlite_ordinary_table(db, schema, table); !t) return t;
  if (const auto* add = std::get_if<wire::AddColumn>(&r.operation)) {
    auto found = sqlite_column_exists(db, schema, table, add->column.name);
    if (!found) return fail(found.error());
    if (*found) return fail(std::string(kColumnTaken));
    return {};
  }
  if (const auto* rename = std::get_if<wire::RenameColumn>(&r.operation)) {
    auto from = sqlite_column_exists(db, schema, table, rename->from);
    if (!from) return fail(from.error());
    if (!*from) return fail(std::string(kCurrentColumnGone));
    // A rename that changes only the case, such as "name" to "Name", stops here: the lookup below
    // ignores case, would find the column itself and would report the new name as taken.
    if (equal_ignoring_ascii_case(rename->from, rename->to)) return {};
    auto to = sqlite_column_exists(db, schema, table, rename->to);
    if (!to) return fail(to.error());
    if (*to) return fail(std::string(kNewColumnTaken));
    return {};
  }
  // The last remaining case. std::get throws for any other alternative, so a new kind of operation
  // needs its own branch above.
  const auto& index = std::get<wire::CreateIndex>(r.operation);
  for (const auto& column : index.columns) {
    auto found = sqlite_column_exists(db, schema, table, column);
    if (!found) return fail(found.error());
    if (!*found) return fail(index_column_gone(column));
  }
  auto taken = has_row(db, object_sql, {index.name});
  if (!taken) return fail(taken.error());
  if (*taken) return fail(std::string(kIndexNameTaken));
  return {};
}

// Runs the whole change on one connection. Up to the COMMIT each stop is a plain failure; from a
// failing COMMIT on, the outcome can only be given as unknown.
wire::SchemaChangeOutcome apply_sqlite_schema_change(const wire::ConnectionInput& input,
                                                     const wire::SchemaChangeRequest& request,
                                                     const std::string& ddl,
                                                     const std::function<void(std::string_view)>&
                                                         ddl_sent) {
  const auto start = runtime::steady_now();
  auto expired = [&] { return runtime::steady_now() - start >= kBudget; };
  auto db = open_sqlite_for_schema_change(input, true);
  if (!db) return schema_change_failed(std::move(db.error()));
  // The handler reads start by reference. start is declared before db and so outlives the
  // connection that calls the handler.
  db->set_progress_handler(1000, expired);
  if (expired()) {
    return schema_change_failed("The schema change timed out before its transaction started.");
  }
  // The write lock is taken before the check, so no other connection can change the schema between
  // the check and the commit.
  if (auto s = db->exec("BEGIN IMMEDIATE"); !s) {
    return schema_change_failed(sqlite_schema_change_error_message(s.error()));
  }
  // The result is dropped on purpose: an interrupted statement may already have ended the
  // transaction, and ROLLBACK then fails with nothing left to undo.
  auto roll_back = [&] { (void)db->exec("ROLLBACK"); };
  if (expired()) {
    roll_back();
    return schema_change_failed(
        "The schema change timed out before validation; no change was committed.");
  }
  if (auto checked = check_sqlite_schema_change_target(*db, request); !checked) {
    roll_back();
    return schema_change_failed(std::move(checked.error()));
  }
  if (ddl.size() > kMaxDdlBytes) {
    roll_back();
    return schema_change_failed("The generated schema change exceeds its size bound.");
  }
  if (expired()) {
    roll_back();
    return schema_change_failed(
        "The schema change timed out before execution; no change was committed.");
  }
  // Called once the checks have passed and just before execution, so a change refused earlier is
  // not reported as sent. The call is made on the worker's thread.
  ddl_sent(ddl);
  if (auto s = db->exec(ddl); !s) {
    roll_back();
    return schema_change_failed(sqlite_schema_change_error_message(s.error()));
  }
  // The progress handler looks only while a statement is running, so time used up by its end is
  // caught here, while a rollback is still possible.
  if (expired()) {
    roll_back();
    return schema_change_failed(
        "The schema change timed out before commit; no change was committed.");
  }
  if (auto s = db->exec("COMMIT"); !s) {
    const double seconds =
        std::chrono::duration<double>(runtime::steady_now() - start).count();
    char elapsed[32];
    // One decimal is kept: 2.04 seconds reads "after 2.0s".
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    return schema_change_unknown(std::string("The schema change may have committed after ") +
                                 elapsed +
                                 "s, but the commit outcome is unknown. Refresh the schema and "
                                 "verify before retrying.");
  }
  return schema_change_applied();
}

}  // namespace

Result<void> SqliteSchemaChange::validate_schema(std::string_view schema) const {
  // The comparison is exact, so "MAIN" is refused.
  if (schema != "main") {
    return fail("SQLite schema changes are currently limited to the main schema.");
  }
  return {};
}

// The two lists are matched by position, eight entries each, and must be kept in the same order.
// The fourth pair stores Boolean as INTEGER and the last stores JSON text as TEXT.
SqliteSchemaChange::SqliteSchemaChange()
    : StandardSchemaChange(sql::Dialect::Sqlite,
                           {.ddl_types = {"TEXT", "INTEGER", "REAL", "INTEGER",
                                          "DATE", "TIMESTAMP", "BLOB", "TEXT"},
                            .type_labels = {"Text", "Integer", "Real number", "Boolean",
                                            "Date", "Timestamp", "Binary", "JSON text"},
                            .warning = "SQLite runs this DDL inside one transaction; a lost connection during "
                                       "commit has an unknown outcome.",
                            .runs_added_column_drafts = true}) {}

// SQLite creates an index in the schema of its table, which it names unqualified.
Result<std::string> SqliteSchemaChange::index_table(const wire::SchemaChangeRequest& request,
                                                    const std::string&) const {
  return quoted(*request.table);
}

// The worker gets its own copies of the input and the request, and opens its own connection, which
// closes when the check ends.
Result<void> SqliteSchemaChange::recheck(const SchemaChangeWork& work) const {
  return runtime::run_blocking(
      "Schema validation",
      [input = work.input, request = work.request]() -> Result<void> {
        auto db = open_sqlite_for_schema_change(input, false);
        if (!db) return fail(db.error());
        return check_sqlite_schema_change_target(*db, request);
      });
}

wire::SchemaChangeOutcome SqliteSchemaChange::apply(const SchemaChangeWork& work) const {
  // Tested before the permit is asked for, so a request whose connection has changed fails without
  // starting a worker.
  if (auto same = connection_unchanged(work); !same) {
    return schema_change_failed(std::move(same.error()));
  }
  auto permit = work.settings_permit();
  if (!permit) return schema_change_failed(std::string(kSettingsChanging));
  // The worker owns the second permit, so settings stay locked until it has ended.
  auto outcome = runtime::run_blocking(
      "SQLite schema change",
      [permit = std::move(permit), input = work.input, request = work.request, ddl = work.ddl,
       ddl_sent = work.ddl_sent]() {
        return apply_sqlite_schema_change(input, request, ddl, ddl_sent);
      });
  // No result means that the worker ended without an answer. It may have got as far as COMMIT, so
  // this is unknown and not failed.
  if (!outcome) {
    return schema_change_unknown(
        "The SQLite worker stopped while applying the schema change. Refresh and verify before "
        "retrying.");
  }
  // Failed and unknown outcomes pass through as they are; only an applied change needs the check
  // that follows.
  if (outcome->status != wire::SchemaChangeStatus::kApplied) return std::move(*outcome);
  // The change is already committed by now and cannot be taken back, so a connection that changed
  // meanwhile turns the success into an unknown outcome, not a failure.
  if (!connection_unchanged(work)) {
    return schema_change_unknown(std::string(kCommittedConnectionChanged));
  }
  return std::move(*outcome);
}

}  // namespace tessary::engines::sqlite
