// Search aggregations: the admitted subset (terms, date_histogram, filter and scalar metrics,
// one breakdown per level), the coverage companions that let an answer prove it covers every
// document of its scope, and the decoding of answers into flat rows.
#include <algorithm>
#include <cmath>

#include "sources/search/search.hpp"
#include "sources/search/search_internal.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kNames =
    "Aggregation names must be unique, simple names up to 64 characters without reserved names or double "
    "underscores.";
constexpr std::string_view kUnsupported =
    "Unsupported aggregation. Only numeric metrics, value_count, terms, date_histogram and filter are supported; "
    "scripts and pipelines are unavailable.";
constexpr std::string_view kCoverage = "Search aggregation omitted an exact document coverage count.";
constexpr std::string_view kTooManyBuckets =
    "Search breakdown exceeds 1,000 buckets. Use a wider time interval or narrower filter.";

// The operation tests match exact, case-sensitive names. The decoder treats whatever is not a
// metric as a bucket, so a new operation must be admitted here and handled in
// decode_search_aggregations as well.
bool is_metric(std::string_view op) {
  return op == "sum" || op == "avg" || op == "min" || op == "max" || op == "value_count";
}
bool is_bucket(std::string_view op) { return op == "terms" || op == "date_histogram" || op == "filter"; }

// Compares the number as it was written, not its value: with "1" expected, 1 passes while 1.0 and
// 1e0 do not.
bool is_integer_text(const wire::Value& v, std::string_view expect) {
  return v.is_number() && v.number_text() == expect;
}

// Reads a plain run of one to five digits, so the conversion below cannot overflow or throw.
// Signs, fractions and exponents give nothing: 250 is read, while -1, 2.5 and 1e2 are not.
std::optional<std::uint64_t> small_count(const wire::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string_view t = v.number_text();
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(std::string(t));
}

// Double underscores are kept for the columns and companions derived from a name, such as
// total__known_documents for total. Refusing them in requests means a requested aggregation can
// never collide with a derived one.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64 || n.find("__") != std::string_view::npos) return false;
  for (std::string_view r : {"_id", "_index", "_score", "_source", "document_count", "matching_documents"}) {
    if (n == r) return false;
  }
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Builds {"filter":{"exists":{"field":<field>}}}. Its doc_count is the number of documents in the
// enclosing scope that have the field, which the decoder holds against the size of that scope.
wire::Value exists_companion(const std::string& field) {
  wire::Value exists = wire::Value::object();
  exists.add("field", wire::Value::string(field));
  wire::Value clause = wire::Value::object();
  clause.add("exists", std::move(exists));
  wire::Value def = wire::Value::object();
  def.add("filter", std::move(clause));
  return def;
}

// Builds {"value_count":{"field":<field>}}. It counts values where exists_companion counts
// documents, so a difference between the two reveals documents holding several values.
wire::Value value_count_companion(const std::string& field) {
  wire::Value opts = wire::Value::object();
  opts.add("field", wire::Value::string(field));
  wire::Value def = wire::Value::object();
  def.add("value_count", std::move(opts));
  return def;
}

// Checks size, order and min_doc_count only when they are present. The field is left to
// parse_search_aggregations, which checks it the same way for terms and date_histogram.
Result<void> check_terms(const wire::Value& opts) {
  if (auto r = check_search_options(opts, {"size", "min_doc_count", "field", "order"}, "terms"); !r) return r;
  // An omitted size is accepted here. If the resulting list of terms turns out to be cut short,
  // the decoder refuses the answer through its sum_other_doc_count test.
  if (const wire::Value* size = opts.find("size")) {
    auto n = small_count(*size);
    if (!n || *n < 1 || *n > 1000) return fail("terms size must be between 1 and 1,000.");
  }
  if (const wire::Value* order = opts.find("order")) {
    if (!order->is_object()) return fail("terms order must be a JSON object.");
    // The size test must come before members()[0] is read, since an empty order object has no
    // first member.
    if (order->members().size() != 1) return fail("terms order supports _key or _count with asc or desc.");
    const auto& m = order->members()[0];
    if ((m.key != "_key" && m.key != "_count") || !m.value.is_string() ||
        (m.value.as_string() != "asc" && m.value.as_string() != "desc")) {
      return fail("terms order supports _key or _count with asc or desc.");
    }
  }
  if (const wire::Value* min = opts.find("min_doc_count"); min && !is_integer_text(*min, "1")) {
    return fail("terms preview requires min_doc_count 1 to preserve complete document coverage.");
  }
  return {};
}

