// The pure parts of browsing: request rules, the plan and its stable order, page bounds and
// paging hints, the shared query fragments and the PostgreSQL statements.
#include <gtest/gtest.h>

#include "runtime/uuid.hpp"
#include "sources/capabilities/held_session.hpp"
#include "sources/postgres/postgres_browse.hpp"
#include "table_browse/table_browse.hpp"
#include "wire/codec.hpp"

using namespace tessary;
using namespace tessary::table_browse;
using namespace tessary::engines::postgres;
using wire::BrowseDirection;
using wire::BrowseOperator;

namespace {

wire::BrowseRequest base_request() {
  wire::BrowseRequest r;
  r.connection_id = "c";
  r.query_id = runtime::new_uuid_v4();
  r.schema = "public";
  r.table = "t";
  r.limit = 50;
  return r;
}

std::string verdict(const Result<void>& r) { return r ? "ok" : r.error(); }

wire::MetadataColumn column(std::string name, std::string type, bool nullable) {
  wire::MetadataColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

wire::TableMetadata metadata(std::vector<wire::MetadataColumn> columns,
                             std::optional<std::vector<wire::MetadataConstraint>> constraints) {
  wire::TableMetadata m;
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(columns));
  m.constraints = constraints ? wire::Section<std::vector<wire::MetadataConstraint>>::available(*constraints)
                              : wire::Section<std::vector<wire::MetadataConstraint>>::unavailable("none");
  return m;
}

wire::MetadataConstraint key(wire::ConstraintKind kind, std::vector<std::string> columns) {
  return wire::MetadataConstraint{"k", kind, std::move(columns), std::nullopt};
}

std::string order_text(const BrowsePlan& p) {
  std::string out;
  for (const auto& s : p.order) out += s.column + (s.direction == BrowseDirection::kAsc ? "+ " : "- ");
  return out;
}

BrowsePlan plan_of(std::vector<PlanColumn> columns, std::uint64_t limit, std::uint64_t offset, bool stable) {
  BrowsePlan p;
  p.schema = "public";
  p.table = "t";
  p.columns = std::move(columns);
  p.limit = limit;
  p.offset = offset;
  p.stable_order = stable;
  return p;
}

}  // namespace

TEST(BrowseRequest, RulesInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(wire::BrowseRequest&)> edit;
    std::string expected;
  };
  const std::string big(65537, 'x');
  std::vector<Case> cases = {
      {"limit 0 wins over a bad offset", [](auto& r) { r.limit = 0; r.offset = 1000001; },
       "Browse limit must be between 1 and 1000."},
      {"limit 1001", [](auto& r) { r.limit = 1001; }, "Browse limit must be between 1 and 1000."},
      {"limit 1000 offset 1000000", [](auto& r) { r.limit = 1000; r.offset = 1000000; }, "ok"},
      {"offset 1000001", [](auto& r) { r.offset = 1000001; }, "Browse offset exceeds the bound of 1000000."},
      {"65,537 bytes on isNull: size first",
       [&](auto& r) { r.filters = {{"note", BrowseOperator::kIsNull, big}}; },
       "A browse filter value exceeds its 64 KiB bound."},
      {"65,536 bytes pass", [](auto& r) { r.filters = {{"a", BrowseOperator::kEq, std::string(65536, 'x')}}; }, "ok"},
      {"empty value on isNull", [](auto& r) { r.filters = {{"note", BrowseOperator::kIsNull, ""}}; },
       "The IsNull filter does not accept a value."},
      {"null value on isNull", [](auto& r) { r.filters = {{"note", BrowseOperator::kIsNull, std::nullopt}}; }, "ok"},
      {"eq without value", [](auto& r) { r.filters = {{"a", BrowseOperator::kEq, std::nullopt}}; },
       "The Eq filter requires a value."},
      {"eq with the empty string", [](auto& r) { r.filters = {{"a", BrowseOperator::kEq, ""}}; }, "ok"},
      {"aggregate 262,145 bytes",
       [](auto& r) {
         for (int i = 0; i < 4; ++i) r.filters.push_back({"a", BrowseOperator::kEq, std::string(65536, 'x')});
         r.filters.push_back({"a", BrowseOperator::kEq, "y"});
       },
       "Browse filter values exceed their aggregate 256 KiB bound."},
      {"257 columns before names", [](auto& r) { r.columns.assign(257, ""); }, "Too many browse columns."},
      {"129 filters", [](auto& r) { r.filters.assign(129, {"a", BrowseOperator::kIsNull, std::nullopt}); },
       "Too many browse filters."},
      {"65 sorts", [](auto& r) { r.sort.assign(65, {"a", BrowseDirection::kAsc}); }, "Too many browse sort columns."},
      {"256 multi-byte characters", [](auto& r) {
         std::string name;
         for (int i = 0; i < 256; ++i) name += "\xCE\xB1";
         r.columns = {name};
       }, "ok"},
      {"257 characters", [](auto& r) { r.columns = {std::string(257, 'a')}; }, "Invalid column identifier."},
      {"NUL in a sort column", [](auto& r) { r.sort = {{std::string("a\0b", 3), BrowseDirection::kAsc}}; },
       "Invalid sort column identifier."},
      {"empty schema", [](auto& r) { r.schema = ""; }, "Invalid schema identifier."},
      {"129-byte connection id", [](auto& r) {
         r.connection_id.clear();
         for (int i = 0; i < 43; ++i) r.connection_id += "\xE2\x82\xAC";
       }, "Invalid connection ID."},
      {"upper-case query id in braces", [](auto& r) { r.query_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }, "ok"},
      {"URN query id", [](auto& r) { r.query_id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, "ok"},
      {"a digit missing", [](auto& r) { r.query_id = "0f8fad5b-d9cb-469f-a165-70867728950"; },
       "Invalid browse query ID."},
  };
  for (auto& c : cases) {
    auto r = base_request();
    c.edit(r);
    EXPECT_EQ(verdict(validate_browse_request(r)), c.expected) << c.name;
  }
}

