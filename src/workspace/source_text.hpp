// The stored form of a connection kind: its JSON text, the lower-case name in double quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::workspace::detail {

std::string source_json_text(std::string_view name);
// The kind name from its stored JSON text (white space around it allowed); none when the text
// is not one of the known kinds.
std::optional<std::string> source_from_json_text(std::string_view text);

}  // namespace tessary::workspace::detail
