// Tracked queries started by the frontend: reads through the read-only gate (execute_read_query
// and the reviewed reads of manual queries and Query documents) and reviewed statements in a
// transaction mode (execute_transaction_query).
//
// Every run is registered in the registry's running-query table for its whole life (so it can
// be cancelled, and at most four run at once) and holds a shared settings permit meanwhile. It
// writes one query-history row ("running", then exactly one final status) before any database
// work; a run refused before that row leaves no row. A successful read is retained for evidence
// while its connection stays open. Each run uses a fresh database session and discards it.
// Never: retries a statement, a COMMIT or a history write; reports an outcome it cannot confirm
// as a success or as "no changes".
// Blocks: the calling thread waits for the run (database work and history writes run on the
// blocking pool); call from a worker thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "sources/postgres/transactions.hpp"
#include "runtime/result.hpp"
#include "wire/knowledge.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

inline constexpr uint64_t kConnectSeconds = 6;

// The knowledge a read carries: the caller's references, parent run and selection mode.
struct ReadKnowledge {
  std::vector<wire::RevisionRef> refs;
  std::optional<std::string> parent_run_id;
  wire::SelectionMode mode = wire::SelectionMode::kManual;
};

// The tracked read. `reviewed` runs PostgreSQL through the reviewed step (manual queries,
// dashboards, Query documents); `document` asks for the server's structured errors.
std::expected<wire::QueryResult, postgres::ManualQueryError> execute_read_query_core(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, const ReadKnowledge& knowledge, bool reviewed, bool document);

// The core with `document` false; a failure reduced to its message.
Result<wire::QueryResult> execute_read_query_task(ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view query_id, std::string_view sql,
                                                  const ReadKnowledge& knowledge, bool reviewed);

// The plain PostgreSQL read: a fresh client (connect bounded at 6 seconds), a verified read-only
// transaction within what is left of the query time-out, 1,000 rows and 2 MiB. A cancellation,
// time-out, failure or truncated result also sends the server a cancel request.
Result<wire::QueryResult> run_fresh_postgres_read(const wire::ConnectionInput& input,
                                                  std::string_view sql,
                                                  const runtime::CancelWatcher& watcher);

// One reviewed statement in `mode`: registered, checked, recorded in the history (label
// followed by " [manual <mode>]"), run under the query time limit and the cancellation where
// the kind's connector does not keep its own, and recorded as "completed" or "failed".
std::expected<wire::QueryResult, postgres::ManualQueryError> execute_transaction_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, std::string_view mode, bool structured_errors,
    bool allow_implicit_commit_ddl);

// The MCP tool handler's entry: structured errors, no implicit-commit DDL.
std::expected<wire::QueryResult, postgres::ManualQueryError> execute_tool_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, std::string_view mode);

// execute_manual_query and execute_query_document: mode "read" is a reviewed tracked read,
// every other mode a transaction query.
std::expected<wire::QueryResult, postgres::ManualQueryError> execute_reviewed_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, std::string_view mode, const ReadKnowledge& knowledge, bool document);

// The JSON object of a ManualQueryError (message, then code, position, detail, hint when set).
std::string serialize_manual_query_error(const postgres::ManualQueryError& e);

}  // namespace tessary::connections
