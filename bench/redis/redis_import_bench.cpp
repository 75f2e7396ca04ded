// Redis imports through tessary-bridge (the review of a dump file, then its apply: a tracked
// query, a connection of its own with AUTH, SELECT and PING, one awaited RESTORE per key, TIME
// before each that expires, the outcome) interleaved with redis-cli sending the same RESTORE
// commands one at a time from a file on a fresh connection; min and median of each path and
// Tessary's ratio.
//   - 1,000 keys: strings of 1 KiB, half of them with an expiry an hour away.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/redis_import_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/connectors.hpp"
#include "platform/process.hpp"
#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/text_helpers.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/redis_admin.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

// Database indexes of this benchmark: the keys are made in one and restored into the other,
// which is emptied before every path's round.
constexpr int kSourceDb = 1;
constexpr int kTargetDb = 8;
constexpr int kKeys = 1000;

// A redis-cli argument: double-quoted, every byte as \xHH.
std::string cli_bytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string host = service_env("REDIS_HOST");
  const std::string port = service_env("REDIS_PORT");
  const std::string password = service_env("REDIS_PASSWORD");
  auto source = tessary::bench::redis_admin(kSourceDb);
  auto target = tessary::bench::redis_admin(kTargetDb);
  source.command({"FLUSHDB"});

  Json dump = Json::array();
  std::string commands;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "bench-import:" + std::to_string(i);
    std::string value(1024, static_cast<char>('a' + i % 26));
    if (!source.command({"SET", key, value})) return 1;
    if (i % 2 && !source.command({"PEXPIRE", key, "3600000"})) return 1;
    auto payload = source.command({"DUMP", key});
    auto expiry = source.command({"PEXPIRETIME", key});
    if (!payload || !expiry) return 1;
    const std::string at = std::to_string(expiry->integer);
    dump.push_back({{"format", "tessary-redis-dump-v1"}, {"keyHex", tessary::sources::lower_hex(key)},
                    {"dumpHex", tessary::sources::lower_hex(payload->text)}, {"expiresAtMs", at}});
    commands += "RESTORE " + cli_bytes(key) + " " + (at == "-1" ? "0" : at) + " " + cli_bytes(payload->text) +
                (at == "-1" ? "" : " ABSTTL") + "\n";
  }
  source.command({"FLUSHDB"});

  tessary::testing::TempDir dir;
  const auto file = dir.path() / "keys.json";
  std::ofstream(file) << dump.dump();
  const auto script = dir.path() / "restore.txt";
  std::ofstream(script) << commands;

  BridgeProcess bridge(BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto id = tessary::bench::open_bridge_connection(
      bridge, Json{{"source", "redis"}, {"host", host}, {"port", std::stoi(port)}, {"database", std::to_string(kTargetDb)},
                   {"user", ""}, {"password", password}, {"tls", false}, {"caCertificate", nullptr},
                   {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}});
  if (!id) return 1;

  std::vector<TimedPath> paths;
  paths.push_back(tessary::bench::bridge_path("tessary redis_import_open + apply", bridge, [&] {
    target.command({"FLUSHDB"});
    bridge.send_line(Json{{"dialogAnswer", file.string()}}.dump());
    Json review = bridge.call("redis_import_open", {{"connectionId", *id}});
    if (!review.contains("ok") || !review["ok"].is_object()) return false;
    Json r = bridge.call("redis_import_apply", {{"token", review["ok"]["token"]}, {"queryId", tessary::runtime::new_uuid_v4()}});
    const bool ok = r.contains("ok") && r["ok"]["inserted"] == kKeys;
    if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
    return ok;
  }));
  paths.push_back({"redis-cli, the same RESTORE commands one at a time", [&] {
    target.command({"FLUSHDB"});
    tessary::platform::SpawnOptions o;
    o.pipe_stdin = true;
    auto cli = tessary::platform::ChildProcess::spawn(
        "redis-cli", {"-h", host, "-p", port, "-a", password, "--no-auth-warning", "-n", std::to_string(kTargetDb)}, o);
    if (!cli) return false;
    {
      auto in = cli->take_stdin();
      std::size_t at = 0;
      while (at < commands.size()) {
        const ssize_t n = ::write(in.get(), commands.data() + at, commands.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
    }
    cli->wait();
    auto size = target.command({"DBSIZE"});
    return size && size->integer == kKeys;
  }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("1,000 keys restored one at a time, file to outcome", rounds, paths);
  target.command({"FLUSHDB"});
  bridge.finish();
  return 0;
}
