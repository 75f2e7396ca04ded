// Opening SQL Server sessions over db-lib, batches and parameterised reads on them.
#include "sources/sqlserver/sqlserver_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sybfront.h>
#include <sybdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "connection_transport/connection_transport.hpp"
#include "sources/socket_io.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/trust_files.hpp"

namespace tessary::sqlserver {

namespace {

// Text parameters travel as nvarchar(max): db-lib sends SYBNTEXT on TDS 7.2 and later as a
// partially length-prefixed nvarchar(max), so a value of any length arrives whole, where its
// nvarchar(n) form (XSYBNVARCHAR) cuts a value at 8,000 bytes, 4,000 UTF-16 units.
constexpr int kUnicodeText = SYBNTEXT;
constexpr int kBinaryValue = SYBIMAGE;  // likewise varbinary(max), where SYBVARBINARY stops at 8,000 bytes
constexpr std::string_view kPrologue = "SET LOCK_TIMEOUT 2000; SET XACT_ABORT ON";
constexpr std::string_view kMarkerColumn = "__tessary_affected_rows";

// ---- What db-lib reports, per calling thread --------------------------------------------------
//
// db-lib reports through two process-wide handlers that run on the thread of the call that
// failed; each call here installs a collector for its thread for as long as it runs.

struct Collector {
  std::optional<SqlserverError> server;  // the first server error (severity above 10)
  int first_error = 0;                   // the first db-lib error number
  int first_os_error = 0;
};
thread_local Collector* t_collector = nullptr;

class Collecting {
 public:
  Collecting() : previous_(t_collector) { t_collector = &c_; }
  ~Collecting() { t_collector = previous_; }
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;
  Collector& operator*() { return c_; }
  Collector* operator->() { return &c_; }

 private:
  Collector c_;
  Collector* previous_;
};

int on_error(DBPROCESS*, int, int dberr, int oserr, char*, char*) {
  if (Collector* c = t_collector; c && c->first_error == 0 && dberr != SYBESMSG) {
    c->first_error = dberr;
    c->first_os_error = oserr;
  }
  return INT_CANCEL;
}

int on_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  if (Collector* c = t_collector; c && severity > 10 && !c->server) {
    c->server = SqlserverError{SqlserverError::Kind::kServer, static_cast<uint32_t>(number), text ? text : ""};
  }
  return 0;
}

SqlserverError error_of(const Collector& c) {
  if (c.server) return *c.server;
  return SqlserverError{};
}

// ---- The client's configuration and trust files ----------------------------------------------

// The client's configuration: one file in a private folder of this process, named to db-lib
// once. Each distinct section (host, port, encryption, trust) is written once and kept for the
// opens that follow with the same settings; a section no open uses is dropped only when many have
// gathered. Every change rewrites the file whole under a temporary name renamed over it, so an
// open reading it never sees half a file.
class ClientConfig {
 public:
  static ClientConfig& instance() {
    static ClientConfig* config = new ClientConfig();
    return *config;
  }
  bool ready() const { return !path_.empty(); }

  // The name of the section with `body`, held until release(); written when it is new.
  std::optional<std::string> hold(const std::string& body) {
    std::lock_guard lock(mu_);
    if (auto it = by_body_.find(body); it != by_body_.end()) {
      if (sections_[it->second].users++ == 0) --idle_;
      return it->second;
    }
    const std::string name = "tessary" + std::to_string(++counter_);
    sections_[name] = Section{body, 1};
    by_body_[body] = name;
    if (idle_ > kMaxIdleSections) drop_idle();
    if (!rewrite()) {
      sections_.erase(name);
      by_body_.erase(body);
      return std::nullopt;
    }
    return name;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = sections_.find(name);
    if (it != sections_.end() && --it->second.users == 0) ++idle_;
  }

 private:
  static constexpr size_t kMaxIdleSections = 64;
  struct Section {
    std::string body;
    uint64_t users = 0;
  };

