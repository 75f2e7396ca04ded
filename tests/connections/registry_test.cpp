#include <gtest/gtest.h>

#include <thread>

#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"

using namespace tessary;
using connections::ConnectionRegistry;

namespace {

std::shared_ptr<ConnectionRegistry> registry_with(std::initializer_list<std::string> ids) {
  auto r = ConnectionRegistry::create(nullptr);
  for (const auto& id : ids) {
    auto live = std::make_shared<connections::LiveConnection>();
    live->input.host = "localhost";
    EXPECT_TRUE(r->insert_live_connection(id, live));
  }
  return r;
}

connections::RetainedQueryResult retained(std::string query, std::string conn, int64_t at) {
  connections::RetainedQueryResult r;
  r.query_id = std::move(query);
  r.connection_id = std::move(conn);
  r.executed_at = at;
  return r;
}

}  // namespace

TEST(Registry, FifthQueryRefusedUntilOneEnds) {
  auto r = registry_with({"c1", "c2"});
  std::vector<connections::TrackedQuery> running;
  for (int i = 0; i < 4; ++i) {
    auto q = r->begin_tracked_query(i % 2 ? "c1" : "c2", runtime::new_uuid_v4());
    ASSERT_TRUE(q) << q.error();
    running.push_back(std::move(*q));
  }
  auto fifth = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), "Query concurrency limit reached or duplicate query ID.");
  running.pop_back();
  EXPECT_TRUE(r->begin_tracked_query("c1", runtime::new_uuid_v4()));
}

TEST(Registry, QueryIdChecks) {
  auto r = registry_with({"c1"});
  struct Case {
    const char* connection;
    const char* query;
    const char* error;  // nullptr: registers
  } cases[] = {
      {"c1", "abc", "Invalid query ID."},
      {"missing", "abc", "Invalid query ID."},
      {"missing", "6f1c3c2e-8a4b-4c1d-9e2f-0123456789ab", "Connect a database first."},
      {"c1", "6f1c3c2e8a4b4c1d9e2f0123456789ab", nullptr},
      {"c1", "6F1C3C2E-8A4B-4C1D-9E2F-0123456789AB", nullptr},
      {"c1", "{6f1c3c2e-8a4b-4c1d-9e2f-0123456789ab}", nullptr},
      {"c1", "urn:uuid:6f1c3c2e-8a4b-4c1d-9e2f-0123456789ab", nullptr},
  };
  std::vector<connections::TrackedQuery> keep;
  for (const auto& c : cases) {
    auto q = r->begin_tracked_query(c.connection, c.query);
    if (c.error) {
      ASSERT_FALSE(q) << c.query;
      EXPECT_EQ(q.error(), c.error) << c.query;
    } else {
      ASSERT_TRUE(q) << c.query << ": " << q.error();
      keep.push_back(std::move(*q));
    }
  }
  // The same text again is a duplicate; another form of the same UUID is another id.
  keep.pop_back();
  auto dup = r->begin_tracked_query("c1", "6f1c3c2e8a4b4c1d9e2f0123456789ab");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Query concurrency limit reached or duplicate query ID.");
}

TEST(Registry, SettingsChangeBlocksWorkAndIsRefusedDuringWork) {
  auto r = registry_with({"c1"});
  const std::string changing = "Connection settings are changing. Wait, then retry the operation.";
  {
    auto exclusive = r->try_change_connection_settings();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(r->try_read_connection_settings().error(), changing);
    EXPECT_EQ(r->begin_tracked_query("c1", runtime::new_uuid_v4()).error(), changing);
    EXPECT_EQ(r->remove_live_connection("c1").error(), changing);
  }
  auto q = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  ASSERT_TRUE(q);
  EXPECT_FALSE(r->try_change_connection_settings());
  q->guard.release();
  EXPECT_TRUE(r->try_change_connection_settings());
}

