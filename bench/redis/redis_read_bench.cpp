// Redis reads through tessary-bridge (connect, AUTH, SELECT, PING, the command, rows, retention,
// the JSON reply written and piped, timed until it has arrived) interleaved with small hiredis
// programs doing the same commands on a fresh connection; min and median of every path and
// Tessary's ratio to each. The bridge's request line is built before the rounds, as the peer's
// command is. A third path, the peer followed by the two history writes of a tracked read,
// shows the floor that the read's own bookkeeping sets. With TESSARY_BENCH_BASELINE naming an
// earlier tessary-bridge, that build runs in the same rounds.
//   - MGET of 1,000 keys (values of 24 bytes);
//   - LRANGE of 1,000 items of 2,090 bytes (2 MB, under the 2 MiB cap);
//   - a SCAN page (COUNT 100) over 100 keys with TYPE and TTL of every key, beside a hiredis
//     client that pipelines the TYPE and TTL commands of the page.
// Each bridge's query history is first filled to the 500 rows a workspace in use holds (and the
// floor's workspace with it), so the timed reads' history rows go into a full table.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/redis_read_bench [ROUNDS] [mget|lrange|scan]
// (a case named runs alone, for profiling one path).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/connectors.hpp"
#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/hiredis_peer.hpp"
#include "support/redis_admin.hpp"
#include "support/reply_floor.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"
#include "workspace/workspace.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

// Database indexes of this benchmark; it removes its own keys when it ends. The SCAN database
// holds only the benchmark's 100 keys, so one page lists them all.
constexpr int kDataDb = 10;
constexpr int kScanDb = 11;

