// One model call's answer of 256 KiB from the in-test model server (a compatible chat-completions
// answer whose text is a large JSON plan): sent, read under the bound, parsed and judged by the
// provider layer, beside libcurl fetching the same answer and nlohmann::json parsing it and the
// plan inside it. The ratio is what the bounded reader, the strict JSON reader and the judgement
// cost over the plainest way to do the same work.
//   build/bench/provider_answer_bench [rounds]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "providers/providers.hpp"
#include "support/model_server.hpp"
#include "support/rounds.hpp"

namespace pv = tessary::providers;
using Json = nlohmann::ordered_json;

namespace {

// A plan of about 240 KB: SQL, an explanation and many assumptions, with quotes and escapes.
std::string large_plan() {
  Json plan = {{"sql", "SELECT customer_id, sum(amount) AS \"total\" FROM invoices GROUP BY 1 ORDER BY 2 DESC"},
               {"explanation", std::string(20000, 'e')},
               {"assumptions", Json::array()},
               {"clarification", nullptr}};
  for (int i = 0; i < 1700; ++i) {
    plan["assumptions"].push_back("Assumption " + std::to_string(i) + ": \"paid\" invoices only, amounts in EUR\n");
  }
  return plan.dump();
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  tessary::testing::ModelServer server;
  const std::string plan = large_plan();
  server.script(Json::array({{{"path", "/v1/chat/completions"}, {"reply", {{"text", plan}}}, {"bodyBytes", 262144}}}));
  const std::string base = server.compatible_base();
  auto endpoint = pv::resolve_provider_endpoint("compatible", base, "local-model");
  if (!endpoint) return 1;
  const std::string body = tessary::wire::to_json(pv::build_model_request(
      "compatible", pv::neutral_model_body("compatible", "local-model", "Plan SQL.", R"({"question":"top customers"})",
                                           "plan", *tessary::wire::parse_json(R"({"type":"object"})"), 2048)));

  std::vector<tessary::bench::TimedPath> paths;
  paths.push_back({"provider layer: read, parse, judge", [&] {
                     auto client = pv::build_model_client();
                     if (!client) return false;
                     auto request = pv::apply_provider_headers("compatible", "", pv::model_post(*endpoint, body));
                     auto answer = pv::read_model_response(*client, request, "Model request failed.");
                     if (!answer) return false;
                     auto output = pv::parse_model_response("compatible", *answer);
                     auto judged = pv::check_model_completion("compatible", std::move(*answer));
                     return judged && output.raw_output && judged->plan.is_object();
                   }});
  paths.push_back({"libcurl + nlohmann::json", [&] {
                     CURL* easy = curl_easy_init();
                     if (!easy) return false;
                     std::string answer;
                     curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
                     curl_easy_setopt(easy, CURLOPT_URL, endpoint->c_str());
                     curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
                     curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
                     curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
                     curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
                     CURLcode rc = curl_easy_perform(easy);
                     long status = 0;
                     curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                     curl_slist_free_all(headers);
                     curl_easy_cleanup(easy);
                     if (rc != CURLE_OK || status != 200 || answer.size() != 262144) return false;
                     auto parsed = nlohmann::json::parse(answer);
                     auto inner = nlohmann::json::parse(parsed["choices"][0]["message"]["content"].get<std::string>());
                     return inner.is_object();
                   }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("A 256 KiB chat answer over loopback HTTP (in-test model server)", rounds, paths);
  return 0;
}
