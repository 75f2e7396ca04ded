// The column listings of schema discovery for the warehouses whose catalog views differ:
// Databricks (one catalog and schema) and Amazon Redshift (the current database). Each returns
// table_schema, table_name, column_name, data_type and is_nullable ordered by schema, table and
// position, with LIMIT 50001: one row more than a full read keeps, so a longer catalog ends
// truncated. (BigQuery's listing is bigquery_columns_sql, Snowflake's schema_filter_from_dotted_name.)
#pragma once

#include <string>
#include <string_view>

namespace tessary::engines::warehouse {

// `catalog` and `schema` are already limited to letters, digits, hyphens and underscores by the
// Databricks settings check; they are placed as written.
std::string databricks_columns_sql(std::string_view catalog, std::string_view schema);
std::string_view redshift_columns_sql();

}  // namespace tessary::engines::warehouse
