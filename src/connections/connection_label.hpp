// The short label that history and evidence show for the connection a query ran on: typically
// the database and the host joined by "@", or the file name of a file database; settings of the
// warehouse and key-value kinds, and imported file snapshots, are described by their own fields.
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

// The index pattern of search settings ({indexPattern, auth} as JSON), or "Indices".
std::string search_settings_label(std::string_view database);

// Comma-separated index names (or patterns when allowed): 1 to 1,024 bytes, at most 32 entries
// of 1 to 255 bytes, lower-case letters, digits, "-", "_", "." (and "*", "?" for patterns), not
// "." or "..", not beginning with "+", "-" or "_".
Result<void> validate_index_patterns(std::string_view text, bool allow_patterns);

}  // namespace tessary::connections
