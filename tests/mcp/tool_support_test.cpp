/*
 * Exercises the helpers behind the MCP tools, then the real tool handler, without reaching a
 * database. The first tests feed pure functions with hand-built rows and JSON arguments and
 * compare the generated text, the chosen table or the error code. The retained-result tests open a
 * temporary workspace, store JSON snapshots in the shared MCP state under explicit times, and read
 * them back in pages, so the order of storing, clearing and looking up matters. The handler tests
 * give each open connection a captured schema and send whole tool calls through one entry point.
 * Results are compared as exact text, so member order and wording are part of what is checked.
 */
#include <gtest/gtest.h>

#include "connections/registry.hpp"
#include "mcp/health/health.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"
#include "runtime/digest.hpp"
#include "saved_queries/saved_queries.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace tessary;
using namespace tessary::mcp::tools;
using wire::Source;
using wire::Value;

namespace {

// Unwraps without a check, so it is meant for literals that parse; tests of bad arguments still
// pass well-formed JSON whose values are wrong.
Value json(std::string_view text) { return wire::parse_json(text).value(); }

// Turns any result into text to compare with an error code. Success gives "<ok>", so a call that
// should have failed shows up as a plain mismatch and the error of a successful result is never
// read.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error(); }

// Builds the rows that schema discovery would have cached. Cells are read by position: schema,
// table, column, then data type and nullability where given. An absent cell is a database null,
// and rows may be shorter than five cells. `partial` marks the capture as cut short, which changes
// how bare table names resolve.
wire::QueryResult captured(std::vector<std::vector<std::optional<std::string>>> rows, bool partial = false) {
  wire::QueryResult r;
  for (auto& row : rows) r.rows.push_back(std::move(row));
  r.truncated = partial;
  return r;
}

// A name that needs every kind's escaping: a double quote, a closing bracket, a backtick and a
// backslash.
constexpr std::string_view kOddName = R"(a"b]c`d\e)";

}  // namespace

TEST(ToolReads, SampleReadsOfEveryKind) {
  // Two quoting styles cover most SQL kinds. Each doubles only its own delimiter: a"b becomes a""b
  // inside double quotes and c`d becomes c``d inside backticks, while the bracket and the
  // backslash stay as they are.
  const std::string dq = R"("S"."a""b]c`d\e")";
  const std::string bt = R"(`S`.`a"b]c``d\e`)";
  // `read` holds either the generated read or the error code for a kind that has none. ClickHouse
  // and BigQuery have their own literals because they put a backslash before the delimiter and
  // double the backslash itself; SQL Server doubles the closing bracket.
  struct Case {
    Source kind;
    std::string read;
  } cases[] = {
      {Source::kPostgres, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kMysql, "SELECT * FROM " + bt + " LIMIT 20"},
      {Source::kMariadb, "SELECT * FROM " + bt + " LIMIT 20"},
      {Source::kSqlite, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kLibsql, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kRedis, "UNSUPPORTED_CAPABILITY"},
      {Source::kMongodb, R"({"collection":"a\"b]c`d\\e","filter":{},"limit":20})"},
      {Source::kOracle, "SELECT * FROM " + dq + " FETCH FIRST 20 ROWS ONLY"},
      {Source::kSqlserver, R"(SELECT TOP (20) * FROM [S].[a"b]]c`d\e])"},
      {Source::kDuckdb, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kClickhouse, R"(SELECT * FROM "S"."a\"b]c`d\\e" LIMIT 20)"},
      {Source::kSnowflake, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kBigquery, R"(SELECT * FROM `S`.`a"b]c\`d\\e` LIMIT 20)"},
      {Source::kRedshift, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kDynamodb, "UNSUPPORTED_CAPABILITY"},
      {Source::kDatabricks, "SELECT * FROM " + bt + " LIMIT 20"},
      {Source::kTrino, "SELECT * FROM " + dq + " LIMIT 20"},
      {Source::kElasticsearch, R"({"index":"a\"b]c`d\\e","query":{"match_all":{}},"size":20})"},
      {Source::kOpensearch, R"({"index":"a\"b]c`d\\e","query":{"match_all":{}},"size":20})"},
  };
  // Adding a source kind without a row here stops the build. It compares counts only, so a row
  // listed twice in place of another kind would still compile.
  static_assert(std::size(cases) == wire::kSourceCount);
  for (const auto& c : cases) {
    // The same schema, name and limit go to each kind, so the differences between expected strings
    // come from the dialect alone. The document stores receive only the table name; the schema "S"
    // does not appear in their JSON.
    auto r = tool_read_for_source(c.kind, "S", kOddName, 20);
    EXPECT_EQ(r ? *r : r.error(), c.read) << wire::source_name(c.kind);
  }
  // An empty schema names the table alone; counting and distinct values always qualify.
  EXPECT_EQ(*tool_read_for_source(Source::kPostgres, "", "t", 5), R"(SELECT * FROM "t" LIMIT 5)");
  EXPECT_EQ(*tool_read_for_source(Source::kOracle, "HR", "EMP", 5), R"(SELECT * FROM "HR"."EMP" FETCH FIRST 5 ROWS ONLY)");
  // The table is passed already quoted and is copied into the statement as it stands, so the
  // caller must quote it first. SQL Server counts with COUNT_BIG, whose result is 64 bits wide.
  EXPECT_EQ(count_rows_sql(Source::kSqlserver, "[dbo].[t]"), "SELECT COUNT_BIG(*) AS row_count FROM [dbo].[t]");
  EXPECT_EQ(count_rows_sql(Source::kPostgres, R"("s"."t")"), R"(SELECT COUNT(*) AS row_count FROM "s"."t")");
  // The row limit moves with the dialect: TOP follows DISTINCT on SQL Server, FETCH FIRST ends the
  // Oracle statement and LIMIT ends the others. Ordering by the same column makes the values that
  // survive the limit predictable.
  EXPECT_EQ(distinct_values_sql(Source::kSqlserver, "[c]", "[s].[t]", 4),
            "SELECT DISTINCT TOP (4) [c] FROM [s].[t] ORDER BY [c]");
  EXPECT_EQ(distinct_values_sql(Source::kOracle, R"("C")", R"("S"."T")", 4),
            R"(SELECT DISTINCT "C" FROM "S"."T" ORDER BY "C" FETCH FIRST 4 ROWS ONLY)");
  EXPECT_EQ(distinct_values_sql(Source::kSqlite, R"("c")", R"("main"."t")", 101),
            R"(SELECT DISTINCT "c" FROM "main"."t" ORDER BY "c" LIMIT 101)");
  // The length of 3 is needed because a string built from the literal alone would end at the NUL
  // and hold just "a". A name with an embedded NUL is refused instead of being quoted.
  EXPECT_EQ(err(quote_tool_identifier(Source::kPostgres, std::string("a\0b", 3))), "INVALID_ARGUMENT");
}

