// Connection activity against the test PostgreSQL server, the row and text rules, and the
// command through tessary-bridge.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "connection_activity/connection_activity.hpp"
#include "lib/connectors.hpp"
#include "sources/connector.hpp"
#include "sources/postgres/pg_fixture.hpp"
#include "runtime/uuid.hpp"
#include "support/registrar_test_access.hpp"
#include "support/bridge_process.hpp"

namespace ca = tessary::connection_activity;
namespace pg = tessary::postgres;
namespace cn = tessary::connections;
using namespace tessary::testing;
using Json = nlohmann::ordered_json;

namespace {

struct OpenConnection {
  std::shared_ptr<cn::ConnectionRegistry> registry = cn::ConnectionRegistry::create(nullptr);
  std::string id = tessary::runtime::new_uuid_v4();
  explicit OpenConnection(tessary::wire::ConnectionInput input = pg_input()) {
    auto live = std::make_shared<const cn::LiveConnection>(cn::LiveConnection{std::move(input)});
    EXPECT_TRUE(registry->insert_live_connection(id, live));
  }
  tessary::Result<Json> load(std::string qid = tessary::runtime::new_uuid_v4()) {
    auto r = ca::connection_activity(*registry, id, qid);
    if (!r) return tessary::fail(r.error());
    return Json::parse(*r);
  }
};

// A session of the test role that stays open after running `sql`.
pg::PostgresClientPtr idle_after(const std::string& sql) {
  auto c = pg_connect();
  auto r = c->execute_batch(sql);
  if (!r) throw std::runtime_error(r.error().text);
  return c;
}

const Json* session_of(const Json& snapshot, int pid) {
  for (const auto& s : snapshot["sessions"]) {
    if (s["pid"] == pid) return &s;
  }
  return nullptr;
}

}  // namespace

TEST(ConnectionActivity, SnapshotOfTheOtherSessions) {
  OpenConnection open;
  std::string long_query = "SELECT 1 -- " + std::string(4097 - 12, 'q');
  std::string exact_query = "SELECT 2 -- " + std::string(4096 - 12, 'q');
  auto long_session = idle_after(long_query);
  auto exact_session = idle_after(exact_query);
  // A session blocked by a lock that another session holds.
  pg_exec("CREATE TABLE IF NOT EXISTS public.activity_lock (x int)");
  auto holder = idle_after("BEGIN; LOCK TABLE public.activity_lock IN ACCESS EXCLUSIVE MODE");
  auto waiter = pg_connect();
  auto blocked = std::async(std::launch::async, [&] {
    return waiter->execute_batch("SET lock_timeout = '60s'; LOCK TABLE public.activity_lock");
  });
  // Until the waiter is seen waiting for the holder's lock.
  {
    auto admin = pg_connect(tessary::testing::pg_admin_input());
    const std::string waits = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                              std::to_string(waiter->backend_pid());
    for (int i = 0; i < 3000 && pg_scalar(*admin, waits) != "1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  auto snap = open.load();
  ASSERT_TRUE(snap) << snap.error();
  const Json& s = *snap;
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "sessions", "permissionsNote", "capturedAt",
                                            "truncated"}));
  auto in = pg_input();
  EXPECT_EQ(s["identity"]["host"], in.host);
  EXPECT_EQ(s["identity"]["port"], in.port);
  EXPECT_EQ(s["identity"]["tls"], true);
  EXPECT_EQ(s["identity"]["currentDatabase"], in.database);
  EXPECT_EQ(s["identity"]["currentUser"], in.user);
  EXPECT_EQ(s["identity"]["serverVersion"].get<std::string>().substr(0, 3), "15.");
  EXPECT_EQ(s["permissionsNote"], std::string(ca::kPermissionsNote));
  EXPECT_GT(s["capturedAt"].get<int64_t>(), 1700000000000);
  EXPECT_TRUE(s["truncated"]);  // the long text was cut

  const Json* cut = session_of(s, long_session->backend_pid());
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["query"], long_query.substr(0, 4096));
  EXPECT_EQ((*cut)["queryTruncated"], true);
  EXPECT_EQ((*cut)["applicationName"], "tessary");
  EXPECT_EQ((*cut)["state"], "idle");
  EXPECT_EQ((*cut)["transactionAgeMs"], nullptr);  // no transaction open
  EXPECT_TRUE((*cut)["queryAgeMs"].is_number_unsigned());
  const Json* whole = session_of(s, exact_session->backend_pid());
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["query"], exact_query);
  EXPECT_EQ((*whole)["queryTruncated"], false);

  const Json* w = session_of(s, waiter->backend_pid());
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["blockingPids"], Json::array({holder->backend_pid()}));
  EXPECT_EQ((*w)["blockersTruncated"], false);
  EXPECT_EQ((*w)["waitEventType"], "Lock");
  EXPECT_EQ(holder->execute_batch("ROLLBACK").has_value(), true);
  EXPECT_TRUE(blocked.get());

  // Every listed session is another one; the slot is free again.
  for (const auto& one : s["sessions"]) EXPECT_EQ(one.size(), 14u);
  EXPECT_EQ(open.registry->begin_tracked_query(open.id, tessary::runtime::new_uuid_v4()).has_value(), true);
}

