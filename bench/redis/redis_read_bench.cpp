// Redis reads through tessary-bridge (connect, AUTH, the command, rows, the JSON reply) beside
// redis-cli doing the same commands (one process per run, as a user would start it):
//   - LRANGE of 1,000 items;
//   - a SCAN page of COUNT 100 over 100 keys, then TYPE and TTL of every key listed (redis-cli:
//     one process for the SCAN, one fed the TYPE and TTL lines, each answered before the next).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/redis_read_bench [N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "lib/connectors.hpp"
#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

// Database indexes of this benchmark; it empties them of its own keys when it ends.
constexpr int kListDb = 8;
constexpr int kScanDb = 9;

// One redis-cli process; `input` goes to its standard input, its output is kept when asked.
bool run_cli(const std::vector<std::string>& args, const std::string& input, std::string* output) {
  using tessary::platform::ChildProcess;
  auto child = ChildProcess::spawn("redis-cli", args,
                                   {.pipe_stdin = !input.empty(), .pipe_stdout = output != nullptr});
  if (!child) return false;
  if (!input.empty()) {
    auto in = child->take_stdin();
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  if (output) {
    auto out = child->take_stdout();
    char buf[65536];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
  }
  int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class Ours, class Cli>
void compare(int n, const std::string& title, Ours&& ours, Cli&& cli) {
  ours();
  cli();
  double t_ours = tessary::bench::mean_ms(n, ours);
  double t_cli = tessary::bench::mean_ms(n, cli);
  std::printf("%s, mean of %d\n", title.c_str(), n);
  std::printf("%-40s %10s\n", "path", "ms");
  std::printf("%-40s %10.2f\n", "tessary-bridge execute_read_query (JSON)", t_ours);
  std::printf("%-40s %10.2f\n", "redis-cli", t_cli);
  std::printf("ratio tessary/redis-cli: %.2f\n\n", t_ours / t_cli);
}

tessary::sources::redis::RedisConnection admin(int db) {
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kRedis;
  in.host = service_env("REDIS_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("REDIS_PORT")));
  in.database = std::to_string(db);
  in.password = service_env("REDIS_PASSWORD");
  auto c = tessary::sources::redis::connect_redis(in, nullptr);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string host = service_env("REDIS_HOST");
  const std::string port = service_env("REDIS_PORT");
  const std::string prefix = "tessary-bench:" + tessary::runtime::new_uuid_v4() + ":";

  auto list_db = admin(kListDb);
  auto scan_db = admin(kScanDb);
  const std::string list = prefix + "list";
  std::vector<std::string> rpush{"RPUSH", list};
  for (int i = 0; i < 1000; ++i) rpush.push_back("item-" + std::to_string(i));
  std::vector<std::string> keys;
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 100; ++i) {
    keys.push_back(prefix + std::to_string(i));
    mset.insert(mset.end(), {keys.back(), "value-" + std::to_string(i)});
  }
  if (!list_db.command(rpush) || !scan_db.command(mset)) return 1;

  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto open = [&](int db) {
    Json input = {{"source", "redis"}, {"host", host}, {"port", std::stoi(port)},
                  {"database", std::to_string(db)}, {"user", ""},
                  {"password", service_env("REDIS_PASSWORD")}, {"tls", false},
                  {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                  {"readOnly", false}, {"managedProfile", nullptr}};
    auto opened = tessary::bench::open_bridge_connection(bridge, input);
    if (!opened) std::exit(1);
    return *opened;
  };
  const std::string list_conn = open(kListDb);
  const std::string scan_conn = open(kScanDb);
  auto read = [&](const std::string& conn, const std::string& text) {
    return bridge.call("execute_read_query", {{"connectionId", conn},
                                              {"queryId", tessary::runtime::new_uuid_v4()},
                                              {"sql", text}});
  };

  setenv("REDISCLI_AUTH", service_env("REDIS_PASSWORD").c_str(), 1);
  const std::vector<std::string> base = {"--no-auth-warning", "-h", host, "-p", port, "-n"};
  auto cli_args = [&](int db, std::vector<std::string> rest) {
    std::vector<std::string> a = base;
    a.push_back(std::to_string(db));
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };

  compare(
      n, "LRANGE of 1,000 items, connect to close",
      [&] {
        Json r = read(list_conn, R"({"command":"LRANGE","args":[")" + list + R"(","0","999"]})");
        return r.contains("ok") && r["ok"]["rows"].size() == 1000;
      },
      [&] { return run_cli(cli_args(kListDb, {"LRANGE", list, "0", "999"}), "", nullptr); });

  compare(
      n, "SCAN page (COUNT 100) of 100 keys with TYPE and TTL per key, connect to close",
      [&] {
        Json r = read(scan_conn, R"({"command":"SCAN"})");
        return r.contains("ok") && !r["ok"]["rows"].empty();
      },
      [&] {
        std::string page;
        if (!run_cli(cli_args(kScanDb, {"SCAN", "0", "COUNT", "100"}), "", &page)) return false;
        std::istringstream lines(page);
        std::string line, commands;
        std::getline(lines, line);  // the next cursor
        while (std::getline(lines, line)) {
          if (!line.empty()) commands += "TYPE " + line + "\nTTL " + line + "\n";
        }
        return run_cli(cli_args(kScanDb, {}), commands, nullptr);
      });

  list_db.command({"DEL", list});
  for (const auto& k : keys) scan_db.command({"DEL", k});
  bridge.finish();
  return 0;
}
