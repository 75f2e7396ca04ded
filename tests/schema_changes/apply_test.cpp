// Preview and apply in the test process against the test PostgreSQL server and SQLite files: the
// live checks, the write paths and their outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "sources/postgres/fresh_database.hpp"
#include "schema_changes/schema_changes.hpp"
#include <duckdb.h>

#include "sqlite/sqlite.hpp"
#include "support/duckdb_file.hpp"
#include "support/temp_dir.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using wire::SchemaDataType;
using wire::SchemaChangeStatus;
using wire::Source;

namespace {

wire::SchemaChangeRequest change(const std::string& connection, Source source, std::string schema,
                                 std::optional<std::string> table, wire::SchemaChangeOperation op,
                                 bool confirmed = true) {
  wire::SchemaChangeRequest r;
  r.connection_id = connection;
  r.source = source;
  r.schema = std::move(schema);
  r.table = std::move(table);
  r.operation = std::move(op);
  r.confirmed = confirmed;
  return r;
}

wire::SchemaChangeOperation add_text(std::string name) {
  return wire::AddColumn{{std::move(name), SchemaDataType::kText, true, false, std::nullopt}};
}

// Records every DDL text a write path sends.
struct DdlLog {
  std::mutex mu;
  std::vector<std::string> sent;
  DdlLog() {
    schema_changes::test_hooks::set_ddl_observer([this](std::string_view ddl) {
      std::lock_guard lock(mu);
      sent.emplace_back(ddl);
    });
  }
  ~DdlLog() {
    schema_changes::test_hooks::set_ddl_observer(nullptr);
    schema_changes::test_hooks::set_before_commit(nullptr);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
};

std::string outcome_text(const Result<wire::SchemaChangeOutcome>& o) {
  if (!o) return "error: " + o.error();
  return schema_changes::write_schema_change_outcome_json(*o);
}

std::string failed_json(const std::string& message) {
  return R"({"status":"failed","message":")" + message + "\"}";
}

}  // namespace

TEST(PostgresSchemaChange, ApplyRunsThePreviewedTextAndReportsEveryEnding) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE orders (id int PRIMARY KEY, email text); CREATE TABLE doomed (id int);");
  tt::LiveRegistry live;
  auto id = live.add(db.input(), {});
  DdlLog log;

  auto add_email = change(id, Source::kPostgres, "public", "orders", add_text("Email"));
  auto preview = schema_changes::schema_change_preview(*live.registry, add_email);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->sql, "ALTER TABLE \"public\".\"orders\" ADD COLUMN \"Email\" TEXT;");
  EXPECT_EQ(schema_changes::write_schema_change_preview_json(*preview),
            R"({"sql":"ALTER TABLE \"public\".\"orders\" ADD COLUMN \"Email\" TEXT;","warning":"PostgreSQL runs this DDL inside one transaction; a lost connection during commit has an unknown outcome."})");
  EXPECT_TRUE(log.take().empty());  // the preview sends no DDL
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_email)),
            R"({"status":"applied"})");
  EXPECT_EQ(log.take(), std::vector<std::string>{preview->sql});

  auto unconfirmed = add_email;
  unconfirmed.confirmed = false;
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, unconfirmed)),
            failed_json("Confirm the reviewed SQL preview before applying."));

  // A table dropped after its preview: refused by the re-check, no DDL sent.
  auto add_to_doomed = change(id, Source::kPostgres, "public", "doomed", add_text("x"));
  ASSERT_TRUE(schema_changes::schema_change_preview(*live.registry, add_to_doomed));
  db.exec("DROP TABLE doomed");
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_to_doomed)),
            failed_json("The table no longer exists. Refresh the schema before retrying."));
  EXPECT_TRUE(log.take().empty());

  auto index = change(id, Source::kPostgres, "public", "orders",
                      wire::CreateIndex{"ix", {"id", "gone", "also_gone"}, false});
  EXPECT_EQ(schema_changes::schema_change_preview(*live.registry, index).error(),
            "The index column \"gone\" no longer exists. Refresh the table before retrying.");

  // Another session holds a lock for longer than the 2-second lock time-out of the DDL (until
  // the apply has answered): the DDL is refused and rolled back.
  auto holder = tt::pg_connect(db.input());
  ASSERT_TRUE(holder->execute_batch("BEGIN; LOCK TABLE orders IN ACCESS SHARE MODE;"));
  auto add_locked = change(id, Source::kPostgres, "public", "orders", add_text("locked"));
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_locked)),
            failed_json("PostgreSQL rejected the query (55P03). Check SQL syntax, permissions, "
                        "read-only restrictions or the statement timeout."));
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  auto check = tt::pg_connect(db.input());
  EXPECT_EQ(tt::pg_scalar(*check, "SELECT count(*) FROM information_schema.columns WHERE "
                                       "table_name = 'orders' AND column_name = 'locked'"),
            "0");
  log.take();

  // The backend ends before COMMIT: the outcome cannot be confirmed.
  schema_changes::test_hooks::set_before_commit([&](int pid) {
    auto admin = tt::pg_connect(db.admin_input());
    (void)admin->query("SELECT pg_terminate_backend($1::int)",
                       std::vector<std::optional<std::string>>{std::to_string(pid)});
  });
  auto add_killed = change(id, Source::kPostgres, "public", "orders", add_text("killed"));
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_killed)),
            R"({"status":"unknown","message":"The schema change may have committed, but the commit outcome is unknown. Refresh the schema and verify before retrying."})");
}

