#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "child_process.hpp"
#include "support/temp_dir.hpp"
#include "runtime/clock.hpp"
#include "wire/query_result.hpp"
#include "workspace/migrations.hpp"
#include "workspace/workspace.hpp"
#include "workspace_test_util.hpp"
#include "support/uuid_form.hpp"

namespace ws = tessary::workspace;
namespace sq = tessary::sqlite;
using tessary::testing::TempDir;
using namespace tessary::testing::wsutil;

namespace {

// Every table, index and trigger the schema names (SQLite's automatic indexes left out).
std::set<std::string> schema_objects(sq::Database& db) {
  std::set<std::string> out;
  auto st = db.prepare(
      "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (st->step().value()) out.insert(st->column_text(0));
  return out;
}

const std::set<std::string> kSchemaAt16 = {
    "table:connections",        "table:query_history",
    "table:workspace_meta",     "table:knowledge_revisions",
    "table:saved_runs",         "trigger:immutable_knowledge",
    "trigger:immutable_run",    "table:ai_events",
    "index:one_ai_execution",   "trigger:immutable_ai",
    "table:ai_corrections",     "trigger:immutable_correction",
    "table:app_settings",       "table:saved_queries",
    "table:workspace_layout",   "table:ask_snapshots",
    "table:mcp_config",         "table:mcp_activity",
    "table:file_snapshots",     "index:file_snapshots_path_idx",
    "table:query_recovery",     "index:query_recovery_document",
    "table:table_views",        "index:table_views_name",
    // Made on every open: the vault entries a save or forget has in flight.
    "table:pending_vault_entries",
};

std::string column_list(sq::Database& db, const std::string& table) {
  return text(db, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t file_mode(const std::filesystem::path& p) {
  struct stat s {};
  ::stat(p.c_str(), &s);
  return s.st_mode & 0777;
}

struct NoVault : tessary::vault::CredentialVault {
  tessary::Result<void> write_secret(std::string_view, std::string_view) override { return {}; }
  tessary::Result<std::string> read_secret(std::string_view) override { return std::string(); }
  tessary::Result<void> delete_secret(std::string_view) override { return {}; }
  tessary::vault::CredentialStorageStatus storage_status() override { return {}; }
};

}  // namespace

TEST(WorkspaceOpen, FreshPathGivesEveryObjectAtVersion16) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  auto vault = std::make_shared<NoVault>();
  {
    auto store = ws::open_workspace_db(path, vault);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->snapshot_dir(), dir / "file-snapshots");
    EXPECT_EQ((*store)->vault().get(), vault.get());
  }
  EXPECT_EQ(vault.use_count(), 1);  // the store let go of it
  auto db = raw_open(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 16);
  EXPECT_EQ(schema_objects(db), kSchemaAt16);
  EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
  // Columns in the order later services rely on, including the ones added by later steps.
  EXPECT_EQ(column_list(db, "query_history"),
            "id,connection_label,sql,status,started_at,duration_ms,returned_rows,truncated,source");
  EXPECT_EQ(column_list(db, "saved_queries"),
            "id,name,sql,connection_label,created_at,updated_at,version,source");
  EXPECT_EQ(column_list(db, "workspace_layout"), "id,payload,saved_at");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspace_meta"), 1);
  EXPECT_TRUE(tessary::testing::is_lower_v4_uuid(text(db, "SELECT id FROM workspace_meta")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "file-snapshots"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "file-snapshots"));
  EXPECT_TRUE(std::filesystem::exists(dir / "workspace.lock"));
  // Private to the user.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(dir / "workspace.lock"), 0600u);
  EXPECT_EQ(file_mode(dir / "file-snapshots"), 0700u);
}

TEST(WorkspaceOpen, ExistingFilesBecomePrivateAndTheLockFollowsNoLink) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  {
    auto store = ws::open_workspace_db(path);
    ASSERT_TRUE(store) << store.error();
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    auto store = ws::open_workspace_db(path);
    ASSERT_TRUE(store) << store.error();
  }
  EXPECT_EQ(file_mode(path), 0600u);

  // A lock path that is a link to elsewhere: refused, and the link's target is not created.
  TempDir other;
  auto linked = other / "workspace.sqlite";
  std::filesystem::create_symlink(other / "planted", other / "workspace.lock");
  auto refused = ws::open_workspace_db(linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ws::kStorageUnavailable);
  EXPECT_FALSE(std::filesystem::exists(other / "planted"));
}

