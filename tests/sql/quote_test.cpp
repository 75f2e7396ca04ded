// Quoting of names and text values per dialect: the exact written form for a table of hard
// cases, and the refusals.
#include <gtest/gtest.h>

#include "sql/quote.hpp"

using namespace tessary::sql;

namespace {

struct Case {
  Dialect dialect;
  std::string_view input;
  std::string_view expected;
};

}  // namespace

TEST(SqlQuote, IdentifiersPerDialect) {
  const Case cases[] = {
      {Dialect::PostgreSql, "orders", "\"orders\""},
      {Dialect::PostgreSql, "a\"b", "\"a\"\"b\""},
      {Dialect::PostgreSql, "a\\b`c]", "\"a\\b`c]\""},
      {Dialect::PostgreSql, "", "\"\""},
      {Dialect::Generic, "x\"", "\"x\"\"\""},
      {Dialect::Sqlite, "a\"b c", "\"a\"\"b c\""},
      {Dialect::DuckDb, "\"", "\"\"\"\""},
      {Dialect::Oracle, "Mixed Case", "\"Mixed Case\""},
      {Dialect::Snowflake, "a\"\\", "\"a\"\"\\\""},
      {Dialect::Redshift, "a\"b", "\"a\"\"b\""},
      {Dialect::Trino, "a\"b", "\"a\"\"b\""},
      // MySQL and MariaDB names: a backtick doubled, a backslash is an ordinary character.
      {Dialect::MySql, "a`b", "`a``b`"},
      {Dialect::MySql, "a\\b\"c'", "`a\\b\"c'`"},
      {Dialect::Databricks, "a`b\\", "`a``b\\`"},
      // BigQuery reads escapes inside backtick names as in its strings.
      {Dialect::BigQuery, "a`b\\c", "`a\\`b\\\\c`"},
      {Dialect::BigQuery, "line\nbreak\r", "`line\\nbreak\\r`"},
      // SQL Server: "]" doubled, "[" stays single.
      {Dialect::SqlServer, "a]b[c", "[a]]b[c]"},
      {Dialect::SqlServer, "a\"b`", "[a\"b`]"},
      // ClickHouse: backslash escapes inside double quotes.
      {Dialect::ClickHouse, "a\"b\\c", "\"a\\\"b\\\\c\""},
      {Dialect::ClickHouse, "a`b'", "\"a`b'\""},
      // Characters beyond ASCII pass unchanged.
      {Dialect::PostgreSql, "naïve 表", "\"naïve 表\""},
  };
  for (const Case& c : cases) {
    auto q = quote_identifier(c.dialect, c.input);
    ASSERT_TRUE(q) << dialect_name(c.dialect) << ": " << c.input;
    EXPECT_EQ(*q, c.expected) << dialect_name(c.dialect) << ": " << c.input;
  }
}

TEST(SqlQuote, LiteralsPerDialect) {
  const Case cases[] = {
      {Dialect::PostgreSql, "it's", "'it''s'"},
      {Dialect::PostgreSql, "", "''"},
      // A backslash makes PostgreSQL's form an escape string, read alike under every setting
      // of standard_conforming_strings.
      {Dialect::PostgreSql, "a\\b'c", "E'a\\\\b''c'"},
      {Dialect::Generic, "a\\b", "'a\\b'"},
      {Dialect::Sqlite, "a'b\\", "'a''b\\'"},
      {Dialect::DuckDb, "a'b\\", "'a''b\\'"},
      {Dialect::Oracle, "a'b", "'a''b'"},
      {Dialect::Trino, "a'b\\", "'a''b\\'"},
      {Dialect::SqlServer, "a'b\\ é", "N'a''b\\ é'"},
      // MySQL: quote doubled, never a backslash before it; backslash doubled.
      {Dialect::MySql, "a'b\\c\"", "'a''b\\\\c\"'"},
      {Dialect::MySql, "\\'", "'\\\\'''"},
      {Dialect::Snowflake, "a'b\\", "'a''b\\\\'"},
      {Dialect::Redshift, "a'b\\", "'a''b\\\\'"},
      {Dialect::ClickHouse, "a'b\\c", "'a\\'b\\\\c'"},
      {Dialect::ClickHouse, "", "''"},
      {Dialect::Databricks, "a'b\\", "'a\\'b\\\\'"},
      {Dialect::BigQuery, "a'b\\\nc", "'a\\'b\\\\\\nc'"},
      {Dialect::MySql, "line\nbreak", "'line\nbreak'"},
  };
  for (const Case& c : cases) {
    auto q = quote_literal(c.dialect, c.input);
    ASSERT_TRUE(q) << dialect_name(c.dialect) << ": " << c.input;
    EXPECT_EQ(*q, c.expected) << dialect_name(c.dialect) << ": " << c.input;
  }
}

TEST(SqlQuote, NulAndInvalidUtf8AreRefusedInEveryDialect) {
  using namespace std::string_view_literals;
  const std::string_view bad_utf8[] = {
      "\xff"sv, "a\xc3"sv, "\xc0\xaf"sv, "\xed\xa0\x80"sv, "\xf4\x90\x80\x80"sv, "\x80"sv};
  for (Dialect d : kAllDialects) {
    auto name = quote_identifier(d, "a\0b"sv);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), "An SQL name cannot contain a NUL character.");
    auto text = quote_literal(d, "\0"sv);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "An SQL text value cannot contain a NUL character.");
    for (std::string_view bad : bad_utf8) {
      auto n = quote_identifier(d, bad);
      ASSERT_FALSE(n) << dialect_name(d);
      EXPECT_EQ(n.error(), "An SQL name must be valid UTF-8.");
      auto l = quote_literal(d, bad);
      ASSERT_FALSE(l) << dialect_name(d);
      EXPECT_EQ(l.error(), "An SQL text value must be valid UTF-8.");
    }
  }
}

TEST(SqlQuote, ParameterPlaceholdersPerDialect) {
  for (Dialect d : kAllDialects) {
    std::string expected = "?";
    if (d == Dialect::PostgreSql || d == Dialect::DuckDb) expected = "$12";
    if (d == Dialect::Oracle) expected = ":12";
    if (d == Dialect::SqlServer) expected = "@P12";
    EXPECT_EQ(parameter_placeholder(d, 12), expected) << dialect_name(d);
  }
}