TEST(ConnectionActivity, HundredSessionsAtMost) {
  std::vector<pg::PostgresClientPtr> others;
  for (int i = 0; i < 101; ++i) others.push_back(pg_connect());
  OpenConnection open;
  auto snap = open.load();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ((*snap)["sessions"].size(), 100u);
  EXPECT_EQ((*snap)["truncated"], true);
}

// The refusal of a kind without activity names the kinds whose descriptor reads it.
TEST(ConnectionActivity, TheRefusalNamesTheKindsWhoseDescriptorReadsIt) {
  using tessary::wire::Source;
  namespace sources = tessary::sources;
  const auto reader = sources::connector_for(Source::kPostgres)->activity;
  ASSERT_TRUE(reader);
  auto reading = [&](std::initializer_list<Source> kinds) {
    for (std::size_t k = 0; k < tessary::wire::kSourceCount; ++k) {
      const auto kind = static_cast<Source>(k);
      sources::Connector c = *sources::connector_for(kind);
      c.activity = std::find(kinds.begin(), kinds.end(), kind) != kinds.end() ? reader : nullptr;
      sources::RegistrarTestAccess::register_connector(kind, std::move(c));
    }
    return ca::activity_unavailable_sentence();
  };
  EXPECT_EQ(reading({Source::kPostgres}), "Connection activity is available only for PostgreSQL.");
  EXPECT_EQ(reading({Source::kSqlite, Source::kPostgres}), "Connection activity is available only for PostgreSQL and SQLite.");
  EXPECT_EQ(reading({Source::kPostgres, Source::kMysql, Source::kSqlite}),
            "Connection activity is available only for PostgreSQL, MySQL and SQLite.");
  EXPECT_EQ(reading({}), "Connection activity is not available.");
  ASSERT_TRUE(tessary::lib::register_connectors());
}

