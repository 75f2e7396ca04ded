// Schema discovery: the columns of the tables and views a connection's user can see outside the
// system schemas (schema, table, column, data type, nullability), returned as a QueryResult and
// kept in the registry as the connection's CapturedSchema, beside the foreign-key column pairs
// of the database as SchemaRelationship entries.
//
// Discovery is a tracked query: it takes a running-query slot under the caller's query id and
// ends on its cancellation. PostgreSQL is read on a session of its own (columns, then foreign
// keys, each in a verified read-only transaction); every other kind through the read
// dispatcher's column listing, then its foreign-key listing where the kind has one. The store
// happens under the live-connection lock and only for a connection that is still open, so no
// captured entry outlives its connection; a discovery that fails leaves the earlier entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/postgres/postgres_client.hpp"
#include "connections/registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::connections {

inline constexpr uint64_t kDiscoveryMaxRows = 50000;
inline constexpr uint64_t kDiscoveryMaxBytes = 16777216;
inline constexpr uint64_t kRelationshipMaxRows = 5000;
inline constexpr uint64_t kRelationshipMaxBytes = 4194304;

inline constexpr std::string_view kPostgresDiscoverySql =
    "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM "
    "information_schema.columns WHERE table_schema NOT IN ('pg_catalog', 'information_schema') "
    "AND table_schema NOT LIKE 'pg_toast%' AND table_schema NOT LIKE 'pg_temp%' ORDER BY "
    "table_schema, table_name, ordinal_position";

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

struct DiscoveredSchema {
  wire::QueryResult columns;
  // The foreign-key listing's result: PostgreSQL only, when that listing succeeded.
  std::optional<wire::QueryResult> relationships;
};

// The discovery work without limit or race of its own. For PostgreSQL, firing `interrupt` ends
// its session from another thread.
Result<DiscoveredSchema> discover_schema(const LiveConnection& connection,
                                         const runtime::CancelWatcher& watcher,
                                         std::shared_ptr<postgres::Interrupt> interrupt = nullptr);

// The command body: registers the tracked query, discovers, stores the capture and answers the
// columns result. The tracked query is released before this returns.
Result<wire::QueryResult> describe_postgres(ConnectionRegistry& registry,
                                            std::string_view connection_id,
                                            std::string_view query_id);

}  // namespace tessary::connections
