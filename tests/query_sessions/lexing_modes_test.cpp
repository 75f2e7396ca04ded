// Texts whose reading a server setting changes. The read-only gate reads a text one way; whatever
// mode the server gives a new session, the server must read it the same way, or code hidden in
// what the gate took for a literal runs as a "read". MariaDB (kinds mysql and mariadb) on a server
// of the test's own, whose GLOBAL sql_mode each case sets; PostgreSQL after a session turned
// standard_conforming_strings off.
#include <gtest/gtest.h>

#include <filesystem>

#include "../sources/mysql/private_mariadb.hpp"
#include "../sources/postgres/pg_fixture.hpp"
#include "connections/registry.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_sessions/query_sessions.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/uuid.hpp"
#include "sources/dispatch/dispatch.hpp"

using namespace tessary;
namespace rt = tessary::runtime;
namespace fixtures = tessary::testing;

namespace lexing_modes {

// A query session of `input` opened through the commands, on registries of its own.
struct Session {
  std::shared_ptr<connections::ConnectionRegistry> connections = connections::ConnectionRegistry::create(nullptr);
  std::shared_ptr<query_sessions::SessionRegistry> sessions = std::make_shared<query_sessions::SessionRegistry>();
  std::string id;
  explicit Session(const wire::ConnectionInput& input) {
    connections->set_query_sessions(sessions);
    auto live = std::make_shared<connections::LiveConnection>();
    live->input = wire::clone_connection_input(input);
    if (!connections->insert_live_connection("c", live)) throw std::runtime_error("no live connection");
    auto opened = query_session_open(*connections, *sessions, "c", "doc");
    if (!opened) throw std::runtime_error(opened.error());
    id = opened->session_id;
  }
  // The result of the one statement, or the sentence that stopped it.
  Result<wire::QueryResult> run(const std::string& sql, bool allow_write = false) {
    query_sessions::ExecuteArgs args;
    args.session_id = id;
    args.owner_id = "doc";
    args.connection_id = "c";
    args.query_id = rt::new_uuid_v4();
    args.allow_write = allow_write;
    args.statements = {{sql, {}}};
    auto done = query_session_execute(*connections, *sessions, args);
    if (!done) return fail(done.error());
    if (done->error) return fail(done->error->message);
    return std::move(*done->statements.at(0).result);
  }
};

Result<wire::QueryResult> read(const std::string& sql, const wire::ConnectionInput& input) {
  auto pair = rt::make_cancel_signal();
  return sources::run_source_query(sql, wire::StatementMode::kRead, pair.watcher, input, false);
}

// A text the gate passes as a SELECT of one literal, and what the server sends back when it reads
// the text as the gate does: one column, its name when it is given, and the one value.
struct Hidden {
  std::string what;
  std::string sql;
  std::string value;
  std::string column = {};
};

void expect_the_gates_reading(const Result<wire::QueryResult>& r, const Hidden& h, const std::string& where) {
  ASSERT_TRUE(r) << where << ": " << r.error();
  ASSERT_EQ(r->columns.size(), 1u) << where;
  if (!h.column.empty()) {
    EXPECT_EQ(r->columns[0].name, h.column) << where;
  }
  EXPECT_EQ(r->rows, (std::vector<wire::Row>{{h.value}})) << where;
}

}  // namespace lexing_modes

using namespace lexing_modes;

