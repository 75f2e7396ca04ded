// Identifiers: lower-case version-4 UUIDs from the system's cryptographic random bytes.
#pragma once

#include <string>
#include <string_view>

namespace tessary::runtime {

// A fresh version-4 UUID in hyphenated lower-case form.
std::string new_uuid_v4();

// Whether `text` is a UUID in one of its standard forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" before it. Letter case is free.
bool is_uuid_text(std::string_view text);

}  // namespace tessary::runtime
