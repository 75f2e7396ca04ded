// The Databricks and Redshift column listings, and the cap they share with BigQuery's and
// Snowflake's: one row past a full read.
#include <gtest/gtest.h>

#include "sources/warehouse/warehouse_columns.hpp"

using namespace tessary;
using namespace tessary::engines::warehouse;

TEST(WarehouseColumns, DatabricksKeepsTheCatalogsLettersAndComparesLowerCased) {
  EXPECT_EQ(databricks_columns_sql("Main", "Sales_2"),
            "SELECT table_schema, table_name, column_name, full_data_type AS data_type, is_nullable FROM "
            "`Main`.information_schema.columns WHERE lower(table_catalog) = lower('Main') AND lower(table_schema) = "
            "lower('Sales_2') ORDER BY table_schema, table_name, ordinal_position LIMIT 50001");
}

TEST(WarehouseColumns, RedshiftIsItsFixedText) {
  EXPECT_EQ(redshift_columns_sql().size(), 454u);
  EXPECT_TRUE(redshift_columns_sql().ends_with("ORDER BY table_schema, table_name, ordinal_position LIMIT 50001"));
  EXPECT_NE(redshift_columns_sql().find("'numeric(' || numeric_precision::varchar || ',' || numeric_scale::varchar || ')'"),
            std::string_view::npos);
}
