// DuckDB jobs: the cancel guard and job prologue of the worker bridge, the manual query job with
// its watchdog thread, and the query-session state.
#include "sources/duckdb/duckdb_library_internal.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "sources/bounded_rows.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/duckdb/duckdb_watchdog.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kQueryFailed =
    "DuckDB query failed. Check SQL syntax, file access and database compatibility.";
constexpr std::string_view kReadOnly =
    "This connection is read-only. Turn off Read-only in its connection settings before making "
    "changes.";
constexpr std::string_view kOverLimit = "Result exceeded its limit; DuckDB changes rolled back.";
constexpr std::string_view kSessionDiscarded = "DuckDB session discarded.";
constexpr std::string_view kSessionUnavailable = "DuckDB session unavailable.";

uint64_t whole_seconds_since(runtime::SteadyTime start) {
  auto d = runtime::steady_now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void request_cancel(const DuckDbCancelHandle& guard) {
  if (!guard) return;
  guard->cancelled.store(true);
  DuckDbConnectionHandle target;
  {
    std::lock_guard lock(guard->mu);
    if (guard->poisoned) return;
    target = guard->slot;
  }
  if (target) target->interrupt();
}

Result<DuckDbLease> duckdb_job_prologue(const wire::ConnectionInput& input,
                                        const DuckDbCancelHandle& guard) {
  auto lease = open_duckdb_connection(input);
  if (!lease) return lease;
  {
    std::lock_guard lock(guard->mu);
    if (guard->poisoned) return fail("DuckDB cancellation state unavailable.");
    guard->slot = lease->connection();
  }
  // The flag is read after the registration, so a cancel racing it is never lost.
  if (guard->cancelled.load()) return fail(std::string(kDuckDbCancelled));
  return lease;
}

EngineResult<wire::QueryResult> run_duckdb_query_job(const wire::ConnectionInput& input,
                                                     std::string_view sql, wire::StatementMode mode,
                                                     bool schema_listing,
                                                     std::shared_ptr<std::atomic<bool>> cancelled,
                                                     uint64_t timeout_secs, bool packed) {
  if (input.read_only && mode != wire::StatementMode::kRead) return fail(std::string(kReadOnly));
  const auto start = runtime::steady_now();
  auto lease = open_duckdb_connection(input);
  if (!lease) return fail(lease.error());
  DuckDbConnection& connection = *lease->connection();
  if (!duckdb_exec(connection, mode == wire::StatementMode::kRead ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION")) {
    return fail(std::string(kQueryFailed));
  }
  // The watchdog ends with the job; only a cancellation or the time limit makes it interrupt
  // the statement.
  std::optional<DuckDbWatchdog> watchdog;
  try {
    watchdog.emplace([cancelled, start, timeout_secs] {
      return cancelled->load() || whole_seconds_since(start) >= timeout_secs;
    }, [connection = lease->connection()](bool finished) {
      if (!finished) connection->interrupt();
    });
  } catch (const std::system_error&) {
    // Never run a statement that nothing could stop.
    return fail(std::string(kQueryFailed));
  }

  const bool listing = schema_listing;
  auto result = run_duckdb_statement(connection, listing ? kDuckDbSchemaListing : sql, {},
                                     listing ? kFullReadRowCap : kPreviewRowCap,
                                     listing ? kFullReadByteCap : kPreviewByteCap, *cancelled, packed);
  if (!result) return result;
  if (cancelled->load() || whole_seconds_since(start) >= timeout_secs) {
    return fail("DuckDB query cancelled or timed out; transaction rolled back.");
  }
  if (mode != wire::StatementMode::kRead && result->truncated) return fail(std::string(kOverLimit));
  if (!duckdb_exec(connection, mode == wire::StatementMode::kCommit ? "COMMIT" : "ROLLBACK")) {
    return fail(std::string(kQueryFailed));
  }
  result->duration_ms = wire::duration_ms_since(start);
  return result;
}

// ---- Query sessions ---------------------------------------------------------------------------

DuckDbSessionState::DuckDbSessionState(DuckDbLease lease)
    : lease_(std::move(lease)), connection_(lease_->connection()) {}

void DuckDbSessionState::discard_locked() {
  if (!lease_) return;
  (void)duckdb_exec(*lease_->connection(), "ROLLBACK");
  lease_.reset();  // the lease is released here
}

Result<void> DuckDbSessionState::control(std::string_view statement,
                                         const std::atomic<bool>& cancelled) {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(std::string(kSessionUnavailable));
  if (!lease_) return fail(std::string(kSessionDiscarded));
  if (cancelled.load()) return fail(std::string(kDuckDbCancelled));
  if (auto r = duckdb_exec(*lease_->connection(), statement); !r) {
    discard_locked();
    return r;
  }
  return {};
}

Result<wire::QueryResult> DuckDbSessionState::statement(std::string_view sql,
                                                        const std::vector<DuckDbValue>& params,
                                                        bool read, bool in_transaction,
                                                        uint64_t row_limit,
                                                        const std::atomic<bool>& cancelled) {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(std::string(kSessionUnavailable));
  if (!lease_) return fail(std::string(kSessionDiscarded));
  auto failed = [&](std::string sentence) -> Result<wire::QueryResult> {
    discard_locked();
    return fail(std::move(sentence));
  };
  if (cancelled.load()) return failed(std::string(kDuckDbCancelled));
  DuckDbConnection& connection = *lease_->connection();
  if (!in_transaction) {
    if (auto b = duckdb_exec(connection, read ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION"); !b) {
      return failed(b.error());
    }
  }
  auto result = run_duckdb_statement(connection, sql, params, row_limit, kPreviewByteCap, cancelled);
  if (!result) return failed(result.error());
  if (cancelled.load()) return failed(std::string(kDuckDbCancelled));
  if (in_transaction) return result;
  if (!read && result->truncated) return failed(std::string(kOverLimit));
  if (!duckdb_exec(connection, read ? "ROLLBACK" : "COMMIT")) {
    return failed("DuckDB transaction completion is uncertain; verify writes before retrying.");
  }
  return result;
}

void DuckDbSessionState::interrupt() {
  if (connection_) connection_->interrupt();
}

void DuckDbSessionState::discard() {
  interrupt();
  // Never waits for a running job: that job drops the lease itself when it fails.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_) return;
  lease_.reset();
}

bool DuckDbSessionState::discarded() {
  std::lock_guard lock(mu_);
  return !lease_;
}

void DuckDbSessionState::poison_for_test() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

}  // namespace tessary::sources
