// Catalog objects of a PostgreSQL database, listed against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "connections/catalog_objects.hpp"
#include "sources/postgres/catalog_objects.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "connections/registry.hpp"
#include "sources/postgres/silent_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"

namespace pg = tessary::postgres;
namespace cn = tessary::connections;
using namespace tessary::testing;
using tessary::wire::CatalogObject;
using Opt = std::optional<std::string>;

namespace {

// Lists catalogue objects through a registry, the way an open connection is used, and compares
// them with what each test created. Registered puts an input into a fresh registry under a new id,
// and list asks for that id. Inserting does not try the settings: a wrong password or an
// unreachable host goes in without complaint and shows up when the listing runs. The first test
// compares a whole database in order; the rest cover a refused listing, an unknown id, a source
// without such objects, a failed login and a server that never answers.
struct Registered {
  std::shared_ptr<cn::ConnectionRegistry> registry = cn::ConnectionRegistry::create(nullptr);
  std::string id = tessary::runtime::new_uuid_v4();
  explicit Registered(tessary::wire::ConnectionInput input) {
    auto live = std::make_shared<const cn::LiveConnection>(cn::LiveConnection{std::move(input)});
    // EXPECT is required here: ASSERT returns from the function on failure, which a constructor
    // does not allow.
    EXPECT_TRUE(registry->insert_live_connection(id, live));
  }
  tessary::Result<tessary::wire::CatalogObjects> list() {
    return cn::catalog_objects_for(*registry, id);
  }
};

using Summary = std::tuple<std::string, std::string, std::string, Opt>;
// Leaves the definition out, so that one comparison covers the order and the short fields while
// the long texts are checked one at a time.
std::vector<Summary> summaries(const std::vector<CatalogObject>& objects) {
  std::vector<Summary> out;
  for (const auto& o : objects) out.emplace_back(o.schema, o.name, o.kind, o.detail);
  return out;
}

// Returns the first match by name, whatever its schema or kind, or null. The pointer goes into the
// given vector and is valid only as long as that vector is unchanged.
const CatalogObject* find(const std::vector<CatalogObject>& objects, const std::string& name) {
  for (const auto& o : objects) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

TEST(CatalogObjects, EveryCategoryInOrderWithDetailsAndDefinitions) {
  FreshDatabase db;
  // Some objects are here to be left out: the tables, the temporary table and the aggregate must
  // not appear. The serial column adds a sequence that no statement names, items_id_seq. The
  // quoted names contain a double quote to test escaping.
  db.exec(R"(
    CREATE SCHEMA app;
    CREATE TABLE app.items (id serial PRIMARY KEY, label text);
    CREATE VIEW public."a""b" AS SELECT 1 AS x;
    CREATE VIEW app.v_items AS SELECT id FROM app.items;
    CREATE MATERIALIZED VIEW app.mv AS SELECT 2 AS y;
    CREATE FUNCTION app.f0() RETURNS integer LANGUAGE sql AS 'SELECT 1';
    CREATE FUNCTION app.touch() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';
    CREATE PROCEDURE app.p1(a integer, b text) LANGUAGE sql AS 'SELECT 1';
    CREATE AGGREGATE app.agg_sum(integer) (SFUNC = int4pl, STYPE = integer);
    CREATE TRIGGER t_items BEFORE INSERT ON app.items FOR EACH ROW EXECUTE FUNCTION app.touch();
    CREATE TYPE app.empty_enum AS ENUM ();
    CREATE TYPE app.mood AS ENUM ('sad', 'ok', 'happy');
    CREATE DOMAIN app.positive AS numeric(10,2) CHECK (VALUE > 0);
    CREATE TYPE app.pair AS (a integer, b text);
    CREATE SEQUENCE app.counter AS integer;
    CREATE SEQUENCE app."odd""seq" AS bigint INCREMENT BY -5 MINVALUE -100 MAXVALUE -1 START WITH -10 CACHE 3 CYCLE;
    CREATE TEMP TABLE temp_only (x int);
  )");
  Registered open(db.input());
  auto r = open.list();
  ASSERT_TRUE(r) << r.error();
  const auto& o = r->objects;
  // Rows are grouped by category, then sorted by schema and name, so app.v_items precedes the
  // public view. Functions and procedures share one group, which puts p1 between f0 and touch.
  // With no arguments the detail starts directly with the space before the arrow.
  std::vector<Summary> expected = {
      {"app", "v_items", "view", std::nullopt},
      {"public", "a\"b", "view", std::nullopt},
      {"app", "mv", "materialized_view", std::nullopt},
      {"app", "f0", "function", " \u2192 integer"},
      {"app", "p1", "procedure", "IN a integer, IN b text \u2192 void"},
      {"app", "touch", "function", " \u2192 trigger"},
      {"app", "t_items", "trigger", "on items"},
      {"app", "empty_enum", "enum", ""},
      {"app", "mood", "enum", "sad, ok, happy"},
      {"app", "pair", "type", "composite"},
      {"app", "positive", "type", "domain of numeric(10,2)"},
      {"app", "counter", "sequence", "integer"},
      {"app", "items_id_seq", "sequence", "integer"},
      {"app", "odd\"seq", "sequence", "bigint"},
      {"pg_catalog", "plpgsql", "extension", std::nullopt},
  };
  // The extension's version is the server's own.
  auto got = summaries(o);
  // Must be fatal, since back() on an empty vector is undefined.
  ASSERT_EQ(got.size(), expected.size());
  ASSERT_TRUE(std::get<3>(got.back()));
  EXPECT_EQ(std::get<3>(got.back())->substr(0, 1), "v");
  EXPECT_NE(std::get<3>(got.back())->substr(1, 1), " ");
  // Cleared after its own check, so the row can equal the expected one, which has no version.
  std::get<3>(got.back()).reset();
  EXPECT_EQ(got, expected);

  // The name comes back unescaped in the listing, but the definition doubles the quote again so
  // the statement can be run.
  EXPECT_EQ(find(o, "a\"b")->definition, Opt("CREATE OR REPLACE VIEW \"public\".\"a\"\"b\" AS\nSELECT 1 AS x;"));
  EXPECT_EQ(find(o, "mv")->definition, Opt("CREATE MATERIALIZED VIEW \"app\".\"mv\" AS\nSELECT 2 AS y;"));
  ASSERT_TRUE(find(o, "f0")->definition);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(find(o, "f0")->definition->rfind("CREATE OR REPLACE FUNCTION app.f0()", 0), 0u);
  EXPECT_EQ(find(o, "t_items")->definition,
            Opt("CREATE TRIGGER t_items BEFORE INSERT ON app.items FOR EACH ROW EXECUTE FUNCTION "
                "app.touch()"));
  // Only the type was given at creation; the definition spells out the defaults, with the integer
  // maximum of 2^31 - 1 = 2147483647.
  EXPECT_EQ(find(o, "counter")->definition,
            Opt("CREATE SEQUENCE \"app\".\"counter\"\n  AS integer\n  INCREMENT BY 1\n  MINVALUE 1\n  MAXVALUE 2147483647"
                "\n  START WITH 1\n  CACHE 1\n  NO CYCLE;"));
  // A descending sequence with each option set away from its default, so none can be dropped
  // unnoticed.
  EXPECT_EQ(find(o, "odd\"seq")->definition,
            Opt("CREATE SEQUENCE \"app\".\"odd\"\"seq\"\n  AS bigint\n  INCREMENT BY -5\n  MINVALUE -100\n  MAXVALUE -1"
                "\n  START WITH -10\n  CACHE 3\n  CYCLE;"));
  for (const char* name : {"empty_enum", "pair", "plpgsql"}) {
    EXPECT_FALSE(find(o, name)->definition) << name;
  }

  auto json = tessary::wire::write_catalog_objects(*r);
  ASSERT_TRUE(json);
  // The brace follows detail directly: an empty detail is written as "", while an absent
  // definition gets no key at all.
  EXPECT_NE(json->find(R"({"schema":"app","name":"empty_enum","kind":"enum","detail":""})"),
            std::string::npos)
      << *json;
}

// Listings the server refuses are skipped one by one; the others still answer.
TEST(CatalogObjects, RefusedListingLeavesTheOthers) {
  FreshDatabase db;
  db.exec(R"(
    CREATE VIEW v1 AS SELECT 1 AS x;
    CREATE MATERIALIZED VIEW mv1 AS SELECT 1 AS x;
    CREATE FUNCTION f1() RETURNS integer LANGUAGE sql AS 'SELECT 1';
    CREATE SEQUENCE s1;
  )");
  // Takes the view behind one listing away from the connection's role, so that reading it fails
  // while the other catalogues stay readable.
  db.admin_exec("REVOKE SELECT ON pg_catalog.pg_matviews FROM PUBLIC");
  Registered open(db.input());
  auto r = open.list();
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> kinds;
  for (const auto& o : r->objects) kinds.push_back(o.name + ":" + o.kind);
  // mv1 is missing without any error, and the remaining categories keep their order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"v1:view", "f1:function", "s1:sequence",
                                             "plpgsql:extension"}));
}