TEST(Registry, DisconnectCancelsAndDropsOnlyThatConnectionsState) {
  auto r = registry_with({"c1", "c2"});
  auto q = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  ASSERT_TRUE(q);
  ASSERT_TRUE(r->retain_result(retained("q1", "c1", 1)));
  ASSERT_TRUE(r->retain_result(retained("q2", "c2", 2)));
  ASSERT_TRUE(r->set_captured_schema("c1", {}));
  ASSERT_TRUE(r->set_captured_schema("c2", {}));
  ASSERT_TRUE(r->set_connection_policy("c1", "saved-1"));

  ASSERT_TRUE(r->remove_live_connection("c1"));
  EXPECT_TRUE(q->watcher.is_cancelled());
  EXPECT_FALSE(r->retained_result("q1").value().has_value());
  EXPECT_TRUE(r->retained_result("q2").value().has_value());
  EXPECT_FALSE(r->captured_schema("c1").value().has_value());
  EXPECT_TRUE(r->captured_schema("c2").value().has_value());
  EXPECT_FALSE(r->connection_policy("c1").value().has_value());
  EXPECT_EQ(r->get_live_connection("c1").error(), "Connect a database before saving it.");
  // The slot stays until the query itself ends.
  EXPECT_TRUE(r->cancel_tracked_query(q->guard.query_id()).value());
  q->guard.release();
  EXPECT_FALSE(r->cancel_tracked_query(q->guard.query_id()).value());
  // Removing what is not open succeeds and changes nothing.
  EXPECT_TRUE(r->remove_live_connection("never-open"));
}

TEST(Registry, ReleasedGuardClosesTheSignal) {
  auto r = registry_with({"c1"});
  auto q = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  ASSERT_TRUE(q);
  runtime::CancelWatcher w = q->watcher;
  q->guard.release();
  EXPECT_TRUE(w.is_closed());
  EXPECT_FALSE(w.is_cancelled());
}

TEST(Registry, RetainedResultsKeepTheNewestTwentyFour) {
  auto r = registry_with({"c1"});
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(r->retain_result(retained("q" + std::to_string(i), "c1", 100 + i)));
  }
  EXPECT_FALSE(r->retained_result("q0").value().has_value());
  for (int i = 1; i < 25; ++i) EXPECT_TRUE(r->retained_result("q" + std::to_string(i)).value());
}

// A retained result reads back exactly as it was given, whatever its cells: NULLs beside empty
// texts, long and multi-byte texts, rows narrower or wider than the columns, no rows at all.
TEST(Registry, RetainedResultsReadBackExactly) {
  auto r = registry_with({"c1"});
  auto result = [](std::vector<wire::Row> rows, size_t width) {
    wire::QueryResult q;
    for (size_t i = 0; i < width; ++i) q.columns.push_back(wire::make_column("c", i, "text"));
    q.returned_rows = rows.size();
    q.rows = std::move(rows);
    q.truncated = true;
    q.result_bytes = 77;
    q.duration_ms = 5;
    q.affected_rows = "3";
    return q;
  };
  const std::string long_text(70000, 'x');
  const std::vector<wire::QueryResult> cases = {
      result({}, 2),
      result({{std::nullopt, ""}, {"", std::nullopt}, {std::nullopt, std::nullopt}}, 2),
      result({{"a", long_text, "\xc3\xa9t\xc3\xa9"}, {"", "", ""}}, 3),
      result({{"one"}, {}, {"x", std::nullopt, "z"}}, 2),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto record = retained("q" + std::to_string(i), "c1", 1);
    record.result = cases[i];
    ASSERT_TRUE(r->retain_result_if_open(record).value());
    EXPECT_EQ(r->retained_result(record.query_id).value()->result, cases[i]) << i;
    ASSERT_TRUE(r->retain_result_if_open(retained("p" + std::to_string(i), "c1", 1), cases[i]).value());
    EXPECT_EQ(r->retained_result("p" + std::to_string(i)).value()->result, cases[i]) << i;
  }
}

