// The table_metadata read: the dispatcher's checks in the test process, the PostgreSQL reader
// against the test server and the SQLite reader on real files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "live_registry.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sources/postgres/postgres_table_metadata.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "table_metadata/table_metadata.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using tt::LiveRegistry;

namespace {

wire::TableMetadataRequest request(const std::string& connection, const std::string& schema,
                                   const std::string& table) {
  return {connection, runtime::new_uuid_v4(), schema, table};
}

template <class T>
const T& value(const wire::Section<T>& s) {
  if (!s.is_available()) throw std::runtime_error("unavailable: " + std::get<1>(s.content));
  return std::get<0>(s.content);
}
template <class T>
std::string reason(const wire::Section<T>& s) {
  return s.is_available() ? "available" : std::get<1>(s.content);
}

wire::ConnectionInput sqlite_input(const std::filesystem::path& file) {
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = file.string();
  return in;
}

struct HookReset {
  ~HookReset() { table_metadata::test_hooks::set_after_reader(nullptr); }
};

}  // namespace

TEST(TableMetadataRecord, RequestRulesAndBudget) {
  struct Case {
    wire::TableMetadataRequest r;
    std::string expected;
  } cases[] = {
      {{"", "q", "s", "t"}, "Invalid connection ID."},
      {{std::string(129, 'c'), "q", "", "t"}, "Invalid connection ID."},
      {{"c", "", "s", "t"}, "Invalid metadata query ID."},
      {{"c", "q", std::string(257, 'a'), "t"}, "Invalid schema identifier."},
      {{"c", "q", "s", std::string("a\0", 2)}, "Invalid table identifier."},
      {{std::string(128, 'c'), "q", "s", "t"}, "ok"},
  };
  for (const auto& c : cases) {
    auto v = table_metadata::validate_table_metadata_request(c.r);
    EXPECT_EQ(v ? "ok" : v.error(), c.expected);
  }
  std::uint64_t budget = 0;
  EXPECT_TRUE(table_metadata::charge_metadata_budget(budget, std::string_view(std::string(262143, 'x'))));
  EXPECT_TRUE(table_metadata::charge_metadata_budget(budget, std::optional<std::string>()));
  EXPECT_TRUE(table_metadata::charge_metadata_budget(budget, std::string_view("y")));
  EXPECT_EQ(budget, 262144u);
  EXPECT_EQ(table_metadata::charge_metadata_budget(budget, std::string_view("z")).error(),
            "Table metadata exceeded its bound.");
  std::uint64_t near_max = UINT64_MAX - 1;
  EXPECT_FALSE(table_metadata::charge_metadata_budget(near_max, std::string_view("abc")));

  auto parsed = engines::postgres::parse_postgres_text_array("{a,\"b c\",NULL,\"NULL\",\"q\\\"x\"}");
  ASSERT_TRUE(parsed);
  std::vector<std::optional<std::string>> expected = {"a", "b c", std::nullopt, "NULL", "q\"x"};
  EXPECT_EQ(*parsed, expected);
  EXPECT_TRUE(engines::postgres::parse_postgres_text_array("{}")->empty());
}