TEST(ToolReads, ForeignKeyListings) {
  // Schema and table are compared as string literals here, not used as identifiers, so the
  // apostrophe in o'hara is doubled. Joining ref_key to src_key on the ordinal pairs the columns
  // of a composite key by position; without it a two-column key would list four pairs instead of
  // two.
  EXPECT_EQ(*foreign_keys_sql(Source::kPostgres, "public", "o'hara"),
            "SELECT con.conname AS constraint_name, src.attname AS column, ref_ns.nspname AS "
            "referenced_schema, ref_rel.relname AS referenced_table, ref_col.attname AS "
            "referenced_column, src_key.ordinal AS ordinal FROM pg_catalog.pg_constraint AS con JOIN "
            "pg_catalog.pg_class AS src_rel ON src_rel.oid = con.conrelid JOIN pg_catalog.pg_namespace "
            "AS src_ns ON src_ns.oid = src_rel.relnamespace JOIN pg_catalog.unnest(con.conkey) WITH "
            "ORDINALITY AS src_key(attnum, ordinal) ON TRUE JOIN pg_catalog.pg_attribute AS src ON "
            "src.attrelid = con.conrelid AND src.attnum = src_key.attnum AND NOT src.attisdropped JOIN "
            "pg_catalog.pg_class AS ref_rel ON ref_rel.oid = con.confrelid JOIN pg_catalog.pg_namespace "
            "AS ref_ns ON ref_ns.oid = ref_rel.relnamespace JOIN pg_catalog.unnest(con.confkey) WITH "
            "ORDINALITY AS ref_key(attnum, ordinal) ON ref_key.ordinal = src_key.ordinal JOIN "
            "pg_catalog.pg_attribute AS ref_col ON ref_col.attrelid = con.confrelid AND ref_col.attnum "
            "= ref_key.attnum AND NOT ref_col.attisdropped WHERE con.contype = 'f' AND src_ns.nspname "
            "= 'public' AND src_rel.relname = 'o''hara' ORDER BY con.oid, src_key.ordinal LIMIT 201");
  const std::string sqlite =
      "SELECT 'fk_' || CAST(id AS TEXT) AS constraint_name, \"from\" AS column, 'main' AS "
      "referenced_schema, \"table\" AS referenced_table, \"to\" AS referenced_column, seq + 1 AS "
      "ordinal FROM pragma_foreign_key_list('o''hara') ORDER BY id, seq LIMIT 201";
  // The schema name is matched without regard to case, and its spelling does not reach the
  // statement: all three give identical text.
  for (auto schema : {"main", "MAIN", "Main"}) EXPECT_EQ(*foreign_keys_sql(Source::kSqlite, schema, "o'hara"), sqlite);
  // An empty schema is not taken to mean main. These refusals carry a whole sentence where other
  // helpers return an upper-case code.
  for (auto schema : {"temp", "aux", ""})
    EXPECT_EQ(err(foreign_keys_sql(Source::kSqlite, schema, "t")),
              "Foreign-key metadata is not supported outside SQLite's main schema.");
  // Walks the enum by number, which relies on the source kinds running from 0 to kSourceCount - 1
  // without gaps. A kind that gains foreign-key support has to be added to the skip below.
  for (std::size_t i = 0; i < wire::kSourceCount; ++i) {
    auto kind = static_cast<Source>(i);
    if (kind == Source::kPostgres || kind == Source::kSqlite) continue;
    EXPECT_EQ(err(foreign_keys_sql(kind, "s", "t")),
              "Foreign-key metadata is not supported for " + std::string(wire::source_display_name(kind)) + ".");
  }
  // The loop builds its expectation with source_display_name, so it would pass with any display
  // name. This literal pins the wording for one kind.
  EXPECT_EQ(err(foreign_keys_sql(Source::kMysql, "s", "t")), "Foreign-key metadata is not supported for MySQL.");
}

TEST(ToolArguments, ReadersOfSingleArguments) {
  Value a = json(R"({"n0":0,"neg":-1,"frac":2.5,"str":"20","nul":null,"big":201,"max":200,"blank":" ","empty":""})");
  // Default 20, maximum 200. Nothing is coerced or clamped: 0 and 201 fall outside the range, the
  // string "20" is not a number here, 2.5 is not whole, and an explicit null is refused and does
  // not count as absent.
  for (auto key : {"n0", "neg", "frac", "str", "nul", "big"})
    EXPECT_EQ(err(bounded_integer_argument(a, key, 20, 200)), "INVALID_ARGUMENT") << key;
  // The upper bound is inclusive, and the default applies only when the key is not there at all.
  EXPECT_EQ(*bounded_integer_argument(a, "max", 20, 200), 200u);
  EXPECT_EQ(*bounded_integer_argument(a, "absent", 20, 200), 20u);
  // Text is not trimmed before the check, so a single space passes while the empty string and a
  // number are refused.
  EXPECT_EQ(*required_text_argument(a, "blank"), " ");
  EXPECT_EQ(err(required_text_argument(a, "empty")), "INVALID_ARGUMENT");
  EXPECT_EQ(err(required_text_argument(a, "max")), "INVALID_ARGUMENT");
}

