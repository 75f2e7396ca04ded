#include "sources/duckdb/duckdb_connector.hpp"

#include <string>
#include <string_view>

namespace tessary::sources {

namespace {

// The target schema is the source schema.
constexpr std::string_view kRelationships =
    "SELECT c.schema_name, c.table_name, n.name, c.schema_name, c.referenced_table, "
    "list_extract(c.referenced_column_names, n.ordinal) FROM duckdb_constraints() c JOIN "
    "UNNEST(c.constraint_column_names) WITH ORDINALITY AS n(name, ordinal) ON true WHERE "
    "c.database_name = current_database() AND c.constraint_type = 'FOREIGN KEY' ORDER BY "
    "c.schema_name, c.table_name, c.constraint_index, n.ordinal LIMIT ";

}  // namespace

Connector duckdb_connector() {
  Connector c;
  c.file_snapshots = true;
  c.local_file = true;
  c.time_limited = true;
  c.plan = PlanRoute::kPrefix;
  c.plan_prefix = "EXPLAIN ";
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = [](uint64_t max_rows) {
    return std::string(kRelationships) + std::to_string(max_rows);
  };
  return c;
}

}  // namespace tessary::sources