TEST(Registry, UnusableMembersAnswerTheirSentence) {
  auto r = registry_with({"c1"});
  r->poison_running_queries_for_test();
  EXPECT_EQ(r->begin_tracked_query("c1", runtime::new_uuid_v4()).error(), "Query state unavailable.");
  EXPECT_EQ(r->cancel_tracked_query("x").error(), "Query state unavailable.");
  r->poison_live_connections_for_test();
  EXPECT_EQ(r->get_live_connection("c1").error(), "Connection state unavailable.");
  EXPECT_EQ(r->workspace_store().error(), "Workspace storage is not initialized.");
}

TEST(Registry, ConcurrentBeginsNeverExceedFour) {
  auto r = registry_with({"c1"});
  std::atomic<int> peak{0}, now{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto q = r->begin_tracked_query("c1", runtime::new_uuid_v4());
        if (!q) continue;
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        --now;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 4);
}

// A cancel handled before its query registered (the read was sent first, the cancel right
// behind it) takes effect when the query registers; a stale one, or one for another id, does not.
TEST(Registry, ACancelAheadOfItsRegistrationTakesEffect) {
  auto r = registry_with({"c1"});
  const std::string early = runtime::new_uuid_v4();
  EXPECT_EQ(r->cancel_tracked_query(early), false);  // the reply stays "not running": null
  auto q = r->begin_tracked_query("c1", early);
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(ConnectionRegistry::is_cancel_requested(q->watcher));
  // Taken once: the same id registered again later starts afresh.
  q = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  ASSERT_TRUE(q);
  EXPECT_FALSE(ConnectionRegistry::is_cancel_requested(q->watcher));

  // Other ids are untouched, and a cancel older than the window is forgotten.
  const std::string stale = runtime::new_uuid_v4();
  EXPECT_EQ(r->cancel_tracked_query(stale), false);
  // Thirty seconds of the clock pass, a thousand times faster than real time.
  const auto later = runtime::steady_now() + std::chrono::seconds(30);
  runtime::test_clock::set_speed(1000);
  while (runtime::steady_now() < later) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime::test_clock::set_speed(1);
  auto late = r->begin_tracked_query("c1", stale);
  ASSERT_TRUE(late);
  EXPECT_FALSE(ConnectionRegistry::is_cancel_requested(late->watcher));
}

TEST(Registry, StopAllWorkCancelsEveryRunningQuery) {
  auto r = registry_with({"c1", "c2"});
  auto a = r->begin_tracked_query("c1", runtime::new_uuid_v4());
  auto b = r->begin_tracked_query("c2", runtime::new_uuid_v4());
  ASSERT_TRUE(a && b);
  r->stop_all_work();
  EXPECT_TRUE(ConnectionRegistry::is_cancel_requested(a->watcher));
  EXPECT_TRUE(ConnectionRegistry::is_cancel_requested(b->watcher));
}

// A kept result reads back field for field: NULLs beside empty texts, rows of other widths than
// the columns', and cells beyond 64 KiB (which the compact form keeps another way).
TEST(Registry, KeptResultsReadBackAsGiven) {
  wire::QueryResult base;
  base.columns.resize(2);
  base.columns[0].name = "a";
  base.columns[1].name = "b";
  base.truncated = true;
  base.returned_rows = 3;
  base.affected_rows = "7";
  base.missing_cells = {{2, 0}};
  std::vector<std::vector<wire::Row>> cases = {
      {{"x", std::nullopt}, {"", "yz"}, {std::nullopt, ""}},
      {{"x"}, {"a", "b", "c"}, {}},
      {{std::string(70'000, 'q'), std::nullopt}, {"", std::string(65'535, 'r')}},
      {},
  };
  for (const auto& rows : cases) {
    wire::QueryResult given = base;
    given.rows = rows;
    const wire::QueryResult back = connections::FrozenQueryResult(given).thaw();
    EXPECT_EQ(back.rows, given.rows);
    ASSERT_EQ(back.columns.size(), 2u);
    EXPECT_EQ(back.columns[1].name, "b");
    EXPECT_TRUE(back.truncated);
    EXPECT_EQ(back.returned_rows, 3u);
    EXPECT_EQ(back.affected_rows, "7");
    EXPECT_EQ(back.missing_cells, given.missing_cells);
  }
}
