// Private helpers of the knowledge module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::knowledge {

// Decodes the UTF-8 character at byte `i`; its length, or 0 when the bytes there are not UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

}  // namespace tessary::knowledge
