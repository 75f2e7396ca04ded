#include "sources/warehouse/databricks/databricks_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/connector.hpp"
#include "sources/warehouse/databricks/databricks.hpp"
#include "sources/warehouse/warehouse_connector.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::databricks {

namespace {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
constexpr std::string_view kPromptGuidance =
    "Use Databricks SQL through the SQL Statement Execution API with backtick-quoted "
    "identifiers. Use only the selected catalog and schema: unqualified table, "
    "schema.table, or selected_catalog.selected_schema.table names. Use LIMIT, "
    "date_trunc('month', col), date_format(col, 'yyyy-MM'), dateadd, datediff, "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "warehouse reads can incur compute charges. Preserve exact DECIMAL arithmetic and "
    "timestamp semantics; TIMESTAMP_NTZ does not identify a timezone. Currency, units, "
    "date interpretation and business metric definitions require trusted context. This "
    "preview supports one reviewed read query. Writes, COPY, UNLOAD, sessions, table "
    "functions, UDFs, external data access and query plans are unavailable.";

}  // namespace

void register_engine(sources::EngineRegistrar& registrar) {
  warehouse::catalog_warehouse_declaration(registrar, wire::Source::kDatabricks, sql::Dialect::Databricks, kPromptGuidance,
                                           run_databricks_read, validate_databricks_settings, read_databricks_target)
      .declare();
}

}  // namespace tessary::engines::databricks
