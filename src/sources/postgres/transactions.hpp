// PostgreSQL transactions of one piece of work: the read-only and write prologues, the statement
// runner that collects a bounded result, COMMIT or ROLLBACK, and the sentences in which their
// failures reach the user. Each run borrows an open client (postgres_client.hpp) for the whole
// call; after any failure the caller discards the client, so an unfinished transaction ends
// with the session and nothing of it is committed. Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "sources/engine_failure.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/statement_error.hpp"
#include "wire/query_result.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::postgres {

// The prologues as sent for work without a query time limit of its own (probes, catalogue
// listings, plans, discovery): a fixed 10-second statement time-out. A run under the query time
// limit sends the same text with its own limit (postgres_read_only_prologue), so that the server
// never ends a statement the user allowed more time.
inline constexpr uint64_t kFixedStatementTimeoutSecs = 10;
inline constexpr std::string_view kReadOnlyPrologue =
    "BEGIN READ ONLY; SET LOCAL statement_timeout = '10s'; SET LOCAL lock_timeout = '2s'; SET "
    "LOCAL idle_in_transaction_session_timeout = '15s'; SET LOCAL search_path = pg_catalog, "
    "public; SET LOCAL standard_conforming_strings = on;";
inline constexpr std::string_view kWritePrologue =
    "BEGIN; SET LOCAL statement_timeout = '10s'; SET LOCAL lock_timeout = '2s'; SET LOCAL "
    "idle_in_transaction_session_timeout = '15s';";

std::string postgres_read_only_prologue(uint64_t statement_timeout_secs);
std::string postgres_write_prologue(uint64_t statement_timeout_secs);

// Whether a statement's failure is the server's own time-out (57014 for a statement that we
// did not cancel: our cancel requests go out only after the statement was given up).
bool is_postgres_statement_timeout(const PgError& error);

inline constexpr uint64_t kManualMaxRows = 1000;
inline constexpr uint64_t kManualMaxBytes = 2097152;

// The structured failure of a manual statement (sources/statement_error.hpp).
using ManualQueryError = sources::StatementError;
inline std::string write_manual_query_error_json(const ManualQueryError& e) {
  return sources::write_statement_error_json(e);
}

// The one user sentence for a failed client call; the server's own text is never part of it.
// A statement the server rejected carries its SQLSTATE as the code.
sources::EngineFailure postgres_error_message(PgError error);
// A failed statement as a ManualQueryError; `sql` is the statement text the position refers to.
ManualQueryError postgres_manual_query_error(PgError error, std::string_view sql);

// The type names (pg_type.typname) of result column type oids: built-in ones from a table, the
// others looked up on the server ("unknown" when that fails).
std::map<uint32_t, std::string> postgres_type_names(PostgresClient& client,
                                                    const std::vector<uint32_t>& oids);

// Opens a read-only transaction and proves on the server that it is read-only. `more_settings`,
// fixed SET LOCAL statements of the caller's own, travel in the same batch before the check.
sources::EngineResult<void> begin_postgres_read_only(PostgresClient& client,
                                                     uint64_t statement_timeout_secs = kFixedStatementTimeoutSecs,
                                                     std::string_view more_settings = {});

// What collect_postgres_result gives back.
struct CollectedResult {
  std::vector<wire::Column> columns;
  std::vector<wire::Row> rows;
  // With `packed`, the rows instead, written once into one table (`rows` stays empty).
  std::shared_ptr<wire::CellTable> cells;
  bool truncated = false;
  uint64_t result_bytes = 0;
  std::optional<std::string> affected_rows;
  std::optional<wire::QueryResultEditTarget> edit_target;
  uint64_t duration_ms = 0;
  size_t row_count() const { return cells ? cells->rows() : rows.size(); }
  // The result with `rows` (a packed result's table is unpacked).
  wire::QueryResult to_query_result() &&;
  // The result with a packed table kept as it is (for the tracked read's reply and kept result).
  wire::QueryResult to_packed_query_result() &&;
};

