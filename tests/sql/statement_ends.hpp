// Where each server ends a comment, a literal or a quoted name, as a table: texts whose number
// of statements depends on it, with the number each engine reads. The tokenizer is held to the
// table (tests/sql), and so is each engine that a test can ask: PostgreSQL's own parser, DuckDB
// and SQLite (tests/sql), the MariaDB test server (tests/sources/mysql), ClickHouse, current and
// Debian's 18.16 (tests/sources/clickhouse).
#pragma once

#include <string>
#include <vector>

namespace sqltest {

// A count of statements: kRefused where our tokenizer refuses the text (the servers of the kind
// read it differently, or not at all), kNotAsked where the engine refuses the text as SQL anyway.
inline constexpr int kRefused = 0;
inline constexpr int kNotAsked = -1;

struct StatementEndCase {
  std::string text;
  int postgres, duckdb, sqlite, mysql, clickhouse;
  bool clickhouse_current_only = false;  // ClickHouse 18.16 refuses the form
};

inline const std::vector<StatementEndCase>& statement_end_cases() {
  static const std::vector<StatementEndCase> cases = {
      // A lone carriage return ends "--" only where the scanner is PostgreSQL's.
      {"SELECT 1 -- x\r; SELECT 2", 2, 2, 1, 1, 1},
      {"SELECT 1 -- x\r\n; SELECT 2", 2, 2, 2, 2, 2},
      {"SELECT 1 -- x\n; SELECT 2", 2, 2, 2, 2, 2},
      // MySQL: "--" is a comment only before white space or a control character.
      {"SELECT 1 --1 ; SELECT 2", 1, 1, 1, 2, 1},
      {"SELECT 1 --\t; SELECT 2", 1, 1, 1, 1, 1},
      // "#": MySQL to the end of the line; ClickHouse only as "# " or "#!"; an operator elsewhere.
      {"SELECT 1 # x ; SELECT 2", 2, kNotAsked, kNotAsked, 1, 1, true},
      {"SELECT 1 #! x ; SELECT 2", kNotAsked, kNotAsked, kNotAsked, 1, 1, true},
      {"SELECT 1 #x ; SELECT 2", 2, kNotAsked, kNotAsked, 1, kNotAsked},
      // "//": a comment in ClickHouse, division elsewhere.
      {"SELECT 1 // x ; SELECT 2", 2, 2, kNotAsked, kNotAsked, 1},
      // Nested block comments: PostgreSQL and DuckDB nest them, MySQL and SQLite end at the first
      // "*/"; ClickHouse servers differ by version.
      {"SELECT 1 /* a /* b */ ; SELECT 2 -- */", 1, 1, 2, 2, kRefused},
      {"SELECT 1 /* ; */ ; SELECT 2", 2, 2, 2, 2, 2},
      // Literals: doubled quotes everywhere; a backslash escapes only in MySQL and ClickHouse
      // strings, and in E'...' of PostgreSQL and DuckDB.
      {"SELECT 'it''s; x' ; SELECT 2", 2, 2, 2, 2, 2},
      {"SELECT 'a\\' ; SELECT 1 -- '", 2, 2, 2, 1, 1},
      {"SELECT E'it\\'s; SELECT 3' ; SELECT 2", 2, 2, kNotAsked, kNotAsked, kNotAsked},
      {"SELECT 'a\\'; SELECT 2", 2, 2, 2, kRefused, kRefused},
      // Quoted names: MySQL reads "..." as a string with escapes, ClickHouse as a name with
      // escapes, the others as a name without.
      {"SELECT 1 AS \"a\\\" ; SELECT 1 -- \"", 2, 2, 2, 1, 1},
      {"SELECT 1 AS `a;b` ; SELECT 2", kNotAsked, kNotAsked, 2, 2, 2},
      {"SELECT 1 AS [a;b] ; SELECT 2", kNotAsked, kNotAsked, 2, kNotAsked, kNotAsked},
      // Dollar-quoted bodies (PostgreSQL, DuckDB).
      {"SELECT $$ ; $$ ; SELECT 2", 2, 2, kNotAsked, kNotAsked, kNotAsked},
      {"SELECT $a$ ; $b$ ; $a$ ; SELECT 2", 2, 2, kNotAsked, kNotAsked, kNotAsked},
  };
  return cases;
}

}  // namespace sqltest
