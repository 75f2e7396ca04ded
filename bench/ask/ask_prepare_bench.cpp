// ask_prepare over a captured schema of 5,000 tables of 20 columns with three tables mentioned:
// the request checks, the scope, the conversation and knowledge reads, the routing over every
// table's words, the hashes, the budget loop and the pending ask (dropped again), beside
// nlohmann::json writing the same rows once.
//   build/bench/ask_prepare_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ask/ask.hpp"
#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using Json = nlohmann::ordered_json;

// Sets up a workspace in a temporary directory holding one live SQLite connection and a generated
// schema, then times two closures over that state. The connection, its schema and the request are
// tied together by the id "c". Both closures capture by reference, so the registry, the ask state,
// the request and the schema have to outlive the rounds. A set-up step that reports failure ends
// the program with 1 before anything is timed.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir / "workspace.sqlite");
  if (!store) return 1;
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  tessary::wire::ConnectionInput input;
  input.source = tessary::wire::Source::kSqlite;
  // Nothing in this function creates shop.sqlite: the schema comes from the loop below, not from
  // reading a database.
  input.database = (dir / "shop.sqlite").string();
  auto live = std::make_shared<tessary::connections::LiveConnection>();
  live->input = input;
  if (!registry->insert_live_connection("c", live)) return 1;
  tessary::connections::CapturedSchema schema;
  for (int t = 0; t < 5000; ++t) {
    for (int c = 0; c < 20; ++c) {
      // The cells are schema, table, column, type and nullability. Rows of one table are adjacent,
      // from main.table_0.column_0 to main.table_4999.column_19, 100,000 in all.
      schema.result.rows.push_back({std::string("main"), "table_" + std::to_string(t), "column_" + std::to_string(c),
                                    std::string("INTEGER"), std::string("YES")});
    }
  }
  // Taken only once the loop has ended, so that it covers the complete set of rows.
  schema.fingerprint = *tessary::connections::schema_fingerprint(schema.result.rows);
  // Passed without std::move, because the JSON path below still reads schema.result.rows.
  if (!registry->set_captured_schema("c", schema)) return 1;
  tessary::ask::AskState state;
  tessary::wire::AskRequest request;
  request.connection_id = "c";
  request.provider = "compatible";
  request.model = "m";
  request.base_url = "http://127.0.0.1:9/v1";
  request.question = "total of column_3 by table_42, table_420 and table_4242";
  // table_42 is also the beginning of table_420 and table_4242, so the three are distinct only
  // when whole names are compared.
  request.mentions = {"main.table_42", "main.table_420", "main.table_4242"};

  std::vector<tessary::bench::TimedPath> paths;
  paths.push_back({"ask_prepare", [&] {
                     auto preview = tessary::ask::ask_prepare(*registry, state, request);
                     if (!preview) {
                       std::fprintf(stderr, "%s\n", preview.error().c_str());
                       return false;
                     }
                     // Each round starts with no pending approvals, so the map does not grow from
                     // round to round. The lock and the clear fall inside the timed closure.
                     auto approvals = state.approvals.lock();
                     if (!approvals) return false;
                     (*approvals)->clear();
                     return true;
                   }});
  paths.push_back({"nlohmann::json writing the rows", [&] {
                     Json rows = Json::array();
                     for (const auto& row : schema.result.rows) {
                       Json cells = Json::array();
                       // A cell without a value is written as JSON null.
                       for (const auto& cell : row) cells.push_back(cell ? Json(*cell) : Json());
                       rows.push_back(std::move(cells));
                     }
                     // Testing the dumped text gives the serialised result a use and the path its
                     // success value.
                     return !rows.dump().empty();
                   }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("ask_prepare over 5,000 tables x 20 columns, three mentioned", rounds, paths);
  return 0;
}