  ClientConfig() {
    dbinit();
    dberrhandle(on_error);
    dbmsghandle(on_message);
    dbsetversion(DBVERSION_100);
    const std::string folder = sources::make_private_folder("tessary-tds");
    if (folder.empty()) return;
    folder_ = folder;
    const std::string path = folder_ + "/freetds.conf";
    if (!sources::write_private_file(path, "")) return;
    path_ = path;
    dbsetifile(path_.data());
  }
  void drop_idle() {
    for (auto it = sections_.begin(); it != sections_.end();) {
      if (it->second.users == 0) {
        by_body_.erase(it->second.body);
        it = sections_.erase(it);
      } else {
        ++it;
      }
    }
    idle_ = 0;
  }
  bool rewrite() {
    std::string text;
    for (const auto& [name, section] : sections_) text += "[" + name + "]\n" + section.body;
    const std::string tmp = folder_ + "/freetds.conf." + std::to_string(counter_) + ".tmp";
    ::unlink(tmp.c_str());
    if (!sources::write_private_file(tmp, text)) return false;
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::string folder_;
  std::string path_;
  std::map<std::string, Section> sections_;
  std::map<std::string, std::string> by_body_;
  size_t idle_ = 0;
  uint64_t counter_ = 0;
};

// One held section, released when the open has ended.
class HeldSection {
 public:
  explicit HeldSection(std::string name) : name_(std::move(name)) {}
  HeldSection(const HeldSection&) = delete;
  HeldSection& operator=(const HeldSection&) = delete;
  ~HeldSection() { ClientConfig::instance().release(name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A host name or address as it may stand in the configuration file: nothing that could end the
// value or start a comment or a section.
bool host_is_plain(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// ---- A TLS handshake of our own ----------------------------------------------------------------
//
// Through SSH, db-lib dials the tunnel's end on 127.0.0.1 and would check the certificate against
// that name. So the TLS handshake is first made here on a connection of our own through the same
// tunnel (inside pre-login packets, as the protocol carries it), with the chain and the configured
// host verified by OpenSSL; the session's own connection then trusts only that very certificate.
// The same handshake tells, after db-lib's own failed, what failed in it.

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using sources::recv_all;
using sources::send_all;

// Sends `payload` as pre-login packets.
bool send_prelogin(int fd, const std::string& payload) {
  constexpr size_t kMax = 4096 - 8;
  size_t off = 0;
  unsigned char id = 1;
  do {
    const size_t n = std::min(kMax, payload.size() - off);
    const size_t len = n + 8;
    unsigned char h[8] = {0x12, static_cast<unsigned char>(off + n >= payload.size() ? 1 : 0),
                          static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF), 0, 0, id++, 0};
    if (!send_all(fd, h, 8) || !send_all(fd, reinterpret_cast<const unsigned char*>(payload.data()) + off, n)) return false;
    off += n;
  } while (off < payload.size());
  return true;
}

// Reads one packet; its payload, and whether it ended the message.
std::optional<std::pair<std::string, bool>> recv_packet(int fd) {
  unsigned char h[8];
  if (!recv_all(fd, h, 8)) return std::nullopt;
  const size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
  if (len < 8) return std::nullopt;
  std::string payload(len - 8, '\0');
  if (!payload.empty() && !recv_all(fd, reinterpret_cast<unsigned char*>(payload.data()), payload.size())) {
    return std::nullopt;
  }
  return std::make_pair(std::move(payload), (h[1] & 1) != 0);
}

// The verified server certificate as PEM, or the failure: kTls with the TLS library's verdict when
// the certificate did not verify, kOther when the exchange broke (a handshake cut midway among
// them). Made on a connection of its own to `connect_host`:`port`, checked against `host`; it also
// tells why db-lib's own handshake failed, which db-lib does not say.
std::expected<std::string, SqlserverError> verify_server_tls(const std::string& connect_host, uint16_t port,
                                                             const std::string& host, const std::string* ca_file) {
  const SqlserverError broken{};
  const SqlserverError untrusted{SqlserverError::Kind::kTls, 0, {}};
  Fd fd{sources::connect_bounded(connect_host, port, std::chrono::seconds(10))};
  if (fd.fd < 0) return std::unexpected(broken);
  // VERSION and ENCRYPTION (on), then the terminator.
  const std::string prelogin("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0B\x00\x00\x00\x00\x00\x01", 18);
  if (!send_prelogin(fd.fd, prelogin)) return std::unexpected(broken);
  std::string answer;
  for (;;) {
    auto packet = recv_packet(fd.fd);
    if (!packet) return std::unexpected(broken);
    answer += packet->first;
    if (packet->second) break;
  }
  int encryption = -1;
  for (size_t off = 0; off + 5 <= answer.size() && static_cast<unsigned char>(answer[off]) != 0xFF; off += 5) {
    const size_t at = (static_cast<unsigned char>(answer[off + 1]) << 8) | static_cast<unsigned char>(answer[off + 2]);
    if (answer[off] == 1 && at < answer.size()) encryption = static_cast<unsigned char>(answer[at]);
  }
  if (encryption != 1 && encryption != 3) return std::unexpected(untrusted);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(broken);
  const int loaded = ca_file ? SSL_CTX_load_verify_locations(ctx.get(), ca_file->c_str(), nullptr)
                             : SSL_CTX_set_default_verify_paths(ctx.get());
  if (loaded != 1) return std::unexpected(broken);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return std::unexpected(broken);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return std::unexpected(broken);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return std::unexpected(broken);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(broken);
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  for (int rounds = 0; rounds < 64; ++rounds) {
    const int r = SSL_do_handshake(ssl.get());
    std::string flight;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) flight.append(buf, static_cast<size_t>(n));
    if (!flight.empty() && !send_prelogin(fd.fd, flight)) return std::unexpected(broken);
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      const long verdict = SSL_get_verify_result(ssl.get());
      if (verdict == X509_V_OK) return std::unexpected(broken);
      SqlserverError refused = untrusted;
      refused.tls_verify_result = verdict;
      return std::unexpected(refused);
    }
    auto packet = recv_packet(fd.fd);
    if (!packet) return std::unexpected(broken);
    BIO_write(in, packet->first.data(), static_cast<int>(packet->first.size()));
  }
  if (!SSL_is_init_finished(ssl.get()) || SSL_get_verify_result(ssl.get()) != X509_V_OK) return std::unexpected(untrusted);
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  if (!cert) return std::unexpected(untrusted);
  BIO* pem = BIO_new(BIO_s_mem());
  std::string text;
  if (pem && PEM_write_bio_X509(pem, cert) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(pem, &data);
    if (len > 0) text.assign(data, static_cast<size_t>(len));
  }
  BIO_free(pem);
  X509_free(cert);
  if (text.empty()) return std::unexpected(broken);
  return text;
}

struct SocketState {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
};

}  // namespace

// ---- The session -----------------------------------------------------------------------------

struct SqlserverSession::Impl {
  DBPROCESS* proc = nullptr;
  std::shared_ptr<SocketState> socket = std::make_shared<SocketState>();
  std::optional<connection_transport::SshTunnel> tunnel;

