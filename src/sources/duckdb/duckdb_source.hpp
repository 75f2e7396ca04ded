// The DuckDB connector: DuckDB database files opened in-process through one registry, the one
// statement routine every DuckDB caller uses, the value texts, the worker bridge with its cancel
// guard, the manual query job, query-session jobs and the table-metadata reader.
//
// Owns: the process-wide registry of open database files (canonical path -> open database and
// its access mode). Every user of a file holds a DuckDbLease (its own connection made from the
// database's base connection); the last lease released closes the file. A file open in one
// access mode refuses leases in the other until every lease is gone. The base connection of each
// opened database runs the lock-down batch first (no external access, no extension installing or
// loading), so SQL can never read or write other files or fetch code.
// Locks: the registry mutex, then (while holding it) a database's base-connection mutex; a
// connection holder's own mutex only around interrupt and close. All are poisonable; a broken
// one answers its area's sentence. A file is opened without the registry mutex: leases of other
// files never wait for it, leases of the same file wait for that one open.
// Never: creates a database file; runs a statement on a base connection after the lock-down;
// interrupts a connection after it was closed (interrupt and close share the holder's mutex).
// Blocks: every function here except the pure conversions runs DuckDB on the calling thread;
// call them from the blocking pool or a worker thread of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/race.hpp"
#include "runtime/result.hpp"
#include "runtime/settings_gate.hpp"
#include "sources/column_type_names.hpp"
#include "sources/commit_gate.hpp"
#include "sources/engine_failure.hpp"
#include "sources/work_handles.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::sources {

// ---- Connections and the registry -------------------------------------------------------------

struct DuckDbRegistryEntry;

// One DuckDB connection shared between the thread that runs statements on it and the guards
// that may interrupt it from another thread. Closing and interrupting take the same mutex, so an
// interrupt that arrives after the close does nothing.
class DuckDbConnection {
 public:
  explicit DuckDbConnection(void* raw) : raw_(raw) {}
  ~DuckDbConnection();
  DuckDbConnection(const DuckDbConnection&) = delete;
  DuckDbConnection& operator=(const DuckDbConnection&) = delete;
  // The raw duckdb_connection; only the owning thread uses it.
  void* raw() const { return raw_; }
  void interrupt();
  void close();

 private:
  std::mutex mu_;
  void* raw_ = nullptr;
  bool closed_ = false;
};
using DuckDbConnectionHandle = std::shared_ptr<DuckDbConnection>;

// A lease of one open database file: its own connection and a share of the registry entry.
// Dropping it releases the registration (the last lease closes the file).
class DuckDbLease {
 public:
  DuckDbLease() = default;
  DuckDbLease(std::string path, DuckDbConnectionHandle connection,
              std::shared_ptr<DuckDbRegistryEntry> entry);
  DuckDbLease(DuckDbLease&& o) noexcept = default;
  DuckDbLease& operator=(DuckDbLease&& o) noexcept;
  ~DuckDbLease();
  const DuckDbConnectionHandle& connection() const { return connection_; }
  void release();

 private:
  std::string path_;
  DuckDbConnectionHandle connection_;
  std::shared_ptr<DuckDbRegistryEntry> entry_;
};

// Validates the settings, resolves `database` to an existing file (never creating one) and
// hands out a lease in the access mode of `readOnly`.
Result<DuckDbLease> open_duckdb_connection(const wire::ConnectionInput& input);

// Test hook: how many database files are open.
size_t duckdb_open_file_count();

// Test seam: called with the canonical path just before a database file is opened (not for a
// lease of a file already open). Empty in the application.
void set_duckdb_open_seam(std::function<void(const std::string& path)> seam);

// ---- Values and statements ------------------------------------------------------------------

// A bound parameter value.
struct DuckDbValue {
  enum class Kind : uint8_t { kNull, kBoolean, kHugeint, kDouble, kDecimal, kVarchar, kBlob, kBigint };
  Kind kind = Kind::kNull;
  bool boolean = false;
  __int128 integer = 0;  // kHugeint, kBigint, and the unscaled kDecimal value
  uint8_t scale = 0;     // kDecimal (width is always 38)
  double number = 0;
  std::string text;      // kVarchar, kBlob
  friend bool operator==(const DuckDbValue&, const DuckDbValue&) = default;
};

