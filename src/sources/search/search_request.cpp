// The search preview request: one JSON object of index, query, size, aggs, sort and _source,
// checked against the allow-list of read-only clauses and turned into the exact _search body.
#include <algorithm>

#include "sources/search/search.hpp"
#include "sources/search/search_connector.hpp"
#include "sources/search/search_internal.hpp"
#include "wire/writer.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kMembers =
    "Search preview accepts index, query, size, aggs, sort and _source only; pagination, scripts and write "
    "operations are unavailable.";
constexpr std::string_view kUnsupportedClause =
    "Unsupported search clause. Scripts, query strings, joins, runtime fields and plugin queries are unavailable "
    "in read-only preview.";
constexpr std::string_view kDepth = "Search filters exceed their depth or clause limit.";
constexpr std::string_view kScalar = "Field filters accept scalar values in search preview.";
constexpr std::string_view kTerms = "terms accepts up to 256 scalar values; lookup requests are unsupported.";
constexpr std::string_view kRangeBounds = "range requires scalar bounds.";
constexpr std::string_view kSource = "_source must be true, false or an array of concrete field names.";

// Null is not a scalar here, so `term` and range bounds refuse it; `terms` admits it through a
// test of its own.
bool is_scalar(const wire::Value& v) { return v.is_string() || v.is_number() || v.is_bool(); }

// A non-negative integer written without sign, fraction or exponent, within `max`.
std::optional<std::uint64_t> plain_count(const wire::Value& v, std::uint64_t max) {
  if (!v.is_number()) return std::nullopt;
  const std::string_view t = v.number_text();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Nineteen digits always fit in 64 unsigned bits, so the conversion below cannot throw.
  // Spellings such as `1e2`, `100.0` and `-1` were already refused by the digit test.
  if (t.size() > 19) return std::nullopt;
  const std::uint64_t n = std::stoull(std::string(t));
  if (n > max) return std::nullopt;
  return n;
}

// A field filter: exactly one member, a usable field name; the member's value.
Result<const wire::Value*> field_filter(const wire::Value& arg, std::string_view op) {
  // The returned pointer refers into `arg`, so the clause must outlive its use. For `{"status":
  // "paid"}` the name `status` is checked and the value `"paid"` is handed back unchecked, since
  // each operator has its own rule for it.
  if (!arg.is_object()) return fail(std::string(op) + " must be a JSON object.");
  if (arg.members().size() != 1) return fail("A field filter must target one mapped field.");
  const wire::Value name = wire::Value::string(arg.members()[0].key);
  if (auto f = check_search_field_name(&name); !f) return fail(std::move(f.error()));
  return &arg.members()[0].value;
}

Result<void> check_range(const wire::Value& value) {
  if (!value.is_object()) return fail("range must be a JSON object.");
  if (auto r = check_search_options(value, {"gt", "gte", "lt", "lte", "format", "time_zone"}, "range"); !r) return r;
  // `format` and `time_zone` alone limit nothing, so at least one of the four bounds has to be
  // present.
  bool bound = false;
  for (const auto& m : value.members()) {
    if (!is_scalar(m.value)) return fail(std::string(kRangeBounds));
    if (m.value.is_string() && uses_date_math(m.value.as_string())) {
      return fail("Use explicit date bounds in search preview; relative date math is unsupported.");
    }
    if (m.key == "gt" || m.key == "gte" || m.key == "lt" || m.key == "lte") bound = true;
  }
  if (!bound) return fail(std::string(kRangeBounds));
  return {};
}

}  // namespace

// Finds the two forms of relative dates: text that begins with `now` after blanks, such as
// `now-7d`, and an anchor followed by `||`, such as `2024-01-01||/M`.
bool uses_date_math(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return text.substr(i).starts_with("now") || text.find("||") != std::string_view::npos;
}

// Accepts a null pointer, so a caller can pass the result of a `find` directly and a missing
// member is refused like a bad name.
Result<std::string> check_search_field_name(const wire::Value* value) {
  if (!value || !value->is_string() || value->as_string().empty() || value->as_string().size() > 512 ||
      has_search_control_chars(value->as_string())) {
    return fail("Use a mapped field name within 512 characters.");
  }
  const std::string& name = value->as_string();
  // A leading underscore marks metadata such as `_id`, and a wildcard could reach fields that no
  // check has seen.
  if (name.starts_with('_') || name.find_first_of("*?") != std::string::npos) {
    return fail("Use a concrete mapped field, without metadata or wildcard fields.");
  }
  return name;
}

// An allow-list: an option nobody listed is refused by default. Callers make sure first that
// `object` is a JSON object.
Result<void> check_search_options(const wire::Value& object, std::initializer_list<std::string_view> allowed,
                                  std::string_view subject) {
  for (const auto& m : object.members()) {
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) {
      return fail("Unsupported " + std::string(subject) + " option. Search preview accepts only the documented read DSL.");
    }
  }
  return {};
}

