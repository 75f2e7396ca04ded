#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "null_shell.hpp"
#include "platform/shell_grants.hpp"
#include "support/source_paths.hpp"

using namespace tessary::lib;

namespace {

// A frontend command and the argument keys it sends: always, and only sometimes.
struct FrontendCall {
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

// The quoted names of one bracketed list, `['a', 'b']`.
std::vector<std::string> quoted_names(std::string_view list) {
  std::vector<std::string> out;
  for (size_t at = list.find('\''); at != std::string_view::npos; at = list.find('\'', at)) {
    const size_t end = list.find('\'', at + 1);
    out.emplace_back(list.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

std::string contract_file() { return tessary::testing::source_dir() + "/frontend/tests/stubBridge.ts"; }

// The command contract of the frontend's tests (frontend/tests/stubBridge.ts): every command the
// frontend calls, one line each, `name: [[required keys], [optional keys]],`. The frontend's own
// suite checks that each command its sources call is listed there.
// A line of the block that is neither of that form nor a comment is kept in `unread`.
std::map<std::string, FrontendCall> frontend_contract(std::vector<std::string>& unread) {
  std::ifstream in(contract_file());
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t from = all.find("export const CONTRACT");
  // The block ends at its closing brace, which may carry a type annotation after it.
  const size_t to = all.find("\n}", from);
  std::map<std::string, FrontendCall> out;
  if (from == std::string::npos || to == std::string::npos) return out;
  std::istringstream lines(all.substr(from, to - from));
  std::string line;
  std::getline(lines, line);  // the declaration
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, 2, "//") == 0) continue;
    const size_t colon = line.find(": [[");
    const size_t split = line.find("], [", colon);
    if (colon == std::string::npos || split == std::string::npos || !line.ends_with("]],")) {
      unread.push_back(line);
      continue;
    }
    std::string name = line.substr(start, colon - start);
    if (name.size() > 1 && (name.front() == '\'' || name.front() == '"'))
      name = name.substr(1, name.size() - 2);
    const std::string_view rest(line);
    out[name] = {quoted_names(rest.substr(colon, split - colon)), quoted_names(rest.substr(split))};
  }
  return out;
}

// The commands of the backend that the window never calls, as frontend/tests/stubBridge.ts names
// them beside its contract (`export const NOT_CALLED_BY_THE_WINDOW = [...] as const;`).
std::vector<std::string> not_called_by_the_window() {
  std::ifstream in(contract_file());
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t from = all.find("export const NOT_CALLED_BY_THE_WINDOW = [");
  const size_t to = all.find("] as const;", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  return quoted_names(std::string_view(all).substr(from, to - from));
}

// Commands the frontend calls whose bodies have not landed: they answer the placeholder. The
// list only shrinks; a command that gains its body must leave it.
const std::set<std::string> kAwaitingBodies = {};

}  // namespace

// Every command the frontend calls is bound in the backend and reads the keys the frontend sends:
// the keys it always sends are arguments of the command, the command's required arguments are
// among them, and the keys it sends only sometimes are optional ones. Built-in operations of the
// shell ("area.operation") are granted to the main window.
TEST(AppCommands, FrontendCommandsAreBound) {
  std::vector<std::string> unread;
  const auto contract = frontend_contract(unread);
  ASSERT_GT(contract.size(), 50u) << "the contract was not read from " << contract_file();
  EXPECT_EQ(unread, std::vector<std::string>{});
  auto core = make_app_core();
  const auto& grants = tessary::platform::shell_grant_list();
  for (const auto& [name, call] : contract) {
    if (tessary::platform::is_shell_operation(name)) {
      EXPECT_EQ(tessary::platform::check_shell_grant(grants, name, {"main", "main", true}),
                std::nullopt)
          << name;
      continue;
    }
    const CommandSpec* spec = find_command(name);
    if (!spec) {
      ADD_FAILURE() << name << " is not a command of the backend";
      continue;
    }
    EXPECT_EQ(core->dispatcher().is_bound(name), !kAwaitingBodies.contains(name)) << name;
    std::map<std::string, bool> sendable;  // key, optional
    for (const auto& a : spec->args) {
      if (a.type == ArgType::kApp || a.type == ArgType::kState) continue;
      sendable[a.key] = a.type == ArgType::kOptText || a.type == ArgType::kOptBool ||
                        a.type == ArgType::kOptRecord || a.type == ArgType::kOptList;
    }
    for (const auto& k : call.required)
      EXPECT_TRUE(sendable.contains(k)) << name << " reads no " << k;
    for (const auto& k : call.optional) {
      EXPECT_TRUE(sendable.contains(k) && sendable[k]) << name << ": " << k << " is not optional";
    }
    for (const auto& [k, optional] : sendable) {
      if (optional) continue;
      EXPECT_NE(std::find(call.required.begin(), call.required.end(), k), call.required.end())
          << name << " needs " << k << ", which the frontend does not always send";
    }
  }
  for (const auto& name : kAwaitingBodies) EXPECT_TRUE(contract.contains(name)) << name;
}

// Every command of the backend is one the window calls (the contract) or one named as not called
// by the window, never both, so that a new command is placed on one side.
TEST(AppCommands, EveryCommandIsCalledByTheWindowOrNamedAsNot) {
  std::vector<std::string> unread;
  const auto contract = frontend_contract(unread);
  const auto not_called = not_called_by_the_window();
  ASSERT_FALSE(not_called.empty()) << "NOT_CALLED_BY_THE_WINDOW was not read from " << contract_file();
  for (const auto& spec : command_table()) {
    const bool called = contract.contains(spec.name);
    const bool named = std::find(not_called.begin(), not_called.end(), spec.name) != not_called.end();
    EXPECT_NE(called, named) << spec.name
                             << (called ? " is called by the window and named as not called"
                                        : " is neither in the contract nor named as not called by the window");
  }
  for (const auto& name : not_called) EXPECT_NE(find_command(name), nullptr) << name << " is no command of the backend";
}

#include "connections/registry.hpp"

TEST(AppCommands, CancelAndDisconnectThroughTheTable) {
  auto core = make_app_core();
  auto registry = tessary::connections::ConnectionRegistry::create(nullptr);
  ASSERT_TRUE(registry->insert_live_connection("c1", std::make_shared<tessary::connections::LiveConnection>()));
  ASSERT_TRUE(core->states().manage("AppState", registry));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::string got;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args),
                           [&](bool ok, std::string json) { got = (ok ? "ok:" : "err:") + json; }}));
    return got;
  };
  // Unknown ids are not failures.
  EXPECT_EQ(call("cancel_read_query", R"({"queryId":"not-running"})"), "ok:null");
  EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"never-open"})"), "ok:null");
  {
    auto change = registry->try_change_connection_settings();
    ASSERT_TRUE(change);
    EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"c1"})"),
              "err:\"Connection settings are changing. Wait, then retry the operation.\"");
  }
  EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"c1"})"), "ok:null");
  EXPECT_EQ(registry->get_live_connection("c1").error(), "Connect a database before saving it.");
}

