// The MySQL and MariaDB Connector descriptor (one for both kinds): the manual statement runner of
// the read dispatcher, plans by the EXPLAIN prefix, the raced column listing and the foreign-key
// listing. Sessions themselves are in sources/mysql/mysql_session.hpp.
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector mysql_connector();

// The descriptor without its runner.
Connector mysql_descriptor();

}  // namespace tessary::sources
