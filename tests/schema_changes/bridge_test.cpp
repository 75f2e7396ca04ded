// table_metadata, schema_change_preview and schema_change_apply through tessary-bridge against
// the test PostgreSQL server.
#include <gtest/gtest.h>

#include "sources/postgres/fresh_database.hpp"
#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using tt::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

// Writes the connection keys out by hand, so a renamed key on the bridge side shows up here. `in`
// must carry a CA certificate, because it is dereferenced without a check.
Json pg_json(const wire::ConnectionInput& in, bool read_only) {
  return Json{{"source", "postgres"}, {"host", in.host},       {"port", in.port},
              {"database", in.database}, {"user", in.user},    {"password", in.password},
              {"tls", in.tls},           {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},          {"clientIdentity", nullptr},
              {"readOnly", read_only},   {"managedProfile", nullptr}};
}

// The column is fixed as a NOT NULL integer with default 0; callers vary only its name, the
// schema, the claimed source and the confirmation.
Json add_column(const std::string& connection, const std::string& source, const std::string& name,
                std::optional<bool> confirmed, const std::string& schema = "public") {
  Json r = {{"connectionId", connection},
            {"source", source},
            {"schema", schema},
            {"table", "orders"},
            {"operation",
             {{"kind", "addColumn"},
              {"column", {{"name", name}, {"dataType", "integer"}, {"nullable", false},
                          {"primary", false}, {"default", {{"kind", "integer"}, {"value", 0}}}}}}}};
  // With nullopt the key is left out altogether, so the unconfirmed cases send a request without
  // `confirmed` rather than one holding false.
  if (confirmed) r["confirmed"] = *confirmed;
  return r;
}

}  // namespace

// The steps share one database and one connection id and build on each other, so their order
// matters: the refusal before discovery comes first, and the duplicate column needs the earlier
// apply.
TEST(SchemaCommandsBridge, MetadataPreviewApplyAndRefusals) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE orders (id int PRIMARY KEY, note text)");
  tt::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json opened = bridge.call("connect_postgres", {{"input", pg_json(db.input(), false)}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string id = opened["ok"]["id"];

  // Asked before `describe_postgres` has run on this connection, so it must be refused. The same
  // question succeeds once the describe call below has answered.
  Json early = bridge.call("table_metadata", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                           {"schema", "public"}, {"table", "orders"}}}});
  EXPECT_EQ(early["err"], "Discover schema before asking.");
  ASSERT_TRUE(bridge.call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}})
                  .contains("ok"));
  Json m = bridge.call("table_metadata", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                       {"schema", "public"}, {"table", "orders"}}}});
  ASSERT_TRUE(m.contains("ok")) << m.dump();
  EXPECT_EQ(m["ok"]["objectKind"], (Json{{"status", "available"}, {"value", "table"}}));
  // Index 1 is the second column of the CREATE TABLE above; `note` was created without a default.
  EXPECT_EQ(m["ok"]["columns"]["value"][1]["name"], "note");
  EXPECT_TRUE(m["ok"]["columns"]["value"][1]["defaultExpression"].is_null());
  Json stale = bridge.call("table_metadata", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                           {"schema", "public"}, {"table", "missing"}}}});
  EXPECT_EQ(stale["err"], "Cached table metadata is stale. Refresh the schema before retrying.");

  Json preview = bridge.call("schema_change_preview", {{"request", add_column(id, "postgres", "qty", std::nullopt)}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["sql"],
            "ALTER TABLE \"public\".\"orders\" ADD COLUMN \"qty\" INTEGER NOT NULL DEFAULT 0;");
  // A refused apply is reported inside `ok` with status failed, not as `err`. Comparing the dump
  // also pins the key order and rules out extra keys.
  Json unconfirmed = bridge.call("schema_change_apply", {{"request", add_column(id, "postgres", "qty", std::nullopt)}});
  EXPECT_EQ(unconfirmed["ok"].dump(),
            R"({"status":"failed","message":"Confirm the reviewed SQL preview before applying."})");
  // This success also shows that the preview and the unconfirmed apply added no `qty` column;
  // otherwise it would end like the repeat below.
  Json applied = bridge.call("schema_change_apply", {{"request", add_column(id, "postgres", "qty", true)}});
  EXPECT_EQ(applied["ok"].dump(), R"({"status":"applied"})");
  // A second, direct connection sees only committed work, so a count of 1 means the change was
  // committed.
  auto check = tt::pg_connect(db.input());
  EXPECT_EQ(tt::pg_scalar(*check, "SELECT count(*) FROM information_schema.columns WHERE "
                                       "table_name = 'orders' AND column_name = 'qty'"),
            "1");
  Json again = bridge.call("schema_change_apply", {{"request", add_column(id, "postgres", "qty", true)}});
  EXPECT_EQ(again["ok"].dump(),
            R"({"status":"failed","message":"A column with that name already exists. Refresh the table before retrying."})");

  // The id belongs to a PostgreSQL connection while the request claims sqlite. Schema `main`
  // satisfies the SQLite schema rule, which leaves the source mismatch as the reason for refusal.
  Json wrong = bridge.call("schema_change_preview", {{"request", add_column(id, "sqlite", "x", std::nullopt, "main")}});
  EXPECT_EQ(wrong["err"], "The connection source changed. Refresh and retry.");

  // A second connection to the same database, differing only in the read-only flag. Preview
  // returns the refusal as `err`, while apply wraps the same sentence in a failed status, even
  // with confirmation given.
  Json read_only = bridge.call("connect_postgres", {{"input", pg_json(db.input(), true)}});
  ASSERT_TRUE(read_only.contains("ok")) << read_only.dump();
  const std::string ro = read_only["ok"]["id"];
  const std::string refusal =
      "This connection is read-only. Turn off Read-only in its connection settings before making "
      "changes.";
  EXPECT_EQ(bridge.call("schema_change_preview", {{"request", add_column(ro, "postgres", "y", std::nullopt)}})["err"],
            refusal);
  EXPECT_EQ(bridge.call("schema_change_apply", {{"request", add_column(ro, "postgres", "y", true)}})["ok"],
            (Json{{"status", "failed"}, {"message", refusal}}));
  EXPECT_EQ(bridge.finish(), 0) << bridge.stderr_text();
}