// Absent texts become NULL, present ones VARCHAR (no type is inferred).
std::vector<DuckDbValue> duckdb_text_parameters(const std::vector<std::optional<std::string>>& texts);

// Conversions of the typed parameters of a query session.
Result<DuckDbValue> duckdb_integer_parameter(std::string_view text);
Result<DuckDbValue> parse_duckdb_decimal_parameter(std::string_view text);
Result<DuckDbValue> duckdb_float_parameter(std::string_view text);

// The kinds of DuckDB failure whose sentences differ.
enum class DuckDbErrorKind : std::uint8_t { kOther, kParser, kBinder, kCatalog, kIo };
// The kind of the C API's error type (a `duckdb_error_type`) of a failed result.
DuckDbErrorKind duckdb_error_kind_of_type(int error_type);
// The kind DuckDB names at the opening of a message ("Parser Error: …"), for the failures the C
// API reports as text alone: a preparation and an open.
DuckDbErrorKind duckdb_error_kind_named(std::string_view message);
// The user sentence of a DuckDB failure: a parser, binder or catalog failure keeps a one-line
// detail of at most 300 characters and its code ("duckdb:parser", "duckdb:binder",
// "duckdb:catalog"); any other the general sentence.
EngineFailure duckdb_error_message(DuckDbErrorKind kind, std::string_view message);
// The same for a failure known by its message alone, its kind read from the opening.
EngineFailure duckdb_error_message(std::string_view message);
// DuckDB names the place of a failure by quoting the line of the statement it read ("LINE 2:
// ...") above a caret. The sentence of such a failure of `statement` as the user wrote it: the
// place as " at line N, column M" (columns in characters, from 1) in that text, in place of the
// quote. A place that is not in `statement` (DuckDB read a statement written around it) is left
// out with its quote; a message without one is duckdb_error_message's.
EngineFailure duckdb_placed_error(DuckDbErrorKind kind, std::string_view message, std::string_view statement);
// The user sentence of a failure to open a database file: a file of a newer storage version
// says so, with both versions when DuckDB names them; anything else as duckdb_error_message.
std::string duckdb_open_error_message(std::string_view message);
inline constexpr std::string_view kDuckDbOperationRejected =
    "DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";
inline constexpr std::string_view kDuckDbCancelled = "DuckDB operation cancelled before commit.";
inline constexpr std::string_view kDuckDbBrowseRejected =
    "DuckDB rejected the browse query. Check the table, filter values, file access and database "
    "compatibility.";

// Shortest round-trip decimal text of a float of that width, never in exponent form.
std::string duckdb_float_text(double value, bool single_precision);
// Unscaled integer with `scale` fractional digits.
std::string duckdb_decimal_text(__int128 value, uint8_t scale);
// "infinity" or "-infinity" for DuckDB's two infinite timestamps, whose stored count (in any
// unit) is the largest 64-bit integer or its negation; nothing for a finite one.
std::optional<std::string_view> duckdb_infinite_timestamp_text(int64_t stored);
// Nanoseconds since the epoch as "YYYY-MM-DD HH:MM:SS[.f]" (with "+00:00" when `with_zone`).
// Years past 9999 take as many digits as they need; years before 1 carry a "-". Every finite
// timestamp DuckDB stores has this text.
std::string duckdb_timestamp_text(__int128 nanos, bool with_zone);
// Days since the epoch as "YYYY-MM-DD" (years as above), "infinity" and "-infinity" as DuckDB
// writes its infinite dates.
std::string duckdb_date_text(int32_t days);
// Browse form: "YYYY-MM-DDTHH:MM:SS[.f]+00:00".
std::string duckdb_browse_timestamp_text(__int128 nanos);
// DuckDB's own text of a BIT value from its stored bytes (a count of padding bits, then the
// bits): "1011".
std::string duckdb_bit_text(std::string_view stored);

