#include "sources/warehouse/trino/trino_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/connector.hpp"
#include "sources/warehouse/trino/trino.hpp"
#include "sources/warehouse/warehouse_connector.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::trino {

namespace {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
constexpr std::string_view kPromptGuidance =
    "Use Trino SQL through its HTTPS coordinator statement protocol, with double-quoted "
    "identifiers. Use only the selected catalog and schema: table, schema.table, or "
    "selected_catalog.selected_schema.table. Use LIMIT, date_trunc('month', col), "
    "date_add('month', n, col), date_diff('day', start, end), date_format(col, '%Y-%m'), "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "federated reads can incur source and compute charges. Preserve DECIMAL precision. "
    "TIMESTAMP without time zone does not establish an instant; TIMESTAMP WITH TIME ZONE "
    "includes zone semantics. Currency, units and business metric definitions require "
    "trusted context. This preview supports one reviewed read query. Writes, sessions, "
    "CALL, procedures, table functions, UDFs, external data access, query hints and query "
    "plans are unavailable.";

}  // namespace

void register_engine(sources::EngineRegistrar& registrar) {
  warehouse::catalog_warehouse_declaration(registrar, wire::Source::kTrino, sql::Dialect::Trino, kPromptGuidance,
                                           run_trino_query, validate_trino_settings, parse_trino_target)
      .declare();
}

}  // namespace tessary::engines::trino
