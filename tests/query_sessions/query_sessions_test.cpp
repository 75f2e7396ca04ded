// Query sessions without the bridge: parameter binding, script preparation, command tags, the
// analysis expression checks, the registry's refusals and the settings a read-only native
// session carries (on the real PostgreSQL server and a SQLite file).
#include <duckdb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../sources/postgres/pg_fixture.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_sessions/internal.hpp"
#include "query_sessions/query_sessions.hpp"
#include "query_sessions/script_internal.hpp"
#include "sources/duckdb/duckdb_session.hpp"
#include "sources/postgres/postgres_session.hpp"
#include "sources/sqlite/sqlite_connections.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/value.hpp"
#include "support/source_paths.hpp"

using namespace tessary;
using namespace tessary::query_sessions;
using tessary::testing::TempDir;
using engines::duckdb::duckdb_session_parameter_value;
using engines::postgres::build_session_projection;
using engines::postgres::is_single_query_or_dml;
using engines::sqlite::open_sqlite_edit_connection;
using engines::sqlite::open_sqlite_session_connection;
using engines::sqlite::session_error_from_sqlite;
using engines::sqlite::sqlite_edit_error_message;
using engines::sqlite::sqlite_query_error_message;

namespace {

// The text must be valid JSON, so a string value carries its own quotes: "42" is a number and
// "\"42\"" is text. A typo in a literal throws, which GoogleTest reports as a failure of the
// running test.
wire::Value json(std::string_view text) {
  auto v = wire::parse_json(text);
  if (!v) throw std::runtime_error("bad json");
  return std::move(*v);
}

wire::SessionParameter param(std::string kind, std::string_view value_json) {
  return wire::SessionParameter{std::move(kind), json(value_json)};
}

// Folds both outcomes into one string so that a table row needs a single comparison; "<ok>" stands
// for acceptance and differs from the refusal sentences listed here.
std::string bind_error(std::string kind, std::string_view value_json) {
  auto r = bind_session_parameter(param(std::move(kind), value_json));
  return r ? std::string("<ok>") : r.error();
}

// Each text becomes one statement with no parameters and is not split, so "SELECT 1; SELECT 2"
// reaches the preparation as a single statement holding two queries.
std::vector<wire::QuerySessionStatement> script(std::vector<std::string> texts) {
  std::vector<wire::QuerySessionStatement> out;
  for (auto& t : texts) out.push_back({std::move(t), {}});
  return out;
}

}  // namespace

TEST(SessionParameters, BindRules) {
  using K = BoundValue::Kind;
  // The value is JSON text and the last field is the text expected after binding. Signs, dots and
  // exponents are kept as written ("+7", "-0", "5."), while bytes are decoded from hex with an
  // optional 0x prefix. The two long integers are the ends of the signed 128-bit range, 2^127 - 1
  // and -2^127. The rows also show that the kind ignores case and surrounding blanks, and that the
  // null kind ignores its value.
  struct Ok {
    std::string kind;
    std::string value;
    K expected;
    std::string text;
  } accepted[] = {
      {" TEXT ", "\"a\"", K::kText, "a"},
      {"text", "42", K::kText, "42"},
      {"string", "\"\"", K::kText, ""},
      {"integer", "\"+7\"", K::kInteger, "+7"},
      {"int", "\"-0\"", K::kInteger, "-0"},
      {"bigint", "\"170141183460469231731687303715884105727\"", K::kInteger,
       "170141183460469231731687303715884105727"},
      {"integer", "\"-170141183460469231731687303715884105728\"", K::kInteger,
       "-170141183460469231731687303715884105728"},
      {"numeric", "\"-.5\"", K::kNumeric, "-.5"},
      {"decimal", "\"1E-5\"", K::kNumeric, "1E-5"},
      {"numeric", "\"5.\"", K::kNumeric, "5."},
      {"double", "\"+12.50e+3\"", K::kFloat, "+12.50e+3"},
      {"real", "1.5", K::kFloat, "1.5"},
      {"bytea", "\"\"", K::kBytes, ""},
      {"bytea", "\"0x\"", K::kBytes, ""},
      {"blob", "\"0xAbCd\"", K::kBytes, std::string("\xab\xcd")},
      {"bytes", "\"00ff\"", K::kBytes, std::string("\x00\xff", 2)},
      {"null", "{\"a\":1}", K::kNull, ""},
  };
  for (const auto& c : accepted) {
    auto r = bind_session_parameter(param(c.kind, c.value));
    // Stops the test before r is dereferenced; the message is evaluated only on failure, when
    // r.error() exists.
    ASSERT_TRUE(r) << c.kind << " " << c.value << ": " << r.error();
    EXPECT_EQ(r->kind, c.expected) << c.kind << " " << c.value;
    EXPECT_EQ(r->text, c.text) << c.kind << " " << c.value;
  }
  // Booleans come back in their own field instead of the text, so they have their own loop. JSON
  // true and the words in mixed case are both taken.
  for (auto [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"\"TRUE\"", true}, {"\"False\"", false}}) {
    auto r = bind_session_parameter(param("bool", value));
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(r->boolean, expected) << value;
  }
  // Rows sit just past a limit or differ from an accepted value by one detail: 262,145 characters
  // of text, 2^127 where 2^127 - 1 passes, "0X" where "0x" passes. A null value gets the general
  // sentence for text but the boolean sentence for bool, and an unknown kind is quoted back with
  // its capitals.
  struct Bad {
    std::string kind;
    std::string value;
    std::string sentence;
  } refused[] = {
      {"Money", "\"1\"", "Unsupported bound parameter kind 'Money'."},
      {"text", "null", "A non-null parameter is missing its value."},
      {"text", "true", "Parameter values must be strings or JSON scalar values."},
      {"text", "[1]", "Parameter values must be strings or JSON scalar values."},
      {"text", "\"" + std::string(262145, 'a') + "\"", "Bound parameter exceeds its size limit."},
      {"integer", "\"170141183460469231731687303715884105728\"", "Integer parameters must be exact base-10 integers."},
      {"integer", "\"1.0\"", "Integer parameters must be exact base-10 integers."},
      {"integer", "\"\"", "Integer parameters must be exact base-10 integers."},
      {"integer", "\"-\"", "Integer parameters must be exact base-10 integers."},
      {"numeric", "\"\"", "Numeric parameters must be non-empty decimal text."},
      {"numeric", "\".\"", "Numeric parameters must contain digits."},
      {"numeric", "\"-\"", "Numeric parameters must contain digits."},
      {"numeric", "\"1e\"", "Numeric parameters must use decimal text."},
      {"numeric", "\"1e+\"", "Numeric parameters must use decimal text."},
      {"numeric", "\"e5\"", "Numeric parameters must use decimal text."},
      {"numeric", "\"1,5\"", "Numeric parameters must use decimal text."},
      {"numeric", "\"1.2.3\"", "Numeric parameters must use decimal text."},
      {"float", "\"NaN\"", "Numeric parameters must use decimal text."},
      {"float", "\"1 \"", "Numeric parameters must use decimal text."},
      {"numeric", "\"1e2147483648\"", "Numeric parameters must use decimal text."},
      {"bool", "\"1\"", "Boolean parameters must be true or false."},
      {"bool", "\"yes\"", "Boolean parameters must be true or false."},
      {"bool", "\" true\"", "Boolean parameters must be true or false."},
      {"bool", "null", "Boolean parameters must be true or false."},
      {"bytea", "\"0X00\"", "Byte parameters must use an even-length hexadecimal string."},
      {"bytea", "\"abc\"", "Byte parameters must use an even-length hexadecimal string."},
      {"bytea", "\"0xg0\"", "Byte parameters must use an even-length hexadecimal string."},
  };
  for (const auto& c : refused) EXPECT_EQ(bind_error(c.kind, c.value), c.sentence) << c.kind << " " << c.value;
  // The exponent range is that of a signed 32-bit integer and is not symmetric: -2147483648 binds,
  // while 2147483648 is refused in the table above.
  EXPECT_EQ(bind_error("numeric", "\"1e-2147483648\""), "<ok>");
}