std::string json_read(const std::string& command, const std::vector<std::string>& args) {
  return Json{{"command", command}, {"args", args}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
  const std::string host = service_env("REDIS_HOST");
  const int port = std::stoi(service_env("REDIS_PORT"));
  const std::string password = service_env("REDIS_PASSWORD");
  const std::string prefix = "tessary-bench:" + tessary::runtime::new_uuid_v4() + ":";

  auto data_db = tessary::bench::redis_admin(kDataDb);
  auto scan_db = tessary::bench::redis_admin(kScanDb);
  if (auto size = scan_db.command({"DBSIZE"}); !size || size->integer != 0) {
    std::fprintf(stderr, "database %d must be empty\n", kScanDb);
    return 1;
  }
  std::vector<std::string> mget_keys;
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 1000; ++i) {
    mget_keys.push_back(prefix + "k" + std::to_string(i));
    std::string value = "value-" + std::to_string(i);
    value.resize(24, '.');
    mset.insert(mset.end(), {mget_keys.back(), value});
  }
  const std::string list = prefix + "list";
  std::vector<std::string> rpush{"RPUSH", list};
  for (int i = 0; i < 1000; ++i) {
    std::string item = std::to_string(i);
    item.resize(2090, 'x');
    rpush.push_back(item);
  }
  std::vector<std::string> scan_keys;
  std::vector<std::string> scan_mset{"MSET"};
  for (int i = 0; i < 100; ++i) {
    scan_keys.push_back(prefix + std::to_string(i));
    scan_mset.insert(scan_mset.end(), {scan_keys.back(), "value-" + std::to_string(i)});
  }
  if (!data_db.command(mset) || !data_db.command(rpush) || !scan_db.command(scan_mset)) return 1;

  tessary::testing::TempDir dir;
  auto input = [&](int db) {
    return Json{{"source", "redis"}, {"host", host}, {"port", port}, {"database", std::to_string(db)},
                {"user", ""}, {"password", password}, {"tls", false}, {"caCertificate", nullptr},
                {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
  };
  struct Opened {
    std::unique_ptr<BridgeProcess> bridge;
    std::string data, scan;
  };
  auto open = [&](std::unique_ptr<BridgeProcess> b) {
    Opened o{std::move(b), {}, {}};
    auto data = tessary::bench::open_bridge_connection(*o.bridge, input(kDataDb));
    auto scan = tessary::bench::open_bridge_connection(*o.bridge, input(kScanDb));
    if (!data || !scan) std::exit(1);
    o.data = *data;
    o.scan = *scan;
    if (!tessary::bench::fill_history(*o.bridge, o.data, json_read("GET", {"bench:fill"}))) std::exit(1);
    return o;
  };
  Opened ours = open(std::make_unique<BridgeProcess>(
      BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}}));
  std::optional<Opened> baseline;
  if (auto b = tessary::bench::baseline_bridge(dir.path())) baseline = open(std::move(b));

  // The request line is built once, outside the timed part, as the hiredis peer's command is
  // given to it ready: each read writes only a fresh id and query id into it (the bridge
  // refuses a running query's id, and its reply is found by the id).
  auto next_id = std::make_shared<int>(100000000);  // ids above those BridgeProcess gives
  auto read = [next_id](Opened& o, bool scan, const std::string& text, size_t rows) {
    const std::string placeholder(36, '0');
    std::string line = Json{{"id", 100000000},
                                  {"cmd", "execute_read_query"},
                                  {"args", {{"connectionId", scan ? o.scan : o.data},
                                            {"queryId", placeholder},
                                            {"sql", text}}}}
                                 .dump();
    const size_t id_at = line.find("100000000");
    const size_t query_id_at = line.find(placeholder);
    return [&o, line, id_at, query_id_at, next_id, rows]() mutable {
      const int id = ++*next_id;
      line.replace(id_at, 9, std::to_string(id));
      line.replace(query_id_at, 36, tessary::runtime::new_uuid_v4());
      o.bridge->send_line(line);
      Json r = o.bridge->reply(id);
      const bool ok = r.contains("ok") && r["ok"]["rows"].size() == rows;
      if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
      return ok;
    };
  };
  const tessary::bench::RedisTarget data_target{host, port, password, kDataDb};
  const tessary::bench::RedisTarget scan_target{host, port, password, kScanDb};

  // The floor that the read's own bookkeeping sets: the peer's work plus the two history writes
  // every tracked read makes.
  tessary::bench::HistoryRows history(dir.path() / "floor");
  auto with_history = [&](std::string text, std::function<bool()> peer) {
    return [&, text = std::move(text), peer = std::move(peer)] {
      return history.around("10@" + host, text, tessary::wire::Source::kRedis, peer);
    };
  };

  auto compare = [&](const std::string& title, bool scan, const std::string& text, size_t rows,
                     TimedPath peer) {
    // The reply of this read, once, for the floor that adds the reply's JSON and its transfer.
    Json answer = ours.bridge->call("execute_read_query",
                                    {{"connectionId", scan ? ours.scan : ours.data},
                                     {"queryId", tessary::runtime::new_uuid_v4()},
                                     {"sql", text}});
    if (!answer.contains("ok")) std::exit(1);
    tessary::bench::ReplyFloor reply(answer["ok"]);
    std::vector<TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", *ours.bridge, read(ours, scan, text, rows)));
    paths.push_back({peer.label + " + history rows", with_history(text, peer.run)});
    paths.push_back(std::move(peer));
    paths.push_back({paths[1].label + " + the reply (JSON, piped)",
                     [&, history = paths[1].run] { return history() && reply.send(); }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary", *baseline->bridge, read(*baseline, scan, text, rows)));
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
    const auto floor = tessary::bench::figures(paths[1].ms);
    const auto bare = tessary::bench::figures(paths[2].ms);
    const auto replied = tessary::bench::figures(paths[3].ms);
    std::printf("  floor (peer + history rows) to the peer: min %.2f, median %.2f\n", floor.min_ms / bare.min_ms,
                floor.median_ms / bare.median_ms);
    std::printf("  floor (peer + history rows + the reply) to the peer: min %.2f, median %.2f\n",
                replied.min_ms / bare.min_ms, replied.median_ms / bare.median_ms);
  };

  std::vector<std::string> mget{"MGET"};
  mget.insert(mget.end(), mget_keys.begin(), mget_keys.end());
  if (wanted("mget")) compare("MGET of 1,000 keys, connect to close", false, json_read("MGET", mget_keys), 1000,
          {"hiredis fresh connection", [&] { return tessary::bench::hiredis_fresh_command(data_target, mget) == 1000; }});
  if (wanted("lrange")) compare("LRANGE of 1,000 items of 2,090 bytes (2 MB), connect to close", false,
          json_read("LRANGE", {list, "0", "999"}), 1000,
          {"hiredis fresh connection",
           [&] { return tessary::bench::hiredis_fresh_command(data_target, {"LRANGE", list, "0", "999"}) == 1000; }});
  if (wanted("scan")) compare("SCAN page (COUNT 100) of 100 keys with TYPE and TTL of each, connect to close", true,
          json_read("SCAN", {}), 100,
          {"hiredis fresh connection, TYPE and TTL pipelined",
           [&] { return tessary::bench::hiredis_fresh_scan_page(scan_target) == 100; }});

  std::vector<std::string> del{"DEL", list};
  del.insert(del.end(), mget_keys.begin(), mget_keys.end());
  data_db.command(del);
  std::vector<std::string> scan_del{"DEL"};
  scan_del.insert(scan_del.end(), scan_keys.begin(), scan_keys.end());
  scan_db.command(scan_del);
  if (baseline) baseline->bridge->finish();
  ours.bridge->finish();
  return 0;
}
