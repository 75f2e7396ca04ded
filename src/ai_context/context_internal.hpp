// Helpers shared by the files of ai_context.
#pragma once

#include <string>
#include <string_view>

#include "ai_context/ai_context.hpp"

namespace tessary::ai_context {

// Full Unicode lower case (ASCII quickly).
std::string lower_text(std::string_view s);

}  // namespace tessary::ai_context
