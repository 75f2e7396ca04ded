// Opening MySQL and MariaDB connections, statements on them, and the kill statement that ends a
// running one (sent from its own threads by mysql_cancel.cpp).
#include "sources/mysql/mysql_session.hpp"

#include <mysql.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <thread>

#include "connection_transport/connection_transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/mysql/mysql_tls.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::mysql {

namespace {

constexpr unsigned kSideSessionTimeoutSecs = kMysqlSideSessionTimeoutSecs;
constexpr unsigned kUnknownThread = 1094;

// Whether the server's greeting offered TLS; a server that never greeted offered nothing.
bool server_offers_tls(MYSQL* m) {
  unsigned long capabilities = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0) return true;
  return (capabilities & CLIENT_SSL) != 0;
}

// A connection the client lost because it refused a packet as too large: it reports the lost
// connection, and only its mark of the refused packet (net.error 1, where a broken socket is 2)
// tells the two apart.
MysqlError with_packet_refusal(MysqlError e, MYSQL* m) {
  if (m && e.kind == MysqlError::Kind::kIo && e.io == MysqlError::IoKind::kInterrupted && m->net.error == 1) {
    return mysql_packet_too_large(m->net.max_packet_size);
  }
  return e;
}
MysqlError error_of(MYSQL* m) {
  return with_packet_refusal(classify_mysql_error(mysql_errno(m), mysql_error(m), server_offers_tls(m)), m);
}
MysqlError error_of(MYSQL_STMT* s) {
  // A failure while the rows are read (a lost connection, an error the server sends instead of
  // the next row) is recorded on the connection only, the statement's own error left unset.
  if (mysql_stmt_errno(s) == 0 && s->mysql) return error_of(s->mysql);
  return with_packet_refusal(classify_mysql_error(mysql_stmt_errno(s), mysql_stmt_error(s)), s->mysql);
}

// An error of an open connection. Its TLS was verified when it was opened, so a TLS failure
// now (the server closed the stream, a killed connection among others) is an interruption, not
// a certificate to check.
MysqlError session_error_of(MysqlError e) {
  if (e.kind == MysqlError::Kind::kIo && e.io == MysqlError::IoKind::kTls) e.io = MysqlError::IoKind::kInterrupted;
  return e;
}
MysqlError session_error_of(MYSQL* m) { return session_error_of(error_of(m)); }
MysqlError session_error_of(MYSQL_STMT* s) { return session_error_of(error_of(s)); }

std::unexpected<std::string> sentence_of(MysqlError e) { return fail(mysql_error_message(std::move(e))); }

std::unexpected<MysqlFailure> failure_of(MysqlError e) {
  const bool usable = mysql_error_keeps_connection(e);
  std::optional<std::string> column = mysql_error_column(e);
  sources::EngineFailure failure = mysql_error_message(std::move(e));
  return std::unexpected(MysqlFailure{std::move(failure.sentence), usable, std::move(failure.code), std::move(column)});
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

}  // namespace

struct MysqlSession::Impl {
  std::unique_ptr<MYSQL, MysqlCloser> mysql;
  std::optional<connection_transport::SshTunnel> tunnel;
  ~Impl() {
    mysql.reset();  // the connection first, then the tunnel it runs through
    tunnel.reset();
  }
};

MysqlSession::MysqlSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MysqlSession::MysqlSession(MysqlSession&&) noexcept = default;
MysqlSession& MysqlSession::operator=(MysqlSession&&) noexcept = default;
MysqlSession::~MysqlSession() = default;

uint32_t MysqlSession::connection_id() const {
  return impl_ && impl_->mysql ? static_cast<uint32_t>(mysql_thread_id(impl_->mysql.get())) : 0;
}