TEST(CatalogObjects, LookupAndOtherKinds) {
  auto registry = cn::ConnectionRegistry::create(nullptr);
  auto missing = cn::catalog_objects_for(*registry, "not-open");
  ASSERT_FALSE(missing);
  // Compared with the registry's own answer, so the wording is not repeated here.
  EXPECT_EQ(missing.error(), registry->get_live_connection("not-open").error());

  // A kind that lists no catalogue objects answers at once, without connecting anywhere.
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kRedis;
  // The .invalid domain is reserved and never resolves, so an attempt to connect could not
  // succeed.
  in.host = "nowhere.invalid";
  Registered open(in);
  auto r = open.list();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->objects.empty());
  EXPECT_EQ(*tessary::wire::write_catalog_objects(*r), R"({"objects":[]})");
}

TEST(CatalogObjects, FailuresOfTheSessionComeBackAsTheirSentences) {
  auto in = pg_input();
  in.password = "wrong password";
  Registered bad(in);
  auto r = bad.list();
  ASSERT_FALSE(r);
  // The expected sentence is taken from a direct connection with the same input, which ties the
  // test to no particular wording.
  EXPECT_EQ(r.error(), pg::connect_postgres_client(in).error());
}

TEST(CatalogObjects, SilentServerTimesOut) {
  SilentServer silent;
  auto in = pg_input();
  in.host = "127.0.0.1";
  in.port = silent.port();
  Registered open(in);
  // At speed 20 a limit of 15 seconds passes in about 0.75 real seconds.
  tessary::runtime::test_clock::set_speed(20);
  auto t0 = std::chrono::steady_clock::now();
  auto r = open.list();
  // Put back before the first ASSERT, which may leave the test early and would otherwise pass the
  // fast clock on to later tests.
  tessary::runtime::test_clock::set_speed(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Catalog objects query timed out.");
  // Decided by the fast clock: well before the 15 seconds it would take in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
}
