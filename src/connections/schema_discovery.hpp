// Schema discovery: the columns of the tables and views a connection's user can see outside the
// system schemas (schema, table, column, data type, nullability), returned as a QueryResult and
// kept in the registry as the connection's CapturedSchema, beside the foreign-key column pairs
// of the database as SchemaRelationship entries.
//
// Discovery is a tracked query: it takes a running-query slot under the caller's query id and
// ends on its cancellation. The kind's Connector descriptor chooses the route: its own discovery
// reader (columns and foreign keys on a session of its own), or the read dispatcher's column
// listing, then the descriptor's foreign-key listing where the kind has one. The store
// happens under the live-connection lock and only for a connection that is still open, so no
// captured entry outlives its connection; a discovery that fails leaves the earlier entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::connections {

using sources::kDiscoveryMaxBytes;
using sources::kDiscoveryMaxRows;
using sources::kRelationshipMaxBytes;
using sources::kRelationshipMaxRows;

inline constexpr std::string_view kDiscoveryCancelled = "Schema discovery cancelled.";
inline constexpr std::string_view kDiscoveryTimedOut = "Schema discovery timed out.";
inline constexpr std::string_view kDiscoveryInterrupted = "Schema discovery task interrupted.";

// The foreign-key listing of `kind` (six columns: source schema, table, column, target schema,
// table, column; at most 5,000 rows), or nothing for a kind without one.
std::optional<std::string> relationship_query_sql(wire::Source kind);

// One foreign-key row: exactly six cells, none NULL or empty; otherwise nothing.
std::optional<SchemaRelationship> relationship_from_row(const wire::Row& row);

// The first 5,000 rows, in order, that make a relationship.
std::vector<SchemaRelationship> collect_relationships(const std::vector<wire::Row>& rows);

// SHA-256 (64 lower-case hex digits) of the rows' compact JSON text: an array of rows, each an
// array of its cells, a text as a JSON string and NULL as null.
Result<std::string> schema_fingerprint(const std::vector<wire::Row>& rows);

// The columns, and the foreign-key listing's result where the kind's own reader made it.
using DiscoveredSchema = sources::DiscoveredSchema;

// The discovery work without limit or race of its own. For a kind with its own reader, firing
// `interrupt` ends its session from another thread.
Result<DiscoveredSchema> discover_schema(const LiveConnection& connection,
                                         const runtime::CancelWatcher& watcher,
                                         std::shared_ptr<runtime::Interrupt> interrupt = nullptr);

// The command body: registers the tracked query, discovers, stores the capture and answers the
// columns result. The tracked query is released before this returns.
Result<wire::QueryResult> describe_schema(ConnectionRegistry& registry,
                                            std::string_view connection_id,
                                            std::string_view query_id);

}  // namespace tessary::connections
