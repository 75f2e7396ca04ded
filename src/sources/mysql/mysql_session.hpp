// MySQL and MariaDB sessions over libmariadb, for every caller that talks to these servers
// (manual statements, query sessions, browsing, metadata, schema changes, edits).
//
// Owns: one RAII wrapper of the client's connection (with the SSH tunnel it runs through), the
// statement calls on it, the kill of a running statement through a side session, and the one
// mapping of client errors to user sentences.
// Every call blocks: callers run it on the blocking pool or a thread of their own and stop it by
// killing its server connection (cancel_mysql_query, MysqlCancelGuard), never by reusing a
// session that was abandoned. A session serves one statement at a time and is never shared.
// Never: turns on multi-statements (user SQL goes out only as one prepared statement; text
// statements are built by the system), switches TLS verification off, keeps a CA file after the
// connection is open, or puts the password into a sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/abandon.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/connection_failure.hpp"
#include "sources/engine_failure.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::mysql {

using Abandon = runtime::Abandon;

// A failure of the client, in the four classes the sentences tell apart.
struct MysqlError {
  enum class Kind : std::uint8_t { kDriver, kIo, kServer, kOther };
  enum class IoKind : std::uint8_t {
    kTls,
    kNotFound,
    kRefused,
    kHostUnreachable,
    kNetworkUnreachable,
    kAddressNotAvailable,
    kTimedOut,
    kInterrupted,  // the connection ended while the client waited for (or sent) a packet
    kOther,
  };
  Kind kind = Kind::kOther;
  bool tls_unsupported = false;  // driver: TLS required but the server does not offer it
  // Driver: the client refused a packet of the answer as larger than `packet_bound` bytes, the
  // most it reads in one packet.
  bool packet_too_large = false;
  uint64_t packet_bound = 0;
  IoKind io = IoKind::kOther;
  // kTls: the TLS library's verification result of the server's certificate (0: not known).
  long tls_verify_result = 0;
  uint16_t code = 0;
  std::string message;  // the server's message text (server errors)
};

// The error of a packet the client refused as larger than `bound` bytes.
MysqlError mysql_packet_too_large(uint64_t bound);

// The user's sentence for a client error (it never fails).
sources::EngineFailure mysql_error_message(MysqlError error);
// Why a connection could not be opened, by the client error's number and kind.
sources::ConnectionFailureKind mysql_connection_failure_kind(const MysqlError& error);

// Whether the server refused a statement on a connection that stays in order; every other
// failure (the connection was lost or killed, TLS, the client's own) leaves it unusable.
bool mysql_error_keeps_connection(const MysqlError& error);

// The error the client reports on a connection or statement handle, classified by its number and
// the errno of a failed connect; `server_offers_tls` is what the server's greeting said (a TLS
// failure where it offered none is TLS that was required and not offered).
MysqlError classify_mysql_error(unsigned code, std::string_view message, bool server_offers_tls = true);

// The dataType of a protocol column type code, and the text of one typed value.
std::string mysql_data_type(unsigned type_code);
std::string mysql_time_text(bool negative, uint64_t days, unsigned hours, unsigned minutes,
                            unsigned seconds, unsigned long micros);
std::string mysql_datetime_text(bool date_only, unsigned year, unsigned month, unsigned day,
                                unsigned hour, unsigned minute, unsigned second,
                                unsigned long micros);
// The same two texts written at the end of `out`.
void append_mysql_time_text(std::string& out, bool negative, uint64_t days, unsigned hours, unsigned minutes,
                            unsigned seconds, unsigned long micros);
void append_mysql_datetime_text(std::string& out, bool date_only, unsigned year, unsigned month, unsigned day,
                                unsigned hour, unsigned minute, unsigned second, unsigned long micros);
std::string mysql_double_text(double value, bool single_precision);
std::string mysql_utf8_lossy(std::string_view bytes);

// A bound parameter value: a string (converted by the server to the column's type), NULL, or a
// typed number (query sessions bind the values of their parameter records typed).
struct MysqlValue {
  enum class Kind : std::uint8_t { kNull, kText, kSigned, kUnsigned, kDouble };
  Kind kind = Kind::kNull;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  static MysqlValue null() { return {}; }
  static MysqlValue of_text(std::string t) {
    MysqlValue v;
    v.kind = Kind::kText;
    v.text = std::move(t);
    return v;
  }
};

// One open session: the client's connection and the tunnel it runs through. Move-only; dropping
// it closes the connection (without waiting on a server that stopped answering), then stops the
// tunnel.
class MysqlSession {
 public:
  MysqlSession(MysqlSession&&) noexcept;
  MysqlSession& operator=(MysqlSession&&) noexcept;
  MysqlSession(const MysqlSession&) = delete;
  MysqlSession& operator=(const MysqlSession&) = delete;
  ~MysqlSession();

