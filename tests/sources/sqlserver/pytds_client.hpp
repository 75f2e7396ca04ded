// Debian's pytds (python3-tds, run by /usr/bin/python3), for reading back what a test's run left
// on the TDS test server: the client connects over TLS checked against the run's CA, in
// autocommit, and prints the first cell of a query.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/process.hpp"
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
  platform::SpawnOptions o;
  o.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn(
      "/usr/bin/python3",
      {"-c", kScript, std::to_string(server.port()), service_env("SQLSERVER_USER"), service_env("SQLSERVER_PASSWORD"),
       service_env("TEST_CA_CERT"), server.database(), sql},
      o);
  if (!child) throw std::runtime_error("could not start pytds");
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("pytds failed: " + sql);
  return text;
}

}  // namespace tessary::testing::sqlserver
