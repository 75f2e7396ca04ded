// The Connector descriptors of the cloud warehouses. Snowflake and BigQuery run their reads
// (snowflake.hpp, bigquery.hpp); Databricks and Trino have no runner yet (the runner's absence
// answers the placeholder). Amazon Redshift has its own folder (redshift/).
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector databricks_connector();
Connector trino_connector();

}  // namespace tessary::sources

namespace tessary::engines::warehouse {

// Fills the descriptors and capability slots of kSnowflake, kBigquery, kDatabricks and kTrino; the application's one list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine();

}  // namespace tessary::engines::warehouse