// Checks the options and records the time zone in the spec, where it stays unset if the request
// names none. The field is not written here; the caller fills it in afterwards.
Result<void> check_date_histogram(const wire::Value& opts, SearchBucketSpec& spec) {
  if (auto r = check_search_options(opts,
                                    {"field", "format", "time_zone", "min_doc_count", "fixed_interval",
                                     "extended_bounds", "calendar_interval"},
                                    "date_histogram");
      !r) {
    return r;
  }
  const wire::Value* cal = opts.find("calendar_interval");
  const wire::Value* fixed = opts.find("fixed_interval");
  // The two null tests are equal when both intervals are given and also when neither is, so this
  // one comparison refuses both cases.
  if ((cal == nullptr) == (fixed == nullptr)) {
    return fail("date_histogram requires one calendar_interval or fixed_interval.");
  }
  const wire::Value* interval = cal ? cal : fixed;
  // Only the shape of the interval is tested: 1 to 32 ASCII letters and digits. "month" and "30m"
  // pass, "1.5h" and "-1d" do not; whether the unit exists is left to the search server.
  if (!interval->is_string() || interval->as_string().empty() || interval->as_string().size() > 32 ||
      !std::all_of(interval->as_string().begin(), interval->as_string().end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) {
    return fail("Use a bounded date histogram interval.");
  }
  if (const wire::Value* tz = opts.find("time_zone")) {
    if (!tz->is_string() || tz->as_string().empty() || tz->as_string().size() > 64 ||
        has_search_control_chars(tz->as_string())) {
      return fail("Invalid date histogram time zone.");
    }
    spec.time_zone = tz->as_string();
  }
  if (const wire::Value* format = opts.find("format"); format && (!format->is_string() || format->as_string().size() > 128)) {
    return fail("Date format exceeds its limit.");
  }
  // Unlike terms, a histogram may ask for 0, which returns empty intervals as buckets with a zero
  // document count. They become ordinary rows.
  if (const wire::Value* min = opts.find("min_doc_count");
      min && !is_integer_text(*min, "0") && !is_integer_text(*min, "1")) {
    return fail("date_histogram min_doc_count must be 0 or 1.");
  }
  if (const wire::Value* bounds = opts.find("extended_bounds")) {
    if (!bounds->is_object()) return fail("extended_bounds must be a JSON object.");
    if (auto r = check_search_options(*bounds, {"min", "max"}, "extended_bounds"); !r) return r;
    // The option check above admits no names but min and max, so two members mean that both bounds
    // are present.
    if (bounds->members().size() != 2) return fail("extended_bounds requires scalar min and max.");
    for (const auto& m : bounds->members()) {
      if (!m.value.is_number() && !m.value.is_string()) return fail("extended_bounds requires scalar min and max.");
      if (m.value.is_string() && uses_date_math(m.value.as_string())) {
        return fail("Use explicit date histogram bounds; relative date math is unsupported.");
      }
    }
  }
  return {};
}

}  // namespace