#include <future>
#include <thread>

#include "platform/http_client.hpp"

// The model lists touch the workspace only to look up a saved key, and only for a request with
// no key for a provider that needs one: without a workspace the others still list (here to a
// port where nothing listens), and that one fails with the workspace's sentence.
TEST(AppCommands, ModelListsTouchTheStoreOnlyForAMissingKey) {
  auto core = make_app_core();
  ASSERT_TRUE(core->states().manage("AppState", tessary::connections::ConnectionRegistry::create(nullptr)));
  ASSERT_TRUE(tessary::platform::http_test_hooks::add_connect_to("127.0.0.1:11434:127.0.0.1:9"));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(shell, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                                                               reply.set_value((ok ? "ok:" : "err:") + json);
                                                             }}));
    return reply.get_future().get();
  };
  const std::string unreachable = R"(err:"Model catalogue request failed or timed out.")";
  const std::string dead = R"("baseUrl":"http://127.0.0.1:9/v1")";
  EXPECT_EQ(call("settings_models", R"({"request":{"provider":"compatible","apiKey":"k",)" + dead + "}}"), unreachable);
  EXPECT_EQ(call("settings_models", R"({"request":{"provider":"compatible","apiKey":" ",)" + dead + "}}"), unreachable);
  EXPECT_EQ(call("settings_models", R"({"request":{"provider":"ollama","apiKey":""}})"), unreachable);
  EXPECT_EQ(call("provider_models", R"({"request":{"provider":"compatible","apiKey":"",)" + dead + "}}"), unreachable);
  EXPECT_EQ(call("settings_models", R"({"request":{"provider":"compatible","apiKey":"",)" + dead + "}}"),
            R"(err:"Workspace storage is not initialized.")");
  EXPECT_EQ(call("settings_models", R"({"request":{"provider":"openai","apiKey":""}})"),
            R"(err:"Workspace storage is not initialized.")");
  tessary::platform::http_test_hooks::reset();
}