TEST(PostgresSchemaChange, GateSourceAndReadOnlyRefusals) {
  tt::LiveRegistry live;
  auto input = tt::pg_input();
  auto id = live.add(input, {});
  auto wrong_source = change(id, Source::kSqlite, "main", "t", add_text("x"));
  EXPECT_EQ(schema_changes::schema_change_preview(*live.registry, wrong_source).error(),
            "The connection source changed. Refresh and retry.");
  input.read_only = true;
  live.replace(id, input);
  auto r = change(id, Source::kPostgres, "public", "t", add_text("x"));
  const std::string read_only =
      "This connection is read-only. Turn off Read-only in its connection settings before making "
      "changes.";
  EXPECT_EQ(schema_changes::schema_change_preview(*live.registry, r).error(), read_only);
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, r)), failed_json(read_only));

  wire::ConnectionInput click;
  click.source = Source::kClickhouse;
  auto click_id = live.add(click, {});
  EXPECT_EQ(schema_changes::schema_change_preview(
                *live.registry, change(click_id, Source::kClickhouse, "db", "t", add_text("x")))
                .error(),
            "Schema changes are currently supported for PostgreSQL, SQLite, MySQL and MariaDB.");
  wire::ConnectionInput maria;
  maria.source = Source::kMariadb;
  auto maria_id = live.add(maria, {});
  EXPECT_EQ(schema_changes::schema_change_preview(
                *live.registry, change(maria_id, Source::kMariadb, "db", "t", add_text("x")))
                .error(),
            "Host, port, database and user are required.");
}

