// Quoted names and text values read back unchanged by the engines that run here: SQLite and
// DuckDB embedded, PostgreSQL and MariaDB from the test services. Each hard name becomes a
// table and a column that are created, filled and read back; each hard text is selected as a
// literal and must come back byte for byte.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/quote.hpp"
#include "support/services.hpp"

using namespace tessary::sql;
using tessary::testing::service_env;
using tessary::testing::service_port;

namespace {

// The result is the name with its own quotes, ready to be joined into SQL. A refusal is reported
// with EXPECT because GoogleTest's ASSERT macros work only in functions that return void; the
// caller then goes on with an empty string, and the failure is already recorded.
std::string q_name(Dialect d, const std::string& name) {
  auto q = quote_identifier(d, name);
  EXPECT_TRUE(q) << name;
  return q ? *q : std::string();
}

// Works like q_name for text values: the quotes are part of the result, so callers add none around
// it.
std::string q_text(Dialect d, const std::string& text) {
  auto q = quote_literal(d, text);
  EXPECT_TRUE(q) << text;
  return q ? *q : std::string();
}

// Names every engine here accepts; `long_name` is added per engine at its own limit.
std::vector<std::string> hard_names() {
  // Each name is also used with "_c" appended, so a name such as "ends\" is tried both right
  // before the closing quote and in the middle of a name. The MariaDB test takes this list
  // unchanged, so a name added here must also be one MariaDB accepts; characters such as emoji are
  // appended in the tests of the other engines.
  return {"plain",     "a\"b",      "\"",          "a`b",        "``",      "a]b[c",
          "[x]",       "it's",      "back\\slash", "\\",         "ends\\",  "\\\"",
          "sp ace",    " leading",  "naïve 表",    "semi;colon", "-- dash", "/* c */",
          "line\nbrk", "tab\there", "$1",          "?",          "a.b",     "SELECT"};
}

// Entries such as "\\n\\t\\0" hold a backslash followed by a letter or digit, not control
// characters; an engine that decodes them shows that the backslash was not escaped. No entry holds
// a NUL, which the quoting functions refuse.
std::vector<std::string> hard_texts() {
  std::vector<std::string> texts = {
      "",         "'",         "''", "it's",        "\\",      "\\'",      "a\\'b", "ends\\",
      "\\\\",     "\"",        "`",  "]",           "line\nb", "cr\rlf\n", "tab\t", "naïve 表 😀",
      "%_\\%\\_", "\\n\\t\\0", "$$", "$tag$x$tag$", "--",      "/*",       "?",     ":name"};
  // A long run of quotes checks that each one is escaped, and the 1,000 backslashes stand right
  // before the closing quote. Where a backslash escapes, one that is left single there would take
  // the closing quote into the text.
  texts.push_back(std::string(100000, '\'') + std::string(1000, '\\'));
  return texts;
}

// ------------------------------------------------------------------ SQLite

struct SqliteDb {
  // The database lives in memory and belongs to this object, so a test starts empty and leaves
  // nothing on disk.
  sqlite3* db = nullptr;
  SqliteDb() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~SqliteDb() { sqlite3_close(db); }
  // Returns an empty string on success and the error text otherwise, so a test can compare with ""
  // and have the engine's message printed when it fails.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    // SQLite allocated the message, so it is copied before sqlite3_free releases it.
    std::string e = err ? err : "error";
    sqlite3_free(err);
    return e;
  }
  // The first row's cells and the result's column names.
  bool row(const std::string& sql, std::vector<std::string>& cells,
           std::vector<std::string>& names) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      // A failed prepare leaves `st` null, so there is nothing to finalize on this path.
      ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
      return false;
    }
    // No row and a failed step both give false and leave the vectors as they were; callers must
    // check the result before they index `cells` or `names`.
    bool ok = sqlite3_step(st) == SQLITE_ROW;
    for (int i = 0; ok && i < sqlite3_column_count(st); ++i) {
      names.emplace_back(sqlite3_column_name(st, i));
      // The text is fetched before its size: sqlite3_column_text may convert the value, and
      // sqlite3_column_bytes then gives the length of the converted form.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      cells.emplace_back(p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                           : "");
    }
    sqlite3_finalize(st);
    return ok;
  }
};

