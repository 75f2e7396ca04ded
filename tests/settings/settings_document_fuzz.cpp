// The stored settings document reader: any text either reads as a document that writes back
// and reads again to the same document, or is refused with the one sentence.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace st = tessary::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = st::read_settings_document(text);
  if (!doc) {
    if (doc.error() != st::kInvalidSavedSettings) std::abort();
    return 0;
  }
  std::string written = st::write_settings_document(*doc);
  auto again = st::read_settings_document(written);
  if (!again || !(*again == *doc) || st::write_settings_document(*again) != written) std::abort();
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(st::write_settings_document(st::default_settings()));
  out.push_back(
      R"({"retiredCredentials":[["openai","id"]],"preferences":{"startupPage":"Ask","theme":"light","uiFontSize":12,"editorFontSize":18,"previewRows":1000},"activeProvider":"claude","profiles":[{"profile":{"provider":"ollama","model":"m","baseUrl":"http://127.0.0.1:11434"},"credentialId":"c","x":[1]}],"extra":null} )");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"retiredCredentials\"", "\"preferences\"", "\"activeProvider\"",
                        "\"profiles\"", "\"profile\"", "\"credentialId\"", "\"provider\"",
                        "\"model\"", "\"baseUrl\"", "\"queryTimeoutSecs\"", "\"previewRows\"",
                        "null", "true", "65535", "256", "-1", "1e2", "[]", "{}"})
    out.push_back(w);
}
