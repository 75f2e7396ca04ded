// The paged read of one request within its budgets (items, 2 MiB of item JSON, read capacity,
// 100 pages), and schema discovery from DescribeTable. Pages are strictly sequential; a page is
// checked completely before any of its items is kept; any failure discards what was read.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "sources/bounded_rows.hpp"
#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/dynamodb_internal.hpp"

namespace tessary::engines::dynamodb {

namespace {

constexpr uint64_t kDefaultTarget = 100;
constexpr uint32_t kMaxPages = 100;
constexpr uint64_t kItemBytes = 2097152;
constexpr size_t kMaxColumns = 256;
constexpr auto kPagePause = std::chrono::milliseconds(50);

std::string_view operation_name(Operation op) {
  switch (op) {
    case Operation::kQuery:
      return "Query";
    case Operation::kScan:
      return "Scan";
    case Operation::kGetItem:
      return "GetItem";
  }
  return "Query";
}

std::unexpected<std::string> invalid() { return fail(std::string(kInvalidResponse)); }

std::optional<uint64_t> count_member(const wire::Value& answer, std::string_view key) {
  const wire::Value* v = answer.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->number_text() == "0") return 0;
  auto info = wire::classify_number(v->number_text());
  if (info.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return info.u;
}

std::optional<double> number_of(const wire::Value& v) {
  if (!v.is_number()) return std::nullopt;
  std::string text(v.number_text());
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// Waits the pause between pages unless the read was abandoned.
bool pause(const runtime::CancelWatcher& abort) {
  return !abort.wait_cancelled(runtime::steady_now() + kPagePause);
}

Result<wire::QueryResult> read_items(const Read& read, const DynamoDbTarget& target, runtime::SteadyTime start,
                                     const runtime::CancelWatcher& abort) {
  const uint64_t target_items = read.limit.value_or(kDefaultTarget);
  std::optional<wire::Value> cursor = read.exclusive_start_key;
  std::set<std::string> seen_keys;
  if (cursor) seen_keys.insert(wire::to_json(*cursor));
  std::vector<wire::Value> items;
  uint64_t item_bytes = 0;
  std::set<std::string> names;
  double consumed = 0;
  bool stopped = false;

  for (uint32_t page = 0; page < kMaxPages; ++page) {
    const uint64_t page_limit = target_items - items.size();
    wire::Value body = build_dynamodb_request(read, page_limit, cursor ? &*cursor : nullptr);
    auto answer = send_dynamodb_request(target, operation_name(read.operation), body, abort);
    if (!answer) return std::unexpected(answer.error());

    const wire::Value* capacity = answer->find("ConsumedCapacity");
    if (!capacity || !capacity->is_object()) {
      return fail("DynamoDB omitted consumed capacity; completeness and the read budget cannot be established.");
    }
    const wire::Value* table = capacity->find("TableName");
    const wire::Value* units_value = capacity->find("CapacityUnits");
    // A missing or unreadable figure reads as -1, which the check below refuses like a negative one.
    const double units = units_value ? number_of(*units_value).value_or(-1.0) : -1.0;
    if (!table || !table->is_string() || table->as_string() != read.table || !std::isfinite(units) || units < 0) {
      return invalid();
    }
    consumed += units;
    if (!std::isfinite(consumed)) return invalid();

    std::vector<const wire::Value*> page_items;
    if (read.operation == Operation::kGetItem) {
      if (answer->find("LastEvaluatedKey")) return invalid();
      if (const wire::Value* item = answer->find("Item")) {
        if (!item->is_object()) return invalid();
        page_items.push_back(item);
      }
    } else {
      const wire::Value* list = answer->find("Items");
      auto count = count_member(*answer, "Count");
      auto scanned = count_member(*answer, "ScannedCount");
      if (!list || !list->is_array() || !count || !scanned || *count != list->items().size() || *scanned < *count ||
          *scanned > page_limit) {
        return invalid();
      }
      for (const auto& item : list->items()) {
        if (!item.is_object()) return invalid();
        page_items.push_back(&item);
      }
    }

    std::optional<wire::Value> next;
    if (const wire::Value* last = answer->find("LastEvaluatedKey")) {
      if (!last->is_object()) return invalid();
      if (!last->members().empty()) {
        if (auto r = check_dynamodb_key(*last, 4); !r) return std::unexpected(r.error());
        if (!seen_keys.insert(wire::to_json(*last)).second) {
          return fail("DynamoDB repeated its pagination key; the result is incomplete.");
        }
        next = *last;
      }
    }

    for (const wire::Value* item : page_items) {
      if (item->members().empty()) {
        return fail("DynamoDB returned an item with no projected attributes. Include a primary-key attribute in the "
                    "projection to inspect it; this is not a missing item.");
      }
      uint32_t nodes = 0;
      if (auto r = check_dynamodb_attribute_map(*item, 0, nodes); !r) return std::unexpected(r.error());
    }
    for (const wire::Value* item : page_items) {
      const uint64_t length = wire::to_json(*item).size();
      std::set<std::string_view> fresh;
      for (const auto& m : item->members()) {
        if (!names.count(m.key)) fresh.insert(m.key);
      }
      if (names.size() + fresh.size() > kMaxColumns) return fail("DynamoDB results exceed 256 distinct attributes.");
      if (item_bytes + length > kItemBytes || items.size() >= target_items) {
        stopped = true;
        break;
      }
      item_bytes += length;
      for (auto n : fresh) names.emplace(n);
      items.push_back(*item);
    }

    if (!next || stopped) break;
    if (items.size() >= target_items || consumed >= target.settings.max_read_capacity || page + 1 == kMaxPages) {
      stopped = true;
      break;
    }
    cursor = std::move(next);
    if (!pause(abort)) return fail("DynamoDB read cancelled locally.");
  }

  wire::QueryResult result = wire::empty_query_result(start);
  std::map<std::string_view, size_t> position;
  for (const auto& n : names) {
    position.emplace(n, result.columns.size());
    result.columns.push_back(wire::make_column(n, result.columns.size(), "DynamoDB AttributeValue"));
  }
  for (const auto& item : items) {
    wire::Row row(result.columns.size());
    for (const auto& m : item.members()) row[position.at(m.key)] = wire::to_json(m.value);
    if (!sources::push_bounded_row(result, std::move(row), sources::kPreviewRowCap, sources::kPreviewByteCap)) break;
  }
  if (stopped) result.truncated = true;
  result.returned_rows = result.rows.size();
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

const wire::Value* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

Result<wire::QueryResult> describe_tables(const DynamoDbTarget& target, runtime::SteadyTime start,
                                          const runtime::CancelWatcher& abort) {
  wire::QueryResult result = wire::empty_query_result(start);
  result.columns = sources::text_columns({"table_schema", "table_name", "column_name", "data_type", "is_nullable"});
  for (const auto& name : target.settings.tables) {
    wire::Value body = wire::Value::object();
    body.add("TableName", wire::Value::string(name));
    auto answer = send_dynamodb_request(target, "DescribeTable", body, abort);
    if (!answer) return std::unexpected(answer.error());
    const wire::Value* table = answer->find("Table");
    if (!table || !table->is_object()) return invalid();
    const wire::Value* table_name = string_member(*table, "TableName");
    if (!table_name || table_name->as_string() != name) return invalid();

    const wire::Value* defs = table->find("AttributeDefinitions");
    if (!defs || !defs->is_array() || defs->items().empty() || defs->items().size() > 256) return invalid();
    std::vector<std::pair<std::string, std::string>> definitions;
    std::set<std::string_view> defined;
    for (const auto& d : defs->items()) {
      const wire::Value* n = string_member(d, "AttributeName");
      const wire::Value* t = string_member(d, "AttributeType");
      if (!n || !t || n->as_string().empty() || n->as_string().size() > 1024 || has_control_character(n->as_string())) {
        return invalid();
      }
      if (t->as_string() != "S" && t->as_string() != "N" && t->as_string() != "B") return invalid();
      if (!defined.insert(n->as_string()).second) return invalid();
      definitions.emplace_back(n->as_string(), t->as_string());
    }

    std::map<std::string, std::vector<std::string>> roles;
    std::set<std::string> table_key;
    const wire::Value* key_schema = table->find("KeySchema");
    if (!key_schema) return invalid();
    auto keys = read_dynamodb_key_schema(*key_schema, definitions);
    if (!keys) return std::unexpected(keys.error());
    for (const auto& [attr, type] : *keys) {
      roles[attr].push_back("table " + type);
      table_key.insert(attr);
    }
    std::set<std::string> index_names;
    for (auto [member, label, bound] : {std::tuple{"GlobalSecondaryIndexes", "GSI", size_t{20}},
                                        std::tuple{"LocalSecondaryIndexes", "LSI", size_t{5}}}) {
      const wire::Value* list = table->find(member);
      if (!list) continue;
      if (!list->is_array() || list->items().size() > bound) return invalid();
      for (const auto& index : list->items()) {
        const wire::Value* index_name = string_member(index, "IndexName");
        if (!index_name || !is_table_name(index_name->as_string()) || !index_names.insert(index_name->as_string()).second) {
          return invalid();
        }
        const wire::Value* index_keys = index.is_object() ? index.find("KeySchema") : nullptr;
        if (!index_keys) return invalid();
        auto pairs = read_dynamodb_key_schema(*index_keys, definitions);
        if (!pairs) return std::unexpected(pairs.error());
        for (const auto& [attr, type] : *pairs) {
          roles[attr].push_back(std::string(label) + " " + index_name->as_string() + " " + type);
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> sorted = definitions;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [attr, type] : sorted) {
      auto r = roles.find(attr);
      if (r == roles.end() || r->second.empty()) return invalid();
      std::string data_type = "DynamoDB " + type;
      for (const auto& role : r->second) data_type += "; " + role;
      wire::Row row{std::string("tables"), name, attr, std::move(data_type),
                    std::string(table_key.count(attr) ? "NO" : "YES")};
      if (!sources::push_bounded_row(result, std::move(row), sources::kFullReadRowCap, sources::kFullReadByteCap)) {
        return fail("DynamoDB key discovery exceeds preview bounds; reduce the table scope.");
      }
    }
  }
  result.returned_rows = result.rows.size();
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace

wire::Value build_dynamodb_request(const Read& read, uint64_t page_limit, const wire::Value* cursor) {
  wire::Value body = wire::Value::object();
  body.add("TableName", wire::Value::string(read.table));
  body.add("ReturnConsumedCapacity", wire::Value::string("TOTAL"));
  if (read.index) body.add("IndexName", wire::Value::string(*read.index));
  if (read.key_condition_expression) body.add("KeyConditionExpression", wire::Value::string(*read.key_condition_expression));
  if (read.filter_expression) body.add("FilterExpression", wire::Value::string(*read.filter_expression));
  if (read.projection_expression) body.add("ProjectionExpression", wire::Value::string(*read.projection_expression));
  if (read.key) body.add("Key", *read.key);
  if (read.expression_attribute_names) {
    wire::Value names = *read.expression_attribute_names;
    std::sort(names.members().begin(), names.members().end(),
              [](const wire::Member& a, const wire::Member& b) { return a.key < b.key; });
    body.add("ExpressionAttributeNames", std::move(names));
  }
  if (read.expression_attribute_values) body.add("ExpressionAttributeValues", *read.expression_attribute_values);
  if (read.consistent_read) body.add("ConsistentRead", wire::Value::boolean(*read.consistent_read));
  if (read.scan_index_forward) body.add("ScanIndexForward", wire::Value::boolean(*read.scan_index_forward));
  if (read.operation != Operation::kGetItem) {
    body.add("Limit", wire::Value::number(page_limit));
    if (cursor) body.add("ExclusiveStartKey", *cursor);
  }
  return body;
}

Result<std::vector<std::pair<std::string, std::string>>> read_dynamodb_key_schema(
    const wire::Value& key_schema, const std::vector<std::pair<std::string, std::string>>& definitions) {
  if (!key_schema.is_array() || key_schema.items().empty() || key_schema.items().size() > 2) return invalid();
  std::vector<std::pair<std::string, std::string>> out;
  bool hash = false;
  for (const auto& k : key_schema.items()) {
    const wire::Value* name = string_member(k, "AttributeName");
    const wire::Value* type = string_member(k, "KeyType");
    if (!name || !type) return invalid();
    bool defined = std::any_of(definitions.begin(), definitions.end(),
                               [&](const auto& d) { return d.first == name->as_string(); });
    if (!defined || (type->as_string() != "HASH" && type->as_string() != "RANGE")) return invalid();
    for (const auto& [n, t] : out) {
      if (n == name->as_string() || t == type->as_string()) return invalid();
    }
    hash = hash || type->as_string() == "HASH";
    out.emplace_back(name->as_string(), type->as_string());
  }
  if (!hash) return invalid();
  return out;
}

Result<wire::QueryResult> read_dynamodb(const std::optional<Read>& read, const DynamoDbTarget& target,
                                        runtime::SteadyTime start, const runtime::CancelWatcher& abort) {
  if (read) return read_items(*read, target, start, abort);
  return describe_tables(target, start, abort);
}

}  // namespace tessary::engines::dynamodb
