/*
 * Converts a value tree to nlohmann's ordered_json and back by recursion, one call for each nested
 * value, so deep nesting costs stack. Arrays and objects are rebuilt item by item in source order.
 * Numbers cross as unsigned, signed or double, and keeping those three apart is what preserves
 * large integers.
 */
#include "wire/nlohmann_bridge.hpp"

namespace tessary::wire {

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return nullptr;
    case Type::kBool:
      return v.as_bool();
    case Type::kNumber: {
      NumberInfo n = classify_number(v.number_text());
      // Three separate returns let the type of each member select nlohmann's number type; one
      // conditional expression would first convert them all to a common type.
      if (n.kind == NumberInfo::kPositive) return n.u;
      if (n.kind == NumberInfo::kNegative) return n.i;
      return n.d;
    }
    case Type::kString:
      return v.as_string();
    case Type::kArray: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const Value& item : v.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Type::kObject: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // Appended in order; a repeated key (only in values parsed with repeats kept) keeps the last.
      for (const Member& m : v.members()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    // Kept apart from the signed case: 18446744073709551615 fetched as int64 would come out as -1.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return Value::number(j.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value::number(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return Value::number(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Value::string(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      Value out = Value::array();
      for (const auto& item : j) out.push_back(from_nlohmann(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::object: {
      Value out = Value::object();
      for (const auto& [key, item] : j.items()) out.add(key, from_nlohmann(item));
      return out;
    }
    // Null lands here, and so do nlohmann's binary and discarded kinds.
    default:
      return Value();
  }
}

}  // namespace tessary::wire
