// The search connector's readers of outside text (requests, answers and mappings) on arbitrary
// bytes: an answer, never a crash, and a result always within its limits.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sources/search/search.hpp"

namespace ss = tessary::sources;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"index":"logs-*","query":{"bool":{"must":[{"term":{"a":1}}],"filter":{"range":{"t":{"gte":"2024"}}}}},"size":10,"sort":[{"a":"asc"}],"_source":["a"]})");
  out.push_back(R"({"index":"a","aggs":{"h":{"terms":{"field":"h"},"aggs":{"s":{"sum":{"field":"b"}}}}}})");
  out.push_back(R"({"took":1,"timed_out":false,"_shards":{"total":1,"successful":1,"failed":0},"hits":{"total":{"value":1,"relation":"eq"},"hits":[{"_index":"a","_id":"1","_score":1.0,"_source":{"a":1}}]}})");
  out.push_back(R"({"logs-1":{"mappings":{"properties":{"a":{"type":"keyword","fields":{"raw":{"type":"keyword"}}}}}}})");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"{", "}", "[", "]", ",", ":", "\"", "\\u0069", "null", "true", "\"index\"", "\"query\"",
                        "\"aggs\"", "\"bool\"", "\"terms\"", "\"range\"", "\"buckets\"", "\"doc_count\"", "\"key\"",
                        "__known_documents", "__value_count", "\"hits\"", "\"_shards\"", "\"mappings\"",
                        "\"properties\"", "now", "||", "*", "?"}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto request = ss::parse_search_request(text);
  if (request && request->output_columns.size() > 256) __builtin_trap();
  auto plain = ss::parse_search_request(R"({"index":"a","aggs":{"h":{"terms":{"field":"h"},"aggs":{"s":{"sum":{"field":"b"}}}}}})");
  for (const ss::SearchRequest* r : {request ? &*request : nullptr, &*plain}) {
    if (!r) continue;
    auto answer = ss::read_search_response(text, *r, tessary::runtime::steady_now());
    if (answer && (answer->rows.size() > 1000 || answer->result_bytes > 2097152 ||
                   answer->returned_rows != answer->rows.size())) {
      __builtin_trap();
    }
  }
  if (auto listing = ss::check_search_mappings(text, "*", tessary::runtime::steady_now());
      listing && listing->rows.size() > 50000) {
    __builtin_trap();
  }
  (void)ss::resolve_search_indices(text, "*", "*");
  return 0;
}
