// Debian's mariadb client, for reading back what a test's run left on the test server.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/round_trip.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

namespace tessary::testing {

// What the client prints for `sql` on the connection's server and database: one line per row,
// cells separated by tabs, no header (its batch form). The password goes in an option file of
// the call's own; a failure of the client fails the test.
inline std::string mariadb_client(const wire::ConnectionInput& in, const std::string& sql) {
  TempDir dir;
  const auto options = dir.path() / "client.cnf";
  {
    std::ofstream f(options);
    f << "[client]\nuser=" << in.user << "\npassword=" << in.password << "\n";
  }
  std::vector<std::string> args = {"--defaults-extra-file=" + options.string(), "--batch", "--skip-column-names",
                                   "--host=" + in.host, "--port=" + std::to_string(in.port)};
  if (in.tls) args.push_back("--ssl-ca=" + service_env("TEST_CA_CERT"));
  args.push_back("--execute=" + sql);
  args.push_back(in.database);
  return run_client("mariadb", args);
}

}  // namespace tessary::testing
