// Debian's pytds (python3-tds, run by /usr/bin/python3), for reading back what a test's run left
// on the TDS test server: the client connects over TLS checked against the run's CA, in
// autocommit, and prints the first cell of a query.
#pragma once

#include <stdexcept>
#include <string>

#include "support/round_trip.hpp"
#include "support/services.hpp"
#include "tds_server.hpp"

namespace tessary::testing::sqlserver {

inline std::string pytds_scalar(const TdsServer& server, const std::string& sql) {
  static const std::string kScript = R"PY(
import sys, pytds
port, user, password, ca, database, sql = sys.argv[1:7]
with pytds.connect(dsn='localhost', port=int(port), database=database, user=user, password=password, cafile=ca,
                   validate_host=True, autocommit=True, login_timeout=60) as c:
    with c.cursor() as cur:
        cur.execute(sql)
        print(cur.fetchone()[0], end='')
)PY";
  return run_client("/usr/bin/python3", {"-c", kScript, std::to_string(server.port()), service_env("SQLSERVER_USER"),
                                          service_env("SQLSERVER_PASSWORD"), service_env("TEST_CA_CERT"),
                                          server.database(), sql});
}

}  // namespace tessary::testing::sqlserver