#include "connections/workspace_fixture.hpp"
#include "lib/connectors.hpp"
#include "memory_connector/memory_connector.hpp"
#include "sources/connector.hpp"
#include "support/registrar_test_access.hpp"
#include "wire/value.hpp"
#include "runtime/uuid.hpp"
#include "workspace/workspace.hpp"

// A shell whose file dialogs choose one file.
class AnsweringShell final : public Shell {
 public:
  explicit AnsweringShell(std::filesystem::path file) : file_(std::move(file)) {}
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  std::optional<std::filesystem::path> file_dialog(const FileDialog&) override { return file_; }
  bool write_clipboard(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}

 private:
  std::filesystem::path file_;
};

// An engine is one descriptor: the test connector, registered in this binary under MySQL in
// place of MySQL's own, is probed, read, described, queried, browsed, its table's metadata read,
// a schema change of it previewed and a file imported into it through the command table.
TEST(AppCommands, MemoryConnectorThroughTheCommandTable) {
  auto core = make_app_core();
  tessary::sources::RegistrarTestAccess::register_connector(tessary::wire::Source::kMysql, tessary::testing::memory_connector());

  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite",
                                                     std::make_shared<tessary::testing::MemoryVault>());
  ASSERT_TRUE(store) << store.error();
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  ASSERT_TRUE(core->states().manage("AppState", registry));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                             reply.set_value((ok ? "ok:" : "err:") + json);
                           }}));
    return reply.get_future().get();
  };

  const std::string opened = call(
      "connect_postgres",
      R"({"input":{"source":"mysql","host":"memory","port":1,"database":"people","user":"u",)"
      R"("password":"","tls":false,"caCertificate":null,"ssh":null,"clientIdentity":null,)"
      R"("readOnly":false,"managedProfile":null}})");
  ASSERT_TRUE(opened.starts_with("ok:")) << opened;
  const std::string id = tessary::wire::parse_json(opened.substr(3))->find("id")->as_string();
  auto args = [&](const std::string& query_id, const std::string& more) {
    return R"({"connectionId":")" + id + R"(","queryId":")" + query_id + "\"" + more + "}";
  };
  const std::string rows =
      R"("rows":[["1","Ada"],["2","Grace"]])";

  // What the window offers for the connection is read from the descriptor and its slots, not
  // from the kind it is registered under: the test engine has no plans and no schema compare,
  // and its slots give row edits, schema changes with the standard type names and a full export
  // in every format.
  EXPECT_EQ(call("connection_capabilities", R"({"connectionId":")" + id + "\"}"),
            R"(ok:{"read":true,"write":true,"plan":false,)"
            R"("planReason":"Query plans are not yet supported for MySQL.","analyze":false,)"
            R"("analyzeReason":"Actual execution plans currently support PostgreSQL only.","importTarget":true,)"
            R"("edits":true,"schemaChanges":true,)"
            R"("schemaTypes":["Text","Integer","Real number","Boolean","Date","Timestamp","Binary","JSON"],)"
            R"("schemaCompare":false,"activity":false,"exportFormats":["csv","tsv","json"]})");

  const std::string read_id = tessary::runtime::new_uuid_v4();
  const std::string read = call("execute_read_query", args(read_id, R"(,"sql":"SELECT id, name FROM people")"));
  ASSERT_TRUE(read.starts_with("ok:")) << read;
  EXPECT_NE(read.find(rows), std::string::npos) << read;

  const std::string manual = call(
      "execute_manual_query", args(tessary::runtime::new_uuid_v4(), R"(,"sql":"SELECT name FROM people","mode":"read")"));
  ASSERT_TRUE(manual.starts_with("ok:")) << manual;
  EXPECT_NE(manual.find(rows), std::string::npos) << manual;

  const std::string described = call("describe_postgres", args(tessary::runtime::new_uuid_v4(), ""));
  ASSERT_TRUE(described.starts_with("ok:")) << described;
  EXPECT_NE(described.find(R"(["main","people","name","text","YES"])"), std::string::npos) << described;

  // Browsing, the table's metadata and a schema change preview go through the same commands as
  // for the real engines, served by the test engine's capability slots.
  const std::string browsed = call(
      "browse_table",
      R"({"request":)" +
          args(tessary::runtime::new_uuid_v4(),
               R"(,"schema":"main","table":"people","columns":["name"],)"
               R"("filters":[{"column":"name","operator":"contains","value":"a"}],"sort":[],)"
               R"("limit":1,"offset":0,"count":true)") +
          "}");
  ASSERT_TRUE(browsed.starts_with("ok:")) << browsed;
  EXPECT_NE(browsed.find(R"("rows":[["Ada"]])"), std::string::npos) << browsed;
  EXPECT_NE(browsed.find(R"("hasMore":true,"nextOffset":1,"totalRows":"2",)"
                         R"("order":[{"column":"id","direction":"asc"}],"stableOrder":true)"),
            std::string::npos)
      << browsed;
  EXPECT_NE(browsed.find(R"("sql":"memory: main.people")"), std::string::npos) << browsed;

  const std::string metadata = call(
      "table_metadata",
      R"({"request":)" +
          args(tessary::runtime::new_uuid_v4(), R"(,"schema":"main","table":"people")") + "}");
  ASSERT_TRUE(metadata.starts_with("ok:")) << metadata;
  EXPECT_NE(metadata.find("people_pkey"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("The memory connector keeps no DDL."), std::string::npos) << metadata;

  auto change = [&](const std::string& column) {
    return R"({"request":{"connectionId":")" + id +
           R"(","source":"mysql","schema":"main","table":"people","operation":{"kind":"addColumn",)"
           R"("column":{"name":")" +
           column +
           R"(","dataType":"text","nullable":true,"primary":false,)"
           R"("default":{"kind":"text","value":"it's"}}}}})";
  };
  EXPECT_EQ(call("schema_change_preview", change("email")),
            R"(ok:{"sql":"ALTER TABLE \"main\".\"people\" ADD COLUMN \"email\" TEXT DEFAULT 'it''s';",)"
            R"("warning":"The memory connector previews this DDL but never runs it."})");
  EXPECT_EQ(call("schema_change_preview", change("NAME")), R"(err:"That column already exists.")");

  // The connector's own refusal of a write reaches the reply; the manager adds nothing of its own.
  EXPECT_EQ(call("execute_manual_query",
                 args(tessary::runtime::new_uuid_v4(), R"(,"sql":"DELETE FROM people","mode":"rollback")")),
            "err:\"The memory connector only reads.\"");
  // The mode is text at the command: a name that is no mode is refused by the transaction modes'
  // checks, with their sentence.
  EXPECT_EQ(call("execute_manual_query",
                 args(tessary::runtime::new_uuid_v4(), R"(,"sql":"SELECT name FROM people","mode":"Commit")")),
            R"(err:"Unknown transaction mode.")");
  EXPECT_EQ(call("execute_query_document",
                 args(tessary::runtime::new_uuid_v4(), R"(,"sql":"SELECT name FROM people","mode":"Commit")")),
            R"(err:{"message":"Unknown transaction mode."})");

  // A transfer import into the test engine: its import target, through the same commands.
  const auto csv = dir.path() / "people.csv";
  tessary::testing::write_file(csv, "id,name\n3,Edsger\n");
  AnsweringShell chooser(csv);
  auto call_in = [&](Shell& s, const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(
        s, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                         reply.set_value((ok ? "ok:" : "err:") + json);
                       }}));
    return reply.get_future().get();
  };
  const std::string preview = call_in(
      chooser, "transfer_import_open",
      R"({"request":{"connectionId":")" + id + R"(","schema":"main","table":"people","format":"csv"}})");
  ASSERT_TRUE(preview.starts_with("ok:{")) << preview;
  const std::string token = tessary::wire::parse_json(preview.substr(3))->find("token")->as_string();
  const std::string started = call(
      "transfer_import_start", R"({"request":{"token":")" + token +
                                   R"(","mappings":[{"sourceIndex":0,"targetColumn":"id"},{"sourceIndex":1,"targetColumn":"name"}],"confirmed":true}})");
  ASSERT_TRUE(started.starts_with("ok:")) << started;
  const std::string job = tessary::wire::parse_json(started.substr(3))->find("jobId")->as_string();
  std::string status;
  for (int i = 0; i < 1000; ++i) {
    status = call("transfer_import_status", R"({"jobId":")" + job + "\"}");
    if (status.find("\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, R"(ok:{"jobId":")" + job + R"(","status":"completed","rows":"1"})");

  auto history = tessary::workspace::list_query_history(**store);
  ASSERT_TRUE(history) << history.error();
  bool completed = false;
  for (const auto& h : *history) completed = completed || (h.id == read_id && h.status == "completed");
  EXPECT_TRUE(completed);
  tessary::lib::register_connectors();  // MySQL's own descriptor again for later tests
}

#include "mcp/mcp_state.hpp"

// mcp_status reads the activity under the workspace lock, which a tool call may hold for a
// while: the window's thread hands the command off and is free while it waits.
TEST(AppCommands, McpStatusNeverWaitsOnTheWindowsThread) {
  auto core = make_app_core();
  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite",
                                                     std::make_shared<tessary::testing::MemoryVault>());
  ASSERT_TRUE(store) << store.error();
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  auto mcp_state = tessary::mcp::load_mcp_config(registry);
  ASSERT_TRUE(mcp_state) << mcp_state.error();
  ASSERT_TRUE(core->states().manage("McpState", *mcp_state));
  std::promise<void> held, release;
  auto holder = std::async(std::launch::async, [&] {
    (void)tessary::workspace::with_connection(**store, "x", [&](tessary::sqlite::Database&) -> tessary::Result<void> {
      held.set_value();
      release.get_future().wait();
      return {};
    });
  });
  held.get_future().wait();
  NullShell shell;
  std::promise<std::string> reply;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> replied_on_caller{false};
  ASSERT_TRUE(core->dispatcher().invoke(
      shell, CommandCall{"mcp_status", "{}", [&](bool ok, std::string json) {
                           replied_on_caller = std::this_thread::get_id() == caller;
                           reply.set_value((ok ? "ok:" : "err:") + json);
                         }}));
  // invoke has returned while the workspace is still held: the body waits elsewhere.
  auto answer = reply.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  holder.get();
  const std::string got = answer.get();
  EXPECT_TRUE(got.starts_with(R"(ok:{"port":null)")) << got;
  EXPECT_FALSE(replied_on_caller.load());
}

