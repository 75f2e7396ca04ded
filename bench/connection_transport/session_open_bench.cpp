// Time to open a verified PostgreSQL session directly and through the SSH loopback tunnel,
// beside psql opening the same sessions (one process per session, as a user would run it).
// Needs the test services: TESSARY_SERVICES_ENV=<dir>/services.env bench/connection_transport_bench [N]
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#include "connection_transport/connection_transport.hpp"
#include "sources/postgres/tls/postgres_tls.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace ct = tessary::connection_transport;
namespace pt = tessary::postgres_tls;
using tessary::testing::service_env;

using tessary::bench::mean_ms;

namespace {

struct Target {
  std::string hostaddr;  // empty: resolve host
  std::string port;
};

bool open_session(const pt::PostgresTlsConnector& tls, const Target& t) {
  std::vector<std::string> keys = {"host", "port", "user", "password", "dbname"};
  std::vector<std::string> values = {service_env("PG_HOST"), t.port, service_env("PG_USER"),
                                     service_env("PG_PASSWORD"), service_env("PG_DATABASE")};
  if (!t.hostaddr.empty()) keys.push_back("hostaddr"), values.push_back(t.hostaddr);
  for (const auto& [k, v] : tls.libpq_params()) keys.push_back(k), values.push_back(v);
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) k.push_back(keys[i].c_str()), v.push_back(values[i].c_str());
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(k.data(), v.data(), 0);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (!ok) std::fprintf(stderr, "connect failed: %s", PQerrorMessage(conn));
  PQfinish(conn);
  return ok;
}

// psql verifies against the same trust set (system roots and the test CA in one file).
bool open_with_psql(const Target& t, const std::string& root_file) {
  std::string conninfo = tessary::bench::verified_conninfo(
      service_env("PG_HOST"), t.port, service_env("PG_USER"), service_env("PG_DATABASE"), root_file);
  if (!t.hostaddr.empty()) conninfo += " hostaddr=" + t.hostaddr;
  return tessary::bench::run_psql({"-X", "-q", "-d", conninfo, "-c", ""});
}


}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);

  auto tunnel = ct::start_ssh_tunnel(tessary::testing::test_bastion(), service_env("PG_HOST"),
                                     static_cast<uint16_t>(std::stoi(service_env("PG_PORT"))));
  if (!tunnel) {
    std::fprintf(stderr, "%s\n", tunnel.error().c_str());
    return 1;
  }
  Target direct{"", service_env("PG_PORT")};
  Target tunnelled{"127.0.0.1", std::to_string(tunnel->local_port())};

  // The TLS settings are built afresh per session, as the connection manager does.
  pt::ConnectionInput in;
  in.host = service_env("PG_HOST");
  in.tls = true;
  in.ca_certificate = tessary::testing::read_file(service_env("TEST_CA_CERT"));
  auto tessary_open = [&](const Target& t) {
    return [&in, t] {
      auto tls = pt::load_ca_bundle(in);
      return tls && open_session(*tls, t);
    };
  };

  auto kept = pt::load_ca_bundle(in);  // its combined root file serves psql
  std::string root_file;
  for (const auto& [k, v] : kept->libpq_params()) {
    if (k == "sslrootcert") root_file = v;
  }
  open_session(*kept, direct);  // warm-up
  double d_ours = mean_ms(n, tessary_open(direct));
  double d_psql = mean_ms(n, [&] { return open_with_psql(direct, root_file); });
  double t_ours = mean_ms(n, tessary_open(tunnelled));
  double t_psql = mean_ms(n, [&] { return open_with_psql(tunnelled, root_file); });

  std::printf("open a verified PostgreSQL session, mean of %d\n", n);
  std::printf("%-10s %12s %12s %8s\n", "path", "tessary ms", "psql ms", "ratio");
  std::printf("%-10s %12.2f %12.2f %8.2f\n", "direct", d_ours, d_psql, d_ours / d_psql);
  std::printf("%-10s %12.2f %12.2f %8.2f\n", "ssh tunnel", t_ours, t_psql, t_ours / t_psql);
  std::printf("tunnel overhead: %.2f ms per session (tessary)\n", t_ours - d_ours);
  return 0;
}