TEST(WorkspaceOpen, NewerVersionIsRefusedAndLeftUntouched) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  {
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE future(v TEXT);"
                        "INSERT INTO future VALUES ('kept'); PRAGMA user_version=17;"));
  }
  std::string before = file_bytes(path);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second proves the lock was released
    auto store = ws::open_workspace_db(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), ws::kNewerVersion);
  }
  EXPECT_EQ(file_bytes(path), before);
  auto db = raw_open(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 17);
  EXPECT_EQ(text(db, "SELECT v FROM future"), "kept");
  EXPECT_EQ(schema_objects(db), std::set<std::string>{"table:future"});
}

TEST(WorkspaceOpen, SecondProcessIsKeptOutByTheLockFile) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  {
    auto store = ws::open_workspace_db(path);
    ASSERT_TRUE(store) << store.error();
    auto child = tessary::testing::spawn_self({"--hold-open", path.string()});
    EXPECT_EQ(child.read_line(), ws::kAlreadyOpen);
    child.close_input();
    child.wait();
    // The first store carries on undisturbed.
    EXPECT_TRUE(ws::insert_query_history(**store, "q1", "db", "SELECT 1", std::nullopt));
  }
  // The other way round: while another process holds the workspace we are kept out, and once
  // it ends the workspace opens again.
  auto child = tessary::testing::spawn_self({"--hold-open", path.string()});
  ASSERT_EQ(child.read_line(), "ok");
  auto refused = ws::open_workspace_db(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ws::kAlreadyOpen);
  child.close_input();
  child.wait();
  EXPECT_TRUE(ws::open_workspace_db(path));
}

TEST(WorkspaceOpen, EveryEarlierVersionMigratesKeepingItsRows) {
  for (int64_t v = 0; v <= 15; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    TempDir dir;
    auto path = dir / "workspace.sqlite";
    std::string meta_id;
    {
      auto db = raw_open(path);
      ASSERT_TRUE(ws::detail::migrate(db, 0, v));
      ASSERT_EQ(ws::detail::read_user_version(db).value(), v);
      if (v >= 1) {
        ASSERT_TRUE(db.exec("INSERT INTO connections VALUES ('c1','{}');"
                            "INSERT INTO query_history(id,connection_label,sql,status,started_at)"
                            " VALUES ('h1','label','SELECT 1','running',5)"));
      }
      if (v >= 2) {
        ASSERT_TRUE(db.exec("INSERT INTO knowledge_revisions VALUES ('k',1,'{}')"));
        meta_id = text(db, "SELECT id FROM workspace_meta");
      }
      if (v >= 3) {
        ASSERT_TRUE(db.exec(
            "INSERT INTO ai_events(run_id,payload) VALUES ('r','{\"kind\":\"approved\"}')"));
      }
      if (v >= 5) {
        ASSERT_TRUE(db.exec("INSERT INTO app_settings VALUES (1,'{}')"));
      }
      if (v >= 6) {
        ASSERT_TRUE(db.exec("INSERT INTO saved_queries(id,name,sql,created_at,updated_at,version)"
                            " VALUES ('s','n','SELECT 2',1,1,1)"));
      }
      if (v >= 13) {
        ASSERT_TRUE(db.exec("INSERT INTO query_recovery(document_id,saved_at,reason,payload,"
                            "bytes) VALUES ('d',1,'r','{}',2)"));
      }
      if (v >= 15) {
        ASSERT_TRUE(db.exec("INSERT INTO table_views VALUES ('t','c1','postgres','db','tbl','n',"
                            "'n','{}',1,1,1)"));
      }
    }
    ASSERT_TRUE(ws::open_workspace_db(path));
    auto db = raw_open(path);
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 16);
    EXPECT_EQ(schema_objects(db), kSchemaAt16);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspace_meta"), 1);
    if (v >= 1) {
      EXPECT_EQ(text(db, "SELECT config FROM connections WHERE id='c1'"), "{}");
      EXPECT_EQ(text(db, "SELECT status FROM query_history WHERE id='h1'"), "interrupted");
      EXPECT_EQ(text(db, "SELECT sql FROM query_history WHERE id='h1'"), "SELECT 1");
    }
    if (v >= 2) {
      EXPECT_EQ(text(db, "SELECT id FROM workspace_meta"), meta_id);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM knowledge_revisions"), 1);
    }
    if (v >= 3) {
      EXPECT_EQ(text(db, "SELECT group_concat(json_extract(payload,'$.kind')) FROM ai_events"),
                "approved,failed");
    }
    if (v >= 5) {
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM app_settings"), 1);
    }
    if (v >= 6) {
      EXPECT_EQ(text(db, "SELECT sql FROM saved_queries WHERE id='s'"), "SELECT 2");
    }
    if (v >= 13) {
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM query_recovery"), 1);
    }
    if (v >= 15) {
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM table_views"), 1);
    }
  }
}

