// The MongoDB import reader on arbitrary bytes: a batch or one sentence, never a crash; a batch
// holds 1 to 1000 documents and a sample of at most 3 texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/mongodb/mongodb_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto engine = tessary::sources::mongodb::mongodb_import_batches();
  auto batch = engine->parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (batch) {
    if ((*batch)->size() < 1 || (*batch)->size() > 1000 || (*batch)->sample(3).size() > 3) __builtin_trap();
  } else if (batch.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
