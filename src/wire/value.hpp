// A parsed JSON value and the strict JSON text parser.
//
// The parser accepts exactly one RFC 8259 value followed by nothing but white space, refuses
// object keys that repeat (unless asked to keep them), refuses nesting deeper than kMaxDepth and
// invalid UTF-8, and keeps every number as the text it was written with, so that readers can
// tell 5432 from 5432.0 and keep integers wider than 64 bits digit for digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::wire {

using Status = Result<void>;

enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  Value() = default;  // null
  static Value boolean(bool b);
  static Value string(std::string s);
  // `text` must be a JSON number; it is kept as written.
  static Value number_text(std::string text);
  static Value number(std::uint64_t n);
  static Value number(std::int64_t n);
  static Value number(double d);  // not finite: null
  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return bool_; }
  // The string's content, or a number's text.
  const std::string& as_string() const { return text_; }
  std::string& as_string() { return text_; }
  std::string_view number_text() const { return text_; }

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // First member with this key, or nullptr (objects only).
  const Value* find(std::string_view key) const;
  Value& push_back(Value v);                   // arrays
  Value& add(std::string key, Value v);        // objects: appends, never replaces

  // Byte offset of the value's first character in the parsed text (0 when built in code).
  std::size_t offset() const { return offset_; }
  void set_offset(std::size_t o) { offset_ = static_cast<std::uint32_t>(o > UINT32_MAX ? UINT32_MAX : o); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::uint32_t offset_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr int kMaxDepth = 127;

struct ParseOptions {
  // Records that resolve repeated keys themselves (a later value replacing an earlier one) read
  // with this off; everything else refuses a repeated key at any depth.
  bool refuse_duplicate_keys = true;
  // Off only for text this program has just written itself (it copies bytes as they are).
  bool validate_utf8 = true;
};

// Parses one JSON text. Errors read like "expected value at line 1 column 3".
Result<Value> parse_json(std::string_view text, ParseOptions options = {});

// The top-level members of one JSON object text, each value kept as its exact text and nothing
// decoded but the keys: a cheap look at the sizes of outside input before any of it is copied.
// Nested values are skipped by counting brackets; their form is left to parse_json. nullopt when
// the text is not one object in this shallow sense.
struct RawMember {
  std::string key;
  std::string_view value;
};
std::optional<std::vector<RawMember>> raw_object_members(std::string_view text);

// The end (one past the last byte) of the value that starts at `text[start]` in a text that is
// already known to be well-formed JSON, or npos when none starts there. Readers that keep a
// nested value's exact bytes take them from `Value::offset()` to this end.
std::size_t raw_value_end(std::string_view text, std::size_t start);

// Accepts a text only when it is exactly one well-formed value, nested at most kMaxDepth deep,
// with no repeated member name at any depth (names compared after escapes are decoded).
Status check_strict_json(std::string_view text);

// Compact JSON text of a value; numbers keep their text.
std::string to_json(const Value& v);

// " at line L column C" for a byte offset of `text` (1-based, as parse errors report them).
std::string position_suffix(std::string_view text, std::size_t offset);

// What a JSON number holds, read the way the record readers see it: a non-negative integer that
// fits 64 bits, a negative integer that fits 64 bits, or anything else as a double (fractions,
// exponents, and integers beyond 64 bits).
struct NumberInfo {
  enum Kind : std::uint8_t { kPositive, kNegative, kFloat } kind = kPositive;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};
NumberInfo classify_number(std::string_view text);

}  // namespace tessary::wire
