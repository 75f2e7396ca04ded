#include "wire/tagged.hpp"

#include "wire/errors.hpp"

namespace tessary::wire {

namespace {

Status match_tag(const Value& tag, std::span<const std::string_view> names, std::size_t& index) {
  if (!tag.is_string()) return fail(invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag.as_string()) {
      index = i;
      return {};
    }
  }
  return fail_at(tag, unknown_variant(tag.as_string(), names));
}

}  // namespace

Status read_internal_tag(const Value& v, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view label, std::size_t& index, std::size_t& array_start) {
  if (v.is_object()) {
    const Value* tag = nullptr;
    for (const Member& m : v.members()) {
      if (m.key != tag_key) continue;
      if (tag) return fail_at(v, duplicate_field(tag_key));
      tag = &m.value;
    }
    if (!tag) return fail_at(v, missing_field(tag_key));
    array_start = 0;
    return match_tag(*tag, names, index);
  }
  if (v.is_array()) {
    if (v.items().empty()) return fail_at(v, invalid_length(0, label));
    array_start = 1;
    return match_tag(v.items().front(), names, index);
  }
  return fail(invalid_type(v, label));
}

Status read_adjacent_tag(const Value& v, std::string_view tag_key, std::string_view content_key,
                         std::span<const std::string_view> names, std::string_view label, std::size_t& index,
                         const Value*& content) {
  content = nullptr;
  if (v.is_object()) {
    const Value* tag = nullptr;
    for (const Member& m : v.members()) {
      if (m.key == tag_key) {
        if (tag) return fail_at(v, duplicate_field(tag_key));
        tag = &m.value;
      } else if (m.key == content_key) {
        if (content) return fail_at(v, duplicate_field(content_key));
        content = &m.value;
      }
    }
    if (!tag) return fail_at(v, missing_field(tag_key));
    return match_tag(*tag, names, index);
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() < 2) return fail_at(v, invalid_length(items.size(), label));
    if (items.size() > 2) return fail_at(v, invalid_length(items.size(), "fewer elements in array"));
    content = &items[1];
    return match_tag(items[0], names, index);
  }
  return fail(invalid_type(v, label));
}

}  // namespace tessary::wire
