/*
 * Builds the sentences that readers return when a JSON value does not fit, and remembers where the
 * failure happened. The text functions return plain strings; the position travels separately, in a
 * per-thread slot that note fills and take_error_offset empties. A text reader therefore has to
 * clear the slot before it starts and take the offset after a failure, or an earlier offset could
 * be attached to a later error.
 */
#include "wire/errors.hpp"

#include <cstdio>

#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::wire {

namespace {

// A string shown inside an error: quoted, with control characters, quotes and backslashes
// escaped so that the sentence stays on one line.
std::string quote_for_error(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// One slot per thread, so readers running on different threads do not overwrite each other's
// offsets.
thread_local std::optional<std::size_t> t_error_offset;

void note(const Value& at) {
  // The innermost failure notes first, and outer readers that fail in turn must not replace its
  // more exact position with their own.
  if (!t_error_offset) t_error_offset = at.offset();
}

}  // namespace

std::unexpected<std::string> fail_at(const Value& at, std::string message) {
  note(at);
  return std::unexpected<std::string>(std::move(message));
}

void clear_error_offset() { t_error_offset.reset(); }

// Taking also empties the slot, so a second call without a new note returns nothing.
std::optional<std::size_t> take_error_offset() {
  auto out = t_error_offset;
  t_error_offset.reset();
  return out;
}

std::string expected_list(std::span<const std::string_view> names) {
  // unknown_field and unknown_variant handle an empty list themselves, so their messages do not
  // reach this word.
  if (names.empty()) return "nothing";
  std::string out;
  if (names.size() <= 2) {
    out.append("`").append(names[0]).append("`");
    if (names.size() == 2) out.append(" or `").append(names[1]).append("`");
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// This text and those for duplicate, unknown and length errors note no offset, as they are given
// no Value; a caller that wants a position returns them through fail_at.
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + expected_list(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + expected_list(expected);
}

std::string describe(const Value& found) {
  switch (found.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::kNumber: {
      // The number's text decides the wording: 5 is named as an integer, and whatever is neither
      // kPositive nor kNegative as a floating point value.
      NumberInfo n = classify_number(found.number_text());
      if (n.kind == NumberInfo::kPositive) return "integer `" + std::to_string(n.u) + "`";
      if (n.kind == NumberInfo::kNegative) return "integer `" + std::to_string(n.i) + "`";
      std::string text;
      Writer(text).f64(n.d);
      // The writer's "null" stands for a double that JSON cannot express, so the sign of n.d picks
      // the name; NaN fails both comparisons and comes last.
      if (text == "null") text = n.d > 0 ? "inf" : (n.d < 0 ? "-inf" : "NaN");
      return "floating point `" + text + "`";
    }
    case Type::kString:
      return "string " + quote_for_error(found.as_string());
    case Type::kArray:
      return "sequence";
    case Type::kObject:
      return "map";
  }
  return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  // Building the message already records the offset, so call this only when the read is really
  // going to fail.
  note(found);
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  note(found);
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace tessary::wire
