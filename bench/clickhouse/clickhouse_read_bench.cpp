// A 1,000-row, 20-column read by the ClickHouse connector (one operation: endpoint, HTTP POST,
// JSONCompact answer decoded into the bounded result) from the 18.16 test server, interleaved
// with a small libcurl program that posts the same statement with the same format on a fresh
// connection and parses the JSON answer (nlohmann's parser, every cell visited); min and median
// of both and their ratio. A second case reads 1,000 rows of about 2,000 bytes (2 MB). A third
// reads an endless table capped at the read's 1,000 rows beside the same read with LIMIT 1000,
// both through the connector. Last, both reads through tessary-bridge (execute_read_query: the
// connection's checks, history rows, retention, the JSON reply written and piped, timed until it
// has arrived) from the current ClickHouse test server over verified TLS, beside the libcurl
// program on a fresh TLS connection to the same server. With TESSARY_BENCH_BASELINE naming an
// earlier tessary-bridge, that build runs in the same rounds.
// Needs the test services:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/clickhouse_read_bench [ROUNDS]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/connectors.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::service_env;

namespace {

std::string twenty_columns() {
  std::string sql = "SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) sql += ", ";
    switch (c % 4) {
      case 0: sql += "number + " + std::to_string(c); break;
      case 1: sql += "toString(number * 7919)"; break;
      case 2: sql += "number / 7"; break;
      default: sql += "toDateTime(1700000000 + number)"; break;
    }
    sql += " AS c" + std::to_string(c);
  }
  return sql + " FROM system.numbers LIMIT 1000";
}

size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The peer: a fresh curl handle (so a fresh connection) per read; true when the parsed answer
// has `rows` rows.
bool curl_read(const std::string& base_url, const std::string& user, const std::string& password,
               const std::string& sql, size_t rows, const std::string& ca_file = "") {
  CURL* curl = curl_easy_init();
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  std::string body = sql + "\nFORMAT JSONCompact";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "X-ClickHouse-Database: default");
  curl_easy_setopt(curl, CURLOPT_URL, (base_url + "?readonly=1").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "curl peer: %d %ld %s\n", static_cast<int>(rc), status, answer.substr(0, 200).c_str());
    return false;
  }
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("data")) return false;
  size_t cells = 0;
  for (const auto& row : parsed["data"]) cells += row.size();
  return parsed["data"].size() == rows && cells > 0;
}

