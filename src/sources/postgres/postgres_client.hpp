// The PostgreSQL client: libpq wrapped once. Every PostgreSQL path (probes, tracked reads, manual
// queries, plans, schema discovery, browsing, metadata, activity) opens its own session with
// connect_postgres_client, uses it from one thread at a time and drops it when its work ends.
//
// A session is driven by us, not by libpq's blocking calls: every wait (connect, send, receive)
// polls the socket together with the session's Interrupt, so a race that gives up on a step can
// end the session at once from another thread. An interrupted, cancelled or timed-out session is
// dead and is never reused. Connecting resolves the host itself and tries each address with a
// 5-second limit on the TCP connect alone (TLS and authentication are bounded only by the
// caller's deadline). Through an SSH bastion libpq reaches the loopback tunnel with
// hostaddr=127.0.0.1 and host = the configured host, so TLS verifies the real name.
//
// Statements of users go through the extended protocol (one statement only); the simple-query
// batch is for this module's own fixed texts. Nothing here takes a lock of the system.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "runtime/cancel_signal.hpp"
#include "sources/connection_failure.hpp"
#include "sources/server_statements.hpp"
#include "runtime/clock.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/race.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"

struct pg_conn;
struct pg_result;

namespace tessary::postgres {

// ---- Errors ------------------------------------------------------------------------------------

// The server's error response to a call.
struct PgServerError {
  std::string sqlstate;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  // 1-based character position in the submitted statement, as the server reported it.
  std::optional<uint32_t> statement_position;
  // A position inside a query the server generated internally (never the user's text).
  std::optional<uint32_t> internal_position;
  // The column the error is about, where the server names one (a NULL in a NOT NULL column).
  std::optional<std::string> column;
};

// A failed client call: the server's error response, or a failure of the client itself (closed
// connection, I/O, protocol, wrong number of rows). `text` is for diagnostics only.
struct PgError {
  std::optional<PgServerError> server;
  std::string text;
  bool connection_closed = false;
  // A call refused before anything was sent, with its sentence (a value PostgreSQL cannot take).
  std::optional<std::string> refused;
  // The answer contradicted itself: rows of another width than the statement's description.
  bool malformed = false;
};

// ---- Text values -------------------------------------------------------------------------------
// PostgreSQL text cannot hold U+0000, and libpq hands values over as C strings, so a value with a
// NUL would arrive cut short: every value bound to PostgreSQL is refused before anything is
// sent, with this one sentence. `subject` names the value: `Column "note"`, `Parameter 2`.
std::string postgres_nul_refusal(std::string_view subject);
Result<void> check_postgres_text(std::string_view value, std::string_view subject);

template <class T>
using PgResultOr = std::expected<T, PgError>;

// What the connect-error sentences read of a failed connection.
enum class IoKind {
  kConnectionRefused,
  kNotFound,
  kHostUnreachable,
  kNetworkUnreachable,
  kAddrNotAvailable,
  kTimedOut,
  kOther,
};
struct ConnectCause {
  // kTls: the certificate or the TLS layer refused; kInterrupted: the connection ended during the
  // handshake.
  enum class Kind { kIo, kTls, kInterrupted, kOther } kind = Kind::kOther;
  IoKind io = IoKind::kOther;
  bool wraps_tls = false;  // an I/O error that carries a TLS-layer error inside it
  std::string text;
};
struct PgConnectError {
  std::optional<std::string> sqlstate;  // only when the server itself answered with an error
  std::string text;
  std::vector<ConnectCause> causes;  // first cause first
  // The server asked for a password and the attempt had none (libpq's PQconnectionNeedsPassword).
  bool password_needed = false;
  // The error's text followed by ": " and each cause's text.
  std::string full_text() const;
};

// Reads libpq's report of a failed connection (verbose form). `attempt_timed_out` says that our
// own per-attempt limit ended the last attempt.
PgConnectError connect_error_from_libpq(std::string_view message, bool attempt_timed_out);

// The one user sentence for a failed connection to `input`'s host and port, with its kind.
sources::ConnectionFailure postgres_connect_failure(const PgConnectError& error,
                                                   const wire::ConnectionInput& input);
std::string postgres_connect_error_message(const PgConnectError& error,
                                           const wire::ConnectionInput& input);

// ---- Results -----------------------------------------------------------------------------------

// One libpq result, owned.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  explicit operator bool() const { return r_ != nullptr; }
  pg_result* get() const { return r_; }
  int status() const;  // ExecStatusType
  // One row of a single-row stream (PGRES_SINGLE_TUPLE).
  bool is_row() const;
  // A command's closing result: done without rows, or with all its rows (PGRES_COMMAND_OK,
  // PGRES_TUPLES_OK).
  bool is_completion() const;
  int rows() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view text(int row, int col) const;
  std::optional<std::string> cell(int row, int col) const;
  std::string column_name(int col) const;
  uint32_t column_type(int col) const;
  // The number of parameters of a prepared statement's description.
  int parameters() const;
  // The row count of the completion tag ("" when the command has none).
  std::string command_tuples() const;
  // The completion tag itself ("COMMIT", "INSERT 0 1"; "" when the result has none).
  std::string command_tag() const;

