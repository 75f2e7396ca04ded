// The Connector descriptors of Snowflake and BigQuery, which run their reads (snowflake.hpp,
// bigquery.hpp). Amazon Redshift, Databricks and Trino register from their own folders.
#pragma once

#include "sources/connector.hpp"

namespace tessary::engines::warehouse {

// Fills the descriptors and capability slots of kSnowflake and kBigquery; the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine();

}  // namespace tessary::engines::warehouse
