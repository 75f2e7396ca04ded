// Checks on user text shared by the saved-query rules (private).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessary::saved_queries::detail {

// Unicode white space (the White_Space property), as trimmed from names.
bool is_unicode_space(char32_t c);
// U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// `text` without leading and trailing Unicode white space. Text that is not valid UTF-8 is
// returned unchanged.
std::string_view trim_unicode(std::string_view text);
// The number of scalar values, or none when the text is not valid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text);
// True when any scalar value is a control character (invalid UTF-8 counts as one).
bool has_control(std::string_view text);

}  // namespace tessary::saved_queries::detail