bool MysqlSession::mariadb_server() const {
  unsigned long caps = 0;
  if (!impl_ || !impl_->mysql ||
      mariadb_get_infov(impl_->mysql.get(), MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0) {
    return false;
  }
  return (caps & CLIENT_MYSQL) == 0;
}

Result<void> MysqlSession::close() {
  // The client's quit command reports nothing back: once sent, the session is over.
  if (impl_) impl_->mysql.reset();
  impl_.reset();
  return {};
}

void MysqlSession::release_unread() {
  if (!impl_ || !impl_->mysql) return;
  int fd = static_cast<int>(mysql_get_socket(impl_->mysql.get()));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  impl_.reset();
}

void MysqlSession::shutdown_socket() {
  if (!impl_ || !impl_->mysql) return;
  // Only the kernel's socket changes; the client's own state stays with its thread.
  int fd = static_cast<int>(mysql_get_socket(impl_->mysql.get()));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

using MysqlConnectOutcome = std::expected<MysqlSession, sources::ConnectionFailure>;
using Kind = sources::ConnectionFailureKind;

// The largest packet any answer may take: a row of the largest text any read of ours keeps (16
// MiB, a full read's and an export row's bound), with its header byte, the null bitmap and per
// column at most 9 bytes beyond its text, of a result of MySQL's most columns (4096). The client
// refuses a larger packet before it is read, so a server that sends a gigabyte costs this much
// at most; reads with a smaller bound lower it further for their rows.
constexpr std::size_t kMaxResultColumns = 4096;
constexpr std::size_t kLargestAnswerPacket =
    sources::kFullReadByteCap + 1 + (kMaxResultColumns + 9) / 8 + 9 * kMaxResultColumns + 1;

std::unexpected<sources::ConnectionFailure> refusal_of(MysqlError e) {
  const Kind kind = mysql_connection_failure_kind(e);
  return sources::connection_failed(kind, mysql_error_message(std::move(e)));
}

MysqlConnectOutcome connect_with(const wire::ConnectionInput& input, bool found_rows,
                                  unsigned side_timeout_secs) {
  if (auto valid = connection_transport::validate_connection_input(input); !valid) {
    return sources::connection_failed(Kind::kOther, valid.error());
  }
  auto route = connection_transport::route_connection(input);
  if (!route) return sources::connection_failed(Kind::kTunnel, route.error());
  auto impl = std::make_unique<MysqlSession::Impl>();
  // Every failure from here drops the tunnel with `impl`.
  impl->tunnel = std::move(route->tunnel);
  std::optional<connection_transport::SshTunnel::Attempt> attempt = std::move(route->attempt);
  const std::string& host = route->host;
  const uint16_t port = route->port;
  auto tunnel_or = [&](MysqlError e) -> std::unexpected<sources::ConnectionFailure> {
    if (impl->tunnel) {
      attempt.reset();
      if (auto ssh = connection_transport::ssh_tunnel_error(*impl->tunnel)) {
        return sources::connection_failed(Kind::kTunnel, *ssh);
      }
    }
    return refusal_of(std::move(e));
  };

  CaFile ca;
  std::optional<std::string> fingerprint;
  if (input.tls) {
    if (auto prepared = ca.prepare(input); !prepared) {
      return sources::connection_failed(Kind::kOther, prepared.error());
    }
    if (impl->tunnel) {
      Preflight pre = verify_through_tunnel(port, input.host, ca);
      if (pre.error) return tunnel_or(std::move(*pre.error));
      fingerprint = std::move(pre.fingerprint);
    }
  }

  MYSQL* raw = mysql_init(nullptr);
  if (!raw) return refusal_of(MysqlError{});
  impl->mysql.reset(raw);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A server may ask the client to upload any file it names (LOAD DATA LOCAL): never allowed.
  unsigned no_local_files = 0;
  mysql_optionsv(raw, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  std::size_t largest_packet = kLargestAnswerPacket;
  mysql_optionsv(raw, MYSQL_OPT_MAX_ALLOWED_PACKET, &largest_packet);
  if (side_timeout_secs > 0) {
    mysql_optionsv(raw, MYSQL_OPT_CONNECT_TIMEOUT, &side_timeout_secs);
    mysql_optionsv(raw, MYSQL_OPT_READ_TIMEOUT, &side_timeout_secs);
    mysql_optionsv(raw, MYSQL_OPT_WRITE_TIMEOUT, &side_timeout_secs);
  }
  if (input.tls) {
    my_bool on = 1;
    mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &on);
    if (ca.file()) mysql_optionsv(raw, MYSQL_OPT_SSL_CA, ca.file());
    mysql_optionsv(raw, MYSQL_OPT_SSL_CAPATH, ca.roots_folder());
    if (fingerprint) {
      // The name was checked above on the same certificate; the client would check 127.0.0.1.
      mysql_optionsv(raw, MARIADB_OPT_TLS_PEER_FP, fingerprint->c_str());
    } else {
      mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
  }
  unsigned long flags = found_rows ? CLIENT_FOUND_ROWS : 0;
  const char* db = input.database.empty() ? nullptr : input.database.c_str();
  MYSQL* connected = mysql_real_connect(raw, host.c_str(), input.user.c_str(),
                                        input.password.c_str(), db, port, nullptr, flags);
  if (!connected) {
    MysqlError e = error_of(raw);
    // The client tells neither what failed in a handshake nor whether it was cut: a check of our
    // own on a connection of its own does. (Through a tunnel the check came first.)
    if (input.tls && !fingerprint && e.kind == MysqlError::Kind::kIo && e.io == MysqlError::IoKind::kTls) {
      Preflight why = verify_server_tls(host, port, input.host, ca);
      if (why.error) {
        e = std::move(*why.error);
      } else {
        e.io = MysqlError::IoKind::kOther;  // our check passed: no certificate to blame
      }
    }
    return tunnel_or(std::move(e));
  }
  return MysqlSession(std::move(impl));
}

// The sql_mode flags under which the server reads a text otherwise than the read-only gate and
// our quoting do (a backslash as a plain character, "..." as a name, || as concatenation), and
// the combined modes that bring them back: every session that may run outside text clears them
// before its first statement, whatever the server's global mode says. The value is worked out
// by the server from the session's own mode, so every other flag stays as the server has it.
constexpr std::string_view kModesReadOtherwise[] = {
    "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "PIPES_AS_CONCAT", "ANSI",
    "DB2",                  "MAXDB",       "MSSQL",           "ORACLE", "POSTGRESQL"};

const std::string& lexing_modes_assignment() {
  static const std::string text = [] {
    std::string modes = "CONCAT(',', @@SESSION.sql_mode, ',')";
    for (std::string_view mode : kModesReadOtherwise) {
      modes = "REPLACE(" + modes + ", '," + std::string(mode) + ",', ',')";
    }
    return "sql_mode = TRIM(BOTH ',' FROM " + modes + ")";
  }();
  return text;
}

// Nothing on success, else the client's error.
std::optional<MysqlError> run_text(MysqlSession& session, std::string_view sql) {
  MYSQL* m = session.impl().mysql.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return session_error_of(m);
  while (true) {
    MYSQL_RES* res = mysql_use_result(m);
    if (res) {
      while (mysql_fetch_row(res)) {
      }
      bool failed = mysql_errno(m) != 0;
      mysql_free_result(res);
      if (failed) return session_error_of(m);
    } else if (mysql_field_count(m) > 0) {
      return session_error_of(m);
    }
    int more = mysql_next_result(m);
    if (more == -1) return std::nullopt;
    if (more > 0) return session_error_of(m);
  }
}

}  // namespace

MysqlConnectOutcome connect_mysql_or_failure(const wire::ConnectionInput& input, bool found_rows) {
  auto session = connect_with(input, found_rows, 0);
  if (!session) return session;
  if (auto pinned = run_text(*session, "SET SESSION " + lexing_modes_assignment())) {
    return refusal_of(std::move(*pinned));
  }
  return session;
}

Result<MysqlSession> connect_mysql(const wire::ConnectionInput& input, bool found_rows) {
  auto session = connect_mysql_or_failure(input, found_rows);
  if (!session) return fail(std::move(session.error().sentence));
  return std::move(*session);
}

namespace {

// A side session (side_timeout > 0) only ever runs the kill and the listing that we build, so it
// keeps the server's sql_mode.
Result<MysqlSession> open_session_with(const wire::ConnectionInput& input, unsigned side_timeout) {
  auto session = connect_with(input, true, side_timeout);
  if (!session) return fail(std::move(session.error().sentence));
  const std::string prologue = side_timeout > 0
                                   ? std::string("SET SESSION innodb_lock_wait_timeout=2")
                                   : "SET SESSION innodb_lock_wait_timeout=2, " + lexing_modes_assignment();
  if (auto set = run_mysql_statement(*session, prologue); !set) return fail(set.error());
  return std::move(*session);
}

}  // namespace

Result<MysqlSession> open_mysql_session(const wire::ConnectionInput& input) {
  return open_session_with(input, 0);
}

Result<void> run_mysql_statement(MysqlSession& session, std::string_view sql) {
  auto r = run_text(session, sql);
  if (r) return sentence_of(std::move(*r));
  return {};
}

std::expected<void, MysqlError> run_mysql_statement_typed(MysqlSession& session,
                                                          std::string_view sql) {
  if (auto r = run_text(session, sql)) return std::unexpected(std::move(*r));
  return {};
}

std::expected<bool, MysqlError> run_mysql_rollback(MysqlSession& session) {
  constexpr std::string_view kNotRolledBack = "1196";
  if (auto r = run_text(session, "ROLLBACK")) return std::unexpected(std::move(*r));
  MYSQL* m = session.impl().mysql.get();
  if (mysql_warning_count(m) == 0) return false;
  constexpr std::string_view kShow = "SHOW WARNINGS";
  if (mysql_real_query(m, kShow.data(), kShow.size()) != 0) return std::unexpected(session_error_of(m));
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m), mysql_free_result);
  if (!res) return std::unexpected(session_error_of(m));
  bool kept = false;
  if (mysql_num_fields(res.get()) >= 2) {
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      if (row[1] && std::string_view(row[1]) == kNotRolledBack) kept = true;
    }
  }
  return kept;
}

