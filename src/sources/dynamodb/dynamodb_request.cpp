// The two texts a user writes for a DynamoDB connection: the settings in `database` and the read
// request that stands where other kinds take SQL. Sizes first, then the strict JSON pass, then
// the typed read, so that an oversized or deeply nested text costs at most one bounded pass.
#include <cmath>
#include <cstdlib>
#include <set>

#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/dynamodb_internal.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::dynamodb {

namespace {

constexpr std::string_view kSettingsShape = "Enter a DynamoDB region, explicit table names and read-capacity budget.";
constexpr std::string_view kSettingsRule =
    "Choose a commercial AWS region, 1\u201320 distinct table names and a read-capacity budget from 1 to 100 units.";
constexpr std::string_view kReadShape =
    "Use supported DynamoDB Query, GetItem or explicitly opted-in Scan JSON, without extra fields.";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_commercial_region(std::string_view r) {
  if (r.size() > 32) return false;
  if (r.substr(0, 3) == "cn-" || r.find("-gov-") != std::string_view::npos || r.find("-iso") != std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = r.find('-', start);
    parts.push_back(r.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3) return false;
  if (parts.front().size() != 2 || !is_lower(parts.front()[0]) || !is_lower(parts.front()[1])) return false;
  if (parts.back().size() != 1 || parts.back()[0] < '0' || parts.back()[0] > '9') return false;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    for (char c : parts[i]) {
      if (!is_lower(c)) return false;
    }
  }
  return true;
}

std::optional<double> finite_number(const wire::Value& v) {
  if (!v.is_number()) return std::nullopt;
  std::string text(v.number_text());
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool is_expression(std::string_view s) {
  if (s.size() > 4096 || has_control_character(s)) return false;
  return s.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

// "<sigil>" followed by 1 to 255 ASCII letters, digits or "_".
bool is_placeholder(std::string_view s, char sigil) {
  if (s.size() < 2 || s.size() > 256 || s.front() != sigil) return false;
  for (char c : s.substr(1)) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_table_name(std::string_view s) {
  if (s.size() < 3 || s.size() > 255) return false;
  for (char c : s) {
    if (!is_word_char(c) && c != '.' && c != '-') return false;
  }
  return true;
}

Result<void> check_dynamodb_json_keys(std::string_view text) {
  if (!wire::check_strict_json(text)) return fail(std::string(kStrictJson));
  return {};
}

Result<Settings> parse_dynamodb_settings(const wire::ConnectionInput& connection) {
  const std::string& text = connection.database;
  if (text.size() > 8192) return fail("DynamoDB settings exceed 8 KiB.");
  auto parsed = wire::parse_json(text);
  if (!parsed) return fail(std::string(kStrictJson));
  if (!parsed->is_object()) return fail(std::string(kSettingsShape));
  Settings settings;
  bool has_region = false, has_tables = false;
  for (const auto& m : parsed->members()) {
    if (m.key == "region" && m.value.is_string()) {
      settings.region = m.value.as_string();
      has_region = true;
    } else if (m.key == "tables" && m.value.is_array()) {
      for (const auto& t : m.value.items()) {
        if (!t.is_string()) return fail(std::string(kSettingsShape));
        settings.tables.push_back(t.as_string());
      }
      has_tables = true;
    } else if (m.key == "maxReadCapacity" && m.value.is_number()) {
      auto d = finite_number(m.value);
      if (!d) return fail(std::string(kSettingsRule));
      settings.max_read_capacity = *d;
    } else {
      return fail(std::string(kSettingsShape));
    }
  }
  if (!has_region || !has_tables) return fail(std::string(kSettingsShape));
  std::set<std::string_view> distinct(settings.tables.begin(), settings.tables.end());
  bool ok = is_commercial_region(settings.region) && !settings.tables.empty() && settings.tables.size() <= 20 &&
            distinct.size() == settings.tables.size() && settings.max_read_capacity >= 1 &&
            settings.max_read_capacity <= 100;
  for (const auto& t : settings.tables) ok = ok && is_table_name(t);
  if (!ok) return fail(std::string(kSettingsRule));
  return settings;
}

Result<Read> parse_dynamodb_request(std::string_view text) {
  if (text.size() > 65536) return fail("DynamoDB read JSON exceeds 64 KiB.");
  auto parsed = wire::parse_json(text);
  if (!parsed) return fail(std::string(kStrictJson));
  if (!parsed->is_object()) return fail(std::string(kReadShape));
  Read read;
  bool has_operation = false, has_table = false;
  auto shape = [] { return fail(std::string(kReadShape)); };
  for (auto& m : parsed->members()) {
    wire::Value& v = m.value;
    const std::string& k = m.key;
    if (k == "operation") {
      if (!v.is_string()) return shape();
      if (v.as_string() == "query") read.operation = Operation::kQuery;
      else if (v.as_string() == "scan") read.operation = Operation::kScan;
      else if (v.as_string() == "getItem") read.operation = Operation::kGetItem;
      else return shape();
      has_operation = true;
    } else if (k == "table") {
      if (!v.is_string()) return shape();
      read.table = v.as_string();
      has_table = true;
    } else if (k == "scanIndexForward") {
      if (!v.is_bool()) return shape();
      read.scan_index_forward = v.as_bool();
    } else if (k == "index" || k == "keyConditionExpression" || k == "filterExpression" ||
               k == "projectionExpression") {
      if (v.is_null()) continue;
      if (!v.is_string()) return shape();
      auto& slot = k == "index"                    ? read.index
                   : k == "keyConditionExpression" ? read.key_condition_expression
                   : k == "filterExpression"       ? read.filter_expression
                                                   : read.projection_expression;
      slot = std::move(v.as_string());
    } else if (k == "key" || k == "expressionAttributeNames" || k == "expressionAttributeValues" ||
               k == "exclusiveStartKey") {
      if (v.is_null()) continue;
      if (!v.is_object()) return shape();
      auto& slot = k == "key"                        ? read.key
                   : k == "expressionAttributeNames" ? read.expression_attribute_names
                   : k == "expressionAttributeValues" ? read.expression_attribute_values
                                                      : read.exclusive_start_key;
      slot = std::move(v);
    } else if (k == "limit") {
      if (v.is_null()) continue;
      if (!v.is_number()) return shape();
      auto info = wire::classify_number(v.number_text());
      if (info.kind == wire::NumberInfo::kPositive) read.limit = info.u;
      else if (v.number_text() == "0") read.limit = 0;
      else return shape();
    } else if (k == "consistentRead" || k == "allowScan") {
      if (v.is_null()) continue;
      if (!v.is_bool()) return shape();
      (k == "consistentRead" ? read.consistent_read : read.allow_scan) = v.as_bool();
    } else {
      return shape();
    }
  }
  if (!has_operation || !has_table) return shape();

  if (!is_table_name(read.table) || (read.index && !is_table_name(*read.index))) {
    return fail("Choose a DynamoDB table or index name, without an ARN or path.");
  }
  for (const auto* e : {&read.key_condition_expression, &read.filter_expression, &read.projection_expression}) {
    if (*e && !is_expression(**e)) return fail("DynamoDB expressions must be nonempty, single-line text within 4 KiB.");
  }
  if (const auto& names = read.expression_attribute_names) {
    bool ok = !names->members().empty() && names->members().size() <= 100;
    for (const auto& m : names->members()) {
      ok = ok && is_placeholder(m.key, '#') && m.value.is_string() && !m.value.as_string().empty() &&
           m.value.as_string().size() <= 1024 && !has_control_character(m.value.as_string());
    }
    if (!ok) return fail("Use bounded #name aliases for DynamoDB expression attributes.");
  }
  if (const auto& values = read.expression_attribute_values) {
    bool ok = !values->members().empty() && values->members().size() <= 100;
    for (const auto& m : values->members()) ok = ok && is_placeholder(m.key, ':');
    if (!ok) return fail("Use bounded :value names with typed DynamoDB AttributeValues.");
    uint32_t nodes = 0;
    for (const auto& m : values->members()) {
      if (auto r = check_dynamodb_attribute_value(m.value, 0, nodes); !r) return std::unexpected(r.error());
    }
  }
  if (read.limit && (*read.limit < 1 || *read.limit > 1000)) {
    return fail("DynamoDB limit must be from 1 to 1,000 evaluated items per page and retained items per read.");
  }
  if (read.key) {
    if (auto r = check_dynamodb_key(*read.key, 2); !r) return std::unexpected(r.error());
  }
  if (read.exclusive_start_key) {
    if (auto r = check_dynamodb_key(*read.exclusive_start_key, 4); !r) return std::unexpected(r.error());
  }
  if (read.scan_index_forward && read.operation != Operation::kQuery) {
    return fail("scanIndexForward is supported only by DynamoDB Query.");
  }
  switch (read.operation) {
    case Operation::kQuery:
      if (read.key || !read.key_condition_expression || read.allow_scan) {
        return fail("Query requires partition-key equality in keyConditionExpression; use Scan only with explicit "
                    "allowScan consent.");
      }
      break;
    case Operation::kScan:
      if (read.allow_scan != true || read.key || read.key_condition_expression) {
        return fail("Scan reads evaluated items before filtering and incurs read capacity. Set allowScan to true "
                    "only when deliberately scanning.");
      }
      break;
    case Operation::kGetItem:
      if (!read.key || read.index || read.key_condition_expression || read.filter_expression ||
          read.expression_attribute_values || read.limit || read.exclusive_start_key || read.allow_scan) {
        return fail("GetItem requires the complete table key and supports only projection aliases and consistency.");
      }
      break;
  }
  return read;
}

}  // namespace tessary::engines::dynamodb