 private:
  pg_result* r_ = nullptr;
};

// ---- Sessions ----------------------------------------------------------------------------------

// Wakes a session's waits from another thread; once fired, every wait of the session fails.
using Interrupt = runtime::Interrupt;

// What a cancel request needs of a session, taken right after it opened.
struct CancelKey {
  int32_t backend_pid = 0;
  int32_t secret_key = 0;
  bool tls = false;   // the session used TLS (required), else TLS was disabled
  std::string host;   // the configured host: the TLS server name
  // The address the session reached; absent for a session through the SSH bastion, which is
  // always cancelled through a new forward.
  std::optional<sockaddr_storage> address;
  socklen_t address_len = 0;
};

class PostgresClient;
using PostgresClientPtr = std::shared_ptr<PostgresClient>;

// connect_postgres_client: validates the input, builds the TLS layer, reaches the server directly
// or through the SSH tunnel, shakes hands, and returns the session, or one user sentence. No
// statement runs here. With `interrupt`, firing it abandons the connect (a started TCP attempt
// is closed, a started tunnel with its ssh processes stopped); the session adopts it.
Result<PostgresClientPtr> connect_postgres_client(const wire::ConnectionInput& input,
                                                  std::shared_ptr<Interrupt> interrupt = nullptr);
// The same, with the kind of a failure beside its sentence.
using PostgresOpen = std::expected<PostgresClientPtr, sources::ConnectionFailure>;
PostgresOpen open_postgres_client(const wire::ConnectionInput& input,
                                  std::shared_ptr<Interrupt> interrupt = nullptr);

// An open session. Used by one thread at a time; interrupt() may be called from any thread.
// Destroying it ends the session: the connection is closed, then the tunnel and its ssh
// processes are stopped.
class PostgresClient {
 public:
  ~PostgresClient();
  PostgresClient(const PostgresClient&) = delete;
  PostgresClient& operator=(const PostgresClient&) = delete;

  // Ends the session from any thread: the call in progress, and every later call, fails as a
  // closed connection.
  void interrupt();
  bool is_closed() const;

  // Simple-query batch of several statements (this module's fixed texts only): every result is
  // read; the first server error is the failure.
  PgResultOr<void> execute_batch(std::string_view sql);
  // The same, giving back the batch's last result (a closing SHOW, say).
  PgResultOr<PgResult> execute_batch_last(std::string_view sql);
  // One statement through the extended protocol with text parameters (NULL when absent); the
  // whole result. `rows_expected` >= 0 demands exactly that many rows.
  PgResultOr<PgResult> query(std::string_view sql,
                             std::span<const std::optional<std::string>> params = {},
                             int rows_expected = -1);
  // query() that must return exactly one row.
  PgResultOr<PgResult> query_one(std::string_view sql,
                                 std::span<const std::optional<std::string>> params = {}) {
    return query(sql, params, 1);
  }