TEST(ToolArguments, TableResolution) {
  // The rows are chosen to collide: orders exists in two schemas and as Orders in a third, some
  // names contain dots, and one row has no schema. public.orders appears twice, once for each
  // column, and must still count as a single table.
  auto rows = captured({{"public", "orders", "id"},
                        {"public", "orders", "total"},
                        {"archive", "orders", "id"},
                        {"Sales", "Orders", "id"},
                        {"s", "a.b", "c"},
                        {"x", "y.z", "c"},
                        {"x.y", "z", "c"},
                        {std::nullopt, "floating", "c"},
                        {"public", "customers", "id"}});
  // Names match by exact case, so Customers is not found. A bare orders fits public and archive
  // and is ambiguous until a schema is given. For x.y.z both x with y.z and x.y with z exist, and
  // the first is expected. Once a schema argument is present, "Sales"."Orders" is no longer split,
  // so it is looked up as one whole name and not found.
  struct Case {
    const char* args;
    const char* expect;  // schema|table, or a code
  } cases[] = {
      {R"({"table":"public.orders"})", "public|orders"},
      {R"({"table":"orders"})", "AMBIGUOUS_TABLE"},
      {R"({"table":"orders","schema":"archive"})", "archive|orders"},
      {R"({"table":"customers"})", "public|customers"},
      {R"({"table":"\"Sales\".\"Orders\""})", "Sales|Orders"},
      {R"({"table":"[Sales].[Orders]"})", "Sales|Orders"},
      {R"({"table":"\"Sales\".\"Orders\"","schema":"Sales"})", "TABLE_NOT_FOUND"},
      {R"({"table":"a.b"})", "s|a.b"},
      {R"({"table":"x.y.z"})", "x|y.z"},
      {R"({"table":"Customers"})", "TABLE_NOT_FOUND"},
      {R"({"table":"floating"})", "TABLE_NOT_FOUND"},
      {R"({"table":""})", "INVALID_ARGUMENT"},
      {R"({})", "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    // Schema and table are joined with a bar because the names themselves may hold dots; s|a.b
    // could not be told from another split otherwise.
    auto r = resolve_table_argument(rows, json(c.args));
    EXPECT_EQ(r ? r->schema + "|" + r->table : r.error(), c.expect) << c.args;
  }
  // With a capture that was cut short, a bare name is refused even if one match is visible, as
  // another schema's table of that name may lie among the rows that were not captured.
  auto partial = rows;
  partial.truncated = true;
  EXPECT_EQ(err(resolve_table_argument(partial, json(R"({"table":"customers"})"))), "SCHEMA_PARTIAL_REQUIRES_NAMESPACE");
  // The empty name gives the partial-schema code here but INVALID_ARGUMENT on a full capture, so
  // the namespace check runs before the table text is checked.
  EXPECT_EQ(err(resolve_table_argument(partial, json(R"({"table":""})"))), "SCHEMA_PARTIAL_REQUIRES_NAMESPACE");
  // The dotted name passes the namespace check with no schema argument, which means splitting
  // happens first and its schema counts as given.
  EXPECT_EQ(resolve_table_argument(partial, json(R"({"table":"public.customers"})"))->table, "customers");
  // Splitting leaves other members in place and never adds a schema it did not find.
  EXPECT_EQ(wire::to_json(split_table_argument(rows, json(R"({"connection_id":"c","table":"nope.t","limit":3})"))),
            R"({"connection_id":"c","table":"nope.t","limit":3})");
  // A successful split rewrites the table member where it stands and appends the schema at the
  // end, after limit.
  EXPECT_EQ(wire::to_json(split_table_argument(rows, json(R"({"table":"public.orders","limit":3})"))),
            R"({"table":"orders","limit":3,"schema":"public"})");
}

TEST(ListingPages, DiscoveryPagesAndFilters) {
  std::vector<Value> items;
  // Builds a new list of 250 items for each call, so no case depends on what an earlier call did
  // with its vector.
  auto make = [] {
    std::vector<Value> v;
    for (int i = 0; i < 250; ++i) v.push_back(Value::number(static_cast<std::uint64_t>(i)));
    return v;
  };
  // The default page is 100 items and the largest is 200. next_offset is offset plus count, or
  // null once the end is reached: offset 200 gives 50 items, and 200 + 50 = 250 leaves nothing. An
  // offset beyond the end gives an empty page, and -1 is read as 0.
  struct Case {
    const char* args;
    std::size_t count;
    const char* next;
  } cases[] = {{"{}", 100, "100"}, {R"({"offset":200})", 50, "null"}, {R"({"offset":300})", 0, "null"},
               {R"({"limit":200})", 200, "200"}, {R"({"offset":-1,"limit":10})", 10, "10"}};
  for (const auto& c : cases) {
    auto page = page_discovery_listing(make(), json(c.args), true);
    ASSERT_TRUE(page) << c.args;
    EXPECT_EQ(page->find("items")->items().size(), c.count) << c.args;
    EXPECT_EQ(wire::to_json(*page->find("next_offset")), c.next) << c.args;
    EXPECT_TRUE(page->find("schema_partial")->as_bool());
  }
  // Unlike a bad offset, a limit outside 1 to 200 is an error.
  for (auto bad : {R"({"limit":0})", R"({"limit":201})"})
    EXPECT_EQ(err(page_discovery_listing(make(), json(bad), false)), "INVALID_ARGUMENT");

  // The last two rows cover a null schema and a row with no cells at all, both of which the
  // filters must get through without reading a cell that is not there.
  std::vector<wire::Row> rows{{"public", "Orders", "id"}, {"public", "items", "order_id"},
                              {"Public", "x", "y"}, {std::nullopt, "n", "m"}, {}};
  // The filter compares exact case, so Public is left out and two rows remain. A schema argument
  // that is not a string applies no filter, and all five rows come back.
  EXPECT_EQ(filter_rows_by_schema(rows, json(R"({"schema":"public"})")).size(), 2u);
  EXPECT_EQ(filter_rows_by_schema(rows, json(R"({"schema":5})")).size(), 5u);
  std::vector<bool> hits;
  // The search term is looked for inside names without regard to case: "order" hits the table
  // Orders in the first row and the column order_id in the second.
  for (const auto& row : rows) hits.push_back(discovery_row_matches("search_schema", Value::object(), "order", row));
  EXPECT_EQ(hits, (std::vector<bool>{true, true, false, false, false}));
  // For get_table_schema the table argument must equal the name exactly, case included, in
  // contrast to the search above.
  EXPECT_TRUE(discovery_row_matches("get_table_schema", json(R"({"table":"Orders"})"), "", rows[0]));
  EXPECT_FALSE(discovery_row_matches("get_table_schema", json(R"({"table":"orders"})"), "", rows[0]));
}

