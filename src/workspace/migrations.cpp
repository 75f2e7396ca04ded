/*
 * Brings the workspace database from its stored schema version to a wanted one, a step at a time,
 * and closes AI runs that were cut off. The stored version is SQLite's user_version, which the
 * steps set themselves alongside their changes. Steps 1 and 2 are functions, later ones are
 * scripts picked by position, and a single loop drives them all. That loop also places the AI
 * repair at a fixed point between two steps, whether or not a step is due.
 */
#include "workspace/migrations.hpp"

#include "workspace/workspace.hpp"

namespace tessary::workspace::detail {

namespace {

// A step written as one script with its own BEGIN and COMMIT. A failure inside it leaves its
// transaction open; roll it back here rather than waiting for the connection to close.
sqlite::Status run_script(sqlite::Database& db, std::string_view script) {
  // The error of the script is what the caller gets; the result of the rollback is dropped.
  // Autocommit is off only while a transaction is open, so a script that failed before its BEGIN,
  // or has none, triggers no rollback.
  auto st = db.exec(script);
  if (!st && !db.autocommit()) (void)db.exec("ROLLBACK");
  return st;
}

// Sets user_version inside the transaction that creates the tables. SQLite rolls that value back
// with the rest, so a failure cannot leave version 1 without its tables, or the tables without the
// version.
sqlite::Status step_1(sqlite::Database& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.exec(
          "CREATE TABLE connections (id TEXT PRIMARY KEY, config TEXT NOT NULL);"
          "CREATE TABLE query_history (id TEXT PRIMARY KEY, connection_label TEXT NOT NULL, sql "
          "TEXT, status TEXT NOT NULL, started_at INTEGER NOT NULL, duration_ms INTEGER, "
          "returned_rows INTEGER, truncated INTEGER NOT NULL DEFAULT 0);"
          "PRAGMA user_version=1;");
      !st)
    return st;
  return tx->commit();
}

// Written as a function because it stores a generated id, which a fixed script cannot supply. The
// two triggers abort updates of knowledge revisions and saved runs; inserts and deletes remain
// possible.
sqlite::Status step_2(sqlite::Database& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.exec(
          "CREATE TABLE workspace_meta (id TEXT PRIMARY KEY);"
          "CREATE TABLE knowledge_revisions (id TEXT NOT NULL, version INTEGER NOT NULL, payload "
          "TEXT NOT NULL, PRIMARY KEY(id,version));"
          "CREATE TABLE saved_runs (id TEXT PRIMARY KEY, query_id TEXT NOT NULL UNIQUE, payload "
          "TEXT NOT NULL, bytes INTEGER NOT NULL);"
          "CREATE TRIGGER immutable_knowledge BEFORE UPDATE ON knowledge_revisions BEGIN SELECT "
          "RAISE(ABORT,'Immutable knowledge revision'); END;"
          "CREATE TRIGGER immutable_run BEFORE UPDATE ON saved_runs BEGIN SELECT "
          "RAISE(ABORT,'Immutable run'); END;"
          "PRAGMA user_version=2;");
      !st)
    return st;
  // Inserted before the commit, so a database at version 2 has its workspace id. If this fails,
  // the new tables and the version number go as well.
  auto ins = db.prepare("INSERT INTO workspace_meta(id) VALUES (?1)");
  if (!ins) return std::unexpected(ins.error());
  if (auto st = ins->bind(1, random_uuid()); !st) return st;
  if (auto st = ins->run(); !st) return st;
  return tx->commit();
}