  // Prepares `sql` as the unnamed statement and returns its description (parameter and column
  // types, column names), both in one round trip. `param_types` declares the parameters' type
  // oids (0: the server infers).
  PgResultOr<PgResult> prepare_unnamed(std::string_view sql, std::span<const uint32_t> param_types = {});
  // Runs the unnamed statement with text parameters (NULL when absent), one row per result. `on_result` sees every
  // result in order (row results, then the closing result with the completion tag); when it
  // returns false the rest of the stream is read and dropped, so the session stays usable,
  // unless stop_abandoned_rows_with() was called (below). A server error ends the call with
  // that error.
  PgResultOr<void> run_unnamed_rows(const std::function<bool(const PgResult&)>& on_result,
                                    std::span<const std::optional<std::string>> params = {});
  // The same for `sql` itself, parsed, bound and run in one round trip, with no description
  // asked first.
  PgResultOr<void> run_rows(std::string_view sql, const std::function<bool(const PgResult&)>& on_result,
                            std::span<const std::optional<std::string>> params = {});

  // Runs `sql`, a COPY ... TO STDOUT of this module's own text around a query the caller has
  // checked, through the extended protocol (one statement), and hands `on_row` each row of its
  // text form as the server sent it, without its line end. When `on_row` returns false the rest
  // is read and dropped, unless stop_abandoned_rows_with() was called. A server error, before
  // the rows or among them, ends the call with that error.
  PgResultOr<void> copy_out_rows(std::string_view sql, const std::function<bool(std::string_view)>& on_row);

  // For a session that is discarded after its one statement: when a row stream is given up
  // before its end (a row or byte cap), `stop` runs on the reading thread (the caller sends its
  // cancel request there) and the session then ends at once instead of reading the rest, so a
  // capped read of a large result costs no more than its kept rows. The statement counts as
  // answered; every later call fails as closed.
  void stop_abandoned_rows_with(std::function<void()> stop) { stop_abandoned_ = std::move(stop); }
  bool stops_abandoned_rows() const { return static_cast<bool>(stop_abandoned_); }

  // Stopping a statement that may run on the server, from any thread: stop_sending() makes
  // every later call fail as closed without writing anything, and says whether a command sent
  // earlier is still unanswered (its results not read to their end). wait_answered() waits until
  // none is: the call reading it saw the end of its results (after a cancel, the server's
  // 57014), or the session ended. A caller that abandoned a step keeps reading in the step's own
  // thread while it cancels (see end_postgres_statement).
  bool stop_sending();
  bool wait_answered(runtime::SteadyTime deadline);

  const std::optional<CancelKey>& cancel_key() const { return cancel_key_; }
  int backend_pid() const;
  // The raw handle, for this module's own helpers.
  pg_conn* native() const { return conn_; }

 private:
  friend PostgresOpen open_postgres_client(const wire::ConnectionInput&, std::shared_ptr<Interrupt>);
  struct Transport;
  PostgresClient(pg_conn* conn, std::shared_ptr<Interrupt> interrupt,
                 std::unique_ptr<Transport> transport);
  PgError client_error(std::string fallback) const;
  PgError result_error(const PgResult& r) const;
  PgError send_failed();
  PgResultOr<void> begin_command();
  void command_answered();
  PgResultOr<void> flush();
  // After a statement was sent: single-row mode, then the stream as run_unnamed_rows reads it.
  PgResultOr<void> stream_rows(const std::function<bool(const PgResult&)>& on_result);
  // A row stream given up by its reader: the session ends at once (stop_abandoned_rows_with), or
  // nothing happens here and the caller reads the rest.
  bool end_abandoned_stream();
  // Waits until the socket can be read (or the session is interrupted), then reads what came.
  PgResultOr<void> await_input();
  // An empty PgResult at the end of a command's results, which then counts as answered unless
  // more of a pipeline is still to come.
  PgResultOr<PgResult> next_result(bool end_answers = true);
  PgResultOr<void> drain();

  pg_conn* conn_ = nullptr;
  std::shared_ptr<Interrupt> interrupt_;
  std::unique_ptr<Transport> transport_;
  std::optional<CancelKey> cancel_key_;
  std::mutex command_mu_;
  std::condition_variable command_cv_;
  bool sending_stopped_ = false;
  bool command_unanswered_ = false;
  std::function<void()> stop_abandoned_;
};

// ---- Cancel requests ---------------------------------------------------------------------------

// Asks the server, over a separate short connection by the session's own route and TLS layer,
// to interrupt the backend of `key`, for a session the caller then discards. Best effort:
// returns within about 2 seconds, reports nothing, leaves no ssh process behind; a few repeats
// follow apart within the next 2 seconds.
void cancel_postgres_backend(const wire::ConnectionInput& input, const CancelKey& key);
// One request and no repeats, for a statement whose rows were arriving when it was given up: its
// backend is running it, so the request cannot come too early.
void cancel_streaming_postgres_statement(const wire::ConnectionInput& input, const CancelKey& key);

