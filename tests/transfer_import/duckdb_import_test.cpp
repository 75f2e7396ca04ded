// DuckDB import targets: the description and the writes through tessary-bridge (a constraint
// failure with its record, a cancel during a long import, names that need quoting), and in
// process the cancel before the worker, the time budget on a fast clock and a record of another
// width. After every job the file opens at once through a read-only connection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "support/duckdb_file.hpp"
#include "transfer_import/import_bridge.hpp"
#include "transfer_import/rows_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using tt::mappings;

namespace {

constexpr const char* kSetup =
    "CREATE TABLE ok (i INTEGER NOT NULL, v VARCHAR, d DECIMAL(18,3), t TIMESTAMP WITH TIME ZONE);"
    "CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER NOT NULL, note VARCHAR);"
    "CREATE TABLE \"we`ird\"\"t\\x\" (\"c`o\"\"l\\1\" VARCHAR, v VARCHAR);"
    "CREATE VIEW ok_view AS SELECT i FROM ok;"
    "CREATE TABLE times (id INTEGER, t TIME);"
    "CREATE TABLE blobs (id INTEGER, b BLOB);"
    "CREATE TABLE lists (id INTEGER, l INTEGER[]);";

Json duck_json(const std::string& file, bool read_only = false) {
  return Json{{"source", "duckdb"}, {"host", ""},     {"port", 0},    {"database", file},
              {"user", ""},         {"password", ""}, {"tls", false}, {"readOnly", read_only}};
}

class DuckdbImport : public tt::ImportBridge {
 protected:
  void SetUp() override {
    tt::ImportBridge::SetUp();
    file_ = (dir_ / "shop.duckdb").string();
    tt::make_duckdb_file(file_, kSetup);
  }
  // The first cell of `sql` read through a read-only connection of its own, or the error.
  std::string read_only_scalar(const std::string& sql) {
    const std::string id = connect(duck_json(file_, true));
    Json r = bridge_->call("execute_read_query", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}});
    EXPECT_TRUE(bridge_->call("disconnect_postgres", {{"connectionId", id}}).contains("ok"));
    if (!r.contains("ok")) return r.dump();
    return r["ok"]["rows"][0][0].get<std::string>();
  }
  std::string file_;
};

}  // namespace

TEST_F(DuckdbImport, DescribesOrdinaryTablesOfSupportedTypes) {
  const std::string id = connect(duck_json(file_));
  answer(file("ok.csv", "i\n1\n"));
  Json ok = open(id, "main", "ok");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["eligible"], true);
  EXPECT_EQ(ok["ok"]["columns"].dump(),
            R"j([{"name":"i","dataType":"INTEGER","nullable":false,"generated":false,"identity":false},)j"
            R"j({"name":"v","dataType":"VARCHAR","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"d","dataType":"DECIMAL(18,3)","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"t","dataType":"TIMESTAMP WITH TIME ZONE","nullable":true,"generated":false,"identity":false}])j");
  EXPECT_TRUE(bridge_->call("transfer_import_discard", {{"token", ok["ok"]["token"]}}).contains("ok"));
  struct Case {
    const char* table;
    const char* reason;
  };
  const Case refused[] = {
      {"ok_view", "Atomic mapped import requires an ordinary DuckDB table."},
      {"times", "This table contains unsupported import types; use reviewed SQL."},
      {"blobs", "This table contains unsupported import types; use reviewed SQL."},
      {"lists", "This table contains unsupported import types; use reviewed SQL."},
  };
  for (const auto& c : refused) {
    Json r = open(id, "main", c.table);
    EXPECT_EQ(r["ok"]["eligible"], false) << c.table << r.dump();
    EXPECT_EQ(r["ok"]["reason"], c.reason) << c.table;
  }
  EXPECT_TRUE(bridge_->call("disconnect_postgres", {{"connectionId", id}}).contains("ok"));
  EXPECT_EQ(open(connect(duck_json(file_, true)), "main", "ok")["ok"]["reason"], "This connection is immutable.");
}