// Several rows break two rules at once, and the sentence they expect fixes which check comes
// first. Callers show these sentences as they are, so reordering the checks changes what is
// reported even if the same scripts are refused.
TEST(SessionPreparation, RefusalsInOrder) {
  using wire::Source;
  std::vector<std::string> hundred(100, "SELECT 1");
  // Exactly 100 statements pass. The helper takes its vector by value, so the list survives the
  // call and the next push makes it the 101-statement case of the table.
  EXPECT_TRUE(prepare_session_statements(script(hundred), Source::kPostgres, false, false));
  hundred.push_back("SELECT 1");
  // The 65,537 blanks would also count as an empty statement, yet the size sentence is expected,
  // so size is checked before parsing. A DELETE on a read-only connection first asks for write
  // confirmation; only with the confirmation given does the read-only sentence appear. The NUL row
  // passes an explicit length of 12, since the literal would otherwise end at the NUL.
  struct Case {
    std::vector<wire::QuerySessionStatement> statements;
    Source kind;
    bool allow_write;
    bool read_only;
    std::string sentence;
  } cases[] = {
      {{}, Source::kPostgres, false, false, "At least one session statement is required."},
      {script(hundred), Source::kPostgres, false, false, "Session scripts are limited to 100 statements."},
      {script({std::string(65537, ' ')}), Source::kPostgres, false, false, "Session script exceeds its size limit."},
      {script({"SELECT 1"}), Source::kRedis, false, false, "Persistent sessions are unavailable for this source."},
      {script({std::string("SELECT 'a\0b'", 12)}), Source::kPostgres, false, false, "SQL scripts cannot contain NUL characters."},
      {script({"SELECT FROM WHERE ("}), Source::kPostgres, false, false, "SQL could not be parsed as one session statement."},
      {script({"SELECT 1; SELECT 2"}), Source::kPostgres, false, false, "Each session statement must contain exactly one SQL statement."},
      {script({"   "}), Source::kPostgres, false, false, "Each session statement must contain exactly one SQL statement."},
      {script({";"}), Source::kPostgres, false, false, "Each session statement must contain exactly one SQL statement."},
      {script({"WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM d"}), Source::kPostgres, true, false,
       "Data-modifying CTEs are not supported in persistent sessions yet. Use separate statements instead."},
      {script({"SELECT 1", "DELETE FROM t"}), Source::kPostgres, false, true, "Statement 2 requires explicit write confirmation."},
      {script({"SELECT 1", "DELETE FROM t"}), Source::kPostgres, true, true,
       "This connection is read-only. Turn off Read-only in its connection settings before making changes."},
      {script({std::string(40000, ' ') + "SELECT 1", "SELECT '" + std::string(65530, 'x') + "'"}),
       Source::kPostgres, false, false, "Session script exceeds its size limit."},
  };
  for (const auto& c : cases) {
    auto r = prepare_session_statements(c.statements, c.kind, c.allow_write, c.read_only);
    // A row that is wrongly accepted has no error to read, so the test stops here and prints the
    // sentence it was waiting for.
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error(), c.sentence);
  }
  // A refusal of the statement review names the statement.
  auto show = prepare_session_statements(script({"SELECT 1", "SHOW search_path"}), Source::kPostgres, true, false);
  ASSERT_FALSE(show);
  // Statement numbers in sentences count from 1, unlike the zero-based indexes of a script run.
  // Only the prefix is compared, which leaves the review's own wording free to change.
  EXPECT_TRUE(show.error().starts_with("Statement 2 was rejected: ")) << show.error();
  // A cursor declaration is one statement, no procedural block, and COPY is named in its refusal.
  const std::string manual_client =
      "This manual client supports queries, INSERT, UPDATE, DELETE and transactional table/index DDL. "
      "Session commands, COPY and transaction SQL are not supported.";
  // Writes are allowed in the call below, so a missing confirmation cannot be the cause of the
  // refusal. The second declaration ends in "; " and must still count as one statement.
  for (const char* sql : {"DECLARE c CURSOR FOR SELECT * FROM t", "DECLARE c CURSOR WITH HOLD FOR SELECT 1; ",
                          "COPY t FROM STDIN", "COPY t (a, b) FROM stdin WITH (FORMAT csv)"}) {
    auto refused = prepare_session_statements(script({sql}), Source::kPostgres, true, false);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error(), "Statement 1 was rejected: " + manual_client) << sql;
  }
  auto pragma = prepare_session_statements(script({"PRAGMA query_only=OFF"}), Source::kSqlite, true, false);
  ASSERT_FALSE(pragma);
  EXPECT_TRUE(pragma.error().starts_with("Statement 1 was rejected: ")) << pragma.error();

  // Accepted: an INSERT from a SELECT; terminators and comments.
  auto ok = prepare_session_statements(
      script({"INSERT INTO t SELECT * FROM u", "SELECT 1 ;; ", "SELECT ';' ", "SELECT 2; -- note"}),
      Source::kPostgres, true, false);
  ASSERT_TRUE(ok) << ok.error();
  // Both trailing semicolons and the blanks around them are gone, so that the text can later be
  // placed inside a larger statement.
  EXPECT_EQ((*ok)[1].text, "SELECT 1");
  // The semicolon inside the literal stays, which a plain search for the last semicolon would not
  // guarantee.
  EXPECT_EQ((*ok)[2].text, "SELECT ';'");
  // Only the terminator is removed and the comment after it stays. A prepared text can therefore
  // end in a line comment, and code that appends to it has to start a new line first.
  EXPECT_EQ((*ok)[3].text, "SELECT 2 -- note");

  // Parameters: 128 pass, 129 valid fail with the count sentence, an invalid one with its own.
  wire::QuerySessionStatement many{"SELECT 1", {}};
  for (int i = 0; i < 128; ++i) many.parameters.push_back(param("integer", "1"));
  EXPECT_TRUE(prepare_session_statements({many}, Source::kPostgres, false, false));
  many.parameters.push_back(param("integer", "1"));
  EXPECT_EQ(prepare_session_statements({many}, Source::kPostgres, false, false).error(),
            "A statement may have at most 128 bound parameters.");
  // There are still 129 parameters, but now the sixth is invalid, and its sentence wins over the
  // count sentence. Values are thus checked before the number of them.
  many.parameters[5] = param("integer", "\"x\"");
  EXPECT_EQ(prepare_session_statements({many}, Source::kPostgres, false, false).error(),
            "Integer parameters must be exact base-10 integers.");
}