  ~Impl() {
    {
      std::lock_guard lock(socket->mu);
      socket->closed = true;
    }
    if (proc) {
      Collecting quiet;
      dbclose(proc);
    }
    tunnel.reset();
  }
};

SqlserverSession::SqlserverSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqlserverSession::SqlserverSession(SqlserverSession&&) noexcept = default;
SqlserverSession& SqlserverSession::operator=(SqlserverSession&&) noexcept = default;
SqlserverSession::~SqlserverSession() = default;

std::function<void()> SqlserverSession::remote_shutdown() const {
  std::weak_ptr<SocketState> weak = impl_->socket;
  return [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->closed && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  };
}

namespace {

// Why a connection could not be opened, by the server's message number or the client's error.
sources::ConnectionFailureKind connection_failure_kind(const SqlserverError& error) {
  using Kind = sources::ConnectionFailureKind;
  if (error.kind == SqlserverError::Kind::kTls) return Kind::kTlsCertificate;
  if (error.kind != SqlserverError::Kind::kServer) return Kind::kOther;
  switch (error.number) {
    case 18456: return Kind::kLogin;      // login failed for the user
    case 4060: return Kind::kNoDatabase;  // cannot open the database the login requested
    default: return Kind::kOther;
  }
}

// A connect that never reached the server: by db-lib's error and the system's errno with it.
sources::ConnectionFailureKind unreachable_kind(int dberr, int oserr) {
  using Kind = sources::ConnectionFailureKind;
  if (dberr == SYBEUHST) return Kind::kNotFound;
  return sources::connect_errno_kind(oserr);
}

}  // namespace

std::expected<SqlserverSession, sources::ConnectionFailure> connect_sqlserver_or_failure(
    const wire::ConnectionInput& input) {
  using Kind = sources::ConnectionFailureKind;
  auto failed = [](Kind kind, sources::EngineFailure failure) {
    return sources::connection_failed(kind, std::move(failure));
  };
  if (auto valid = connection_transport::validate_connection_input(input); !valid) return failed(Kind::kOther, valid.error());
  if (!host_is_plain(input.host)) return failed(Kind::kOther, std::string(kUnreachable));
  ClientConfig& config = ClientConfig::instance();
  constexpr std::string_view kFailed =
      "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate.";
  if (!config.ready()) return failed(Kind::kOther, std::string(kFailed));

  // A private CA is trusted from files shared by every open with the same CA: the CA alone, and
  // the system roots with it. Reading ~150 system roots costs the client milliseconds per open,
  // so the CA alone is tried first; every server it verifies the whole set verifies too, and the
  // whole set is tried when the handshake fails with the CA alone.
  const bool has_ca = input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate);
  std::optional<std::string> narrow;
  if (has_ca) {
    narrow = sources::private_ca_trust_file(*input.ca_certificate);
    if (!narrow) return failed(Kind::kOther, "Could not prepare private CA.");
  }
  auto combined = [&]() -> std::optional<std::string> {
    if (!has_ca) return std::string("system");
    return sources::combined_trust_file(*input.ca_certificate);
  };

