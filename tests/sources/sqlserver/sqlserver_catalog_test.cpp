// SQL Server browsing and table metadata against the TDS test server, and the catalogue row
// mapping from rows shaped as the server answers them.
#include <gtest/gtest.h>

#include "runtime/cancel_signal.hpp"
#include "runtime/interrupt.hpp"
#include "wire/codec.hpp"
#include "sources/sqlserver/sqlserver_browse.hpp"
#include "sources/sqlserver/sqlserver_edit.hpp"
#include "sources/sqlserver/sqlserver_schema_change.hpp"
#include "sources/sqlserver/sqlserver_table_metadata.hpp"
#include "tds_server.hpp"

using namespace tessary;
using namespace tessary::testing::sqlserver;
namespace rt = tessary::runtime;

namespace {

// Calls the SQL Server engine's classes directly, without the bridge, for browsing, table
// metadata, schema changes and row edits. The statement builder and the column mapper are checked
// on plain values; the other tests create tables on the shared test server, run the engine with
// that server's connection input, and compare its result or the tables afterwards. There is no
// reset between tests here, so a test drops and recreates the tables it uses.
TdsServer& server() { return shared_tds_server(); }

// Declares every column as nvarchar(50), id included, whatever the real table says. Order, filters
// and count are left for the caller to set.
sources::BrowsePlan plan_of(std::string table, std::vector<std::string> columns, uint64_t limit) {
  sources::BrowsePlan plan;
  plan.schema = "dbo";
  plan.table = std::move(table);
  for (auto& c : columns) plan.columns.push_back({std::move(c), "nvarchar(50)", true});
  plan.limit = limit;
  return plan;
}

// A section holds either its value or a text saying why it is unavailable. Throwing that text
// makes the test fail with the reason. The result refers into the section, so the section must
// outlive it.
template <class T>
const T& value_of(const wire::Section<T>& section) {
  if (!section.is_available()) throw std::runtime_error("section unavailable: " + std::get<1>(section.content));
  return std::get<0>(section.content);
}

}  // namespace

TEST(SqlserverBrowse, PagesByOffsetAndFetchWithBracketedNames) {
  auto plan = plan_of("Order]s", {"id", "na]me"}, 50);
  auto s = engines::sqlserver::build_sqlserver_browse_statements(plan);
  ASSERT_TRUE(s.has_value()) << s.error();
  // A closing bracket in a name is doubled: na]me becomes [na]]me]. T-SQL accepts OFFSET and FETCH
  // only after an ORDER BY, so a plan without an order gets (SELECT NULL). The limit of 50 becomes
  // 51, the extra row telling whether another page follows.
  EXPECT_EQ(s->page_sql,
            "SELECT [id], [na]]me] FROM [dbo].[Order]]s] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 51 ROWS ONLY");
  EXPECT_EQ(s->count_sql, "SELECT COUNT(*) FROM [dbo].[Order]]s]");
}

TEST(SqlserverBrowse, ReadsAPageWithBoundFiltersAndACount) {
  server().exec("DROP TABLE IF EXISTS dbo.t; CREATE TABLE dbo.t(id int PRIMARY KEY, name nvarchar(50));"
                "INSERT INTO dbo.t VALUES (1,'a'),(2,'b'),(3,'c');");
  // With three rows and a limit of 2, the page asks for 3 rows, returns 2 and sets has_more from
  // the third. The total of "3" comes from the separate count.
  auto plan = plan_of("t", {"id", "name"}, 2);
  // The explicit order makes it certain that the second row is "b".
  plan.order = {{"id", wire::BrowseDirection::kAsc}};
  plan.count = true;
  auto pair = rt::make_cancel_signal();
  engines::sqlserver::SqlserverBrowse engine;
  auto page = engine.browse({server().input(), plan, pair.watcher, nullptr});
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->result.rows.size(), 2u);
  EXPECT_EQ(page->result.rows[1][1], "b");
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->total_rows, std::optional<std::string>("3"));

  // A filter value is a bound parameter: text meant to end the statement only fails to match.
  auto hostile = plan_of("t", {"id", "name"}, 10);
  hostile.filters.push_back({"name", "nvarchar(50)", true, wire::BrowseOperator::kEq, "x'); DROP TABLE t; --"});
  auto none = engine.browse({server().input(), hostile, pair.watcher, nullptr});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->result.rows.empty());
  // The count is still 3, so the DROP TABLE inside the filter value stayed plain text.
  EXPECT_EQ(server().exec("SELECT COUNT(*) FROM dbo.t")[0]["values"][0][0], 3);

  auto contains = plan_of("t", {"id", "name"}, 10);
  contains.filters.push_back({"name", "nvarchar(50)", true, wire::BrowseOperator::kContains, "c"});
  auto found = engine.browse({server().input(), contains, pair.watcher, nullptr});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->result.rows.size(), 1u);
  EXPECT_EQ(found->result.rows[0][0], "3");
}

