// The Connector descriptors of Snowflake and BigQuery, which run their reads (snowflake.hpp,
// bigquery.hpp). Amazon Redshift, Databricks and Trino register from their own folders.
#pragma once

#include <string_view>

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::engines::warehouse {

// Fills the descriptors and capability slots of kSnowflake and kBigquery; the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

// The declaration of what every cloud warehouse shares: the kind's statement rules, no import
// target and no native export, MCP samples by LIMIT with counts in `dialect`'s quoting (and
// writes when `writes`), and the model guidance paragraph. Each engine adds its run, settings
// check and labels, then declares it.
sources::KindDeclaration warehouse_declaration(sources::EngineRegistrar& registrar, wire::Source source,
                                               sql::Dialect dialect, std::string_view prompt_guidance,
                                               bool writes = false);

}  // namespace tessary::engines::warehouse