TEST_F(DuckdbImport, WritesAllOrNothingAndReleasesTheFile) {
  const std::string id = connect(duck_json(file_));
  const Json id_qty_note = mappings({{0, "id"}, {1, "qty"}, {2, "note"}});
  const std::string job = start_job(open_file(id, "items", "id,qty,note\n1,10,a\n2,20,\"b,\"\n3,30,NULL\n", "main"),
                                    id_qty_note, "NULL");
  EXPECT_EQ(wait_final(job).dump(), R"({"jobId":")" + job + R"(","status":"completed","rows":"3"})");
  EXPECT_EQ(read_only_scalar("SELECT string_agg(id || ':' || qty || ':' || coalesce(note, '-'), ' ' ORDER BY id) FROM items"),
            "1:10:a 2:20:b, 3:30:-");
  EXPECT_TRUE(bridge_->call("execute_manual_query", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                      {"sql", "DELETE FROM items"}, {"mode", "commit"}})
                  .contains("ok"));

  Json s = wait_final(start_job(open_file(id, "items", "id,qty,note\n1,1,a\n2,2,b\n3,NULL,c\n4,4,d\n", "main"),
                                id_qty_note, "NULL"));
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["errorRow"], 4) << s.dump();
  EXPECT_NE(s["message"].get<std::string>().find("Import failed after processing 2 rows; all changes were rolled back."),
            std::string::npos);
  EXPECT_EQ(read_only_scalar("SELECT count(*) FROM items"), "0");
  // A value its column's type refuses: the sentence names the row and the column.
  s = wait_final(start_job(open_file(id, "items", "id,qty,note\n1,1,a\n2,two,b\n", "main"), id_qty_note));
  EXPECT_EQ(s["message"], "Import failed after processing 1 rows; all changes were rolled back. Row 3, column qty: "
                          "DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.");
  EXPECT_EQ(s["errorRow"], 3);
  EXPECT_EQ(read_only_scalar("SELECT count(*) FROM items"), "0");

  // Names with a backtick, a double quote and a backslash.
  const std::string weird = "we`ird\"t\\x";
  const std::string quoted = start_job(open_file(id, weird, "a,b\n\"it's\\\",'); DROP TABLE items; --\n", "main"),
                                       mappings({{0, "c`o\"l\\1"}, {1, "v"}}));
  EXPECT_EQ(wait_final(quoted)["status"], "completed");
  EXPECT_EQ(read_only_scalar("SELECT \"c`o\"\"l\\1\" || '|' || v FROM \"we`ird\"\"t\\x\""), "it's\\|'); DROP TABLE items; --");

  // A cancel during a long import interrupts it; nothing stays.
  std::string big = "id,qty,note\n";
  for (int i = 1; i <= 10000; ++i) big += std::to_string(i) + "," + std::to_string(i) + ",n\n";
  const std::string long_job = start_job(open_file(id, "items", big, "main"), id_qty_note);
  wait_rows(long_job, 50);
  EXPECT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", long_job}}).contains("ok"));
  s = wait_final(long_job);
  EXPECT_EQ(s["status"], "cancelled") << s.dump();
  EXPECT_EQ(read_only_scalar("SELECT count(*) FROM items"), "0");
  EXPECT_TRUE(no_copy_left());
}

namespace {

struct ClockSpeed {
  ~ClockSpeed() { runtime::test_clock::set_speed(1); }
};

// Each record takes 20 ms to read, so an import of many of them outlasts a fast clock's budget.
class SlowRows final : public sources::ImportRowSource {
 public:
  std::expected<void, sources::ImportRowFailure> open() override { return {}; }
  std::expected<std::optional<sources::ImportRow>, sources::ImportRowFailure> next() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (n_ == 1000) return std::optional<sources::ImportRow>();
    text_ = std::to_string(++n_);
    return std::optional(sources::ImportRow{n_ + 1, {&text_, &text_}});
  }
  bool file_holds_nul() const override { return false; }

 private:
  std::uint64_t n_ = 0;
  std::string text_;
};

}  // namespace

TEST(DuckdbImportWriter, CancelBeforeTheWorkerBudgetAndWidth) {
  tt::TempDir dir;
  const std::string path = (dir.path() / "w.duckdb").string();
  tt::make_duckdb_file(path, "CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER NOT NULL);");
  wire::ConnectionInput in;
  in.source = wire::Source::kDuckdb;
  in.database = path;
  wire::ConnectionInput read_only = wire::clone_connection_input(in);
  read_only.read_only = true;
  const auto slot = sources::connector_for(wire::Source::kDuckdb)->import_target;
  ASSERT_TRUE(slot);
  auto target = slot->describe({in, "main", "items"});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[1]}};
  auto count = [&] {
    auto lease = sources::open_duckdb_connection(read_only);
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return std::string();
    std::atomic<bool> no{false};
    auto r = sources::execute_duckdb_statement(*lease->connection(), "SELECT count(*) FROM items", {}, 1, 1024, no);
    return r ? r->rows.at(0).at(0).value_or("NULL") : r.error();
  };

  // A cancel before the worker starts: no file is opened, so nothing is begun or rolled back.
  {
    int opened = 0;
    sources::set_duckdb_open_seam([&](const std::string&) { ++opened; });
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}});
    auto signal = runtime::make_cancel_signal();
    signal.trigger.fire();
    const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
    sources::set_duckdb_open_seam(nullptr);
    EXPECT_EQ(outcome.end, sources::ImportEnd::kCancelled);
    EXPECT_EQ(outcome.rows, 0u);
    EXPECT_EQ(opened, 0);
  }
  // The budget spent on a fast clock: failed with the time-out sentence, never cancelled.
  {
    ClockSpeed speed;
    SlowRows rows;
    auto signal = runtime::make_cancel_signal();
    auto request = tt::import_request(in, *target, maps, rows, signal.watcher);
    auto running = std::async(std::launch::async, [&] { return slot->write(request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime::test_clock::set_speed(1000);
    const auto outcome = running.get();
    runtime::test_clock::set_speed(1);
    EXPECT_EQ(outcome.end, sources::ImportEnd::kFailed);
    EXPECT_EQ(outcome.message, "DuckDB import timed out before commit; no changes were applied.");
    EXPECT_EQ(count(), "0");
  }
  // A record of another width (the feature's reader refuses it) fails with its own number.
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
    rows.fail_at(4, {"Row 6 has 2 fields; expected 3.", 6, true});
    auto signal = runtime::make_cancel_signal();
    const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
    EXPECT_EQ(outcome.end, sources::ImportEnd::kFailed);
    EXPECT_EQ(outcome.message, "Row 6 has 2 fields; expected 3.");
    EXPECT_EQ(outcome.error_row, 6u);
    EXPECT_EQ(count(), "0");
  }
}
