// The compatible base URL rule: any text either resolves to an endpoint that resolves again to
// itself once "/chat/completions" is taken off, or is refused with one of the rule's sentences.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "providers/providers.hpp"

namespace pv = tessary::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string base(reinterpret_cast<const char*>(data), size);
  auto r = pv::resolve_provider_endpoint("compatible", base, "m");
  if (!r) {
    static const std::set<std::string> sentences = {
        "API base URL exceeds limits.", "Invalid API base URL.",
        "Use HTTPS, or loopback HTTP, without URL credentials, query or fragment."};
    if (!sentences.contains(r.error())) std::abort();
    return 0;
  }
  const std::string suffix = "/chat/completions";
  if (!r->ends_with(suffix) || (!r->starts_with("https://") && !r->starts_with("http://"))) std::abort();
  auto again = pv::resolve_provider_endpoint("compatible", r->substr(0, r->size() - suffix.size()), "m");
  if (!again || *again != *r) std::abort();
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  for (const char* s : {"https://api.example.com/v1/", "http://localhost:8080/v1", "http://[::1]:9/x/../y",
                        "http://127.1/", "https://u:p@h/?q#f", "HTTPS://H.COM:443//a/./b"})
    out.push_back(s);
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"https://", "http://", "localhost", "127.0.0.1", "[::1]", "0x", "%2e", "..", "@",
                        ":", "?", "#", "\\", "[", "]", ":443", ":80"})
    out.push_back(w);
}