  auto route = connection_transport::route_connection(input);
  if (!route) return failed(Kind::kTunnel, route.error());
  auto impl = std::make_unique<SqlserverSession::Impl>();
  impl->tunnel = std::move(route->tunnel);
  std::optional<connection_transport::SshTunnel::Attempt> attempt = std::move(route->attempt);
  const std::string& host = route->host;
  const uint16_t port = route->port;

  const std::string plain = "\thost = " + host + "\n\tport = " + std::to_string(port) +
                            "\n\ttds version = 7.4\n\tclient charset = UTF-8\n";
  std::string section = plain;
  bool narrow_first = false;
  if (input.tls && impl->tunnel) {
    const auto whole = combined();
    if (!whole) return failed(Kind::kOther, "Could not prepare private CA.");
    const std::string* ca_file = has_ca ? &*whole : nullptr;
    auto verified = verify_server_tls("127.0.0.1", port, input.host, ca_file);
    if (!verified) {
      if (auto ssh = connection_transport::ssh_tunnel_error(*impl->tunnel)) return failed(Kind::kTunnel, *ssh);
      return failed(connection_failure_kind(verified.error()), sqlserver_failure(verified.error()));
    }
    auto pinned = sources::private_ca_trust_file(*verified);
    if (!pinned) return failed(Kind::kOther, "Could not prepare private CA.");
    // The certificate was checked against the configured host above; this connection accepts
    // that certificate and no other.
    section += "\tencryption = require\n\tca file = " + *pinned + "\n\tcheck certificate hostname = no\n";
  } else if (input.tls) {
    narrow_first = has_ca;
    section += "\tencryption = require\n\tca file = " + (has_ca ? *narrow : std::string("system")) +
               "\n\tcheck certificate hostname = yes\n";
  } else {
    section += "\tencryption = off\n";
  }

  Collecting collected;
  auto open = [&](const std::string& body) -> bool {
    auto name = config.hold(body);
    if (!name) return false;
    HeldSection held(std::move(*name));
    LOGINREC* login = dblogin();
    if (!login) return false;
    DBSETLUSER(login, input.user.c_str());
    DBSETLPWD(login, input.password.c_str());
    DBSETLDBNAME(login, input.database.c_str());
    DBSETLCHARSET(login, "UTF-8");
    impl->proc = dbopen(login, held.name().c_str());
    dbloginfree(login);
    return true;
  };
  if (!open(section)) return failed(Kind::kOther, std::string(kFailed));
  // The handshake failed with the CA alone (the socket was open, and neither the server nor
  // anything else reported a failure first): the whole set is tried once.
  if (!impl->proc && narrow_first && !collected->server && collected->first_error == SYBEFCON) {
    const auto whole = combined();
    if (!whole) return failed(Kind::kOther, "Could not prepare private CA.");
    *collected = Collector{};
    if (!open(plain + "\tencryption = require\n\tca file = " + *whole + "\n\tcheck certificate hostname = yes\n")) {
      return failed(Kind::kOther, std::string(kFailed));
    }
  }
  attempt.reset();

