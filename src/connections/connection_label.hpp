// The short label that history and evidence show for the connection a query ran on: typically
// the database and the host joined by "@", or the file name of a file database; kinds whose
// settings are a record (the warehouses, the search engines, DynamoDB) give their Connector's
// label base, and imported file snapshots are described by their own fields.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/connection.hpp"

namespace tessary::workspace {
class WorkspaceStore;
}

namespace tessary::connections {

// Fails only with the sentence of the file snapshot lookup (DuckDB connections).
Result<std::string> build_connection_label(workspace::WorkspaceStore& store,
                                           const wire::ConnectionInput& input);

}  // namespace tessary::connections
