// MongoDB imports through tessary-bridge (the review of the file, then its apply: a tracked query, a
// client with its ping, one awaited insert per document, the outcome) interleaved with the
// official Node.js driver awaiting one insertOne per document of the same file on a fresh client,
// on the same in-test server; min and median of each path and Tessary's ratio.
//   - 1,000 documents of about 4 KiB (4 MiB in all).
// Each path reads and parses the file too: the bridge's review, the driver's EJSON.parse.
// Needs a built bridge and node with bench/mongodb's and tests/mongo_server's packages:
//   build-rel/bench/mongodb_import_bench [ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "runtime/uuid.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  // A server of its own: the peer and the bridge read it alone, without TLS or a login.
  tessary::testing::mongo::MongoServer server(tessary::testing::mongo::ServerOptions{});
  tessary::testing::TempDir dir;
  // No _id: each path's inserts get fresh ones; each round writes into a new collection.
  Json docs = Json::array();
  for (int i = 0; i < kDocuments; ++i) {
    docs.push_back({{"n", {{"$numberInt", std::to_string(i)}}},
                    {"name", "document " + std::to_string(i)},
                    {"body", std::string(4100, static_cast<char>('a' + i % 26))}});
  }
  const auto file = dir.path() / "docs.json";
  std::ofstream(file) << docs.dump();

  BridgeProcess bridge(BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto id = tessary::bench::open_bridge_connection(bridge, server.input_json("bench"));
  if (!id) return 1;
  tessary::bench::NodePeer peer(tessary::testing::source_dir() + "/bench/mongodb/insert_peer.mjs",
                               {std::to_string(server.port()), "bench", "peer", file.string()});
  std::vector<TimedPath> paths;
  int round = 0;
  TimedPath timed = tessary::bench::bridge_path("tessary mongo_import_open + apply", bridge, [&] {
    bridge.send_line(Json{{"dialogAnswer", file.string()}}.dump());
    Json review = bridge.call("mongo_import_open", {{"connectionId", *id}, {"collection", "ours" + std::to_string(round++)}});
    if (!review.contains("ok") || !review["ok"].is_object()) return false;
    Json r = bridge.call("mongo_import_apply", {{"token", review["ok"]["token"]}, {"queryId", tessary::runtime::new_uuid_v4()}});
    const bool ok = r.contains("ok") && r["ok"]["inserted"] == kDocuments;
    if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
    return ok;
  });
  paths.push_back(std::move(timed));
  paths.push_back({"node mongodb driver, fresh client, one awaited insertOne per document",
                   [&] { return peer.round() == kDocuments; }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("1,000 documents (4 MiB) inserted one at a time, review to outcome", rounds, paths);
  bridge.finish();
  return 0;
}
