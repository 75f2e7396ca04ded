// MongoDB reads through tessary-bridge (connect with its ping, the find with its limit probe,
// cells and columns, the JSON reply written and piped, timed until it has arrived) interleaved
// with the official Node.js driver running the same find on the same in-test server on a fresh
// client and rendering every cell as text; min and median of each path and Tessary's ratio.
//   - a find of 1,000 documents of 20 fields.
// Needs a built bridge and node with bench/mongodb's and tests/mongo_server's packages:
//   build-rel/bench/mongodb_read_bench [ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "sources/mongodb/mongo_server.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/node_peer.hpp"
#include "support/rounds.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::ordered_json;
using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;

namespace {

constexpr int kDocuments = 1000;
constexpr int kFields = 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // A server of its own: the peer and the bridge read it alone, without TLS or a login.
  tessary::testing::mongo::MongoServer server(tessary::testing::mongo::ServerOptions{});
  Json docs = Json::array();
  for (int i = 0; i < kDocuments; ++i) {
    Json d{{"_id", {{"$numberInt", std::to_string(i)}}}};
    for (int f = 1; f < kFields; ++f) {
      d["f" + std::to_string(f)] = f % 2 ? Json("value " + std::to_string(i * f)) : Json{{"$numberInt", std::to_string(f)}};
    }
    docs.push_back(std::move(d));
  }
  server.seed("bench", "docs", docs);

  tessary::testing::TempDir dir;
  BridgeProcess bridge(BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto id = tessary::bench::open_bridge_connection(bridge, server.input_json("bench"));
  if (!id) return 1;
  tessary::bench::NodePeer peer(tessary::testing::source_dir() + "/bench/mongodb/peer.mjs",
                               {std::to_string(server.port()), "bench", "docs", std::to_string(kDocuments)});
  const std::string find = R"({"collection":"docs","limit":1000})";
  std::vector<TimedPath> paths;
  paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", bridge, [&] {
    return tessary::bench::bridge_read(bridge, *id, find, kDocuments, kFields);
  }));
  paths.push_back({"node mongodb driver, fresh client, cells as text", [&] { return peer.round() == kDocuments; }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("find of 1,000 documents of 20 fields, connect to close", rounds, paths);
  bridge.finish();
  return 0;
}
