/*
 * Hands the shared warehouse declaration builder the Databricks source kind, dialect, prompt
 * guidance, runner and settings functions, then declares the engine on the registrar.
 */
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

void register_engine(sources::EngineRegistrar& registrar) {
  // The runner and both settings functions are passed, not called, so registering needs no
  // connection settings.
  warehouse::catalog_warehouse_declaration(registrar, wire::Source::kDatabricks, sql::Dialect::Databricks,
                                           kDatabricksPromptGuidance, run_databricks_read,
                                           validate_databricks_settings, read_databricks_target)
      .declare();
}

}  // namespace tessary::engines::databricks