TEST(WorkspaceOpen, FailedStepKeepsTheStepsBeforeIt) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  {
    auto db = raw_open(path);
    ASSERT_TRUE(ws::detail::migrate(db, 0, 4));
    // An object of the name the step to 6 creates makes that step fail.
    ASSERT_TRUE(db.exec("CREATE TABLE saved_queries(x)"));
  }
  auto store = ws::open_workspace_db(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), ws::kStorageUnavailable);
  auto db = raw_open(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 5);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='app_settings'"), 1);
  EXPECT_TRUE(db.autocommit());
}

TEST(WorkspaceOpen, InterruptedAiRunsAreClosedOnceAcrossOpens) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  ASSERT_TRUE(ws::open_workspace_db(path));
  {
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec(
        "INSERT INTO ai_events(run_id,payload) VALUES"
        " ('approved-only','{\"kind\":\"approved\"}'),"
        " ('generated','{\"kind\":\"approved\"}'), ('generated','{\"kind\":\"generated\"}'),"
        " ('started','{\"kind\":\"approved\"}'), ('started','{\"kind\":\"generated\"}'),"
        " ('started','{\"kind\":\"query_started\"}'),"
        " ('done','{\"kind\":\"approved\"}'), ('done','{\"kind\":\"generated\"}'),"
        " ('done','{\"kind\":\"query_started\"}'), ('done','{\"kind\":\"query_completed\"}'),"
        " ('discovery-only','{\"kind\":\"schema_discovery_approved\"}')"));
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ws::open_workspace_db(path));
  auto db = raw_open(path);
  auto st = db.prepare(
      "SELECT run_id, json_extract(payload,'$.kind'), json_extract(payload,'$.data.reason'),"
      " json_extract(payload,'$.runId'), json_extract(payload,'$.at') % 1000"
      " FROM ai_events WHERE seq > 11 ORDER BY seq");
  std::vector<std::string> added;
  while (st->step().value()) {
    added.push_back(st->column_text(0) + " " + st->column_text(1));
    EXPECT_EQ(st->column_text(2), "Interrupted by application restart; no replay.");
    EXPECT_EQ(st->column_text(3), st->column_text(0));
    EXPECT_EQ(st->column_int64(4), 0);  // whole seconds, in milliseconds
  }
  EXPECT_EQ(added, (std::vector<std::string>{"approved-only failed", "discovery-only failed", "started query_failed"}));
}

TEST(WorkspaceOpen, SchemaRulesHold) {
  TempDir dir;
  auto path = dir / "workspace.sqlite";
  ASSERT_TRUE(ws::open_workspace_db(path));
  auto db = raw_open(path);
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON;"
                      "INSERT INTO knowledge_revisions VALUES ('k',1,'{}');"
                      "INSERT INTO saved_runs VALUES ('r','q','{}',2);"
                      "INSERT INTO ai_events(run_id,payload) VALUES "
                      "('a','{\"kind\":\"query_started\"}');"
                      "INSERT INTO ai_corrections VALUES ('p','c');"
                      "INSERT INTO connections VALUES ('c1','{}'),('c2','{}');"
                      "INSERT INTO table_views VALUES ('t1','c1','postgres','d','t','n','n','{}',"
                      "1,1,1),('t2','c2','postgres','d','t','n','n','{}',1,1,1);"));
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"UPDATE knowledge_revisions SET payload='x'", "Immutable knowledge revision"},
      {"UPDATE saved_runs SET payload='x'", "Immutable run"},
      {"UPDATE ai_events SET payload='{}'", "Immutable AI event"},
      {"UPDATE ai_corrections SET child_id='x'", "Immutable correction budget"},
      {"INSERT INTO ai_events(run_id,payload) VALUES ('a','{\"kind\":\"query_started\"}')",
       "UNIQUE constraint failed: ai_events.run_id"},
  };
  for (const auto& c : cases) {
    auto st = db.exec(c.sql);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().message, c.message) << c.sql;
  }
  ASSERT_TRUE(db.exec("DELETE FROM connections WHERE id='c1'"));
  EXPECT_EQ(text(db, "SELECT group_concat(id) FROM table_views"), "t2");
}