// Validates one level of named aggregations, recurses into the breakdown's aggs and rewrites the
// tree in place with the companions the decoder needs. The registry and lists are shared by all
// levels, because every name becomes a column of the same flat row. On failure the tree, registry
// and lists may already be partly changed, so the caller must discard them.
Result<void> parse_search_aggregations(wire::Value& level, int depth, std::set<std::string>& registry,
                                       SearchPlanLists& lists) {
  if (depth >= 9) return fail("Aggregation nesting exceeds eight levels.");
  if (!level.is_object()) return fail("aggs must be an object of named aggregations.");
  if (level.members().empty() || level.members().size() > 32) {
    return fail("Choose between one and 32 named aggregations at each level.");
  }
  // Companions are collected here and added only after the loop. Adding them at once would grow
  // the members being iterated, leave the references to them open to invalidation, and run the
  // companions through the name test, which refuses their double underscores.
  std::vector<std::pair<std::string, wire::Value>> companions;
  int buckets = 0;
  for (auto& member : level.members()) {
    const std::string& name = member.key;
    // The registry holds names from outer and sibling levels too, so an inner "total" is refused
    // when an outer "total" exists; otherwise one cell would overwrite the other.
    if (!valid_name(name) || registry.contains(name)) return fail(std::string(kNames));
    registry.insert(name);
    if (registry.size() > 64) return fail("Choose at most 64 named aggregations.");
    wire::Value& def = member.value;
    if (!def.is_object()) return fail("An aggregation definition must be an object.");
    std::string op;
    int ops = 0;
    // Everything besides aggs must be a known operation, and exactly one is allowed.
    // {"terms":{...},"aggs":{...}} gives ops 1, {"sum":{...},"avg":{...}} gives 2, and a
    // definition with only aggs gives 0.
    for (const auto& m : def.members()) {
      if (m.key == "aggs") continue;
      if (!is_metric(m.key) && !is_bucket(m.key)) return fail(std::string(kUnsupported));
      op = m.key;
      ++ops;
    }
    if (ops != 1) return fail("An aggregation requires exactly one supported operation.");
    wire::Value* opts = nullptr;
    wire::Value* sub = nullptr;
    for (auto& m : def.members()) {
      if (m.key == op) opts = &m.value;
      if (m.key == "aggs") sub = &m.value;
    }
    if (is_bucket(op)) {
      SearchBucketSpec spec{name, "", op, std::nullopt};
      // A filter takes a whole query clause instead of a field, so its spec keeps an empty field
      // and it gets no companion. The clause counter starts at zero for each filter.
      if (op == "filter") {
        int counter = 0;
        if (auto r = check_search_query(*opts, 0, counter); !r) return r;
      } else {
        if (!opts->is_object()) return fail("Bucket options must be an object.");
        if (op == "terms") {
          if (auto r = check_terms(*opts); !r) return r;
          // Asks the server to report a count error for each term, which the decoder checks bucket
          // by bucket. This changes only the working tree; normalize_search_aggregations sets the
          // same option in the text form.
          opts->add("show_term_doc_count_error", wire::Value::boolean(true));
        } else if (auto r = check_date_histogram(*opts, spec); !r) {
          return r;
        }
        auto field = check_search_field_name(opts->find("field"));
        if (!field) return fail(std::move(field.error()));
        spec.field = *field;
        // The companion sits beside the breakdown, not inside it, so it counts over the same
        // documents the breakdown divides. A terms aggregation by_city on city gains a sibling
        // by_city__known_documents.
        companions.emplace_back(name + "__known_documents", exists_companion(*field));
      }
      // The breakdown's column is recorded before its nested level is parsed, so outer columns
      // precede inner ones in the output order.
      lists.output_columns.push_back(name);
      lists.bucket_specs.push_back(std::move(spec));
      ++buckets;
      if (sub) {
        if (auto r = parse_search_aggregations(*sub, depth + 1, registry, lists); !r) return r;
      }
      continue;
    }
    if (!opts->is_object()) return fail(op + " must be a JSON object.");
    if (auto r = check_search_options(*opts, {"field"}, op); !r) return r;
    auto field = check_search_field_name(opts->find("field"));
    if (!field) return fail(std::move(field.error()));
    if (sub) return fail("Metric aggregations cannot contain nested aggregations.");
    // The matched column has no aggregation behind it: the decoder fills it with the document
    // count of the enclosing scope. The known column shares its name with the companion that
    // supplies its value.
    SearchMetricSpec spec{name, *field, op, name + "__matched_documents", name + "__known_documents"};
    lists.output_columns.push_back(name);
    lists.output_columns.push_back(spec.matched_column);
    lists.output_columns.push_back(spec.known_column);
    if (op == "value_count") lists.count_columns.push_back(name);
    lists.count_columns.push_back(spec.matched_column);
    lists.count_columns.push_back(spec.known_column);
    companions.emplace_back(spec.known_column, exists_companion(*field));
    // This companion is used for checking only and is not listed as an output column. A
    // value_count metric needs none, since counting several values per document is what it was
    // asked to do.
    if (op != "value_count") companions.emplace_back(name + "__value_count", value_count_companion(*field));
    lists.metric_specs.push_back(std::move(spec));
  }
  // The decoder keeps a single bucket pointer per level and relies on this limit. Two breakdowns
  // side by side would have no common row to share.
  if (buckets >= 2) return fail("Use one bucket breakdown at each aggregation level to keep results unambiguous.");
  for (auto& [n, v] : companions) level.add(std::move(n), std::move(v));
  return {};
}