#include "query_sessions/query_sessions.hpp"

// The test connector's edit and session engines, registered in this binary under MySQL with one
// line, give a staged edit preview and a query session through the command table.
TEST(AppCommands, MemoryConnectorEditsAndSessionsThroughTheCommandTable) {
  auto core = make_app_core();
  tessary::sources::RegistrarTestAccess::register_connector(tessary::wire::Source::kMysql, tessary::testing::memory_connector());

  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite",
                                                     std::make_shared<tessary::testing::MemoryVault>());
  ASSERT_TRUE(store) << store.error();
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  auto sessions = std::make_shared<tessary::query_sessions::SessionRegistry>();
  registry->set_query_sessions(sessions);
  ASSERT_TRUE(core->states().manage("QuerySessions", sessions));
  ASSERT_TRUE(core->states().manage("AppState", registry));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                             reply.set_value((ok ? "ok:" : "err:") + json);
                           }}));
    return reply.get_future().get();
  };
  const std::string opened = call(
      "connect_postgres",
      R"({"input":{"source":"mysql","host":"memory","port":1,"database":"people","user":"u",)"
      R"("password":"","tls":false,"caCertificate":null,"ssh":null,"clientIdentity":null,)"
      R"("readOnly":false,"managedProfile":null}})");
  ASSERT_TRUE(opened.starts_with("ok:")) << opened;
  const std::string id = tessary::wire::parse_json(opened.substr(3))->find("id")->as_string();

  // The preview is the shared statement builder's, in the engine's statement form.
  EXPECT_EQ(call("table_edit_preview",
                 R"({"request":{"connectionId":")" + id +
                     R"(","schema":"main","table":"people","relationOid":null,"changes":[)"
                     R"({"kind":"update","original":{"id":"1","name":"Ada"},"values":{"name":"Ada L."}}]}})"),
            R"(ok:{"statements":[{"sql":"UPDATE \"main\".\"people\" SET \"name\" = ? WHERE \"id\" IS ? AND )"
            R"(\"name\" IS ?","parameters":["Ada L.","1","Ada"]}],"warning":"Apply revalidates the table and )"
            R"(rolls back the entire batch on any conflict or error."})");

  const std::string session = call("query_session_open", R"({"connectionId":")" + id + R"(","ownerId":"doc"})");
  ASSERT_TRUE(session.starts_with("ok:")) << session;
  const std::string session_id = tessary::wire::parse_json(session.substr(3))->find("sessionId")->as_string();
  const std::string ids = R"({"sessionId":")" + session_id + R"(","ownerId":"doc","connectionId":")" + id + "\"";
  const std::string ran = call("query_session_execute",
                               ids + R"(,"queryId":")" + tessary::runtime::new_uuid_v4() +
                                   R"(","allowWrite":false,"statements":[{"sql":"SELECT id, name FROM people"}]})");
  ASSERT_TRUE(ran.starts_with("ok:")) << ran;
  EXPECT_NE(ran.find(R"("rows":[["1","Ada"],["2","Grace"]])"), std::string::npos) << ran;
  EXPECT_NE(ran.find(R"("status":"idle")"), std::string::npos) << ran;
  EXPECT_EQ(ran.find(R"("error")"), std::string::npos) << ran;
  EXPECT_EQ(call("query_session_close", ids + "}"), "ok:null");
  EXPECT_EQ(*sessions->size(), 0u);
  tessary::lib::register_connectors();  // MySQL's own descriptor again for later tests
}

