// The credential bundle reader: any entry text either reads as secrets that write back and read
// again to the same secrets, or is refused with one of its two sentences.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "saved_connections/saved_connections.hpp"

namespace sc = tessary::saved_connections;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = sc::parse_credential_bundle(text);
  if (!r) {
    if (r.error() != "Saved credential data is invalid. Edit this connection and save its credentials again." &&
        r.error() != "Saved credential format is unsupported. Edit this connection and save its credentials again.")
      std::abort();
    return 0;
  }
  auto written = sc::write_credential_bundle(r->db_password, r->client_identity_password);
  if (!written) std::abort();
  auto again = sc::parse_credential_bundle(*written);
  if (!again || again->db_password != r->db_password ||
      again->client_identity_password != r->client_identity_password)
    std::abort();
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"version":1,"dbPassword":"p","clientIdentityPassword":"q"})");
  out.push_back(R"( {"password":"x","version":1,"identityPassword":null} )");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"version\"", "\"dbPassword\"", "\"password\"", "\"clientIdentityPassword\"",
                        "\"identityPassword\"", "null", "1", "255", "256", "-1", "\\u0000", "\\ud800"})
    out.push_back(w);
}