TEST(SqlserverMetadata, MapsCatalogueColumnRows) {
  // Shapes a row as the catalogue query returns it, all as text. Just the fields that decide the
  // type name and the computed flag vary; the remaining ones are fixed.
  auto row = [](std::string name, std::string type, std::optional<std::string> max, std::string precision,
                std::string scale, std::string computed = "false") {
    return wire::Row{name, type, max, precision, scale, "true", "false", computed, std::nullopt, std::nullopt};
  };
  // Lengths are in bytes, and nvarchar and nchar use two for each character: 100 gives
  // nvarchar(50) and 20 gives nchar(10). A length of -1, or none for varchar, gives max. For
  // decimal the 9 bytes are ignored and precision 18 and scale 2 are used, while datetime2 shows
  // its scale alone.
  const auto columns = engines::sqlserver::sqlserver_columns_from_rows({
      row("a", "nvarchar", "-1", "0", "0"),
      row("b", "nvarchar", "100", "0", "0"),
      row("c", "nchar", "20", "0", "0"),
      row("d", "varbinary", "-1", "0", "0"),
      row("e", "decimal", "9", "18", "2"),
      row("f", "datetime2", "8", "27", "7"),
      row("g", "int", "4", "10", "0"),
      row("h", "rowversion", "8", "0", "0"),
      row("i", "varchar", std::nullopt, "0", "0"),
      row("j", "int", "4", "10", "0", "true"),
  });
  std::vector<std::string> types;
  for (const auto& c : columns) types.push_back(c.data_type);
  EXPECT_EQ(types, (std::vector<std::string>{"nvarchar(max)", "nvarchar(50)", "nchar(10)", "varbinary(max)",
                                             "decimal(18,2)", "datetime2(7)", "int", "rowversion", "varchar(max)", "int"}));
  // The rowversion column counts as generated although its computed flag is "false": its type
  // alone decides that. Column 9 is a plain int and depends on the flag.
  EXPECT_TRUE(columns[7].generated);
  EXPECT_TRUE(columns[9].generated);
  EXPECT_FALSE(columns[6].generated);
}

TEST(SqlserverMetadata, ReadsATableFromTheCatalogue) {
  // The deletes clear catalogue rows marked generated = 0 before the test adds its own index, so
  // that leftovers cannot change the number of indexes found.
  server().exec("DROP TABLE IF EXISTS dbo.m; CREATE TABLE dbo.m(id int NOT NULL PRIMARY KEY, code nvarchar(20) DEFAULT 'x');"
                "DELETE FROM sys.indexes WHERE generated = 0; DELETE FROM sys.index_columns WHERE generated = 0;");
  // A filtered unique index over code: listed as an index, never as a constraint.
  server().exec("INSERT INTO sys.indexes (object_id, index_id, name, is_unique, is_primary_key, has_filter, is_disabled) "
                "SELECT object_id, 2, 'UX_m_code', 1, 0, 1, 0 FROM sys.objects WHERE name = 'm';"
                "INSERT INTO sys.index_columns (object_id, index_id, column_id, key_ordinal) "
                "SELECT object_id, 2, 2, 1 FROM sys.objects WHERE name = 'm';");
  auto pair = rt::make_cancel_signal();
  engines::sqlserver::SqlserverMetadataReader reader;
  const std::string schema = "dbo", table = "m";
  auto m = reader.read({server().input(), schema, table, pair.watcher});
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(value_of(m->object_kind), "table");
  const auto& columns = value_of(m->columns);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[1].data_type, "nvarchar(20)");
  EXPECT_FALSE(columns[0].nullable);
  // The default comes back in the catalogue's form, with parentheses around it, and not as it was
  // typed in the CREATE TABLE.
  EXPECT_EQ(columns[1].default_expression, std::optional<std::string>("('x')"));
  // Two indexes: the one behind the primary key and UX_m_code. The constraints below number one,
  // because the filtered index is left out there.
  EXPECT_EQ(value_of(m->indexes).size(), 2u);
  const auto& constraints = value_of(m->constraints);
  ASSERT_EQ(constraints.size(), 1u);
  EXPECT_EQ(constraints[0].kind, wire::ConstraintKind::kPrimary);
  EXPECT_EQ(constraints[0].columns, std::vector<std::string>{"id"});
  EXPECT_FALSE(m->ddl.is_available());

  const std::string missing = "nowhere";
  // A missing table is an error of the whole read, not a result with empty sections.
  auto gone = reader.read({server().input(), schema, missing, pair.watcher});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Table no longer exists or is not accessible.");
}

namespace {

// Runs one change through the engine. The DDL is given beside the request and not derived from it
// here, so a caller must keep the two in step. The callback answers true, so it never stops the
// change.
wire::SchemaChangeOutcome apply_change(const wire::SchemaChangeRequest& request, const std::string& ddl) {
  engines::sqlserver::SqlserverSchemaChange engine;
  const auto input = server().input();
  sources::SchemaChangeWork work{request, input, ddl, [] { return Result<bool>(true); }, {}, {}, {}};
  return engine.apply(work);
}

}  // namespace

