// Well-formed UTF-8 found fast: the engines' lossy conversions and the JSON writer look at every
// byte of every cell, and nearly all of those bytes are ASCII, so whole blocks of them are taken
// at once and only other bytes are looked at one sequence at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::wire {

// The length of the longest prefix of `text` that is well-formed UTF-8 (the whole text when it
// is): it ends at the first byte that does not start a well-formed sequence.
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_well_formed_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Copies `text` to `out` (room for text.size() bytes) and answers whether it is well-formed
// UTF-8: an ASCII text is read once, not once to check and once to copy. What `out` holds when
// the answer is false is unspecified.
bool copy_if_well_formed_utf8(char* out, std::string_view text);

// `text` as well-formed UTF-8: each maximal part of a sequence that cannot be completed, and
// each byte that cannot begin one, becomes one U+FFFD (00 FF 80 C3 28 gives 00, three U+FFFD
// and "("), as Unicode recommends and as Python's and the browsers' decoders do. A well-formed
// text comes back unchanged, without a copy.
std::string repair_utf8(std::string text);

}  // namespace tessary::wire
