#include "connections/query_runs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "sources/postgres/pg_fixture.hpp"
#include "sources/postgres/postgres_connector.hpp"
#include "sources/server_statements.hpp"
#include "sources/text_helpers.hpp"
#include "connections/settings_changes.hpp"
#include "holding_proxy.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "settings/settings.hpp"
#include "sqlite/sqlite.hpp"
#include "workspace_fixture.hpp"

using namespace tessary;
using namespace std::chrono_literals;

namespace {

const connections::ReadKnowledge kNoKnowledge{};

class QueryRuns : public tessary::testing::RegistryWithWorkspace {
 protected:
  void SetUp() override {
    tessary::testing::RegistryWithWorkspace::SetUp();
    open("pg", tessary::testing::pg_input());
  }
  void TearDown() override { settings::set_query_timeout_secs(60); }

  std::optional<workspace::QueryHistoryEntry> history(const std::string& id) {
    auto rows = workspace::list_query_history(*store_);
    EXPECT_TRUE(rows) << rows.error();
    for (auto& r : *rows) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
  Result<wire::QueryResult> read(const std::string& id, const std::string& sql,
                                 const std::string& conn = "pg") {
    return connections::execute_read_query_task(*registry_, conn, id, sql, kNoKnowledge, false);
  }
  // Backends of the test role running `fragment`, seen by the administrator.
  int backends_running(const std::string& fragment) {
    auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
    return std::stoi(tessary::testing::pg_scalar(
        *admin, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
                "LIKE '%" + fragment + "%' AND state = 'active'"));
  }
  // A discarded session's statement runs on until the server's 10-second statement time-out.
  bool wait_until_no_backend(const std::string& fragment) {
    for (int i = 0; i < 600; ++i) {
      if (backends_running(fragment) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Starts a run on another thread and cancels it once the server runs it.
  template <class Run>
  auto cancel_while_running(const std::string& id, const std::string& fragment, Run run) {
    using Out = decltype(run());
    std::optional<Out> out;
    std::thread t([&] { out.emplace(run()); });
    for (int i = 0; i < 1200 && backends_running(fragment) == 0; ++i) std::this_thread::sleep_for(50ms);
    // The read alone would run until the server's statement time-out and end with another
    // sentence: the caller's sentence shows that the cancel ended it.
    EXPECT_TRUE(*registry_->cancel_tracked_query(id));
    t.join();
    return std::move(*out);
  }
};

const std::string kLongRead = "SELECT count(*) FROM generate_series(1, 2000000000)";

// A marker of this run for a statement's alias: other test binaries run long reads on the same
// server at the same time, and only this test's backend may match what a test waits for.
std::string run_marker(const char* prefix) { return prefix + ("_" + runtime::new_uuid_v4().substr(0, 8)); }

TEST_F(QueryRuns, TruncatedReadIsCompletedAndRetained) {
  auto id = runtime::new_uuid_v4();
  auto r = read(id, "SELECT generate_series(1,1001)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows.size(), 1000u);
  EXPECT_EQ(r->returned_rows, 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->edit_target);
  auto h = history(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, "completed");
  EXPECT_EQ(h->returned_rows, 1000);
  EXPECT_TRUE(h->truncated);
  EXPECT_EQ(h->source, wire::Source::kPostgres);
  auto kept = connections::lookup_result_for_evidence(*registry_, id);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->result, *r);
  EXPECT_EQ(kept->connection_label, h->connection_label);
  EXPECT_EQ(kept->knowledge_json, "[]");
  EXPECT_EQ(kept->knowledge_mode, "manual");
  EXPECT_TRUE(kept->schema_partial);
  EXPECT_TRUE(kept->connection.custom_ca);
  EXPECT_EQ(kept->connection.user, tessary::testing::pg_input().user);
}

// A read of a large table stops at its cap: it answers the first 1,000 rows, truncated, and
// its server backend is gone afterwards (the statement is cancelled and the session ended at
// the cap, instead of the rest of the table being read first).
TEST_F(QueryRuns, CappedReadOfALargeTableEndsItsBackend) {
  const std::string table = "cap_read_" + runtime::new_uuid_v4().substr(0, 8);
  tessary::testing::pg_exec("CREATE TABLE " + table +
                            " AS SELECT g AS id, md5(g::text) AS name FROM "
                            "generate_series(1, 300000) AS g");
  const std::string sql = "SELECT id, name FROM " + table + " ORDER BY id";
  auto id = runtime::new_uuid_v4();
  auto r = read(id, sql);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->rows.front()[0], "1");
  EXPECT_EQ(r->rows.back()[0], "1000");
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[1].data_type, "text");
  EXPECT_EQ(history(id)->status, "completed");
  // Gone in any state: neither still running nor idle in its transaction.
  auto backends = [&] {
    auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
    return std::stoi(tessary::testing::pg_scalar(
        *admin, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query = '" +
                    sql + "'"));
  };
  int left = backends();
  for (int i = 0; i < 300 && left != 0; ++i) {
    std::this_thread::sleep_for(20ms);
    left = backends();
  }
  EXPECT_EQ(left, 0);
  tessary::testing::pg_exec("DROP TABLE " + table);
}

// The reply of a read is written from the table its cells were read into, and the kept result
// shares that table: both answer exactly as the same read handed over as rows of strings, at
// the row cap's and the byte cap's edges (2 MiB of cells, a NULL counting 4) and with a single
// cell of the whole 2 MiB.
TEST_F(QueryRuns, AReplyFromTheReadsOwnTableMatchesItsRows) {
  struct Case {
    std::string sql;
    size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {"SELECT NULL::text AS a, ''::text AS b, E'tab\\t \"q\" \\\\ \u00e9'::text AS c, 1 AS d", 1, false},
      {"SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE lpad('', g, 'y') END FROM generate_series(1, 1000) AS g", 1000, false},
      {"SELECT g FROM generate_series(1, 1001) AS g", 1000, true},
      {"SELECT lpad('', 1048576, 'x') FROM generate_series(1, 2)", 2, false},
      {"SELECT lpad('', 1048572, 'x'), NULL::text UNION ALL SELECT lpad('', 1048576, 'x'), NULL", 1, true},
      {"SELECT lpad('', 2097152, 'x') AS whole", 1, false},
      {"SELECT lpad('', 2097153, 'x') AS over", 0, true},
      {"SELECT 1 WHERE false", 0, false},
  };
  for (const Case& c : cases) {
    const std::string packed_id = runtime::new_uuid_v4();
    auto packed = connections::execute_read_query_task(*registry_, "pg", packed_id, c.sql, kNoKnowledge, false,
                                                       /*keep_packed=*/true);
    auto plain = read(runtime::new_uuid_v4(), c.sql);
    ASSERT_TRUE(packed) << c.sql << ": " << packed.error();
    ASSERT_TRUE(plain) << c.sql << ": " << plain.error();
    EXPECT_EQ(plain->rows.size(), c.rows) << c.sql;
    EXPECT_EQ(plain->truncated, c.truncated) << c.sql;
    EXPECT_TRUE(packed->rows.empty()) << c.sql;
    auto kept = connections::lookup_result_for_evidence(*registry_, packed_id);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->result.cells);
    packed->duration_ms = plain->duration_ms = kept->result.duration_ms = 0;
    EXPECT_EQ(*wire::query_result_to_json(*packed), *wire::query_result_to_json(*plain)) << c.sql;
    EXPECT_EQ(kept->result, *plain) << c.sql;
  }
}

// A read cancelled while its rows are arriving keeps nothing of them.
TEST_F(QueryRuns, AReadCancelledWhileItsRowsArriveKeepsNothing) {
  auto id = runtime::new_uuid_v4();
  const std::string m = run_marker("midway");
  // Fifty rows of 9,000 bytes travel at once; the fifty-first waits for a long count.
  const std::string sql = "SELECT g, lpad('', 9000, 'x'), CASE WHEN g > 50 THEN (" + kLongRead + ") END AS " +
                          m + " FROM generate_series(1, 100) AS g";
  auto r = cancel_while_running(id, m, [&] {
    return connections::execute_read_query_task(*registry_, "pg", id, sql, kNoKnowledge, false,
                                                /*keep_packed=*/true);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query cancelled; database session discarded.");
  EXPECT_EQ(history(id)->status, "cancelled");
  EXPECT_FALSE(connections::lookup_result_for_evidence(*registry_, id));
  EXPECT_TRUE(wait_until_no_backend(m));
}

TEST_F(QueryRuns, GateRefusalsAreBlockedAndNeverRetained) {
  struct Case {
    std::string sql;
    bool sql_kept;
  } cases[] = {
      {"UPDATE t SET a = 1", true},
      {"SELECT 1; SELECT 2", true},
      {"SELECT '" + std::string(65537 - 9, 'x') + "'", false},  // 65,537 bytes
  };
  for (const auto& c : cases) {
    auto id = runtime::new_uuid_v4();
    auto r = read(id, c.sql);
    ASSERT_FALSE(r) << c.sql.substr(0, 40);
    if (!c.sql_kept) {
      EXPECT_EQ(r.error(), "SQL exceeds the 64 KiB limit.");
    }
    auto h = history(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, "blocked") << r.error();
    EXPECT_EQ(h->sql.has_value(), c.sql_kept);
    EXPECT_FALSE(connections::lookup_result_for_evidence(*registry_, id));
  }
}

TEST_F(QueryRuns, RegistrationRefusalsWriteNoHistory) {
  auto bad = read("not-a-uuid", "SELECT 1");
  EXPECT_EQ(bad.error(), "Invalid query ID.");
  auto id = runtime::new_uuid_v4();
  auto missing = read(id, "SELECT 1", "closed");
  EXPECT_EQ(missing.error(), "Connect a database first.");
  EXPECT_FALSE(history(id));
  // A failure on the server is "failed"; the server's own text is not shown.
  auto failed_id = runtime::new_uuid_v4();
  auto failed = read(failed_id, "SELECT * FROM missing_table");
  ASSERT_FALSE(failed);
  EXPECT_EQ(history(failed_id)->status, "failed");
}

TEST_F(QueryRuns, CancelEndsTheReadAndTheBackend) {
  auto id = runtime::new_uuid_v4();
  const std::string m = run_marker("cancelled");
  auto r = cancel_while_running(id, m, [&] { return read(id, kLongRead + " AS " + m); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query cancelled; database session discarded.");
  EXPECT_EQ(history(id)->status, "cancelled");
  EXPECT_TRUE(wait_until_no_backend(m));
}

// The stop of a cancelled read carries its kind and whether the server was seen to end the
// statement, beside the sentence.
TEST_F(QueryRuns, CancelledReadStopCarriesItsKindAndTheCancelRequest) {
  const std::string fragment = run_marker("stopkind");
  auto signal = runtime::make_cancel_signal();
  std::optional<sources::RunOutcome> out;
  std::thread t([&] {
    out.emplace(postgres::run_fresh_postgres_read(tessary::testing::pg_input(),
                                                  kLongRead + " AS " + fragment, signal.watcher, 60));
  });
  // The cancel request goes to a statement on the server: wait for it, however loaded the machine.
  for (int i = 0; i < 1200 && backends_running(fragment) == 0; ++i) std::this_thread::sleep_for(50ms);
  const bool running = backends_running(fragment) > 0;
  signal.trigger.fire();
  t.join();
  ASSERT_TRUE(running);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ((*out).error().kind, sources::StopKind::kCancelled);
  EXPECT_EQ((*out).error().termination_confirmed, std::optional<bool>(true));
  EXPECT_EQ((*out).error().sentence, "Query cancelled; database session discarded.");
  EXPECT_TRUE(wait_until_no_backend(fragment));
}

// The cancel request overtakes the statement: it reaches the backend while the backend still
// waits for the statement's execution (held in a proxy, as on a slow link), and PostgreSQL ignores
// a cancel then. The statement must not go on running once the read has been cancelled.
TEST_F(QueryRuns, ACancelThatOvertakesItsStatementStillStopsIt) {
  const std::string marker = "overtaken_" + runtime::new_uuid_v4().substr(0, 8);
  auto upstream = tessary::testing::pg_input();
  tessary::testing::HoldingProxy proxy(upstream.host, upstream.port, marker);
  auto in = upstream;
  in.host = "127.0.0.1";
  in.port = proxy.port();
  in.tls = false;  // the proxy reads the protocol
  in.ca_certificate = std::nullopt;
  open("held", in);
  auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
  const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                               "AND query LIKE '%" + marker + "%'";
  const auto id = runtime::new_uuid_v4();
  std::optional<Result<wire::QueryResult>> out;
  std::thread t([&] { out.emplace(read(id, kLongRead + " AS " + marker, "held")); });
  ASSERT_TRUE(proxy.wait_held(60s));
  EXPECT_TRUE(*registry_->cancel_tracked_query(id));
  // The first cancel request meets the backend waiting for the statement.
  const bool handled = proxy.wait_cancels_handled(1, 60s);
  proxy.release();
  const auto released = std::chrono::steady_clock::now();
  t.join();
  ASSERT_TRUE(handled);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), "Query cancelled; database session discarded.");
  // The backend shows the statement from its Parse on, in any state, until the session ends. A
  // statement left running holds it for the server's whole 10-second statement time-out, counted
  // from the release at the earliest; a cancelled one ends it long before, even on a loaded
  // machine.
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - released < 9s) {
    gone = tessary::testing::pg_scalar(*admin, sessions) == "0";
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the statement ran on after its cancel";
  EXPECT_EQ(history(id)->status, "cancelled");
}

TEST_F(QueryRuns, QueryTimeLimitStopsTheRead) {
  settings::set_query_timeout_secs(3);
  auto id = runtime::new_uuid_v4();
  const std::string m = run_marker("limited");
  auto r = read(id, kLongRead + " AS " + m);
  ASSERT_FALSE(r);
  // The sentence is the time limit's own (the server's 10-second statement time-out would give
  // the rejected-query sentence): no bound on the wall time is needed to see which one ended it.
  EXPECT_EQ(r.error(), "Query stopped after 3 seconds (Settings \u203a Query time limit).");
  EXPECT_EQ(history(id)->status, "failed");
  EXPECT_TRUE(wait_until_no_backend(m));
}

TEST_F(QueryRuns, TwentyFiveReadsKeepTheNewestTwentyFour) {
  std::vector<std::string> ids;
  // Distinct, increasing stamps from the pinned wall clock.
  const int64_t base = runtime::wall_now_ms();
  for (int i = 0; i < 25; ++i) {
    runtime::test_clock::set_wall_ms(base + i);
    ids.push_back(runtime::new_uuid_v4());
    ASSERT_TRUE(read(ids.back(), "SELECT " + std::to_string(i)));
  }
  runtime::test_clock::set_wall_ms(std::nullopt);
  auto evicted = connections::lookup_result_for_evidence(*registry_, ids[0]);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error(),
            "That query result is no longer available. Execute it again before saving evidence.");
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_TRUE(connections::lookup_result_for_evidence(*registry_, ids[i])) << i;
  }
}

TEST_F(QueryRuns, SqliteReadsGoThroughTheDispatcher) {
  auto path = dir_.path() / "data.db";
  {
    auto db = sqlite::Database::open(path.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1,'x'),(2,NULL);"));
  }
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = path.string();
  open("lite", in);
  auto id = runtime::new_uuid_v4();
  auto r = read(id, "SELECT a, b FROM t ORDER BY a", "lite");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[1][1], std::nullopt);
  EXPECT_EQ(history(id)->status, "completed");
  EXPECT_EQ(history(id)->source, wire::Source::kSqlite);
  auto blocked_id = runtime::new_uuid_v4();
  EXPECT_FALSE(read(blocked_id, "DELETE FROM t", "lite"));
  EXPECT_EQ(history(blocked_id)->status, "blocked");
}

// The history status follows how the read stopped, never the words of its sentence: a missing
// table named "cancelled" is a failure, a cancelled read is "cancelled".
TEST_F(QueryRuns, SqliteHistoryStatusFollowsTheStopKind) {
  auto path = dir_.path() / "stops.db";
  {
    auto db = sqlite::Database::open(path.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER);"));
  }
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = path.string();
  open("lite", in);

  auto missing_id = runtime::new_uuid_v4();
  EXPECT_FALSE(read(missing_id, "SELECT * FROM cancelled", "lite"));
  EXPECT_EQ(history(missing_id)->status, "failed");
  // A Query document's read words the engine's error, which names the table.
  auto document_id = runtime::new_uuid_v4();
  auto document = connections::execute_reviewed_query(*registry_, "lite", document_id,
                                                      "SELECT * FROM cancelled", "read",
                                                      kNoKnowledge, /*document=*/true);
  ASSERT_FALSE(document);
  EXPECT_NE(document.error().message.find("cancelled"), std::string::npos)
      << document.error().message;
  EXPECT_EQ(history(document_id)->status, "failed");

  auto id = runtime::new_uuid_v4();
  std::optional<Result<wire::QueryResult>> out;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    out.emplace(read(id,
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                     "SELECT count(*) FROM c",
                     "lite"));
    ended = true;
  });
  // The statement never ends by itself. A cancel that comes before the read has registered takes
  // effect when it registers, so the read may end before a cancel finds it running.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  bool cancelled = false;
  while (!cancelled && !ended && std::chrono::steady_clock::now() < give_up) {
    auto r = registry_->cancel_tracked_query(id);
    cancelled = r && *r;
    if (!cancelled) std::this_thread::sleep_for(25ms);
  }
  t.join();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(history(id)->status, "cancelled");
}

