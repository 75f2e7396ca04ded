// RESP2 framing on arbitrary bytes: every input ends in a reply, "incomplete", "bad" or "too
// large", never a crash, and a reply found is followed by a position inside the input. The same
// bytes fed in small pieces end the same way at the same position, as a socket may split them.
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

  ReplyParser whole;
  std::size_t whole_used = 0;
  const ParseStep whole_step = whole.feed(buf, whole_used);
  ReplyParser pieces;
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  std::size_t at = 0;
  ParseStep step = ParseStep::kIncomplete;
  while (at < buf.size() && step == ParseStep::kIncomplete) {
    std::size_t used = 0;
    step = pieces.feed(buf.substr(at, piece), used);
    at += used;
  }
  if (step != whole_step) __builtin_trap();
  if (step == ParseStep::kDone && at != whole_used) __builtin_trap();
  return 0;
}
