// Reading enumerations that travel as objects: internally tagged (the tag key names the
// variant and the variant's members are the other keys, or an array whose first element is the
// tag) and adjacently tagged (a tag key and a content key).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "wire/value.hpp"

namespace tessary::wire {

// Finds the variant named by `tag_key` (or by the first element of an array). On success,
// `index` is the variant and `array_start` where its members begin in the array form (1), or 0
// for the object form. `label` names the enumeration in type errors
// ("internally tagged enum SchemaChangeOperation").
Status read_internal_tag(const Value& v, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view label, std::size_t& index, std::size_t& array_start);

// Reads the tag of an adjacently tagged value ({"kind":…,"value":…}, other keys skipped, or
// [tag, content]). `content` is set to the content value, or nullptr when it is absent.
Status read_adjacent_tag(const Value& v, std::string_view tag_key, std::string_view content_key,
                         std::span<const std::string_view> names, std::string_view label, std::size_t& index,
                         const Value*& content);

}  // namespace tessary::wire
