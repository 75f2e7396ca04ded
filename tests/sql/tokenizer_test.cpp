#include <gtest/gtest.h>

#include "sql/sql.hpp"

using namespace tessary::sql;

TEST(SqlTokenizer, Placeholder) { EXPECT_TRUE(tokenize("SELECT 1", Dialect::PostgreSql)); }
