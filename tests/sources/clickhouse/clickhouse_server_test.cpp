// The ClickHouse connector against the 18.16 server of the test services: plain reads, literal
// escapes proven on the server, the kill of a cancelled read, transport failures and the SSH
// tunnel. Every object is created under a database of this run's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/http_client.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/uuid.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "support/connect_failure_kinds.hpp"
#include "support/hostile_tls.hpp"
#include "support/loopback_listener.hpp"
#include "support/services.hpp"
#include "sources/clickhouse/clickhouse_server.hpp"

using namespace tessary::sources;
using tessary::testing::service_env;

namespace {

using namespace std::chrono_literals;
using tessary::testing::clickhouse::admin;
using tessary::testing::clickhouse::server_input;

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

RunOutcome read(const tessary::wire::ConnectionInput& in, const std::string& sql,
                tessary::runtime::CancelWatcher watcher = tessary::runtime::make_cancel_signal().watcher) {
  return run_clickhouse_operation(ClickHouseOperationRequest{in, std::move(watcher), sql, tessary::wire::StatementMode::kRead, false, false, std::nullopt});
}

TEST(ClickHouseServer, EscapedLiteralsReadBackExactly) {
  const auto in = server_input();
  const std::string texts[] = {"O'Brien", "a\\b", "'); DROP TABLE t; --", std::string("a\0b", 3), "line\nfeed",
                               "bad \xFF\xFE utf-8"};
  for (const auto& text : texts) {
    auto r = read(in, "SELECT " + escape_clickhouse_string(text) + " = unhex('" + hex(text) + "') AS same");
    ASSERT_TRUE(r) << r.error().sentence;
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0], "1") << hex(text);
  }
}

TEST(ClickHouseServer, PlainReadAndServerRefusals) {
  const auto in = server_input();
  auto r = read(in, "SELECT number, toString(number) AS s FROM system.numbers LIMIT 3");
  ASSERT_TRUE(r) << r.error().sentence;
  EXPECT_EQ(r->columns[1].name, "s");
  EXPECT_EQ(r->columns[1].data_type, "String");
  EXPECT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[2][1], "2");
  EXPECT_FALSE(r->truncated);

  auto capped = read(in, "SELECT number FROM system.numbers LIMIT 1500");
  ASSERT_TRUE(capped) << capped.error().sentence;
  EXPECT_EQ(capped->returned_rows, 1000u);
  EXPECT_TRUE(capped->truncated);

  auto missing = read(in, "SELECT * FROM no_such_table_here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StopKind::kFailed);
  EXPECT_TRUE(missing.error().sentence.starts_with("ClickHouse returned HTTP ")) << missing.error().sentence;
}

// The special floats are their texts and a NULL stays NULL (18.16 too writes them as null unless
// asked to quote them).
TEST(ClickHouseServer, InfinitiesAndNanAreTheirTextsApartFromNull) {
  auto r = read(server_input(), "SELECT inf, -inf, nan, NULL, toFloat32(-inf), CAST(NULL AS Nullable(Float32))");
  ASSERT_TRUE(r) << r.error().sentence;
  EXPECT_EQ(r->rows, (std::vector<tessary::wire::Row>{{"inf", "-inf", "nan", std::nullopt, "-inf", std::nullopt}}));
}

