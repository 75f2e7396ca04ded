// Helpers shared by the files of ai_context.
#pragma once

#include <string>
#include <string_view>

namespace tessary::ai_context {

// Full Unicode lower case (ASCII quickly).
std::string lower_text(std::string_view s);
// The first `count` Unicode scalar values of a UTF-8 text (all of it when shorter).
std::string first_scalars(std::string_view s, std::size_t count);

}  // namespace tessary::ai_context