// Position is meaning here: the entry at index 0 leads to version 3, index 13 to version 16. A new
// step goes at the end and sets its own user_version; inserting or reordering entries would make
// databases run the wrong script. A step that forgot its version would be run again on the next
// open and would fail on tables that already exist, unless it tolerates them.
constexpr std::string_view kScripts[] = {
    // 3
    "BEGIN;"
    "CREATE TABLE ai_events (seq INTEGER PRIMARY KEY, run_id TEXT NOT NULL, payload TEXT NOT "
    "NULL);"
    "CREATE UNIQUE INDEX one_ai_execution ON ai_events(run_id) WHERE "
    "json_extract(payload,'$.kind')='query_started';"
    "CREATE TRIGGER immutable_ai BEFORE UPDATE ON ai_events BEGIN SELECT RAISE(ABORT,'Immutable "
    "AI event'); END;"
    "PRAGMA user_version=3;"
    "COMMIT;",
    // 4
    "BEGIN;"
    "CREATE TABLE ai_corrections(parent_id TEXT PRIMARY KEY,child_id TEXT NOT NULL UNIQUE);"
    "CREATE TRIGGER immutable_correction BEFORE UPDATE ON ai_corrections BEGIN SELECT "
    "RAISE(ABORT,'Immutable correction budget'); END;"
    "PRAGMA user_version=4;"
    "COMMIT;",
    // 5
    "BEGIN;"
    "CREATE TABLE app_settings(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL);"
    "PRAGMA user_version=5;"
    "COMMIT;",
    // 6
    "BEGIN;"
    "CREATE TABLE saved_queries(id TEXT PRIMARY KEY, name TEXT NOT NULL, sql TEXT NOT NULL, "
    "connection_label TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, version "
    "INTEGER NOT NULL);"
    "PRAGMA user_version=6;"
    "COMMIT;",
    // 7: the version only, one statement without a transaction
    "PRAGMA user_version=7;",
    // 8
    "BEGIN;"
    "CREATE TABLE workspace_layout(id INTEGER PRIMARY KEY CHECK(id=1), payload TEXT NOT NULL);"
    "PRAGMA user_version=8;"
    "COMMIT;",
    // 9
    "BEGIN;"
    "CREATE TABLE ask_snapshots(run_id TEXT PRIMARY KEY, payload TEXT NOT NULL);"
    "PRAGMA user_version=9;"
    "COMMIT;",
    // 10
    "BEGIN;"
    "ALTER TABLE query_history ADD COLUMN source TEXT;"
    "ALTER TABLE saved_queries ADD COLUMN source TEXT;"
    "PRAGMA user_version=10;"
    "COMMIT;",
    // 11
    "BEGIN;"
    "CREATE TABLE mcp_config (id INTEGER PRIMARY KEY CHECK(id=1), payload TEXT NOT NULL);"
    "CREATE TABLE mcp_activity (id TEXT PRIMARY KEY, payload TEXT NOT NULL, created_at INTEGER "
    "NOT NULL);"
    "PRAGMA user_version=11;"
    "COMMIT;",
    // 12
    "BEGIN;"
    "CREATE TABLE file_snapshots (snapshot_id TEXT PRIMARY KEY, saved_id TEXT, path TEXT NOT "
    "NULL UNIQUE, metadata TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, created_at INTEGER "
    "NOT NULL);"
    "CREATE INDEX file_snapshots_path_idx ON file_snapshots(path);"
    "PRAGMA user_version=12;"
    "COMMIT;",
    // 13
    "BEGIN;"
    "ALTER TABLE workspace_layout ADD COLUMN saved_at INTEGER;"
    "CREATE TABLE query_recovery (seq INTEGER PRIMARY KEY AUTOINCREMENT, document_id TEXT NOT "
    "NULL, saved_at INTEGER NOT NULL, reason TEXT NOT NULL, payload TEXT NOT NULL, bytes INTEGER "
    "NOT NULL);"
    "CREATE INDEX query_recovery_document ON query_recovery(document_id,seq);"
    "PRAGMA user_version=13;"
    "COMMIT;",
    // 14
    "BEGIN;"
    "PRAGMA user_version=14;"
    "COMMIT;",
    // 15: the only step that tolerates its objects being there already
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS table_views (id TEXT PRIMARY KEY, saved_connection_id TEXT NOT "
    "NULL REFERENCES connections(id) ON DELETE CASCADE, source TEXT NOT NULL, database_name TEXT "
    "NOT NULL, table_name TEXT NOT NULL, name TEXT NOT NULL, name_key TEXT NOT NULL, state TEXT "
    "NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, version INTEGER NOT "
    "NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS table_views_name ON "
    "table_views(saved_connection_id,source,database_name,table_name,name_key);"
    "PRAGMA user_version=15;"
    "COMMIT;",
    // 16: the version only, one statement without a transaction
    "PRAGMA user_version=16;",
};

sqlite::Status run_step(sqlite::Database& db, int64_t target) {
  if (target == 1) return step_1(db);
  if (target == 2) return step_2(db);
  // There is no bounds check, so target must lie between 1 and 16. Add the script before a caller
  // asks for a higher version.
  return run_script(db, kScripts[target - 3]);
}

}  // namespace