#include "memory_connector/memory_file_staging.hpp"
#include "runtime/clock.hpp"

// File connections served by the test engine's file staging, registered from here over the
// file-snapshot kind: a preview and an import through the command table, the import dropping
// the retained MCP results, and the import's own deadline on a sped-up clock.
TEST(AppCommands, MemoryConnectorFileImportThroughTheCommandTable) {
  auto core = make_app_core();
  auto engine = tessary::testing::memory_connector();
  engine.file_snapshots = true;
  tessary::sources::RegistrarTestAccess::register_connector(tessary::wire::Source::kDuckdb, std::move(engine));
  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite",
                                                     std::make_shared<tessary::testing::MemoryVault>());
  ASSERT_TRUE(store) << store.error();
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  auto mcp_state = tessary::mcp::load_mcp_config(registry);
  ASSERT_TRUE(mcp_state) << mcp_state.error();
  ASSERT_TRUE(core->states().manage("AppState", registry));
  ASSERT_TRUE(core->states().manage("McpState", *mcp_state));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                             reply.set_value((ok ? "ok:" : "err:") + json);
                           }}));
    return reply.get_future().get();
  };
  const auto file = dir.path() / "people.csv";
  tessary::testing::write_file(file, "name\nAda\nGrace\n");
  const std::string request = R"({"path":")" + file.string() + R"(","format":"csv")";
  const std::string preview = call("preview_file_connection", R"({"request":)" + request + "}}");
  ASSERT_TRUE(preview.starts_with("ok:")) << preview;
  auto parsed = tessary::wire::parse_json(preview.substr(3));
  EXPECT_EQ(preview.substr(preview.find("\"columns\"")),
            R"("columns":[{"name":"name","key":"c0","dataType":"text"}],"rows":[["Ada"],["Grace"]],)"
            R"("rowCount":"2","sourceBytes":15,"warnings":[]})");
  const std::string sha = parsed->find("sha256")->as_string();
  const std::string with_sha = request + R"(,"expectedSha256":")" + sha + "\"}";

  (*(*mcp_state)->retained_results.lock())->emplace("res", std::make_shared<int>(1));
  const std::string saved = call("import_file_connection", R"({"request":)" + with_sha + R"(,"name":"People"})");
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  EXPECT_NE(saved.find(R"("table":"people")"), std::string::npos) << saved;
  EXPECT_TRUE((*(*mcp_state)->retained_results.lock())->empty());

  // 60 seconds pass within the staging: the run's check after it refuses to publish.
  tessary::testing::set_memory_staging_outlasts_deadline(true);
  tessary::runtime::test_clock::set_speed(1000);
  const std::string late = call("import_file_connection", R"({"request":)" + with_sha + R"(,"name":"Late"})");
  tessary::runtime::test_clock::set_speed(1);
  tessary::testing::set_memory_staging_outlasts_deadline(false);
  EXPECT_EQ(late, R"(err:"File import timed out; no snapshot was saved.")");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator((*store)->snapshot_dir())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("snapshot-")) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1u);  // the first import's snapshot alone

  EXPECT_EQ(call("cancel_file_import", "{}"), "ok:null");
  tessary::lib::register_connectors();  // DuckDB's own descriptor again for later tests
}