TEST(SqliteSchemaChange, LiveChecksAndApply) {
  tt::TempDir dir;
  const auto file = dir.path() / "s.sqlite";
  {
    auto db = sqlite::Database::open(file.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, name TEXT);"
                         "CREATE TABLE orders (id INTEGER); CREATE INDEX ix_orders ON orders (id);"
                         "CREATE VIEW pv AS SELECT id FROM people;"));
  }
  wire::ConnectionInput input;
  input.source = Source::kSqlite;
  input.database = file.string();
  tt::LiveRegistry live;
  auto id = live.add(input, {});
  DdlLog log;
  auto apply = [&](std::optional<std::string> table, wire::SchemaChangeOperation op) {
    return outcome_text(schema_changes::apply_schema_change(
        *live.registry, change(id, Source::kSqlite, "main", std::move(table), std::move(op))));
  };

  EXPECT_EQ(apply("people", add_text("Email")),
            failed_json("A column with that name already exists. Refresh the table before retrying."));
  EXPECT_EQ(apply("people", wire::RenameColumn{"email", "EMAIL"}), R"({"status":"applied"})");
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "ALTER TABLE \"main\".\"people\" RENAME COLUMN \"email\" TO \"EMAIL\";"});
  EXPECT_EQ(apply("people", wire::RenameColumn{"EMAIL", "Name"}),
            failed_json("The new column name is already in use. Refresh the table before retrying."));
  EXPECT_EQ(apply("Orders", wire::CreateTable{{{"id", SchemaDataType::kInteger, false, true, std::nullopt}}}),
            failed_json("SQLite rejected the schema change (1). Check syntax, permissions or locks."));
  EXPECT_EQ(apply("ix_orders", wire::CreateTable{{{"id", SchemaDataType::kInteger, false, true, std::nullopt}}}),
            failed_json("An object with that table name already exists. Refresh and choose another name."));
  EXPECT_EQ(apply("sqlite_Sequence", add_text("x")),
            failed_json("Schema changes cannot target SQLite internal tables."));
  EXPECT_EQ(apply("pv", add_text("x")),
            failed_json("Schema changes are limited to ordinary tables; this object is not a table."));
  EXPECT_EQ(apply("Orders", add_text("x")),
            failed_json("The table no longer exists. Refresh the schema before retrying."));
  EXPECT_EQ(apply("people", wire::CreateIndex{"ix2", {"name", "x\"y", "z"}, false}),
            failed_json("The index column \\\"x\\\\\\\"y\\\" no longer exists. Refresh the table before retrying."));
  log.take();

  // Another writer holds the file longer than the 2-second busy time-out (until the apply has
  // answered): BEGIN IMMEDIATE gives up with code 5 and nothing changes.
  auto writer = sqlite::Database::open(file.string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  EXPECT_EQ(apply("people", add_text("locked")),
            failed_json("SQLite rejected the schema change (5). Check syntax, permissions or locks."));
  ASSERT_TRUE(writer->exec("ROLLBACK"));
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(apply("people", add_text("unlocked")), R"({"status":"applied"})");

  std::filesystem::remove(file);
  EXPECT_EQ(apply("people", add_text("again")),
            failed_json("No file exists at this path. Check the folder and file name, or use Browse."));
  EXPECT_FALSE(std::filesystem::exists(file));
}

namespace {

// A DuckDB file made with the library itself (the connector never creates one).
std::string make_duckdb_file(const tt::TempDir& dir, const std::string& setup) {
  const std::string path = (dir / "shop.duckdb").string();
  tt::make_duckdb_file(path, setup);
  return path;
}

}  // namespace

TEST(DuckdbSchemaChange, ChecksApplyAndAConnectionChangedBeforeCommit) {
  tt::TempDir dir;
  wire::ConnectionInput input;
  input.source = Source::kDuckdb;
  input.database = make_duckdb_file(dir, "CREATE TABLE orders (id INTEGER PRIMARY KEY, email VARCHAR);"
                                         "CREATE INDEX idx_a ON orders(email); CREATE VIEW v AS SELECT 1 AS x");
  tt::LiveRegistry live;
  auto id = live.add(input, {});
  DdlLog log;
  auto preview = [&](wire::SchemaChangeOperation op, std::string table = "orders") {
    auto r = schema_changes::schema_change_preview(*live.registry,
                                                   change(id, Source::kDuckdb, "main", table, std::move(op)));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(preview(add_text("Email")), "That column already exists.");
  EXPECT_EQ(preview(add_text("x"), "v"), "Schema changes require an existing ordinary table.");
  EXPECT_EQ(preview(wire::RenameColumn{"gone", "y"}), "Column names changed. Refresh the schema and retry.");
  EXPECT_EQ(preview(wire::CreateIndex{"ix", {"EMAIL", "gone"}, false}), "An index column no longer exists.");
  EXPECT_EQ(preview(wire::CreateIndex{"idx_a", {"email"}, false}), "That index already exists.");
  // Index names compare byte for byte; the engine then decides.
  EXPECT_EQ(preview(wire::CreateIndex{"IDX_A", {"email"}, false}), "ok");

  auto add_note = change(id, Source::kDuckdb, "main", "orders", add_text("note"));
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_note)), R"({"status":"applied"})");
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(preview(add_text("NOTE")), "That column already exists.");

  // A reconnect while the worker holds the DDL uncommitted: rolled back.
  schema_changes::test_hooks::set_ddl_observer([&](std::string_view) { live.replace(id, input); });
  auto add_late = change(id, Source::kDuckdb, "main", "orders", add_text("late"));
  EXPECT_EQ(outcome_text(schema_changes::apply_schema_change(*live.registry, add_late)),
            failed_json("Connection changed before DDL commit."));
  schema_changes::test_hooks::set_ddl_observer(nullptr);
  EXPECT_EQ(preview(add_text("late")), "ok");  // nothing was kept
}