// The editor refuses these scripts before sending them (the same table drives its tests); the
// backend must refuse them too when they arrive split naively at semicolons, so that a script
// the editor lets through by mistake still never runs half-understood.
TEST(SessionPreparation, RefusesWhatTheEditorRefuses) {
  std::ifstream in(tessary::testing::source_dir() + "/tests/support/session_script_refusals.json");
  // Checked before parsing, so that a wrong source directory is reported as a missing table and
  // not as a JSON syntax error.
  ASSERT_TRUE(in) << "missing shared refusal table";
  auto cases = nlohmann::ordered_json::parse(in);
  // An empty table would let the loop below pass without testing anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string sql = c.at("sql").get<std::string>();
    // Long scripts are stored as a unit and a count: with sql "x", repeat 3, prefix "a" and suffix
    // "b" the script becomes "axxxb". Prefix and suffix are read only together with repeat.
    if (c.contains("repeat")) {
      std::string body;
      for (int i = 0; i < c.at("repeat").get<int>(); ++i) body += sql;
      sql = c.value("prefix", "") + body + c.value("suffix", "");
    }
    auto kind = wire::parse_source_name(c.at("source").get<std::string>());
    ASSERT_TRUE(kind) << c.at("name");
    std::vector<std::string> pieces;
    size_t start = 0;
    // The loop runs one step past the last character so that a final piece without a semicolon is
    // also taken; the size test comes first and keeps sql[i] in range. Quotes are ignored on
    // purpose: SELECT ';' is cut into "SELECT '" and "'".
    for (size_t i = 0; i <= sql.size(); ++i) {
      if (i == sql.size() || sql[i] == ';') {
        auto piece = sql.substr(start, i - start);
        // Blank pieces are dropped because an empty statement is a refusal in itself; a script
        // that merely ends in a semicolon would otherwise seem refused for the wrong reason.
        if (piece.find_first_not_of(" \n\t") != std::string::npos) pieces.push_back(piece);
        start = i + 1;
      }
    }
    // Write permission is given and the connection is not read-only, so a refusal has to come from
    // the text of the script.
    auto prepared = prepare_session_statements(script(pieces), *kind, true, false);
    bool refused = !prepared;
    // The preparation is not told whether a transaction is open, so DDL that commits implicitly
    // can pass it. For rows set inside a transaction the separate DDL check may supply the
    // refusal, and one such piece is enough.
    if (!refused && c.at("inTransaction").get<bool>()) {
      for (const auto& p : pieces) refused = refused || query_analysis::sql_has_implicit_commit_ddl(p, *kind);
    }
    EXPECT_TRUE(refused) << c.at("name");
  }
}

