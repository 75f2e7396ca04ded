// The MySQL and MariaDB Connector descriptor: what the engine-neutral code knows of the kind until
// its runner is part of the build (the runner's absence answers the placeholder).
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector mysql_connector();

}  // namespace tessary::sources