TEST(BrowseRequest, ReaderRefusesUnknownKeysMissingCountAndNumberValues) {
  const std::string id = runtime::new_uuid_v4();
  const std::string head = R"({"connectionId":"c","queryId":")" + id +
                           R"(","schema":"s","table":"t","columns":[],"sort":[["a","desc"]],"limit":1,"offset":0,)";
  EXPECT_TRUE(wire::read_json<wire::BrowseRequest>(head + R"("filters":[["a","isNull"]],"count":true})"));
  EXPECT_FALSE(wire::read_json<wire::BrowseRequest>(head + R"("filters":[],"count":true,"extra":1})"));
  EXPECT_FALSE(wire::read_json<wire::BrowseRequest>(head + R"("filters":[]})"));
  EXPECT_FALSE(wire::read_json<wire::BrowseRequest>(head + R"("filters":[{"column":"a","operator":"eq","value":5}],"count":true})"));
}

TEST(BrowsePlan, StableOrderFromKeys) {
  using K = wire::ConstraintKind;
  struct Case {
    std::string name;
    wire::TableMetadata m;
    std::vector<wire::BrowseSort> sort;
    std::string order;
    bool stable;
  };
  std::vector<Case> cases = {
      {"primary id, sort name desc",
       metadata({column("id", "integer", false), column("name", "text", true)}, {{key(K::kPrimary, {"id"})}}),
       {{"name", BrowseDirection::kDesc}}, "name- id- ", true},
      {"no sort", metadata({column("id", "integer", false), column("name", "text", true)}, {{key(K::kPrimary, {"id"})}}),
       {}, "id+ ", true},
      {"id already sorted", metadata({column("id", "integer", false), column("name", "text", true)},
                                     {{key(K::kPrimary, {"id"})}}),
       {{"id", BrowseDirection::kAsc}, {"name", BrowseDirection::kDesc}}, "id+ name- ", true},
      {"only key unique on a nullable column",
       metadata({column("id", "integer", true), column("name", "text", true)}, {{key(K::kUnique, {"id"})}}),
       {{"name", BrowseDirection::kAsc}}, "name+ ", false},
      {"primary (a,b) with nullable b passes over to unique c",
       metadata({column("a", "int", false), column("b", "int", true), column("c", "int", false)},
                {{key(K::kUnique, {"c"}), key(K::kPrimary, {"a", "b"})}}),
       {}, "c+ ", true},
      {"a later primary key comes first; checks skipped",
       metadata({column("a", "int", false), column("b", "int", false)},
                {{key(K::kCheck, {"a"}), key(K::kUnique, {"a"}), key(K::kPrimary, {"b"})}}),
       {}, "b+ ", true},
      {"constraints unavailable", metadata({column("id", "integer", false)}, std::nullopt), {}, "", false},
  };
  for (auto& c : cases) {
    auto r = base_request();
    r.sort = c.sort;
    auto p = build_browse_plan(r, {}, c.m);
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(order_text(*p), c.order) << c.name;
    EXPECT_EQ(p->stable_order, c.stable) << c.name;
  }
}