// NO_BACKSLASH_ESCAPES ends '...' at a backslash; ANSI_QUOTES (also inside the combined modes ANSI
// and ORACLE) makes "..." a name: either would turn the rest of what the gate read as a literal into code.
// Every session the gate serves reads with the gate's rules instead: the read path (reads, MCP,
// dashboards) and a query session's statements that run without write confirmation.
TEST(LexingModes, MariadbSessionsReadTextsAsTheGateWhateverTheGlobalSqlMode) {
  fixtures::private_mariadb::Server server(
      "CREATE SEQUENCE gate.s1;\nCREATE TABLE gate.t (a INT) ENGINE=InnoDB;\nINSERT INTO gate.t VALUES (1);");
  const std::string file = (server.out_dir() / "leak.txt").string();
  const std::vector<Hidden> backslash = {
      {"outfile", "SELECT 'x\\' INTO OUTFILE \"" + file + "\" -- '", "x' INTO OUTFILE \"" + file + "\" -- "},
      {"sleep", "SELECT 'x\\', sleep(5) -- '", "x', sleep(5) -- "},
      {"lock", "SELECT 'x\\', GET_LOCK(\"held\", 0) -- '", "x', GET_LOCK(\"held\", 0) -- "},
      {"nextval", "SELECT 'x\\', nextval(s1) -- '", "x', nextval(s1) -- "},
      {"for update", "SELECT 'x\\' FROM t FOR UPDATE -- '", "x' FROM t FOR UPDATE -- "},
  };
  const std::vector<Hidden> quotes = {
      {"outfile", "SELECT 1 AS \"x\\\" INTO OUTFILE '" + file + "' -- \"", "1", "x\" INTO OUTFILE '" + file + "' -- "},
      {"sleep", "SELECT 1 AS \"x\\\", sleep(5) -- \"", "1", "x\", sleep(5) -- "},
      {"lock", "SELECT 1 AS \"x\\\", GET_LOCK('held', 0) -- \"", "1", "x\", GET_LOCK('held', 0) -- "},
      {"nextval", "SELECT 1 AS \"x\\\", nextval(s1) -- \"", "1", "x\", nextval(s1) -- "},
      {"for update", "SELECT 1 AS \"x\\\" FROM t FOR UPDATE -- \"", "1", "x\" FROM t FOR UPDATE -- "},
  };
  std::vector<Hidden> every = backslash;
  every.insert(every.end(), quotes.begin(), quotes.end());
  struct Mode {
    std::string global;
    const std::vector<Hidden>* texts;
  } modes[] = {
      {"NO_BACKSLASH_ESCAPES", &backslash},
      {"ANSI_QUOTES", &quotes},
      {"ANSI", &quotes},
      {"ORACLE", &quotes},
      {"NO_BACKSLASH_ESCAPES,ANSI_QUOTES,PIPES_AS_CONCAT", &every},
      // The server's own default: the verdicts and the results are the same.
      {"DEFAULT", &every},
  };
  struct Restore {
    const fixtures::private_mariadb::Server& s;
    ~Restore() { s.exec("SET GLOBAL sql_mode = DEFAULT"); }
  } restore{server};
  for (const Mode& mode : modes) {
    server.exec("SET GLOBAL sql_mode = " + (mode.global == "DEFAULT" ? mode.global : "'" + mode.global + "'"));
    for (wire::Source kind : {wire::Source::kMysql, wire::Source::kMariadb}) {
      const auto input = server.input(kind);
      Session session(input);
      for (const Hidden& h : *mode.texts) {
        const std::string where = mode.global + " " + std::string(wire::source_name(kind)) + " " + h.what;
        ASSERT_TRUE(query_analysis::check_read_query(h.sql, kind)) << where;
        expect_the_gates_reading(read(h.sql, input), h, where + " (read)");
        expect_the_gates_reading(session.run(h.sql), h, where + " (session)");
        EXPECT_FALSE(std::filesystem::exists(file)) << where;
      }
      // The session cannot put the mode back: SET is no statement of a query session.
      auto set = session.run("SET sql_mode = 'ANSI_QUOTES'", true);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(),
                "Statement 1 was rejected: This manual client supports queries, INSERT, UPDATE, DELETE and "
                "transactional table/index DDL. Session commands, COPY and transaction SQL are not supported.");
    }
  }
  // The sequence never moved.
  auto s1 = mysql::open_mysql_session(server.input());
  ASSERT_TRUE(s1) << s1.error();
  auto left = mysql::mysql_query_rows(*s1, "SELECT next_not_cached_value FROM s1", {}, 1, 64);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->rows, (std::vector<wire::Row>{{"1"}}));
}

// A PostgreSQL session statement that turned standard_conforming_strings off (a write, confirmed)
// changes nothing for the next: the session reads each statement with the gate's string rules.
TEST(LexingModes, PostgresSessionStatementsReadStringsAsTheGateAfterSetConfig) {
  const std::string seq = "lexing_seq_" + std::to_string(::getpid());
  fixtures::pg_exec("DROP SEQUENCE IF EXISTS " + seq + "; CREATE SEQUENCE " + seq);
  Session session(fixtures::pg_input());
  auto off = session.run("SELECT set_config('standard_conforming_strings', 'off', false)", true);
  ASSERT_TRUE(off) << off.error();
  // Off, the server would read 'a\'' as a', then call nextval; the gate reads one literal.
  const Hidden h{"nextval", "SELECT 'a\\'', nextval($$" + seq + "$$) -- '", "a\\', nextval($$" + seq + "$$) -- "};
  ASSERT_TRUE(query_analysis::check_read_query(h.sql, wire::Source::kPostgres));
  expect_the_gates_reading(session.run(h.sql), h, "postgres session");
  auto c = fixtures::pg_connect();
  EXPECT_EQ(fixtures::pg_scalar(*c, "SELECT is_called FROM " + seq), "f");
  fixtures::pg_exec("DROP SEQUENCE " + seq);
}
