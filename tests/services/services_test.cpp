// Connects to every server that scripts/test-services starts, the way the product will: PostgreSQL
// and MariaDB over verified TLS with the test CA, Redis plain and over TLS, a tunnel through the
// loopback sshd with the test key, ClickHouse over HTTP, and the Secret Service over the private
// session bus. A missing or misconfigured service fails here first, with a clear message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/services.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets this process's environment.
extern char** environ;

namespace {

using tessary::testing::service_env;
using tessary::testing::service_port;
using Clock = std::chrono::steady_clock;

// Limits a single socket send or receive, and serves as the time limit for reading from ssh and
// waiting for its exit.
constexpr auto kIoTimeout = std::chrono::seconds(10);

// Gives 16 hex digits, padded with zeros, so names and wrong passwords built from it are very
// unlikely to repeat between runs. With the terminating null that is 17 bytes, well within the
// buffer.
std::string random_hex() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", dist(rd));
  return buf;
}

// ------------------------------------------------------------------ plain and TLS sockets

class Fd {
 public:
  // A negative number means that no descriptor is owned.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is set to -1, otherwise both objects would close the same descriptor, and the
  // second close could hit an unrelated one that reused the number.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The descriptor held so far is closed before the new one is taken. Without the self check, a
    // self-move would close the descriptor and lose it.
    if (this != &o) { reset(); fd_ = o.fd_; o.fd_ = -1; }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`; false when the time is up.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out anew in each round, so a poll interrupted by a signal does
    // not extend the deadline. The result is cut to whole milliseconds, so less than one
    // millisecond left counts as time up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Poll also reports a hangup or an error this way, even if not asked for. The read that
    // follows then finds the end of the stream.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

Fd connect_loopback(int port) {
  // Close-on-exec keeps the socket out of the ssh processes that other tests spawn.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("could not connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  // Set after connecting, these timeouts cover reads and writes but not the connect itself. An
  // expired one makes the call fail, which ends the loops in Conn.
  timeval tv{static_cast<time_t>(kIoTimeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// One connection, plain or TLS verified against the test CA for the IP 127.0.0.1.
class Conn {
 public:
  static Conn open(int port, bool tls) {
    Conn c;
    c.fd_ = connect_loopback(port);
    if (!tls) return c;
    c.ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!c.ctx_) throw std::runtime_error("SSL_CTX_new failed");
    // Without this a client context accepts any certificate, and the handshake would prove nothing
    // about the CA.
    SSL_CTX_set_verify(c.ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c.ctx_.get(), service_env("TEST_CA_CERT").c_str(), nullptr) != 1) {
      throw std::runtime_error("cannot load the test CA");
    }
    c.ssl_.reset(SSL_new(c.ctx_.get()));
    // Checking the chain alone would accept any certificate signed by the test CA. This also
    // requires the certificate to name this IP address, and it must be set before the handshake to
    // take effect.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl_.get()), "127.0.0.1");
    // The SSL object uses the descriptor without owning it, so fd_ remains the one that closes it.
    SSL_set_fd(c.ssl_.get(), c.fd_.get());
    if (SSL_connect(c.ssl_.get()) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      throw std::runtime_error(std::string("TLS handshake failed: ") + err);
    }
    return c;
  }

  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // One call may take just part of the data, so the loop continues from off. MSG_NOSIGNAL
      // makes a write to a closed peer return an error instead of ending the test process with
      // SIGPIPE.
      long n = ssl_ ? SSL_write(ssl_.get(), data.data() + off, static_cast<int>(data.size() - off))
                    : ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  }

  // Reads until `done(received)` or the peer closes; what arrived so far.
  template <class Done>
  std::string read_until(Done done) {
    std::string out;
    char buf[4096];
    // The condition is checked before the first read, so a condition that already holds for an
    // empty string reads nothing.
    while (!done(out)) {
      long n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : ::recv(fd_.get(), buf, sizeof buf, 0);
      // End of stream, an error and a timeout all stop the loop without an exception. Callers must
      // judge by the text they get back.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  struct CtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
  struct SslFree {
    void operator()(SSL* p) const {
      // Sends the TLS close notice, which needs the socket to be still open.
      SSL_shutdown(p);
      SSL_free(p);
    }
  };
  Fd fd_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // freed before fd_ closes (declared after it)
};

// ------------------------------------------------------------------ PostgreSQL

struct PgFree { void operator()(PGconn* c) const { PQfinish(c); } };
using PgConn = std::unique_ptr<PGconn, PgFree>;

PgConn pg_connect(const std::string& user, const std::string& password,
                  const std::string& sslmode = "verify-full") {
  // The arrays below hold bare pointers into these strings, so the strings need names that live
  // until the connect call returns.
  const std::string port = service_env("PG_PORT");
  const std::string host = service_env("PG_HOST");
  const std::string db = service_env("PG_DATABASE");
  const std::string ca = service_env("TEST_CA_CERT");
  // Keys and values are matched by position, and both lists end with a null pointer. A new option
  // must go at the same place in both.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert",
                        "connect_timeout", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(),
                          sslmode.c_str(), ca.c_str(), "10", nullptr};
  // A failed login still gives a connection object, which carries the error text. Callers must
  // check PQstatus rather than test for null.
  return PgConn(PQconnectdbParams(keys, values, 0));
}

// Returns the first column of a single row. A failed query, or a row count other than one, gives a
// text starting with "error: ", so a comparison in a test fails and shows the reason. The value is
// copied before the result is freed.
std::string pg_value(PGconn* c, const char* sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
    return std::string("error: ") + PQerrorMessage(c);
  }
  return PQgetvalue(r.get(), 0, 0);
}

TEST(PostgresService, TestRoleConnectsOverVerifiedTlsAndIsNoSuperuser) {
  PgConn c = pg_connect(service_env("PG_USER"), service_env("PG_PASSWORD"));
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  // Asks the server about this very session, so TLS is confirmed from its side as well as by the
  // client's settings.
  EXPECT_EQ(pg_value(c.get(), "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
  EXPECT_EQ(pg_value(c.get(), "SHOW password_encryption"), "scram-sha-256");
  EXPECT_EQ(pg_value(c.get(), "SHOW max_connections"), "200");
  EXPECT_EQ(pg_value(c.get(), "SHOW track_activity_query_size"), "8kB");
  // The server reports this parameter at login, so no query is needed.
  EXPECT_EQ(std::string(PQparameterStatus(c.get(), "is_superuser")), "off");
  // Compares the owner of the current database with the test role.
  EXPECT_EQ(pg_value(c.get(),
                     "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()"),
            service_env("PG_USER"));
}

TEST(PostgresService, PasswordsAreCheckedForBothRolesOverTlsAndPlainTcp) {
  struct Case {
    std::string user, password, sslmode;
    bool ok;
    // Stays null for the cases that must fail, where it is not read.
    const char* superuser;
  };
  const std::vector<Case> cases = {
      {service_env("PG_ADMIN_USER"), service_env("PG_ADMIN_PASSWORD"), "verify-full", true, "on"},
      {service_env("PG_ADMIN_USER"), service_env("PG_ADMIN_PASSWORD"), "disable", true, "on"},
      {service_env("PG_USER"), service_env("PG_PASSWORD"), "disable", true, "off"},
      {service_env("PG_USER"), "wrong-" + random_hex(), "verify-full", false, nullptr},
      {service_env("PG_ADMIN_USER"), "", "disable", false, nullptr},
  };
  // The "disable" cases log in without TLS, which shows that the password check does not depend on
  // encryption. A random suffix keeps the wrong password from matching by chance.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + " sslmode=" + k.sslmode + (k.ok ? " right password" : " wrong password"));
    PgConn c = pg_connect(k.user, k.password, k.sslmode);
    ASSERT_EQ(PQstatus(c.get()) == CONNECTION_OK, k.ok) << PQerrorMessage(c.get());
    // A refused login has no server parameters to look at.
    if (k.ok) {
      EXPECT_STREQ(PQparameterStatus(c.get(), "is_superuser"), k.superuser);
    }
  }
}

// ------------------------------------------------------------------ MariaDB

struct MyFree { void operator()(MYSQL* m) const { mysql_close(m); } };
using MyConn = std::unique_ptr<MYSQL, MyFree>;

// A verified TLS connection; nullptr with the error in `error` when it fails.
MyConn maria_connect(const std::string& user, const std::string& password, std::string& error) {
  // The options belong to the handle and must be set before connecting, since they control the
  // handshake.
  MyConn m(mysql_init(nullptr));
  const std::string ca = service_env("TEST_CA_CERT");
  my_bool verify = 1;
  unsigned int timeout = 10;
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, ca.c_str());
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m.get(), service_env("MARIADB_HOST").c_str(), user.c_str(), password.c_str(),
                          service_env("MARIADB_DATABASE").c_str(),
                          static_cast<unsigned>(service_port("MARIADB_PORT")), nullptr, 0)) {
    // The message is copied while the handle still exists. Returning nullptr then destroys m,
    // which closes the handle.
    error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

std::string maria_value(MYSQL* m, const char* sql) {
  if (mysql_query(m, sql) != 0) return std::string("error: ") + mysql_error(m);
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
  if (!r) return "error: no result";
  MYSQL_ROW row = mysql_fetch_row(r.get());
  if (!row) return "error: no row";
  unsigned long* len = mysql_fetch_lengths(r.get());
  // Takes the last column so that one helper serves both query forms: SHOW STATUS returns a name
  // and a value, where the value is wanted, while a SELECT of one column has its only value there.
  unsigned last = mysql_num_fields(r.get()) - 1;
  // The explicit length keeps zero bytes inside a value. SQL NULL becomes the text "NULL", so it
  // cannot be told from a string with that content.
  return row[last] ? std::string(row[last], len[last]) : "NULL";
}

TEST(MariadbService, UsersConnectOverVerifiedTlsAndWrongPasswordsFail) {
  struct Case {
    std::string user, password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {service_env("MARIADB_USER"), service_env("MARIADB_PASSWORD"), true},
      {service_env("MARIADB_ADMIN_USER"), service_env("MARIADB_ADMIN_PASSWORD"), true},
      {service_env("MARIADB_USER"), "wrong-" + random_hex(), false},
      {service_env("MARIADB_ADMIN_USER"), "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + (k.ok ? " right password" : " wrong password"));
    std::string error;
    MyConn m = maria_connect(k.user, k.password, error);
    ASSERT_EQ(m != nullptr, k.ok) << error;
    // Reached without a connection just when the case expected a refusal, so there is nothing to
    // query.
    if (!m) continue;
    // rfind with position 0 tests for a prefix: "TLSv1.3" gives 0, and an unencrypted session,
    // whose value is empty, gives npos.
    EXPECT_NE(maria_value(m.get(), "SHOW SESSION STATUS LIKE 'Ssl_version'").rfind("TLS", 0), std::string::npos);
    EXPECT_EQ(maria_value(m.get(), "SELECT DATABASE()"), service_env("MARIADB_DATABASE"));
  }
}

TEST(MariadbService, TestUserOwnsItsDatabase) {
  std::string error;
  MyConn m = maria_connect(service_env("MARIADB_USER"), service_env("MARIADB_PASSWORD"), error);
  ASSERT_TRUE(m) << error;
  // A random name lets runs share the database without meeting each other's table.
  const std::string table = "services_probe_" + random_hex();
  ASSERT_EQ(mysql_query(m.get(), ("CREATE TABLE " + table + " (v VARCHAR(10))").c_str()), 0) << mysql_error(m.get());
  // The non-ASCII letter checks that text comes back with the same bytes, not just that the insert
  // works.
  EXPECT_EQ(mysql_query(m.get(), ("INSERT INTO " + table + " VALUES ('ü')").c_str()), 0) << mysql_error(m.get());
  EXPECT_EQ(maria_value(m.get(), ("SELECT v FROM " + table).c_str()), "ü");
  EXPECT_EQ(mysql_query(m.get(), ("DROP TABLE " + table).c_str()), 0) << mysql_error(m.get());
}

// ------------------------------------------------------------------ Redis

std::string resp_command(const std::vector<std::string>& args) {
  // Builds a Redis protocol array: the number of arguments, then the byte length and bytes of each
  // one. {"PING"} becomes *1, $4 and PING, each ended by CRLF. As lengths are given, arguments
  // need no escaping.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Sends the commands and reads one simple reply line per command.
std::vector<std::string> redis_exchange(int port, bool tls, const std::vector<std::vector<std::string>>& cmds) {
  Conn c = Conn::open(port, tls);
  // The commands go out in one piece, and Redis answers them in the order sent, so reply i belongs
  // to command i.
  std::string req;
  for (const auto& cmd : cmds) req += resp_command(cmd);
  c.send(req);
  std::string got = c.read_until([&](const std::string& s) {
    size_t lines = 0;
    // Counts complete lines, which equals the number of replies as long as each reply is one line.
    // A command with a bulk or array reply would end the reading too early.
    for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2)) ++lines;
    return lines >= cmds.size();
  });
  std::vector<std::string> replies;
  size_t start = 0;
  // For "+OK" CRLF "+PONG" CRLF the first break is at 3, start moves to 5, and the next break is
  // at 10, giving "+OK" and "+PONG". A last line without its CRLF is dropped.
  for (size_t p = got.find("\r\n"); p != std::string::npos; p = got.find("\r\n", start)) {
    replies.push_back(got.substr(start, p - start));
    start = p + 2;
  }
  return replies;
}

TEST(RedisService, PlainAndTlsPortsAnswerOnlyAfterAuth) {
  const std::string password = service_env("REDIS_PASSWORD");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS port" : "plain port");
    const int port = service_port(tls ? "REDIS_TLS_PORT" : "REDIS_PORT");
    EXPECT_EQ(redis_exchange(port, tls, {{"AUTH", password}, {"PING"}}),
              (std::vector<std::string>{"+OK", "+PONG"}));
    // PING goes first here, while the connection has not logged in, and the wrong password follows
    // on the same connection.
    auto denied = redis_exchange(port, tls, {{"PING"}, {"AUTH", "wrong-" + random_hex()}});
    // Must stop the test on a mismatch, because the next lines index both replies.
    ASSERT_EQ(denied.size(), 2u);
    EXPECT_EQ(denied[0].rfind("-NOAUTH", 0), 0u) << denied[0];
    EXPECT_EQ(denied[1].rfind("-WRONGPASS", 0), 0u) << denied[1];
  }
}

// ------------------------------------------------------------------ sshd

// A child process with pipes to its stdin and stdout; killed and reaped when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec matters for the parent's ends: if the child inherited the write end of its own
    // stdin, it would not see end of file when the parent closes its copy. The dup2 copies on 0
    // and 1 do not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    // The spawn call wants non-const pointers but does not change the strings. They point into
    // argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Returns the error number directly instead of setting errno, and searches PATH for the
    // program.
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    // The parent then closes its copies of the child's ends. While it held the write end of the
    // output pipe, read could not see the child close its output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = Fd(in[1]);
    stdout_ = Fd(out[0]);
    // Thrown after both pipe ends have an owner, so they are closed even though the destructor
    // does not run for an object whose constructor failed.
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  ~Child() {
    stdin_.reset();
    // finish sets pid_ to -1 once it has reaped the child, which keeps this from signalling a
    // process number that the system may have given away again.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  void write_all(const std::string& data) {
    // Makes one attempt and treats a short write as a failure, which is enough for the 8-byte
    // request sent here.
    if (::write(stdin_.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("write to child failed");
    }
  }

  // Up to `n` bytes, waiting at most `timeout`; fewer when the child closes its output.
  std::string read(size_t n, std::chrono::seconds timeout) {
    std::string out;
    // One deadline covers the whole call, however many pieces the output arrives in.
    auto deadline = Clock::now() + timeout;
    char buf[256];
    while (out.size() < n && wait_fd(stdout_.get(), POLLIN, deadline)) {
      // Asks for no more than is still wanted, so later output stays in the pipe for the next
      // call.
      ssize_t r = ::read(stdout_.get(), buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  // The exit status after closing its stdin (-1 when it did not end in time).
  int finish(std::chrono::seconds timeout) {
    // End of file on its stdin tells ssh that the tunnel is done. Without it the process could
    // wait for input until the time is up.
    stdin_.reset();
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status;
      // WNOHANG returns at once while the child runs, so the loop looks again after 20
      // milliseconds and can keep its deadline.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Follows the shell convention for a death by signal: SIGTERM, number 15, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    // The child still runs and pid_ is kept, so the destructor ends it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  Fd stdin_, stdout_;
};

std::vector<std::string> ssh_tunnel_argv(const std::string& key, const std::string& known_hosts,
                                         const std::string& host, const std::string& target) {
  // The empty config file, IdentitiesOnly and the given known_hosts path keep the user's own ssh
  // settings and agent keys out of the result. BatchMode makes ssh fail instead of prompting, and
  // -W joins its stdin and stdout to the target.
  return {"ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + known_hosts,
          "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
          "-p", service_env("SSH_PORT"), service_env("SSH_USER") + "@" + host, "-W", target};
}

// PostgreSQL's SSLRequest: length 8, then the code 80877103; the server answers one byte.
const std::string kSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

TEST(SshService, TestKeyOpensATunnelToPostgres) {
  // Host keys are looked up by the name given to ssh, so each spelling needs its own match in the
  // known_hosts file.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE("ssh to " + host);
    Child ssh(ssh_tunnel_argv(service_env("SSH_KEY"), service_env("SSH_KNOWN_HOSTS"), host,
                              "127.0.0.1:" + service_env("PG_PORT")));
    ssh.write_all(kSslRequest);
    // "S" is PostgreSQL's answer that it will speak TLS, so this one byte shows that data passed
    // through the tunnel in both directions.
    EXPECT_EQ(ssh.read(1, kIoTimeout), "S");
    EXPECT_EQ(ssh.finish(kIoTimeout), 0);
  }
}

TEST(SshService, UnknownKeyOrHostIsRefused) {
  // Without the known_hosts entry the host key cannot be verified; without the test key the
  // server has nothing to accept (no password is ever asked). Both must end before a byte flows.
  const std::string empty_known = service_env("SERVICES_DIR") + "/ssh/known_hosts.none-" + random_hex();
  // The random suffix ensures that neither path names a real file, and each case replaces one part
  // while the other stays valid.
  const std::string no_key = service_env("SERVICES_DIR") + "/ssh/id_none-" + random_hex();
  struct Case {
    const char* what;
    std::string key, known;
  };
  const std::vector<Case> cases = {
      {"unknown host key", service_env("SSH_KEY"), empty_known},
      {"no usable key", no_key, service_env("SSH_KNOWN_HOSTS")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Child ssh(ssh_tunnel_argv(k.key, k.known, "127.0.0.1", "127.0.0.1:" + service_env("PG_PORT")));
    ssh.write_all(kSslRequest);
    EXPECT_EQ(ssh.read(1, kIoTimeout), "");
    // ssh ends with 255 when it cannot verify the host or log in, but the test asks just for a
    // nonzero status.
    EXPECT_NE(ssh.finish(kIoTimeout), 0);
  }
}

// ------------------------------------------------------------------ ClickHouse

struct HttpReply {
  // Stays 0 when no valid status line arrived, which cannot be mistaken for a real HTTP status.
  int status = 0;
  std::string body;
};

// A GET when `body` is empty, else a POST carrying the query text.
HttpReply clickhouse_request(const std::string& target, const std::string& password, const std::string& body = "") {
  Conn c = Conn::open(service_port("CLICKHOUSE_HTTP_PORT"), false);
  // With HTTP/1.0 and no keep-alive request, the server closes the connection after its reply, and
  // that close marks the end of the body.
  c.send((body.empty() ? "GET " : "POST ") + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-ClickHouse-User: " +
         service_env("CLICKHOUSE_USER") + "\r\nX-ClickHouse-Key: " + password +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The condition is never true, so reading goes on until the peer closes or the socket timeout
  // expires.
  std::string raw = c.read_until([](const std::string&) { return false; });
  HttpReply r;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it. The
  // size check makes sure the three digits have arrived.
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  // Skips the 4 bytes of the blank line that ends the headers. Without that line the body stays
  // empty.
  if (auto p = raw.find("\r\n\r\n"); p != std::string::npos) r.body = raw.substr(p + 4);
  return r;
}

TEST(ClickhouseService, HttpAnswersSelectOneWithTheSettingsQueriesUse) {
  const std::string password = service_env("CLICKHOUSE_PASSWORD");
  // The space in the query is written as %20 because a raw space would end the target in the
  // request line.
  HttpReply plain = clickhouse_request("/?query=SELECT%201", password);
  EXPECT_EQ(plain.status, 200) << plain.body;
  // The default output format ends each row with a newline.
  EXPECT_EQ(plain.body, "1\n");

  // The query goes in the POST body and the settings in the URL. A random query_id avoids a clash
  // with a query that is still running.
  HttpReply with_settings = clickhouse_request(
      "/?query_id=services-" + random_hex() +
          "&max_execution_time=5&max_result_rows=10&result_overflow_mode=break&readonly=1",
      password, "SELECT 1 FORMAT JSONCompact");
  EXPECT_EQ(with_settings.status, 200) << with_settings.body;
  EXPECT_NE(with_settings.body.find("\"data\":"), std::string::npos) << with_settings.body;
  // JSONCompact writes each row as an array, so the single value 1 appears in brackets.
  EXPECT_NE(with_settings.body.find("[1]"), std::string::npos) << with_settings.body;

  HttpReply denied = clickhouse_request("/?query=SELECT%201", "wrong-" + random_hex());
  EXPECT_NE(denied.status, 200) << denied.body;
}

// ------------------------------------------------------------------ Secret Service

const SecretSchema* probe_schema() {
  // Built once on first use and kept until the program ends, so the returned pointer stays valid.
  // The braces zero the struct, and the empty entry after "probe" ends the attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.tessary.ServicesTest";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"probe", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes the pointer by reference so that clearing also resets the caller's variable. GLib expects
// it to be null before it is passed to another call.
std::string take_error(GError*& error) {
  std::string msg = error ? error->message : "";
  g_clear_error(&error);
  return msg;
}

// The bus address is put in the environment before the first libsecret call, because the session
// bus connection is opened on first use and then shared.
TEST(SecretService, SessionCollectionStoresAndReadsBackASecret) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", service_env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
  // The random attribute value makes the lookups and the clear below touch just this run's item.
  const std::string probe = random_hex();
  const std::string secret = "s3cret-" + random_hex() + "-ü";
  GError* error = nullptr;

  // The session collection is temporary storage that does not outlast the login session. The
  // attribute pairs are variadic arguments, and the final nullptr ends them.
  gboolean stored = secret_password_store_sync(probe_schema(), SECRET_COLLECTION_SESSION, "services test",
                                               secret.c_str(), nullptr, &error, "probe", probe.c_str(), nullptr);
  ASSERT_TRUE(stored) << take_error(error);

  // Null can mean either that nothing matched or that the call failed. The error text printed on
  // failure is empty in the first case.
  gchar* found = secret_password_lookup_sync(probe_schema(), nullptr, &error, "probe", probe.c_str(), nullptr);
  ASSERT_NE(found, nullptr) << take_error(error);
  EXPECT_EQ(std::string(found), secret);
  // Secrets have their own free function, which wipes the memory before releasing it.
  secret_password_free(found);

  EXPECT_TRUE(secret_password_clear_sync(probe_schema(), nullptr, &error, "probe", probe.c_str(), nullptr))
      << take_error(error);
  // A second lookup confirms that the item is really gone and that the test leaves nothing behind.
  found = secret_password_lookup_sync(probe_schema(), nullptr, &error, "probe", probe.c_str(), nullptr);
  EXPECT_EQ(found, nullptr);
  // Accepts null, which is the expected value here.
  secret_password_free(found);
  g_clear_error(&error);
}

}  // namespace