// Walks the clause tree and admits only the operators named here. `counter` is shared by the whole
// tree and must start at 0, because it limits the total number of clauses and not those of one
// branch.
Result<void> check_search_query(const wire::Value& clause, int depth, int& counter) {
  ++counter;
  // The root has depth 0, so nine levels fit and the 257th clause is refused. The test precedes
  // any descent, which also bounds the recursion.
  if (depth >= 9 || counter > 256) return fail(std::string(kDepth));
  if (!clause.is_object()) return fail("Search clause must be a JSON object.");
  if (clause.members().size() != 1) return fail("Each search clause must contain exactly one supported operator.");
  const std::string& op = clause.members()[0].key;
  const wire::Value& arg = clause.members()[0].value;
  if (op == "bool") {
    if (!arg.is_object()) return fail("bool must be a JSON object.");
    if (auto r = check_search_options(arg, {"must", "filter", "must_not", "should", "minimum_should_match"}, "bool"); !r) {
      return r;
    }
    for (const auto& m : arg.members()) {
      if (m.key == "minimum_should_match") {
        // Only plain counts pass; percentages and negative values, which the search engine itself
        // would take, are refused.
        if (!plain_count(m.value, 256)) return fail("minimum_should_match must be a count up to 256.");
        continue;
      }
      // A `bool` member may hold a list or a single clause. Both go through the same check one
      // level deeper, so the short form gets round no limit.
      if (m.value.is_array()) {
        if (m.value.items().size() > 128) return fail("A bool clause contains too many filters.");
        for (const auto& c : m.value.items()) {
          if (auto r = check_search_query(c, depth + 1, counter); !r) return r;
        }
      } else if (auto r = check_search_query(m.value, depth + 1, counter); !r) {
        return r;
      }
    }
    return {};
  }
  if (op == "term" || op == "match" || op == "prefix" || op == "match_phrase") {
    auto v = field_filter(arg, op);
    if (!v) return fail(std::move(v.error()));
    if (!is_scalar(**v)) return fail(std::string(kScalar));
    return {};
  }
  if (op == "terms") {
    auto v = field_filter(arg, op);
    if (!v) return fail(std::move(v.error()));
    const wire::Value& list = **v;
    // A terms lookup has an object where the list belongs, so the array test refuses it; an empty
    // list is refused too.
    if (!list.is_array() || list.items().empty() || list.items().size() > 256) return fail(std::string(kTerms));
    for (const auto& e : list.items()) {
      if (!e.is_null() && !is_scalar(e)) return fail(std::string(kTerms));
    }
    return {};
  }
  if (op == "range") {
    auto v = field_filter(arg, op);
    if (!v) return fail(std::move(v.error()));
    return check_range(**v);
  }
  if (op == "exists") {
    if (!arg.is_object()) return fail("exists must be a JSON object.");
    if (auto r = check_search_options(arg, {"field"}, "exists"); !r) return r;
    if (auto f = check_search_field_name(arg.find("field")); !f) return fail(std::move(f.error()));
    return {};
  }
  if (op == "match_all" || op == "match_none") {
    if (!arg.is_object()) return fail(op + " must be a JSON object.");
    if (!arg.members().empty()) return fail("match_all and match_none take an empty object.");
    return {};
  }
  // Whatever was not recognised above ends here, so scripts, query strings and joins need no tests
  // of their own.
  return fail(std::string(kUnsupportedClause));
}