  // Whether the server is MariaDB (its greeting leaves out the MySQL capability bit).
  bool mariadb_server() const;
  // The server's id of this connection, as the handshake reported it.
  uint32_t connection_id() const;
  // Ends the connection in order (the client's quit command); the failure of that close.
  Result<void> close();
  // Drops the connection without reading what the server still sends (unread rows of a
  // truncated read): the socket is shut down first, so nothing waits on the server.
  void release_unread();
  // Shuts the socket down, from any thread, so that a call blocked on it returns at once with a
  // lost connection; the session can then only be dropped. The caller makes sure the session
  // is not dropped meanwhile.
  void shutdown_socket();

  struct Impl;
  Impl& impl() { return *impl_; }
  explicit MysqlSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection: validation, the SSH tunnel, verified TLS (system roots plus the private CA;
// through a tunnel the certificate must name `host`), TCP only. `found_rows`: UPDATE counts the
// rows it matched, not only the rows it changed. Before anything else the session clears the
// sql_mode flags that make the server read a text otherwise than the read-only gate does
// (NO_BACKSLASH_ESCAPES, ANSI_QUOTES, PIPES_AS_CONCAT and the combined modes holding them).
Result<MysqlSession> connect_mysql(const wire::ConnectionInput& input, bool found_rows);
// connect_mysql with the failure's kind beside its sentence.
std::expected<MysqlSession, sources::ConnectionFailure> connect_mysql_or_failure(const wire::ConnectionInput& input,
                                                                                bool found_rows);

// connect_mysql with found rows, then the prologue (row-lock waits give up after 2 seconds, and
// the same sql_mode flags are cleared).
Result<MysqlSession> open_mysql_session(const wire::ConnectionInput& input);

// Sends a statement the system built as one text-protocol query and discards what it returns.
Result<void> run_mysql_statement(MysqlSession& session, std::string_view sql);
// The same with the client's error kept whole, for a caller that tells the server's refusal of
// the statement from a connection that broke while it ran.
std::expected<void, MysqlError> run_mysql_statement_typed(MysqlSession& session,
                                                          std::string_view sql);

// ROLLBACK on the session; true when the server answered it with warning 1196 (a change to a
// table that does not support transactions could not be rolled back and stays).
std::expected<bool, MysqlError> run_mysql_rollback(MysqlSession& session);

// Prepares and executes `sql` (binary protocol) with `values` and reads the first result set
// within `max_rows` and `max_bytes`; the rest is read and discarded before the call returns.
Result<wire::QueryResult> collect_mysql_rows(MysqlSession& session, std::string_view sql,
                                             const std::vector<MysqlValue>& values,
                                             uint64_t max_rows, uint64_t max_bytes);

// A failed statement: the user's sentence, and whether the connection stays in order (the
// server's own refusal, mysql_error_keeps_connection).
struct MysqlFailure {
  std::string sentence;
  bool connection_usable = false;
  // The server's error number as the kind's code, for a statement the server refused.
  std::optional<std::string> code = std::nullopt;
  // The column whose value the server refused, where its error names one (mysql_error_column).
  std::optional<std::string> column = std::nullopt;
};

// The column a server error about a value names: "Out of range value for column 'c' at row 1",
// "Incorrect integer value: '…' for column `db`.`t`.`c` at row 1", "Data too long for column 'c'
// at row 1", "Column 'c' cannot be null" and the other errors of a value its column cannot hold,
// read from the message's end, after the value it quotes. None for any other error.
std::optional<std::string> mysql_error_column(const MysqlError& error);

// collect_mysql_rows with its failure typed.
std::expected<wire::QueryResult, MysqlFailure> collect_mysql_rows_typed(MysqlSession& session,
                                                                        std::string_view sql,
                                                                        const std::vector<MysqlValue>& values,
                                                                        uint64_t max_rows, uint64_t max_bytes);

// collect_mysql_rows without parameters, except that a truncated read is not drained: the
// connection is shut down instead, and the session can then only be dropped. A row whose packet
// is too large for its cells to fit `max_bytes` truncates the read before the client takes it in,
// so a huge value is never held. With `packed`, the rows are written once into the result's
// `cells` (wire::CellTable) and `rows` stays empty.
sources::EngineResult<wire::QueryResult> collect_mysql_rows_undrained(MysqlSession& session,
                                                                      std::string_view sql, uint64_t max_rows,
                                                                      uint64_t max_bytes, bool packed = false);

// collect_mysql_rows with optional texts as parameters (absent: NULL).
Result<wire::QueryResult> mysql_query_rows(MysqlSession& session, std::string_view sql,
                                           const std::vector<std::optional<std::string>>& params,
                                           uint64_t max_rows, uint64_t max_bytes);

// A statement's result read one row at a time as the server sends it (prepared, binary
// protocol, nothing buffered), for the full export: values as collect_mysql_rows writes them,
// except that byte strings of the binary character set and BIT values are lower-case
// hexadecimal. Dropped before its session; dropped before finish(), it shuts the session's
// socket down rather than read the rows left, and the session can then only be dropped.
//
// Bounded by a value and a row bound of text: the client refuses a row's packet too large for a
// row of the row bound before taking it in (the session then ends), and a value whose text cannot
// be within the value bound is reported before it is copied out of the client's buffer. So a
// value of any size costs at most one row's packet.
struct MysqlRowBounds {
  uint64_t value_bytes = 0;
  uint64_t row_bytes = 0;
};
class MysqlRowStream {
 public:
  MysqlRowStream(MysqlRowStream&&) noexcept;
  MysqlRowStream& operator=(MysqlRowStream&&) noexcept;
  MysqlRowStream(const MysqlRowStream&) = delete;
  MysqlRowStream& operator=(const MysqlRowStream&) = delete;
  ~MysqlRowStream();

  // What a read of the next row found.
  enum class Next : std::uint8_t {
    kRow,               // the row, in `row`
    kEnd,               // no more rows
    kValueOverBound,    // a value whose text passes the value bound; nothing copied
    kPacketOverBound,   // a row's packet too large for the row bound, refused unread
  };
  const std::vector<wire::Column>& columns() const;
  std::expected<Next, MysqlError> next(wire::Row& row);
  // Reads and drops whatever the statement still sends; the session is then free again.
  std::expected<void, MysqlError> finish();

  struct Impl;
  explicit MysqlRowStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};
// Prepares `sql` as it stands and executes it without parameters.
std::expected<MysqlRowStream, MysqlError> stream_mysql_rows(MysqlSession& session, std::string_view sql,
                                                            MysqlRowBounds bounds);

// One statement prepared once on a session and run many times with text parameters (nullptr:
// NULL), each converted by the server to its column's type; for statements that return no rows.
// Dropped before its session.
class MysqlPreparedStatement {
 public:
  MysqlPreparedStatement(MysqlPreparedStatement&&) noexcept;
  MysqlPreparedStatement& operator=(MysqlPreparedStatement&&) noexcept;
  MysqlPreparedStatement(const MysqlPreparedStatement&) = delete;
  MysqlPreparedStatement& operator=(const MysqlPreparedStatement&) = delete;
  ~MysqlPreparedStatement();

  // Runs the statement with one value per marker; the affected-row count.
  std::expected<uint64_t, MysqlFailure> execute(const std::vector<const std::string*>& values);
  // Whether the server runs the statement for many rows of values in one command (MariaDB's
  // array binding); MySQL servers do not.
  bool runs_rows_at_once() const;
  // Runs the statement once for each of `rows` rows of values in one command and one answer:
  // `values` holds the rows one after the other, one value per marker each. A row the server
  // refuses fails the command; otherwise the affected-row count of all rows. Only where
  // runs_rows_at_once().
  std::expected<uint64_t, MysqlFailure> execute_rows(const std::vector<const std::string*>& values, size_t rows);

  struct Impl;
  explicit MysqlPreparedStatement(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};
std::expected<MysqlPreparedStatement, MysqlFailure> prepare_mysql_statement(MysqlSession& session,
                                                                           std::string_view sql);

// A kill's side session gives up on a server that stops answering: the kill runs on a thread
// of its own that nobody waits for after 2 seconds, and it must still end.
inline constexpr unsigned kMysqlSideSessionTimeoutSecs = 10;

// Kills the server connection `connection_id` through a side session within 2 seconds; a
// connection that already ended counts as killed.
Result<void> cancel_mysql_query(const wire::ConnectionInput& input, uint32_t connection_id);

// The kill of "KILL CONNECTION <id>" on a session of its own, without the 2-second bound.
Result<void> kill_mysql_query(const wire::ConnectionInput& input, uint32_t connection_id);

// Whether the server no longer lists connection `connection_id` (a connection leaves the list only
// once its open transaction is rolled back), asked again and again on a side session within 2
// seconds: false when it is still listed then, or when no side session can ask.
bool mysql_connection_ended(const wire::ConnectionInput& input, uint32_t connection_id);
// The asking itself, on a session of its own, until `until`.
bool wait_for_mysql_connection_end(const wire::ConnectionInput& input, uint32_t connection_id,
                                   runtime::SteadyTime until);

// Armed from the session's open until its owner's last statement has left it clean; released
// while armed, it kills the session's server connection in the background (nobody waits for it).
class MysqlCancelGuard {
 public:
  MysqlCancelGuard(const wire::ConnectionInput& input, uint32_t connection_id);
  MysqlCancelGuard(MysqlCancelGuard&&) noexcept = default;
  MysqlCancelGuard& operator=(MysqlCancelGuard&&) = delete;
  MysqlCancelGuard(const MysqlCancelGuard&) = delete;
  MysqlCancelGuard& operator=(const MysqlCancelGuard&) = delete;
  ~MysqlCancelGuard();

  void disarm();
  bool armed() const;
  // Starts the background kill now (once) and disarms: for an owner that is told to stop while
  // its statement still runs on another thread.
  void fire();
  // fire() for another thread, valid after the guard is gone (then it does nothing).
  std::function<void()> remote_fire() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The background kill of an abandoned session, without a guard: started once, never awaited.
void kill_mysql_in_background(const wire::ConnectionInput& input, uint32_t connection_id);

}  // namespace tessary::mysql
