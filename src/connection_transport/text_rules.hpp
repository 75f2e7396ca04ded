// Character classes shared by the settings rules and the SSH diagnostics (private header).
#pragma once

#include <string>
#include <string_view>

namespace tessary::connection_transport::detail {

// Unicode White_Space.
bool is_white_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Whether the UTF-8 text holds a white-space or control character (invalid bytes count as
// U+FFFD, which is neither).
bool has_space_or_control(std::string_view text);
bool has_control(std::string_view text);
// is_blank and trim_white_space are public: connection_transport.hpp.

}  // namespace tessary::connection_transport::detail