  if (!impl->proc) {
    if (impl->tunnel) {
      if (auto ssh = connection_transport::ssh_tunnel_error(*impl->tunnel)) return failed(Kind::kTunnel, *ssh);
    }
    if (collected->server) {
      return failed(connection_failure_kind(*collected->server), sqlserver_failure(*collected->server));
    }
    const int first = collected->first_error;
    if (first == SYBECONN || first == SYBESOCK || first == SYBEUHST) {
      return failed(unreachable_kind(first, collected->first_os_error), std::string(kUnreachable));
    }
    // The socket was open and nothing else failed before the connection did: the TLS handshake,
    // which db-lib does not explain. A handshake of our own tells a certificate that does not
    // verify (and what is wrong with it) from a handshake cut midway.
    if (input.tls && first == SYBEFCON) {
      const auto whole = combined();
      const std::string* ca_file = has_ca && whole ? &*whole : nullptr;
      auto why = verify_server_tls(host, port, input.host, ca_file);
      if (why) return failed(Kind::kOther, sqlserver_error_message({}));
      return failed(connection_failure_kind(why.error()), sqlserver_failure(why.error()));
    }
    return failed(Kind::kOther, sqlserver_error_message({}));
  }
  const int fd = dbiordesc(impl->proc);
  if (fd < 0) return failed(Kind::kOther, "SQL Server socket setup failed.");
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && !impl->tunnel) {
    return failed(Kind::kOther, "SQL Server socket setup failed.");
  }
  {
    std::lock_guard lock(impl->socket->mu);
    impl->socket->fd = fd;
  }
  return SqlserverSession(std::move(impl));
}

Result<SqlserverSession> connect_sqlserver(const wire::ConnectionInput& input) {
  auto session = connect_sqlserver_or_failure(input);
  if (!session) return fail(std::move(session.error().sentence));
  return std::move(*session);
}

Result<SqlserverSession> open_sqlserver_session(const wire::ConnectionInput& input) {
  auto session = connect_sqlserver(input);
  if (!session) return session;
  if (auto ok = sqlserver_batch(*session, kPrologue); !ok) return fail(sqlserver_error_message(ok.error()));
  return session;
}

std::expected<void, SqlserverError> sqlserver_batch(SqlserverSession& session, std::string_view sql) {
  DBPROCESS* proc = session.impl().proc;
  Collecting c;
  const std::string text(sql);
  if (dbcmd(proc, text.c_str()) == FAIL || dbsqlexec(proc) == FAIL) return std::unexpected(error_of(*c));
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return std::unexpected(error_of(*c));
    STATUS r;
    while ((r = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (r == FAIL) return std::unexpected(error_of(*c));
    }
  }
  if (c->server) return std::unexpected(*c->server);
  return {};
}

namespace {

// The column's TDS type as the server sent it. dbcoltype gives the type db-lib converts the value
// to (nvarchar, nchar and char all become char) and dbcolinfo leaves the extended record's server
// type unset; dbtablecolinfo, given the extended record, copies the type token of the column's
// metadata. It reports FAIL for the types it has no declaration text for (xml, udt, the NULL type)
// after the token is copied, so a set token is taken whatever it returns. Should it stay unset,
// the converted type with the column's nullable flag stands in for it.
int wire_type(DBPROCESS* proc, int column) {
  DBCOL2 info{};
  info.SizeOfStruct = sizeof info;
  const bool described = dbtablecolinfo(proc, column, reinterpret_cast<DBCOL*>(&info)) == SUCCEED;
  if (info.ServerType != 0) return info.ServerType;
  return sqlserver_wire_type_of_converted(dbcoltype(proc, column), described && info.Null != 0);
}

std::vector<wire::Column> result_columns(DBPROCESS* proc, int n) {
  std::vector<wire::Column> columns;
  columns.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const char* name = dbcolname(proc, i);
    columns.push_back(wire::Column{name ? name : "", "c" + std::to_string(i - 1), sqlserver_data_type(wire_type(proc, i))});
  }
  return columns;
}

