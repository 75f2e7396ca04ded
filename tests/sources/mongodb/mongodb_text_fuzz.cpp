// MongoDB statement texts and snapshots on arbitrary bytes: the read validation, the operation
// review and the snapshot filter end in a verdict, never a crash; a review that accepts a text
// accepts it again, and a snapshot text made of the input's bytes decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/mongodb/mongodb_operation.hpp"
#include "sources/mongodb/mongodb_rules.hpp"
#include "sources/text_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::sources::mongodb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)validate_mongo_read_query(text);
  const bool accepted = plan_mongo_operation(text).has_value();
  if (accepted != plan_mongo_operation(text).has_value()) __builtin_trap();
  (void)compare_mongo_documents(tessary::sources::lower_hex(text));
  return 0;
}
