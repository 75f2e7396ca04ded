// Helpers shared by the files of this module; not part of its contract.
#pragma once

#include <string_view>

#include "query_sessions/query_sessions.hpp"

namespace tessary::query_sessions {

inline constexpr std::string_view kOwnerRequiredSentence = "A valid Query document owner is required.";
inline constexpr std::string_view kCancelledSentence = sources::kSessionCancelledSentence;

// At most 256 bytes and not blank after trimming Unicode white space.
bool valid_owner_id(std::string_view owner_id);

}  // namespace tessary::query_sessions