TEST(SessionPreparation, LimitsAndTags) {
  // Both ends of both ranges are allowed; the loop below steps just outside one end at a time
  // while the other value stays valid, so the failing half is known.
  EXPECT_TRUE(check_session_limits(5000, 300));
  EXPECT_TRUE(check_session_limits(1, 1));
  for (auto [rows, secs] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 15}, {5001, 15}, {1000, 0}, {1000, 301}}) {
    EXPECT_EQ(check_session_limits(rows, secs).error(),
              "Session limits must be 1\u20135,000 rows and 1\u2013300 seconds.");
  }
  // The tag is the first word in capitals, ended by white space or a semicolon. Text that starts
  // with a semicolon gives an empty tag, whereas blank text gives no tag at all, and callers must
  // keep these two apart.
  EXPECT_EQ(session_command_tag(" insert; into t"), "INSERT");
  EXPECT_EQ(session_command_tag(";"), "");
  EXPECT_EQ(session_command_tag("  "), std::nullopt);
  EXPECT_EQ(session_command_tag("select\n1"), "SELECT");
}

TEST(PostgresSessionStatements, ProjectionAndKinds) {
  // The line break before the closing parenthesis ends the "-- c" comment; on the same line the
  // parenthesis would be commented out and the statement would not parse. Columns are renamed by
  // position, so the wrapper does not depend on the query's own column names, and each is cast to
  // text in the outer SELECT.
  EXPECT_EQ(build_session_projection("SELECT a, b FROM t -- c", 2, "u"),
            "WITH \"__tessary_session_u\" (\"__tessary_cu_0\", \"__tessary_cu_1\") AS (SELECT a, b FROM t -- c\n"
            ") SELECT \"__tessary_cu_0\"::text AS \"__tessary_cu_0\", \"__tessary_cu_1\"::text AS "
            "\"__tessary_cu_1\" FROM \"__tessary_session_u\"");
  // The question is about the kind of statement, not about writing: INSERT, UPDATE and DELETE
  // qualify, while SHOW and EXPLAIN do not although they can return rows. Text that does not parse
  // answers false.
  for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"SELECT 1", true}, {"VALUES (1)", true}, {"INSERT INTO t VALUES (1) RETURNING id", true},
           {"UPDATE t SET a = 1", true}, {"DELETE FROM t", true}, {"SHOW search_path", false},
           {"EXPLAIN SELECT 1", false}, {"SELECT 1; SELECT 2", false}, {"SELECT (", false}}) {
    EXPECT_EQ(is_single_query_or_dml(text), expected) << text;
  }
}