TEST(TableMetadataDispatch, StaleRedisAndMovedConnectionOrSchema) {
  LiveRegistry live;
  // Nothing listens on port 1: a read that opened a session would fail with a connect sentence.
  wire::ConnectionInput pg;
  pg.source = wire::Source::kPostgres;
  pg.host = "127.0.0.1";
  pg.port = 1;
  pg.database = "x";
  pg.user = "x";
  auto pg_id = live.add(pg, tt::pairs("public", {"orders"}));
  auto stale = table_metadata::race_table_metadata(*live.registry, request(pg_id, "public", "Orders"));
  EXPECT_EQ(stale.error(), "Cached table metadata is stale. Refresh the schema before retrying.");

  wire::ConnectionInput redis;
  redis.source = wire::Source::kRedis;
  auto redis_id = live.add(redis, tt::pairs("0", {"keys"}));
  auto r = table_metadata::race_table_metadata(*live.registry, request(redis_id, "0", "keys"));
  ASSERT_TRUE(r) << r.error();
  const std::string why = "Authoritative table metadata is unavailable for Redis in this adapter.";
  EXPECT_EQ(reason(r->indexes), why);
  EXPECT_EQ(reason(r->ddl), why);
  EXPECT_EQ(reason(r->object_kind), why);
  EXPECT_EQ(reason(r->columns), why);
  EXPECT_EQ(reason(r->constraints), why);
  EXPECT_EQ(reason(r->relationships), why);

  // A caller's own tracked query (a browse) is reused, not registered twice.
  auto held = request(redis_id, "0", "keys");
  auto tracked = live.registry->begin_tracked_query(redis_id, held.query_id);
  ASSERT_TRUE(tracked) << tracked.error();
  auto shared = std::make_shared<const connections::TrackedQuery>(std::move(*tracked));
  EXPECT_TRUE(table_metadata::race_table_metadata_under(*live.registry, held, shared));
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, held).error(),
            "Query concurrency limit reached or duplicate query ID.");
  shared.reset();  // the registration ends once the read's own copy is gone too
  bool reused = false;
  for (int i = 0; i < 200 && !reused; ++i) {
    reused = static_cast<bool>(table_metadata::race_table_metadata(*live.registry, held));
    if (!reused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reused);

  HookReset reset;
  table_metadata::test_hooks::set_after_reader([&] { live.replace(redis_id, redis); });
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(redis_id, "0", "keys")).error(),
            "The connection changed while loading table metadata. Refresh and retry.");
  table_metadata::test_hooks::set_after_reader(
      [&] { live.capture(redis_id, tt::pairs("0", {"keys", "more"})); });
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(redis_id, "0", "keys")).error(),
            "The schema changed while loading table metadata. Refresh and retry.");
  table_metadata::test_hooks::set_after_reader(
      [&] { live.capture(redis_id, tt::pairs("0", {"keys", "more"})); });
  EXPECT_TRUE(table_metadata::race_table_metadata(*live.registry, request(redis_id, "0", "keys")));

  wire::ConnectionInput maria;
  maria.source = wire::Source::kMariadb;
  auto maria_id = live.add(maria, tt::pairs("db", {"t"}));
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(maria_id, "db", "t")).error(),
            "Host, port, database and user are required.");
}

TEST(PostgresTableMetadata, KeysIndexesColumnsAndBounds) {
  tt::FreshDatabase db;
  db.exec(
      "CREATE TABLE parent (a int, b int, c int, PRIMARY KEY (a, b, c));"
      "CREATE TABLE child (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, a int, b int, c int, "
      "  name text NOT NULL DEFAULT 'x', doubled int GENERATED ALWAYS AS (a * 2) STORED, "
      "  boss int REFERENCES child (id), FOREIGN KEY (c, a, b) REFERENCES parent (a, b, c), "
      "  CONSTRAINT positive CHECK (a > 0));"
      "COMMENT ON COLUMN child.name IS 'the name';"
      "CREATE INDEX child_lower ON child (lower(name));"
      "CREATE TABLE other (id int PRIMARY KEY, child_id int REFERENCES child (id) ON DELETE CASCADE);"
      "CREATE VIEW child_view AS SELECT id FROM child;");
  std::string wide = "CREATE TABLE wide (";
  for (int i = 0; i < 1025; ++i) wide += (i ? ", c" : "c") + std::to_string(i) + " int";
  db.exec(wide + ")");

  LiveRegistry live;
  auto id = live.add(db.input(), tt::pairs("public", {"child", "child_view", "wide", "gone"}));
  auto m = table_metadata::race_table_metadata(*live.registry, request(id, "public", "child"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(value(m->object_kind), "table");
  EXPECT_EQ(reason(m->ddl), "Authoritative table DDL is unavailable for PostgreSQL in this adapter.");

  const auto& columns = value(m->columns);
  ASSERT_EQ(columns.size(), 7u);
  EXPECT_TRUE(columns[0].identity);
  EXPECT_FALSE(columns[0].default_expression);
  EXPECT_EQ(columns[4].name, "name");
  EXPECT_FALSE(columns[4].nullable);
  EXPECT_EQ(columns[4].default_expression, "'x'::text");
  EXPECT_EQ(columns[4].comment, "the name");
  EXPECT_TRUE(columns[5].generated);
  EXPECT_EQ(columns[5].default_expression, "(a * 2)");

  bool saw_expression_index = false;
  for (const auto& index : value(m->indexes)) {
    if (index.name == "child_lower") {
      saw_expression_index = true;
      EXPECT_EQ(index.columns, std::vector<std::optional<std::string>>{std::nullopt});
    }
  }
  EXPECT_TRUE(saw_expression_index);
  const auto& constraints = value(m->constraints);
  ASSERT_EQ(constraints.size(), 2u);
  for (const auto& c : constraints) {
    if (c.kind == wire::ConstraintKind::kPrimary) {
      EXPECT_EQ(c.columns, std::vector<std::string>{"id"});
    } else {
      EXPECT_EQ(c.name, "positive");
      EXPECT_EQ(c.kind, wire::ConstraintKind::kCheck);
      EXPECT_EQ(c.columns, std::vector<std::string>{"a"});
      EXPECT_EQ(c.definition, "CHECK (a > 0)");
    }
  }

  const auto& rels = value(m->relationships);
  ASSERT_EQ(rels.size(), 3u);  // the self-reference once, the composite key, the incoming key
  int self = 0;
  for (const auto& rel : rels) {
    if (rel.to.table == "parent") {
      ASSERT_EQ(rel.columns.size(), 3u);
      EXPECT_EQ(rel.columns[0].from, "c");
      EXPECT_EQ(rel.columns[0].to, "a");
      EXPECT_EQ(rel.columns[2].from, "b");
      EXPECT_EQ(rel.on_update, "NO ACTION");
      EXPECT_EQ(rel.on_delete, "NO ACTION");
    } else if (rel.from.table == "other") {
      EXPECT_EQ(rel.to.table, "child");
      EXPECT_EQ(rel.on_delete, "CASCADE");
    } else {
      ++self;
      EXPECT_EQ(rel.from, rel.to);
    }
  }
  EXPECT_EQ(self, 1);

  auto view = table_metadata::race_table_metadata(*live.registry, request(id, "public", "child_view"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(value(view->object_kind), "view");
  EXPECT_TRUE(value(view->indexes).empty());
  EXPECT_TRUE(value(view->constraints).empty());

  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(id, "public", "wide")).error(),
            "PostgreSQL column metadata exceeded its bound.");
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(id, "public", "gone")).error(),
            "Cached table metadata is stale. Refresh the schema before retrying.");
}