// Runs a statement with full rights (the benchmark's own table); true on HTTP 200.
bool curl_admin(const std::string& base_url, const std::string& user, const std::string& password,
                const std::string& sql, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, (base_url + "?readonly=0").c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sql.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sql.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) std::fprintf(stderr, "admin statement: %ld %s\n", status, answer.c_str());
  return rc == CURLE_OK && status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kClickhouse;
  in.host = service_env("CLICKHOUSE_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("CLICKHOUSE_HTTP_PORT")));
  in.database = "default";
  in.user = service_env("CLICKHOUSE_USER");
  in.password = service_env("CLICKHOUSE_PASSWORD");
  const std::string base_url = "http://" + in.host + ":" + std::to_string(in.port) + "/";

  auto connector_read = [&](const std::string& sql, size_t rows, size_t columns) {
    return [&, sql, rows, columns] {
      auto signal = tessary::runtime::make_cancel_signal();
      // The rows as the tracked read takes them: in the table the decoder wrote.
      auto r = tessary::sources::run_clickhouse_operation(tessary::sources::ClickHouseOperationRequest{
          in, signal.watcher, sql, tessary::wire::StatementMode::kRead, false, false, std::nullopt, true});
      const bool ok = r && r->returned_rows == rows && r->columns.size() == columns;
      if (!ok && r) {
        std::fprintf(stderr, "wrong shape: %zu rows, %zu columns\n", static_cast<size_t>(r->returned_rows),
                     r->columns.size());
      }
      if (!r) std::fprintf(stderr, "%s\n", r.error().sentence.c_str());
      return ok;
    };
  };
  auto compare = [&](const std::string& title, const std::string& sql, size_t rows, size_t columns) {
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back({"connector run_clickhouse_operation (HTTP)", connector_read(sql, rows, columns)});
    paths.push_back({"libcurl fresh connection + JSON parse",
                     [&, sql] { return curl_read(base_url, in.user, in.password, sql, rows); }});
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };
  compare("ClickHouse 18.16: 1,000 rows x 20 columns", twenty_columns(), 1000, 20);
  compare("ClickHouse 18.16: 1,000 rows of about 2,000 bytes (2 MB, within the read cap of 2 MiB)",
          "SELECT number, concat(toString(number), arrayStringConcat(arrayMap(x -> 'x', range(2000)))) AS pad "
          "FROM system.numbers LIMIT 1000", 1000, 2);
  {
    const std::string capped = "SELECT number, toString(number * 7919) AS s FROM system.numbers";
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back({"connector, endless table capped at 1,000 rows", connector_read(capped, 1000, 2)});
    paths.push_back({"connector, the same read with LIMIT 1000", connector_read(capped + " LIMIT 1000", 1000, 2)});
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds("ClickHouse 18.16: capped read beside the same read with LIMIT", rounds, paths);
  }

  // The whole tracked read through the bridge, from the current engine (the application does
  // not open 18.16).
  const std::string ca_file = service_env("TEST_CA_CERT");
  const std::string current_user = service_env("CLICKHOUSE_CURRENT_USER");
  const std::string current_password = service_env("CLICKHOUSE_CURRENT_PASSWORD");
  const std::string current_url = "https://localhost:" + service_env("CLICKHOUSE_CURRENT_PORT") + "/";
  const nlohmann::ordered_json current = {{"source", "clickhouse"},
                                          {"host", "localhost"},
                                          {"port", std::stoi(service_env("CLICKHOUSE_CURRENT_PORT"))},
                                          {"database", "default"},
                                          {"user", current_user},
                                          {"password", current_password},
                                          {"tls", true},
                                          {"caCertificate", tessary::testing::read_file(ca_file)},
                                          {"ssh", nullptr},
                                          {"clientIdentity", nullptr},
                                          {"readOnly", false},
                                          {"managedProfile", nullptr}};
  tessary::testing::TempDir dir;
  auto opened = tessary::bench::open_compared_bridges(dir.path(), current, "SELECT 1");
  if (!opened) return 1;
  auto compare_bridge = [&](const std::string& title, const std::string& sql, size_t rows, size_t columns) {
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", *opened->bridge, [&, sql] {
      return tessary::bench::bridge_read(*opened->bridge, opened->connection, sql, rows, columns);
    }));
    paths.push_back({"libcurl fresh TLS connection + JSON parse", [&, sql] {
                       return curl_read(current_url, current_user, current_password, sql, rows, ca_file);
                     }});
    if (opened->baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary", *opened->baseline, [&, sql] {
        return tessary::bench::bridge_read(*opened->baseline, opened->baseline_connection, sql, rows, columns);
      }));
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };
  compare_bridge("ClickHouse (current engine): 1,000 rows x 20 columns over verified TLS", twenty_columns(), 1000, 20);
  // The read-only gate admits none of the functions that make a long text: the rows come from a
  // table of the benchmark's own.
  if (!curl_admin(current_url, current_user, current_password,
                  "CREATE TABLE IF NOT EXISTS tessary_bench_pad ENGINE = Memory AS SELECT number, "
                  "concat(toString(number), repeat('x', 2000)) AS pad FROM system.numbers LIMIT 1000",
                  ca_file)) {
    return 1;
  }
  compare_bridge("ClickHouse (current engine): 1,000 rows of about 2,000 bytes over verified TLS",
                 "SELECT number, pad FROM tessary_bench_pad ORDER BY number", 1000, 2);
  if (opened->baseline) opened->baseline->finish();
  opened->bridge->finish();
  curl_global_cleanup();
  return 0;
}
