/*
 * Builds the column-listing queries for Databricks, from a given catalog and schema, and for
 * Redshift, as one fixed text, under the same output column names so that their rows can be read
 * alike.
 */
#include "sources/warehouse/warehouse_columns.hpp"

namespace tessary::engines::warehouse {

std::string databricks_columns_sql(std::string_view catalog, std::string_view schema) {
  const std::string c(catalog);
  return "SELECT table_schema, table_name, column_name, full_data_type AS data_type, is_nullable FROM `" + c +
         "`.information_schema.columns WHERE lower(table_catalog) = lower('" + c + "') AND lower(table_schema) = lower('" +
         std::string(schema) + "') ORDER BY table_schema, table_name, ordinal_position LIMIT 50001";
}

// Folds precision and scale into the type: precision 10 and scale 2 give "numeric(10,2)", while a
// null in either leaves plain "numeric".
std::string_view redshift_columns_sql() {
  return "SELECT table_schema, table_name, column_name, CASE WHEN data_type = 'numeric' AND numeric_precision IS NOT "
         "NULL AND numeric_scale IS NOT NULL THEN 'numeric(' || numeric_precision::varchar || ',' || "
         "numeric_scale::varchar || ')' ELSE data_type END AS data_type, is_nullable FROM svv_columns WHERE "
         "table_catalog = current_database() AND table_schema NOT IN ('pg_catalog','information_schema') ORDER BY "
         "table_schema, table_name, ordinal_position LIMIT 50001";
}

}  // namespace tessary::engines::warehouse
