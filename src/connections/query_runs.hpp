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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/statement_error.hpp"
#include "runtime/result.hpp"
#include "wire/knowledge.hpp"
#include "wire/query_result.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::connections {

// The knowledge a read carries: the caller's references, parent run and selection mode.
struct ReadKnowledge {
  std::vector<wire::RevisionRef> refs;
  std::optional<std::string> parent_run_id;
  wire::SelectionMode mode = wire::SelectionMode::kManual;
};

// The knowledge context of a read, as the JSON list of the revisions it carries: prepared before
// the run from the caller's references, kept with the retained result. The application installs
// the reader (its knowledge store); without one a read carries none ("[]").
using KnowledgeContextReader = std::function<Result<std::string>(
    workspace::WorkspaceStore& store, const ReadKnowledge& knowledge,
    const wire::ConnectionInput& connection)>;
void set_knowledge_context_reader(KnowledgeContextReader reader);

// The tracked read; its result may hold its rows in a table (wire::QueryResult::cells).
// `reviewed` runs a kind with its own sessions through the reviewed step (manual queries,
// dashboards, Query documents); `document` asks for the server's structured errors; `asker`
// names whose query a refusal of the read-only gate speaks of (the user's, unless the model's).
// The model's query may make the database spell a provider key that its text holds no byte of:
// what such a read answers (its result or its failure's texts) is masked for every key of
// settings::provider_keys_for_masking before it is kept, recorded or returned, and
// `echoed_secret`, when given, tells whether anything was. The user's own reads are not masked.
std::expected<wire::QueryResult, sources::StatementError> execute_read_query_core(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, const ReadKnowledge& knowledge, bool reviewed, bool document,
    query_analysis::ReadAsker asker = query_analysis::ReadAsker::kUser, bool* echoed_secret = nullptr);

// The core with `document` false; a failure reduced to its message. The result has its rows as
// strings unless `keep_packed`: a reply that is only written out keeps the table the read wrote
// its cells into (wire::QueryResult::cells), shared with the kept result.
Result<wire::QueryResult> execute_read_query_task(ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view query_id, std::string_view sql,
                                                  const ReadKnowledge& knowledge, bool reviewed,
                                                  bool keep_packed = false);

// One reviewed statement in `mode`: registered, checked, recorded in the history (label
// followed by " [manual <mode>]"), run under the query time limit and the cancellation where the
// kind's connector does not keep its own, and recorded as "completed" or "failed".
std::expected<wire::QueryResult, sources::StatementError> execute_transaction_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, wire::StatementMode mode, bool structured_errors,
    bool allow_implicit_commit_ddl);

// The MCP tool handler's entry: structured errors, no implicit-commit DDL.
std::expected<wire::QueryResult, sources::StatementError> execute_tool_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, wire::StatementMode mode);

// execute_manual_query and execute_query_document, with `mode` as the command's text: exactly
// "read" is a reviewed tracked read; any other text a transaction query, where a text that is no
// mode ("Commit", "") is refused as the transaction modes' checks order it (registration, the
// connection's Read-only switch and a kind that only reads, then "Unknown transaction mode.").
std::expected<wire::QueryResult, sources::StatementError> execute_reviewed_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, std::string_view mode, const ReadKnowledge& knowledge, bool document);

// The JSON object of a ManualQueryError (message, then code, position, detail, hint when set).
std::string serialize_manual_query_error(const sources::StatementError& e);

}  // namespace tessary::connections
