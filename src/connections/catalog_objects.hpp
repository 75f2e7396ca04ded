// The catalog-objects command body: looks the connection up in the registry (its lock only for
// that lookup), answers an empty list for a kind whose Connector descriptor lists no catalogue
// objects, else runs the descriptor's listing on a session of its own, bounded by 15 seconds
// (connect included). Nothing is cached, tracked or written to the registry.
#pragma once

#include <string_view>

#include "runtime/result.hpp"
#include "wire/descriptions.hpp"

namespace tessary::connections {

class ConnectionRegistry;

Result<wire::CatalogObjects> catalog_objects_for(ConnectionRegistry& registry,
                                                      std::string_view connection_id);

}  // namespace tessary::connections
