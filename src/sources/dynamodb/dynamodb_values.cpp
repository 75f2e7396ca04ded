// The typed AttributeValue form of DynamoDB, checked before a value is sent, kept or shown. The
// depth limit and the node budget bound the work and the stack for any input.
#include <algorithm>
#include <charconv>
#include <set>

#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/dynamodb_internal.hpp"

namespace tessary::engines::dynamodb {

namespace {

constexpr size_t kMaxScalarBytes = 409600;
constexpr size_t kMaxListItems = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(static_cast<char>(c)) || c == '+' ||
                 c == '/';
    if (c == '=') {
      if (i + 2 < s.size()) return false;  // padding only in the last two places
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  return pad <= 2;
}

bool bounded_string(const wire::Value& v) { return v.is_string() && v.as_string().size() <= kMaxScalarBytes; }

// The bytes a canonical Base64 text stands for.
size_t base64_decoded_size(std::string_view s) {
  size_t pad = 0;
  while (pad < s.size() && pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  return s.size() / 4 * 3 - pad;
}

// A binary value: canonical Base64 whose bytes (what the service stores and counts against its
// item limit), not its longer text, are within the bound.
Result<void> check_binary(const wire::Value& v) {
  if (!v.is_string() || !is_base64(v.as_string())) return fail(std::string(kInvalidResponse));
  if (base64_decoded_size(v.as_string()) > kMaxScalarBytes) return fail(std::string(kBinaryOverLimit));
  return {};
}

// A set's elements: 1 to 4,096 strings of `rule`, no two equal as text.
template <class Rule>
bool is_set(const wire::Value& v, Rule rule) {
  if (!v.is_array() || v.items().empty() || v.items().size() > kMaxListItems) return false;
  std::set<std::string_view> seen;
  for (const auto& e : v.items()) {
    if (!bounded_string(e) || !rule(e.as_string())) return false;
    if (!seen.insert(e.as_string()).second) return false;
  }
  return true;
}

}  // namespace

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// The bound is the service's own: 38 significant digits and a magnitude from 1E-130 to below
// 1E126. The text's length is not bounded here beyond the scalar cap, because the service
// writes small numbers back positionally: -1E-130 comes back as "-0.000…1", 133 characters.
bool is_valid_dynamodb_number(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  if (text[i] == '-') ++i;
  size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string_view integer = text.substr(int_start, i - int_start);
  if (integer.empty()) return false;
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    size_t f = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    fraction = text.substr(f, i - f);
    if (fraction.empty()) return false;
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    size_t e = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits) return false;
    std::string_view exp_text = text.substr(e, i - e);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int32_t value = 0;
    auto [p, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), value);
    if (ec != std::errc() || p != exp_text.data() + exp_text.size()) return false;
    if (value < -1000 || value > 1000) return false;
    exponent = value;
  }
  if (i != text.size()) return false;
  std::string digits = std::string(integer) + std::string(fraction);
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return true;  // zero
  size_t last = digits.find_last_not_of('0');
  if (last - first + 1 > 38) return false;
  int64_t magnitude = static_cast<int64_t>(integer.size()) - static_cast<int64_t>(first) - 1 + exponent;
  return magnitude >= -130 && magnitude <= 125;
}

Result<void> check_dynamodb_attribute_value(const wire::Value& value, uint32_t depth, uint32_t& nodes) {
  ++nodes;
  if (depth > kMaxValueDepth || nodes > kMaxValueNodes) return fail(std::string(kNestingLimit));
  if (!value.is_object() || value.members().size() != 1) return fail(std::string(kInvalidResponse));
  const auto& [tag, v] = value.members().front();
  bool ok = false;
  if (tag == "S") {
    ok = bounded_string(v);
  } else if (tag == "N") {
    ok = bounded_string(v) && is_valid_dynamodb_number(v.as_string());
  } else if (tag == "B") {
    return check_binary(v);
  } else if (tag == "BOOL") {
    ok = v.is_bool();
  } else if (tag == "NULL") {
    ok = v.is_bool() && v.as_bool();
  } else if (tag == "L") {
    if (!v.is_array() || v.items().size() > kMaxListItems) return fail(std::string(kInvalidResponse));
    for (const auto& e : v.items()) {
      if (auto r = check_dynamodb_attribute_value(e, depth + 1, nodes); !r) return r;
    }
    return {};
  } else if (tag == "M") {
    if (!v.is_object()) return fail(std::string(kInvalidResponse));
    return check_dynamodb_attribute_map(v, depth + 1, nodes);
  } else if (tag == "SS") {
    ok = is_set(v, [](std::string_view) { return true; });
  } else if (tag == "NS") {
    ok = is_set(v, is_valid_dynamodb_number);
  } else if (tag == "BS") {
    if (!v.is_array() || v.items().empty() || v.items().size() > kMaxListItems) return fail(std::string(kInvalidResponse));
    std::set<std::string_view> seen;
    for (const auto& e : v.items()) {
      if (auto r = check_binary(e); !r) return r;
      if (!seen.insert(e.as_string()).second) return fail(std::string(kInvalidResponse));
    }
    return {};
  }
  if (!ok) return fail(std::string(kInvalidResponse));
  return {};
}

Result<void> check_dynamodb_attribute_map(const wire::Value& map, uint32_t depth, uint32_t& nodes) {
  if (!map.is_object()) return fail(std::string(kInvalidResponse));
  if (map.members().size() > 256) return fail("DynamoDB preview supports up to 256 attributes per object.");
  for (const auto& m : map.members()) {
    if (m.key.empty() || m.key.size() > 65535 || has_control_character(m.key)) {
      return fail(std::string(kInvalidResponse));
    }
  }
  for (const auto& m : map.members()) {
    if (auto r = check_dynamodb_attribute_value(m.value, depth, nodes); !r) return r;
  }
  return {};
}

Result<void> check_dynamodb_key(const wire::Value& key, size_t max_attributes) {
  if (!key.is_object() || key.members().empty() || key.members().size() > max_attributes) {
    return fail("DynamoDB keys must contain their named scalar key attributes.");
  }
  for (const auto& m : key.members()) {
    if (m.key.empty() || m.key.size() > 1024 || has_control_character(m.key)) return fail(std::string(kInvalidResponse));
    uint32_t nodes = 0;
    if (auto r = check_dynamodb_attribute_value(m.value, 0, nodes); !r) return r;
    const auto& [tag, v] = m.value.members().front();
    if ((tag != "S" && tag != "N" && tag != "B") || v.as_string().empty()) {
      return fail("DynamoDB key attributes require nonempty S, N or B values.");
    }
  }
  return {};
}

}  // namespace tessary::engines::dynamodb
