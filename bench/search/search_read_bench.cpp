// A 1,000-hit listing and a terms aggregation on an Elasticsearch connection through
// tessary-bridge (settings check, mapping preflight, search, answer checks and rows, the reply
// written, piped and read) against the in-test search server, beside a small libcurl program
// that sends the same _mapping and _search requests to the same server on fresh connections and
// parses both JSON answers (every hit visited); min and median of both and their ratio.
//   build/bench/search_read_bench [ROUNDS]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/connectors.hpp"
#include "sources/search/search.hpp"
#include "sources/search/search_server.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::ordered_json;

namespace {

// libcurl may call this several times for one answer, a piece at a time, so each call appends
// rather than assigns. Returning any count other than size * n would make libcurl abort the
// transfer with a write error.
size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request on a fresh handle; the parsed answer, or a discarded value.
nlohmann::json curl_call(const std::string& url, const std::string& userpwd, const std::string* body) {
  // A handle keeps its connections for reuse, so making and cleaning up one per call means every
  // request pays for a new TCP connection.
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  // Without a body the request stays a GET, as the mapping call needs; setting POSTFIELDS turns it
  // into a POST. libcurl keeps the pointer without copying the text, so the caller's string must
  // stay alive and unchanged until curl_easy_perform returns. The explicit size spares libcurl
  // from measuring the string itself.
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list belongs to this function and the handle only points to it, so it is freed
  // after the transfer has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A failed transfer, a status other than 200 and, through the parser's disabled exceptions,
  // malformed JSON all come back as a discarded value, so callers need just one test.
  if (rc != CURLE_OK || status != 200) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(answer, nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  // Global set-up comes before the first handle is made and is paired with the cleanup at the end
  // of main.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nlohmann::json docs = nlohmann::json::array();
  // Host names repeat every 20 documents, so the 1,000 documents give 20 distinct hosts with 50
  // documents each: i = 999 gets host web-19, bytes 6993 and path /p/999. The aggregation case
  // below relies on that 20.
  for (int i = 0; i < 1000; ++i) {
    docs.push_back({{"_id", std::to_string(i)},
                    {"_source", {{"host", "web-" + std::to_string(i % 20)}, {"bytes", i * 7}, {"path", "/p/" + std::to_string(i)}}}});
  }
  nlohmann::json props = {{"host", {{"type", "keyword"}}}, {"bytes", {{"type", "long"}}}, {"path", {{"type", "keyword"}}}};
  tessary::testing::search::SearchServer server({{"indices", {{"bench-1", {{"mappings", {{"properties", props}}}, {"docs", docs}}}}}},
                                                false);
  // Declared before the bridge, so it is destroyed after it and the home and data directories
  // outlast the process that uses them.
  tessary::testing::TempDir dir;
  tessary::testing::BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  // The database field carries JSON settings as text. The pattern bench-* covers the index bench-1
  // that both cases name, and basic auth uses the same user and password as the direct requests.
  Json input = {{"source", "elasticsearch"}, {"host", "127.0.0.1"}, {"port", server.port()},
                {"database", R"({"indexPattern":"bench-*","auth":"basic"})"}, {"user", server.user()},
                {"password", server.password()},
                {"tls", false}, {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                {"readOnly", true}, {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string userpwd = server.user() + ":" + server.password();
  // Both paths start from the same request text: the bridge gets it as it stands, while the direct
  // program sends the body encoded from it. That encoding happens once, before the rounds, so it
  // is not part of the direct program's time.
  auto compare = [&](const std::string& title, const std::string& text, size_t rows, size_t columns) {
    auto request = tessary::sources::parse_search_request(text);
    if (!request) return;
    const std::string body = tessary::sources::encode_search_body(*request);
    // The body is captured by copy, and curl_call receives a pointer to that copy, which lives as
    // long as the stored path.
    auto theirs = [&, body] {
      auto mapping = curl_call(base + "/bench-1/_mapping?expand_wildcards=open&allow_no_indices=false&ignore_unavailable=false",
                               userpwd, nullptr);
      if (mapping.is_discarded()) return false;
      auto answer = curl_call(base + "/bench-1/_search?allow_partial_search_results=false&allow_no_indices=false&"
                                     "ignore_unavailable=false&expand_wildcards=open&max_concurrent_shard_requests=2",
                              userpwd, &body);
      if (answer.is_discarded()) return false;
      size_t seen = 0;
      // Adding up each hit's member count makes the loop visit every hit. For aggregations the
      // size is the number of named aggregations, so by_host adds 1 however many buckets it holds.
      for (const auto& hit : answer["hits"]["hits"]) seen += hit.size();
      if (answer.contains("aggregations")) seen += answer["aggregations"].size();
      return seen > 0;
    };
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary-bridge execute_read_query", bridge, [&, text] {
      return tessary::bench::bridge_read(bridge, *opened, text, rows, columns);
    }));
    paths.push_back({"libcurl _mapping + _search, fresh connections, JSON parse", theirs});
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };
  // The size of 1,000 equals the number of documents, so the listing takes in the whole index.
  compare("Search: a 1,000-hit listing", R"({"index":"bench-1","size":1000})", 1000, 4);
  // The limit of 100 lies above the 20 distinct hosts, so no bucket is cut off; Elasticsearch's
  // default of 10 would return only half of them.
  compare("Search: a terms aggregation of 20 buckets",
          R"({"index":"bench-1","aggs":{"by_host":{"terms":{"field":"host","size":100}}}})", 20, 3);
  bridge.finish();
  curl_global_cleanup();
  return 0;
}