// SQLite reports 0 for a database whose version was never set, so a new file starts at step 1.
sqlite::Expected<int64_t> read_user_version(sqlite::Database& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sqlite::Error{21, "no schema version"});
  return st->column_int64(0);
}

// Adds closing events instead of changing old ones, since a trigger aborts updates of ai_events.
// The first statement closes approved runs that neither generated nor failed, the second closes
// started queries without an outcome. A run with approved, generated and query_started is skipped
// by the first, because generated is present, and gets query_failed from the second. The seconds
// from strftime are multiplied by 1000 to give milliseconds.
sqlite::Status repair_interrupted_ai_runs(sqlite::Database& db) {
  // Without a transaction: each statement commits by itself. A run that already carries its
  // closing event no longer matches, so a later open adds nothing for it. A run interrupted
  // while its table selection was out (approved for discovery only) is closed too, so that it
  // can be deleted.
  return db.exec(
      "INSERT INTO ai_events(run_id,payload) SELECT run_id,json_object('runId',run_id,'at',"
      "cast(strftime('%s','now') as integer)*1000,'kind','failed','data',json_object('reason',"
      "'Interrupted by application restart; no replay.')) FROM ai_events GROUP BY run_id HAVING "
      "sum(json_extract(payload,'$.kind') IN ('approved','schema_discovery_approved'))>0 AND "
      "sum(json_extract(payload,'$.kind') IN ('generated','failed'))=0;"
      "INSERT INTO ai_events(run_id,payload) SELECT run_id,json_object('runId',run_id,'at',"
      "cast(strftime('%s','now') as integer)*1000,'kind','query_failed','data',json_object("
      "'reason','Interrupted by application restart; no replay.')) FROM ai_events GROUP BY "
      "run_id HAVING sum(json_extract(payload,'$.kind')='query_started')>0 AND "
      "sum(json_extract(payload,'$.kind') IN ('query_completed','query_failed'))=0;");
}

sqlite::Status migrate(sqlite::Database& db, int64_t from, int64_t to) {
  // Counts from 1 and not from the version after `from`, so that target 11 is reached on a
  // database already past it. With from = 16 and to = 16 no step runs, but the repair does. With
  // from = 9 the order is step 10, repair, step 11 and onward.
  for (int64_t target = 1; target <= to; ++target) {
    // The AI tables exist from version 3; their repair sits between the steps to 10 and 11.
    if (target == 11) {
      // A failed repair ends the migration, so step 11 and later ones do not run. On a new
      // database ai_events is still empty at this point and the repair adds nothing.
      if (auto st = repair_interrupted_ai_runs(db); !st) return st;
    }
    // Skips steps the database already has; most would fail if run twice, because their CREATE
    // TABLE or ADD COLUMN does not accept existing objects.
    if (from < target) {
      if (auto st = run_step(db, target); !st) return st;
    }
  }
  return {};
}

}  // namespace tessary::workspace::detail