// ---- Manual and document queries --------------------------------------------------------------

namespace {

std::expected<wire::QueryResult, sources::StatementError> reviewed(
    connections::ConnectionRegistry& reg, const std::string& conn, const std::string& id,
    const std::string& sql, const std::string& mode, bool document) {
  return connections::execute_reviewed_query(reg, conn, id, sql, mode, kNoKnowledge, document);
}

}  // namespace

TEST_F(QueryRuns, ReadOnlyConnectionRefusesWritesWithoutHistory) {
  auto in = tessary::testing::pg_input();
  in.read_only = true;
  open("ro", in);
  for (const char* mode : {"commit", "rollback"}) {
    auto id = runtime::new_uuid_v4();
    auto r = reviewed(*registry_, "ro", id, "INSERT INTO t VALUES (1)", mode, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "This connection is read-only. Turn off Read-only in its connection settings before "
              "making changes.");
    EXPECT_FALSE(history(id));
  }
  // The slots were freed: four runs can register at once.
  std::vector<connections::TrackedQuery> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*registry_->begin_tracked_query("ro", runtime::new_uuid_v4())));
  held.clear();
}

TEST_F(QueryRuns, ServerErrorsAsObjectForDocumentsAndSentenceForManualQueries) {
  for (const char* mode : {"read", "commit"}) {
    auto doc = reviewed(*registry_, "pg", runtime::new_uuid_v4(), "SELECT * FROM missing_table",
                        mode, true);
    ASSERT_FALSE(doc);
    auto json = connections::serialize_manual_query_error(doc.error());
    auto parsed = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(parsed["code"], "42P01") << json;
    EXPECT_EQ(parsed["position"], 15) << json;
    EXPECT_EQ(parsed.size(), 3u) << json;  // no null keys
    EXPECT_EQ(json.find("null"), std::string::npos);

    auto manual_id = runtime::new_uuid_v4();
    auto manual = reviewed(*registry_, "pg", manual_id, "SELECT * FROM missing_table", mode, false);
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message,
              "PostgreSQL rejected the query (42P01). Check SQL syntax, permissions, read-only "
              "restrictions or the statement timeout.");
    auto h = history(manual_id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, "failed");
    if (std::string(mode) == "commit") {
      EXPECT_TRUE(h->connection_label.ends_with(" [manual commit]")) << h->connection_label;
    }
  }
}

