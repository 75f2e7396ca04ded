#include <gtest/gtest.h>

#include "sql/sql.hpp"

using namespace tessary::sql;

namespace {

// Parses, prints, parses again: the trees must be equal and printing must be stable.
void round_trip(Dialect d, const std::string& sql) {
  SCOPED_TRACE(std::string(dialect_name(d)) + ": " + sql);
  auto first = parse_statements(sql, d);
  ASSERT_TRUE(first) << first.error().message;
  std::string printed;
  for (const auto& s : *first) printed += (printed.empty() ? "" : "; ") + print(s, d);
  auto second = parse_statements(printed, d);
  ASSERT_TRUE(second) << "printed: " << printed << "\n" << second.error().message;
  EXPECT_TRUE(*first == *second) << "printed: " << printed;
}

}  // namespace

TEST(SqlParser, Smoke) {
  round_trip(Dialect::PostgreSql, "select a, b as c from t where x = 1 and y in (1,2) order by a desc limit 5");
  round_trip(Dialect::MySql, "SELECT * FROM t FOR UPDATE");
}
