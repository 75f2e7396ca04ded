// Paths into a provider's JSON answer, shared by the output record, the judgement and the
// catalogue: each step gives null when the value is not there or not of the expected kind, so a
// path never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/providers.hpp"
#include "wire/value.hpp"

namespace tessary::providers {

// The member `key` of an object, or null.
inline const wire::Value* member(const wire::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// The first element of an array, or null.
inline const wire::Value* first(const wire::Value* v) {
  return v && v->is_array() && !v->items().empty() ? &v->items()[0] : nullptr;
}

inline bool is_text(const wire::Value* v, std::string_view text) {
  return v && v->is_string() && v->as_string() == text;
}

// A JSON non-negative integer that fits 64 bits (not 5.0, not 1e2).
inline std::optional<uint64_t> count(const wire::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  wire::NumberInfo n = wire::classify_number(v->number_text());
  if (n.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return n.u;
}

// Names and reasons are recorded only when they are texts of at most 200 bytes.
inline constexpr size_t kMaxRecordedNameBytes = 200;
inline std::optional<std::string> short_text(const wire::Value* v) {
  if (!v || !v->is_string() || v->as_string().size() > kMaxRecordedNameBytes) return std::nullopt;
  return v->as_string();
}

// The answer's one text (null when it holds none or several), its usage and its model name.
const wire::Value* answer_text(std::string_view provider, const wire::Value& answer);
TokenUsage read_token_usage(std::string_view provider, const wire::Value& answer);
std::optional<std::string> returned_model(std::string_view provider, const wire::Value& answer);

// Unicode white space trimmed at both ends (the text is UTF-8; invalid bytes are not space).
std::string_view trim_space(std::string_view text);

}  // namespace tessary::providers
