// The views of the kinds that list them by a read of their own, as the explorer tree asks for
// them: each view with its schema and definition, and no table among them, on the real engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connections/catalog_objects.hpp"
#include "connections/registry.hpp"
#include "runtime/uuid.hpp"
#include "sources/clickhouse/current_engine.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "support/duckdb_file.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace cn = tessary::connections;
namespace tt = tessary::testing;
using tessary::wire::ConnectionInput;
using tessary::wire::Source;

namespace catalog_views {

// Runs one test body over four engines and checks that a view is listed with its schema and
// definition while its table is not. Each entry's make creates the two objects and hands back the
// input to connect with and the schema to expect; the test then registers that input and lists
// through the registry. The names are unique per run because some engines keep their objects on a
// shared server.
struct Engine {
  std::string name;
  // Makes a table `t` and a view `v` over it, and answers the connection and the schema they are in.
  std::function<std::pair<ConnectionInput, std::string>(tt::TempDir&, const std::string& t, const std::string& v)> make;
  // What the view's definition begins with.
  std::string definition;
};

// Only builds the entries. No file or server is touched until a test calls make, so a filtered run
// does not need the other engines.
std::vector<Engine> engines() {
  return {
      {"SQLite",
       [](tt::TempDir&, const std::string& t, const std::string& v) {
         // Static, so the file's owner outlives this lambda; the returned input still refers to
         // the file.
         static std::vector<std::unique_ptr<tt::SqliteFile>> files;
         files.push_back(std::make_unique<tt::SqliteFile>("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY); CREATE VIEW " +
                                                          v + " AS SELECT id FROM " + t + ";"));
         return std::pair{files.back()->input(), std::string("main")};
       },
       "CREATE VIEW "},
      {"DuckDB",
       [](tt::TempDir& dir, const std::string& t, const std::string& v) {
         // Lies in the test's own folder, so it needs no owner here and goes away with that
         // folder.
         const std::string path = (dir / "views.duckdb").string();
         tt::make_duckdb_file(path, "CREATE TABLE " + t + " (id INTEGER); CREATE VIEW " + v + " AS SELECT id FROM " + t + ";");
         ConnectionInput in;
         in.source = Source::kDuckdb;
         in.database = path;
         return std::pair{in, std::string("main")};
       },
       "CREATE VIEW "},
      {"MariaDB",
       [](tt::TempDir&, const std::string& t, const std::string& v) {
         auto in = tt::mysql_input();
         tt::mysql_exec(in, "CREATE TABLE " + t + " (id INT PRIMARY KEY)");
         tt::mysql_exec(in, "CREATE VIEW " + v + " AS SELECT id FROM " + t);
         // In MariaDB a schema is the database itself, so the expected schema is the one connected
         // to.
         return std::pair{in, in.database};
       },
       "CREATE VIEW `"},
      {"ClickHouse",
       [](tt::TempDir&, const std::string& t, const std::string& v) {
         // A scope of the current engine's server: its own databases, dropped with it.
         static tt::clickhouse::CurrentEngine server;
         server.admin("CREATE TABLE default." + t + " (id Int32) ENGINE = Memory");
         // Both names are qualified, so the objects land in the schema reported below whatever
         // database the session starts in.
         server.admin("CREATE VIEW default." + v + " AS SELECT id FROM default." + t);
         return std::pair{server.input(), std::string("default")};
       },
       "CREATE VIEW default."},
  };
}

// GoogleTest finds this by the namespace of Engine, so it has to stay beside the type. Without it
// a failure would print the struct as raw bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class CatalogViews : public ::testing::TestWithParam<Engine> {};

TEST_P(CatalogViews, ListsEachViewWithItsDefinitionAndNoTable) {
  const Engine& engine = GetParam();
  tt::TempDir dir;
  const std::string t = tt::unique_name("tv_table"), v = tt::unique_name("tv_view");
  auto [input, schema] = engine.make(dir, t, v);
  auto registry = cn::ConnectionRegistry::create(nullptr);
  const std::string id = tessary::runtime::new_uuid_v4();
  ASSERT_TRUE(registry->insert_live_connection(id, std::make_shared<const cn::LiveConnection>(cn::LiveConnection{input})));
  auto listed = cn::catalog_objects_for(*registry, id);
  ASSERT_TRUE(listed) << (listed ? std::string() : std::string(listed.error()));
  // Points into listed, which lives to the end of the test.
  const tessary::wire::CatalogObject* view = nullptr;
  for (const auto& o : listed->objects) {
    EXPECT_NE(o.name, t) << "a table is not a view";
    if (o.name == v) view = &o;
  }
  // Fatal, because the checks below dereference the pointer.
  ASSERT_NE(view, nullptr) << engine.name;
  EXPECT_EQ(view->schema, schema);
  EXPECT_EQ(view->kind, "view");
  ASSERT_TRUE(view->definition);
  EXPECT_TRUE(view->definition->starts_with(engine.definition)) << *view->definition;
  // The prefix alone would accept a cut-off text; naming the table shows that the body is there
  // too.
  EXPECT_NE(view->definition->find(t), std::string::npos) << *view->definition;
  if (engine.name == "MariaDB") {
    // These objects sit in a database that outlives the test, unlike those of the other engines.
    // The view goes first, as it depends on the table.
    tt::mysql_exec(input, "DROP VIEW " + v);
    tt::mysql_exec(input, "DROP TABLE " + t);
  }
}

// The engine's name becomes the last part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogViews, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return info.param.name; });

}  // namespace catalog_views
