/*
 * Exercises the MCP tool layer from the static tool list up to whole requests. The catalogue tests
 * pin names, order and schemas, and the argument tests run JSON through the validator made for
 * those schemas. The error tests map connector failures to tool codes and check the per-request
 * notes that the mapping leaves in the shared McpState for a later take call. The last test drives
 * the request entry point with differing protocol versions, sessions and `_meta` fields. Tests
 * that need state build their own StateFixture over a temporary workspace database, so no notes
 * pass from one test to another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp/mcp_state.hpp"
#include "mcp/tools/tools.hpp"
#include "connections/registry.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace tessary;
using mcp::tools::RpcError;
using wire::Value;

namespace {

// Takes the parsed value unconditionally, so it is only for text that is known to be valid JSON.
Value json(std::string_view text) { return wire::parse_json(text).value(); }

// Keeps the catalogue's order, which lets callers check positions as well as membership. Each
// entry must have a string "name", because the lookup result is dereferenced directly.
std::vector<std::string> names(const std::vector<Value>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.find("name")->as_string());
  return out;
}

// A file that cannot be opened yields an empty string here, not an error.
std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(ToolCatalogue, WriteToolOnlyWhenIncluded) {
  auto off = mcp::tools::tool_catalogue(false);
  auto on = mcp::tools::tool_catalogue(true);
  // The sizes are asserted, not merely expected, because the next checks index element 2.
  ASSERT_EQ(off.size(), 16u);
  ASSERT_EQ(on.size(), 17u);
  // The list is alphabetical, so the write tool lands between distinct_values and export_results.
  // Including it moves export_results from index 2 to index 3.
  EXPECT_EQ(names(off)[2], "export_results");
  EXPECT_EQ(names(on)[2], "execute_write");
  EXPECT_EQ(names(on),
            (std::vector<std::string>{"count_rows", "distinct_values", "execute_write", "export_results",
                                      "foreign_keys", "get_result", "get_table_schema", "list_connections",
                                      "list_databases", "list_recent_queries", "list_saved_queries",
                                      "list_schemas", "list_tables", "run_query", "sample_rows",
                                      "search_schema", "server_info"}));
}

// The whole catalogue on the wire, member order included, against the reviewed copy.
TEST(ToolCatalogue, MatchesGoldenCopy) {
  Value tools = Value::array();
  for (auto& t : mcp::tools::tool_catalogue(true)) tools.push_back(std::move(t));
  std::string golden = read_text(tessary::testing::source_dir() + "/tests/mcp/tools_list.golden.json");
  // The golden text is parsed and written out again before the comparison, so its whitespace and
  // indentation do not matter, only its values and their order.
  EXPECT_EQ(wire::to_json(tools), wire::to_json(json(golden)));
}

TEST(ToolCatalogue, LookupAndRecordShapes) {
  // The lookup takes no include flag, so it finds the write tool even though the catalogue can
  // leave it out.
  EXPECT_TRUE(mcp::tools::lookup_catalogue_tool("execute_write"));
  // Names must match exactly: a change of case, a trailing space and an empty name all miss.
  for (const char* miss : {"Run_Query", "run_query ", ""})
    EXPECT_FALSE(mcp::tools::lookup_catalogue_tool(miss)) << miss;
  // A tool without arguments still spells out empty "properties" and "required", and closes the
  // object to extra members.
  EXPECT_EQ(wire::to_json(*mcp::tools::lookup_catalogue_tool("list_connections")->find("inputSchema")),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // The maxLength of 8 is the length of "rollback", the longer of the two enum values.
  auto mode = *mcp::tools::lookup_catalogue_tool("execute_write")->find("inputSchema")->find("properties")->find("mode");
  EXPECT_EQ(wire::to_json(mode),
            R"({"type":"string","enum":["commit","rollback"],"maxLength":8,"description":"commit applies the change; rollback previews it where the source supports that."})");
  Value props = Value::object();
  props.add("unknown_key", json(R"({"type":"string","maxLength":3})"));
  // A name outside the catalogue gets the generic title and the read-only annotations. The
  // property passes through as given, with no description added to it.
  auto odd = mcp::tools::finish_tool_schema("odd_tool", "d", props, {});
  EXPECT_EQ(wire::to_json(odd),
            R"({"name":"odd_tool","title":"Tessary tool","description":"d","inputSchema":{"type":"object","properties":{"unknown_key":{"type":"string","maxLength":3}},"required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true}})");
}

// Each row gives a tool, its raw JSON arguments and the expected message. The whole-number rows
// show that the spelling counts: 10.0 and 1e2 are refused although their values are integers in
// range. Explicit null is refused, not treated as an absent member, and an empty table name passes
// for sample_rows but not for count_rows. The Run_Query row also has a bad max_rows, which shows
// that the unknown name is reported first.
TEST(ToolArguments, RefusalsAndPasses) {
  // Together these two strings show that query length is measured in bytes. The first has 65536
  // one-byte characters and passes; the second has only 30000 characters, but at three bytes each
  // it takes 90000 bytes and is refused.
  const std::string big_ascii(65536, 'a');
  std::string three_byte;
  for (int i = 0; i < 30000; ++i) three_byte += "\xE2\x82\xAC";
  struct Case {
    std::string tool;
    std::string args;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"execute_write", R"({"connection_id":"c","query":"DELETE FROM t","mode":"commit"})", nullptr},
      {"Run_Query", R"({"connection_id":"c","query":"x","max_rows":"bad"})", "Unknown tool"},
      {"list_connections", "{}", nullptr},
      {"list_connections", R"({"x":1})", "Arguments do not match the tool schema"},
      {"list_connections", "[]", "Arguments must be an object"},
      {"run_query", R"({"connection_id":"c"})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":""})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":1000})", nullptr},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":1001})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":0})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":-5})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":10.5})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":10.0})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":1e2})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":"x","max_rows":"10"})", "Arguments do not match the tool schema"},
      {"run_query", R"({"connection_id":"c","query":")" + big_ascii + R"("})", nullptr},
      {"run_query", R"({"connection_id":"c","query":")" + three_byte + R"("})", "Arguments do not match the tool schema"},
      {"get_result", R"({"result_id":"r","offset":0})", nullptr},
      {"export_results", R"({"result_id":"r","format":"json"})", nullptr},
      {"export_results", R"({"result_id":"r","format":"JSON"})", "Arguments do not match the tool schema"},
      {"export_results", R"({"result_id":"r","format":"xml"})", "Arguments do not match the tool schema"},
      {"list_tables", R"({"connection_id":"c","schema":null})", "Arguments do not match the tool schema"},
      {"sample_rows", R"({"connection_id":"c","table":""})", nullptr},
      {"count_rows", R"({"connection_id":"c","table":""})", "Arguments do not match the tool schema"},
  };
  for (const auto& c : cases) {
    auto refused = mcp::tools::validate_tool_arguments(c.tool, json(c.args));
    if (!c.error) {
      // The arguments are cut to 80 bytes in messages, since two rows carry queries of 64 KiB or
      // more.
      EXPECT_FALSE(refused) << c.tool << " " << c.args.substr(0, 80);
    } else {
      // Must be an assertion, because the lines below dereference the refusal.
      ASSERT_TRUE(refused) << c.tool << " " << c.args.substr(0, 80);
      // The JSON-RPC code for invalid params, which an unknown tool name gets as well.
      EXPECT_EQ(refused->code, -32602);
      EXPECT_EQ(refused->message, c.error) << c.tool << " " << c.args.substr(0, 80);
      EXPECT_FALSE(refused->data);
    }
  }
}

namespace {

// Members are destroyed in reverse order, so declaring dir first means that state is released
// while the directory still exists.
struct StateFixture {
  tessary::testing::TempDir dir;
  std::shared_ptr<mcp::McpState> state;
  StateFixture() {
    // The setup is a chain: the database store feeds the connection registry, and the registry
    // feeds the MCP state. A failure at any step surfaces through value().
    auto store = workspace::open_workspace_db(dir / "workspace.sqlite").value();
    state = mcp::load_mcp_config(connections::ConnectionRegistry::create(store)).value();
  }
};

}  // namespace

// Covers how the source kind, the stop kind and the write flag choose the tool code. Message parts
// are joined as "M (C) Detail: D Hint: H", absent parts are skipped and outer whitespace is
// trimmed. The SQLite row swaps the connector's "gone" for a fixed sentence, and a plain failure
// of a write becomes an unknown outcome with no detail.
TEST(ToolErrors, ReadFailureMapping) {
  StateFixture f;
  wire::SavedConnection pg;
  pg.source = wire::Source::kPostgres;
  pg.host = "db.example";
  pg.port = 5432;
  // The other two entries are copies that differ only in source, so a different result can come
  // only from the source kind.
  wire::SavedConnection sqlite = pg;
  sqlite.source = wire::Source::kSqlite;
  wire::SavedConnection ch = pg;
  ch.source = wire::Source::kClickhouse;
  using mcp::tools::ReadFailure;
  using mcp::tools::StopKind;
  using mcp::tools::ToolCode;
  struct Case {
    const wire::SavedConnection* entry;
    ReadFailure failure;
    bool write;
    ToolCode code;
    std::optional<std::string> detail;
  } cases[] = {
      {&pg, ReadFailure{"M", "C", std::nullopt, "H"}, false, ToolCode::kQueryFailed, "M (C) Hint: H"},
      {&pg, ReadFailure{"M", "C", "D", "H"}, false, ToolCode::kQueryFailed, "M (C) Detail: D Hint: H"},
      {&pg, ReadFailure{"  only message \n"}, false, ToolCode::kQueryFailed, "only message"},
      {&pg, ReadFailure{"M", "C"}, true, ToolCode::kWriteOutcomeUnknown, std::nullopt},
      {&sqlite, ReadFailure{"gone", std::nullopt, std::nullopt, std::nullopt, true}, false,
       ToolCode::kConnectionFailed,
       "Tessary could not read the local database. Check that the file is still available."},
      {&ch, ReadFailure{"x", std::nullopt, std::nullopt, std::nullopt, false, StopKind::kCancelled},
       false, ToolCode::kCancelled, std::nullopt},
      {&ch, ReadFailure{"x", std::nullopt, std::nullopt, std::nullopt, false, StopKind::kOutcomeUnknown},
       true, ToolCode::kCancellationUnconfirmed, std::nullopt},
      // The same stop on another kind is an ordinary failure with its message, unless the
      // connector says whether the server ended the statement.
      {&pg, ReadFailure{"Query cancelled.", std::nullopt, std::nullopt, std::nullopt, false, StopKind::kCancelled},
       false, ToolCode::kQueryFailed, "Query cancelled."},
      {&pg, ReadFailure{"x", std::nullopt, std::nullopt, std::nullopt, false, StopKind::kCancelled, true},
       false, ToolCode::kCancelled, std::nullopt},
      {&pg, ReadFailure{"x", std::nullopt, std::nullopt, std::nullopt, false, StopKind::kCancelled, false},
       false, ToolCode::kCancellationUnconfirmed, std::nullopt},
  };
  for (const auto& c : cases) {
    // The mapping returns the code and files its notes under the request id. All rows share "req",
    // so the take calls below must empty those notes before the next row runs.
    EXPECT_EQ(mcp::tools::map_read_failure(*f.state, "req", *c.entry, c.failure, c.write), c.code)
        << c.failure.message;
    const std::string_view name = mcp::tools::tool_code_name(c.code);
    EXPECT_EQ(mcp::tools::take_failure_detail(*f.state, "req"), c.detail) << name;
    // Only a confirmed termination is noted as such, and the note is taken once.
    EXPECT_EQ(mcp::tools::take_confirmed_cancel(*f.state, "req"), c.code == ToolCode::kCancelled) << name;
    EXPECT_FALSE(mcp::tools::take_confirmed_cancel(*f.state, "req"));
  }
  EXPECT_EQ(mcp::tools::tool_code_name(ToolCode::kCancellationUnconfirmed), "CANCELLATION_UNCONFIRMED");
  // This code comes back as its own name, while RATE_LIMITED has a sentence written for it.
  EXPECT_EQ(mcp::tools::error_guidance("INVALID_ARGUMENT"), "INVALID_ARGUMENT");
  EXPECT_EQ(mcp::tools::error_guidance("RATE_LIMITED"), "Two MCP requests are already running. Retry shortly.");
}

// Covers the bounds on stored details: the length of one text, blank text, and the number of
// entries.
TEST(ToolErrors, DetailStoreLimits) {
  StateFixture f;
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xD0\x96";  // two bytes each
  mcp::tools::store_failure_detail(*f.state, "long", long_text);
  // Of the 2000 bytes stored, the first 1200 are kept, which is 600 whole two-byte letters. Taking
  // the entry also removes it, so it does not count towards the 64 below.
  EXPECT_EQ(mcp::tools::take_failure_detail(*f.state, "long"), long_text.substr(0, 1200));
  mcp::tools::store_failure_detail(*f.state, "blank", " \t ");
  EXPECT_FALSE(mcp::tools::take_failure_detail(*f.state, "blank"));
  // Fills the store with 64 entries. One more empties it first instead of pushing out a single old
  // entry, so only the newest is left.
  for (int i = 0; i < 64; ++i) mcp::tools::store_failure_detail(*f.state, "r" + std::to_string(i), "d");
  mcp::tools::store_failure_detail(*f.state, "sixty-fifth", "d");
  // The lock guard is a temporary that ends with this statement, so the lock is no longer held
  // when the next line takes the entry.
  EXPECT_EQ((*f.state->failure_details.lock())->size(), 1u);
  EXPECT_TRUE(mcp::tools::take_failure_detail(*f.state, "sixty-fifth"));
}

TEST(McpRequests, VersionsAndMetaChecks) {
  StateFixture f;
  auto handler = mcp::tools::default_tool_handler();
  mcp::tools::RequestContext ctx;
  // An empty params string sends no params at all, which differs from "{}", an object without
  // members. Leaving out the session stands for a client that has not yet initialized.
  auto serve = [&](std::string_view method, std::string_view params, mcp::tools::SessionInfo s = {}) {
    std::optional<Value> p;
    if (!params.empty()) p = json(params);
    return mcp::tools::serve_mcp_request(f.state, handler, method, p, s, ctx);
  };
  // Three versions are echoed back; older, later and malformed ones are answered with 2025-11-25.
  // So is 2026-07-28, although the error data below lists it as supported: initialize does not
  // negotiate it.
  for (auto [asked, answered] : std::vector<std::pair<const char*, const char*>>{
           {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2025-11-25", "2025-11-25"},
           {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"}, {"2024-11-05", "2025-11-25"},
           {"1.0", "2025-11-25"}}) {
    auto a = serve("initialize", std::string(R"({"protocolVersion":")") + asked + R"(","capabilities":{}})");
    ASSERT_TRUE(a.result);
    EXPECT_EQ(a.result->find("protocolVersion")->as_string(), answered) << asked;
  }
  mcp::tools::SessionInfo init{"2025-03-26", false};
  // A version in the request's own `_meta` counts over the one the session agreed on, so this
  // fails even though the session's version is supported.
  auto old = serve("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}})", init);
  ASSERT_TRUE(old.error);
  EXPECT_EQ(old.error->code, -32022);
  EXPECT_EQ(wire::to_json(*old.error->data),
            R"({"requested":"2024-11-05","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"]})");
  // Under 2026-07-28 each request must also carry the client capabilities, and the message names
  // just the field that is absent.
  auto no_caps = serve("tools/call", R"({"name":"list_connections","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", init);
  ASSERT_TRUE(no_caps.error);
  EXPECT_EQ(no_caps.error->code, -32602);
  EXPECT_EQ(no_caps.error->message,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");
  // With the second session field set, both `_meta` fields are required even when the request has
  // no params.
  auto marked = serve("tools/list", "", mcp::tools::SessionInfo{std::nullopt, true});
  EXPECT_EQ(marked.error->message,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(serve("server/discover", "", init).error->code, -32602);
  EXPECT_EQ(wire::to_json(*serve("ping", "", init).result), "{}");
  const char* meta26 = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})";
  // ping gets an empty result in the older session but is an unknown method under 2026-07-28,
  // where the error message is the bare method name.
  EXPECT_EQ(serve("ping", meta26, init).error->message, "ping");
  EXPECT_EQ(wire::to_json(*serve("tools/list", meta26).result->find("resultType")), R"("complete")");
  // resultType belongs to the 2026-07-28 replies only, so older sessions get a result without it.
  EXPECT_FALSE(serve("tools/list", "", init).result->find("resultType"));
  // The list comes in one piece, so even an empty cursor is refused.
  EXPECT_EQ(serve("tools/list", R"({"cursor":""})", init).error->message, "No continuation cursor");
  // Sixteen tools means that the freshly loaded state leaves execute_write out.
  EXPECT_EQ(serve("tools/list", R"({})", init).result->find("tools")->items().size(), 16u);
  EXPECT_EQ(serve("foo/bar", "", init).error->message, "foo/bar");
  EXPECT_EQ(serve("foo/bar", "", init).error->code, -32601);
  EXPECT_EQ(serve("resources/subscribe", meta26, init).error->message, "resources/subscribe");
  EXPECT_EQ(wire::to_json(*serve("prompts/list", "", init).result), R"({"prompts":[]})");
  EXPECT_EQ(wire::to_json(*serve("completion/complete", "", init).result), R"({"completion":{"values":[]}})");
  auto discover = serve("server/discover", meta26, init);
  auto initialize = serve("initialize", R"({"protocolVersion":"2025-06-18"})");
  // Both replies must describe the server identically, though discover nests the record under
  // `_meta` and initialize has it at the top level.
  EXPECT_EQ(wire::to_json(*discover.result->find("_meta")->find("io.modelcontextprotocol/serverInfo")),
            wire::to_json(*initialize.result->find("serverInfo")));
  // The version is spelled out here, so this literal has to change together with the one the
  // server reports.
  EXPECT_EQ(wire::to_json(*initialize.result->find("serverInfo")),
            R"({"name":"tessary","title":"Tessary","version":"1.0.9"})");
}