// Every member is checked in parsed form, but `query`, `sort` and `_source` are kept as the raw
// text. The cluster thus gets exactly what was written, with no number respelled on the way.
Result<SearchRequest> parse_search_request(std::string_view text) {
  if (text.empty() || text.size() > 65536) return fail("Enter one search JSON object up to 64 KiB.");
  // Repeated keys must be ruled out before anything is looked up: this code might check one of the
  // two values while the cluster acts on the other.
  if (!wire::check_strict_json(text)) return fail("Search JSON must be valid and must not repeat object keys.");
  auto raw = wire::raw_object_members(text);
  if (!raw) return fail("Enter a valid search JSON object.");
  std::vector<std::string> names;
  for (const auto& m : *raw) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n != "index" && n != "query" && n != "size" && n != "aggs" && n != "sort" && n != "_source") {
      return fail(std::string(kMembers));
    }
  }
  SearchRequest req;
  std::map<std::string, std::string_view> members;
  // The values are views into `text`, so what the request keeps is copied into strings further
  // down.
  for (const auto& m : *raw) members.emplace(m.key, m.value);

  auto index_raw = members.find("index");
  constexpr std::string_view kIndex = "Choose the index in the search JSON object's index property.";
  if (index_raw == members.end()) return fail(std::string(kIndex));
  auto index = wire::parse_json(index_raw->second);
  if (!index || !index->is_string()) return fail(std::string(kIndex));
  if (auto r = validate_index_patterns(index->as_string(), true); !r) return fail(std::move(r.error()));
  req.index = index->as_string();
  // The index belongs in the URL and not in the body, so it is taken out once it has been read.
  members.erase(index_raw);

  if (auto q = members.find("query"); q != members.end()) {
    auto v = wire::parse_json(q->second);
    if (!v) return fail("Invalid query.");
    int counter = 0;
    if (auto r = check_search_query(*v, 0, counter); !r) return fail(std::move(r.error()));
    req.body["query"] = std::string(q->second);
    // The parsed form is kept beside the raw one for the later checks of fields and reporting
    // periods.
    req.query = std::move(*v);
  }

  // Applies when the request names no size; a size that is given must lie from 0 to 1,000, and it
  // is not clamped.
  std::uint64_t size = 100;
  if (auto s = members.find("size"); s != members.end()) {
    auto v = wire::parse_json(s->second);
    auto n = v ? plain_count(*v, 1000) : std::nullopt;
    if (!n) return fail("Search size must be an integer from 0 to 1,000.");
    size = *n;
  }

  if (auto s = members.find("sort"); s != members.end()) {
    auto v = wire::parse_json(s->second);
    if (!v) return fail("Invalid sort.");
    if (!v->is_array()) return fail("sort must be an array of mapped field/order objects.");
    if (v->items().size() > 8) return fail("Choose up to eight sort fields.");
    for (const auto& e : v->items()) {
      if (!e.is_object()) return fail("sort must be a JSON object.");
      if (e.members().size() != 1) return fail("Each sort must contain one field.");
      const wire::Value name = wire::Value::string(e.members()[0].key);
      if (auto f = check_search_field_name(&name); !f) return fail(std::move(f.error()));
      const wire::Value& order = e.members()[0].value;
      if (!order.is_string() || (order.as_string() != "asc" && order.as_string() != "desc")) {
        return fail("Sort order must be asc or desc.");
      }
    }
    req.body["sort"] = std::string(s->second);
  }

  if (auto s = members.find("_source"); s != members.end()) {
    auto v = wire::parse_json(s->second);
    if (!v) return fail("Invalid _source.");
    if (v->is_array()) {
      if (v->items().size() > 128) return fail(std::string(kSource));
      for (const auto& e : v->items()) {
        // One unusable name refuses the whole list, and the sentence about `_source` replaces the
        // one the name check gave.
        if (!check_search_field_name(&e)) return fail(std::string(kSource));
      }
    } else if (!v->is_bool()) {
      return fail(std::string(kSource));
    }
    req.body["_source"] = std::string(s->second);
  }

  const bool has_aggs = members.contains("aggs");
  if (has_aggs) {
    const std::string_view raw_aggs = members["aggs"];
    auto v = wire::parse_json(raw_aggs);
    if (!v) return fail("Invalid aggs.");
    // The aggregation parser works on a copy, which normalization then uses together with the raw
    // text. The untouched value is what the request keeps in `aggregations`.
    wire::Value working = *v;
    std::set<std::string> registry;
    // Hands the parser the request's own lists, so output columns, metrics and buckets are filled
    // in during the check, ahead of the two counts added below.
    SearchPlanLists lists{req.output_columns, req.count_columns, req.metric_specs, req.bucket_specs};
    if (auto r = parse_search_aggregations(working, 0, registry, lists); !r) return fail(std::move(r.error()));
    auto normalized = normalize_search_aggregations(raw_aggs, working);
    if (!normalized) return fail(std::move(normalized.error()));
    req.body["aggs"] = std::move(*normalized);
    req.aggregations = std::move(*v);
    // Overrides even an explicit size: a request with aggregations returns no documents. This has
    // to happen before the size is written to the body.
    size = 0;
  }
  req.body["size"] = std::to_string(size);
  // The body maps names to raw JSON text, so a string value has to bring its own quotes.
  req.body["timeout"] = "\"10s\"";
  req.body["track_total_hits"] = "true";
  // Size 0 without aggregations is a pure count and gets the same two columns. A document listing
  // gets none, which is how `check_search_chart_plan` tells it apart.
  if (has_aggs || size == 0) {
    for (auto* list : {&req.output_columns, &req.count_columns}) {
      list->push_back("document_count");
      list->push_back("matching_documents");
    }
  }
  // Tested after the two counts are added, so aggregations can contribute at most 254 columns.
  if (req.output_columns.size() > 256) return fail("Search aggregations exceed 256 output columns.");
  return req;
}

std::string encode_search_body(const SearchRequest& request) { return write_sorted_object(request.body); }

// The map iterates in key order, so equal requests give identical text. Names are escaped but
// values are copied as they are and must already be valid JSON: `size` with `0` and `timeout` with
// `"10s"` give `{"size":0,"timeout":"10s"}`.
std::string write_sorted_object(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    if (!first) out += ',';
    first = false;
    wire::append_json_string(out, name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

bool has_search_control_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and every
    // non-ASCII name would fall below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < s.size()) {
      // In UTF-8 these characters are the byte C2 followed by 80 to 9F. So C2 85 is refused, while
      // C2 A0, the no-break space, passes.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace tessary::sources