TEST(BrowsePlan, NamesResolvedAgainstTheTable) {
  auto m = metadata({column("a", "int", false), column("b\"q", "text", true)}, std::nullopt);
  struct Case {
    std::string name;
    std::function<void(wire::BrowseRequest&)> edit;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"columns b then a", [](auto& r) { r.columns = {"b\"q", "a"}; }, "ok:b\"q,a"},
      {"a twice", [](auto& r) { r.columns = {"a", "a"}; }, "Browse column \"a\" was selected more than once."},
      {"unknown column, quote escaped", [](auto& r) { r.columns = {"x\"y"}; },
       "Browse column \"x\\\"y\" is not in the selected table."},
      {"case matters", [](auto& r) { r.filters = {{"A", BrowseOperator::kIsNull, std::nullopt}}; },
       "Browse column \"A\" is not in the selected table."},
      {"filter and sort on a hidden column",
       [](auto& r) {
         r.columns = {"a"};
         r.filters = {{"b\"q", BrowseOperator::kIsNull, std::nullopt}};
         r.sort = {{"b\"q", BrowseDirection::kAsc}};
       },
       "ok:a"},
      {"sort twice", [](auto& r) { r.sort = {{"a", BrowseDirection::kAsc}, {"a", BrowseDirection::kDesc}}; },
       "Browse sort column \"a\" was specified more than once."},
  };
  for (auto& c : cases) {
    auto r = base_request();
    c.edit(r);
    auto p = build_browse_plan(r, {}, m);
    std::string got;
    if (!p) {
      got = p.error();
    } else {
      got = "ok:";
      for (const auto& col : p->columns) got += (got.size() > 3 ? "," : "") + col.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // Unusable metadata names: the captured schema's rows stand in.
  auto bad = metadata({column(std::string("\0", 1), "int", false)}, std::nullopt);
  wire::QueryResult captured;
  captured.rows = {{"public", "t", "id", "integer", "No"},
                   {"public", "t", "note", "   ", "N"},
                   {"public", "other", "x", "int", "NO"},
                   {"public", "t", "flag"}};
  auto p = build_browse_plan(base_request(), captured, bad);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->columns.size(), 3u);
  EXPECT_EQ(p->columns[0], (PlanColumn{"id", "integer", false}));
  EXPECT_EQ(p->columns[1], (PlanColumn{"note", "unknown", true}));
  EXPECT_EQ(p->columns[2], (PlanColumn{"flag", "unknown", true}));
  captured.rows.push_back({"public", "t", std::nullopt});
  EXPECT_EQ(build_browse_plan(base_request(), captured, bad).error(), "Schema returned a table column without a name.");
  auto other = base_request();
  other.table = "gone";
  EXPECT_EQ(build_browse_plan(other, captured, bad).error(),
            "The selected table is not present in the current schema. Refresh the schema and retry.");
}

