// The CA bundle readers of both builders on arbitrary text: a sentence or a connector, never a
// crash, and never a file left behind.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/postgres/tls/postgres_tls.hpp"

namespace pt = tessary::postgres_tls;

namespace {
const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdzCCAR2gAwIBAgIBAjAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAlCdW5kbGUg\n"
    "Q0EwHhcNMjYxMjE3MDU1NDMwWhcNMjYxMjE4MDY1NDMwWjAUMRIwEAYDVQQDDAlC\n"
    "dW5kbGUgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAS4GKwVGjHtgqgXRnUm\n"
    "-----END CERTIFICATE-----\n";
}  // namespace

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(kCert);
  out.push_back(std::string("# comment\n") + kCert + "\n\n" + kCert);
  out.push_back("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  out.push_back("   \n\t");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  out.push_back("-----BEGIN CERTIFICATE-----");
  out.push_back("-----END CERTIFICATE-----");
  out.push_back("-----BEGIN");
  out.push_back("\n");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pt::ConnectionInput in;
  in.host = "db.example";
  in.ca_certificate = std::string(reinterpret_cast<const char*>(data), size);
  in.tls = false;
  (void)pt::load_ca_bundle(in);
  in.tls = true;
  in.managed_profile = tessary::wire::ManagedProfile{tessary::wire::ManagedProvider::kSupabase,
                                                     tessary::wire::EndpointMode::kDirect};
  if (auto c = pt::build_postgres_tls(in); c && !c->folder().empty()) {
    std::string folder = c->folder();
    c->remove_files();
    if (std::filesystem::exists(folder)) __builtin_trap();
  }
  return 0;
}
