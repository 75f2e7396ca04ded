/*
 * Opens PostgreSQL sessions through libpq's non-blocking calls and runs commands on them, so that
 * waits on the session's socket can be ended by a shared Interrupt. Opening validates the input,
 * prepares TLS, then connects either through an SSH tunnel or to each resolved address in turn,
 * and wraps the connection in a client. A command goes through begin_command, a libpq send call,
 * flush, then next_result until an empty result ends it. The mark set by begin_command, guarded by
 * command_mu_, lets another thread stop further sending and wait for the running command's answer.
 */
#include "sources/postgres/postgres_client.hpp"

#include <libpq-fe.h>
#include <pg_config.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "connection_transport/connection_transport.hpp"
#include "sources/postgres/tls/postgres_tls.hpp"

namespace tessary::postgres {

namespace {

using namespace std::chrono_literals;
// Counted afresh for each connect_attempt call: a host with three addresses that never respond
// takes about 15 seconds before the last failure is reported.
constexpr auto kTcpAttemptLimit = 5s;
constexpr const char* kThroughSsh = "Connection failed through SSH. ";
constexpr const char* kSshGeneral =
    "Connection failed through SSH. Check the bastion, known_hosts entry, credentials, database, "
    "and the server's trusted TLS certificate.";

// Milliseconds of real time until the runtime clock reads `deadline` (-1: no deadline).
int poll_timeout_ms(std::optional<runtime::SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = runtime::real_instant(*deadline) - std::chrono::steady_clock::now();
  // A deadline already passed gives 0, so poll still looks once without blocking and a socket that
  // is ready wins over the timeout.
  if (left <= 0ns) return 0;
  // Rounded up: with 0.4 ms left the result is 1, not 0, so poll does not report a timeout before
  // the deadline is reached.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The outcomes of one wait. When several hold at once, an interrupt ranks above a ready socket and
// above a timeout.
enum class WaitEnd { kReady, kInterrupted, kTimedOut, kError };

// Waits for `events` on `sock` or for the interrupt.
WaitEnd wait_socket(int sock, short events, const Interrupt* interrupt,
                    std::optional<runtime::SteadyTime> deadline = std::nullopt) {
  // poll skips negative descriptors, so without this check and without a deadline the wait would
  // never end.
  if (sock < 0) return WaitEnd::kError;  // a lost connection has no socket to wait on
  while (true) {
    if (interrupt && interrupt->fired()) return WaitEnd::kInterrupted;
    // With no interrupt the second entry is -1, which poll ignores, and the socket alone is
    // watched.
    pollfd fds[2] = {{sock, events, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (n < 0) {
      // A signal ended the poll early. The timeout is worked out again from the fixed deadline, so
      // retries do not lengthen the wait.
      if (errno == EINTR) continue;
      return WaitEnd::kError;
    }
    if (interrupt && interrupt->fired()) return WaitEnd::kInterrupted;
    if (n == 0) return WaitEnd::kTimedOut;
    // poll also sets revents for errors and hang-ups, so a broken socket counts as ready and the
    // next libpq call reports what happened. If neither entry settles the wait, the loop polls
    // again.
    if (fds[0].revents) return WaitEnd::kReady;
  }
}

// The server's error response carried by a result, if any.
std::optional<PgServerError> server_error_of(const PGresult* r) {
  if (!r) return std::nullopt;
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Errors that libpq raises itself, such as a lost connection, carry no SQLSTATE. They give no
  // server error here, and callers are left with the message text.
  if (!code || !*code) return std::nullopt;
  auto field = [&](int f) -> std::optional<std::string> {
    const char* v = PQresultErrorField(r, f);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto number = [&](int f) -> std::optional<uint32_t> {
    const char* v = PQresultErrorField(r, f);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The whole field must be a number that fits 32 bits: "17" gives 17, while "17x" and
    // "4294967296" give nothing.
    if (errno || *end || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  };
  PgServerError e;
  e.sqlstate = code;
  e.message = field(PG_DIAG_MESSAGE_PRIMARY).value_or("");
  e.detail = field(PG_DIAG_MESSAGE_DETAIL);
  e.hint = field(PG_DIAG_MESSAGE_HINT);
  e.statement_position = number(PG_DIAG_STATEMENT_POSITION);
  e.column = field(PG_DIAG_COLUMN_NAME);
  e.internal_position = number(PG_DIAG_INTERNAL_POSITION);
  return e;
}

// libpq ends its messages with a newline, which would break sentences built from them. Line breaks
// inside the message stay, and null gives an empty string.
std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq keeps the secret key of a session only inside its cancel object; this mirrors that
// object's leading fields in libpq 15. The backend pid read through it is checked against
// PQbackendPID before the key is trusted.
//
// The layout is libpq's private one and changes between major versions (libpq 17 made the key
// variable-length and added a cancel API of its own): another libpq must fail the build here,
// not silently send a wrong key so that no cancel ever stops a statement. The library loaded at
// run time is checked too (kLibpqMajor below); with another one no key is read, and cancels are
// not sent.
static_assert(PG_MAJORVERSION_NUM == 15,
              "read_cancel_key copies libpq 15's private cancel struct: check its layout against "
              "this libpq and update Pg15CancelLayout (or use the libpq's own cancel API)");
constexpr int kLibpqMajor = 15;
struct Pg15CancelLayout {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;
  int be_pid;
  int be_key;
};

// Gives the key a later cancel request needs, or nothing when it cannot be read reliably; the
// session then works without one. `keep_address` is false for tunnelled sessions, whose peer
// address is just the local end of the tunnel.
std::optional<CancelKey> read_cancel_key(PGconn* conn, bool tls, const std::string& host,
                                         bool keep_address) {
  // PQlibVersion packs the version as major times 10000 plus minor: 150004 / 10000 is 15.
  if (PQlibVersion() / 10000 != kLibpqMajor) return std::nullopt;
  PGcancel* c = PQgetCancel(conn);
  if (!c) return std::nullopt;
  Pg15CancelLayout layout;
  std::memcpy(&layout, c, sizeof layout);
  PQfreeCancel(c);
  // A wrong layout would almost surely put something else in the pid's place, so a mismatch
  // discards the key as well.
  if (layout.be_pid != PQbackendPID(conn) || layout.be_pid == 0) return std::nullopt;
  CancelKey key;
  key.backend_pid = layout.be_pid;
  key.secret_key = layout.be_key;
  key.tls = tls;
  key.host = host;
  // The length must fit the storage it describes. Otherwise the key is still returned, but without
  // an address.
  if (keep_address && layout.raddr.salen > 0 && layout.raddr.salen <= sizeof(sockaddr_storage)) {
    key.address = layout.raddr.addr;
    key.address_len = layout.raddr.salen;
  }
  return key;
}

// PQfinish both closes the session and frees the object, so an early return from connect_attempt
// also ends a half-open connection.
struct ConnDeleter {
  void operator()(PGconn* c) const {
    if (c) PQfinish(c);
  }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// Why one attempt failed. The flags steer the caller: `interrupted` ends the search through
// further addresses, and `during_tls` allows a second attempt with the full root set.
struct AttemptFailure {
  PgConnectError error;
  bool interrupted = false;
  bool during_tls = false;  // failed while negotiating TLS (libpq's SSL start-up)
};

// libpq's report of the failed attempt on `conn`, read before the connection is freed.
PgConnectError libpq_failure(PGconn* conn) {
  PgConnectError e = connect_error_from_libpq(PQerrorMessage(conn), false);
  // Whether the server asked for a password is known to the connection object, not to the text;
  // mend_empty_password relies on it.
  e.password_needed = PQconnectionNeedsPassword(conn) != 0;
  return e;
}

// One libpq connection attempt to one address, driven by PQconnectPoll. The TCP connect (libpq's
// CONNECTION_STARTED) is limited to 5 seconds when `tcp_limit`; the rest is bounded by the caller.
std::expected<ConnPtr, AttemptFailure> connect_attempt(
    const std::vector<std::pair<std::string, std::string>>& params, const Interrupt* interrupt,
    bool tcp_limit) {
  // These arrays borrow the strings in `params`. libpq wants two parallel arrays, each closed by a
  // null pointer.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 turns off expansion of dbname, so a database name that looks like a connection
  // string or URI is taken literally and cannot override the other parameters.
  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return std::unexpected(AttemptFailure{connect_error_from_libpq("out of memory", false)});
  // The verbose form carries the server's SQLSTATE in the text of a refused start-up.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // Server notices and warnings are never printed or logged.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  // libpq turned the parameters down or could not begin at all, so there is nothing to poll.
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return std::unexpected(
        AttemptFailure{connect_error_from_libpq(PQerrorMessage(conn.get()), false)});
  }
  // Fixed once before the loop, so wake-ups during the TCP connect do not restart the limit.
  auto tcp_deadline = runtime::deadline_after(kTcpAttemptLimit);
  // libpq asks callers to begin as if PQconnectPoll had just returned WRITING: wait until the
  // socket is writable, then poll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (st == PGRES_POLLING_OK) return conn;
    if (st == PGRES_POLLING_FAILED) return std::unexpected(AttemptFailure{libpq_failure(conn.get())});
    std::optional<runtime::SteadyTime> deadline;
    // The limit holds only while the TCP connect is pending. Once the status moves on, TLS and
    // authentication run without a deadline and end early only through the interrupt.
    if (tcp_limit && PQstatus(conn.get()) == CONNECTION_STARTED) deadline = tcp_deadline;
    // The socket is asked for on each pass because libpq may close it and open another while
    // connecting.
    WaitEnd w = wait_socket(PQsocket(conn.get()), st == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                            interrupt, deadline);
    if (w == WaitEnd::kInterrupted) {
      AttemptFailure f{connect_error_from_libpq("connection attempt abandoned", false)};
      f.interrupted = true;
      return std::unexpected(std::move(f));
    }
    // libpq does not know that time ran out, so the message is put together here in libpq's own
    // wording, after anything it had already reported.
    if (w == WaitEnd::kTimedOut) {
      std::string m = trim_message(PQerrorMessage(conn.get()));
      if (!m.empty()) m += "\n";
      m += "connection to server at \"" + std::string(PQhost(conn.get())) + "\" (" +
           PQhostaddr(conn.get()) + "), port " + PQport(conn.get()) +
           " failed: connection attempt timed out";
      return std::unexpected(AttemptFailure{connect_error_from_libpq(m, true)});
    }
    if (w == WaitEnd::kError) {
      return std::unexpected(
          AttemptFailure{connect_error_from_libpq(PQerrorMessage(conn.get()), false)});
    }
    // Read before PQconnectPoll, because a failure changes the status to CONNECTION_BAD and the
    // phase could no longer be told.
    const bool negotiating_tls = PQstatus(conn.get()) == CONNECTION_SSL_STARTUP;
    st = PQconnectPoll(conn.get());
    if (st == PGRES_POLLING_FAILED && negotiating_tls) {
      AttemptFailure f{libpq_failure(conn.get())};
      f.during_tls = true;
      return std::unexpected(std::move(f));
    }
  }
}

}  // namespace

// ---- PgConnectError ----------------------------------------------------------------------------

std::string PgConnectError::full_text() const {
  // Joins the chain of causes: text "a" with causes "b" and "c" gives "a: b: c".
  std::string s = text;
  for (const auto& c : causes) s += ": " + c.text;
  return s;
}

// ---- PgResult ----------------------------------------------------------------------------------

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  // Frees the result held so far and empties the source, so a PGresult has one owner and is
  // cleared once. Without the self-check, moving an object onto itself would free its own result.
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}
PgResult::~PgResult() {
  if (r_) PQclear(r_);
}
// An empty object reports a fatal error, although next_result uses one to mean "no more results".
// Loops therefore test for emptiness before they look at the status.
int PgResult::status() const { return r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR; }
int PgResult::rows() const { return r_ ? PQntuples(r_) : 0; }
int PgResult::columns() const { return r_ ? PQnfields(r_) : 0; }
bool PgResult::is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
// The view points into the PGresult and is valid only as long as that lives. SQL NULL and an empty
// string both read as empty here; is_null tells them apart.
std::string_view PgResult::text(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}
std::optional<std::string> PgResult::cell(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return std::string(text(row, col));
}
std::string PgResult::column_name(int col) const {
  const char* n = PQfname(r_, col);
  return n ? n : "";
}
// In single-row mode each row arrives as its own result, and a closing result without rows
// follows, which is_completion recognises.
bool PgResult::is_row() const { return status() == PGRES_SINGLE_TUPLE; }
bool PgResult::is_completion() const {
  return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK;
}
uint32_t PgResult::column_type(int col) const { return PQftype(r_, col); }
int PgResult::parameters() const { return r_ ? PQnparams(r_) : 0; }
// The affected row count as text: a command tag of "INSERT 0 3" gives "3", and a command without a
// count gives an empty string.
std::string PgResult::command_tuples() const { return r_ ? PQcmdTuples(r_) : ""; }
std::string PgResult::command_tag() const { return r_ ? PQcmdStatus(r_) : ""; }

// ---- PostgresClient ----------------------------------------------------------------------------

struct PostgresClient::Transport {
  // Empty for a direct connection. For a tunnelled one it keeps the tunnel alive as long as the
  // client.
  std::optional<connection_transport::SshTunnel> tunnel;
};

// Takes ownership of `conn`, which the destructor finishes. The interrupt is shared, so whoever
// else holds it can end this client's waits.
PostgresClient::PostgresClient(pg_conn* conn, std::shared_ptr<Interrupt> interrupt,
                               std::unique_ptr<Transport> transport)
    : conn_(conn), interrupt_(std::move(interrupt)), transport_(std::move(transport)) {}

PostgresClient::~PostgresClient() {
  if (conn_) PQfinish(conn_);
  transport_.reset();  // the tunnel goes after the connection it carried
}

// Wakes a wait in progress and makes begin_command refuse later commands. It sends nothing to the
// server, so a running statement is not cancelled by this.
void PostgresClient::interrupt() { interrupt_->fire(); }

// A fired interrupt counts as closed even while libpq still sees a good connection, since part of
// an answer may have been left unread.
bool PostgresClient::is_closed() const {
  return interrupt_->fired() || PQstatus(conn_) != CONNECTION_OK;
}

int PostgresClient::backend_pid() const { return PQbackendPID(conn_); }

// Prefers libpq's own message; `fallback` is used only when libpq has none.
PgError PostgresClient::client_error(std::string fallback) const {
  PgError e;
  std::string m = trim_message(PQerrorMessage(conn_));
  e.text = m.empty() ? std::move(fallback) : m;
  e.connection_closed = is_closed();
  return e;
}

// Takes back the mark set by begin_command. If it stayed, wait_answered would sit until its
// deadline for an answer that cannot come.
PgError PostgresClient::send_failed() {
  command_answered();  // nothing was sent
  return client_error("could not send");
}

PgError PostgresClient::result_error(const PgResult& r) const {
  PgError e;
  e.server = server_error_of(r.get());
  // Without a result the connection's last message is the best text available.
  e.text = trim_message(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
  e.connection_closed = is_closed();
  return e;
}

// Stops new commands and tells whether one is still unanswered. Both happen under the lock
// begin_command uses, so a command racing with this call is either reported here or refused there.
bool PostgresClient::stop_sending() {
  std::lock_guard lock(command_mu_);
  sending_stopped_ = true;
  return command_unanswered_;
}

// Returns true at once when nothing is pending, and false if the deadline passes first. A true
// result does not mean success: a failed or abandoned command clears the mark too.
bool PostgresClient::wait_answered(runtime::SteadyTime deadline) {
  std::unique_lock lock(command_mu_);
  return command_cv_.wait_until(lock, runtime::real_instant(deadline),
                                [&] { return !command_unanswered_; });
}

// Must succeed before anything is sent. From then on each path that ends the command has to reach
// command_answered, directly or through next_result, flush or await_input.
PgResultOr<void> PostgresClient::begin_command() {
  if (interrupt_->fired()) return std::unexpected(client_error("session interrupted"));
  std::lock_guard lock(command_mu_);
  if (sending_stopped_) {
    // Abandoned by its caller: nothing more reaches the server.
    PgError e;
    e.text = "session stopped";
    e.connection_closed = true;
    return std::unexpected(std::move(e));
  }
  command_unanswered_ = true;
  return {};
}

// May be called more than once for a command; repeats change nothing.
void PostgresClient::command_answered() {
  std::lock_guard lock(command_mu_);
  command_unanswered_ = false;
  command_cv_.notify_all();
}

// On a non-blocking connection the send calls may leave data in libpq's buffer, and PQflush
// returns 1 until all of it is written. On failure the command's mark is already cleared, so
// callers just pass the error on.
PgResultOr<void> PostgresClient::flush() {
  while (true) {
    if (interrupt_->fired()) {
      command_answered();
      return std::unexpected(client_error("session interrupted"));
    }
    int f = PQflush(conn_);
    if (f == 0) return {};
    if (f < 0) {
      command_answered();
      return std::unexpected(client_error("could not send data to the server"));
    }
    // Waits for reading as well as writing. A server blocked on sending its output stops reading
    // ours, and if neither side read, both would wait forever.
    WaitEnd w = wait_socket(PQsocket(conn_), POLLIN | POLLOUT, interrupt_.get());
    if (w != WaitEnd::kReady) {
      command_answered();
      return std::unexpected(client_error("session interrupted"));
    }
    if (!PQconsumeInput(conn_)) {
      command_answered();
      return std::unexpected(client_error("connection lost"));
    }
  }
}

PgResultOr<void> PostgresClient::await_input() {
  WaitEnd w = wait_socket(PQsocket(conn_), POLLIN, interrupt_.get());
  if (w != WaitEnd::kReady) {
    command_answered();  // nothing more of the command can be seen
    PgError e = client_error("session interrupted");
    // The rest of the answer stays unread, so the session cannot carry another command even if
    // libpq still reports it as good.
    e.connection_closed = true;
    // client_error may have picked an older libpq message; an interrupt should read as one.
    if (w == WaitEnd::kInterrupted) e.text = "session interrupted";
    return std::unexpected(std::move(e));
  }
  if (!PQconsumeInput(conn_)) {
    command_answered();
    return std::unexpected(client_error("connection lost"));
  }
  return {};
}

// An empty PgResult is the end marker, not an error. Waiting while PQisBusy keeps PQgetResult from
// blocking where the interrupt could not reach it. In pipeline mode an empty result closes just
// one step, so prepare_unnamed passes `end_answers` as false.
PgResultOr<PgResult> PostgresClient::next_result(bool end_answers) {
  while (PQisBusy(conn_)) {
    if (auto in = await_input(); !in) return std::unexpected(std::move(in.error()));
  }
  PgResult r(PQgetResult(conn_));
  if (!r && end_answers) command_answered();  // the server has answered the whole command
  return r;
}

// libpq accepts no new command until the empty result has been read. Errors in the results dropped
// here are not reported, so callers save theirs first.
PgResultOr<void> PostgresClient::drain() {
  while (true) {
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

namespace {
bool is_error_status(int s) {
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}
}  // namespace

PgResultOr<void> PostgresClient::execute_batch(std::string_view sql) {
  auto last = execute_batch_last(sql);
  if (!last) return std::unexpected(std::move(last.error()));
  return {};
}

// Uses the simple query protocol, which allows several statements in one text and gives one result
// for each. For "SET x = 1; SELECT 2" the result of the SELECT is returned.
PgResultOr<PgResult> PostgresClient::execute_batch_last(std::string_view sql) {
  if (auto b = begin_command(); !b) return std::unexpected(std::move(b.error()));
  // A string_view need not end in a NUL, which libpq's C interface requires.
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return std::unexpected(send_failed());
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  std::optional<PgError> first;
  PgResult last;
  while (true) {
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    // Keeps the first error but reads on to the empty result, so the connection is ready for the
    // next command.
    if (is_error_status(r->status()) && !first) first = result_error(*r);
    last = std::move(*r);
  }
  if (first) return std::unexpected(std::move(*first));
  return last;
}

namespace {

// The last guard of every binding path: a parameter PostgreSQL would receive cut short.
std::optional<PgError> refuse_cut_parameters(std::span<const std::optional<std::string>> params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i]) continue;
    // Numbered from 1 to match the placeholders: index 0 is reported as "Parameter 1", the one
    // written $1.
    if (auto ok = check_postgres_text(*params[i], "Parameter " + std::to_string(i + 1)); !ok) {
      PgError e;
      e.text = "parameter holds NUL";
      e.refused = std::move(ok.error());
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string postgres_nul_refusal(std::string_view subject) {
  return std::string(subject) +
         " contains a NUL character (U+0000), which PostgreSQL text cannot hold; nothing was sent.";
}

Result<void> check_postgres_text(std::string_view value, std::string_view subject) {
  if (value.find('\0') == std::string_view::npos) return {};
  return fail(postgres_nul_refusal(subject));
}

PgResultOr<PgResult> PostgresClient::query(std::string_view sql,
                                           std::span<const std::optional<std::string>> params,
                                           int rows_expected) {
  // Checked before begin_command, so a refusal leaves no mark to clear and the session stays
  // usable.
  if (auto cut = refuse_cut_parameters(params)) return std::unexpected(std::move(*cut));
  if (auto b = begin_command(); !b) return std::unexpected(std::move(b.error()));
  std::string text(sql);
  std::vector<const char*> values;
  // The pointers borrow from `params`, and a null pointer stands for SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Passing no types lets the server infer them from the statement; the final 0 asks for results
  // as text.
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    return std::unexpected(send_failed());
  }
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  PgResult kept;
  std::optional<PgError> failure;
  while (true) {
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    if (is_error_status(r->status())) {
      if (!failure) failure = result_error(*r);
    } else if (!kept) {
      kept = std::move(*r);
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  // A negative `rows_expected` turns the check off. With 1 expected, both zero and two rows are an
  // error, though the statement itself has already run.
  if (rows_expected >= 0 && kept.rows() != rows_expected) {
    PgError e;
    e.text = "query returned an unexpected number of rows";
    return std::unexpected(std::move(e));
  }
  return kept;
}

// Leaves the statement on the server under the empty name for run_unnamed_rows and returns its
// description, with parameters and columns but no rows.
PgResultOr<PgResult> PostgresClient::prepare_unnamed(std::string_view sql,
                                                     std::span<const uint32_t> param_types) {
  if (auto b = begin_command(); !b) return std::unexpected(std::move(b.error()));
  std::string text(sql);
  std::vector<Oid> types(param_types.begin(), param_types.end());
  // Parse and Describe travel together, closed by one Sync: one round trip instead of two.
  // After a failed Parse the server skips the Describe up to the Sync.
  if (!PQenterPipelineMode(conn_)) return std::unexpected(send_failed());
  if (!PQsendPrepare(conn_, "", text.c_str(), static_cast<int>(types.size()),
                     types.empty() ? nullptr : types.data()) ||
      !PQsendDescribePrepared(conn_, "") || !PQpipelineSync(conn_)) {
    PgError e = send_failed();
    return std::unexpected(std::move(e));
  }
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  std::optional<PgError> failure;
  PgResult description;
  int step = 0;  // 0: Parse, 1: Describe, then the Sync
  while (true) {
    auto r = next_result(/*end_answers=*/false);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) {
      // An empty result ends one step. A good run reads the Parse result, empty (step 1), the
      // description, empty (step 2), then the Sync. An empty result must not end the loop, or the
      // Sync would stay unread.
      ++step;
      continue;
    }
    const int status = r->status();
    if (status == PGRES_PIPELINE_SYNC) break;
    if (is_error_status(status)) {
      if (!failure) failure = result_error(*r);
    } else if (step == 1 && status != PGRES_PIPELINE_ABORTED && !description) {
      description = std::move(*r);
    }
  }
  // Possible only once the Sync has been read. Until pipeline mode is left, libpq refuses
  // PQsendQuery, which execute_batch_last uses.
  const bool left = PQexitPipelineMode(conn_) == 1;
  // next_result was told not to clear the mark, so it is cleared here, after the whole exchange.
  command_answered();
  if (failure) return std::unexpected(std::move(*failure));
  if (!left) return std::unexpected(client_error("pipeline could not end"));
  return description;
}

// Needs prepare_unnamed to have succeeded with no other statement in between: query, run_rows,
// copy_out_rows and the batch calls all replace or drop the server's unnamed statement.
PgResultOr<void> PostgresClient::run_unnamed_rows(
    const std::function<bool(const PgResult&)>& on_result,
    std::span<const std::optional<std::string>> params) {
  if (auto cut = refuse_cut_parameters(params)) return std::unexpected(std::move(*cut));
  if (auto b = begin_command(); !b) return b;
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryPrepared(conn_, "", static_cast<int>(values.size()),
                           values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)) {
    return std::unexpected(send_failed());
  }
  return stream_rows(on_result);
}

// Parses and runs in one go, so it needs no earlier prepare_unnamed and overwrites whatever that
// left.
PgResultOr<void> PostgresClient::run_rows(std::string_view sql,
                                          const std::function<bool(const PgResult&)>& on_result,
                                          std::span<const std::optional<std::string>> params) {
  if (auto cut = refuse_cut_parameters(params)) return std::unexpected(std::move(*cut));
  if (auto b = begin_command(); !b) return b;
  std::string text(sql);
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                         values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)) {
    return std::unexpected(send_failed());
  }
  return stream_rows(on_result);
}

PgResultOr<void> PostgresClient::stream_rows(const std::function<bool(const PgResult&)>& on_result) {
  // Must come right after the send and before the first result is read. Otherwise libpq would
  // gather the whole result set in memory before handing it over.
  PQsetSingleRowMode(conn_);
  if (auto f = flush(); !f) return f;
  while (true) {
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
    if (is_error_status(r->status())) {
      PgError e = result_error(*r);
      // The error is copied out first, then the rest is read. If the connection fails during that,
      // the newer error is returned instead.
      if (auto d = drain(); !d) return std::unexpected(std::move(d.error()));
      return std::unexpected(std::move(e));
    }
    // The callback sees the closing result as well as the rows. When it returns false, the session
    // is either ended or kept by reading and dropping the remaining rows, which for a large result
    // can take long.
    if (!on_result(*r)) {
      if (!end_abandoned_stream()) return drain();
      return {};
    }
  }
}

// Returns false when no stop_abandoned_ callback is set, and the caller must then read the stream
// to its end. After true the interrupt has fired, so the client counts as closed and takes no
// further command.
bool PostgresClient::end_abandoned_stream() {
  if (!stop_abandoned_) return false;
  stop_abandoned_();
  // Nothing more is read: the rest of the stream dies with the session.
  interrupt();
  command_answered();
  return true;
}

// Passes each COPY row to `on_row` without its line end. Rows already delivered do not prove
// success: the server can fail midway, and that shows only in the results read after the last row.
PgResultOr<void> PostgresClient::copy_out_rows(std::string_view sql,
                                               const std::function<bool(std::string_view)>& on_row) {
  if (auto b = begin_command(); !b) return b;
  std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return std::unexpected(send_failed());
  }
  if (auto f = flush(); !f) return f;
  {
    // The COPY's start, or the statement's error.
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) {
      PgError e;
      e.text = "the COPY sent no answer";
      e.malformed = true;
      return std::unexpected(std::move(e));
    }
    // A statement that succeeds but is no COPY TO STDOUT, such as a plain SELECT, lands here too
    // and is reported as malformed rather than as a server error.
    if (r->status() != PGRES_COPY_OUT) {
      PgError e = result_error(*r);
      if (!is_error_status(r->status())) {
        e.text = "the COPY did not start";
        e.malformed = true;
      }
      if (auto d = drain(); !d) return std::unexpected(std::move(d.error()));
      return std::unexpected(std::move(e));
    }
  }
  bool reading = true;  // false once the reader gave up: the rest is dropped
  bool consumed_without_wait = false;
  while (true) {
    char* data = nullptr;
    // The 1 asks for non-blocking mode: a positive value is a row's length, 0 means no full row
    // yet, -1 the end of the data and -2 an error.
    const int n = PQgetCopyData(conn_, &data, 1);
    if (n > 0) {
      consumed_without_wait = false;
      // libpq allocates a buffer for each row, and it is freed at the end of this pass. `on_row`
      // must copy whatever it wants to keep.
      std::unique_ptr<char, decltype(&PQfreemem)> owned(data, &PQfreemem);
      std::string_view row(data, static_cast<size_t>(n));
      if (row.ends_with('\n')) row.remove_suffix(1);
      if (reading && !on_row(row)) {
        if (end_abandoned_stream()) return {};
        reading = false;
      }
      continue;
    }
    if (n == -1) break;  // the rows are done; the COPY's closing result follows
    if (n == 0) {
      // What the socket holds already is read without waiting for it; only an empty socket is
      // waited on.
      if (!consumed_without_wait) {
        // The first 0 reads what has arrived and tries again; a second 0 in a row goes on to wait.
        // Any row resets the flag, so a fast stream avoids a poll for each row.
        consumed_without_wait = true;
        if (!PQconsumeInput(conn_)) {
          command_answered();
          return std::unexpected(client_error("connection lost"));
        }
        continue;
      }
      consumed_without_wait = false;
      if (auto in = await_input(); !in) return std::unexpected(std::move(in.error()));
      continue;
    }
    command_answered();
    return std::unexpected(client_error("the COPY's rows could not be read"));
  }
  std::optional<PgError> failure;
  while (true) {
    auto r = next_result();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    if (is_error_status(r->status()) && !failure) failure = result_error(*r);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// ---- connect_postgres_client -------------------------------------------------------------------

namespace {

std::vector<std::pair<std::string, std::string>> base_params(const wire::ConnectionInput& input,
                                                             const postgres_tls::PostgresTlsConnector& tls) {
  // Keep the port second: open_postgres_client overwrites entry 1 with the tunnel's local port.
  std::vector<std::pair<std::string, std::string>> p = {
      {"host", input.host},
      {"port", std::to_string(input.port)},
      {"dbname", input.database},
      {"user", input.user},
      {"application_name", "tessary"},
      {"client_encoding", "UTF8"},
      // Encryption is exactly what the TLS mode says: no opportunistic GSS layer either.
      {"gssencmode", "disable"},
  };
  // libpq ignores an empty value; an empty password therefore reaches no server.
  if (!input.password.empty()) p.emplace_back("password", input.password);
  for (const auto& kv : tls.libpq_params()) p.push_back(kv);
  return p;
}

// libpq refuses an empty password before the server sees it; every server refuses an empty
// password too, so the user gets the same answer the server would give.
PgConnectError mend_empty_password(PgConnectError e, const wire::ConnectionInput& input) {
  // Applies only if the server asked for a password, none was given and no SQLSTATE came back.
  // 28P01 is PostgreSQL's code for an invalid password; an error code from the server is left
  // alone.
  if (input.password.empty() && !e.sqlstate && e.password_needed) {
    e.sqlstate = "28P01";
  }
  return e;
}

// Writes the address as digits, the form hostaddr requires. An empty string means it could not be
// converted, and the caller skips that address.
std::string numeric_host(const addrinfo* ai) {
  char buf[NI_MAXHOST];
  if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return buf;
}

// libpq reads its trust file for every session, and the system roots take it ~150 µs a
// certificate. With a private CA, a first attempt trusts that CA alone; it can only accept a
// server the full set accepts too. An attempt that fails while negotiating TLS (the chain not
// verified by the narrow set, or any other TLS failure) is made again with the full set, whose
// outcome then stands, so the answer is always the full set's.
std::expected<ConnPtr, AttemptFailure> narrow_first_attempt(
    std::vector<std::pair<std::string, std::string>> params,
    const postgres_tls::PostgresTlsConnector& tls, const Interrupt* interrupt) {
  if (tls.verified() && !tls.narrow_roots().empty()) {
    // A copy, so `params` still names the full root set for the second attempt.
    auto narrow = params;
    for (auto& [k, v] : narrow) {
      if (k == "sslrootcert") v = tls.narrow_roots();
    }
    auto first = connect_attempt(narrow, interrupt, true);
    // Success returns at once, and so does any failure outside TLS, such as a timeout or a refused
    // password. Trying those again with more roots would only repeat them.
    if (first || !first.error().during_tls) return first;
  }
  return connect_attempt(params, interrupt, true);
}

}  // namespace

PostgresOpen open_postgres_client(const wire::ConnectionInput& input,
                                  std::shared_ptr<Interrupt> interrupt) {
  using Kind = sources::ConnectionFailureKind;
  if (auto v = connection_transport::validate_connection_input(input); !v) {
    return sources::connection_failed(Kind::kOther, v.error());
  }
  if (input.source != wire::Source::kPostgres) {
    return sources::connection_failed(Kind::kOther,
                                      "Connection failed. Check host, credentials, database, and the "
                                      "server's trusted TLS certificate.");
  }
  // The client dereferences its interrupt without checking, so one must exist even if the caller
  // passed none.
  if (!interrupt) interrupt = std::make_shared<Interrupt>();
  auto tls = postgres_tls::postgres_tls_for(input);
  if (!tls) return sources::connection_failed(Kind::kOther, tls.error());
  bool supabase = input.managed_profile &&
                  input.managed_profile->provider == wire::ManagedProvider::kSupabase;
  auto transport = std::make_unique<PostgresClient::Transport>();
  auto params = base_params(input, *tls);

  // Turns an open connection into a client. It moves `transport` away, so it can run once per
  // call, and a tunnel must already be stored there.
  auto finish = [&](ConnPtr conn, bool through_ssh) -> PostgresOpen {
    // Read while `conn` still owns the connection, and without an address for a tunnelled session.
    auto key = read_cancel_key(conn.get(), input.tls, input.host, !through_ssh);
    PGconn* raw = conn.release();
    // From here on sends may leave data queued instead of blocking, which is why each command
    // calls flush.
    PQsetnonblocking(raw, 1);
    // The verbose form was needed only to find the SQLSTATE in start-up errors; later errors carry
    // it as a field.
    PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
    PostgresClientPtr client(new PostgresClient(raw, interrupt, std::move(transport)));
    client->cancel_key_ = std::move(key);
    prepare_postgres_cancel(input);
    return client;
  };

  if (input.ssh) {
    auto tunnel = connection_transport::start_ssh_tunnel(*input.ssh, input.host, input.port);
    if (!tunnel) return sources::connection_failed(Kind::kTunnel, tunnel.error());
    // Only the port and hostaddr point at the tunnel. `host` keeps the real server name, so TLS
    // checks the certificate against that and not against the loopback address.
    params[1].second = std::to_string(tunnel->local_port());
    params.emplace_back("hostaddr", "127.0.0.1");
    // The lambda bounds the life of `waiting`, which is held just for the duration of the attempt.
    // No TCP limit is set, because this connect merely reaches the tunnel's local end.
    auto attempt = [&] {
      auto waiting = tunnel->expect_connection();
      return connect_attempt(params, interrupt.get(), false);
    }();
    tls->remove_files();
    if (attempt) {
      // Stored before finish moves `transport` into the client, so the tunnel outlives this
      // function. On failure it stays local and ends with this block.
      transport->tunnel.emplace(std::move(*tunnel));
      return finish(std::move(*attempt), true);
    }
    // The order sets which cause is reported: an interrupt first, then the tunnel's own error,
    // then for Supabase the database error in detail, and otherwise the general sentence.
    if (attempt.error().interrupted) return sources::connection_failed(Kind::kAbandoned, "Connection attempt abandoned.");
    if (auto ssh = connection_transport::ssh_tunnel_error(*tunnel)) {
      return sources::connection_failed(Kind::kTunnel, kThroughSsh + *ssh);
    }
    if (supabase) {
      return sources::connection_failed(
          Kind::kTunnel,
          kThroughSsh + postgres_connect_error_message(mend_empty_password(attempt.error().error, input), input));
    }
    return sources::connection_failed(Kind::kTunnel, kSshGeneral);
  }

  // Resolve here so that each address gets its own TCP limit.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, and it would
  // be tried repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(input.port);
  int gai = getaddrinfo(input.host.c_str(), port.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  if (gai != 0 || !found) {
    PgConnectError e;
    e.text = "could not translate host name \"" + input.host + "\" to address";
    e.causes.push_back({ConnectCause::Kind::kIo, IoKind::kNotFound, false,
                        gai != 0 ? gai_strerror(gai) : "could not resolve any addresses"});
    return std::unexpected(postgres_connect_failure(e, input));
  }
  // Holds the latest failure only: if three addresses fail, the third one's error is reported.
  std::optional<PgConnectError> last;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    std::string addr = numeric_host(ai);
    if (addr.empty()) continue;
    // Each address gets its own copy, so that one hostaddr is set per attempt. With it libpq skips
    // its own name lookup, while `host` still serves the TLS name check.
    auto p = params;
    p.emplace_back("hostaddr", addr);
    auto attempt = narrow_first_attempt(p, *tls, interrupt.get());
    if (attempt) {
      // The TLS files have to stay until an attempt succeeds or the loop ends, since the next
      // address reads them again.
      tls->remove_files();
      return finish(std::move(*attempt), false);
    }
    if (attempt.error().interrupted) return sources::connection_failed(Kind::kAbandoned, "Connection attempt abandoned.");
    last = mend_empty_password(std::move(attempt.error().error), input);
  }
  tls->remove_files();
  // Nothing was tried, because none of the addresses had a numeric form.
  if (!last) {
    last.emplace();
    last->text = "could not resolve any addresses";
    last->causes.push_back({ConnectCause::Kind::kIo, IoKind::kNotFound, false, last->text});
  }
  return std::unexpected(postgres_connect_failure(*last, input));
}

// The same as open_postgres_client for callers that need just the sentence: the kind of failure is
// dropped.
Result<PostgresClientPtr> connect_postgres_client(const wire::ConnectionInput& input,
                                                  std::shared_ptr<Interrupt> interrupt) {
  auto opened = open_postgres_client(input, std::move(interrupt));
  if (!opened) return fail(std::move(opened.error().sentence));
  return std::move(*opened);
}

// ---- Races -------------------------------------------------------------------------------------

runtime::RaceOutcome<Result<PostgresClientPtr>> race_postgres_connect(
    const wire::ConnectionInput& input, const runtime::CancelWatcher* watcher,
    runtime::SteadyTime deadline) {
  // One interrupt is shared by the connecting work and the race's stop callback; firing it ends
  // the socket waits in connect_attempt.
  auto interrupt = std::make_shared<Interrupt>();
  // The input is captured by value, so the work does not depend on the caller's object. A name
  // lookup in getaddrinfo does not watch the interrupt, so firing it takes effect at the first
  // socket wait after the lookup.
  return runtime::race(
      [input, interrupt]() { return connect_postgres_client(input, interrupt); }, watcher,
      deadline, [interrupt] { interrupt->fire(); });
}

// Like race_postgres_connect, but the result keeps the kind of failure, so an abandoned attempt
// can be told from a refused one.
runtime::RaceOutcome<PostgresOpen> race_postgres_open(const wire::ConnectionInput& input,
                                                      const runtime::CancelWatcher* watcher,
                                                      runtime::SteadyTime deadline) {
  auto interrupt = std::make_shared<Interrupt>();
  return runtime::race([input, interrupt]() { return open_postgres_client(input, interrupt); }, watcher,
                       deadline, [interrupt] { interrupt->fire(); });
}

}  // namespace tessary::postgres