TEST(BrowsePage, PagingDecisionsAndWarnings) {
  const auto start = runtime::steady_now();
  const std::string shift =
      "Offset paging may shift when rows change between requests; refresh to reconcile concurrent changes.";
  struct Case {
    std::string name;
    std::uint64_t limit, offset;
    std::size_t rows;  // rows the database returned, at most limit + 1
    bool stable;
    bool has_more;
    std::optional<std::uint64_t> next;
    std::optional<std::string> warning;
  };
  std::vector<Case> cases = {
      {"fewer rows than the limit", 20, 0, 5, true, false, std::nullopt, std::nullopt},
      {"exactly limit rows", 20, 0, 20, true, false, std::nullopt, std::nullopt},
      {"limit + 1 at offset 0", 20, 0, 21, true, true, 20, shift},
      {"limit + 1 without a key", 20, 0, 21, false, true, 20,
       "No authoritative non-null unique key was available; row order may change between pages. " + shift},
      {"last page at offset 20", 20, 20, 3, true, false, std::nullopt, shift},
      {"offset 999,990", 20, 999990, 21, true, true, std::nullopt,
       shift + " Browse offset limit reached. Narrow the database filters to continue."},
      {"offset 999,980", 20, 999980, 21, true, true, 1000000, shift},
  };
  for (const auto& c : cases) {
    auto plan = plan_of({{"a", "int", false}}, c.limit, c.offset, c.stable);
    auto page = start_browse_page(plan, start);
    bool more = false;
    for (std::size_t i = 0; i < c.rows; ++i) {
      if (page.result.rows.size() >= plan.limit) {
        more = true;
        break;
      }
      ASSERT_EQ(*push_browse_row(page, {std::string("1")}), PushOutcome::kContinue);
    }
    finish_browse_page(plan, page, more, false, std::nullopt, "sql", start);
    auto r = browse_response(plan, std::move(page));
    EXPECT_EQ(r.has_more, c.has_more) << c.name;
    EXPECT_EQ(r.next_offset, c.next) << c.name;
    EXPECT_EQ(r.warning, c.warning) << c.name;
  }

  // A first row over 2 MiB: nothing held, more rows but no safe next offset.
  auto plan = plan_of({{"a", "text", true}, {"b", "text", true}}, 10, 0, true);
  auto page = start_browse_page(plan, start);
  ASSERT_EQ(*push_browse_row(page, {std::string(2097152, 'x'), std::string("y")}), PushOutcome::kStop);
  finish_browse_page(plan, page, false, true, std::nullopt, "sql", start);
  auto r = browse_response(plan, std::move(page));
  EXPECT_TRUE(r.result.rows.empty());
  EXPECT_TRUE(r.result.truncated);
  EXPECT_EQ(r.result.result_bytes, 0u);
  EXPECT_TRUE(r.has_more);
  EXPECT_FALSE(r.next_offset);
  ASSERT_TRUE(r.warning);
  EXPECT_TRUE(r.warning->ends_with("The page reached the row/byte result bound before a safe continuation point."));

  // NULL costs 4, the empty text 0; keys by position; every reply key present, in order.
  auto costs = start_browse_page(plan_of({{"a", "t", true}, {"b", "t", true}, {"c", "t", true}}, 5, 0, true), start);
  ASSERT_TRUE(push_browse_row(costs, {std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(push_browse_row(costs, {std::string(), std::string(), std::string()}));
  EXPECT_EQ(costs.result.result_bytes, 12u);
  EXPECT_EQ(costs.result.columns[2].key, "c2");
  BrowseResponse empty;
  empty.sql = "s";
  const std::string json = browse_response_to_json(empty);
  EXPECT_TRUE(json.find(R"(,"hasMore":false,"nextOffset":null,"totalRows":null,"order":[],"stableOrder":false,"warning":null,"sql":"s"})") !=
              std::string::npos)
      << json;
}

TEST(BrowseFragments, QuotedSelectListAndOrder) {
  auto plan = plan_of({{"a\"b", "int", false}, {"total", "int", true}}, 1, 0, true);
  EXPECT_EQ(*browse_select_list(plan, false), R"("a""b", "total")");
  EXPECT_EQ(*browse_select_list(plan, true),
            R"(CAST("a""b" AS text) AS "a""b", CAST("total" AS text) AS "total")");
  EXPECT_EQ(*browse_order_by_clause(plan, std::nullopt), "");
  plan.order = {{"name", BrowseDirection::kDesc}, {"a\"b", BrowseDirection::kAsc}};
  EXPECT_EQ(*browse_order_by_clause(plan, std::nullopt), "\n ORDER BY \"name\" DESC, \"a\"\"b\" ASC");
  EXPECT_EQ(*browse_order_by_clause(plan, std::string_view(R"("s"."t")")),
            "\n ORDER BY \"s\".\"t\".\"name\" DESC, \"s\".\"t\".\"a\"\"b\" ASC");
  EXPECT_EQ(*browse_select_list(plan_of({}, 1, 0, true), true), "");
}

TEST(PostgresBrowseStatements, StatementsTypesAndParameters) {
  auto plan = plan_of({{"qty", "integer", true}, {"note", "text", true}}, 50, 100, false);
  plan.filters = {{"note", "text", true, BrowseOperator::kIsNull, std::nullopt},
                  {"qty", "integer", true, BrowseOperator::kEq, "5"}};
  auto s = build_postgres_browse_statements(plan);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->page_sql,
            R"(SELECT CAST("qty" AS text) AS "qty", CAST("note" AS text) AS "note" FROM "public"."t" WHERE "note" IS NULL AND "qty" = CAST($1::text AS integer) LIMIT $2 OFFSET $3)");
  EXPECT_EQ(s->page_params, (std::vector<std::optional<std::string>>{"5", "51", "100"}));
  EXPECT_EQ(s->count_sql, R"(SELECT COUNT(*)::text FROM "public"."t" WHERE "note" IS NULL AND "qty" = CAST($1::text AS integer))");
  EXPECT_EQ(s->count_params, (std::vector<std::optional<std::string>>{"5"}));

  plan.filters = {};
  plan.order = {{"qty", BrowseDirection::kAsc}};
  EXPECT_EQ(build_postgres_browse_statements(plan)->page_sql,
            "SELECT CAST(\"qty\" AS text) AS \"qty\", CAST(\"note\" AS text) AS \"note\" FROM \"public\".\"t\"\n"
            " ORDER BY \"public\".\"t\".\"qty\" ASC LIMIT $1 OFFSET $2");

  struct Case {
    std::string type;
    BrowseOperator op;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"numeric(10,2)", BrowseOperator::kGt, "\"v\" > CAST($1::text AS numeric)"},
      {"timestamp(3) with time zone", BrowseOperator::kLte, "\"v\" <= CAST($1::text AS timestamptz)"},
      {"character varying(40)", BrowseOperator::kNe, "\"v\" <> CAST($1::text AS text)"},
      {"integer[]", BrowseOperator::kContains, "strpos(CAST(\"v\" AS text), $1) > 0"},
      {"integer[]", BrowseOperator::kEq,
       "PostgreSQL filter column \"v\" has unsupported type \"integer[]\"; use SQL for this filter."},
  };
  for (const auto& c : cases) {
    auto p = plan_of({{"v", c.type, true}}, 1, 0, true);
    p.filters = {{"v", c.type, true, c.op, "1"}};
    auto built = build_postgres_browse_statements(p);
    std::string got = built ? built->count_sql.substr(built->count_sql.find("WHERE ") + 6) : built.error();
    EXPECT_EQ(got, c.expected) << c.type;
  }

  EXPECT_EQ(check_postgres_browse_types({{"a", "jsonb[]", true}, {"mood", "USER-DEFINED", true}}).error(),
            "PostgreSQL column \"mood\" has unsupported browse type \"USER-DEFINED\"; select it with SQL to inspect it.");
  EXPECT_FALSE(check_postgres_browse_types({{"r", "record", true}}));
  EXPECT_TRUE(check_postgres_browse_types({{"j", "jsonb[]", true}}));
  EXPECT_EQ(normalize_postgres_type_name("TIME(6) WITH TIME ZONE"), "timetz");
  EXPECT_EQ(normalize_postgres_type_name("bpchar"), "text");
  EXPECT_EQ(normalize_postgres_type_name("tsvector"), std::nullopt);
}

TEST(PostgresBrowseStatements, UserDefinedColumnRefusedBeforeConnecting) {
  // Nothing listens on port 1: a reader that connected would answer a connect sentence.
  wire::ConnectionInput in;
  in.source = wire::Source::kPostgres;
  in.host = "127.0.0.1";
  in.port = 1;
  in.database = "x";
  in.user = "x";
  auto signal = runtime::make_cancel_signal();
  auto plan = plan_of({{"mood", "USER-DEFINED", true}}, 1, 0, true);
  EXPECT_EQ(run_browse(wire::Source::kPostgres, in, plan, signal.watcher).error(),
            "PostgreSQL column \"mood\" has unsupported browse type \"USER-DEFINED\"; select it with SQL to inspect it.");
  EXPECT_EQ(run_browse(wire::Source::kRedshift, in, plan, signal.watcher).error(),
            "This adapter does not support native table browsing.");
  EXPECT_EQ(run_browse(wire::Source::kMysql, in, plan, signal.watcher).error(),
            "MySQL/MariaDB could not be reached. Check the host and port, and that the server is running.");
  signal.trigger.fire();
  EXPECT_EQ(run_browse(wire::Source::kPostgres, in, plan, signal.watcher).error(), "Browse query cancelled.");
}

// The session a browse's metadata read leaves for its page: taken once; one put after the take
// (a metadata read that ended after the browse gave up on it) is closed at once, and one never
// taken is closed with its last owner.
TEST(SessionHandoff, TakenOnceALatePutClosedAtOnce) {
  struct Session : sources::HeldSession {
    explicit Session(int& closed) : closed_(closed) {}
    ~Session() override { ++closed_; }
    int& closed_;
  };
  int closed = 0;
  auto handoff = std::make_shared<sources::SessionHandoff>();
  handoff->put(std::make_unique<Session>(closed));
  auto taken = handoff->take();
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(handoff->take(), nullptr);
  handoff->put(std::make_unique<Session>(closed));
  EXPECT_EQ(closed, 1);  // the late one
  taken.reset();
  EXPECT_EQ(closed, 2);

  auto unused = std::make_shared<sources::SessionHandoff>();
  unused->put(std::make_unique<Session>(closed));
  unused.reset();
  EXPECT_EQ(closed, 3);
}
