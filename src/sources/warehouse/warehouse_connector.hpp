// The Connector descriptors of the cloud warehouses (Amazon Redshift, Databricks, Trino) until
// their runners are part of the build (the runner's absence answers the placeholder).
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector redshift_connector();
Connector databricks_connector();
Connector trino_connector();

}  // namespace tessary::sources

namespace tessary::engines::warehouse {

// Fills this engine's descriptors and capability slots (kRedshift, kDatabricks, kTrino); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine();

}  // namespace tessary::engines::warehouse
