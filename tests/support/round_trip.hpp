// The round trip of every write path: the hard values of round_trip_values.json (empty and long
// text, NUL, emoji, combining marks, integers at their limits and one past, doubles from 5e-324 to
// overflow, 38-digit decimals, date limits, JSON), as a user gives them, and the engine's own
// client to read back what was stored (psql, the mariadb client, sqlite3, DuckDB, pytds, ...), so
// that a test compares what the engine holds with what the user gave, never with what the program
// sent. Each engine's suite writes the values through its write paths (import, staged edit, session
// statement) and says which it refuses.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/source_paths.hpp"
#include "wire/connection.hpp"

namespace tessary::testing {

struct RoundTripValue {
  std::string name;
  std::string text;  // as the user gives it
  bool fits = true;  // false: no column of its kind holds it exactly, so a write refuses it
  bool nul = false;  // holds U+0000
};

// The values of one kind of round_trip_values.json: "text", "integer", "real", "decimal", "date",
// "json".
inline std::vector<RoundTripValue> round_trip_values(const std::string& kind) {
  std::ifstream file(source_dir() + "/tests/support/round_trip_values.json");
  const auto all = nlohmann::json::parse(file);
  std::vector<RoundTripValue> out;
  for (const auto& v : all.at(kind)) {
    RoundTripValue r;
    r.name = v.at("name").get<std::string>();
    if (v.contains("repeat")) {
      const std::string unit = v.at("repeat").get<std::string>();
      for (int i = 0, n = v.at("times").get<int>(); i < n; ++i) r.text += unit;
      r.text += v.value("then", "");
    } else {
      r.text = v.at("text").get<std::string>();
    }
    r.fits = v.value("fits", true);
    r.nul = v.value("nul", false);
    out.push_back(std::move(r));
  }
  return out;
}

// `text` as one CSV field: always quoted, quotes doubled.
inline std::string csv_field(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// What `program` printed on standard output when run with `args`; throws with its standard error
// when it fails.
inline std::string run_client(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = platform::ChildProcess::spawn(program, args, options);
  if (!child) throw std::runtime_error("could not start " + program);
  platform::UniqueFd out = child->take_stdout();
  platform::UniqueFd err = child->take_stderr();
  std::string text, errors;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? text : errors).append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " failed: " + errors.substr(0, 2000));
  }
  return text;
}

// The rows of `sql` as Debian's pytds reads them from a SQL Server (the TDS test server), one JSON
// array a row: text as text, binary as {"hex": …}, numbers and times as their Python text, NULL as
// null.
inline nlohmann::json pytds_rows(int port, const std::string& database, const std::string& user,
                                 const std::string& password, const std::string& ca_file, const std::string& sql) {
  return nlohmann::json::parse(run_client("/usr/bin/python3", {source_dir() + "/tests/support/pytds_rows.py", std::to_string(port),
                                                               database, user, password, ca_file, sql}));
}

// The documents of `database`.`collection` as Debian's pymongo reads them from a MongoDB (the
// in-test server), in _id order: each as [canonical Extended JSON, relaxed Extended JSON].
inline nlohmann::json pymongo_documents(int port, const std::string& user, const std::string& password,
                                        const std::string& ca_file, const std::string& database, const std::string& collection) {
  return nlohmann::json::parse(run_client("/usr/bin/python3", {source_dir() + "/tests/support/pymongo_docs.py", std::to_string(port),
                                                               user, password, ca_file, database, collection}));
}

// The rows of `sql` as the sqlite3 shell reads them from `file`, one JSON object a row (write
// typeof() and quote() or hex() into the statement to see storage classes and exact bytes).
inline nlohmann::json sqlite3_rows(const std::string& file, const std::string& sql) {
  const std::string out = run_client("sqlite3", {"-batch", "-json", "-readonly", file, sql});
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

// What psql prints for `sql` (unaligned, tuples only) on `in`'s server over TLS verified against
// the CA file `ca_file`.
inline std::string psql_output(const wire::ConnectionInput& in, const std::string& ca_file, const std::string& sql) {
  const std::string conninfo = "host=" + in.host + " port=" + std::to_string(in.port) + " dbname=" + in.database +
                               " user=" + in.user + " sslmode=verify-full sslrootcert=" + ca_file;
  return run_client("env", {"PGPASSWORD=" + in.password, "psql", conninfo, "-X", "-A", "-t", "-c", sql});
}

// What the mariadb client prints for `sql` (batch mode, no column names, utf8mb4) on `in`'s
// server and database over TLS verified against the CA file `ca_file`.
inline std::string mariadb_output(const wire::ConnectionInput& in, const std::string& ca_file, const std::string& sql) {
  return run_client("mariadb", {"--host=" + in.host, "--port=" + std::to_string(in.port), "--user=" + in.user,
                                "--password=" + in.password, "--ssl-ca=" + ca_file, "--default-character-set=utf8mb4",
                                "--database=" + in.database, "-N", "-B", "-e", sql});
}

// The bytes of hexadecimal text (either case).
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace tessary::testing