TEST(ListingPages, QueryListsKeepTheirByteBudget) {
  // Makes n saved queries with SQL of a chosen size. Odd positions are named "Orders by day" and
  // even ones "daily", so a search for orders finds half of an even-sized list.
  auto entries = [](std::size_t n, std::size_t sql_bytes) {
    std::vector<Value> v;
    for (std::size_t i = 0; i < n; ++i) {
      saved_queries::SavedQuery q;
      q.id = "q" + std::to_string(i);
      q.name = i % 2 ? "Orders by day" : "daily";
      q.sql = std::string(sql_bytes, 'x');
      v.push_back(saved_query_entry(q));
    }
    return v;
  };
  // With no arguments a query list shows 25 entries, a smaller default than the 100 of a discovery
  // listing.
  auto page = page_query_list(entries(30, 10), Value::object());
  EXPECT_EQ(page->find("items")->items().size(), 25u);
  EXPECT_EQ(wire::to_json(*page->find("next_offset")), "25");
  EXPECT_EQ(page->find("origin")->as_string(), "local_workspace");
  EXPECT_EQ(page->find("connection_identity")->as_string(), "recorded_label_and_source_only");
  EXPECT_EQ(page_query_list(entries(30, 10), json(R"({"offset":25})"))->find("items")->items().size(), 5u);
  // An offset equal to the length is a valid empty page, so a caller may ask once at the very end;
  // 31 of 30 is an error, where the discovery listing would return nothing.
  EXPECT_EQ(page_query_list(entries(30, 10), json(R"({"offset":30})"))->find("items")->items().size(), 0u);
  EXPECT_EQ(err(page_query_list(entries(30, 10), json(R"({"offset":31})"))), "INVALID_ARGUMENT");
  for (auto bad : {R"({"limit":0})", R"({"limit":101})"})
    EXPECT_EQ(err(page_query_list(entries(3, 10), json(bad))), "INVALID_ARGUMENT");
  auto found = page_query_list(entries(4, 10), json(R"({"search":"ORDERS"})"));
  EXPECT_EQ(found->find("items")->items().size(), 2u);
  // Entries of 100 KiB: two fit in 256 KiB, the third starts the next page.
  auto big = page_query_list(entries(3, 100 * 1024), Value::object());
  // Two entries hold 204,800 bytes of SQL and fit in 262,144; a third would bring 307,200. The
  // page is cut short and next_offset points at the entry left out.
  EXPECT_EQ(big->find("items")->items().size(), 2u);
  EXPECT_EQ(wire::to_json(*big->find("next_offset")), "2");
  // The SQL alone fills the 262,144 bytes, and the JSON around it takes the entry over. It is an
  // error because an empty page pointing back at the same entry would never let the caller move
  // on.
  EXPECT_EQ(err(page_query_list(entries(1, 262'144), Value::object())), "RESULT_LIMIT");

  workspace::QueryHistoryEntry h;
  h.id = "h";
  h.connection_label = "Prod";
  h.status = "completed";
  // Values that were not recorded are written as null and no key is dropped. sql_available tells
  // the reader directly that the text was not kept.
  EXPECT_EQ(wire::to_json(recent_query_entry(h)),
            R"({"id":"h","sql_available":false,"sql":null,"connection_label":"Prod","source":null,"status":"completed","started_at":0,"duration_ms":null,"returned_rows":null,"truncated":false})");
}

namespace {

// Members are destroyed in reverse order, so the temporary directory, declared first, outlives the
// registry and the state that work on the database inside it.
struct RetainFixture {
  tessary::testing::TempDir dir;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  std::shared_ptr<mcp::McpState> state;
  std::string live_id = "22222222-2222-4222-8222-222222222222";
  // The registry knows the connection by the bare id, while tools address it with the session:
  // prefix. It is built from live_id, so it must stay declared after it.
  std::string connection_id = "session:" + live_id;
  std::string fingerprint;
  RetainFixture() {
    auto store = workspace::open_workspace_db(dir / "workspace.sqlite").value();
    registry = connections::ConnectionRegistry::create(store);
    state = mcp::load_mcp_config(registry).value();
    auto live = std::make_shared<connections::LiveConnection>();
    live->input.source = Source::kSqlite;
    live->input.database = "/tmp/none.sqlite";
    registry->insert_live_connection(live_id, live).value();
    // Taken from the lookup that the tools use, not from the input above, so that it equals what a
    // later check computes. The connection has to be inserted before this line.
    fingerprint = connection_fingerprint(find_live_connection(*state, connection_id).value());
  }
  // A snapshot of `rows` rows of one text cell each of `cell_bytes` bytes.
  Value snapshot(std::size_t rows, std::size_t cell_bytes = 1, const char* columns = R"([{"name":"v","key":"c0","dataType":"text"}])") {
    Value s = json(std::string(R"({"result_id":"r","columns":)") + columns + R"(,"rows":[],"truncated":false})");
    // Picks the rows array by position, as the third member of the literal above; a member added
    // before it would send the cells to the wrong place.
    Value& r = s.members()[2].value;
    for (std::size_t i = 0; i < rows; ++i) {
      Value row = Value::array();
      // Each row gets one cell whatever `columns` says, which lets a test build a snapshot whose
      // rows and columns disagree.
      row.push_back(Value::string(std::string(cell_bytes, 'x')));
      r.push_back(std::move(row));
    }
    return s;
  }
};

}  // namespace

TEST(RetainedResults, ExpiryEvictionAndSizeBounds) {
  RetainFixture f;
  // All times are offsets from this one reading and are passed in, so expiry is tested without
  // waiting.
  auto t0 = runtime::steady_now();
  using std::chrono::seconds;
  ASSERT_TRUE(retain_result(*f.state, "r0", f.connection_id, f.fingerprint, f.snapshot(1), t0));
  // A result lives for 600 seconds and the end is exclusive: it is found at 599 and gone at 600.
  EXPECT_TRUE(lookup_retained_result(*f.state, "r0", t0 + seconds(599)));
  EXPECT_EQ(err(lookup_retained_result(*f.state, "r0", t0 + seconds(600))), "RESULT_EXPIRED");

  (*f.state->retained_results.lock())->clear();
  // One more than the 24 results that are kept. Storing times rise with i, so r1 is the oldest and
  // the one dropped.
  for (int i = 1; i <= 25; ++i)
    ASSERT_TRUE(retain_result(*f.state, "r" + std::to_string(i), f.connection_id, f.fingerprint, f.snapshot(1),
                              t0 + seconds(i)));
  EXPECT_EQ((*f.state->retained_results.lock())->size(), 24u);
  // At 30 seconds r1 would be only 29 seconds old, so eviction and not age removed it. The caller
  // sees the same code for both.
  EXPECT_EQ(err(lookup_retained_result(*f.state, "r1", t0 + seconds(30))), "RESULT_EXPIRED");
  EXPECT_TRUE(lookup_retained_result(*f.state, "r2", t0 + seconds(30)));

  // Exactly 2 MiB of compact JSON is kept; one byte more is refused and changes nothing.
  Value exact = json(R"({"p":""})");
  // The object with an empty string takes 8 bytes, so the filler is kMaxSnapshotBytes - 8
  // characters long. An x needs no escaping, hence each one adds exactly one byte to the JSON.
  exact.members()[0].value = Value::string(std::string(kMaxSnapshotBytes - wire::to_json(exact).size(), 'x'));
  ASSERT_EQ(wire::to_json(exact).size(), kMaxSnapshotBytes);
  EXPECT_TRUE(retain_result(*f.state, "exact", f.connection_id, f.fingerprint, exact, t0 + seconds(40)));
  exact.members()[0].value.as_string().push_back('x');
  EXPECT_EQ(err(retain_result(*f.state, "over", f.connection_id, f.fingerprint, exact, t0 + seconds(41))), "RESULT_LIMIT");
  EXPECT_EQ(err(lookup_retained_result(*f.state, "over", t0 + seconds(41))), "RESULT_EXPIRED");

  // Sixteen 2 MiB snapshots fill 32 MiB exactly; the seventeenth evicts the oldest.
  (*f.state->retained_results.lock())->clear();
  // Takes back the extra byte added for the refusal test, so the snapshots below are exactly at
  // the limit again.
  exact.members()[0].value.as_string().pop_back();
  for (int i = 0; i < 17; ++i)
    ASSERT_TRUE(retain_result(*f.state, "big" + std::to_string(i), f.connection_id, f.fingerprint, exact,
                              t0 + seconds(50 + i)));
  // Sixteen is below the 24-entry limit, so it is the byte total that forced big0 out: 17 x 2 MiB
  // is 34 MiB against 32.
  EXPECT_EQ((*f.state->retained_results.lock())->size(), 16u);
  EXPECT_EQ(err(lookup_retained_result(*f.state, "big0", t0 + seconds(70))), "RESULT_EXPIRED");
}

TEST(RetainedResults, PagesAndPageKeys) {
  RetainFixture f;
  ASSERT_TRUE(retain_result(*f.state, "r", f.connection_id, f.fingerprint, f.snapshot(250)));
  // Pages default to 100 rows. An offset equal to the 250 stored rows gives an empty last page;
  // 251 is refused further down.
  struct Case {
    const char* args;
    std::size_t rows;
    const char* next;
  } cases[] = {{"{}", 100, "100"},
               {R"({"limit":100,"offset":100})", 100, "200"},
               {R"({"limit":100,"offset":200})", 50, "null"},
               {R"({"offset":250})", 0, "null"}};
  for (const auto& c : cases) {
    auto page = read_result_page(*f.state, "r", json(c.args));
    ASSERT_TRUE(page) << c.args << page.error();
    EXPECT_EQ(page->find("rows")->items().size(), c.rows);
    // returned_rows counts this page, while snapshot_rows stays at the size of the whole stored
    // result.
    EXPECT_EQ(page->find("returned_rows")->number_text(), std::to_string(c.rows));
    EXPECT_EQ(page->find("snapshot_rows")->number_text(), "250");
    EXPECT_EQ(wire::to_json(*page->find("next_offset")), c.next);
  }
  for (auto bad : {R"({"offset":251})", R"({"limit":0})", R"({"limit":201})", R"({"limit":2.5})"})
    EXPECT_EQ(err(read_result_page(*f.state, "r", json(bad))), "INVALID_ARGUMENT") << bad;
  // Snapshots store rows as arrays, and the page turns each one into an object keyed by column
  // name.
  EXPECT_EQ(wire::to_json(read_result_page(*f.state, "r", json(R"({"limit":1})"))->find("rows")->items()[0]),
            R"({"v":"x"})");

  // Rows of 50 KiB: two fit the 128 KiB row budget; a row over it alone cannot be paged.
  ASSERT_TRUE(retain_result(*f.state, "wide", f.connection_id, f.fingerprint, f.snapshot(5, 50 * 1024)));
  auto wide = read_result_page(*f.state, "wide", json(R"({"limit":200})"));
  // Two rows take 102,400 bytes and a third would reach 153,600, over the 131,072 allowed. The
  // byte budget wins over the requested limit of 200.
  EXPECT_EQ(wide->find("rows")->items().size(), 2u);
  EXPECT_EQ(wire::to_json(*wide->find("next_offset")), "2");
  // 200,000 bytes is well under the 2 MiB snapshot limit, so storing succeeds and the refusal
  // comes only when the page is read.
  ASSERT_TRUE(retain_result(*f.state, "huge", f.connection_id, f.fingerprint, f.snapshot(1, 200'000)));
  EXPECT_EQ(err(read_result_page(*f.state, "huge", Value::object())), "RESULT_LIMIT");

  // Two columns but one cell in the row. Storing does not compare them; reading has to, since it
  // pairs cells with column names.
  Value mismatched = f.snapshot(1, 1, R"([{"name":"a"},{"name":"b"}])");
  ASSERT_TRUE(retain_result(*f.state, "bad", f.connection_id, f.fingerprint, mismatched));
  EXPECT_EQ(err(read_result_page(*f.state, "bad", Value::object())), "INVALID_RESULT_SNAPSHOT");

  // Keys must be unique, or one cell would overwrite another in the row object. A repeated name
  // gets a numbered suffix that also avoids names used by later columns: in x, x, x_2 the second x
  // cannot take x_2 and becomes x_3. A column with no usable name is called column_ plus its
  // position from 1, and that name may need a suffix too. ID and id count as different.
  struct Keys {
    const char* columns;
    std::vector<std::string> keys;
  } keys[] = {
      {R"([{"name":"id"},{"name":"name"},{"name":"id"}])", {"id", "name", "id_2"}},
      {R"([{"name":"x"},{"name":"x"},{"name":"x_2"}])", {"x", "x_3", "x_2"}},
      {R"([{"name":"x"},{"name":"x_2"},{"name":"x"}])", {"x", "x_2", "x_3"}},
      {R"([{"name":"id"},{"name":"id"},{"name":""}])", {"id", "id_2", "column_3"}},
      {R"([{"name":"column_2"},{}])", {"column_2", "column_2_2"}},
      {R"([{"name":5},{"name":"ID"},{"name":"id"}])", {"column_1", "ID", "id"}},
  };
  for (const auto& k : keys) EXPECT_EQ(page_column_keys(json(k.columns)), k.keys) << k.columns;
}

TEST(RetainedResults, ConnectionChecks) {
  RetainFixture f;
  ASSERT_TRUE(retain_result(*f.state, "same", f.connection_id, f.fingerprint, f.snapshot(1)));
  // Stored under a fingerprint that is not the connection's, which is how a result looks after its
  // connection has been edited.
  ASSERT_TRUE(retain_result(*f.state, "moved", f.connection_id, std::string(64, '0'), f.snapshot(1)));
  EXPECT_TRUE(read_result_page(*f.state, "same", Value::object()));
  EXPECT_EQ(err(read_result_page(*f.state, "moved", Value::object())), "CONNECTION_CHANGED");

  // The fingerprint ignores restore-on-start-up and nothing else.
  wire::SavedConnection c = find_live_connection(*f.state, f.connection_id).value();
  c.restore_on_startup = !c.restore_on_startup;
  EXPECT_EQ(connection_fingerprint(c), f.fingerprint);
  c.name = "renamed";
  EXPECT_NE(connection_fingerprint(c), f.fingerprint);
  // Checks the hash against a known digest; the other hash comparison in these tests calls the
  // same function on both sides and would not notice a wrong algorithm.
  EXPECT_EQ(runtime::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Resetting the policy also drops the retained results, so a new one is stored below before the
  // next check.
  mcp::reset_mcp_policy(*f.state);
  EXPECT_EQ(err(read_result_page(*f.state, "same", Value::object())), "RESULT_EXPIRED");
  ASSERT_TRUE(retain_result(*f.state, "again", f.connection_id, f.fingerprint, f.snapshot(1)));
  f.registry->remove_live_connection(f.live_id).value();
  // The stored result is still there, but its connection is closed. This has a code of its own,
  // apart from the one for a changed connection.
  EXPECT_EQ(err(read_result_page(*f.state, "again", Value::object())), "CONNECTION_UNAVAILABLE");
}

// Every lookup of a call sees the saved connection as it is at that moment, however it changed
// since the call before: renamed, moved to another file, forgotten.
TEST(RetainedResults, ASavedConnectionChangedBetweenTwoCallsIsSeenAtTheNextLookup) {
  RetainFixture f;
  auto store = f.registry->workspace_store().value();
  wire::SavedConnection saved;
  saved.id = "33333333-3333-4333-8333-333333333333";
  saved.name = "Local";
  saved.source = Source::kSqlite;
  saved.database = "/tmp/none.sqlite";
  saved.created_at = 1;
  // Captures `saved` by reference and serialises it when called, so edit the record first and then
  // write it. Both statements use ?1 for the id and ?2 for the config, whichever order they appear
  // in. The database guard ends with the lambda, before any lookup follows. A failed assertion
  // here leaves the lambda, not the test.
  auto write = [&](const char* sql) {
    auto g = store->connection().lock();
    auto st = (*g)->prepare(sql);
    ASSERT_TRUE(st && st->bind(1, saved.id) && st->bind(2, wire::write_saved_connection(saved)) && st->run());
  };
  write("INSERT INTO connections(id,config) VALUES (?1,?2)");
  // Ties the open connection to the saved record, whose source and file match it; from here the
  // lookup finds it under the saved id.
  f.registry->set_connection_policy(f.live_id, saved.id).value();
  auto first = find_live_connection(*f.state, saved.id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "Local");
  const std::string fingerprint = connection_fingerprint(*first);
  ASSERT_TRUE(retain_result(*f.state, "kept", saved.id, fingerprint, f.snapshot(1)));
  EXPECT_TRUE(read_result_page(*f.state, "kept", Value::object()));

  saved.name = "Renamed";
  write("UPDATE connections SET config=?2 WHERE id=?1");
  EXPECT_EQ(find_live_connection(*f.state, saved.id)->name, "Renamed");
  // The name is part of the fingerprint, so a rename alone is enough to make the kept result
  // unreadable.
  EXPECT_EQ(err(read_result_page(*f.state, "kept", Value::object())), "CONNECTION_CHANGED");

  // Another file: the saved record no longer describes the open connection, which is listed as
  // a session of its own.
  const std::string renamed = connection_fingerprint(find_live_connection(*f.state, saved.id).value());
  saved.database = "/tmp/other.sqlite";
  write("UPDATE connections SET config=?2 WHERE id=?1");
  // The fingerprint passed is the one from just before the file changed, so the code shows that
  // the connection was not found under this id, not that a comparison failed.
  EXPECT_EQ(err(check_connection_unchanged(*f.state, saved.id, renamed)), "CONNECTION_UNAVAILABLE");
  EXPECT_TRUE(find_live_connection(*f.state, f.connection_id));

  {
    // The inner block releases the database guard before the lookup that follows.
    auto g = store->connection().lock();
    ASSERT_TRUE((*g)->exec("DELETE FROM connections"));
  }
  EXPECT_EQ(err(find_live_connection(*f.state, saved.id)), "CONNECTION_UNAVAILABLE");
}

TEST(RetainedResults, SnapshotDocument) {
  wire::QueryResult r;
  r.columns = {{"id", "c0", "int4"}, {"name", "c1", "text"}};
  for (int i = 0; i < 3; ++i) r.rows.push_back({std::to_string(i), std::nullopt});
  r.duration_ms = 7;
  // The row cap equals the number of rows, so nothing is cut and there is no warning. Cells stay
  // strings even for int4, and a database null becomes a JSON null.
  auto exact = build_result_snapshot("rid", "cid", Source::kPostgres, r, 3, "SELECT 1", "read");
  EXPECT_EQ(wire::to_json(*exact.find("rows")), R"([["0",null],["1",null],["2",null]])");
  EXPECT_FALSE(exact.find("truncated")->as_bool());
  EXPECT_EQ(wire::to_json(*exact.find("warnings")), "[]");
  std::vector<std::string> keys;
  for (const auto& m : exact.members()) keys.push_back(m.key);
  // Pins the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"result_id", "connection_id", "source", "columns", "rows", "truncated",
                                            "duration_ms", "observed_at", "query_hash", "transaction_mode", "warnings"}));
  // One row fewer than the result holds. The cut sets the truncated flag and adds the warning,
  // although the query result itself was not marked as truncated.
  auto cut = build_result_snapshot("rid", "cid", Source::kPostgres, r, 2, "SELECT 1", "read");
  EXPECT_EQ(cut.find("rows")->items().size(), 2u);
  EXPECT_TRUE(cut.find("truncated")->as_bool());
  EXPECT_EQ(wire::to_json(*cut.find("warnings")), R"(["Partial result: row or byte limit reached"])");
  EXPECT_EQ(cut.find("query_hash")->as_string(), runtime::sha256_hex("SELECT 1"));
}

namespace {

// One open session connection of `kind` with a captured schema, served by the real handler;
// nothing here reaches a database.
struct HandlerFixture {
  tessary::testing::TempDir dir;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  std::shared_ptr<mcp::McpState> state;
  // Kept as a member beside its watcher and not fired by any test, so calls run without being
  // cancelled.
  runtime::CancelTrigger never_trigger;
  runtime::CancelWatcher never;
  int next = 0;
  HandlerFixture() {
    auto store = workspace::open_workspace_db(dir / "workspace.sqlite").value();
    registry = connections::ConnectionRegistry::create(store);
    state = mcp::load_mcp_config(registry).value();
    auto signal = runtime::make_cancel_signal();
    never_trigger = std::move(signal.trigger);
    never = signal.watcher;
  }
  // Registers an open connection and then its captured schema, in that order, as the schema is
  // stored under the connection's id. The counter supplies the last digit of the id, so one
  // fixture can open ten connections before the ids lose their shape. Returns the id in the
  // prefixed form that tool arguments use.
  std::string open(Source kind, wire::QueryResult schema, bool read_only = false) {
    std::string id = "33333333-3333-4333-8333-33333333333" + std::to_string(next++);
    auto live = std::make_shared<connections::LiveConnection>();
    live->input.source = kind;
    live->input.host = "db.example";
    live->input.port = 1;
    live->input.read_only = read_only;
    registry->insert_live_connection(id, live).value();
    registry->set_captured_schema(id, connections::CapturedSchema{"f", 0, schema.truncated, schema}).value();
    return "session:" + id;
  }
  // Gives the JSON answer or the bare error code, so one expected string covers both. The call id
  // is the same each time, and failure details are fetched under it.
  std::string call(const std::string& tool, const std::string& args) {
    auto r = handle_tool_call(state, tool, "44444444-4444-4444-8444-444444444444", json(args), never);
    return r ? wire::to_json(*r) : r.error();
  }
};

}  // namespace

TEST(ToolHandler, AnswersThatNeedNoDatabase) {
  HandlerFixture f;
  // sales and Sales differ only by case and both hold t, which makes a bare t ambiguous. The row
  // without a schema is listed under an empty schema name.
  auto rows = captured({{"sales", "t", "id", "int", "NO"}, {"Sales", "t", "id"}, {"archive", "u", "x"},
                        {std::nullopt, "loose", "c"}});
  std::string pg = f.open(Source::kPostgres, rows);
  std::string partial = f.open(Source::kPostgres, captured({{"s", "only", "c"}}, true));
  std::string redis = f.open(Source::kRedis, captured({}));
  std::string mongo = f.open(Source::kMongodb, captured({{"db", "users", "name"}}));
  std::string redshift = f.open(Source::kRedshift, rows);
  std::string locked = f.open(Source::kPostgres, rows, /*read_only=*/true);
  // Leaves the object open on purpose: each case appends further members or just the closing
  // brace.
  auto id = [](const std::string& c) { return R"({"connection_id":")" + c + R"(")"; };
  struct Case {
    // Several cases fix the order of the checks. foreign_keys on Redshift names a table that does
    // not exist and still reports the unsupported kind, so the kind is checked first. The write on
    // the read-only connection reports WRITES_DISABLED because the global setting comes before the
    // connection's own. Column names match by exact case, so X is not found where x exists.
    std::string tool, args, expect;
  } cases[] = {
      {"list_schemas", id(pg) + "}",
       R"({"items":[{"name":""},{"name":"Sales"},{"name":"archive"},{"name":"sales"}],"next_offset":null,"schema_partial":false,"origin":"cached_discovery"})"},
      {"list_tables", id(pg) + R"(,"schema":"sales"})",
       R"({"items":[{"schema":"sales","table":"t","kind":"table_or_view"}],"next_offset":null,"schema_partial":false,"origin":"cached_discovery"})"},
      {"get_table_schema", id(pg) + R"(,"table":"t","schema":"sales"})",
       R"({"items":[{"schema":"sales","table":"t","column":"id","data_type":"int","nullable":"NO"}],"next_offset":null,"schema_partial":false,"origin":"cached_discovery"})"},
      {"get_table_schema", id(pg) + R"(,"table":"T"})", "TABLE_NOT_FOUND"},
      {"list_schemas", id(pg) + R"(,"limit":201})", "INVALID_ARGUMENT"},
      {"list_tables", id(partial) + "}",
       R"({"items":[{"schema":"s","table":"only","kind":"table_or_view"}],"next_offset":null,"schema_partial":true,"origin":"cached_discovery"})"},
      {"count_rows", id(partial) + R"(,"table":"only"})", "SCHEMA_PARTIAL_REQUIRES_NAMESPACE"},
      {"count_rows", id(pg) + R"(,"table":"t"})", "AMBIGUOUS_TABLE"},
      {"distinct_values", id(pg) + R"(,"table":"u","column":"X"})", "COLUMN_NOT_FOUND"},
      {"sample_rows", id(redis) + R"(,"table":"k"})", "UNSUPPORTED_CAPABILITY"},
      {"count_rows", id(mongo) + R"(,"table":"users"})", "UNSUPPORTED_CAPABILITY"},
      {"foreign_keys", id(redshift) + R"(,"table":"nothing"})", "UNSUPPORTED_CAPABILITY"},
      {"list_databases", id(pg) + "}",
       R"({"scope":"configured_only","databases":[{"connection_id":")" + pg + R"(","name":"PostgreSQL · session 33333333"}]})"},
      {"server_info", id(mongo) + "}",
       R"({"source":"mongodb","name":"MongoDB · session 33333333","server_version":null,"timezone":null,"capabilities":{"read":true,"writes":false,"metadata":"cached","explain":false,"foreign_keys":false,"count_rows":false,"distinct_values":false,"retained_result_export":true}})"},
      {"server_info", "{}", "INVALID_ARGUMENT"},
      {"server_info", R"({"connection_id":""})", "INVALID_ARGUMENT"},
      {"list_tables", R"({"connection_id":"session:gone"})", "CONNECTION_UNAVAILABLE"},
      {"execute_write", id(locked) + R"(,"query":"DELETE FROM t","mode":"commit"})", "WRITES_DISABLED"},
      {"get_result", R"({"result_id":"never"})", "RESULT_EXPIRED"},
      {"export_results", R"({"result_id":"never","format":"csv"})", "RESULT_EXPIRED"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.tool, c.args), c.expect) << c.tool << " " << c.args;

  // Must follow the table above, which expects writes to be off. The same call now gets past the
  // global setting and is stopped by the connection's read-only flag.
  mcp::mcp_set_writes(*f.state, true).value();
  // A read-only connection of a kind that writes is refused with the setting's own sentence.
  EXPECT_EQ(f.call("execute_write", id(locked) + R"(,"query":"DELETE FROM t","mode":"commit"})"), "QUERY_REJECTED");
  // The code alone is short, so the readable sentence is kept in the state under the call id and
  // fetched separately.
  EXPECT_EQ(take_failure_detail(*f.state, "44444444-4444-4444-8444-444444444444"),
            "This connection is read-only. Turn off Read-only in its connection settings before making "
            "changes.");
  EXPECT_EQ(f.call("execute_write", id(redshift) + R"(,"query":"DELETE FROM t","mode":"commit"})"), "UNSUPPORTED_CAPABILITY");
  EXPECT_EQ(f.call("execute_write", id(pg) + R"(,"query":"BEGIN","mode":"commit"})"), "QUERY_REJECTED");
  EXPECT_TRUE(take_failure_detail(*f.state, "44444444-4444-4444-8444-444444444444"));
  // One byte over 64 KiB. The code is the same as for BEGIN, but no detail goes with it, and the
  // check after it also shows that none is left from earlier calls.
  EXPECT_EQ(f.call("run_query", id(pg) + R"(,"query":")" + std::string(65'537, 'x') + R"("})"), "QUERY_REJECTED");
  EXPECT_FALSE(take_failure_detail(*f.state, "44444444-4444-4444-8444-444444444444"));
  // Reads back what server_info reports. With the setting on, the answer still depends on the
  // connection: a read-only one and a Redshift one both say false.
  auto writes = [&](const std::string& c) {
    return wire::parse_json(f.call("server_info", id(c) + "}")).value().find("capabilities")->find("writes")->as_bool();
  };
  EXPECT_TRUE(writes(pg));
  EXPECT_FALSE(writes(locked));
  EXPECT_FALSE(writes(redshift));

  // A session connection that closes leaves the listing with it.
  f.registry->remove_live_connection(pg.substr(8)).value();
  EXPECT_EQ(f.call("list_tables", id(pg) + "}"), "CONNECTION_UNAVAILABLE");
}

TEST(ToolHandler, DiscoveryListingOverTheByteLimit) {
  HandlerFixture f;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // 200 items of about 1.4 KiB each pass 256 KiB.
  for (int i = 0; i < 200; ++i) rows.push_back({"s", "t" + std::to_string(i), std::string(1400, 'c')});
  std::string c = f.open(Source::kPostgres, captured(rows));
  // A discovery page that is too large is refused whole, whereas query lists and result pages are
  // shortened. The caller has to ask again with a smaller limit.
  EXPECT_EQ(f.call("search_schema", R"({"connection_id":")" + c + R"(","limit":200})"), "RESULT_LIMIT");
  EXPECT_NE(f.call("search_schema", R"({"connection_id":")" + c + R"(","limit":100})"), "RESULT_LIMIT");
}

TEST(ToolHandler, DuckDbSnapshotCheckFailsClosed) {
  // Without a workspace nothing can rule out an imported file snapshot: no writes for DuckDB.
  mcp::McpState state;
  // A registry without a store, so there is no record in which to look up where a DuckDB file came
  // from.
  state.registry = connections::ConnectionRegistry::create(nullptr);
  wire::SavedConnection entry;
  entry.database = "/data/file.duckdb";
  entry.source = Source::kDuckdb;
  EXPECT_FALSE(mcp::health::write_supported(state, entry));
  // The same entry with only its kind changed is accepted, which shows that the refusal belongs to
  // DuckDB and not to the absent workspace in general.
  entry.source = Source::kPostgres;
  EXPECT_TRUE(mcp::health::write_supported(state, entry));
}