// Resolves the edit target of a collected result from the prepared statement's description
// (table oid and attribute number per column). Supplied by the edit engine; absent means none.
using EditTargetResolver = std::function<std::optional<wire::QueryResultEditTarget>(
    PostgresClient&, const PgResult& description, const CollectedResult&)>;

// The edit target of a single-table result, from the prepared statement's description alone, as
// the edit engine supplies it (its enable_result_edit_targets at start-up). The reviewed read
// and the query-session statement both ask this one resolver; until it is installed they attach
// no target.
using DescribedTargetResolver = std::function<std::optional<wire::QueryResultEditTarget>(
    PostgresClient&, const PgResult& description)>;
void set_edit_target_resolver(DescribedTargetResolver resolver);
DescribedTargetResolver edit_target_resolver();

// The statement of `sql` without its terminator when it is one plain query (what a subquery can
// hold and a read-only transaction runs: no EXPLAIN, INTO, locking clause or data-changing WITH,
// and a text the parser reads); nothing otherwise.
std::optional<std::string> plain_query_text(std::string_view sql);

// The projection that runs `sql` (a plain query, described as `description`) so that no cell of
// a text or binary column longer than `max_bytes` is sent (it arrives as NULL), with a last
// boolean column `__tessary_cut` true in a row that lost one; nothing when the result has no
// such column or the text is not a plain query (EXPLAIN, INTO, locking clauses, data-changing
// WITH, texts the parser does not read), which then runs unchanged. A value is cut only when its
// text is longer than `max_bytes`.
std::optional<std::string> server_cut_query(std::string_view sql, const PgResult& description, uint64_t max_bytes);

// Runs one statement (prepared first, then run through the extended protocol, never the
// simple-query protocol) and keeps at most `max_rows` rows and `max_bytes` cell bytes (a NULL
// counts 4). Opens no transaction, never commits or rolls back. With `cut_on_server` (a read in
// a read-only transaction), a plain query whose result has text or binary columns is run inside
// a projection that sends no cell longer than `max_bytes` (such a row could never be kept): the
// row arrives marked and ends the result as truncated, so a value of hundreds of MiB never
// reaches the client, which would hold it twice. With `packed`, each cell is copied once from
// libpq's row into the result's table (CollectedResult::cells).
PgResultOr<CollectedResult> collect_postgres_result(PostgresClient& client, std::string_view sql,
                                                    runtime::SteadyTime start, uint64_t max_rows,
                                                    uint64_t max_bytes, bool count_affected_rows,
                                                    const EditTargetResolver& edit_target = {},
                                                    bool cut_on_server = false, bool packed = false);

// One statement in a transaction of `mode`: a read (verified read-only, always ROLLBACK), a
// commit (write prologue, COMMIT) or a rollback (write prologue, ROLLBACK).
Result<wire::QueryResult> run_postgres_transaction(runtime::SteadyTime start, PostgresClient& client,
                                                   std::string_view sql, wire::StatementMode mode,
                                                   uint64_t max_rows, uint64_t max_bytes,
                                                   bool count_affected_rows);

// The same for reviewed manual statements: 1,000 rows and 2 MiB, an optional edit target, and
// every failure a ManualQueryError.
std::expected<wire::QueryResult, ManualQueryError> run_postgres_manual_transaction(
    runtime::SteadyTime start, PostgresClient& client, std::string_view sql, wire::StatementMode mode,
    bool count_affected_rows, const EditTargetResolver& edit_target = {});

// A reviewed statement under the query time limit: the prologue carries `statement_timeout_secs`
// as the server's limit, failures are a ManualQueryError (structured, or the sentences of
// run_postgres_transaction), and a server time-out has stop_kind kTimedOut (the caller words it
// as the time limit's own sentence).
struct ReviewedStatement {
  std::string_view sql;
  wire::StatementMode mode;
  bool structured_errors = false;
  bool count_affected_rows = false;
  uint64_t statement_timeout_secs = kFixedStatementTimeoutSecs;
  EditTargetResolver edit_target;
};
std::expected<wire::QueryResult, ManualQueryError> run_postgres_reviewed_statement(
    runtime::SteadyTime start, PostgresClient& client, const ReviewedStatement& statement);

}  // namespace tessary::postgres