// ---- Prepared statements and rows ----------------------------------------------------------

namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResultCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

enum class Slot : std::uint8_t { kInteger, kFloat, kDouble, kTime, kBytes };

struct ColumnSlot {
  Slot slot = Slot::kBytes;
  bool is_unsigned = false;
  bool date_only = false;
  bool time_only = false;
  bool hex = false;  // a binary value written as lower-case hexadecimal
  std::vector<char> bytes;
  int64_t integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  bool outgrown = false;  // a value of the last row did not fit `bytes`
};

constexpr size_t kInitialBytes = 256;
// A text column's buffer grows to the longest value seen, up to this; longer values are fetched
// one by one.
constexpr size_t kLargestBytes = 1 << 20;

Slot slot_for(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR: return Slot::kInteger;
    case MYSQL_TYPE_FLOAT: return Slot::kFloat;
    case MYSQL_TYPE_DOUBLE: return Slot::kDouble;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME: return Slot::kTime;
    default: return Slot::kBytes;
  }
}

// Byte strings of the binary character set (BLOB, BINARY, VARBINARY) and BIT values.
bool is_binary_value(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_BIT: return true;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR: return f.charsetnr == 63;
    default: return false;
  }
}

// Writes the text of a column's value at the end of `out`; false for NULL (nothing written).
bool append_cell(MYSQL_STMT* stmt, ColumnSlot& c, unsigned index, std::optional<MysqlError>& failure,
                 std::string& out) {
  if (c.is_null) return false;
  switch (c.slot) {
    case Slot::kInteger: {
      char digits[24];
      const auto end = c.is_unsigned ? std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(c.integer))
                                     : std::to_chars(digits, digits + sizeof digits, c.integer);
      out.append(digits, end.ptr);
      return true;
    }
    case Slot::kFloat: out += mysql_double_text(c.f, true); return true;
    case Slot::kDouble: out += mysql_double_text(c.d, false); return true;
    case Slot::kTime: {
      const MYSQL_TIME& t = c.time;
      if (c.time_only || t.time_type == MYSQL_TIMESTAMP_TIME) {
        append_mysql_time_text(out, t.neg != 0, t.day, t.hour, t.minute, t.second, t.second_part);
      } else {
        append_mysql_datetime_text(out, c.date_only, t.year, t.month, t.day, t.hour, t.minute, t.second,
                                   t.second_part);
      }
      return true;
    }
    case Slot::kBytes: {
      std::string whole;
      std::string_view value(c.bytes.data(), std::min<size_t>(c.length, c.bytes.size()));
      if (c.length > c.bytes.size()) {
        // A value is never cut: fetch it whole when it did not fit the buffer; the buffer grows
        // for the rows to come.
        c.outgrown = true;
        whole.assign(c.length, '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        unsigned long got = 0;
        b.length = &got;
        if (mysql_stmt_fetch_column(stmt, &b, index, 0) != 0) {
          failure = session_error_of(stmt);
          return false;
        }
        whole.resize(std::min<size_t>(got, whole.size()));
        value = whole;
      }
      if (c.hex) {
        out += sources::lower_hex(value);
      } else if (wire::is_well_formed_utf8(value)) {
        out.append(value);  // nearly always: the bytes go straight across
      } else {
        out += mysql_utf8_lossy(value);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Whether the server is MariaDB, which runs a statement's prepare and execute sent together and
// takes arrays of rows: a MySQL server says CLIENT_MYSQL; a MariaDB server names the array
// commands among its own capabilities.
bool takes_execute_direct(MYSQL* m) {
  if (!m) return false;
  unsigned long caps = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0 ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  return (caps & CLIENT_MYSQL) == 0 && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

// `direct`: the prepare and the execute go out together and are answered together, with one
// value bound per marker of `values` (the text must hold as many markers); otherwise the prepare
// is answered first and markers beyond `values` are bound as NULL.
std::expected<void, MysqlError> prepare_and_execute(MYSQL_STMT* stmt, std::string_view sql,
                                                    const std::vector<MysqlValue>& values, bool direct) {
  unsigned long param_count = values.size();
  if (direct) {
    unsigned int prebound = static_cast<unsigned int>(values.size());
    if (prebound > 0 && mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &prebound) != 0) {
      return std::unexpected(session_error_of(stmt));
    }
  } else {
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      return std::unexpected(session_error_of(stmt));
    }
    param_count = mysql_stmt_param_count(stmt);
  }
  std::vector<MYSQL_BIND> params(param_count);
  std::vector<my_bool> nulls(param_count, 0);
  std::vector<unsigned long> lengths(param_count, 0);
  std::vector<MysqlValue> held(values);
  for (unsigned long i = 0; i < param_count; ++i) {
    MYSQL_BIND& b = params[i];
    if (i >= held.size()) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    MysqlValue& v = held[i];
    switch (v.kind) {
      case MysqlValue::Kind::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
      case MysqlValue::Kind::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.text.data();
        lengths[i] = v.text.size();
        b.buffer_length = v.text.size();
        b.length = &lengths[i];
        break;
      case MysqlValue::Kind::kSigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &v.i;
        break;
      case MysqlValue::Kind::kUnsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &v.u;
        b.is_unsigned = 1;
        break;
      case MysqlValue::Kind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &v.d;
        break;
    }
  }
  if (param_count > 0 && mysql_stmt_bind_param(stmt, params.data()) != 0) {
    return std::unexpected(session_error_of(stmt));
  }
  const int executed = direct ? mariadb_stmt_execute_direct(stmt, sql.data(), sql.size()) : mysql_stmt_execute(stmt);
  if (executed != 0) return std::unexpected(session_error_of(stmt));
  return {};
}

// The result columns of a statement bound to their slots, and each fetched row taken from them.
struct RowBinding {
  std::vector<wire::Column> columns;
  std::vector<ColumnSlot> slots;
  std::vector<MYSQL_BIND> binds;
};

std::optional<MysqlError> bind_result_columns(MYSQL_STMT* stmt, MYSQL_RES* meta, bool binary_hex,
                                              RowBinding& out) {
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.slots.assign(n, ColumnSlot{});
  out.binds.assign(n, MYSQL_BIND{});
  out.columns.clear();
  for (unsigned i = 0; i < n; ++i) {
    wire::Column col;
    col.name = mysql_utf8_lossy(std::string_view(fields[i].name, fields[i].name_length));
    col.key = "c" + std::to_string(i);
    col.data_type = mysql_data_type(fields[i].type);
    ColumnSlot& s = out.slots[i];
    s.slot = slot_for(fields[i].type);
    s.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    s.date_only = col.data_type == "date";
    s.time_only = fields[i].type == MYSQL_TYPE_TIME;
    s.hex = binary_hex && is_binary_value(fields[i]);
    MYSQL_BIND& b = out.binds[i];
    b.is_null = &s.is_null;
    b.length = &s.length;
    b.error = &s.error;
    switch (s.slot) {
      case Slot::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.integer;
        b.is_unsigned = s.is_unsigned;
        break;
      case Slot::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Slot::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Slot::kTime:
        b.buffer_type = fields[i].type;
        b.buffer = &s.time;
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case Slot::kBytes:
        s.bytes.resize(kInitialBytes);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.bytes.data();
        b.buffer_length = s.bytes.size();
        break;
    }
    out.columns.push_back(std::move(col));
  }
  if (mysql_stmt_bind_result(stmt, out.binds.data()) != 0) return session_error_of(stmt);
  return std::nullopt;
}

// The cells of the row just fetched, each handed to write_cell(index, failure); a text column
// whose value outgrew its buffer gets a larger one for the rows to come.
template <class WriteCell>
std::optional<MysqlError> take_cells(MYSQL_STMT* stmt, RowBinding& b, WriteCell&& write_cell) {
  const unsigned n = static_cast<unsigned>(b.slots.size());
  std::optional<MysqlError> failure;
  bool rebind = false;
  for (unsigned i = 0; i < n; ++i) {
    write_cell(i, failure);
    if (failure) return failure;
    ColumnSlot& s = b.slots[i];
    if (s.outgrown) {
      s.outgrown = false;
      if (s.bytes.size() < kLargestBytes) {
        s.bytes.resize(std::min(std::max<size_t>(s.length, s.bytes.size() * 2), kLargestBytes));
        b.binds[i].buffer = s.bytes.data();
        b.binds[i].buffer_length = s.bytes.size();
        rebind = true;
      }
    }
  }
  if (rebind && mysql_stmt_bind_result(stmt, b.binds.data()) != 0) return session_error_of(stmt);
  return std::nullopt;
}

// The row just fetched, a string per cell.
std::optional<MysqlError> take_row(MYSQL_STMT* stmt, RowBinding& b, wire::Row& row) {
  row.clear();
  row.reserve(b.slots.size());
  return take_cells(stmt, b, [&](unsigned i, std::optional<MysqlError>& failure) {
    std::string text;
    if (append_cell(stmt, b.slots[i], i, failure, text)) {
      row.emplace_back(std::move(text));
    } else {
      row.emplace_back(std::nullopt);
    }
  });
}

// The largest packet of a row whose cells' text fits `max_bytes`: a row's packet holds its header
// byte, the null bitmap and per column at most 9 bytes beyond the column's text (a length prefix,
// or an integer's or a double's 8 binary bytes where its text may be a single digit).
unsigned long largest_keepable_row_packet(uint64_t max_bytes, std::size_t columns) {
  const uint64_t overhead = 1 + (columns + 9) / 8 + 9 * static_cast<uint64_t>(columns);
  const uint64_t largest = max_bytes > UINT64_MAX - overhead ? UINT64_MAX : max_bytes + overhead;
  return static_cast<unsigned long>(std::min<uint64_t>(largest, ULONG_MAX));
}

// The fewest bytes the text of the row just fetched can take, from its values' lengths alone: a
// value's text is at least as long as its bytes (twice as long in hexadecimal), and a NULL counts
// 4 as in sources::row_bytes. A row over what is left of a bound is dropped before its values are
// copied out of the client's buffer.
uint64_t least_row_text_bytes(const RowBinding& b) {
  uint64_t n = 0;
  for (const ColumnSlot& s : b.slots) {
    const uint64_t least = s.is_null ? 4 : s.slot != Slot::kBytes ? 0 : s.hex ? 2 * uint64_t{s.length} : s.length;
    n = least > UINT64_MAX - n ? UINT64_MAX : n + least;
  }
  return n;
}

// Whether a fetch failed because the client refused a row's packet as larger than its bound. The
// client then closes the connection and reports a lost connection; only its mark of a packet it
// would not make room for (1, where a failed read or write marks 2) tells the refusal apart.
bool row_packet_refused(MYSQL* m) { return m->net.error == 1; }

// The rows of an executed statement, within the bounds.
// With `packed`, the rows are written once into the result's table (`cells`) instead of a string
// per cell. Without `drain_truncated` the connection ends with a truncated read, so a row that
// could never be kept is refused by its packet's size before any of it is read: the client would
// otherwise take a value of hundreds of MiB into its buffer, and then copy it twice on its way to
// the size check (the client's closing of the connection ends the read).
std::expected<wire::QueryResult, MysqlFailure> read_rows(MysqlSession& session, StmtPtr stmt,
                                                         runtime::SteadyTime start, uint64_t max_rows,
                                                         uint64_t max_bytes, bool drain_truncated, bool packed) {
  MYSQL* m = session.impl().mysql.get();
  wire::QueryResult result;
  std::unique_ptr<MYSQL_RES, ResultCloser> meta(mysql_stmt_result_metadata(stmt.get()));
  uint64_t kept = 0;
  if (meta) {
    RowBinding binding;
    if (auto e = bind_result_columns(stmt.get(), meta.get(), false, binding)) return failure_of(std::move(*e));
    result.columns = binding.columns;
    const bool bounded_packets = !drain_truncated;
    if (bounded_packets) {
      // The client refuses a packet of this size or more.
      const unsigned long bound = largest_keepable_row_packet(max_bytes, binding.slots.size());
      m->net.max_packet_size = std::min(m->net.max_packet_size, bound == ULONG_MAX ? bound : bound + 1);
    }
    // A failed fetch: a row refused by its packet's size ends the result as truncated.
    auto refused = [&](int rc) { return rc == 1 && bounded_packets && row_packet_refused(m); };
    if (packed) {
      // Each cell goes from its bound buffer into the result's table; the writer keeps the row
      // or takes it back by the caps.
      sources::BoundedCellWriter out(result, binding.slots.size(), max_rows, max_bytes);
      std::string cell;
      while (true) {
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        if (refused(rc)) {
          result.truncated = true;
          break;
        }
        if (rc == 1) return failure_of(session_error_of(stmt.get()));
        if (!out.room_for_row()) break;
        if (auto e = take_cells(stmt.get(), binding, [&](unsigned i, std::optional<MysqlError>& failure) {
              cell.clear();
              if (append_cell(stmt.get(), binding.slots[i], i, failure, cell)) {
                out.add(cell);
              } else {
                out.add_null();
              }
            })) {
          return failure_of(std::move(*e));
        }
        if (!out.end_row()) break;
      }
      out.finish();
      kept = result.returned_rows;
      if (kept == 0) result.cells.reset();  // a result without rows keeps no table
    } else {
      uint64_t total = 0;
      wire::Row row;
      while (true) {
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        if (refused(rc)) {
          result.truncated = true;
          break;
        }
        if (rc == 1) return failure_of(session_error_of(stmt.get()));
        // A row that cannot be kept is not copied: a value of hundreds of MiB would otherwise be
        // held twice more beside the client's buffer before the bound drops it.
        if (kept >= max_rows || least_row_text_bytes(binding) > max_bytes - total) {
          result.truncated = true;
          break;
        }
        if (auto e = take_row(stmt.get(), binding, row)) return failure_of(std::move(*e));
        const uint64_t size = sources::row_bytes(row);
        uint64_t sum = total + size < total ? UINT64_MAX : total + size;
        if (sum > max_bytes) {
          result.truncated = true;
          break;
        }
        total = sum;
        ++kept;
        result.rows.push_back(std::move(row));
      }
      result.result_bytes = total;
    }
  }
  my_ulonglong affected = mysql_stmt_affected_rows(stmt.get());
  result.affected_rows = std::to_string(affected == static_cast<my_ulonglong>(~0ULL) ? 0 : affected);
  result.returned_rows = kept;
  if (result.truncated && !drain_truncated) {
    // Closing the statement would read the rest first; shut the socket so nothing is read.
    int fd = static_cast<int>(mysql_get_socket(m));
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    stmt.reset();
    result.duration_ms = wire::duration_ms_since(start);
    return result;
  }

  // What the statement still sends: the rest of this result and any further result sets.
  if (mysql_stmt_free_result(stmt.get()) != 0) return failure_of(session_error_of(stmt.get()));
  while (true) {
    int more = mysql_stmt_next_result(stmt.get());
    if (more == -1) break;
    if (more > 0) return failure_of(session_error_of(stmt.get()));
    if (mysql_stmt_field_count(stmt.get()) > 0) {
      if (mysql_stmt_store_result(stmt.get()) != 0) return failure_of(session_error_of(stmt.get()));
      mysql_stmt_free_result(stmt.get());
    }
  }
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

std::expected<wire::QueryResult, MysqlFailure> collect_rows(MysqlSession& session, std::string_view sql,
                                                            const std::vector<MysqlValue>& values,
                                                            uint64_t max_rows, uint64_t max_bytes,
                                                            bool drain_truncated, bool packed = false) {
  const runtime::SteadyTime start = runtime::steady_now();
  MYSQL* m = session.impl().mysql.get();
  StmtPtr stmt(mysql_stmt_init(m));
  if (!stmt) return failure_of(session_error_of(m));
  // A statement is prepared and executed in one round trip (the server runs the execute on the
  // statement just prepared; a server without that answers prepare, then execute): texts without
  // parameters, and on a MariaDB server the system's statements with their values (values bound
  // before the prepare are MariaDB's form; a MySQL server keeps the two steps for those). A text
  // without values that holds a `?` anywhere keeps the two steps, whose placeholders are bound as
  // NULL.
  const bool direct = values.empty() ? sql.find('?') == std::string_view::npos : takes_execute_direct(m);
  if (auto prepared = prepare_and_execute(stmt.get(), sql, values, direct); !prepared) {
    return failure_of(std::move(prepared.error()));
  }
  return read_rows(session, std::move(stmt), start, max_rows, max_bytes, drain_truncated, packed);
}

}  // namespace

Result<wire::QueryResult> collect_mysql_rows(MysqlSession& session, std::string_view sql,
                                             const std::vector<MysqlValue>& values,
                                             uint64_t max_rows, uint64_t max_bytes) {
  auto rows = collect_rows(session, sql, values, max_rows, max_bytes, true);
  if (!rows) return fail(std::move(rows.error().sentence));
  return std::move(*rows);
}

std::expected<wire::QueryResult, MysqlFailure> collect_mysql_rows_typed(MysqlSession& session,
                                                                        std::string_view sql,
                                                                        const std::vector<MysqlValue>& values,
                                                                        uint64_t max_rows, uint64_t max_bytes) {
  return collect_rows(session, sql, values, max_rows, max_bytes, true);
}

sources::EngineResult<wire::QueryResult> collect_mysql_rows_undrained(MysqlSession& session,
                                                                      std::string_view sql, uint64_t max_rows,
                                                                      uint64_t max_bytes, bool packed) {
  auto rows = collect_rows(session, sql, {}, max_rows, max_bytes, false, packed);
  if (!rows) {
    return std::unexpected(
        sources::EngineFailure{std::move(rows.error().sentence), std::move(rows.error().code)});
  }
  return std::move(*rows);
}

Result<wire::QueryResult> mysql_query_rows(MysqlSession& session, std::string_view sql,
                                           const std::vector<std::optional<std::string>>& params,
                                           uint64_t max_rows, uint64_t max_bytes) {
  std::vector<MysqlValue> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? MysqlValue::of_text(*p) : MysqlValue::null());
  return collect_mysql_rows(session, sql, values, max_rows, max_bytes);
}

// ---- A result read row by row ----------------------------------------------------------------

struct MysqlRowStream::Impl {
  MYSQL* mysql = nullptr;
  StmtPtr stmt;
  std::unique_ptr<MYSQL_RES, ResultCloser> meta;
  RowBinding binding;
  MysqlRowBounds bounds;
  bool finished = false;
  ~Impl() {
    // Closing a statement with rows still unread would read all of them first: the socket is
    // shut down instead, and the session can then only be dropped.
    if (!finished && stmt && mysql) {
      int fd = static_cast<int>(mysql_get_socket(mysql));
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
};

MysqlRowStream::MysqlRowStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MysqlRowStream::MysqlRowStream(MysqlRowStream&&) noexcept = default;
MysqlRowStream& MysqlRowStream::operator=(MysqlRowStream&&) noexcept = default;
MysqlRowStream::~MysqlRowStream() = default;

const std::vector<wire::Column>& MysqlRowStream::columns() const { return impl_->binding.columns; }

std::expected<MysqlRowStream::Next, MysqlError> MysqlRowStream::next(wire::Row& row) {
  if (!impl_->meta) return Next::kEnd;
  const int rc = mysql_stmt_fetch(impl_->stmt.get());
  if (rc == MYSQL_NO_DATA) return Next::kEnd;
  if (rc == 1 && row_packet_refused(impl_->mysql)) return Next::kPacketOverBound;
  if (rc == 1) return std::unexpected(session_error_of(impl_->stmt.get()));
  // A value's text is at least as long as its bytes (twice as long in hexadecimal): one that
  // cannot fit is not copied out of the client's buffer.
  for (const ColumnSlot& c : impl_->binding.slots) {
    if (c.is_null || c.slot != Slot::kBytes) continue;
    const uint64_t least = c.hex ? 2 * uint64_t{c.length} : c.length;
    if (least > impl_->bounds.value_bytes) return Next::kValueOverBound;
  }
  if (auto e = take_row(impl_->stmt.get(), impl_->binding, row)) return std::unexpected(std::move(*e));
  return Next::kRow;
}

std::expected<void, MysqlError> MysqlRowStream::finish() {
  MYSQL_STMT* stmt = impl_->stmt.get();
  if (mysql_stmt_free_result(stmt) != 0) return std::unexpected(session_error_of(stmt));
  while (true) {
    const int more = mysql_stmt_next_result(stmt);
    if (more == -1) break;
    if (more > 0) return std::unexpected(session_error_of(stmt));
    if (mysql_stmt_field_count(stmt) > 0) {
      if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(session_error_of(stmt));
      mysql_stmt_free_result(stmt);
    }
  }
  impl_->finished = true;
  impl_->stmt.reset();
  return {};
}

std::expected<MysqlRowStream, MysqlError> stream_mysql_rows(MysqlSession& session, std::string_view sql,
                                                            MysqlRowBounds bounds) {
  auto impl = std::make_unique<MysqlRowStream::Impl>();
  impl->mysql = session.impl().mysql.get();
  impl->bounds = bounds;
  impl->stmt.reset(mysql_stmt_init(impl->mysql));
  if (!impl->stmt) return std::unexpected(session_error_of(impl->mysql));
  if (auto run = prepare_and_execute(impl->stmt.get(), sql, {}, /*direct=*/false); !run) {
    impl->finished = true;
    return std::unexpected(std::move(run.error()));
  }
  impl->meta.reset(mysql_stmt_result_metadata(impl->stmt.get()));
  if (impl->meta) {
    if (auto e = bind_result_columns(impl->stmt.get(), impl->meta.get(), true, impl->binding)) {
      return std::unexpected(std::move(*e));
    }
    // The client refuses a packet of this size or more.
    const unsigned long bound = largest_keepable_row_packet(bounds.row_bytes, impl->binding.slots.size());
    NET& net = impl->mysql->net;
    net.max_packet_size = std::min(net.max_packet_size, bound == ULONG_MAX ? bound : bound + 1);
  }
  return MysqlRowStream(std::move(impl));
}

// ---- A statement prepared once ---------------------------------------------------------------

struct MysqlPreparedStatement::Impl {
  StmtPtr stmt;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  // The column-wise arrays of execute_rows, kept for the next batch.
  std::vector<char*> row_values;
  std::vector<unsigned long> row_lengths;
  std::vector<char> row_indicators;
};

MysqlPreparedStatement::MysqlPreparedStatement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MysqlPreparedStatement::MysqlPreparedStatement(MysqlPreparedStatement&&) noexcept = default;
MysqlPreparedStatement& MysqlPreparedStatement::operator=(MysqlPreparedStatement&&) noexcept = default;
MysqlPreparedStatement::~MysqlPreparedStatement() = default;

std::expected<MysqlPreparedStatement, MysqlFailure> prepare_mysql_statement(MysqlSession& session,
                                                                           std::string_view sql) {
  MYSQL* m = session.impl().mysql.get();
  auto impl = std::make_unique<MysqlPreparedStatement::Impl>();
  impl->stmt.reset(mysql_stmt_init(m));
  if (!impl->stmt) return failure_of(session_error_of(m));
  if (mysql_stmt_prepare(impl->stmt.get(), sql.data(), sql.size()) != 0) {
    return failure_of(session_error_of(impl->stmt.get()));
  }
  const unsigned long count = mysql_stmt_param_count(impl->stmt.get());
  impl->binds.resize(count);
  impl->lengths.resize(count);
  return MysqlPreparedStatement(std::move(impl));
}

namespace {

// The affected-row count of an executed statement. A statement that returns rows is not what
// these run; what it sends is read and dropped.
std::expected<uint64_t, MysqlFailure> affected_rows_of(MYSQL_STMT* stmt) {
  const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0) return failure_of(session_error_of(stmt));
    mysql_stmt_free_result(stmt);
  }
  return affected == static_cast<my_ulonglong>(~0ULL) ? 0 : static_cast<uint64_t>(affected);
}

}  // namespace

std::expected<uint64_t, MysqlFailure> MysqlPreparedStatement::execute(const std::vector<const std::string*>& values) {
  MYSQL_STMT* stmt = impl_->stmt.get();
  for (size_t i = 0; i < impl_->binds.size(); ++i) {
    MYSQL_BIND& b = impl_->binds[i];
    b = MYSQL_BIND{};
    const std::string* v = i < values.size() ? values[i] : nullptr;
    if (!v) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(v->data());
    b.buffer_length = v->size();
    impl_->lengths[i] = v->size();
    b.length = &impl_->lengths[i];
  }
  if (!impl_->binds.empty() && mysql_stmt_bind_param(stmt, impl_->binds.data()) != 0) {
    return failure_of(session_error_of(stmt));
  }
  if (mysql_stmt_execute(stmt) != 0) return failure_of(session_error_of(stmt));
  return affected_rows_of(stmt);
}

bool MysqlPreparedStatement::runs_rows_at_once() const {
  return takes_execute_direct(impl_->stmt ? impl_->stmt->mysql : nullptr);
}

std::expected<uint64_t, MysqlFailure> MysqlPreparedStatement::execute_rows(
    const std::vector<const std::string*>& values, size_t rows) {
  MYSQL_STMT* stmt = impl_->stmt.get();
  const size_t columns = impl_->binds.size();
  if (columns == 0 || rows == 0 || values.size() != columns * rows) {
    MysqlError e;
    e.kind = MysqlError::Kind::kDriver;
    return failure_of(session_error_of(e));
  }
  // The client sends the rows column by column: each marker binds an array of `rows` values.
  impl_->row_values.resize(columns * rows);
  impl_->row_lengths.resize(columns * rows);
  impl_->row_indicators.resize(columns * rows);
  for (size_t c = 0; c < columns; ++c) {
    for (size_t r = 0; r < rows; ++r) {
      const std::string* v = values[r * columns + c];
      const size_t at = c * rows + r;
      impl_->row_values[at] = v ? const_cast<char*>(v->data()) : nullptr;
      impl_->row_lengths[at] = v ? v->size() : 0;
      impl_->row_indicators[at] = v ? STMT_INDICATOR_NONE : STMT_INDICATOR_NULL;
    }
    MYSQL_BIND& b = impl_->binds[c];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = &impl_->row_values[c * rows];
    b.length = &impl_->row_lengths[c * rows];
    b.u.indicator = &impl_->row_indicators[c * rows];
  }
  unsigned int size = static_cast<unsigned int>(rows);
  unsigned int one_row = 0;
  // The array size goes back to none whatever happens, so that execute() binds single values.
  struct Single {
    MYSQL_STMT* stmt;
    unsigned int* none;
    ~Single() { (void)mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, none); }
  } single{stmt, &one_row};
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
      mysql_stmt_bind_param(stmt, impl_->binds.data()) != 0) {
    return failure_of(session_error_of(stmt));
  }
  if (mysql_stmt_execute(stmt) != 0) return failure_of(session_error_of(stmt));
  return affected_rows_of(stmt);
}

// ---- Kills ---------------------------------------------------------------------------------

bool wait_for_mysql_connection_end(const wire::ConnectionInput& input, uint32_t connection_id,
                                   runtime::SteadyTime until) {
  auto side = open_session_with(input, kSideSessionTimeoutSecs);
  if (!side) return false;
  // An account sees its own connections in the list, the import's among them.
  const std::string sql =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(connection_id);
  while (true) {
    auto listed = collect_mysql_rows(*side, sql, {}, 1, 64);
    if (!listed || listed->rows.empty() || !listed->rows[0][0]) return false;
    if (*listed->rows[0][0] == "0") return true;
    if (runtime::steady_now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Result<void> kill_mysql_query(const wire::ConnectionInput& input, uint32_t connection_id) {
  auto side = open_session_with(input, kSideSessionTimeoutSecs);
  if (!side) return fail(side.error());
  auto r = run_text(*side, "KILL CONNECTION " + std::to_string(connection_id));
  if (!r) return {};
  if (r->kind == MysqlError::Kind::kServer && r->code == kUnknownThread) return {};
  return sentence_of(std::move(*r));
}

}  // namespace tessary::mysql
