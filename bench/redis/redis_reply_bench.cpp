// How fast our RESP client takes in a large reply, in MB/s, beside redis-cli doing the same:
//   - from memory, in 64 KiB pieces as a socket hands them over, a list reply of 1.2 MB and of
//     12 MB (the same speed at both sizes shows the parse is linear in the reply);
//   - from the test server over one connection: GET of a 12 MB string and LRANGE of a 12 MB
//     list of 100,000 items, beside `redis-cli -r N` running the same command N times in one
//     process (its output read and dropped).
// Needs the test services:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/redis_reply_bench [N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

using tessary::sources::redis::ByteStream;
using tessary::sources::redis::ClientError;
using tessary::sources::redis::ClientErrorKind;
using tessary::sources::redis::RedisConnection;
using tessary::testing::service_env;

namespace {

constexpr int kListDb = 8;  // the benchmarks' database; its keys are removed at the end
constexpr std::size_t kItems = 100'000;
constexpr std::size_t kItemBytes = 120;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Answers every command with the same reply, handed out in pieces of at most 64 KiB.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(const std::string& reply) : reply_(reply) {}
  std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) override {
    if (at_ >= reply_.size()) return std::unexpected(ClientError{ClientErrorKind::kIo, {}});
    std::size_t n = std::min({size, std::size_t{65536}, reply_.size() - at_});
    reply_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }
  std::expected<void, ClientError> write_all(std::string_view) override {
    at_ = 0;
    return {};
  }

 private:
  const std::string& reply_;
  std::size_t at_ = 0;
};

std::string list_reply(std::size_t items) {
  std::string item(kItemBytes, 'x');
  std::string out = "*" + std::to_string(items) + "\r\n";
  for (std::size_t i = 0; i < items; ++i) out += "$" + std::to_string(kItemBytes) + "\r\n" + item + "\r\n";
  return out;
}

void print_row(const char* path, double mb, double secs) {
  std::printf("%-52s %8.1f MB %8.3f s %9.1f MB/s\n", path, mb, secs, mb / secs);
}

// `redis-cli -r n <command>`: seconds, its output read and dropped; -1 on failure.
double time_cli(const std::vector<std::string>& args) {
  using tessary::platform::ChildProcess;
  const auto started = std::chrono::steady_clock::now();
  auto child = ChildProcess::spawn("redis-cli", args, {.pipe_stdout = true});
  if (!child) return -1;
  auto out = child->take_stdout();
  std::vector<char> buf(1 << 20);
  while (::read(out.get(), buf.data(), buf.size()) > 0) {
  }
  int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;

  std::printf("%-52s %11s %10s %14s\n", "path", "reply", "time", "speed");
  for (std::size_t items : {kItems / 10, kItems}) {
    const std::string reply = list_reply(items);
    RedisConnection c(std::make_unique<MemoryStream>(reply));
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = c.command({"LRANGE", "l", "0", "-1"});
      if (!r || r->items.size() != items) {
        std::fprintf(stderr, "memory parse failed\n");
        return 1;
      }
    }
    const std::string label = "tessary client, from memory, " + std::to_string(items) + " items";
    print_row(label.c_str(), n * reply.size() / 1e6, seconds_since(started));
  }

  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kRedis;
  in.host = service_env("REDIS_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("REDIS_PORT")));
  in.database = std::to_string(kListDb);
  in.password = service_env("REDIS_PASSWORD");
  auto c = tessary::sources::redis::connect_redis(in, nullptr);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  const std::string prefix = "tessary-bench:" + tessary::runtime::new_uuid_v4() + ":";
  const std::string str = prefix + "string", list = prefix + "list";
  const std::string value(kItems * kItemBytes, 'v');
  if (!c->command({"SET", str, value})) return 1;
  for (std::size_t i = 0; i < kItems; i += 10'000) {
    std::vector<std::string> rpush{"RPUSH", list};
    for (std::size_t k = 0; k < 10'000; ++k) rpush.push_back(std::string(kItemBytes, 'x'));
    if (!c->command(rpush)) return 1;
  }

  setenv("REDISCLI_AUTH", service_env("REDIS_PASSWORD").c_str(), 1);
  struct Read {
    const char* what;
    std::vector<std::string> command;
    double mb;
  } reads[] = {
      {"GET of a 12 MB string", {"GET", str}, value.size() / 1e6},
      {"LRANGE of 100,000 items (12 MB)", {"LRANGE", list, "0", "-1"}, list_reply(kItems).size() / 1e6},
  };
  for (const auto& r : reads) {
    (void)c->command(r.command);  // warm
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!c->command(r.command)) return 1;
    }
    const double ours = seconds_since(started);
    std::vector<std::string> args = {"--no-auth-warning", "-h", in.host, "-p", std::to_string(in.port),
                                     "-n", std::to_string(kListDb), "-r", std::to_string(n)};
    args.insert(args.end(), r.command.begin(), r.command.end());
    const double cli = time_cli(args);
    std::printf("%s, %d reads\n", r.what, n);
    print_row("tessary client, one connection", n * r.mb, ours);
    if (cli > 0) {
      print_row("redis-cli -r N (one process, output dropped)", n * r.mb, cli);
      std::printf("ratio tessary/redis-cli (time): %.2f\n", ours / cli);
    }
  }
  c->command({"DEL", str, list});
  return 0;
}