TEST(WorkspaceStore, OperationThatThrowsBreaksTheConnectionLockForGood) {
  TempDir dir;
  auto store = ws::open_workspace_db(dir / "workspace.sqlite");
  ASSERT_TRUE(store);
  auto r = ws::with_connection(**store, "Mine failed.", [](sq::Database&) -> tessary::Result<int> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mine failed.");
  auto h = ws::list_query_history(**store);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ws::kStorageUnavailable);
}

TEST(WorkspaceStore, ExecuteWorkspaceSqlTakesOnlyPlainStatements) {
  TempDir dir;
  auto store = ws::open_workspace_db(dir / "workspace.sqlite");
  ASSERT_TRUE(store);
  auto guard = (*store)->connection().lock();
  auto& db = **guard;
  ASSERT_TRUE(db.exec("INSERT INTO connections VALUES ('a','{}'),('b','{}')"));
  EXPECT_EQ(ws::execute_workspace_sql(db, "UPDATE connections SET config='[]'").value(), 2);
  EXPECT_FALSE(ws::execute_workspace_sql(db, "UPDATE connections SET config=?1"));
  EXPECT_FALSE(ws::execute_workspace_sql(db, "SELECT 1"));
  EXPECT_FALSE(ws::execute_workspace_sql(db, "DELETE FROM connections; DELETE FROM x"));
}

TEST(WorkspaceStore, SnapshotPathsAreFoundUnderAnyFormOfTheirPath) {
  TempDir dir;
  auto store = ws::open_workspace_db(dir / "workspace.sqlite");
  ASSERT_TRUE(store);
  auto snap = (*store)->snapshot_dir() / "a.duckdb";
  tessary::testing::write_file(snap, "x");
  tessary::testing::write_file(dir / "other.duckdb", "x");
  std::filesystem::create_symlink(snap, dir / "link.duckdb");
  auto canonical = ws::snapshot_path_text(snap);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, std::filesystem::canonical(snap).string());
  {
    auto g = (*store)->connection().lock();
    auto st = (*g)->prepare("INSERT INTO file_snapshots(snapshot_id,path,metadata,created_at) "
                            "VALUES ('s',?1,'{}',1)");
    ASSERT_TRUE(st->bind(1, *canonical) && st->run());
  }
  auto dotted = dir.path() / "file-snapshots" / "." / ".." / "file-snapshots" / "a.duckdb";
  EXPECT_EQ(ws::is_file_snapshot_path(**store, dotted).value(), true);
  EXPECT_EQ(ws::is_file_snapshot_path(**store, dir / "link.duckdb").value(), true);
  EXPECT_EQ(ws::is_file_snapshot_path(**store, dir / "other.duckdb").value(), false);
  auto missing = ws::is_file_snapshot_path(**store, dir / "missing.duckdb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ws::kSnapshotPathUnavailable);
  // A name that is not valid UTF-8 gets the replacement character.
  tessary::testing::write_file(dir / "bad\xff.duckdb", "x");
  EXPECT_NE(ws::snapshot_path_text(dir / "bad\xff.duckdb").value().find("bad\xef\xbf\xbd.duckdb"),
            std::string::npos);
}

TEST(WorkspaceText, DateTimeWithOffset) {
  using namespace std::chrono;
  auto noon = sys_days{2024y / May / 1} + 12h;
  struct Case {
    sys_time<nanoseconds> at;
    seconds offset;
    const char* text;
  } cases[] = {
      {noon, 0s, "2024-05-01 12:00:00+00:00"},
      {sys_days{2024y / March / 5} + 13h + 7min + 9s + 250ms, 1h, "2024-03-05 14:07:09.250+01:00"},
      {noon + 1us, -(5h + 30min), "2024-05-01 06:30:00.000001-05:30"},
      {noon + 1ns, 0s, "2024-05-01 12:00:00.000000001+00:00"},
      {sys_days{2023y / December / 31} + 23h, 2h, "2024-01-01 01:00:00+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::format_date_time_text(c.at, c.offset), c.text);
}

TEST(WorkspaceText, EmptyQueryResultCountsWholeMilliseconds) {
  auto start = tessary::runtime::steady_now() - std::chrono::microseconds(2'999);
  auto r = ws::empty_query_result(start);
  EXPECT_GE(r.duration_ms, 2u);
  EXPECT_LT(r.duration_ms, 60000u);  // whole milliseconds of this call, however slow the machine
  EXPECT_TRUE(r.columns.empty() && r.rows.empty());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.returned_rows, 0u);
  EXPECT_EQ(r.result_bytes, 0u);
  EXPECT_EQ(r.affected_rows, std::nullopt);
  EXPECT_EQ(r.edit_target, std::nullopt);
}