TEST(SqlserverSchemaChange, AppliesUnderTheTableLockOrRollsBack) {
  server().exec("DROP TABLE IF EXISTS dbo.sc; CREATE TABLE dbo.sc(id int PRIMARY KEY); DROP VIEW IF EXISTS dbo.scv;"
                "CREATE VIEW dbo.scv AS SELECT id FROM dbo.sc;");
  wire::SchemaChangeRequest add;
  add.source = wire::Source::kSqlserver;
  add.schema = "dbo";
  add.table = "sc";
  add.operation = wire::AddColumn{{"note", wire::SchemaDataType::kText, true, false, std::nullopt}};
  const std::string ddl = "ALTER TABLE [dbo].[sc] ADD [note] NVARCHAR(MAX) NULL;";

  // Another session holds the table exclusively: the lock waits its 2 seconds and gives up.
  auto holder = sqlserver::open_sqlserver_session(server().input());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // The lock is held by the transaction, so BEGIN has to come before it and the holder has to stay
  // open while the change is tried.
  ASSERT_TRUE(sqlserver::sqlserver_batch(*holder, "BEGIN TRANSACTION").has_value());
  ASSERT_TRUE(engines::sqlserver::lock_sqlserver_table(*holder, "dbo", "sc").has_value());
  auto locked = apply_change(add, ddl);
  // 1222 is SQL Server's error for a lock request that timed out, so the failure comes from
  // waiting on the holder and not from the DDL.
  EXPECT_EQ(locked.status, wire::SchemaChangeStatus::kFailed);
  EXPECT_EQ(locked.message, std::optional<std::string>(
                                "SQL Server rejected the operation (1222). Check SQL syntax and account permissions."));
  // Ends the transaction and with it the lock; without this the next attempt would time out in the
  // same way.
  ASSERT_TRUE(sqlserver::sqlserver_batch(*holder, "ROLLBACK TRANSACTION").has_value());

  auto applied = apply_change(add, ddl);
  EXPECT_EQ(applied.status, wire::SchemaChangeStatus::kApplied) << applied.message.value_or("");
  // Asks the server's own table information, so the new column is confirmed without relying on the
  // engine's status.
  EXPECT_EQ(server().exec("SELECT COUNT(*) FROM pragma_table_info('sc', 'dbo') WHERE name = 'note'")[0]["values"][0][0], 1);

  // A second time the column is there, and the check says so before any DDL runs.
  auto again = apply_change(add, ddl);
  EXPECT_EQ(again.message, std::optional<std::string>("That column already exists."));

  wire::SchemaChangeRequest create;
  create.source = wire::Source::kSqlserver;
  create.schema = "dbo";
  // scv is a view, not a table: the name check has to cover other kinds of object, since they
  // share one set of names within a schema.
  create.table = "scv";
  create.operation = wire::CreateTable{{{"id", wire::SchemaDataType::kInteger, false, true, std::nullopt}}};
  auto taken = apply_change(create, "CREATE TABLE [dbo].[scv] ([id] BIGINT NOT NULL PRIMARY KEY);");
  EXPECT_EQ(taken.status, wire::SchemaChangeStatus::kFailed);
  EXPECT_EQ(taken.message, std::optional<std::string>("An object with that name already exists. Choose another name."));
}

TEST(SqlserverEdits, AConnectionReplacedBeforeTheStatementRollsTheBatchBack) {
  server().exec("DROP TABLE IF EXISTS dbo.rc; CREATE TABLE dbo.rc(id int PRIMARY KEY, name nvarchar(20));"
                "INSERT INTO dbo.rc VALUES (1,'a');");
  auto cells = [](std::initializer_list<std::pair<std::string, std::string>> pairs) {
    wire::RowValues r;
    for (const auto& [k, v] : pairs) r.entries.push_back({k, wire::Value::string(v)});
    return r;
  };
  wire::TableEditApplyRequest request;
  request.connection_id = "c";
  request.schema = "dbo";
  request.table = "rc";
  request.confirmed = true;
  // The original values match the stored row exactly, so a stale row cannot be the reason for the
  // refusal below.
  request.changes.push_back({wire::TableEditKind::kUpdate, cells({{"id", "1"}, {"name", "a"}}), cells({{"name", "z"}})});
  sources::EditCall call;
  call.connection = std::make_shared<const wire::ConnectionInput>(server().input());
  call.interrupt = std::make_shared<runtime::Interrupt>();
  // Answers that the connection is no longer the one the edit started with, which the engine must
  // ask about before it commits.
  call.same_connection = [] { return false; };
  auto out = engines::sqlserver::edit_engine()->apply(call, request);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Connection changed before commit.");
  // The name is still "a" and not "z", so nothing of the refused batch was kept.
  EXPECT_EQ(server().exec("SELECT name FROM dbo.rc")[0]["values"][0][0], "a");
}
