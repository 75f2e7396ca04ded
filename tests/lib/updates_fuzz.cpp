// Feeds outside input from the update server to the updater's readers: the release
// announcement, minisign signatures and keys, release dates and versions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/minisign.hpp"
#include "lib/updates.hpp"

using namespace tessary::updates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_release_announcement(input, "1.0.9");
  (void)format_release_date(input);
  (void)compare_versions(input, "1.0.9");
  (void)parse_minisign_key(input);
  MinisignKey key;
  (void)verify_minisign(key, input, "package");
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"version":"1.1.0","notes":"n","pub_date":"2026-01-15T09:30:00.5+02:00","url":"u","signature":"s"})");
  out.push_back(R"({"version":"2.0.0-rc.1","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  out.push_back(
      "untrusted comment: signature\n"
      "RUTTXhdHwROTfvRSS5TUA7V7VhiJkNKfD+ULtvJbL5ePq4JMiKGVsaC8cD90y30SRb/cgfNwPGHbe342ThLNvUBkbdIgBJG/Pgk=\n"
      "trusted comment: timestamp:1797490447\tfile:f\thashed\n"
      "QnTsdVGfb5BatKC80j39aRYP/7p+Fcsip5bqwuFokh762wwjEUaI7pdaKfFx6XG8LPo9rmR6hwlhKAe4hvWAAg==\n");
  out.push_back("untrusted comment: minisign public key\nRWTTXhdHwROTflkrAE/YTOsg4LVZ9FwAwjUYULzkil0b21/13xZ0CBuW\n");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"version\"", "\"platforms\"", "\"pub_date\"", "\"signature\"", "\"url\"", "null",
                        "untrusted comment: ", "trusted comment: ", "RW", "ED", "Ed", "Z", "+00:00", "-", "."})
    out.emplace_back(w);
}