TEST(ActualAnalysis, InspectTable) {
  // Built-in types and their arrays pass. An operator that is not built in, an operator named
  // through a schema and an unknown type are refused, also when the type is only the element of an
  // array, as in my_type[].
  struct {
    const char* sql;
    bool accepted;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT 1::numeric, '1'::text, ARRAY[1]::int[]", true},
      {"SELECT 1; SELECT 2", false},
      {"INSERT INTO t VALUES (1)", false},
      {"SELECT 1 === 2", false},
      {"SELECT 1 OPERATOR(public.+) 2", false},
      {"SELECT 1::my_type", false},
      {"SELECT CAST(1 AS my_type[])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_analyze_query(c.sql), c.accepted) << c.sql;
}

// The engine's own message is kept when there is one, and the code travels beside it as text. The
// kind stays unset for an ordinary constraint failure.
TEST(SessionErrors, SqliteErrorRecords) {
  sqlite::Error engine{2067, "UNIQUE constraint failed: t.id", -1, false};
  auto e = session_error_from_sqlite(engine);
  EXPECT_EQ(e.message, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(e.code, "2067");
  EXPECT_EQ(e.kind, std::nullopt);
  // With an empty message the sentence is built from the code, so the user still has something to
  // look up.
  EXPECT_EQ(session_error_from_sqlite(sqlite::Error{5, "", -1, false}).message,
            "SQLite rejected the statement (5). Check syntax, permissions or locks.");
  // Here the code is 0 and the last flag is set: the text "x" is not passed on, and no code is
  // reported, so a reader never sees a meaningless "(0)".
  auto access = session_error_from_sqlite(sqlite::Error{0, "x", -1, true});
  EXPECT_EQ(access.message, "SQLite could not complete the statement. Check SQL syntax and database format.");
  EXPECT_EQ(access.code, std::nullopt);
  EXPECT_EQ(sqlite_query_error_message(14, true),
            "SQLite rejected the statement (14). Check syntax, permissions or locks.");
  EXPECT_EQ(sqlite_edit_error_message(787, true),
            "SQLite rejected the edit operation (787). Check permissions, constraints or locks.");
  // Without an engine code the sentence leaves out the number, as the variant with true above does
  // not.
  EXPECT_EQ(sqlite_edit_error_message(0, false), "SQLite could not complete the edit operation.");
}

class SessionRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connections = connections::ConnectionRegistry::create(nullptr);
    sessions = std::make_shared<SessionRegistry>();
    // This link is what lets the removal of a connection reach its sessions; without it the last
    // part of the read-only test would still find the session.
    connections->set_query_sessions(sessions);
  }
  // Puts a live connection straight into the registry without contacting a server, so kinds that
  // cannot be reached here can be tested too. A failed assertion ends only this helper and not the
  // test that called it.
  void add(const std::string& id, wire::ConnectionInput input) {
    auto live = std::make_shared<connections::LiveConnection>();
    live->input = std::move(input);
    ASSERT_TRUE(connections->insert_live_connection(id, live));
  }
  std::shared_ptr<connections::ConnectionRegistry> connections;
  std::shared_ptr<SessionRegistry> sessions;
};

TEST_F(SessionRegistryTest, KindsWithoutSessionsAndOwnerRule) {
  wire::ConnectionInput libsql;
  libsql.source = wire::Source::kLibsql;
  libsql.host = "db.example";
  add("lib", std::move(libsql));
  wire::ConnectionInput oracle;
  oracle.source = wire::Source::kOracle;
  oracle.host = "127.0.0.1";
  oracle.port = 1521;
  oracle.database = "ORCL";
  oracle.user = "u";
  add("oracle", std::move(oracle));
  EXPECT_EQ(query_session_open(*connections, *sessions, "lib", "doc").error(),
            "Persistent Query sessions are not supported for libSQL / Turso connections yet.");
  // No Oracle client on this machine: the session says what to install.
  EXPECT_EQ(query_session_open(*connections, *sessions, "oracle", "doc").error(),
            "Oracle Instant Client could not be loaded. Install the matching architecture's Oracle Instant Client "
            "Basic package and configure its library path before launching Tessary.");
  // The connection is one whose kind has no sessions, yet the owner sentence is expected, so the
  // owner is checked before the kind. An owner of blanks counts as empty.
  for (std::string owner : {std::string(""), std::string("   "), std::string(257, 'o')}) {
    EXPECT_EQ(query_session_open(*connections, *sessions, "lib", owner).error(),
              "A valid Query document owner is required.");
  }
  // 256 characters is the longest owner allowed: the call gets past that check and fails on the
  // kind instead.
  EXPECT_EQ(query_session_open(*connections, *sessions, "lib", std::string(256, 'o')).error(),
            "Persistent Query sessions are not supported for libSQL / Turso connections yet.");
  // None of the refused calls may leave an entry behind. This has to be read before the registry
  // is poisoned below.
  EXPECT_EQ(*sessions->size(), 0u);
  // Poisoning comes last because the registry then answers with its state sentence, even for a
  // session that does not exist.
  sessions->poison_for_test();
  EXPECT_EQ(sessions->find_owned_session("a", "b", "c").error(), "Query session state unavailable.");
}

TEST_F(SessionRegistryTest, ReadOnlyNativeSessions) {
  auto pg = tessary::testing::pg_input();
  pg.read_only = true;
  // A clone goes into the registry; the SQLite input below is likewise cloned because it is
  // changed and used again later, while the registered connection must stay read-only.
  add("pg", wire::clone_connection_input(pg));
  TempDir dir;
  const auto file = (dir.path() / "ro.sqlite").string();
  {
    // The file is made in advance through a writable handle, which the end of this block closes
    // before any session opens the file.
    auto db = sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER)"));
  }
  wire::ConnectionInput lite;
  lite.source = wire::Source::kSqlite;
  lite.database = file;
  lite.read_only = true;
  add("lite", wire::clone_connection_input(lite));

  auto a = query_session_open(*connections, *sessions, "pg", "doc");
  ASSERT_TRUE(a) << a.error();
  auto b = query_session_open(*connections, *sessions, "lite", "doc");
  ASSERT_TRUE(b) << b.error();
  auto pa = sessions->find_owned_session(a->session_id, "doc", "pg");
  auto pb = sessions->find_owned_session(b->session_id, "doc", "lite");
  ASSERT_TRUE(pa && pb);
  // The setting is read back from the engine's session, so the test proves that read-only is
  // enforced there and not merely noted in the connection input. PostgreSQL reports "on" and
  // SQLite "1".
  EXPECT_EQ((*pa)->native->read_setting_for_test("default_transaction_read_only"), "on");
  EXPECT_EQ((*pb)->native->read_setting_for_test("query_only"), "1");
  // The binding is checked before the closed flag.
  EXPECT_EQ(sessions->find_owned_session(a->session_id, "other", "pg").error(),
            "Query session ownership or connection binding does not match.");

  // A writable SQLite session leaves query_only off; foreign keys are on for both.
  lite.read_only = false;
  add("lite2", std::move(lite));
  auto c = query_session_open(*connections, *sessions, "lite2", "doc");
  ASSERT_TRUE(c) << c.error();
  auto pc = sessions->find_owned_session(c->session_id, "doc", "lite2");
  EXPECT_EQ((*pc)->native->read_setting_for_test("query_only"), "0");
  EXPECT_EQ((*pc)->native->read_setting_for_test("foreign_keys"), "1");

  // Disconnecting removes the connection's sessions.
  ASSERT_TRUE(connections->remove_live_connection("lite2"));
  // The owner and connection still match, so the sentence can only come from the session having
  // been removed.
  EXPECT_EQ(sessions->find_owned_session(c->session_id, "doc", "lite2").error(),
            "Query session is closed or unavailable.");
  // The two sessions on the other connections are untouched: three were opened and one went with
  // its connection.
  EXPECT_EQ(*sessions->size(), 2u);
  EXPECT_TRUE(connections->ensure_connection_sessions_idle({"pg", "lite"}));
}

TEST(SqliteConnections, OpenersNeverCreateAndMapFailures) {
  TempDir dir;
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = (dir.path() / "missing.sqlite").string();
  auto missing = open_sqlite_session_connection(in);
  ASSERT_FALSE(missing);
  // SQLite creates a missing file when the open flags allow it; a mistyped path must end in an
  // error and leave no empty database behind.
  EXPECT_FALSE(std::filesystem::exists(in.database));
  in.database = (dir.path() / "f.sqlite").string();
  {
    auto db = sqlite::Database::open(in.database, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id))"));
  }
  auto edit = open_sqlite_edit_connection(in, false);
  ASSERT_TRUE(edit) << edit.error();
  // Table p is empty, so 7 refers to no row. SQLite enforces foreign keys only where the
  // connection has them turned on, so this failure shows that the edit opener does so.
  auto broken = edit->exec("INSERT INTO c VALUES (7)");
  ASSERT_FALSE(broken);
  // 787 is SQLite's extended code for a foreign key failure; the general constraint code would be
  // 19. The connection therefore has to report extended codes for the sentence to be this precise.
  EXPECT_EQ(sqlite_edit_error_message(broken.error().code, true),
            "SQLite rejected the edit operation (787). Check permissions, constraints or locks.");
  auto ro = open_sqlite_edit_connection(in, true);
  ASSERT_TRUE(ro);
  // The same file accepted a writable opener just before, so the refusal comes from the read-only
  // argument.
  EXPECT_FALSE(ro->exec("CREATE TABLE x (a)"));
}

