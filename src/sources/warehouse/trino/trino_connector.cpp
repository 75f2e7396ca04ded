/*
 * Declares the engine to the registrar by filling the shared catalog-warehouse declaration with
 * Trino's dialect, prompt guidance, runner, settings check and target parser. The three functions
 * are passed along, not called here, and the closing declare() call ends the chain.
 */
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

void register_engine(sources::EngineRegistrar& registrar) {
  warehouse::catalog_warehouse_declaration(registrar, wire::Source::kTrino, sql::Dialect::Trino,
                                           kTrinoPromptGuidance, run_trino_query, validate_trino_settings,
                                           parse_trino_target)
      .declare();
}

}  // namespace tessary::engines::trino
