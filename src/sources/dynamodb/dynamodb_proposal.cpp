// Checks of a proposed DynamoDB read against the captured key schema: keyed reads only (a GetItem
// with the complete table key, or a Query with partition-key equality and at most one supported
// sort-key condition), every key value a typed placeholder of the discovered type, and no strongly
// consistent read on a global index. The descriptors are the discovery rows' data_type cells
// ("DynamoDB S; table HASH; GSI byUser RANGE").
#include <algorithm>
#include <cctype>

#include "sources/dynamodb/dynamodb.hpp"

namespace tessary::engines::dynamodb {

namespace {

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const wire::Value* member(const wire::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

const std::string* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

const std::string* cell(const wire::Row& row, size_t i) {
  return row.size() > i && row[i] ? &*row[i] : nullptr;
}

// The "; "-separated segments of a descriptor after its type segment.
std::vector<std::string_view> segments(std::string_view descriptor) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = descriptor.find("; ", start);
    out.push_back(descriptor.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

std::optional<std::string> key_attribute(const std::vector<wire::Row>& rows, const std::string& scope,
                                         std::string_view role) {
  const std::string wanted = scope + std::string(role);
  for (const auto& row : rows) {
    const std::string* d = cell(row, 3);
    const std::string* name = cell(row, 2);
    if (!d || !name) continue;
    for (auto seg : segments(*d)) {
      if (seg == wanted) return *name;
    }
  }
  return std::nullopt;
}

bool any_segment_starts(const std::vector<wire::Row>& rows, const std::string& prefix) {
  for (const auto& row : rows) {
    const std::string* d = cell(row, 3);
    if (!d) continue;
    for (auto seg : segments(*d)) {
      if (seg.substr(0, prefix.size()) == prefix) return true;
    }
  }
  return false;
}

std::optional<std::string> resolve_name(const wire::Value& proposal, std::string_view token) {
  if (token.empty() || token.front() != '#') return std::string(token);
  const wire::Value* names = member(proposal, "expressionAttributeNames");
  const std::string* v = names ? string_member(*names, token) : nullptr;
  if (!v) return std::nullopt;
  return *v;
}

Result<void> check_key_value(const std::vector<wire::Row>& rows, const std::string& name, const wire::Value* value) {
  const wire::Row* found = nullptr;
  for (const auto& row : rows) {
    if (cell(row, 2) && *cell(row, 2) == name) {
      found = &row;
      break;
    }
  }
  const std::string* d = found ? cell(*found, 3) : nullptr;
  if (!d || d->size() < 9 || d->substr(0, 9) != "DynamoDB ") return fail("DynamoDB key type is unavailable.");
  std::string type = d->substr(9, d->find(';', 9) == std::string::npos ? std::string::npos : d->find(';', 9) - 9);
  if (!value || !value->is_object() || value->members().size() != 1 || value->members().front().key != type) {
    return fail("DynamoDB key value type does not match its discovered attribute definition.");
  }
  return {};
}

Result<void> check_placeholder(const wire::Value& proposal, const std::vector<wire::Row>& rows, std::string_view token,
                               const std::string& attribute) {
  if (token.empty() || token.front() != ':') return fail("DynamoDB key conditions need typed value parameters.");
  const wire::Value* values = member(proposal, "expressionAttributeValues");
  return check_key_value(rows, attribute, values ? member(*values, token) : nullptr);
}

}  // namespace

bool dynamodb_index_declared(const std::vector<wire::Row>& rows, std::string_view index) {
  return any_segment_starts(rows, "GSI " + std::string(index) + " ") ||
         any_segment_starts(rows, "LSI " + std::string(index) + " ");
}

Result<std::set<std::string>> dynamodb_proposal_attributes(const wire::Value& proposal) {
  std::set<std::string> out;
  if (const wire::Value* names = member(proposal, "expressionAttributeNames"); names && names->is_object()) {
    for (const auto& m : names->members()) {
      if (m.value.is_string()) out.insert(m.value.as_string());
    }
  }
  if (const wire::Value* key = member(proposal, "key"); key && key->is_object()) {
    for (const auto& m : key->members()) out.insert(m.key);
  }
  static constexpr std::string_view kKeywords[] = {"AND", "OR", "NOT", "IN", "BETWEEN"};
  static constexpr std::string_view kFunctions[] = {"size", "contains", "begins_with", "attribute_type",
                                                    "attribute_exists", "attribute_not_exists"};
  for (const char* which : {"keyConditionExpression", "filterExpression", "projectionExpression"}) {
    const std::string* text = string_member(proposal, which);
    if (!text) continue;
    for (unsigned char c : *text) {
      if (c >= 0x80 || c == '.' || c == '[' || c == ']') {
        return fail("Ask supports discovered scalar DynamoDB key attributes only. Use attribute aliases for special "
                    "names; nested item paths require manual Query in this preview.");
      }
    }
    const std::string& s = *text;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '#' || c == ':') {
        size_t j = i + 1;
        while (j < s.size() && is_word_char(s[j])) ++j;
        if (c == '#') {
          auto resolved = resolve_name(proposal, std::string_view(s).substr(i, j - i));
          if (!resolved) return fail("DynamoDB proposal references an unresolved attribute alias.");
          out.insert(*resolved);
        }
        i = j;
      } else if (is_word_start(c)) {
        size_t j = i;
        while (j < s.size() && is_word_char(s[j])) ++j;
        std::string_view word = std::string_view(s).substr(i, j - i);
        bool skip = false;
        for (auto k : kKeywords) skip = skip || upper(word) == k;
        size_t next = s.find_first_not_of(" \t\n\r\f\v", j);
        if (next != std::string::npos && s[next] == '(') {
          for (auto f : kFunctions) skip = skip || word == f;
        }
        if (!skip) out.emplace(word);
        i = j;
      } else {
        ++i;
      }
    }
  }
  return out;
}

Result<void> validate_dynamodb_proposal(const wire::Value& proposal, const std::vector<wire::Row>& rows) {
  std::string scope = "table ";
  if (const std::string* index = string_member(proposal, "index")) {
    if (any_segment_starts(rows, "GSI " + *index + " ")) {
      const wire::Value* consistent = member(proposal, "consistentRead");
      if (consistent && consistent->is_bool() && consistent->as_bool()) {
        return fail("DynamoDB global secondary indexes do not support strongly consistent reads.");
      }
      scope = "GSI " + *index + " ";
    } else {
      scope = "LSI " + *index + " ";
    }
  }
  auto partition = key_attribute(rows, scope, "HASH");
  if (!partition) return fail("DynamoDB partition-key metadata is unavailable. Refresh or clarify the table/index.");
  auto sort = key_attribute(rows, scope, "RANGE");

  const std::string* operation = string_member(proposal, "operation");
  if (operation && *operation == "getItem") {
    const wire::Value* key = member(proposal, "key");
    if (!key || !key->is_object()) return fail("DynamoDB GetItem requires the complete table key.");
    const size_t wanted = sort ? 2 : 1;
    bool same = key->members().size() == wanted;
    for (const auto& m : key->members()) same = same && (m.key == *partition || (sort && m.key == *sort));
    if (!same) return fail("DynamoDB GetItem requires exactly the discovered table partition and sort keys.");
    for (const auto& m : key->members()) {
      if (auto r = check_key_value(rows, m.key, &m.value); !r) return r;
    }
    return {};
  }

  const std::string* condition = string_member(proposal, "keyConditionExpression");
  if (!condition) return fail("DynamoDB Query needs a partition-key equality.");
  std::vector<std::string> tokens;
  const std::string& s = *condition;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (is_word_char(c) || c == '#' || c == ':') {
      size_t j = i + 1;
      while (j < s.size() && is_word_char(s[j])) ++j;
      tokens.push_back(s.substr(i, j - i));
      i = j;
    } else if (c == '(' || c == ')' || c == ',' || c == '=') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '<' || c == '>') {
      if (i + 1 < s.size() && s[i + 1] == '=') {
        tokens.push_back(s.substr(i, 2));
        i += 2;
      } else {
        tokens.emplace_back(1, c);
        ++i;
      }
    } else {
      return fail("Ask needs a supported direct DynamoDB key condition. Clarify the partition and sort key values.");
    }
  }
  if (tokens.size() < 3 || resolve_name(proposal, tokens[0]) != *partition || tokens[1] != "=") {
    return fail("DynamoDB Query requires equality on the discovered partition key. Ask for its value before querying.");
  }
  if (auto r = check_placeholder(proposal, rows, tokens[2], *partition); !r) return r;
  if (tokens.size() == 3) return {};
  if (upper(tokens[3]) != "AND") {
    return fail("DynamoDB key conditions allow one partition key and an optional sort-key condition.");
  }
  if (!sort) return fail("The discovered table/index has no sort key for this condition.");
  const std::string shape = "Ask needs a supported condition on the discovered sort key. Clarify the key values.";
  auto is_sort = [&](const std::string& t) { return resolve_name(proposal, t) == *sort; };
  std::vector<std::string> values;
  if (tokens.size() == 7) {
    static const std::set<std::string> ops = {"<", "<=", "=", ">=", ">"};
    if (!is_sort(tokens[4]) || !ops.count(tokens[5])) return fail(shape);
    values = {tokens[6]};
  } else if (tokens.size() == 9) {
    if (!is_sort(tokens[4]) || upper(tokens[5]) != "BETWEEN" || upper(tokens[7]) != "AND") return fail(shape);
    values = {tokens[6], tokens[8]};
  } else if (tokens.size() == 10) {
    if (tokens[4] != "begins_with" || tokens[5] != "(" || !is_sort(tokens[6]) || tokens[7] != "," || tokens[9] != ")") {
      return fail(shape);
    }
    values = {tokens[8]};
  } else {
    return fail(shape);
  }
  for (const auto& v : values) {
    if (auto r = check_placeholder(proposal, rows, v, *sort); !r) return r;
  }
  return {};
}

