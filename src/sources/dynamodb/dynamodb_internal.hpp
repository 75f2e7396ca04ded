// Sentences and small helpers that the DynamoDB files share.
#pragma once

#include <string_view>

namespace tessary::engines::dynamodb {

inline constexpr std::string_view kInvalidResponse = "DynamoDB returned an invalid or incomplete response.";
inline constexpr std::string_view kNestingLimit = "DynamoDB AttributeValue nesting exceeds preview limits.";
inline constexpr std::string_view kBinaryOverLimit =
    "A DynamoDB binary attribute is over the service's 409,600-byte item limit.";
inline constexpr std::string_view kStrictJson = "DynamoDB JSON must be valid and must not repeat object keys.";
inline constexpr std::string_view kConnectionShape =
    "DynamoDB uses its regional AWS HTTPS endpoint without a username, custom CA or transport profile.";

// U+0000-U+001F, U+007F and U+0080-U+009F.
bool has_control_character(std::string_view s);
// 3 to 255 bytes of ASCII letters, digits, "_", "." and "-".
bool is_table_name(std::string_view s);

}  // namespace tessary::engines::dynamodb