// Ends a session whose statement may still run on the server, so that nothing of it goes on
// running. Nothing more is sent; a command already sent is cancelled, the request repeated
// (overlapping, every 100 ms) until the server has answered the command: a cancel that reaches
// the backend before the statement has arrived is ignored by PostgreSQL. Returns once the
// command was answered, or after about 2 seconds; requests then go on apart (up to 12 seconds,
// beyond the server's 10-second statement time-out) before the session ends. Needs the step to
// go on reading its results meanwhile: abandon such a step with stop_sending(), not interrupt().
// True when nothing of the statement can still run on the server (it was answered, or never
// sent); false when that is not known.
bool end_postgres_statement(const wire::ConnectionInput& input, PostgresClientPtr client,
                            const std::optional<CancelKey>& key);
// The same stop with its own bound and nothing left behind: cancel requests (every 100 ms) until
// the server has answered the statement or `until` passes; the session is not ended here. For
// the quitting process, which cannot wait for the statement's own thread (see
// sources/server_statements.hpp).
bool stop_postgres_statement_until(const wire::ConnectionInput& input, PostgresClient& client,
                                   const std::optional<CancelKey>& key, runtime::SteadyTime until);
// Registers a session's statement with the process's running server statements, so that quitting
// stops it on the server (sources/server_statements.hpp); the token ends the registration.
sources::ServerStatementToken track_postgres_statement(const wire::ConnectionInput& input,
                                                       const PostgresClientPtr& client);
// Prepares, apart on the blocking pool, what cancel requests of sessions with these TLS settings
// need (the trust set read into a TLS context), once per setting, so that a cancel sent later,
// the one at quitting among them, does not spend its bound reading certificates.
void prepare_postgres_cancel(const wire::ConnectionInput& input);
// The attempt itself, bounded by `deadline`; the failure text is never shown.
Result<void> send_postgres_cancel(const wire::ConnectionInput& input, const CancelKey& key,
                                  runtime::SteadyTime deadline);

// ---- Races -------------------------------------------------------------------------------------
// The step runs on the blocking pool; the first of finished / cancelled / deadline decides. A
// lost step is abandoned: its session is interrupted (a half-open connection closed, a
// statement no longer read) and must then be discarded by the caller (after a cancel request
// where a statement may still run on the server).

runtime::RaceOutcome<Result<PostgresClientPtr>> race_postgres_connect(
    const wire::ConnectionInput& input, const runtime::CancelWatcher* watcher,
    runtime::SteadyTime deadline);
runtime::RaceOutcome<PostgresOpen> race_postgres_open(const wire::ConnectionInput& input,
                                                      const runtime::CancelWatcher* watcher,
                                                      runtime::SteadyTime deadline);

runtime::RaceOutcome<Result<void>> race_postgres_read_only_begin(
    const PostgresClientPtr& client, const runtime::CancelWatcher* watcher,
    runtime::SteadyTime deadline);

// A step whose statement must be stopped on the server when it loses: abandoning it only stops
// the session from sending more; the caller then ends it with end_postgres_statement.
template <class Fn, class T = std::invoke_result_t<Fn&, PostgresClient&>>
runtime::RaceOutcome<T> race_postgres_statement(const PostgresClientPtr& client, Fn fn,
                                                const runtime::CancelWatcher* watcher,
                                                runtime::SteadyTime deadline) {
  return runtime::race([client, fn = std::move(fn)]() mutable { return fn(*client); }, watcher,
                       deadline, [client] { client->stop_sending(); });
}

// Any step on an open client, e.g. [](PostgresClient& c) { return c.query_one(...); }.
template <class Fn, class T = std::invoke_result_t<Fn&, PostgresClient&>>
runtime::RaceOutcome<T> race_postgres_step(const PostgresClientPtr& client, Fn fn,
                                           const runtime::CancelWatcher* watcher,
                                           runtime::SteadyTime deadline) {
  return runtime::race([client, fn = std::move(fn)]() mutable { return fn(*client); }, watcher,
                       deadline, [client] { client->interrupt(); });
}

}  // namespace tessary::postgres