TEST_F(QueryRuns, RollbackShowsTheChangeAndKeepsNothing) {
  tessary::testing::pg_exec("DROP TABLE IF EXISTS runs_rb; CREATE TABLE runs_rb(id int PRIMARY KEY, v int);"
                   "INSERT INTO runs_rb VALUES (1, 10), (2, 20);");
  auto id = runtime::new_uuid_v4();
  auto r = reviewed(*registry_, "pg", id, "UPDATE runs_rb SET v = v + 1 RETURNING id, v", "rollback", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->affected_rows, "2");
  auto c = tessary::testing::pg_connect();
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT sum(v) FROM runs_rb"), "30");
  EXPECT_EQ(history(id)->status, "completed");
  EXPECT_EQ(history(id)->returned_rows, 2);

  auto commit = reviewed(*registry_, "pg", runtime::new_uuid_v4(), "UPDATE runs_rb SET v = 0 WHERE id = 1", "commit", false);
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT sum(v) FROM runs_rb"), "20");
}

TEST_F(QueryRuns, CancelDuringCommitAsksToVerify) {
  tessary::testing::pg_exec("DROP TABLE IF EXISTS runs_cancel; CREATE TABLE runs_cancel(n bigint);");
  for (const char* mode : {"commit", "rollback"}) {
    const std::string m = run_marker(mode);
    const std::string sql = "INSERT INTO runs_cancel SELECT count(*) FROM generate_series(1, 2000000001) AS " + m;
    auto id = runtime::new_uuid_v4();
    auto r = cancel_while_running(id, m, [&] {
      return reviewed(*registry_, "pg", id, sql, mode, false);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string(mode) == "commit"
                                     ? "Query cancelled. Verify the outcome if commit was in progress before retrying."
                                     : "Query cancelled. No changes were kept.");
    EXPECT_EQ(history(id)->status, "failed");
    // "Cancelled" is said once the server has answered the statement: it no longer runs then.
    EXPECT_EQ(backends_running(m), 0) << mode;
    EXPECT_TRUE(wait_until_no_backend(m));
  }
  auto c = tessary::testing::pg_connect();
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT count(*) FROM runs_cancel"), "0");
}

TEST_F(QueryRuns, ReviewedReadCancelAndManualReadSentence) {
  auto id = runtime::new_uuid_v4();
  const std::string m = run_marker("reviewed");
  auto r = cancel_while_running(id, m, [&] {
    return reviewed(*registry_, "pg", id, kLongRead + " AS " + m, "read", false);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Query cancelled; session discarded.");
  EXPECT_EQ(r.error().termination_confirmed, std::optional<bool>(true));
  EXPECT_EQ(history(id)->status, "cancelled");
  EXPECT_EQ(backends_running(m), 0);
  EXPECT_TRUE(wait_until_no_backend(m));
}

// The server's statement time-out is the run's own time limit: a statement allowed 15 seconds
// is not ended by the server after 10, on every path that runs under the limit.
TEST_F(QueryRuns, TheServerAllowsAStatementTheWholeQueryTimeLimit) {
  settings::set_query_timeout_secs(15);
  const std::string shown = "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'";
  auto tracked = read(runtime::new_uuid_v4(), shown);
  ASSERT_TRUE(tracked) << tracked.error();
  EXPECT_EQ(tracked->rows.at(0).at(0), "15000");
  for (const char* mode : {"read", "rollback", "commit"}) {
    auto r = reviewed(*registry_, "pg", runtime::new_uuid_v4(), shown, mode, false);
    ASSERT_TRUE(r) << mode << ": " << r.error().message;
    EXPECT_EQ(r->rows.at(0).at(0), "15000") << mode;
  }
  auto slept = reviewed(*registry_, "pg", runtime::new_uuid_v4(), "SELECT pg_sleep(11)", "rollback", true);
  EXPECT_TRUE(slept) << slept.error().message;
}

// When the server's own time-out ends a statement, the answer is the time limit's sentence and
// kind, never the server's text (which a structured error would otherwise carry).
TEST_F(QueryRuns, AServerTimeOutIsTheTimeLimitsOwnSentence) {
  const auto connector = sources::connector_for(wire::Source::kPostgres);
  const auto input = tessary::testing::pg_input();
  for (bool structured : {false, true}) {
    for (const char* mode : {"rollback", "commit"}) {
      auto r = connector->session_statement(sources::SessionStatement{
          input, "SELECT pg_sleep(5)", *wire::parse_statement_mode(mode), structured, false,
          runtime::steady_now(), nullptr, 1, nullptr});
      ASSERT_FALSE(r) << mode;
      EXPECT_EQ(r.error().stop_kind, sources::StopKind::kTimedOut) << r.error().message;
      EXPECT_EQ(r.error().message, sources::format_time_limit_stop_message(*wire::parse_statement_mode(mode), 1));
      EXPECT_FALSE(r.error().code);
    }
    auto read = connector->reviewed_read(sources::SessionStatement{
        input, "SELECT pg_sleep(5)", wire::StatementMode::kRead, structured, false,
        runtime::steady_now(), nullptr, 1, nullptr});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().stop_kind, sources::StopKind::kTimedOut);
    EXPECT_EQ(read.error().message, "Query stopped after 1 seconds (Settings \u203a Query time limit).");
  }
}

TEST_F(QueryRuns, SettingsChangeWaitsForARunningRead) {
  auto saved = connections::save_live_connection(*registry_, "Main", "pg");
  ASSERT_TRUE(saved) << saved.error();
  auto id = runtime::new_uuid_v4();
  std::optional<Result<wire::QueryResult>> out;
  const std::string m = run_marker("gated");
  std::thread t([&] { out.emplace(read(id, kLongRead + " AS " + m)); });
  for (int i = 0; i < 1200 && backends_running(m) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto refused = connections::set_read_only_gated(*registry_, saved->id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Wait for running queries or imports to finish before changing Read-only. No operation "
            "was interrupted.");
  ASSERT_TRUE(*registry_->cancel_tracked_query(id));
  t.join();
  auto ok = connections::set_read_only_gated(*registry_, saved->id, true);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(live("pg")->input.read_only);
}

TEST_F(QueryRuns, HistoryFinishFailureIsReportedNeverRetried) {
  tessary::testing::pg_exec("DROP TABLE IF EXISTS runs_hist; CREATE TABLE runs_hist(n int);");
  {
    // Every later finish of a history row fails.
    auto g = store_->connection().lock();
    ASSERT_TRUE((*g)->exec("CREATE TEMP TRIGGER no_finish BEFORE UPDATE ON query_history "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto read_id = runtime::new_uuid_v4();
  auto r = read(read_id, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "History finalization failed; the query may have completed. Do not automatically retry.");
  EXPECT_EQ(history(read_id)->status, "running");
  EXPECT_TRUE(connections::lookup_result_for_evidence(*registry_, read_id));  // still retained

  auto write_id = runtime::new_uuid_v4();
  auto w = reviewed(*registry_, "pg", write_id, "INSERT INTO runs_hist VALUES (1)", "commit", false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "History finalization failed; verify outcome before retrying.");
  EXPECT_EQ(history(write_id)->status, "running");
  auto c = tessary::testing::pg_connect();
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT count(*) FROM runs_hist"), "1");  // committed once
}

// A knowledge context that throws ends the read with that area's interrupted sentence, a refused
// history insert with the store's sentence; neither leaves a row or a kept result, and the next
// read runs.
TEST_F(QueryRuns, AThrowingPreparationStepEndsTheReadAsInterrupted) {
  struct Restore {
    ~Restore() { connections::set_knowledge_context_reader({}); }
  } restore;
  connections::set_knowledge_context_reader(
      [](workspace::WorkspaceStore&, const connections::ReadKnowledge&,
         const wire::ConnectionInput&) -> Result<std::string> {
        throw std::runtime_error("reader broke");
      });
  auto id = runtime::new_uuid_v4();
  auto r = read(id, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Knowledge context task interrupted.");
  EXPECT_FALSE(history(id));
  EXPECT_FALSE(connections::lookup_result_for_evidence(*registry_, id));

  connections::set_knowledge_context_reader({});
  {
    auto g = store_->connection().lock();
    ASSERT_TRUE((*g)->exec("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON query_history "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto refused = runtime::new_uuid_v4();
  auto f = read(refused, "SELECT 1");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Local workspace storage is unavailable. No database action was executed.");
  EXPECT_FALSE(history(refused));
  {
    auto g = store_->connection().lock();
    ASSERT_TRUE((*g)->exec("DROP TRIGGER no_insert"));
  }
  auto next = runtime::new_uuid_v4();
  ASSERT_TRUE(read(next, "SELECT 1"));
  EXPECT_EQ(history(next)->status, "completed");
}

// Quitting stops a statement still running on the server from the quitting thread itself, within
// the quit bound, whether or not the statement's own read gets to run again before the exit.
TEST_F(QueryRuns, QuittingStopsARegisteredStatementOnTheServer) {
  auto connected = postgres::connect_postgres_client(tessary::testing::pg_input());
  ASSERT_TRUE(connected) << connected.error();
  postgres::PostgresClientPtr client = std::move(*connected);
  const std::string m = run_marker("quitting");
  auto on_server = postgres::track_postgres_statement(tessary::testing::pg_input(), client);
  std::thread reader([&] { (void)client->query(kLongRead + " AS " + m); });
  for (int i = 0; i < 1200 && backends_running(m) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backends_running(m), 1);
  sources::stop_server_statements(runtime::deadline_after(30s));
  EXPECT_EQ(backends_running(m), 0);
  reader.join();
}

// A cancel that the server never answers (the statement is still on its way, held in a proxy,
// and PostgreSQL ignores a cancel then) is not reported as a plain cancellation: the answer says
// that the statement may still run.
TEST_F(QueryRuns, AnUnansweredCancelIsNotReportedAsAPlainCancel) {
  const std::string marker = "unanswered_" + runtime::new_uuid_v4().substr(0, 8);
  auto upstream = tessary::testing::pg_input();
  tessary::testing::HoldingProxy proxy(upstream.host, upstream.port, marker);
  auto in = upstream;
  in.host = "127.0.0.1";
  in.port = proxy.port();
  in.tls = false;  // the proxy reads the protocol
  in.ca_certificate = std::nullopt;
  open("held", in);
  const auto id = runtime::new_uuid_v4();
  std::optional<std::expected<wire::QueryResult, sources::StatementError>> out;
  std::thread t([&] { out.emplace(reviewed(*registry_, "held", id, kLongRead + " AS " + marker, "rollback", false)); });
  ASSERT_TRUE(proxy.wait_held(60s));
  EXPECT_TRUE(*registry_->cancel_tracked_query(id));
  t.join();
  proxy.release();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message, sources::format_unconfirmed_cancel_message(wire::StatementMode::kRollback));
  EXPECT_EQ(out->error().stop_kind, sources::StopKind::kCancelled);
  EXPECT_EQ(out->error().termination_confirmed, std::optional<bool>(false));
  EXPECT_EQ(history(id)->status, "failed");
  // The cancel requests go on apart and stop the statement once it has reached the server.
  EXPECT_TRUE(wait_until_no_backend(marker));
}

}  // namespace
