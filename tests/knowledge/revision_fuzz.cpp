// Feeds stored payloads and definition texts to the knowledge readers; whatever reads must write
// back to a text that reads as the same record, and the text helpers must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/knowledge.hpp"
#include "lib/connectors.hpp"

namespace kn = tessary::knowledge;

namespace {
// The definition check runs the read-only gate, whose per-kind rules come from the engines.
[[maybe_unused]] const bool kEnginesRegistered = (tessary::lib::register_connectors(), true);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto rev = kn::read_revision(input)) {
    auto again = kn::read_revision(kn::serialize_revision(*rev));
    if (!again || !(*again == *rev)) std::abort();
  }
  if (auto def = kn::read_definition(input)) {
    (void)kn::validate_knowledge_definition(*def);
    auto again = kn::read_definition(kn::serialize_definition(*def));
    if (!again || !kn::definition_eq(*again, *def)) std::abort();
  }
  (void)kn::lower_case(input);
  (void)kn::metric_name_key(input);
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(
      R"({"id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","version":2,"createdAt":1,"updatedAt":2,"contentHash":"00","document":{"kind":"enum","name":"Status","definition":"d","scope":"s","binding":{"kind":"connection","connectionId":"c","databaseKey":"ab"},"status":"trusted","source":"x","owner":"o","references":[{"schema":"public","table":"t","column":"c"}],"values":[{"value":"A","meaning":"a"}],"sql":null}})");
  out.push_back(
      R"({"kind":"metric","name":"Gross  Margin \u00e9","definition":"Sum","scope":"Orders","binding":{"kind":"global"},"status":"draft","source":"Finance","owner":null,"references":[],"values":[],"sql":"SELECT 1"})");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"kind\"", "\"binding\"", "\"connection\"", "\"global\"", "\"references\"",
                        "\"values\"", "\"column\"", "\"document\"", "\"version\"", "null",
                        "\xC4\xB0", "\xCE\xA3", "\xE3\x80\x80"})
    out.emplace_back(w);
}