Result<void> validate_dynamodb_proposal_names(std::string_view proposal, const std::vector<wire::Row>& rows) {
  if (auto read = parse_dynamodb_request(proposal); !read) return fail(std::move(read.error()));
  auto parsed = wire::parse_json(proposal);
  if (!parsed || !parsed->is_object()) return fail("Invalid DynamoDB proposal.");
  const std::string* operation = string_member(*parsed, "operation");
  if (!operation || (*operation != "query" && *operation != "getItem")) {
    return fail("Ask supports keyed DynamoDB reads only. Scans require an explicit opt-in in manual Query.");
  }
  const std::string* table = string_member(*parsed, "table");
  if (!table) return fail("DynamoDB proposal needs a table.");
  std::vector<wire::Row> table_rows;
  for (const auto& row : rows) {
    if (cell(row, 0) && *cell(row, 0) == "tables" && cell(row, 1) && *cell(row, 1) == *table) table_rows.push_back(row);
  }
  if (table_rows.empty()) {
    return fail("AI proposed a table absent from the captured DynamoDB schema. Refresh or clarify the table.");
  }
  if (const std::string* index = string_member(*parsed, "index"); index && !dynamodb_index_declared(table_rows, *index)) {
    return fail("AI proposed an index absent from the captured DynamoDB schema. Refresh or clarify the index.");
  }
  auto attributes = dynamodb_proposal_attributes(*parsed);
  if (!attributes) return fail(std::move(attributes.error()));
  for (const auto& name : *attributes) {
    const bool captured = std::any_of(table_rows.begin(), table_rows.end(),
                                      [&](const wire::Row& row) { return cell(row, 2) && *cell(row, 2) == name; });
    if (!captured) {
      return fail(
          "AI proposed an attribute absent from the captured DynamoDB key schema. This preview cannot extend Ask to "
          "non-key item attributes; use manual Query for those fields.");
    }
  }
  return validate_dynamodb_proposal(*parsed, table_rows);
}

}  // namespace tessary::engines::dynamodb
