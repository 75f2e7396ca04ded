// Names that requests carry and messages show: the one acceptance rule for names of metadata,
// browse and edit requests, and the one way a name is written inside a user's sentence.
// Pure text functions; nothing here quotes a name for SQL (the engine quoting of sql/quote.hpp
// does that).
#pragma once

#include <string>
#include <string_view>

#include "wire/value.hpp"

namespace tessary::wire {

// Accepts a name of 1 to 256 characters (Unicode scalar values, not bytes) without NUL; any
// other text gives "Invalid <label> identifier.". Spaces, quotes, dots and non-Latin letters
// pass: every name is quoted or bound before it reaches SQL.
Status validate_identifier(std::string_view name, std::string_view label);

// A name as a message shows it: between double quotes, a backslash before an inner double quote
// or backslash, tab, carriage return, line feed and NUL as \t, \r, \n, \0, and every other
// control character as \u{hex} (lower-case hex digits, no leading zeros).
std::string quoted_name(std::string_view name);

}  // namespace tessary::wire
