// browse_table and the SQLite reader in the test process: connections registered directly, the
// captured schema set by hand, real SQLite files, the clock sped up for the time limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/settings_gate.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "table_browse/table_browse.hpp"
#include "table_metadata/live_registry.hpp"
#include "table_metadata/table_metadata.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using wire::BrowseOperator;

namespace {

wire::ConnectionInput sqlite_input(const std::filesystem::path& file) {
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = file.string();
  return in;
}

void write_file(const std::filesystem::path& file, const std::string& sql) {
  auto db = sqlite::Database::open(file.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(sql)) << sql;
}

wire::BrowseRequest request(const std::string& connection, const std::string& table) {
  wire::BrowseRequest r;
  r.connection_id = connection;
  r.query_id = runtime::new_uuid_v4();
  r.schema = "main";
  r.table = table;
  r.limit = 100;
  return r;
}

// Whether this process still holds a descriptor on `file`.
bool file_open_here(const std::filesystem::path& file) {
  const auto target = std::filesystem::weakly_canonical(file);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && link == target) return true;
  }
  return false;
}

struct ClockSpeed {
  explicit ClockSpeed(double factor) { runtime::test_clock::set_speed(factor); }
  ~ClockSpeed() { runtime::test_clock::set_speed(1); }
};

struct HookReset {
  ~HookReset() { table_browse::test_hooks::set_after_read(nullptr); }
};

const std::vector<wire::Row> kCells = {{"main", "cells", "id", "INTEGER", "NO"},
                                       {"main", "cells", "r", "REAL", "YES"},
                                       {"main", "cells", "b", "BLOB", "YES"},
                                       {"main", "cells", "n", "INTEGER", "YES"}};

}  // namespace

TEST(SqliteBrowse, CellsContainsAndCount) {
  tt::TempDir dir;
  auto file = dir.path() / "cells.sqlite";
  write_file(file,
             "CREATE TABLE cells (id INTEGER PRIMARY KEY, r REAL, b BLOB, n INTEGER);"
             "INSERT INTO cells VALUES (1, 0.1, x'00ff', 12), (2, 1e20, x'', 7), (3, 2.0, NULL, NULL);");
  tt::LiveRegistry live;
  auto id = live.add(sqlite_input(file), kCells);

  auto r = request(id, "cells");
  r.count = true;
  auto page = table_browse::browse_table(*live.registry, r);
  ASSERT_TRUE(page) << page.error();
  Json j = Json::parse(*page);
  EXPECT_EQ(j["result"]["rows"].dump(),
            R"([["1","0.1","00ff","12"],["2","100000000000000000000","","7"],["3","2",null,null]])");
  EXPECT_EQ(j["totalRows"], "3");
  EXPECT_EQ(j["stableOrder"], true);  // the rowid alias is not nullable
  EXPECT_EQ(j["sql"], "SELECT \"id\", \"r\", \"b\", \"n\" FROM \"main\".\"cells\"\n ORDER BY \"id\" ASC LIMIT ? OFFSET ?");
  EXPECT_TRUE(j["warning"].is_null());

  r = request(id, "cells");
  r.filters = {{"n", BrowseOperator::kContains, "2"}};
  r.count = false;
  j = Json::parse(*table_browse::browse_table(*live.registry, r));
  EXPECT_EQ(j["result"]["rows"].size(), 1u);
  EXPECT_EQ(j["result"]["rows"][0][0], "1");
  EXPECT_TRUE(j["totalRows"].is_null());
}

TEST(SqliteBrowse, EndlessCountTimesOutAndTheWorkerClosesTheFile) {
  tt::TempDir dir;
  auto file = dir.path() / "endless.sqlite";
  write_file(file,
             "CREATE VIEW endless AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
             "SELECT n FROM r;");
  table_browse::BrowsePlan plan;
  plan.schema = "main";
  plan.table = "endless";
  plan.columns = {{"n", "unknown", true}};
  plan.limit = 10;
  plan.count = true;
  auto signal = runtime::make_cancel_signal();
  runtime::SettingsGate gate;
  auto hold = std::make_shared<const runtime::SettingsGate::Permit>(*gate.try_shared());
  ClockSpeed fast(30);  // 15 seconds of the process clock pass in half a second
  auto started = runtime::steady_now();
  auto r = table_browse::run_browse(wire::Source::kSqlite, sqlite_input(file), plan, signal.watcher,
                                    std::move(hold));
  EXPECT_EQ(r.error(), "Browse query timed out; SQLite stopped the read-only worker.");
  EXPECT_GE(runtime::steady_now() - started, std::chrono::seconds(15));
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    closed = !file_open_here(file) && gate.try_exclusive().has_value();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);  // the worker let go of the file and of the settings permit
}

