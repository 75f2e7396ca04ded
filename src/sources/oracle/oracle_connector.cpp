#include "sources/oracle/oracle_connector.hpp"

#include <string>
#include <string_view>

#include "sources/oracle/oracle_schema_change.hpp"
#include "sources/oracle/oracle_statement_rules.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kRelationshipsHead =
    "SELECT c.owner, c.table_name, k.column_name, p.owner, p.table_name, pk.column_name FROM "
    "all_constraints c JOIN all_constraints p ON p.owner = c.r_owner AND p.constraint_name = "
    "c.r_constraint_name JOIN all_cons_columns k ON k.owner = c.owner AND k.constraint_name = "
    "c.constraint_name JOIN all_cons_columns pk ON pk.owner = p.owner AND pk.constraint_name = "
    "p.constraint_name AND pk.position = k.position WHERE c.constraint_type = 'R' AND c.owner "
    "NOT IN ('SYS', 'SYSTEM') ORDER BY c.owner, c.table_name, c.constraint_name, k.position "
    "FETCH FIRST ";
constexpr std::string_view kRelationshipsTail = " ROWS ONLY";

}  // namespace

Connector oracle_connector() {
  Connector c;
  c.probe_read = {"SELECT 1 FROM DUAL", false};
  c.time_limited = true;
  c.implicit_commit_ddl = true;
  c.plan = PlanRoute::kReader;
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = [](uint64_t max_rows) {
    return std::string(kRelationshipsHead) + std::to_string(max_rows) + std::string(kRelationshipsTail);
  };
  return c;
}

}  // namespace tessary::sources

namespace tessary::engines::oracle {

void register_engine() {
  sources::Connector c = sources::oracle_connector();
  c.schema_change = std::make_shared<const OracleSchemaChange>();
  c.statement_rules = statement_rules();
  sources::register_connector(wire::Source::kOracle, std::move(c));
}

}  // namespace tessary::engines::oracle