TEST(ConnectionActivity, RefusalsAndCancellation) {
  auto mysql = pg_input();
  mysql.source = tessary::wire::Source::kMysql;
  OpenConnection other(mysql);
  std::string qid = tessary::runtime::new_uuid_v4();
  EXPECT_EQ(other.load(qid).error(), "Connection activity is available only for PostgreSQL.");
  EXPECT_TRUE(other.registry->begin_tracked_query(other.id, qid));  // released at once

  OpenConnection open;
  EXPECT_EQ(open.load("not-a-uuid").error(), "Invalid query ID.");
  EXPECT_EQ(ca::connection_activity(*open.registry, "other", tessary::runtime::new_uuid_v4()).error(),
            "Connect a database first.");

  // Cancelled while the connect waits on a server that never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto silent_input = pg_input();
  silent_input.host = "127.0.0.1";
  silent_input.port = ntohs(a.sin_port);
  OpenConnection silent(silent_input);
  std::string cancel_id = tessary::runtime::new_uuid_v4();
  std::atomic<bool> ended{false};
  std::thread canceller([&] {
    // The silent server never lets the load finish, so the cancel lands whenever it comes (one
    // that comes before the registration takes effect when the load registers).
    for (int i = 0; i < 3000 && !ended; ++i) {
      auto r = silent.registry->cancel_tracked_query(cancel_id);
      if (r && *r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto cancelled = silent.load(cancel_id);
  ended = true;
  canceller.join();
  EXPECT_EQ(cancelled.error(), "Activity query cancelled; the diagnostic session was discarded.");

  // The same silent server uses up the 15-second budget (the clock runs 100 times faster).
  tessary::runtime::test_clock::set_speed(100);
  auto slow = silent.load();
  tessary::runtime::test_clock::set_speed(1);
  EXPECT_EQ(slow.error(), "Activity connection timed out.");
  ::close(listener);

  // A connect failure keeps its own sentence.
  auto wrong = pg_input();
  wrong.password = "not-the-password";
  OpenConnection denied(wrong);
  EXPECT_EQ(denied.load().error(), "Login denied. Check the user and password.");
}

TEST(ConnectionActivity, ConnectionReplacedUnderTheLoad) {
  OpenConnection open;
  auto first = open.registry->get_live_connection(open.id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ca::ensure_activity_connection_unchanged(*open.registry, open.id, *first));
  auto copy = std::make_shared<const cn::LiveConnection>(**first);
  ASSERT_TRUE(open.registry->replace_live_connection(open.id, copy));
  EXPECT_EQ(ca::ensure_activity_connection_unchanged(*open.registry, open.id, *first).error(),
            "The connection changed while loading activity. Refresh and retry.");
  ASSERT_TRUE(open.registry->remove_live_connection(open.id));
  EXPECT_FALSE(ca::ensure_activity_connection_unchanged(*open.registry, open.id, copy));
}

TEST(ActivityRules, QueryTextAgesAndRows) {
  struct Text {
    std::optional<std::string> in;
    std::optional<std::string> out;
    bool cut;
  };
  std::string ascii4096(4096, 'a');
  std::string crossing = std::string(4095, 'a') + "é";  // é occupies bytes 4096 and 4097
  std::vector<Text> texts = {
      {std::nullopt, std::nullopt, false},
      {"<insufficient privilege>", std::nullopt, false},
      {ascii4096, ascii4096, false},
      {ascii4096 + "b", ascii4096, true},
      {crossing, std::string(4095, 'a'), true},
  };
  for (const auto& t : texts) {
    auto [out, cut] = ca::trim_activity_query_text(t.in);
    EXPECT_EQ(out, t.out);
    EXPECT_EQ(cut, t.cut);
  }
  struct Age {
    std::optional<double> in;
    std::optional<uint64_t> out;
  };
  std::vector<Age> ages = {{std::nullopt, std::nullopt}, {-0.4, std::nullopt}, {-1, std::nullopt},
                           {2.5, 3}, {2.4, 2}, {0, 0}, {1e30, UINT64_MAX},
                           {std::numeric_limits<double>::infinity(), std::nullopt},
                           {std::nan(""), std::nullopt}};
  for (const auto& a : ages) EXPECT_EQ(ca::activity_age_ms(a.in), a.out) << a.in.value_or(-99);

  std::string blockers = "{";
  for (int i = 1; i <= 33; ++i) blockers += (i > 1 ? "," : "") + std::to_string(i);
  blockers += "}";
  tessary::wire::Row row = {"42", "active", std::nullopt, "u", std::nullopt, "-1", "-5.0",
                            "Infinity", std::nullopt, std::nullopt, blockers, "select"};
  auto s = ca::activity_session_from_row(row);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 42);
  EXPECT_EQ(s->client_port, -1);
  EXPECT_EQ(s->query_age_ms, std::nullopt);
  EXPECT_EQ(s->transaction_age_ms, std::nullopt);
  EXPECT_EQ(s->blocking_pids.size(), 32u);
  EXPECT_EQ(s->blocking_pids.back(), 32);
  EXPECT_TRUE(s->blockers_truncated);
  row[10] = "{}";
  EXPECT_FALSE(ca::activity_session_from_row(row)->blockers_truncated);
}

TEST(ActivityRules, ResponseBound) {
  ca::ConnectionActivity a;
  ca::ActivitySession big;
  big.query = std::string(4096, 'x');
  for (int i = 0; i < 600; ++i) a.sessions.push_back(big);  // about 2.5 MiB
  auto text = ca::bound_activity_response(a);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), ca::kResponseBound);
  EXPECT_LT(a.sessions.size(), 600u);
  EXPECT_GT(a.sessions.size(), 400u);
  EXPECT_TRUE(a.truncated);
  ca::ConnectionActivity huge;
  huge.identity.host = std::string(ca::kResponseBound, 'h');
  EXPECT_EQ(ca::bound_activity_response(huge).error(), "Activity response exceeded its 2 MiB bound.");
}

TEST(ActivityCommand, ThroughTheBridge) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  EXPECT_EQ(b.call("connection_activity",
                   Json{{"connectionId", "nope"}, {"queryId", tessary::runtime::new_uuid_v4()}})["err"],
            "Connect a database first.");
  EXPECT_EQ(b.call("connection_activity", Json{{"connectionId", "nope"}, {"queryId", "x"}})["err"],
            "Invalid query ID.");
  EXPECT_EQ(b.finish(), 0);
}