TEST(SqlQuoteEngines, SqliteReadsNamesAndTextsBack) {
  SqliteDb db;
  auto names = hard_names();
  // This character lies outside the Basic Multilingual Plane, so it is added here and not in
  // hard_names, which MariaDB shares.
  names.push_back("😀 emoji");
  names.push_back(std::string(10000, 'n') + "\"");
  const Dialect d = Dialect::Sqlite;
  for (const std::string& name : names) {
    // The trace is cut to 40 bytes so that a failure does not print the name of 10,001 bytes in
    // full.
    SCOPED_TRACE(name.substr(0, 40));
    std::string table = q_name(d, name), column = q_name(d, name + "_c");
    ASSERT_EQ(db.exec("CREATE TABLE " + table + " (" + column + " TEXT)"), "");
    ASSERT_EQ(db.exec("INSERT INTO " + table + " VALUES (" + q_text(d, name) + ")"), "");
    std::vector<std::string> cells, cols;
    // One query checks three things: the column name the engine reports, the text stored in the
    // row, and the table's name in the catalog, found by comparing it with the name as a literal.
    // If the identifier and the literal were read as different bytes, the subquery would find no
    // row, give NULL, and cells[1] would be empty.
    ASSERT_TRUE(db.row("SELECT " + column +
                           ", (SELECT name FROM sqlite_master WHERE type = 'table' AND name = " +
                           q_text(d, name) + ") FROM " + table,
                       cells, cols));
    EXPECT_EQ(cols[0], name + "_c");
    EXPECT_EQ(cells[0], name);
    EXPECT_EQ(cells[1], name);
    ASSERT_EQ(db.exec("DROP TABLE " + table), "");
  }
  for (const std::string& text : hard_texts()) {
    SCOPED_TRACE(text.substr(0, 40));
    std::vector<std::string> cells, cols;
    // The second column is a sentinel. If the first literal ended too early or too late, the
    // statement would fail or 'end' would not come back as the second value.
    ASSERT_TRUE(db.row("SELECT " + q_text(d, text) + ", 'end'", cells, cols));
    EXPECT_EQ(cells[0], text);
    EXPECT_EQ(cells[1], "end");
  }
}

// ------------------------------------------------------------------ DuckDB

struct DuckDb {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  DuckDb() {
    // A null path opens a database in memory.
    EXPECT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  }
  // The connection belongs to the database, so it is closed first.
  ~DuckDb() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  // Runs `sql`; the first row's cells and the column names when `cells` is given.
  std::string run(const std::string& sql, std::vector<std::string>* cells = nullptr,
                  std::vector<std::string>* names = nullptr) {
    duckdb_result r;
    if (duckdb_query(con, sql.c_str(), &r) != DuckDBSuccess) {
      // The error text belongs to the result, so it is copied before the result is destroyed. A
      // failed query needs duckdb_destroy_result too.
      std::string e = duckdb_result_error(&r) ? duckdb_result_error(&r) : "error";
      duckdb_destroy_result(&r);
      return e;
    }
    if (cells) {
      idx_t columns = duckdb_column_count(&r);
      for (idx_t i = 0; i < columns; ++i) {
        if (names) names->emplace_back(duckdb_column_name(&r, i));
        // Row 0 is read without looking at the row count, so `cells` is for queries that return a
        // row. The value is a C string that the caller owns: it is null for SQL NULL, and must be
        // released with duckdb_free after the copy.
        char* v = duckdb_value_varchar(&r, i, 0);
        cells->emplace_back(v ? v : "<null>");
        duckdb_free(v);
      }
    }
    duckdb_destroy_result(&r);
    return "";
  }
};

TEST(SqlQuoteEngines, DuckDbReadsNamesAndTextsBack) {
  DuckDb db;
  auto names = hard_names();
  names.push_back("😀 emoji");
  names.push_back(std::string(10000, 'n') + "\"");
  const Dialect d = Dialect::DuckDb;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    std::string table = q_name(d, name), column = q_name(d, name + "_c");
    ASSERT_EQ(db.run("CREATE TABLE " + table + " (" + column + " VARCHAR)"), "");
    ASSERT_EQ(db.run("INSERT INTO " + table + " VALUES (" + q_text(d, name) + ")"), "");
    std::vector<std::string> cells, cols;
    // As in the SQLite test, the subquery finds the table in the catalog by its name as a literal;
    // a mismatch gives "<null>" in cells[1].
    ASSERT_EQ(db.run("SELECT " + column +
                         ", (SELECT table_name FROM duckdb_tables() WHERE table_name = " +
                         q_text(d, name) + ") FROM " + table,
                     &cells, &cols),
              "");
    EXPECT_EQ(cols[0], name + "_c");
    EXPECT_EQ(cells[0], name);
    EXPECT_EQ(cells[1], name);
    ASSERT_EQ(db.run("DROP TABLE " + table), "");
  }
  for (const std::string& text : hard_texts()) {
    SCOPED_TRACE(text.substr(0, 40));
    std::vector<std::string> cells;
    ASSERT_EQ(db.run("SELECT " + q_text(d, text) + ", 'end'", &cells), "");
    EXPECT_EQ(cells[0], text);
    EXPECT_EQ(cells[1], "end");
  }
}

// ------------------------------------------------------------------ PostgreSQL

