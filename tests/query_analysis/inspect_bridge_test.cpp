#include <gtest/gtest.h>

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

TEST(InspectManualQueryBridge, AnswersAndRefusals) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  struct {
    Json args;
    const char* reply;
  } cases[] = {
      {{{"sql", "SELECT 1"}}, R"({"ok":"read"})"},
      {{{"sql", "DELETE FROM t WHERE id = 1"}}, R"({"ok":"review"})"},
      {{{"sql", "SELECT 1"}, {"source", nullptr}}, R"({"ok":"read"})"},
      {{{"sql", "ALTER TABLE t ADD COLUMN c int"}, {"source", "mysql"}}, R"({"ok":"review_ddl"})"},
      {{{"sql", "ALTER TABLE t ADD COLUMN c int"}, {"source", "postgres"}}, R"({"ok":"review"})"},
      {{{"sql", "SELECT md5(x) FROM t"}, {"source", "postgres"}}, R"({"ok":"review"})"},
      {{{"sql", "INSERT INTO t VALUES (1)"}, {"source", "snowflake"}},
       R"({"ok":"review_nontransactional"})"},
      {{{"sql", "SELECT 1"}, {"source", "bigquery"}}, R"({"ok":"read"})"},
      {{{"sql", "INSERT INTO t VALUES (1)"}, {"source", "libsql"}},
       R"({"err":"Writes, DDL, administration and unknown statements are blocked."})"},
      {{{"sql", "INSERT INTO t VALUES (1)"}, {"source", "trino"}},
       R"({"err":"Writes, DDL, administration and unknown statements are blocked."})"},
      {{{"sql", "SELECT 1; SELECT 2"}, {"source", "postgres"}},
       R"({"err":"Run one statement at a time."})"},
      {{{"sql", "COPY t TO STDOUT"}},
       R"({"err":"This manual client supports queries, INSERT, UPDATE, DELETE and transactional table/index DDL. Session commands, COPY and transaction SQL are not supported."})"},
  };
  for (auto& c : cases) {
    Json r = b.call("inspect_manual_query", c.args);
    r.erase("id");
    EXPECT_EQ(r.dump(), c.reply) << c.args.dump();
  }
  // Arguments are read before any classification.
  EXPECT_TRUE(b.call("inspect_manual_query", Json::object()).contains("err"));
  EXPECT_TRUE(b.call("inspect_manual_query", Json{{"sql", "SELECT 1"}, {"source", "Postgres"}})
                  .contains("err"));
  EXPECT_EQ(b.finish(), 0);
}