Result<wire::Row> read_row(DBPROCESS* proc, int n) {
  wire::Row row;
  row.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const BYTE* data = dbdata(proc, i);
    const DBINT len = dbdatlen(proc, i);
    auto cell = sqlserver_cell_text({dbcoltype(proc, i), data, static_cast<size_t>(len < 0 ? 0 : len)});
    if (!cell) return std::unexpected(std::move(cell.error()));
    row.push_back(std::move(*cell));
  }
  return row;
}

// Stops the rest of the answer with an attention; the session stays usable when it answers.
void stop_answer(DBPROCESS* proc) {
  Collecting quiet;
  dbcancel(proc);
}

}  // namespace

std::expected<void, StreamFailure> sqlserver_stream_batch(SqlserverSession& session, std::string_view sql,
                                                          wire::QueryResult& result, uint64_t max_rows,
                                                          uint64_t max_bytes, bool keep_columns) {
  DBPROCESS* proc = session.impl().proc;
  Collecting c;
  auto failed = [&](bool unanswered = false) {
    return std::unexpected(StreamFailure{sqlserver_failure(error_of(*c)), unanswered && !c->server});
  };
  const std::string text(sql);
  if (dbcmd(proc, text.c_str()) == FAIL) return failed(true);
  if (dbsqlexec(proc) == FAIL) return failed(true);
  bool have_columns = false;
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return failed();
    const int n = dbnumcols(proc);
    if (n > 0 && !keep_columns) {
      if (have_columns) {
        stop_answer(proc);
        return std::unexpected(StreamFailure{std::string(kMultipleResultSets), false});
      }
      have_columns = true;
      result.columns = result_columns(proc, n);
    }
    STATUS r;
    while ((r = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (r == FAIL) return failed();
      auto row = read_row(proc, n);
      if (!row) {
        stop_answer(proc);
        return std::unexpected(StreamFailure{std::move(row.error()), false});
      }
      if (!sources::push_bounded_row(result, std::move(*row), max_rows, max_bytes)) {
        stop_answer(proc);
        return {};
      }
    }
  }
  if (c->server) return failed();
  return {};
}

Result<void> sqlserver_each_row(SqlserverSession& session, std::string_view sql,
                                const std::function<bool(std::vector<wire::Column>)>& on_result,
                                const std::function<bool(const wire::Row&)>& on_row) {
  DBPROCESS* proc = session.impl().proc;
  Collecting c;
  const std::string text(sql);
  if (dbcmd(proc, text.c_str()) == FAIL || dbsqlexec(proc) == FAIL) return fail(sqlserver_error_message(error_of(*c)));
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return fail(sqlserver_error_message(error_of(*c)));
    const int n = dbnumcols(proc);
    if (n > 0 && !on_result(result_columns(proc, n))) return {};
    STATUS r;
    while ((r = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (r == FAIL) return fail(sqlserver_error_message(error_of(*c)));
      auto row = read_row(proc, n);
      if (!row) return fail(std::move(row.error()));
      if (!on_row(*row)) return {};
    }
  }
  if (c->server) return fail(sqlserver_error_message(error_of(*c)));
  return {};
}

Result<wire::QueryResult> sqlserver_query(SqlserverSession& session, std::string_view sql,
                                          const std::vector<std::optional<std::string>>& params,
                                          uint64_t max_rows, uint64_t max_bytes, bool marker) {
  std::vector<SqlserverParam> typed;
  typed.reserve(params.size());
  for (const auto& p : params) typed.push_back(p ? SqlserverParam::of_text(*p) : SqlserverParam{});
  return sqlserver_query_rows(session, sql, typed, max_rows, max_bytes, marker);
}