// Writes the level as JSON with sorted keys, taking the requested parts from the raw text and the
// added parts from the working tree. Option values therefore keep the spelling they were written
// with. Both arguments must describe the same level, with the working tree already through
// parse_search_aggregations.
Result<std::string> normalize_search_aggregations(std::string_view raw_level, const wire::Value& working) {
  auto raw = parse_search_json_object(raw_level);
  if (!raw) return fail(std::move(raw.error()));
  std::map<std::string, std::string> out;
  for (const auto& member : working.members()) {
    auto found = std::find_if(raw->begin(), raw->end(), [&](const auto& p) { return p.first == member.key; });
    // A name found only in the working tree is a companion, so there is no raw text to keep and
    // the built value is serialized.
    if (found == raw->end()) {
      out[member.key] = wire::to_json(member.value);
      continue;
    }
    auto def = parse_search_json_object(found->second);
    if (!def) return fail(std::move(def.error()));
    std::map<std::string, std::string> written;
    for (const auto& [k, v] : *def) written[k] = std::string(v);
    if (auto sub = written.find("aggs"); sub != written.end()) {
      // The raw text has aggs here, so the working member parsed from it has them too; the
      // dereference below depends on that pairing.
      const wire::Value* working_sub = member.value.find("aggs");
      auto normalized = normalize_search_aggregations(sub->second, *working_sub);
      if (!normalized) return fail(std::move(normalized.error()));
      sub->second = std::move(*normalized);
    }
    if (auto terms = written.find("terms"); terms != written.end()) {
      auto opts = parse_search_json_object(terms->second);
      if (!opts) return fail(std::move(opts.error()));
      std::map<std::string, std::string> options;
      for (const auto& [k, v] : *opts) options[k] = std::string(v);
      options["show_term_doc_count_error"] = "true";
      terms->second = write_sorted_object(options);
    }
    out[member.key] = write_sorted_object(written);
  }
  return write_sorted_object(out);
}

