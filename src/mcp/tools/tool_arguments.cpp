#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Value;

constexpr uint64_t kDefaultMaxLength = 65536;

// A bound takes effect only when it is a non-negative integer in JSON's plain form.
std::optional<uint64_t> bound(const Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  auto n = wire::classify_number(v->number_text());
  if (n.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return n.u;
}

bool member_fits(const Value& schema, const Value& value) {
  if (const Value* e = schema.find("enum"); e && e->is_array()) {
    bool found = false;
    for (const auto& allowed : e->items()) found = found || allowed == value;
    if (!found) return false;
  }
  const Value* type = schema.find("type");
  if (!type || !type->is_string()) return false;
  if (type->as_string() == "integer") {
    auto n = non_negative_integer(value);
    if (!n) return false;
    if (auto lo = bound(schema.find("minimum")); lo && *n < *lo) return false;
    if (auto hi = bound(schema.find("maximum")); hi && *n > *hi) return false;
    return true;
  }
  if (type->as_string() == "string") {
    if (!value.is_string()) return false;
    uint64_t bytes = value.as_string().size();
    if (bytes > bound(schema.find("maxLength")).value_or(kDefaultMaxLength)) return false;
    if (auto lo = bound(schema.find("minLength")); lo && bytes < *lo) return false;
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> non_negative_integer(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  std::string_view t = v.number_text();
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  auto n = wire::classify_number(t);
  if (n.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return n.u;
}

std::optional<RpcError> validate_tool_arguments(std::string_view tool, const Value& arguments) {
  auto mismatch = [] { return RpcError{-32602, std::string(kArgumentsMismatch), std::nullopt}; };
  const Value* record = find_catalogue_tool(tool);
  if (!record) return RpcError{-32602, "Unknown tool", std::nullopt};
  const Value& schema = *record->find("inputSchema");
  const Value* properties = schema.find("properties");
  if (!arguments.is_object()) return RpcError{-32602, "Arguments must be an object", std::nullopt};
  if (const Value* required = schema.find("required"); required && required->is_array()) {
    for (const auto& name : required->items())
      if (!name.is_string() || !arguments.find(name.as_string())) return mismatch();
  }
  for (const auto& m : arguments.members()) {
    const Value* prop = properties ? properties->find(m.key) : nullptr;
    if (!prop || !member_fits(*prop, m.value)) return mismatch();
  }
  return std::nullopt;
}

}  // namespace tessary::mcp::tools