struct PgFree {
  // libpq returns a handle even when the connection fails, and that handle needs PQfinish as well;
  // the unique_ptr covers both cases.
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFree>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The handle is returned whether or not the server was reached, so the caller must check PQstatus
// before using it.
PgConn pg_connect() {
  const std::string port = service_env("PG_PORT"), host = service_env("PG_HOST"),
                    db = service_env("PG_DATABASE"), ca = service_env("TEST_CA_CERT"),
                    user = service_env("PG_USER"), password = service_env("PG_PASSWORD");
  // `keys` and `values` are parallel arrays, matched by position and both ended by a null pointer;
  // a new setting needs an entry at the same place in each.
  const char* keys[] = {"host",
                        "port",
                        "user",
                        "password",
                        "dbname",
                        "sslmode",
                        "sslrootcert",
                        "connect_timeout",
                        "client_encoding",
                        nullptr};
  const char* values[] = {host.c_str(),  port.c_str(), user.c_str(), password.c_str(), db.c_str(),
                          "verify-full", ca.c_str(),   "10",         "UTF8",           nullptr};
  // The last argument, 0, makes libpq take "dbname" as a plain database name and not expand it as
  // a connection string.
  return PgConn(PQconnectdbParams(keys, values, 0));
}

// The first row's cells and the column names, or the error in `error`.
std::vector<std::string> pg_row(PGconn* c, const std::string& sql, std::vector<std::string>* names,
                                std::string& error) {
  PgResult r(PQexec(c, sql.c_str()), &PQclear);
  std::vector<std::string> cells;
  auto status = PQresultStatus(r.get());
  // A command without rows gives empty cells and leaves `error` as it was. Since `error` is never
  // cleared here, callers check it after each call before they use the same string again.
  if (status == PGRES_COMMAND_OK) return cells;
  if (status != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
    error = PQerrorMessage(c);
    return cells;
  }
  for (int i = 0; i < PQnfields(r.get()); ++i) {
    if (names) names->emplace_back(PQfname(r.get(), i));
    // The length comes from libpq and not from a scan for a terminator. SQL NULL reads as an empty
    // string here.
    cells.emplace_back(PQgetvalue(r.get(), 0, i),
                       static_cast<std::size_t>(PQgetlength(r.get(), 0, i)));
  }
  return cells;
}

TEST(SqlQuoteEngines, PostgresReadsNamesAndTextsBack) {
  PgConn c = pg_connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  const Dialect d = Dialect::PostgreSql;
  auto names = hard_names();
  names.push_back("😀 emoji");
  // PostgreSQL cuts a longer name with a notice and no error, so one more byte would show up as a
  // wrong column name: 60 + 1 + 2 = 63.
  names.push_back(std::string(60, 'n') + "\"");  // with "_c" the longest name, 63 bytes
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string table = q_name(d, name), column = q_name(d, name + "_c"), error;
    // Temporary tables vanish with the session, so a test that stops halfway leaves nothing on the
    // server.
    pg_row(c.get(), "CREATE TEMPORARY TABLE " + table + " (" + column + " text)", nullptr, error);
    ASSERT_EQ(error, "");
    pg_row(c.get(), "INSERT INTO " + table + " VALUES (" + q_text(d, name) + ")", nullptr, error);
    ASSERT_EQ(error, "");
    std::vector<std::string> cols;
    // The table name is quoted twice: regclass parses its text as an SQL identifier, so the
    // literal must hold the quoted form. For a"b the literal carries "a""b", which regclass
    // resolves to the table whose relname is a"b.
    auto cells = pg_row(c.get(),
                        "SELECT " + column + ", (SELECT relname FROM pg_class WHERE oid = " +
                            q_text(d, table) + "::regclass) FROM " + table,
                        &cols, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(cols[0], name + "_c");
    EXPECT_EQ(cells[0], name);
    EXPECT_EQ(cells[1], name);
    pg_row(c.get(), "DROP TABLE " + table, nullptr, error);
    ASSERT_EQ(error, "");
  }
  // Texts read the same whatever standard_conforming_strings says.
  for (const char* setting : {"on", "off"}) {
    std::string error;
    // With "off", PostgreSQL reads a backslash in a plain '...' literal as an escape, with "on" as
    // an ordinary character. The setting belongs to this session and ends with the connection.
    pg_row(c.get(), std::string("SET standard_conforming_strings = ") + setting, nullptr, error);
    ASSERT_EQ(error, "");
    for (const std::string& text : hard_texts()) {
      SCOPED_TRACE(std::string(setting) + ": " + text.substr(0, 40));
      auto cells = pg_row(c.get(), "SELECT " + q_text(d, text) + ", 'end'", nullptr, error);
      ASSERT_EQ(error, "");
      EXPECT_EQ(cells[0], text);
      EXPECT_EQ(cells[1], "end");
    }
  }
}

// ------------------------------------------------------------------ MariaDB

struct MyFree {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MyConn = std::unique_ptr<MYSQL, MyFree>;

// On failure returns null and puts the reason in `error`; the handle is closed as `m` goes out of
// scope.
MyConn maria_connect(std::string& error) {
  MyConn m(mysql_init(nullptr));
  const std::string ca = service_env("TEST_CA_CERT");
  my_bool verify = 1;
  unsigned int timeout = 10;
  // The options go in before mysql_real_connect, which reads them while it connects.
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, ca.c_str());
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // utf8mb4 carries characters of four bytes, such as the emoji in hard_texts.
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(
          m.get(), service_env("MARIADB_HOST").c_str(), service_env("MARIADB_USER").c_str(),
          service_env("MARIADB_PASSWORD").c_str(), service_env("MARIADB_DATABASE").c_str(),
          static_cast<unsigned>(service_port("MARIADB_PORT")), nullptr, 0)) {
    // The message is stored in the handle, so it is copied before the return closes that handle.
    error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

std::vector<std::string> maria_row(MYSQL* m, const std::string& sql,
                                   std::vector<std::string>* names, std::string& error) {
  std::vector<std::string> cells;
  // The length is passed along, so the statement is not measured by looking for a terminator.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    error = mysql_error(m);
    return cells;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m),
                                                             &mysql_free_result);
  // Statements such as CREATE and INSERT have no result set; they return empty cells and leave
  // `error` untouched.
  if (!r) return cells;
  MYSQL_ROW row = mysql_fetch_row(r.get());
  if (!row) {
    error = "no row";
    return cells;
  }
  // The lengths belong to the row fetched last, so they are read after mysql_fetch_row.
  unsigned long* len = mysql_fetch_lengths(r.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(r.get());
  for (unsigned i = 0; i < mysql_num_fields(r.get()); ++i) {
    if (names) names->emplace_back(fields[i].name, fields[i].name_length);
    cells.emplace_back(row[i] ? std::string(row[i], len[i]) : "<null>");
  }
  return cells;
}

TEST(SqlQuoteEngines, MariaDbReadsNamesAndTextsBack) {
  std::string error;
  MyConn m = maria_connect(error);
  ASSERT_TRUE(m) << error;
  const Dialect d = Dialect::MySql;
  // MariaDB names hold characters of the Basic Multilingual Plane only and end in no space; 64
  // characters at most.
  auto names = hard_names();
  names.push_back(std::string(61, 'n') + "`");  // with "_c" the longest name, 64 characters
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string table = q_name(d, name), column = q_name(d, name + "_c");
    maria_row(m.get(),
              "CREATE TEMPORARY TABLE " + table + " (" + column + " TEXT) CHARACTER SET utf8mb4",
              nullptr, error);
    ASSERT_EQ(error, "");
    maria_row(m.get(), "INSERT INTO " + table + " VALUES (" + q_text(d, name) + ")", nullptr,
              error);
    ASSERT_EQ(error, "");
    std::vector<std::string> cols;
    // There is no catalog lookup here: the table name is checked by creating, filling, reading and
    // dropping the table under the same quoted form.
    auto cells = maria_row(m.get(), "SELECT " + column + " FROM " + table, &cols, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(cols[0], name + "_c");
    EXPECT_EQ(cells[0], name);
    maria_row(m.get(), "DROP TEMPORARY TABLE " + table, nullptr, error);
    ASSERT_EQ(error, "");
  }
  for (const std::string& text : hard_texts()) {
    SCOPED_TRACE(text.substr(0, 40));
    auto cells = maria_row(m.get(), "SELECT " + q_text(d, text) + ", 'end'", nullptr, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(cells[0], text);
    EXPECT_EQ(cells[1], "end");
  }
  // Under NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so the doubled ones come
  // back doubled, but a literal still never ends early: no text can add SQL of its own.
  maria_row(m.get(), "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')", nullptr,
            error);
  // The mode lasts for the rest of the session, so the loop that expects texts to come back
  // unchanged has to run before this point.
  ASSERT_EQ(error, "");
  for (const std::string& text : hard_texts()) {
    SCOPED_TRACE(text.substr(0, 40));
    auto cells = maria_row(m.get(), "SELECT " + q_text(d, text) + ", 'end'", nullptr, error);
    ASSERT_EQ(error, "");
    // The number of columns is checked before indexing, since a literal that ended early could
    // change it.
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1], "end");
    // Builds what the server should return in this mode. For a\'b the literal carries two
    // backslashes, both now ordinary, so the expected value is a\\'b.
    std::string doubled;
    for (char ch : text) {
      doubled += ch;
      if (ch == '\\') doubled += ch;
    }
    EXPECT_EQ(cells[0], doubled);
  }
}

}  // namespace
