// The table of texts per kind that the editor's statement tests read
// (tests/support/statement_cases.json), judged here by the engines that read such texts: SQLite's
// own test of a complete statement, DuckDB's statement extraction, and the MariaDB server, which
// splits a multi-statement text itself, for the MySQL kinds. And the backend's own reading of
// each text (the kind's dialect tokenizer) gives the table's statements, except where the table
// says why it does not; such a note must go once the backend reads the text as the table says.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "query_analysis/source_dialect.hpp"
#include "sql/sql.hpp"
#include "support/services.hpp"
#include "support/source_paths.hpp"
#include "wire/source.hpp"

using namespace tessary;
using tessary::testing::service_env;
using tessary::testing::service_port;

namespace {

struct StatementCase {
  std::string name;
  std::string source;
  std::string sql;
  std::vector<std::string> statements;
  std::optional<std::string> backend;   // why the backend's tokenizer reads it otherwise
  std::optional<std::string> unjudged;  // why no engine here judges it
};

std::vector<StatementCase> cases() {
  std::ifstream in(tessary::testing::source_dir() + "/tests/support/statement_cases.json");
  if (!in) throw std::runtime_error("missing tests/support/statement_cases.json");
  std::vector<StatementCase> out;
  for (const auto& c : nlohmann::json::parse(in)) {
    StatementCase s{c.at("name"), c.at("source"), c.at("sql"),
                    c.at("statements").get<std::vector<std::string>>(), std::nullopt, std::nullopt};
    if (c.contains("backend")) s.backend = c.at("backend").get<std::string>();
    if (c.contains("unjudged")) s.unjudged = c.at("unjudged").get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StatementCase> judged(std::initializer_list<std::string_view> sources) {
  std::vector<StatementCase> out;
  for (auto& c : cases()) {
    for (auto s : sources) {
      if (c.source == s && !c.unjudged) out.push_back(c);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const char* space = " \t\n\r\f\v";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(space) - a + 1));
}

// What one statement, or each statement of a multi-statement text, answered: its first cell,
// "(no rows)", or its error.
using Answers = std::vector<std::string>;

TEST(StatementCases, TheBackendReadsEachTextAsTheTableSays) {
  for (const auto& c : cases()) {
    auto kind = wire::parse_source_name(c.source);
    ASSERT_TRUE(kind) << c.name;
    auto spans = sql::split_statements(c.sql, query_analysis::sql_dialect_for_source(*kind));
    std::vector<std::string> read;
    if (spans) {
      for (const auto& s : *spans) read.push_back(trimmed(s.text));
    }
    if (c.backend) {
      EXPECT_NE(read, c.statements) << c.source << ": " << c.name
                                    << ": the backend now reads this text as the table says; drop the table's note \""
                                    << *c.backend << "\"";
    } else {
      EXPECT_TRUE(spans) << c.source << ": " << c.name << ": " << (spans ? "" : spans.error());
      EXPECT_EQ(read, c.statements) << c.source << ": " << c.name;
    }
  }
}

// SQLite's statements: each the shortest text up to a semicolon that sqlite3_complete calls
// complete; a rest without one is a statement when it holds more than white space and comments.
TEST(StatementCases, SqliteCompletesTheTablesStatements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto only_comments = [&](const std::string& text) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st, nullptr);
    sqlite3_finalize(st);
    return rc == SQLITE_OK && st == nullptr;
  };
  for (const auto& c : judged({"sqlite"})) {
    std::vector<std::string> read;
    std::size_t start = 0;
    for (std::size_t i = 0; i < c.sql.size(); ++i) {
      if (c.sql[i] != ';') continue;
      std::string piece = c.sql.substr(start, i + 1 - start);
      if (!sqlite3_complete(piece.c_str())) continue;
      if (!only_comments(piece)) read.push_back(trimmed(piece.substr(0, piece.size() - 1)));
      start = i + 1;
    }
    std::string rest = c.sql.substr(start);
    if (!trimmed(rest).empty() && !only_comments(rest)) read.push_back(trimmed(rest));
    EXPECT_EQ(read, c.statements) << c.name;
  }
  sqlite3_close(db);
}

Answers duckdb_answers(duckdb_prepared_statement st) {
  duckdb_result r;
  std::string answer;
  if (duckdb_execute_prepared(st, &r) != DuckDBSuccess) {
    answer = std::string("error: ") + (duckdb_result_error(&r) ? duckdb_result_error(&r) : "");
  } else if (duckdb_row_count(&r) == 0 || duckdb_column_count(&r) == 0) {
    answer = "(no rows)";
  } else {
    char* v = duckdb_value_varchar(&r, 0, 0);
    answer = v ? v : "NULL";
    duckdb_free(v);
  }
  duckdb_destroy_result(&r);
  return {answer};
}

// DuckDB's statements: as many as it extracts from the text, each answering what the table's
// statement answers on its own.
TEST(StatementCases, DuckdbExtractsTheTablesStatements) {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  for (const auto& c : judged({"duckdb"})) {
    duckdb_extracted_statements extracted = nullptr;
    idx_t n = duckdb_extract_statements(con, c.sql.c_str(), &extracted);
    ASSERT_EQ(n, c.statements.size()) << c.name << ": " << duckdb_extract_statements_error(extracted);
    for (idx_t i = 0; i < n; ++i) {
      duckdb_prepared_statement whole = nullptr, alone = nullptr;
      ASSERT_EQ(duckdb_prepare_extracted_statement(con, extracted, i, &whole), DuckDBSuccess) << c.name;
      ASSERT_EQ(duckdb_prepare(con, c.statements[i].c_str(), &alone), DuckDBSuccess) << c.statements[i];
      EXPECT_EQ(duckdb_answers(whole), duckdb_answers(alone)) << c.name << ": " << c.statements[i];
      duckdb_destroy_prepare(&whole);
      duckdb_destroy_prepare(&alone);
    }
    duckdb_destroy_extracted(&extracted);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

struct MyFree {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

std::unique_ptr<MYSQL, MyFree> maria(unsigned long flags) {
  std::unique_ptr<MYSQL, MyFree> m(mysql_init(nullptr));
  const std::string ca = service_env("TEST_CA_CERT");
  my_bool verify = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, ca.c_str());
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), service_env("MARIADB_HOST").c_str(), service_env("MARIADB_USER").c_str(),
                          service_env("MARIADB_PASSWORD").c_str(), service_env("MARIADB_DATABASE").c_str(),
                          static_cast<unsigned>(service_port("MARIADB_PORT")), nullptr, flags)) {
    ADD_FAILURE() << mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// Every result of one query text, in order: its first cell or "(no rows)"; an error ends them.
Answers maria_answers(MYSQL* m, const std::string& sql) {
  Answers out;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return {std::string("error: ") + mysql_error(m)};
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m)) {
      MYSQL_ROW row = mysql_fetch_row(r);
      out.push_back(row && mysql_num_fields(r) > 0 ? (row[0] ? row[0] : "NULL") : "(no rows)");
      mysql_free_result(r);
    } else {
      out.push_back("(no rows)");
    }
    int next = mysql_next_result(m);
    if (next > 0) {
      out.push_back(std::string("error: ") + mysql_error(m));
      break;
    }
    if (next < 0) break;
  }
  return out;
}

// The MySQL kinds' statements: the MariaDB server splits the whole text into as many statements,
// in order, as the table holds, each answering what the table's statement answers on its own.
TEST(StatementCases, MariadbSplitsTheTablesTexts) {
  auto multi = maria(CLIENT_MULTI_STATEMENTS);
  auto single = maria(0);
  ASSERT_TRUE(multi && single);
  for (const auto& c : judged({"mariadb", "mysql"})) {
    Answers alone;
    for (const auto& s : c.statements) {
      auto a = maria_answers(single.get(), s);
      alone.insert(alone.end(), a.begin(), a.end());
    }
    EXPECT_EQ(maria_answers(multi.get(), c.sql), alone) << c.source << ": " << c.name;
  }
}

}  // namespace