// A listening socket on 127.0.0.1 that must never see a connection.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Whether a connection arrived (or arrives within `wait`).
  bool contacted(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A kind whose client library is missing on this machine answers its sentence for a browse and
// for a table's metadata, and sends nothing to the configured server (no other engine's reader
// stands in).
TEST(BrowseCommand, KindsWithoutTheirClientAnswerItsSentenceAndSendNothing) {
  Listener server;
  tt::LiveRegistry live;
  const std::pair<wire::Source, std::string> kinds[] = {
      {wire::Source::kOracle,
       "Oracle Instant Client could not be loaded. Install the matching architecture's Oracle Instant Client Basic "
       "package and configure its library path before launching Tessary."}};
  for (const auto& [kind, sentence] : kinds) {
    wire::ConnectionInput in;
    in.source = kind;
    in.host = "127.0.0.1";
    in.port = server.port();
    in.user = "u";
    in.password = "secret";
    in.database = "db";
    auto id = live.add(in, tt::pairs("dbo", {"t"}));
    auto browse = request(id, "t");
    browse.schema = "dbo";
    EXPECT_EQ(table_browse::browse_table(*live.registry, browse).error(), sentence);
    wire::TableMetadataRequest describe{id, runtime::new_uuid_v4(), "dbo", "t"};
    EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, describe).error(), sentence);
  }
  EXPECT_FALSE(server.contacted(std::chrono::milliseconds(250)));

  // The listener does see a connection that is made.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(server.contacted(std::chrono::seconds(10)));
  ::close(probe);
}

TEST(BrowseCommand, RefusedKindFreesItsQueryIdAtOnce) {
  tt::LiveRegistry live;
  wire::ConnectionInput libsql;
  libsql.source = wire::Source::kLibsql;
  auto id = live.add(libsql, tt::pairs("main", {"t"}));
  auto r = request(id, "t");
  EXPECT_EQ(table_browse::browse_table(*live.registry, r).error(),
            "Server-backed browsing is not supported for libSQL / Turso; use the SQL preview instead.");
  auto again = live.registry->begin_tracked_query(id, r.query_id);
  EXPECT_TRUE(again) << again.error();
}

TEST(BrowseCommand, OneSlotMovedConnectionOrSchemaAndCancel) {
  tt::TempDir dir;
  auto file = dir.path() / "t.sqlite";
  write_file(file, "CREATE TABLE cells (id INTEGER PRIMARY KEY, r REAL, b BLOB, n INTEGER);"
                   "INSERT INTO cells(id) VALUES (1), (2);");
  tt::LiveRegistry live;
  auto id = live.add(sqlite_input(file), kCells);

  // Three other reads hold three of the four slots: the browse and its metadata read share one.
  std::vector<connections::TrackedQuery> others;
  for (int i = 0; i < 3; ++i) {
    auto q = live.registry->begin_tracked_query(id, runtime::new_uuid_v4());
    ASSERT_TRUE(q) << q.error();
    others.push_back(std::move(*q));
  }
  auto page = table_browse::browse_table(*live.registry, request(id, "cells"));
  EXPECT_TRUE(page) << page.error();
  others.clear();

  HookReset reset;
  auto changed = kCells;
  changed.push_back({"main", "other", "x", "TEXT", "YES"});
  table_browse::test_hooks::set_after_read([&] { live.capture(id, changed); });
  EXPECT_EQ(table_browse::browse_table(*live.registry, request(id, "cells")).error(),
            "The connection or schema changed while loading browse rows. Refresh and retry.");
  table_browse::test_hooks::set_after_read([&] { live.capture(id, changed); });  // identical rows now
  EXPECT_TRUE(table_browse::browse_table(*live.registry, request(id, "cells")));
  table_browse::test_hooks::set_after_read([&] { live.replace(id, sqlite_input(file)); });
  EXPECT_EQ(table_browse::browse_table(*live.registry, request(id, "cells")).error(),
            "The connection or schema changed while loading browse rows. Refresh and retry.");
  // A disconnect fires the tracked queries of the connection.
  table_browse::test_hooks::set_after_read([&] { (void)live.registry->remove_live_connection(id); });
  EXPECT_EQ(table_browse::browse_table(*live.registry, request(id, "cells")).error(), "Browse query cancelled.");
  live.replace(id, sqlite_input(file));
  live.capture(id, changed);

  auto r = request(id, "cells");
  table_browse::test_hooks::set_after_read([&] { (void)live.registry->cancel_tracked_query(r.query_id); });
  EXPECT_EQ(table_browse::browse_table(*live.registry, r).error(), "Browse query cancelled.");
}