// How cells are made: result cells (every value has a text) or browse cells (times, nested,
// interval and union values refuse the page).
enum class DuckDbCellMode : uint8_t { kResult, kBrowse };

// Runs `sql` exactly as given with `params`, calling `on_row` with each row's cells until it
// answers false; `columns` (when given) receives the result columns first. A failure of DuckDB
// answers duckdb_error_message; a cell that cannot be shown answers its sentence with
// `cell_failure` set.
struct DuckDbRowsFailure {
  EngineFailure sentence;
  bool cell_failure = false;
  bool cancelled = false;
};
using DuckDbRowsOutcome = std::expected<uint64_t /*rows changed*/, DuckDbRowsFailure>;
DuckDbRowsOutcome duckdb_stream_rows(DuckDbConnection& connection, std::string_view sql,
                                     const std::vector<DuckDbValue>& params, DuckDbCellMode mode,
                                     const std::atomic<bool>* cancelled,
                                     std::vector<wire::Column>* columns,
                                     const std::function<bool(wire::Row&&)>& on_row);

// Runs one batch of statements without parameters; failures through duckdb_error_message.
Result<void> duckdb_exec(DuckDbConnection& connection, std::string_view sql);

// The one statement routine (exactly one statement; queries wrapped with a LIMIT of one more than
// the row limit; rows kept within both limits; affectedRows for INSERT, UPDATE and DELETE). With
// `packed` the rows are written into the result's `cells` (StatementRun::packed).
EngineResult<wire::QueryResult> run_duckdb_statement(DuckDbConnection& connection, std::string_view sql,
                                                      const std::vector<DuckDbValue>& params,
                                                      uint64_t row_limit, uint64_t byte_limit,
                                                      const std::atomic<bool>& cancelled, bool packed = false);
// run_duckdb_statement with parameters as texts, its failure reduced to the sentence.
Result<wire::QueryResult> execute_duckdb_statement(
    DuckDbConnection& connection, std::string_view sql,
    const std::vector<std::optional<std::string>>& params, uint64_t row_limit, uint64_t byte_limit,
    const std::atomic<bool>& cancelled, bool packed = false);
Result<void> duckdb_cancel_check(const std::atomic<bool>& cancelled);

// ---- The worker bridge ----------------------------------------------------------------------

// The cancel guard of one bridge call: a flag and a slot for the running job's connection.
struct DuckDbCancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  bool poisoned = false;
  DuckDbConnectionHandle slot;
};
using DuckDbCancelHandle = std::shared_ptr<DuckDbCancelState>;

// Sets the flag, then interrupts the registered connection (outside the slot's lock).
void request_cancel(const DuckDbCancelHandle& guard);

// The prologue every bridge job shares: open the lease, register its connection in the slot,
// stop when the flag is already set.
Result<DuckDbLease> duckdb_job_prologue(const wire::ConnectionInput& input,
                                        const DuckDbCancelHandle& guard);

inline constexpr std::string_view kDuckDbWorkerInterrupted = "DuckDB worker interrupted.";

// How a bridge call ended: the job's answer, or the wait was given up (cancelled or deadline).
template <class T>
struct DuckDbWorkerOutcome {
  runtime::RaceEnd end = runtime::RaceEnd::kFinished;
  Result<T> value = fail("");
};

// Runs `job` with a copy of `input` and a fresh cancel guard on the blocking pool and waits for
// it, racing `watcher` (when given) and `deadline`. A job that throws or is dropped unrun answers
// "DuckDB worker interrupted.". Whenever the answer is not the job's own (thrown, cancelled,
// timed out), the guard fires: the flag is set and the job's running statement is interrupted;
// the job runs on to its end and its answer is discarded.
template <class T, class Job>
DuckDbWorkerOutcome<T> run_on_duckdb_worker(const wire::ConnectionInput& input, Job job,
                                            const runtime::CancelWatcher* watcher = nullptr,
                                            runtime::SteadyTime deadline = runtime::SteadyTime::max()) {
  auto guard = std::make_shared<DuckDbCancelState>();
  auto raced = runtime::race(
      [input = wire::clone_connection_input(input), guard, job = std::move(job)]() mutable
      -> Result<T> { return job(input, guard); },
      watcher, deadline, [guard] { request_cancel(guard); });
  DuckDbWorkerOutcome<T> out;
  out.end = raced.end;
  if (raced.end != runtime::RaceEnd::kFinished) return out;
  if (raced.threw || !raced.value) {
    request_cancel(guard);
    out.value = fail(std::string(kDuckDbWorkerInterrupted));
    return out;
  }
  out.value = std::move(*raced.value);
  return out;
}