// 18.16 does not know the exact-value setting that the read dispatcher's reads send: it answers
// 404 without an exception-code header. The user is told that the server is too old, not to
// check the endpoint.
TEST(ClickHouseServer, AnOldServerIsToldAsTooOldForASetting) {
  auto r = run_clickhouse_operation(ClickHouseOperationRequest{
      server_input(), tessary::runtime::make_cancel_signal().watcher, "SELECT 1", tessary::wire::StatementMode::kRead, false, true, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence,
            "This ClickHouse server version is too old for this connection: it rejects a setting that "
            "Tessary needs as unknown (code 115).");
}

TEST(ClickHouseServer, CancelledReadIsKilledOnTheServer) {
  const auto in = server_input();
  const std::string db = "tessary_h1_" + tessary::runtime::new_uuid_v4().substr(0, 8);
  ASSERT_TRUE(admin("CREATE DATABASE " + db));
  ASSERT_TRUE(admin("CREATE VIEW " + db + ".endless AS SELECT number FROM system.numbers"));
  auto signal = tessary::runtime::make_cancel_signal();
  RunOutcome outcome;
  std::thread reader([&] { outcome = read(in, "SELECT count() FROM " + db + ".endless", signal.watcher); });
  const std::string find = "SELECT query_id FROM system.processes WHERE query LIKE '%" + db +
                           ".endless%' AND query NOT LIKE '%system.processes%' FORMAT TSV";
  std::string running;
  for (int i = 0; i < 300 && running.empty(); ++i) {
    auto ids = admin(find);
    if (ids) running = *ids;
    if (running.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(running.empty()) << "the count never showed up in system.processes";
  signal.trigger.fire();
  reader.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().sentence, "Query cancelled; ClickHouse confirmed query termination.");
  EXPECT_EQ(outcome.error().kind, StopKind::kCancelled);
  EXPECT_EQ(outcome.error().termination_confirmed, true);
  EXPECT_EQ(*admin(find), "");
  (void)admin("DROP DATABASE " + db);
}

TEST(ClickHouseServer, FailedWriteSaysDataMayHaveChanged) {
  // 18.16 does not know the write settings, so the server refuses the write before running it;
  // the kill then finds nothing to report as finished. The refusal says the server is too old.
  const auto in = server_input();
  auto signal = tessary::runtime::make_cancel_signal();
  auto r = run_clickhouse_operation(
      ClickHouseOperationRequest{in, signal.watcher, "INSERT INTO nowhere VALUES (1)", tessary::wire::StatementMode::kCommit, false, false, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sentence.starts_with("This ClickHouse server version is too old for this connection"))
      << r.error().sentence;
  EXPECT_TRUE(r.error().sentence.ends_with(
      " Data may already have changed, and background mutations may continue even if the query is "
      "terminated. Inspect the table and system.mutations before retrying. No automatic retry was "
      "performed. Query termination was not confirmed."))
      << r.error().sentence;
}

// A plain HTTP port that answers whatever arrives at once. (18.16's own HTTP port waits for the
// end of an HTTP head, which the random bytes of a TLS hello only sometimes hold, so a TLS
// connection to it ends by the connect time-out as often as by the handshake's failure.)
class PlainHttpPort {
 public:
  PlainHttpPort() {
    const auto listener = tessary::testing::listen_on_loopback(4, "the plain HTTP port");
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        const char answer[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::write(c, answer, sizeof answer - 1);
        ::close(c);
      }
    });
  }
  ~PlainHttpPort() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClickHouseServer, TransportFailures) {
  PlainHttpPort plain;
  auto tls = server_input();
  tls.tls = true;
  tls.port = plain.port();
  auto r = read(tls, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "ClickHouse TLS handshake with 127.0.0.1:" + std::to_string(plain.port()) +
                                    " failed. Port 8123 serves plain HTTP: turn off TLS for a local server, or "
                                    "use the HTTPS port (usually 8443) and its certificate.");
  auto closed = server_input();
  closed.port = 1;
  auto refused = read(closed, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence,
            "ClickHouse did not respond at 127.0.0.1:1. Check host and port (HTTP 8123, HTTPS 8443) and "
            "that the server is running.");
}

// Hostile HTTPS servers: a certificate that does not verify says what is wrong with it (never
// that the port serves plain HTTP, nor to turn TLS off); a handshake cut midway says the request
// was interrupted; only a port that answers plain HTTP gets the plain-HTTP advice. Each with its
// kind.
TEST(ClickHouseServer, CertificateFailuresAreToldFromPlainHttpAndACutHandshake) {
  using Fault = tessary::testing::HostileTlsServer::Fault;
  using Kind = ConnectionFailureKind;
  const auto certs = tessary::testing::make_hostile_certificates();
  auto certificate = [](uint16_t port, const std::string& problem) {
    return "ClickHouse: the TLS certificate of localhost:" + std::to_string(port) + " could not be verified: " +
           problem + ". Check the host name, or add the server's CA certificate.";
  };
  const struct {
    const char* name;
    Fault fault;
    tessary::testing::TlsIdentity identity;
    std::string problem;  // empty: not a certificate
    Kind kind;
  } cases[] = {
      {"wrong name", Fault::kCertificate, certs.wrong_name, "it is made out to another host name", Kind::kTlsCertificate},
      {"untrusted", Fault::kCertificate, certs.untrusted, "it is not signed by a certificate authority this computer trusts",
       Kind::kTlsCertificate},
      {"not yet valid", Fault::kCertificate, certs.not_yet_valid, "it is not valid yet", Kind::kTlsCertificate},
      {"cut handshake", Fault::kCutHandshake, {}, "", Kind::kOther},
      {"plain HTTP", Fault::kPlainAnswer, {}, "", Kind::kTlsNotOffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessary::testing::HostileTlsServer server(tessary::testing::HostileTlsServer::none(), c.fault, c.identity,
                                              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    auto in = server_input();
    in.host = "localhost";
    in.port = server.port();
    in.tls = true;
    in.ca_certificate = certs.trusted_ca_pem;
    auto r = read(in, "SELECT 1");
    ASSERT_FALSE(r);
    const std::string expected =
        !c.problem.empty() ? certificate(server.port(), c.problem)
        : c.fault == Fault::kCutHandshake
            ? "ClickHouse request failed or was interrupted."
            : "ClickHouse TLS handshake with localhost:" + std::to_string(server.port()) +
                  " failed. Port 8123 serves plain HTTP: turn off TLS for a local server, or use the HTTPS port "
                  "(usually 8443) and its certificate.";
    EXPECT_EQ(r.error().sentence, expected);
    EXPECT_EQ(r.error().connection_failure, c.kind);
  }
}

// A connection check reads through the runner; its failure says why by kind, from libcurl's code,
// the connect's errno and the answer's status, whatever the sentence. (This server takes the
// database from the URL alone; the current engine's test tells an unknown database.)
TEST(ClickHouseServer, ConnectFailuresCarryTheirKind) {
  using Kind = ConnectionFailureKind;
  PlainHttpPort plain;
  auto wrong_password = server_input();
  wrong_password.password = "not-" + wrong_password.password;
  auto refused = server_input();
  refused.port = 1;  // privileged and unused: nothing listens
  auto plain_port = server_input();
  plain_port.tls = true;
  plain_port.port = plain.port();
  const std::vector<tessary::testing::ConnectFailureCase> cases = {
      {"wrong password", wrong_password, Kind::kLogin},
      {"nothing listening", refused, Kind::kRefused},
      {"TLS to a plain HTTP port", plain_port, Kind::kTlsNotOffered},
  };
  tessary::testing::expect_connect_failure_kinds(cases, [](const tessary::wire::ConnectionInput& input) {
    return read(input, "SELECT 1");
  });
}

TEST(ClickHouseServer, ReadsThroughTheSshTunnelByHostName) {
  auto in = server_input();
  in.host = "localhost";
  in.ssh = tessary::testing::test_bastion();
  auto r = read(in, "SELECT 42");
  ASSERT_TRUE(r) << r.error().sentence;
  EXPECT_EQ(r->rows[0][0], "42");
}

}  // namespace
