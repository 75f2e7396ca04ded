// The PostgreSQL session engine (the SessionEngine slot of kPostgres, with actual query analysis)
// and its pieces that tests share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/capabilities/session_engine.hpp"
#include "sources/postgres/postgres_client.hpp"

namespace tessary::engines::postgres {

// The slot of this engine's descriptor.
std::shared_ptr<const sources::SessionEngine> session_engine();

// A server error keeps its message, SQLSTATE, detail and hint (no kind); anything else is the
// interrupted sentence with kind "lost".
wire::SessionStatementError session_error_from_postgres(const tessary::postgres::PgError& error);
// "PostgreSQL rejected the statement (<SQLSTATE>): <message>", or the interrupted sentence.
std::string postgres_error_text(const tessary::postgres::PgError& error);

// Exactly one query, INSERT, UPDATE or DELETE in the PostgreSQL dialect.
bool is_single_query_or_dml(std::string_view text);
// WITH "__tessary_session_U" (aliases) AS (text\n) SELECT alias::text AS alias, ... FROM it.
std::string build_session_projection(std::string_view text, size_t columns, std::string_view uuid);

// One session statement on the session's client: prepared with declared parameter types, the
// parameter count checked, run (rows through the text projection) under the row limit and
// 2 MiB. A complete, non-empty read of one table on an idle session of a writable connection
// carries the edit target of the installed resolver. Cancellation and the time budget are the
// caller's race around it.
sources::SessionStatementOutcome run_postgres_session_statement(tessary::postgres::PostgresClient& client,
                                                                std::string_view text,
                                                                const std::vector<sources::BoundValue>& values,
                                                                uint64_t row_limit, bool idle = false,
                                                                bool read_only = true);

// The checks of a query for actual analysis: the read-only gate, then no custom operators and no
// casts to user-defined types (executing the query must not run user code).
Result<void> check_analyze_query(std::string_view sql);
// The analyzer of this engine's session slot: EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) on a fresh
// connection inside a read-only transaction that is always rolled back.
const sources::QueryAnalyzer& query_analyzer();

}  // namespace tessary::engines::postgres
