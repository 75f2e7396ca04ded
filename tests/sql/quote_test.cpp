// Quoting of names and text values per dialect: the exact written form for a table of hard
// cases (tests/support/quote_cases.json), and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sql/quote.hpp"
#include "support/source_paths.hpp"

using namespace tessary::sql;

namespace {

// One case of tests/support/quote_cases.json, the table that the frontend's Copy INSERT quoting
// is checked against too.
struct Case {
  // `input` is the raw name or text; `expected` is the whole SQL form, its quotes included.
  Dialect dialect;
  std::string input;
  std::string expected;
};

// Reads the table anew on each call and keeps the cases of one kind, in file order. The path
// starts at the source directory, so the tests do not depend on the working directory. A missing
// key or broken JSON throws, which GoogleTest reports as a failure of the test.
std::vector<Case> shared_cases(std::string_view kind) {
  const std::string table = tessary::testing::source_dir() + "/tests/support/quote_cases.json";
  std::ifstream in(table);
  EXPECT_TRUE(in) << table;
  nlohmann::json file = nlohmann::json::parse(in);
  std::vector<Case> cases;
  for (const nlohmann::json& c : file.at("cases")) {
    if (c.at("kind").get<std::string>() != kind) continue;
    std::string name = c.at("dialect").get<std::string>();
    // Turns the name in the file back into a Dialect by comparing it with dialect_name of each
    // known one.
    const Dialect* d = std::find_if(std::begin(kAllDialects), std::end(kAllDialects),
                                    [&](Dialect x) { return dialect_name(x) == name; });
    EXPECT_NE(d, std::end(kAllDialects)) << "unknown dialect " << name;
    // EXPECT does not stop the function, so this skip keeps `d` from being read past the end of
    // the array.
    if (d == std::end(kAllDialects)) continue;
    cases.push_back({*d, c.at("input").get<std::string>(), c.at("expected").get<std::string>()});
  }
  // Every dialect has cases of both kinds, so that the table cannot thin out unnoticed.
  for (Dialect d : kAllDialects) {
    auto of_d = [&](const Case& c) { return c.dialect == d; };
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), of_d))
        << kind << " cases of " << dialect_name(d);
  }
  return cases;
}

}  // namespace

TEST(SqlQuote, IdentifiersPerDialect) {
  for (const Case& c : shared_cases("identifier")) {
    auto q = quote_identifier(c.dialect, c.input);
    ASSERT_TRUE(q) << dialect_name(c.dialect) << ": " << c.input;
    EXPECT_EQ(*q, c.expected) << dialect_name(c.dialect) << ": " << c.input;
  }
}

TEST(SqlQuote, LiteralsPerDialect) {
  for (const Case& c : shared_cases("literal")) {
    auto q = quote_literal(c.dialect, c.input);
    ASSERT_TRUE(q) << dialect_name(c.dialect) << ": " << c.input;
    EXPECT_EQ(*q, c.expected) << dialect_name(c.dialect) << ": " << c.input;
  }
}

// The byte forms write what the refusing forms write, and carry what those refuse.
TEST(SqlQuote, ByteFormsAgreeAndCarryAnyByte) {
  using namespace std::string_view_literals;
  for (const Case& c : shared_cases("identifier")) {
    EXPECT_EQ(quote_identifier_bytes(c.dialect, c.input), c.expected) << c.input;
  }
  for (const Case& c : shared_cases("literal")) {
    EXPECT_EQ(quote_literal_bytes(c.dialect, c.input), c.expected) << c.input;
  }
  // The input is five bytes: a, NUL, quote, backslash and 0xFF. The quote and the backslash each
  // gain a backslash and the other bytes pass unchanged, so with the outer quotes the result is
  // nine bytes. The sv suffix keeps the NUL from ending the text.
  EXPECT_EQ(quote_literal_bytes(Dialect::ClickHouse, "a\0'\\\xff"sv), "'a\0\\'\\\\\xff'"sv);
  EXPECT_EQ(quote_identifier_bytes(Dialect::PostgreSql, "\xe9\"t"sv), "\"\xe9\"\"t\""sv);
}

TEST(SqlQuote, NulAndInvalidUtf8AreRefusedInEveryDialect) {
  using namespace std::string_view_literals;
  const std::string_view bad_utf8[] = {
      "\xff"sv, "a\xc3"sv, "\xc0\xaf"sv, "\xed\xa0\x80"sv, "\xf4\x90\x80\x80"sv, "\x80"sv};
  for (Dialect d : kAllDialects) {
    // The sv suffix makes this three bytes. As a plain C string it would end at the NUL, and the
    // valid name "a" would be tested instead.
    auto name = quote_identifier(d, "a\0b"sv);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), "An SQL name cannot contain a NUL character.");
    auto text = quote_literal(d, "\0"sv);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "An SQL text value cannot contain a NUL character.");
    for (std::string_view bad : bad_utf8) {
      auto n = quote_identifier(d, bad);
      ASSERT_FALSE(n) << dialect_name(d);
      // The message is compared in full, which shows that the refusal came from the UTF-8 rule and
      // not from the one for NUL.
      EXPECT_EQ(n.error(), "An SQL name must be valid UTF-8.");
      auto l = quote_literal(d, bad);
      ASSERT_FALSE(l) << dialect_name(d);
      EXPECT_EQ(l.error(), "An SQL text value must be valid UTF-8.");
    }
  }
}

TEST(SqlQuote, ParameterPlaceholdersPerDialect) {
  for (Dialect d : kAllDialects) {
    // A number of two digits shows that the whole number is written. The dialects not listed below
    // write "?" without a number, so there the position in the text decides which value is meant.
    std::string expected = "?";
    if (d == Dialect::PostgreSql || d == Dialect::DuckDb) expected = "$12";
    if (d == Dialect::Oracle) expected = ":12";
    if (d == Dialect::SqlServer) expected = "@P12";
    EXPECT_EQ(parameter_placeholder(d, 12), expected) << dialect_name(d);
  }
}
