// The PostgreSQL session engine's pieces, shared with analysis and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sources/postgres/postgres_client.hpp"
#include "query_sessions/query_sessions.hpp"

namespace tessary::query_sessions {

// A server error keeps its message, SQLSTATE, detail and hint (no kind); anything else is the
// interrupted sentence with kind "lost".
SessionStatementError session_error_from_postgres(const postgres::PgError& error);
// "PostgreSQL rejected the statement (<SQLSTATE>): <message>", or the interrupted sentence.
std::string postgres_error_text(const postgres::PgError& error);

// Exactly one query, INSERT, UPDATE or DELETE in the PostgreSQL dialect.
bool is_single_query_or_dml(std::string_view text);
// WITH "__tessary_session_U" (aliases) AS (text\n) SELECT alias::text AS alias, ... FROM it.
std::string build_session_projection(std::string_view text, size_t columns, std::string_view uuid);

// One session statement on the session's client: prepared with declared parameter types, the
// parameter count checked, run (rows through the text projection) under the row limit and
// 2 MiB. A complete, non-empty read of one table on an idle session of a writable connection
// carries the edit target of the installed resolver. Cancellation and the time budget are the
// caller's race around it.
StatementOutcome run_postgres_session_statement(postgres::PostgresClient& client,
                                                std::string_view text,
                                                const std::vector<BoundValue>& values,
                                                uint64_t row_limit, bool idle = false,
                                                bool read_only = true);

}  // namespace tessary::query_sessions
