// ask_records over a full store: 2,000 records of 500 answered runs (approval with its planning
// request, plan, execution start and outcome), read, parsed, their 500 plans checked again and
// every record reduced to the keys the view shows; beside SQLite's own reading of the same 2,000
// payloads (the same statement, each payload's text handed over, nothing parsed) and SQLite
// checking each payload with its own JSON reader. The reading of the records alone
// (load_ai_events: every payload parsed as JSON) is timed beside them.
//   build/bench/ask_records_bench [rounds]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ask/answers/answers.hpp"
#include "connections/registry.hpp"
#include "sqlite/sqlite.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using Json = nlohmann::ordered_json;

// Fills a temporary workspace database with generated runs, then times four ways of going through
// the same stored payloads. Three handles reach the one file: the workspace store behind the
// registry, a short-lived writer that inserts everything in one transaction, and a read-only
// SQLite handle for the two plain SQL paths. The writer has committed and closed before the
// read-only handle is opened. Every path checks its own count of 2,000, so a short read is
// reported as a failure and not as a fast time.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::testing::TempDir dir;
  const auto path = dir / "workspace.sqlite";
  auto store = tessary::workspace::open_workspace_db(path);
  if (!store) return 1;
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  {
    auto db = tessary::sqlite::Database::open(path.string(), tessary::sqlite::open_flags::kReadWrite);
    // One transaction spans all 2,000 inserts; without it SQLite would commit after each row,
    // which makes the filling far slower.
    if (!db || !db->exec("BEGIN")) return 1;
    auto st = db->prepare("INSERT INTO ai_events(run_id,payload) VALUES (?1,?2)");
    std::string columns;
    // Each piece ends with a comma. The last one is cut off below before the brackets are added,
    // since a trailing comma is not valid JSON.
    for (int c = 0; c < 40; ++c) columns += "[\"main\",\"orders\",\"column_" + std::to_string(c) + "\",\"INTEGER\",\"YES\"],";
    for (int r = 0; r < 500; ++r) {
      const std::string run = "run-" + std::to_string(r);
      Json user = {{"question", "total of column_3 by month " + std::to_string(r)}, {"columns", Json::parse("[" + columns.substr(0, columns.size() - 1) + "]")}};
      // In nlohmann's brace lists, a list made up of pairs that each begin with a string becomes
      // an object, and other lists become arrays: {"main.orders"} is an array of one string. Empty
      // arrays are spelled Json::array() because bare braces would give null. The user message is
      // dumped first, so it sits in the payload as escaped text and not as nested JSON.
      Json approved = {{"provider", "compatible"}, {"source", "sqlite"}, {"requestedModel", "m"}, {"question", user["question"]},
                       {"database", "/x/shop.sqlite"}, {"conversationId", nullptr}, {"connectionKey", "SQLite::0//x/shop.sqlite/"},
                       {"connectionId", "c"}, {"knowledgeRefs", Json::array()}, {"endpoint", "http://127.0.0.1:9/v1/chat/completions"},
                       {"payload", {{"model", "m"}, {"messages", Json::array({{{"role", "system"}, {"content", std::string(6000, 's')}},
                                                                             {{"role", "user"}, {"content", user.dump()}}})}}},
                       {"schemaHash", std::string(64, 'a')}, {"parentRunId", nullptr}, {"correction", nullptr},
                       {"schemaTables", {"main.orders"}}, {"schemaSelection", nullptr}, {"knowledgeUsed", Json::array()},
                       {"knowledgeSkipped", Json::array()}};
      // The parts of the plan refer to each other. The aliases month and total are the chart's x
      // and y, orders is the count column, and the reporting period repeats the bounds in WHERE,
      // with 2025-01-01 excluded by both. Renaming an alias or moving a date means changing both
      // places.
      Json plan = {{"sql", "SELECT strftime('%Y-%m', created_at) AS month, sum(column_3) AS total, count(*) AS orders FROM "
                           "orders WHERE created_at >= '2024-01-01' AND created_at < '2025-01-01' GROUP BY 1 ORDER BY 1"},
                   {"explanation", "Totals per month."}, {"assumptions", {"Calendar months."}}, {"clarification", nullptr},
                   {"visualization", {{"kind", "line"}, {"title", "Total"}, {"x", "month"}, {"y", "total"}}},
                   {"analytics", {{"reportingPeriod", {{"start", "2024-01-01"}, {"endExclusive", "2025-01-01"}, {"timeZone", nullptr}}},
                                  {"currencies", Json::array()}, {"coverage", Json::array()}, {"countColumns", {"orders"}}}}};
      // One run gives four records, so 500 runs give the 2,000 that the paths count. The values of
      // "at" repeat in every run; the run id tells the runs apart, and seq orders the rows.
      const Json records[] = {
          {{"runId", run}, {"at", 1}, {"kind", "approved"}, {"data", approved}},
          {{"runId", run}, {"at", 2}, {"kind", "generated"}, {"data", {{"plan", plan}, {"usage", nullptr}}}},
          {{"runId", run}, {"at", 3}, {"kind", "query_started"}, {"data", {{"queryId", "q-" + run}}}},
          {{"runId", run}, {"at", 4}, {"kind", "query_completed"},
           {"data", {{"queryId", "q-" + run}, {"snapshotSaved", true}, {"returnedRows", 12}, {"failureCode", nullptr},
                     {"failureKind", nullptr}, {"correctionEligible", false}}}}};
      for (const auto& rec : records) {
        // Parameter 1 is the run id, which the payload also carries, and parameter 2 is the
        // payload. The reset readies the statement for the next record. The chain stops at the
        // first failure, including a statement that was never prepared, and the program ends
        // before COMMIT.
        if (!st || !st->bind(1, run) || !st->bind(2, rec.dump()) || !st->step() || !st->reset()) return 1;
      }
    }
    // Other connections cannot see the rows until this commit. At the end of the block the
    // statement is destroyed before the database, the reverse of their declaration.
    if (!db->exec("COMMIT")) return 1;
  }

  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  std::vector<tessary::bench::TimedPath> paths;
  paths.push_back({"ask_records", [&] {
                     auto records = tessary::ask::ask_records(*registry);
                     // The count is checked as well as the error, and the message tells the two
                     // cases apart.
                     if (!records || records->size() != 2000) {
                       std::fprintf(stderr, "%s\n", records ? "wrong count" : records.error().c_str());
                       return false;
                     }
                     return true;
                   }});
  paths.push_back({"load_ai_events alone", [&] {
                     // Reads through the same store that the registry was created on, without
                     // going through the registry.
                     auto records = tessary::ask::load_ai_events(**store);
                     return records && records->size() == 2000;
                   }});
  paths.push_back({"sqlite3 reading the payloads", [&] {
                     sqlite3_stmt* st = nullptr;
                     // The statement is prepared and finalised in every round, so both are part of
                     // the measured time.
                     if (sqlite3_prepare_v2(raw, "SELECT payload FROM ai_events ORDER BY seq DESC LIMIT 2000", -1, &st, nullptr) !=
                         SQLITE_OK)
                       return false;
                     std::size_t rows = 0, bytes = 0;
                     while (sqlite3_step(st) == SQLITE_ROW) {
                       bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
                       // Adds 1 for a payload with text and 0 for NULL, so a NULL payload would
                       // make the count fall short of 2,000.
                       rows += sqlite3_column_text(st, 0) != nullptr;
                     }
                     sqlite3_finalize(st);
                     return rows == 2000 && bytes > 0;
                   }});
  // The same payloads parsed by SQLite's own JSON reader (each one checked whole).
  paths.push_back({"sqlite3 parsing the payloads (json_valid)", [&] {
                     sqlite3_stmt* st = nullptr;
                     // json_valid gives 1 for well-formed JSON, so a single malformed payload
                     // leaves the sum at 1,999 and fails the path.
                     if (sqlite3_prepare_v2(raw, "SELECT json_valid(payload) FROM ai_events ORDER BY seq DESC LIMIT 2000", -1,
                                            &st, nullptr) != SQLITE_OK)
                       return false;
                     std::size_t valid = 0;
                     while (sqlite3_step(st) == SQLITE_ROW) valid += sqlite3_column_int(st, 0) == 1;
                     sqlite3_finalize(st);
                     return valid == 2000;
                   }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("ask_records over 2,000 records (500 plans)", rounds, paths);
  // Closed only after the last round, as two paths use this handle. Each of them finalises its
  // statement, without which sqlite3_close would refuse with SQLITE_BUSY.
  sqlite3_close(raw);
  return 0;
}