Result<wire::QueryResult> sqlserver_query_rows(SqlserverSession& session, std::string_view sql,
                                               const std::vector<SqlserverParam>& params, uint64_t max_rows,
                                               uint64_t max_bytes, bool marker, bool* client_failure) {
  DBPROCESS* proc = session.impl().proc;
  const runtime::SteadyTime start = runtime::steady_now();
  Collecting c;
  auto failed = [&] {
    const SqlserverError e = error_of(*c);
    if (client_failure) *client_failure = e.kind != SqlserverError::Kind::kServer;
    return fail(sqlserver_error_message(e));
  };
  using K = SqlserverParam::Kind;
  std::string declarations;
  std::vector<std::string> names;
  for (size_t i = 0; i < params.size(); ++i) {
    names.push_back("@P" + std::to_string(i + 1));
    if (i) declarations += ", ";
    const K k = params[i].kind;
    declarations += names.back() + (k == K::kBigint   ? " bigint"
                                    : k == K::kFloat  ? " float"
                                    : k == K::kBit    ? " bit"
                                    : k == K::kBinary ? " varbinary(max)"
                                                      : " nvarchar(max)");
  }
  // db-lib has no form for a zero-length value that is not NULL: a length of 0 sends NULL. An
  // empty text or binary value is therefore bound as NULL and set to N'' or 0x at the start of the
  // statement, where sp_executesql's parameters are the batch's variables (on the statement's own
  // line, so the server's line numbers still match the statement's).
  std::string stmt;
  for (size_t i = 0; i < params.size(); ++i) {
    const bool empty = params[i].text.empty();
    if (params[i].kind == K::kText && empty) stmt += "SET " + names[i] + " = N''; ";
    if (params[i].kind == K::kBinary && empty) stmt += "SET " + names[i] + " = 0x; ";
  }
  stmt += sql;
  auto text_param = [&](const char* name, const std::string* value) {
    BYTE* data = value ? reinterpret_cast<BYTE*>(const_cast<char*>(value->data())) : nullptr;
    return dbrpcparam(proc, name, 0, kUnicodeText, -1, value ? static_cast<DBINT>(value->size()) : 0, data);
  };
  auto typed_param = [&](const char* name, const SqlserverParam& p) {
    switch (p.kind) {
      case K::kNull: return text_param(name, nullptr);
      case K::kText: return text_param(name, &p.text);
      case K::kBigint: return dbrpcparam(proc, name, 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(const_cast<int64_t*>(&p.integer)));
      case K::kFloat: return dbrpcparam(proc, name, 0, SYBFLT8, -1, -1, reinterpret_cast<BYTE*>(const_cast<double*>(&p.real)));
      case K::kBit: {
        static const BYTE kOne = 1, kZero = 0;
        return dbrpcparam(proc, name, 0, SYBBIT, -1, -1, const_cast<BYTE*>(p.bit ? &kOne : &kZero));
      }
      case K::kBinary:
        return dbrpcparam(proc, name, 0, kBinaryValue, -1, static_cast<DBINT>(p.text.size()),
                          reinterpret_cast<BYTE*>(const_cast<char*>(p.text.data())));
    }
    return FAIL;
  };
  if (dbrpcinit(proc, "sp_executesql", 0) == FAIL || text_param("@stmt", &stmt) == FAIL ||
      text_param("@params", &declarations) == FAIL) {
    return failed();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (typed_param(names[i].c_str(), params[i]) == FAIL) return failed();
  }
  if (dbrpcsend(proc) == FAIL || dbsqlok(proc) == FAIL) return failed();

  wire::QueryResult result = wire::empty_query_result(start);
  bool have_columns = false;
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return failed();
    const int n = dbnumcols(proc);
    bool marker_set = false;
    if (n > 0) {
      const char* first = dbcolname(proc, 1);
      marker_set = marker && n == 1 && first && kMarkerColumn == first;
      if (!marker_set) {
        if (have_columns) {
          stop_answer(proc);
          return fail(std::string(kMultipleResultSets));
        }
        have_columns = true;
        result.columns = result_columns(proc, n);
      }
    }
    STATUS r;
    while ((r = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (r == FAIL) return failed();
      auto row = read_row(proc, n);
      if (!row) {
        stop_answer(proc);
        return fail(std::move(row.error()));
      }
      if (marker_set) {
        result.affected_rows = row->empty() ? std::nullopt : (*row)[0];
        continue;
      }
      if (!sources::push_bounded_row(result, std::move(*row), max_rows, max_bytes)) {
        // The rows stay a prefix: the rest of the answer is stopped, not read.
        stop_answer(proc);
        result.duration_ms = wire::duration_ms_since(start);
        return result;
      }
    }
  }
  if (c->server) return failed();
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace tessary::sqlserver
