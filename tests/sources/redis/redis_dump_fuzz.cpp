// The Redis dump reader on arbitrary bytes: a batch or one sentence, never a crash; a batch holds
// 1 to 1000 entries and a sample of at most 3 lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/redis/redis_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto engine = tessary::engines::redis::redis_import_batches();
  auto batch = engine->parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (batch) {
    if ((*batch)->size() < 1 || (*batch)->size() > 1000 || (*batch)->sample(3).size() > 3) __builtin_trap();
  } else if (batch.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