using DuckDbCommitGate = CommitGate;

// Runs a writing job (`job(input, guard, gate)`) on the blocking pool; when the job signals ready,
// `decide()` answers whether it may commit. Answers the job's result, or nothing when `deadline`
// passed first: the gate is then closed (a waiting job rolls back) and the guard fires.
template <class T, class Job, class Decide>
std::optional<Result<T>> run_gated_duckdb_job(const wire::ConnectionInput& input, Job job,
                                              Decide decide, runtime::SteadyTime deadline) {
  auto guard = std::make_shared<DuckDbCancelState>();
  return run_gated_job<T>(
      [input = wire::clone_connection_input(input), guard, job = std::move(job)](DuckDbCommitGate& gate) mutable
      -> Result<T> { return job(input, guard, gate); },
      std::function<bool()>(std::move(decide)), deadline, [guard] { request_cancel(guard); },
      [guard] { request_cancel(guard); }, kDuckDbWorkerInterrupted);
}

// ---- Manual queries, sessions and metadata ----------------------------------------------------

// The column listing of schema discovery.
inline constexpr std::string_view kDuckDbSchemaListing =
    "SELECT table_schema,table_name,column_name,data_type,is_nullable FROM "
    "information_schema.columns ORDER BY table_schema,table_name,ordinal_position";

// The manual or document query job: one lease, one transaction, a watchdog thread that
// interrupts the statement once `cancelled` is set or `timeout_secs` have passed.
EngineResult<wire::QueryResult> run_duckdb_query_job(const wire::ConnectionInput& input,
                                                     std::string_view sql, wire::StatementMode mode,
                                                     bool schema_listing,
                                                     std::shared_ptr<std::atomic<bool>> cancelled,
                                                     uint64_t timeout_secs, bool packed = false);

// A query session's state: the lease behind a mutex, and the connection for interrupts.
class DuckDbSessionState {
 public:
  explicit DuckDbSessionState(DuckDbLease lease);
  // The control statement ("BEGIN TRANSACTION", "BEGIN TRANSACTION READ ONLY", "COMMIT",
  // "ROLLBACK"); a failure discards the session.
  Result<void> control(std::string_view statement, const std::atomic<bool>& cancelled);
  // One statement; `read` when the read-only gate accepts it; any failure discards the session.
  Result<wire::QueryResult> statement(std::string_view sql, const std::vector<DuckDbValue>& params,
                                      bool read, bool in_transaction, uint64_t row_limit,
                                      const std::atomic<bool>& cancelled);
  // Interrupts a running statement and, when no job holds the state, drops the lease.
  void discard();
  void interrupt();
  bool discarded();
  // Test hook.
  void poison_for_test();

 private:
  void discard_locked();
  std::mutex mu_;
  bool poisoned_ = false;
  std::optional<DuckDbLease> lease_;
  DuckDbConnectionHandle connection_;
};

// The table's authoritative structure (columns, constraints, indexes, relationships, DDL).
Result<wire::TableMetadata> read_duckdb_table_metadata(DuckDbConnection& connection,
                                                       const std::string& schema,
                                                       const std::string& table,
                                                       const std::atomic<bool>& cancelled);

// The names of the columns of a parsed CREATE TABLE that carry a GENERATED clause.
std::vector<std::string> duckdb_generated_column_names(std::string_view create_table_sql);

}  // namespace tessary::sources
