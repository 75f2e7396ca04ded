// Opening sessions against the test PostgreSQL server (TLS, SCRAM), directly and through the
// loopback bastion; the connect-error sentences; cancel requests; abandoned steps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "connection_transport/connection_transport.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sources/postgres/pg_fixture.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/tls/tls_fixtures.hpp"
#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/hostile_tls.hpp"
#include "support/loopback_listener.hpp"
#include "support/peak_memory.hpp"
#include "support/refused_port.hpp"

namespace pg = tessary::postgres;
using namespace tessary::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string connect_error(const tessary::wire::ConnectionInput& in) {
  auto c = pg::connect_postgres_client(in);
  EXPECT_FALSE(c);
  return c ? "" : c.error();
}

}  // namespace

TEST(PostgresConnect, SessionNamesItselfAndUsesVerifiedTlsWithChannelBinding) {
  // With channel binding demanded through libpq's environment, the session only opens when the
  // TLS session and SCRAM negotiate SCRAM-SHA-256-PLUS.
  ::setenv("PGCHANNELBINDING", "require", 1);
  auto c = pg::connect_postgres_client(pg_input());
  ::unsetenv("PGCHANNELBINDING");
  ASSERT_TRUE(c) << c.error();
  auto& client = **c;
  EXPECT_EQ(pg_scalar(client, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
            "tessary");
  EXPECT_EQ(pg_scalar(client, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
  EXPECT_EQ(pg_scalar(client, "SHOW client_encoding"), "UTF8");
  ASSERT_TRUE(client.cancel_key());
  EXPECT_EQ(client.cancel_key()->backend_pid, client.backend_pid());
  EXPECT_TRUE(client.cancel_key()->address);
}

TEST(PostgresConnect, FailuresBecomeOneSentence) {
  const std::string certificate =
      "The server's TLS certificate could not be verified. Check the hostname, or add its private "
      "CA certificate.";
  auto no_ca = pg_input();
  no_ca.ca_certificate.reset();
  EXPECT_EQ(connect_error(no_ca), certificate);

  auto wrong_password = pg_input();
  wrong_password.password = "not-the-password";
  EXPECT_EQ(connect_error(wrong_password), "Login denied. Check the user and password.");
  auto empty_password = pg_input();
  empty_password.password = "";
  EXPECT_EQ(connect_error(empty_password), "Login denied. Check the user and password.");

  auto sales = pg_input();
  sales.database = "sales";
  EXPECT_EQ(connect_error(sales), "Database \"sales\" does not exist on this server.");

  const tessary::testing::RefusedPort refusing;  // nothing listens on it
  auto closed = pg_input();
  closed.host = "localhost";
  closed.port = refusing.port();
  EXPECT_EQ(connect_error(closed), "PostgreSQL could not be reached at localhost:" +
                                       std::to_string(closed.port) +
                                       ". Connection refused. Check whether PostgreSQL or the "
                                       "local tunnel is listening.");

  auto unknown = pg_input();
  unknown.host = "no-such-host.invalid";
  EXPECT_EQ(connect_error(unknown),
            "PostgreSQL could not be reached at no-such-host.invalid:" + std::to_string(unknown.port) +
                ". Check the host and port, and that the server is running.");

  // An invalid CA is refused before any connection: the port is closed, yet the answer is the
  // bundle's, also when TLS is off.
  for (bool tls : {true, false}) {
    auto bad_ca = closed;
    bad_ca.tls = tls;
    bad_ca.ca_certificate = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    std::string e = connect_error(bad_ca);
    EXPECT_EQ(e.find("Connection refused"), std::string::npos) << e;
    EXPECT_NE(e.find("certificate"), std::string::npos) << e;
  }
}

// Hostile servers that accept TLS after SSLRequest: a certificate that does not verify (another
// name, an untrusted issuer, not valid yet) gets the certificate sentence; a handshake cut midway
// gets the interrupted-connection sentence, never the certificate one.
TEST(PostgresConnect, CertificateFailuresAreToldFromACutHandshake) {
  using Fault = tessary::testing::HostileTlsServer::Fault;
  using Kind = tessary::sources::ConnectionFailureKind;
  const auto certs = tessary::testing::make_hostile_certificates();
  const std::string certificate =
      "The server's TLS certificate could not be verified. Check the hostname, or add its private "
      "CA certificate.";
  const struct {
    const char* name;
    Fault fault;
    tessary::testing::TlsIdentity identity;
    std::string sentence;
    Kind kind;
  } cases[] = {
      {"wrong name", Fault::kCertificate, certs.wrong_name, certificate, Kind::kTlsCertificate},
      {"untrusted", Fault::kCertificate, certs.untrusted, certificate, Kind::kTlsCertificate},
      {"not yet valid", Fault::kCertificate, certs.not_yet_valid, certificate, Kind::kTlsCertificate},
      {"cut handshake", Fault::kCutHandshake, {}, "Database connection interrupted or query could not complete.",
       Kind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessary::testing::HostileTlsServer server(tessary::testing::HostileTlsServer::postgres_ssl_request(), c.fault,
                                              c.identity);
    auto in = pg_input();
    in.host = "localhost";
    in.port = server.port();
    in.ca_certificate = certs.trusted_ca_pem;
    auto r = pg::open_postgres_client(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, c.sentence);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_GE(server.faults(), 1);
  }
}

// A private CA is tried alone first (the system roots are costly to load); a server it does not
// verify is tried again with the system roots beside it, so the answer is the whole set's.
TEST(PostgresConnect, PrivateCaFirstThenTheWholeTrustSet) {
  TempDir dir;
  const std::string test_ca = read_file(service_env("TEST_CA_CERT"));
  const std::string stranger = cert_pem(make_cert("Stranger CA", nullptr, true));
  const std::string certificate =
      "The server's TLS certificate could not be verified. Check the hostname, or add its private "
      "CA certificate.";
  struct Case {
    const char* name;
    std::string system_roots;
    std::string bundle;
    std::string want;
  } cases[] = {
      {"the private CA verifies", stranger, test_ca, "ok"},
      {"only the system roots verify", test_ca, stranger, "ok"},
      {"neither verifies", stranger, stranger, certificate},
  };
  const char* previous = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  int n = 0;
  for (const auto& c : cases) {
    // A new file each time, as the system's trust store is replaced.
    auto file = dir / ("roots-" + std::to_string(++n) + ".pem");
    write_file(file, c.system_roots);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    auto in = pg_input();
    in.ca_certificate = c.bundle;
    auto client = pg::connect_postgres_client(in);
    EXPECT_EQ(client ? std::string("ok") : client.error(), c.want) << c.name;
    if (client) {
      EXPECT_EQ(pg_scalar(**client, "SELECT 1"), "1") << c.name;
    }
  }
  if (kept) {
    ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(PostgresConnect, ThroughTheBastionLeavesNoSshProcess) {
  auto in = pg_input();
  in.ssh = test_bastion();
  {
    auto c = pg::connect_postgres_client(in);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(pg_scalar(**c, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
              "tessary");
    ASSERT_TRUE((*c)->cancel_key());
    EXPECT_FALSE((*c)->cancel_key()->address);  // cancelled through a new forward
    EXPECT_GE(tessary::connection_transport::live_ssh_process_count(), 1u);
  }
  for (int i = 0; i < 3000 && tessary::connection_transport::live_ssh_process_count() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tessary::connection_transport::live_ssh_process_count(), 0u);

  // Abandoned during the handshake through the tunnel: no ssh process stays.
  auto abandoned = pg::race_postgres_connect(in, nullptr, tessary::runtime::deadline_after(30ms));
  EXPECT_EQ(abandoned.end, tessary::runtime::RaceEnd::kTimedOut);
  for (int i = 0; i < 3000 && tessary::connection_transport::live_ssh_process_count() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tessary::connection_transport::live_ssh_process_count(), 0u);

  // A database that refuses the login behind the bastion: ssh wrote nothing, so the fixed
  // sentence of the tunnel route.
  auto denied = in;
  denied.password = "not-the-password";
  EXPECT_EQ(connect_error(denied),
            "Connection failed through SSH. Check the bastion, known_hosts entry, credentials, "
            "database, and the server's trusted TLS certificate.");

  // ssh refused the bastion's host key: its own account follows the prefix.
  TempDir dir;
  std::string wrong_key = read_file(service_env("SSH_KEY") + ".pub");
  write_file(dir / "known_hosts", "[" + service_env("SSH_HOST") + "]:" + service_env("SSH_PORT") + " " +
                                      wrong_key.substr(0, wrong_key.find(' ', wrong_key.find(' ') + 1)) +
                                      "\n");
  auto bad_hosts = in;
  bad_hosts.ssh->known_hosts_path = (dir / "known_hosts").string();
  EXPECT_EQ(connect_error(bad_hosts),
            "Connection failed through SSH. SSH host key verification failed. Check the existing "
            "known_hosts entry.");
}

TEST(PostgresConnectErrors, SentenceRules) {
  tessary::wire::ConnectionInput in;
  in.host = "db.example";
  in.port = 5433;
  in.database = "sales";
  using K = pg::ConnectCause::Kind;
  auto io = [](pg::IoKind k, bool tls = false) {
    return pg::ConnectCause{K::kIo, k, tls, "io"};
  };
  const std::string reach = "PostgreSQL could not be reached at db.example:5433. ";
  struct Case {
    std::optional<std::string> code;
    std::string text;
    std::vector<pg::ConnectCause> causes;
    std::string host;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"28000", "", {}, "db.example", "Login denied. Check the user and password."},
      {"28P01", "", {}, "db.example", "Login denied. Check the user and password."},
      {"3D000", "", {}, "db.example", "Database \"sales\" does not exist on this server."},
      {"53300", "", {}, "db.example", "The server has no free connections. Try again shortly."},
      {"42501", "", {}, "db.example",
       "Connection failed. Check host, credentials, database, and the server's trusted TLS certificate."},
      {std::nullopt, "server does not support SSL, but SSL was required", {}, "localhost",
       "This server does not accept TLS. For a local development database, turn off \"Verify TLS "
       "certificate and hostname\"."},
      {std::nullopt, "server does not support SSL, but SSL was required", {}, "Localhost",
       "This server does not accept TLS. Enable TLS on the server; unencrypted connections are "
       "allowed only to this computer."},
      {std::nullopt, "x does not support TLS", {}, "127.0.0.2",
       "This server does not accept TLS. Enable TLS on the server; unencrypted connections are "
       "allowed only to this computer."},
      {std::nullopt, "e", {io(pg::IoKind::kConnectionRefused, true)}, "db.example",
       "The server's TLS certificate could not be verified. Check the hostname, or add its private "
       "CA certificate."},
      {std::nullopt, "e", {{K::kOther, pg::IoKind::kOther, false, "x"}, io(pg::IoKind::kConnectionRefused)},
       "db.example",
       reach + "Connection refused. Check whether PostgreSQL or the local tunnel is listening."},
      {std::nullopt, "e", {io(pg::IoKind::kNotFound)}, "db.example",
       reach + "Check the host and port, and that the server is running."},
      {std::nullopt, "e", {io(pg::IoKind::kTimedOut)}, "db.example",
       reach + "Check the host and port, and that the server is running."},
      {std::nullopt, "e", {io(pg::IoKind::kOther), {K::kTls, pg::IoKind::kOther, false, "tls"}},
       "db.example",
       "The server's TLS certificate could not be verified. Check the hostname, or add its private "
       "CA certificate."},
      {std::nullopt, "read timed out", {}, "db.example",
       reach + "Check the host and port, and that the server is running."},
      {std::nullopt, "something else", {}, "db.example",
       "Connection failed. Check host, credentials, database, and the server's trusted TLS certificate."},
  };
  for (const auto& c : cases) {
    pg::PgConnectError e{c.code, c.text, c.causes};
    in.host = c.host;
    std::string got = pg::postgres_connect_error_message(e, in);
    if (c.host != "db.example") {
      EXPECT_EQ(got, c.expected) << c.text << " " << c.host;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(PostgresConnectErrors, ReadsLibpqReports) {
  struct Case {
    std::string message;
    bool timed_out;
    std::optional<std::string> code;
    pg::ConnectCause::Kind kind;
    pg::IoKind io;
  };
  using K = pg::ConnectCause::Kind;
  std::vector<Case> cases = {
      {"connection to server at \"localhost\" (::1), port 1 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?\nconnection to server at "
       "\"localhost\" (127.0.0.1), port 1 failed: FATAL:  28P01: password authentication failed "
       "for user \"x\"\nLOCATION:  auth_failed, auth.c:1",
       false, "28P01", K::kOther, pg::IoKind::kOther},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: SSL error: certificate verify "
       "failed",
       false, std::nullopt, K::kTls, pg::IoKind::kOther},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: SSL SYSCALL error: EOF detected", false,
       std::nullopt, K::kInterrupted, pg::IoKind::kOther},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: SSL error: unexpected eof while reading", false,
       std::nullopt, K::kInterrupted, pg::IoKind::kOther},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: server certificate for \"x\" does not match "
       "host name \"h\"",
       false, std::nullopt, K::kTls, pg::IoKind::kOther},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: No route to host", false,
       std::nullopt, K::kIo, pg::IoKind::kHostUnreachable},
      {"connection to server at \"h\" (10.0.0.1), port 1 failed: connection attempt timed out",
       true, std::nullopt, K::kIo, pg::IoKind::kTimedOut},
  };
  for (const auto& c : cases) {
    auto e = pg::connect_error_from_libpq(c.message, c.timed_out);
    EXPECT_EQ(e.sqlstate, c.code) << c.message;
    ASSERT_FALSE(e.causes.empty()) << c.message;
    EXPECT_EQ(e.causes.front().kind, c.kind) << c.message;
    EXPECT_EQ(e.causes.front().io, c.io) << c.message;
  }
}

TEST(PostgresCancel, EndsARunningStatementDirectlyAndThroughTheBastion) {
  for (bool ssh : {false, true}) {
    auto in = pg_input();
    if (ssh) in.ssh = test_bastion();
    auto client = pg_connect(in);
    auto key = client->cancel_key();
    ASSERT_TRUE(key);
    auto running = std::async(std::launch::async, [&] { return client->query("SELECT pg_sleep(30)"); });
    // A cancel that reaches an idle backend is ignored: wait until the statement runs.
    {
      auto admin = pg_connect(tessary::testing::pg_admin_input());
      const std::string state = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " +
                                std::to_string(key->backend_pid);
      for (int i = 0; i < 3000 && pg_scalar(*admin, state) != "1"; ++i) std::this_thread::sleep_for(20ms);
    }
    auto t0 = Clock::now();
    // The product's cancel gives up after 2 seconds (tested below); starting ssh on a loaded
    // machine can take longer, so the attempt itself is given room here.
    auto sent = pg::send_postgres_cancel(in, *key, tessary::runtime::deadline_after(15s));
    EXPECT_TRUE(sent) << "ssh=" << ssh << ": " << (sent ? "" : sent.error());
    auto r = running.get();
    EXPECT_LT(Clock::now() - t0, 15s) << "ssh=" << ssh;
    ASSERT_FALSE(r) << "ssh=" << ssh;
    ASSERT_TRUE(r.error().server) << r.error().text;
    EXPECT_EQ(r.error().server->sqlstate, "57014");
  }
  for (int i = 0; i < 3000 && tessary::connection_transport::live_ssh_process_count() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tessary::connection_transport::live_ssh_process_count(), 0u);
}

TEST(PostgresCancel, GivesUpAfterTwoSeconds) {
  // A server that accepts the connection and never answers the TLS request.
  const auto listener = tessary::testing::listen_on_loopback(4, "the silent server");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port);
  pg::CancelKey key;
  key.backend_pid = 1;
  key.secret_key = 2;
  key.tls = true;
  key.host = "localhost";
  key.address.emplace();
  std::memcpy(&*key.address, &a, sizeof a);
  key.address_len = sizeof a;
  auto in = pg_input();
  auto t0 = Clock::now();
  pg::cancel_postgres_backend(in, key);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  // It gives up (the peer never answers); a loaded machine may add some time to the 2 seconds.
  EXPECT_LT(took, 10s);
  ::close(listener.fd);

  // A bundle that cannot be loaded: nothing is sent, no time is spent.
  in.ca_certificate = "not a certificate";
  t0 = Clock::now();
  EXPECT_FALSE(pg::send_postgres_cancel(in, key, tessary::runtime::deadline_after(30s)));
  EXPECT_LT(Clock::now() - t0, 20s);  // it did not wait for the peer
}

TEST(PostgresRace, AbandonedStepEndsTheSession) {
  auto client = pg_connect();
  auto [trigger, watcher] = tessary::runtime::make_cancel_signal();
  auto out = pg::race_postgres_step(
      client, [](pg::PostgresClient& c) { return c.query("SELECT pg_sleep(30)"); }, &watcher,
      tessary::runtime::deadline_after(300ms));
  EXPECT_EQ(out.end, tessary::runtime::RaceEnd::kTimedOut);
  EXPECT_TRUE(client->is_closed());
  auto again = client->query("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().connection_closed);

  // A cancellation set before the connect race begins ends it as cancelled.
  trigger.fire();
  auto connect = pg::race_postgres_connect(pg_input(), &watcher, tessary::runtime::deadline_after(6s));
  if (connect.end == tessary::runtime::RaceEnd::kFinished) {
    ASSERT_TRUE(connect.value && *connect.value);  // the step may win a tie only when done
  } else {
    EXPECT_EQ(connect.end, tessary::runtime::RaceEnd::kCancelled);
  }
}

// One value far over the read's 2 MiB of cells: the result is empty and truncated, and the
// bridge holds the value's bytes about once on the way (its peak resident size stays under
// 1,000 MiB for a value of 768 MiB).
TEST(PostgresLargeValue, IsHeldOnceAndCutFromTheResult) {
  FreshDatabase db;
  db.exec("CREATE TABLE big AS SELECT repeat('x', 805306368) AS v;"
          "CREATE TABLE fits AS SELECT 1 AS id, repeat('y', 2097151) AS v;"
          "CREATE TABLE over AS SELECT repeat('z', 2097153) AS v;");
  TempDir dir;
  BridgeProcess bridge(BridgeProcess::Options{
      dir.path() / "home", dir.path() / "data",
      {{"TESSARY_VAULT", "file"}, {"ASAN_OPTIONS", asan_options_without_quarantine()}}});
  const auto in = db.input();
  using Json = nlohmann::ordered_json;
  Json input{{"source", "postgres"}, {"host", in.host}, {"port", in.port}, {"database", in.database},
             {"user", in.user}, {"password", in.password}, {"tls", in.tls}, {"caCertificate", *in.ca_certificate},
             {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
  Json c = bridge.call("connect_postgres", {{"input", input}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  Json r = bridge.call("execute_read_query",
                       {{"connectionId", c["ok"]["id"]}, {"queryId", tessary::runtime::new_uuid_v4()},
                        {"sql", "SELECT v FROM big"}},
                       300s);
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 400);
  EXPECT_EQ(r["ok"]["rows"], Json::array());
  EXPECT_EQ(r["ok"]["truncated"], true);
  EXPECT_EQ(r["ok"]["columns"][0]["name"], "v");
  // Below the cut every value, type and name arrives as the server writes it.
  auto read = [&](const std::string& sql) {
    return bridge.call("execute_read_query",
                       {{"connectionId", c["ok"]["id"]}, {"queryId", tessary::runtime::new_uuid_v4()}, {"sql", sql}},
                       120s);
  };
  Json kinds = read("SELECT 'a  '::char(3) AS p, '{\"k\": 1}'::json AS j, NULL::text AS n, 1 AS p, "
                    "'\\x00ff'::bytea AS b, 'x'::varchar AS \"?column?\"");
  ASSERT_TRUE(kinds.contains("ok")) << kinds.dump();
  EXPECT_EQ(kinds["ok"]["rows"].dump(), R"([["a  ","{\"k\": 1}",null,"1","\\x00ff","x"]])");
  std::vector<std::string> names, types;
  for (const auto& col : kinds["ok"]["columns"]) {
    names.push_back(col["name"]);
    types.push_back(col["dataType"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p", "j", "n", "p", "b", "?column?"}));
  EXPECT_EQ(kinds["ok"]["truncated"], false);
  Json fits = read("SELECT id, v FROM fits");
  EXPECT_EQ(fits["ok"]["returnedRows"], 1) << fits.dump().substr(0, 300);
  EXPECT_EQ(fits["ok"]["truncated"], false);
  Json over = read("SELECT v FROM over");
  EXPECT_EQ(over["ok"]["rows"], Json::array());
  EXPECT_EQ(over["ok"]["truncated"], true);

  const int64_t peak_kib = peak_kib_of_process(bridge.pid());
  std::printf("peak of the bridge: %lld MiB\n", static_cast<long long>(peak_kib / 1024));
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 1000 * 1024);
}
