// RESP2 framing on arbitrary bytes: every input ends in a reply, "incomplete" or "bad", never a
// crash, and a reply found is followed by a position inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/redis/redis_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::sources::redis;
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (int i = 0; i < 64 && pos < buf.size(); ++i) {
    Reply r;
    std::size_t before = pos;
    if (parse_reply(buf, pos, r) != ParseStep::kDone) break;
    if (pos <= before || pos > buf.size()) __builtin_trap();
  }
  return 0;
}