// Splits an object into names and raw values without converting the values. The strict check runs
// first because repeated keys would make the lookup in find_pair ambiguous. The values are string
// views, so the text they come from must outlive the pairs.
Result<SearchPairs> parse_search_json_object(std::string_view text) {
  if (!wire::check_strict_json(text)) return fail("Search JSON must be valid and must not repeat object keys.");
  auto members = wire::raw_object_members(text);
  if (!members) return fail("Malformed search aggregation response.");
  SearchPairs pairs;
  pairs.reserve(members->size());
  for (auto& m : *members) pairs.emplace_back(std::move(m.key), m.value);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

namespace {

// A binary search, valid only on pairs sorted by name as parse_search_json_object leaves them. The
// result points into the pairs and is null when the name is absent.
const std::string_view* find_pair(const SearchPairs& pairs, std::string_view name) {
  auto it = std::lower_bound(pairs.begin(), pairs.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  if (it == pairs.end() || it->first != name) return nullptr;
  return &it->second;
}

// Accepts exact unsigned 64-bit integers only, so 12.0, 1e3, -1 and 007 are refused rather than
// rounded or reinterpreted.
std::optional<std::uint64_t> unsigned_text(std::string_view t) {
  if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (t.size() > 1 && t[0] == '0') return std::nullopt;
  // Two digit strings of equal length compare as text in the same order as their numbers, so this
  // catches overflow before stoull could throw: 18446744073709551615 passes and
  // 18446744073709551616 does not.
  if (t.size() == 20 && t > "18446744073709551615") return std::nullopt;
  return std::stoull(std::string(t));
}

}  // namespace

// A missing count and a malformed one fail alike. Neither is taken as zero, since that would turn
// an unproven coverage into a claimed one.
Result<std::uint64_t> read_coverage_count(const SearchPairs& pairs, std::string_view name) {
  const std::string_view* raw = find_pair(pairs, name);
  if (!raw) return fail(std::string(kCoverage));
  auto n = unsigned_text(*raw);
  if (!n) return fail(std::string(kCoverage));
  return *n;
}

// Null becomes an empty cell and a string is unescaped, but numbers and booleans keep their raw
// text. A number such as 12345678901234567890 thus reaches the result with all its digits instead
// of passing through a double.
Result<wire::Cell> aggregation_cell_text(std::string_view raw) {
  if (raw == "null") return wire::Cell{};
  if (raw.starts_with('"')) {
    auto v = wire::parse_json(raw);
    if (!v || !v->is_string()) return fail("Malformed aggregation string.");
    return wire::Cell{v->as_string()};
  }
  auto v = wire::parse_json(raw);
  if (!v) return fail("Malformed aggregation value.");
  if (v->is_number() || v->is_bool()) return wire::Cell{std::string(raw)};
  return fail("An aggregation returned a non-scalar value.");
}

namespace {

std::string operation_of(const wire::Value& def) {
  for (const auto& m : def.members()) {
    if (m.key != "aggs") return m.key;
  }
  return {};
}

// Checks one metric against its companions before writing its three cells. level_answer is the
// object that holds the metric and its companions side by side, and scope is the number of
// documents at that level.
Result<void> decode_metric(const std::string& name, const std::string& op, std::string_view raw,
                           const SearchPairs& level_answer, std::uint64_t scope, SearchAnswerRow& row) {
  auto m = parse_search_json_object(raw);
  if (!m) return fail(std::move(m.error()));
  const std::string_view* value = find_pair(*m, "value");
  if (!value) return fail("Search metric response omitted its value.");
  auto parsed = wire::parse_json(*value);
  if (!parsed) return fail("Malformed search metric value.");
  if (op == "value_count") {
    if (!unsigned_text(*value)) return fail("Search value_count did not return an exact unsigned count.");
  } else if (!parsed->is_null() && !parsed->is_number()) {
    return fail("Search metric did not return a numeric value.");
  }
  const std::string_view* known_raw = find_pair(level_answer, name + "__known_documents");
  if (!known_raw) return fail("Search metric omitted missing-data coverage.");
  auto known_pairs = parse_search_json_object(*known_raw);
  if (!known_pairs) return fail(std::move(known_pairs.error()));
  auto known = read_coverage_count(*known_pairs, "doc_count");
  if (!known) return fail(std::move(known.error()));
  if (*known > scope) return fail("Search metric coverage exceeds its matching documents.");
  if (op != "value_count") {
    const std::string_view* vc_raw = find_pair(level_answer, name + "__value_count");
    if (!vc_raw) return fail("Search metric omitted indexed-value coverage.");
    auto vc_pairs = parse_search_json_object(*vc_raw);
    if (!vc_pairs) return fail(std::move(vc_pairs.error()));
    auto vc = read_coverage_count(*vc_pairs, "value");
    if (!vc) return fail(std::move(vc.error()));
    // The exists filter counts documents and value_count counts values. If 10 documents have the
    // field but 12 values are indexed, some document contributes more than once and the metric is
    // refused.
    if (*vc != *known) {
      return fail(
          "This metric contains multiple indexed values per document or inconsistent field coverage. Scalar business "
          "metrics are required in search preview; use an explicit value_count for value-grain counts.");
    }
  }
  if (*known > 0 && parsed->is_null()) return fail("Search metric returned no value despite recorded field coverage.");
  wire::Cell cell;
  // With no document holding the field, the cell stays empty even if the server sent a number,
  // such as the 0 that sum returns for no values. A value_count of 0 is a real answer and is kept.
  if (*known > 0 || op == "value_count") {
    auto c = aggregation_cell_text(*value);
    if (!c) return fail(std::move(c.error()));
    if (*c) {
      // The double serves only to detect overflow: 1e999 is valid JSON but converts to infinity
      // and is refused. The cell keeps the original text.
      const double d = std::strtod((*c)->c_str(), nullptr);
      if (!std::isfinite(d)) return fail("Search metric returned a non-finite number.");
    }
    cell = std::move(*c);
  }
  row.cells[name] = std::move(cell);
  row.cells[name + "__matched_documents"] = std::to_string(scope);
  row.cells[name + "__known_documents"] = std::to_string(*known);
  return {};
}

}  // namespace

// Walks the requested tree and the answer together and appends one flat row per innermost bucket.
// The level must be the tree without companions, because a companion filter would be taken for a
// breakdown here. Scope is the document count of the enclosing bucket or search. Rows appended
// before a failure stay in the list, so the caller must drop them.
Result<void> decode_search_aggregations(const wire::Value& level, const SearchPairs& answer, std::uint64_t scope,
                                        const SearchAnswerRow& row_in, std::vector<SearchAnswerRow>& rows,
                                        int depth) {
  if (depth >= 9) return fail("Search aggregation response exceeds its depth limit.");
  SearchAnswerRow row = row_in;
  const wire::Member* bucket = nullptr;
  std::string_view bucket_raw;
  // All metrics of the level are decoded before its breakdown is opened, wherever they stand in
  // the request. Each row below then repeats them: a sum beside a terms breakdown of three cities
  // appears with the same value in three rows.
  for (const auto& member : level.members()) {
    const std::string op = operation_of(member.value);
    const std::string_view* raw = find_pair(answer, member.key);
    if (!raw) return fail("Search aggregation response omitted a requested output.");
    if (is_metric(op)) {
      if (auto r = decode_metric(member.key, op, *raw, answer, scope, row); !r) return r;
    } else {
      bucket = &member;
      bucket_raw = *raw;
    }
  }
  // With no breakdown left, the level is a leaf and yields exactly one row that stands for the
  // whole scope.
  if (!bucket) {
    row.document_count = scope;
    rows.push_back(std::move(row));
    return {};
  }
  const std::string& name = bucket->key;
  const std::string op = operation_of(bucket->value);
  const wire::Value* sub = bucket->value.find("aggs");
  auto m = parse_search_json_object(bucket_raw);
  if (!m) return fail(std::move(m.error()));
  if (op == "filter") {
    auto d = read_coverage_count(*m, "doc_count");
    if (!d) return fail(std::move(d.error()));
    if (*d > scope) return fail("A search filter reports more documents than its parent scope.");
    row.cells[name] = std::string("matched");
    // Nested answers lie beside doc_count in the filter's own object, so that object becomes the
    // next answer and its doc_count the next scope.
    if (sub) return decode_search_aggregations(*sub, *m, *d, row, rows, depth + 1);
    row.document_count = *d;
    rows.push_back(std::move(row));
    return {};
  }
  const std::string_view* known_raw = find_pair(answer, name + "__known_documents");
  if (!known_raw) return fail("Search breakdown omitted missing-dimension coverage.");
  auto known_pairs = parse_search_json_object(*known_raw);
  if (!known_pairs) return fail(std::move(known_pairs.error()));
  auto known = read_coverage_count(*known_pairs, "doc_count");
  if (!known) return fail(std::move(known.error()));
  // Documents without the field fall into no bucket. With a scope of 50 and a known count of 48,
  // the breakdown would silently leave out 2 documents, so it is refused.
  if (*known != scope) {
    return fail(
        "Some matching documents are missing this breakdown field. Add an explicit exists filter or inspect missing "
        "values before reporting a complete breakdown.");
  }
  if (op == "terms") {
    auto error = read_coverage_count(*m, "doc_count_error_upper_bound");
    if (!error) return fail(std::move(error.error()));
    auto other = read_coverage_count(*m, "sum_other_doc_count");
    if (!other) return fail(std::move(other.error()));
    // A nonzero error bound means that counts may be off, and a nonzero other count means that
    // terms were left out. Both fields must be present and zero.
    if (*error != 0 || *other != 0) {
      return fail(
          "This terms breakdown is approximate or omits buckets. Narrow the query or increase terms size; no "
          "incomplete business answer was accepted.");
    }
  }
  const std::string_view* buckets_raw = find_pair(*m, "buckets");
  if (!buckets_raw) return fail("Search bucket response omitted buckets.");
  auto buckets = wire::parse_json(*buckets_raw);
  if (!buckets || !buckets->is_array()) return fail("Search buckets have an unsupported shape.");
  const std::size_t r = buckets->items().size();
  // rows already holds what earlier branches produced, so the limit covers the whole flattened
  // answer. With 990 rows present, 10 more buckets pass and 11 are refused.
  if (r > 1000 || r + rows.size() > 1000) return fail(std::string(kTooManyBuckets));
  for (const auto& item : buckets->items()) {
    // The parsed array gives only the position of each bucket; its text is then cut from
    // buckets_raw. The offsets refer to that same text, and working from it keeps the number
    // spellings for the exact count checks.
    const std::size_t start = item.offset();
    const std::size_t end = wire::raw_value_end(*buckets_raw, start);
    if (end == std::string_view::npos) return fail("Search buckets have an unsupported shape.");
    auto b = parse_search_json_object(buckets_raw->substr(start, end - start));
    if (!b) return fail(std::move(b.error()));
    if (op == "terms") {
      // The per-term error is checked only when the server sends it, and any value but an exact 0
      // fails.
      if (const std::string_view* e = find_pair(*b, "doc_count_error_upper_bound")) {
        auto n = unsigned_text(*e);
        if (!n || *n != 0) return fail("A search bucket has approximate document counts.");
      }
    }
    auto d = read_coverage_count(*b, "doc_count");
    if (!d) return fail(std::move(d.error()));
    if (*d > scope) return fail("A search bucket reports more documents than its parent scope.");
    // The formatted key is preferred: a date_histogram's plain key is a number of milliseconds,
    // while key_as_string holds the readable date. Without it the plain key is used.
    const std::string_view* key = find_pair(*b, "key_as_string");
    if (!key) key = find_pair(*b, "key");
    if (!key) return fail("Search bucket omitted its key.");
    auto cell = aggregation_cell_text(*key);
    if (!cell) return fail(std::move(cell.error()));
    // Each bucket starts from a fresh copy of the level's row, so cells set for one bucket cannot
    // carry over into the next.
    SearchAnswerRow copy = row;
    copy.cells[name] = std::move(*cell);
    if (sub) {
      // The bucket's own count becomes the scope of the nested level, so inner coverage is
      // measured against this bucket and not against the whole search.
      if (auto res = decode_search_aggregations(*sub, *b, *d, copy, rows, depth + 1); !res) return res;
    } else {
      copy.document_count = *d;
      rows.push_back(std::move(copy));
    }
  }
  return {};
}

}  // namespace tessary::sources
