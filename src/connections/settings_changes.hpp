// Changes to saved connections that must never meet running work, and the read-only lookups
// other services make of the registry.
//
// Settings changes: saving an open connection holds a shared settings permit; switching a saved
// connection's Read-only flag and updating its settings hold the exclusive permit. No permit is
// ever waited for: a refused permit is a sentence that says what to do. Only the Read-only flag
// of a change reaches the open connections linked to the saved one (their handles are replaced
// and their query sessions closed); every other field waits for the next open.
// Lookups: each locks one registry member at a time for a short copy and answers a copy or one
// sentence; none changes the registry.
// Blocks: the bodies touch the workspace store and the vault; run them on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

inline constexpr std::string_view kWaitBeforeReadOnly =
    "Wait for running queries or imports to finish before changing Read-only. No operation was "
    "interrupted.";
inline constexpr std::string_view kWaitBeforeUpdate =
    "Wait for running queries or imports to finish before updating connection settings. No "
    "operation was interrupted.";

// ---- Settings changes ---------------------------------------------------------------------------

// save_postgres_connection: the open connection's input saved under `name`, and the link from
// the live connection to the new saved id.
Result<wire::SavedConnection> save_live_connection(ConnectionRegistry& registry,
                                                   std::string_view name,
                                                   std::string_view connection_id);
// set_saved_connection_read_only.
Result<wire::SavedConnection> set_read_only_gated(ConnectionRegistry& registry,
                                                  std::string_view saved_id, bool read_only);
// update_postgres_connection.
Result<wire::SavedConnection> update_saved_connection_gated(ConnectionRegistry& registry,
                                                            std::string_view saved_id,
                                                            std::string_view name,
                                                            const wire::ConnectionInput& input);

// ---- Lookups ------------------------------------------------------------------------------------

// The discovery result captured for an open connection, or "Discover schema before asking.".
Result<wire::QueryResult> require_captured_schema(const ConnectionRegistry& registry,
                                                  std::string_view connection_id);
// The same, with the fingerprint stored beside it at capture.
Result<CapturedSchema> require_captured_schema_record(const ConnectionRegistry& registry,
                                                      std::string_view connection_id);
// The same checks and sentences, answering only the stored fingerprint and whether the captured
// schema lists the table; nothing is copied.
Result<CapturedTableCheck> require_captured_table(const ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view schema, std::string_view table);
// The captured relationships; empty when none are captured or the member is unusable.
std::vector<SchemaRelationship> captured_relationships_or_empty(const ConnectionRegistry& registry,
                                                                std::string_view connection_id);
// After table metadata was loaded with `handle` against `fingerprint`: neither the connection
// nor its captured schema moved, and the schema still lists the table.
Result<void> ensure_table_metadata_current(const ConnectionRegistry& registry,
                                           std::string_view connection_id,
                                           const LiveConnectionHandle& handle,
                                           std::string_view schema, std::string_view table,
                                           std::string_view fingerprint);
// A copy of the retained result of `query_id`.
Result<RetainedQueryResult> lookup_result_for_evidence(const ConnectionRegistry& registry,
                                                       std::string_view query_id);
// The MCP server's connections: every saved connection (newest first), then one "session:<id>"
// entry per open connection that no saved entry stands for.
Result<std::vector<wire::SavedConnection>> connection_policy_snapshot(
    const ConnectionRegistry& registry);
// The open connection a snapshot entry stands for, with the same fields and Read-only flag.
std::optional<std::string> live_connection_for_policy_entry(const ConnectionRegistry& registry,
                                                            const wire::SavedConnection& entry);

}  // namespace tessary::connections
