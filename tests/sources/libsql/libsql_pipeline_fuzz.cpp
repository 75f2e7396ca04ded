// The libSQL pipeline reader and the row conversion on arbitrary bytes: an answer, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sources/libsql/libsql_protocol.hpp"

namespace ss = tessary::sources;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(
      R"({"baton":null,"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":"a","decltype":"INT"},{}],)"
      R"("rows":[[{"type":"integer","value":"+5"},{"type":"blob","base64":"AKs"}],[{"type":"float","value":1e21},{"type":"text","value":"\u00e9"}]]}}},)"
      R"({"type":"ok","response":{"type":"close"}}]})");
  out.push_back(R"({"baton":null,"results":[{"response":{"result":{"is_readonly":true,"params":[]},"type":"describe"},"type":"ok"},{"type":"ok","response":{"type":"close"}}]})");
  out.push_back(R"({"baton":null,"results":[{"type":"error","error":{"code":"SQLITE_BUSY"}},{"type":"ok","response":{"type":"close"}}]})");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"type\"", "\"ok\"", "\"error\"", "\"response\"", "\"result\"", "\"execute\"",
                        "\"describe\"", "\"close\"", "\"cols\"", "\"rows\"", "\"value\"", "\"base64\"",
                        "\"integer\"", "\"float\"", "\"blob\"", "\"text\"", "\"null\"", "\\u", "{", "}", "[",
                        "]", ":", ","}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)ss::check_libsql_describe(body);
  if (auto r = ss::read_libsql_execute_result(body)) {
    (void)ss::decode_libsql_result(std::move(*r), false, tessary::runtime::steady_now());
  }
  return 0;
}