TEST(SqliteTableMetadata, KeysChecksQuotesAndBounds) {
  tt::TempDir dir;
  const auto file = dir.path() / "m.sqlite";
  {
    auto db = sqlite::Database::open(file.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    std::string wide = "CREATE TABLE wide (";
    for (int i = 0; i < 1001; ++i) wide += (i ? ", c" : "c") + std::to_string(i);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE \"it's\" (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE pk2 (a TEXT, b TEXT, PRIMARY KEY (b, a));"
        "CREATE TABLE checks (x INT CHECK (x > 0), y INT, CHECK (y > 1), CHECK (x < y));"
        "CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id));"
        "CREATE TABLE odd (a INT CONSTRAINT dangling, CHECK (a > 0));"
        "CREATE VIEW v AS SELECT id FROM tree;" + wide + ");"));
  }
  LiveRegistry live;
  auto id = live.add(sqlite_input(file), tt::pairs("main", {"it's", "pk2", "checks", "tree", "odd", "v", "wide"}));
  auto read = [&](const std::string& t) {
    return table_metadata::race_table_metadata(*live.registry, request(id, "main", t));
  };

  auto quoted = read("it's");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(value(quoted->object_kind), "table");
  EXPECT_FALSE(value(quoted->columns)[0].nullable);
  ASSERT_EQ(value(quoted->constraints).size(), 1u);
  EXPECT_EQ(value(quoted->constraints)[0].name, "(unnamed primary key)");
  EXPECT_EQ(value(quoted->constraints)[0].columns, std::vector<std::string>{"id"});

  auto pk2 = read("pk2");
  ASSERT_TRUE(pk2) << pk2.error();
  ASSERT_EQ(value(pk2->constraints).size(), 1u);
  EXPECT_EQ(value(pk2->constraints)[0].name, "sqlite_autoindex_pk2_1");
  EXPECT_EQ(value(pk2->constraints)[0].columns, (std::vector<std::string>{"b", "a"}));

  auto checks = read("checks");
  ASSERT_TRUE(checks) << checks.error();
  const auto& cs = value(checks->constraints);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].name, "(unnamed check 1)");
  EXPECT_EQ(cs[0].definition, "CHECK (y > 1)");
  EXPECT_TRUE(cs[1].columns.empty());
  EXPECT_EQ(cs[2].name, "(unnamed check 3)");
  EXPECT_EQ(cs[2].columns, std::vector<std::string>{"x"});

  auto tree = read("tree");
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(value(tree->relationships).size(), 1u);
  EXPECT_EQ(value(tree->relationships)[0].name, "tree_fk_0");

  auto view = read("v");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(value(view->object_kind), "view");
  EXPECT_TRUE(value(view->relationships).empty());

  auto odd = read("odd");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_TRUE(odd->columns.is_available());
  EXPECT_TRUE(odd->indexes.is_available());
  EXPECT_EQ(reason(odd->constraints), "SQLite CHECK constraints are unavailable for this DDL.");

  EXPECT_EQ(read("wide").error(), "SQLite column metadata exceeded its bound.");
  live.capture(id, tt::pairs("temp", {"tree"}));
  EXPECT_EQ(table_metadata::race_table_metadata(*live.registry, request(id, "temp", "tree")).error(),
            "Foreign-key metadata is not supported outside SQLite's main schema.");
}