// The DuckDB statement path on its own: its stop sentences and its parameter conversion.
TEST(DuckdbNativeSession, CancelAndDeadlineDiscardTheSessionWithTheirOwnSentences) {
  // This is 2^127, one past the largest signed 128-bit integer. The value is built by hand because
  // bind_session_parameter would refuse it before the conversion could.
  EXPECT_EQ(duckdb_session_parameter_value({BoundValue::Kind::kInteger, "170141183460469231731687303715884105728", false})
                .error(),
            "DuckDB integer parameter exceeds its range.");
  // Trailing zeros do not count towards the scale: "1.500" is converted as 1.5, with one digit
  // after the point.
  EXPECT_EQ(duckdb_session_parameter_value({BoundValue::Kind::kNumeric, "1.500", false})->scale, 1);

  TempDir dir;
  wire::ConnectionInput duck;
  duck.source = wire::Source::kDuckdb;
  duck.database = (dir.path() / "s.duckdb").string();
  {
    // The table is made through the plain C interface and everything is closed again at the end of
    // the block, so the sessions below open the file on their own.
    duckdb_database db;
    ASSERT_EQ(duckdb_open(duck.database.c_str(), &db), DuckDBSuccess);
    duckdb_connection c;
    ASSERT_EQ(duckdb_connect(db, &c), DuckDBSuccess);
    duckdb_result r;
    ASSERT_EQ(duckdb_query(c, "CREATE TABLE big AS SELECT i FROM range(10000) r(i)", &r), DuckDBSuccess);
    duckdb_destroy_result(&r);
    duckdb_disconnect(&c);
    duckdb_close(&db);
  }
  // The join has 10,000 x 10,000 x 10,000 = 10^12 row combinations, so that the stop at 300 ms
  // arrives while the statement is still running.
  const PreparedSessionStatement slow{"SELECT count(*) FROM big a, big b, big c", {}};
  auto run = [&](std::chrono::nanoseconds budget, bool cancel) {
    // EXPECT is used because the lambda returns a value, and GoogleTest's ASSERT macros work only
    // in functions returning void.
    auto native = engines::duckdb::session_engine()->open(duck);
    EXPECT_TRUE(native) << native.error();
    auto signal = runtime::make_cancel_signal();
    // The thread is started in both modes and returns at once when nothing is to be cancelled, so
    // the join below needs no condition. That join also has to come before the lambda returns,
    // since the thread refers to its local signal.
    std::thread canceller([&] {
      if (!cancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      signal.trigger.fire();
    });
    StatementCall call{slow, signal.watcher, 10, budget, true, duck};
    auto out = (*native)->run_statement(call);
    canceller.join();
    // The statement stopped and the lease is gone: nothing holds the file any more.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 seconds because the file may be let go a little after the call returns. The
    // native session object is still alive here, so a count of 0 shows that stopping the statement
    // released the file, not the destructor.
    while (sources::duckdb_open_file_count() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sources::duckdb_open_file_count(), 0u);
    return out;
  };
  // With a budget of one hour only the cancellation can end the statement; the second run has 300
  // ms and no cancellation, so only the deadline can. Each run opens a session of its own because
  // the stop discards it.
  auto cancelled = run(std::chrono::hours(1), true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Query cancelled; DuckDB session discarded. Verify writes before retrying.");
  EXPECT_EQ(cancelled.error().kind, wire::SessionErrorKind::kCancelled);
  auto timed = run(std::chrono::milliseconds(300), false);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message, "Query timed out; DuckDB session discarded. Verify writes before retrying.");
  EXPECT_EQ(timed.error().kind, wire::SessionErrorKind::kTimeout);
}

// ---- The script's steps, on a native session that answers from a list ---------------------------

namespace {

using wire::SessionErrorKind;

// Stands in for an engine so that the script's own rules can be tested without a database. It
// hands out the prepared outcomes in order, whatever the statement says, and counts the calls.
class ListedAnswers final : public sources::NativeSession {
 public:
  explicit ListedAnswers(std::vector<StatementOutcome> answers) : answers_(std::move(answers)) {}
  std::function<void()> during;  // runs inside every call
  std::string refused_text;      // check_values refuses the statement of this text
  std::size_t calls = 0;

  StatementOutcome run_statement(const StatementCall&) override {
    if (during) during();
    // A call beyond the list throws from at(), so a script that runs on after it should have
    // stopped cannot go unnoticed.
    return answers_.at(calls++);
  }
  sources::SessionStepOutcome transaction_step(TransactionAction, bool, runtime::SteadyTime) override { return {}; }
  Result<void> check_values(const PreparedSessionStatement& p, std::string_view suffix) const override {
    // The suffix goes into the middle of the sentence: " of statement 2" gives "Parameter 1 of
    // statement 2 is refused.", and an empty suffix gives "Parameter 1 is refused."
    if (p.text == refused_text) return fail("Parameter 1" + std::string(suffix) + " is refused.");
    return {};
  }
  void discard() override {}
  Result<std::string> read_setting_for_test(std::string_view) override { return fail("No settings."); }

 private:
  std::vector<StatementOutcome> answers_;
};

// Only the counters are filled in and no rows are stored. That is enough to reach the script's
// caps without building large results.
StatementOutcome rows(uint64_t n, uint64_t bytes = 1) {
  sources::SessionStatementSuccess ok;
  ok.result.returned_rows = n;
  ok.result.result_bytes = bytes;
  ok.command_tag = "SELECT";
  return ok;
}

StatementOutcome failed(std::optional<SessionErrorKind> kind) {
  return std::unexpected(session_error("It failed.", kind));
}

// The session owns the native object and the raw pointer only borrows it, so it must not be used
// once session.native is replaced or the session is gone.
struct ListedSession {
  QuerySession session;
  ListedAnswers* native = nullptr;
  ListedSession(std::vector<StatementOutcome> answers, QuerySessionState state, wire::Source kind = wire::Source::kSqlite) {
    session.source = kind;
    session.connection = std::make_shared<const connections::LiveConnection>(connections::LiveConnection{wire::ConnectionInput{}});
    auto listed = std::make_unique<ListedAnswers>(std::move(answers));
    // The pointer has to be taken before the move on the next line, which leaves the unique_ptr
    // empty.
    native = listed.get();
    session.native = std::move(listed);
    set_session_state(session, state);
  }
};

// The texts count from 1 ("SELECT 1", "SELECT 2"), while the run reports indexes from 0.
Script statements_of(std::size_t n, uint64_t seconds = 60) {
  Script script;
  script.limits.seconds = seconds;
  for (std::size_t i = 0; i < n; ++i) script.statements.push_back({"SELECT " + std::to_string(i + 1), {}});
  return script;
}

}  // namespace

// Where a script stops, what it keeps of each statement, and the session's state afterwards.
TEST(SessionScript, WhereTheRunStops) {
  constexpr auto kIdle = QuerySessionState::kIdle;
  constexpr auto kTransaction = QuerySessionState::kTransaction;
  constexpr auto kLost = QuerySessionState::kLost;
  const std::string kCancelledDuring =
      "Query cancelled; the native session was discarded. A write may have an uncertain outcome.";
  // Cancelling before the run means that no statement is sent; cancelling during it happens inside
  // the native call, when a write may already have taken effect, hence the different sentence.
  enum class Cancel { kNever, kBefore, kDuring };
  struct Case {
    const char* name;
    QuerySessionState before;
    std::vector<StatementOutcome> answers;
    Cancel cancel = Cancel::kNever;
    uint64_t seconds = 60;
    std::vector<bool> kept;  // an item per statement run, and whether its result is kept
    // Zero-based and empty when the script ran to its end. A failing statement gives its own
    // index, because it did not complete. One past a cap did complete, so the index after it is
    // given: with cap - 1 rows and then 2 rows the total is cap + 1, the second result is dropped
    // and the run stops at 2.
    std::optional<uint64_t> stopped_at;
    std::optional<SessionErrorKind> kind;
    std::string message;
    // A failure turns an open transaction into a failed one but leaves an idle session idle.
    // Reaching a cap changes nothing, while a cancellation, a timeout or a lost session ends as
    // lost.
    QuerySessionState after;
  } cases[] = {
      {"all run", kIdle, {rows(1), rows(2)}, Cancel::kNever, 60, {true, true}, std::nullopt, std::nullopt, "", kIdle},
      {"a failure ends the transaction", kTransaction, {rows(1), failed(std::nullopt), rows(1)}, Cancel::kNever, 60,
       {true, false}, 1, std::nullopt, "It failed.", QuerySessionState::kFailed},
      {"a failure outside one keeps the session", kIdle, {failed(SessionErrorKind::kValidation), rows(1)},
       Cancel::kNever, 60, {false}, 0, SessionErrorKind::kValidation, "It failed.", kIdle},
      {"a lost session", kTransaction, {failed(SessionErrorKind::kLost)}, Cancel::kNever, 60, {false}, 0,
       SessionErrorKind::kLost, "It failed.", kLost},
      {"rows at the cap", kIdle, {rows(kScriptRowCap - 1), rows(1)}, Cancel::kNever, 60, {true, true}, std::nullopt,
       std::nullopt, "", kIdle},
      {"one row past the cap", kIdle, {rows(kScriptRowCap - 1), rows(2), rows(1)}, Cancel::kNever, 60,
       {true, false}, 2, SessionErrorKind::kResultLimit,
       "Script result limit reached. This statement completed, but its result was not retained; later statements "
       "were not run.",
       kIdle},
      {"one byte past the cap", kTransaction, {rows(1, kScriptByteCap), rows(1, 1)}, Cancel::kNever, 60,
       {true, false}, 2, SessionErrorKind::kResultLimit,
       "Script result limit reached. This statement completed, but its result was not retained; later statements "
       "were not run.",
       kTransaction},
      {"cancelled before", kIdle, {rows(1)}, Cancel::kBefore, 60, {}, 0, SessionErrorKind::kCancelled,
       std::string(kCancelledSentence), kLost},
      {"cancelled during", kIdle, {rows(1), rows(1)}, Cancel::kDuring, 60, {false}, 0, SessionErrorKind::kCancelled,
       kCancelledDuring, kLost},
      {"no time left", kTransaction, {rows(1)}, Cancel::kNever, 0, {}, 0, SessionErrorKind::kTimeout,
       "Session script timed out; the native session was discarded.", kLost},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is taken before the answers are moved into the session on the next line.
    const std::size_t answers = c.answers.size();
    ListedSession listed(std::move(c.answers), c.before);
    auto signal = runtime::make_cancel_signal();
    if (c.cancel == Cancel::kBefore) signal.trigger.fire();
    // The answer returned after the signal is a success, yet its result must not be kept: the
    // cancellation outweighs it.
    if (c.cancel == Cancel::kDuring) listed.native->during = [&] { signal.trigger.fire(); };
    // The start time is passed in, so a limit of 0 seconds has run out before the first statement
    // and the native session is never called.
    auto run = run_script(listed.session, statements_of(answers, c.seconds), signal.watcher, runtime::steady_now());
    ASSERT_EQ(run.statements.size(), c.kept.size());
    // Compares the calls that really reached the native session with the items reported, so a
    // statement that ran without being listed, or was listed without running, is caught.
    EXPECT_EQ(listed.native->calls, c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(run.statements[i].index, i);
      EXPECT_EQ(run.statements[i].result.has_value(), c.kept[i]) << i;
    }
    EXPECT_EQ(run.stopped_at, c.stopped_at);
    // An empty message in the table means that no error is expected.
    EXPECT_EQ(run.error.has_value(), !c.message.empty());
    if (run.error) {
      EXPECT_EQ(run.error->message, c.message);
      EXPECT_EQ(run.error->kind, c.kind);
    }
    EXPECT_EQ(session_state(listed.session), c.after);
  }
}

// Before anything runs: the session's own state, the engine's look at the values, and DDL that
// would commit an open transaction.
TEST(SessionScript, RefusalsBeforeAnythingRuns) {
  // The check has three outcomes, which the prefix keeps apart: no answer means the script may
  // run, a bare sentence refuses the call itself, and otherwise there is a finished run whose
  // error has a kind. In that last form nothing was executed, so it stops at 0 with no statements.
  auto refusal = [](ListedSession& listed, std::vector<std::string> texts) -> std::string {
    std::vector<PreparedSessionStatement> prepared;
    for (auto& t : texts) prepared.push_back({std::move(t), {}});
    auto answer = check_script_runnable(listed.session, prepared);
    if (!answer) return "<runs>";
    if (!*answer) return "sentence: " + answer->error();
    const auto& e = **answer;
    EXPECT_EQ(e.stopped_at, std::optional<uint64_t>(0));
    EXPECT_TRUE(e.statements.empty());
    return std::string(wire::enum_name(*e.error->kind)) + ": " + e.error->message;
  };
  ListedSession failed_transaction({}, QuerySessionState::kFailed);
  EXPECT_EQ(refusal(failed_transaction, {"SELECT 1"}),
            "transaction_failed: Transaction is aborted; roll it back before running another statement.");
  ListedSession lost({}, QuerySessionState::kLost);
  EXPECT_EQ(refusal(lost, {"SELECT 1"}), "sentence: Query session was lost; reconnect before retrying.");
  // The state is failed as well as closed, and the closed sentence is expected: a transaction on a
  // closed session can no longer be rolled back, so that advice would mislead.
  ListedSession closed({}, QuerySessionState::kFailed);
  closed.session.closed = true;
  EXPECT_EQ(refusal(closed, {"SELECT 1"}), "sentence: Query session is closed or unavailable.");

  ListedSession values({}, QuerySessionState::kIdle);
  values.native->refused_text = "SELECT 2";
  EXPECT_EQ(refusal(values, {"SELECT 2"}), "validation: Parameter 1 is refused.");
  // The statement is named only when the script has more than one; the single-statement script
  // above gets the plain sentence.
  EXPECT_EQ(refusal(values, {"SELECT 1", "SELECT 2"}), "validation: Parameter 1 of statement 2 is refused.");
  EXPECT_EQ(refusal(values, {"SELECT 1"}), "<runs>");

  const std::string ddl = "CREATE TABLE t (a INT)";
  // MySQL commits an open transaction when it meets DDL. The DDL is second here, yet the whole
  // script is refused up front, so the SELECT before it does not run either.
  ListedSession open_transaction({}, QuerySessionState::kTransaction, wire::Source::kMysql);
  EXPECT_EQ(refusal(open_transaction, {"SELECT 1", ddl}),
            "validation: DDL commits implicitly on this engine. Finish the current transaction before running DDL.");
  // With no transaction open the implicit commit has nothing to end, so the same DDL may run.
  ListedSession idle({}, QuerySessionState::kIdle, wire::Source::kMysql);
  EXPECT_EQ(refusal(idle, {ddl}), "<runs>");
  // PostgreSQL can roll this DDL back with the rest of the transaction, so an open transaction is
  // no obstacle.
  ListedSession transactional_ddl({}, QuerySessionState::kTransaction, wire::Source::kPostgres);
  EXPECT_EQ(refusal(transactional_ddl, {ddl}), "<runs>");
}

// A connection closed under a run that met no failure of its own ends it as lost; one that
// failed keeps its own failure.
TEST(SessionScript, AConnectionClosedUnderTheRun) {
  ListedSession listed({rows(1)}, QuerySessionState::kIdle);
  auto signal = runtime::make_cancel_signal();
  const auto start = runtime::steady_now();
  auto run = run_script(listed.session, statements_of(1), signal.watcher, start);
  // The run has already succeeded when the session is closed and marked lost, and finish_run comes
  // only afterwards. This order reproduces a connection that goes away between the last statement
  // and the final report.
  listed.session.closed = true;
  set_session_state(listed.session, QuerySessionState::kLost);
  finish_run(listed.session, run, start);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "The database connection closed; the native session was discarded.");
  EXPECT_EQ(run.error->kind, SessionErrorKind::kLost);
  // The only statement completed, so the run stopped after index 0: the loss does not turn a
  // finished statement into a failed one.
  EXPECT_EQ(run.stopped_at, std::optional<uint64_t>(1));
  EXPECT_EQ(run.status, QuerySessionState::kLost);
  EXPECT_EQ(run.session.status, QuerySessionState::kLost);
  EXPECT_TRUE(run.duration_ms);

  ListedSession failing({failed(std::nullopt)}, QuerySessionState::kIdle);
  auto failed_run = run_script(failing.session, statements_of(1), signal.watcher, start);
  // Only the flag is set here and the state is left alone, so the status below stays idle. The run
  // already has an error, and the closed connection must not replace its message or its position.
  failing.session.closed = true;
  finish_run(failing.session, failed_run, start);
  EXPECT_EQ(failed_run.error->message, "It failed.");
  EXPECT_EQ(failed_run.stopped_at, std::optional<uint64_t>(0));
  EXPECT_EQ(failed_run.status, QuerySessionState::kIdle);
}
