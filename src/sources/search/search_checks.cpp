// Checks that the validators of model-proposed reads run against a proposed search request and
// the mappings captured for the connection. Every operation here is pure.
#include <algorithm>

#include "sources/search/search.hpp"

namespace tessary::sources {

namespace {

bool is_metric_operation(std::string_view op) {
  return op == "sum" || op == "avg" || op == "min" || op == "max" || op == "value_count";
}

// One clause, or each clause of an array.
template <class Fn>
void each_clause(const wire::Value& v, Fn fn) {
  if (v.is_array()) {
    for (const auto& c : v.items()) fn(c);
  } else {
    fn(v);
  }
}

bool is_utc_zone(std::string_view z) { return z == "Etc/UTC" || z == "Etc/GMT" || z == "UTC" || z == "GMT"; }

bool is_utc_midnight(const wire::Value* bound, std::string_view date) {
  if (!bound || !bound->is_string()) return false;
  for (std::string_view suffix : {"T00:00:00Z", "T00:00:00.000Z", "T00:00:00+00:00"}) {
    if (bound->as_string() == std::string(date) + std::string(suffix)) return true;
  }
  return false;
}

void period_range_fields(const wire::Value& clause, const SearchReportingPeriod& period, std::vector<std::string>& out) {
  if (!clause.is_object() || clause.members().size() != 1) return;
  const std::string& op = clause.members()[0].key;
  const wire::Value& arg = clause.members()[0].value;
  if (op == "range" && arg.is_object()) {
    for (const auto& field : arg.members()) {
      const wire::Value& r = field.value;
      if (!r.is_object()) continue;
      const wire::Value* gte = r.find("gte");
      const wire::Value* lt = r.find("lt");
      const wire::Value* tz = r.find("time_zone");
      const bool exact = gte && gte->is_string() && gte->as_string() == period.start && lt && lt->is_string() &&
                         lt->as_string() == period.end && tz && tz->is_string() && tz->as_string() == *period.time_zone;
      const bool midnight = is_utc_zone(*period.time_zone) &&
                            (!tz || (tz->is_string() && (tz->as_string() == "UTC" || tz->as_string() == "+00:00"))) &&
                            is_utc_midnight(gte, period.start) && is_utc_midnight(lt, period.end);
      if (!(exact || midnight)) continue;
      if (r.find("gt") || r.find("lte") || r.find("format")) continue;
      out.push_back(field.key);
    }
    return;
  }
  if (op == "bool" && arg.is_object()) {
    for (std::string_view part : {"must", "filter"}) {
      if (const wire::Value* v = arg.find(part)) {
        each_clause(*v, [&](const wire::Value& c) { period_range_fields(c, period, out); });
      }
    }
  }
}

}  // namespace

Result<SearchRequestPlan> parse_search_request_checked(std::string_view text) {
  auto request = parse_search_request(text);
  if (!request) return fail(std::move(request.error()));
  return SearchRequestPlan{std::move(request->output_columns), std::move(request->count_columns),
                           std::move(request->metric_specs), std::move(request->bucket_specs)};
}

void collect_search_query_fields(const wire::Value& clause, std::set<std::string>& fields) {
  if (!clause.is_object() || clause.members().size() != 1) return;
  const std::string& op = clause.members()[0].key;
  const wire::Value& arg = clause.members()[0].value;
  if (op == "bool") {
    for (const auto& m : arg.members()) {
      if (m.key == "minimum_should_match") continue;
      each_clause(m.value, [&](const wire::Value& c) { collect_search_query_fields(c, fields); });
    }
  } else if (op == "exists") {
    if (const wire::Value* f = arg.find("field"); f && f->is_string()) fields.insert(f->as_string());
  } else if (op != "match_all" && op != "match_none") {
    for (const auto& m : arg.members()) fields.insert(m.key);
  }
}

void collect_search_aggregation_fields(const wire::Value& aggs, std::set<std::string>& fields) {
  for (const auto& named : aggs.members()) {
    for (const auto& m : named.value.members()) {
      if (m.key == "filter") {
        collect_search_query_fields(m.value, fields);
      } else if (m.key == "aggs") {
        collect_search_aggregation_fields(m.value, fields);
      } else if (const wire::Value* f = m.value.find("field"); f && f->is_string()) {
        fields.insert(f->as_string());
      }
    }
  }
}

bool search_aggregations_supported(const wire::Value& aggs) {
  if (!aggs.is_object()) return true;
  bool bucket = false;
  bool metric = false;
  for (const auto& named : aggs.members()) {
    if (!named.value.is_object()) continue;
    for (const auto& m : named.value.members()) {
      if (m.key == "terms" || m.key == "date_histogram" || m.key == "filter") bucket = true;
      if (is_metric_operation(m.key)) metric = true;
    }
  }
  if (bucket && metric) return false;
  for (const auto& named : aggs.members()) {
    if (!named.value.is_object()) continue;
    if (const wire::Value* sub = named.value.find("aggs"); sub && !search_aggregations_supported(*sub)) return false;
  }
  return true;
}

std::vector<SearchMetricCoverage> split_search_metric_aggregations(const std::vector<SearchMetricSpec>& specs) {
  std::vector<SearchMetricCoverage> out;
  for (const auto& s : specs) {
    if (s.operation != "value_count") out.push_back({s.name, s.matched_column, s.known_column});
  }
  return out;
}

bool find_date_histogram_aggregation(const std::vector<SearchBucketSpec>& specs, const std::vector<std::string>& fields) {
  for (const auto& s : specs) {
    if (s.operation != "date_histogram") continue;
    if (std::find(fields.begin(), fields.end(), s.field) == fields.end()) return true;
  }
  return false;
}

bool date_histogram_time_zone_differs(const std::vector<SearchBucketSpec>& specs, const SearchReportingPeriod& period) {
  const std::string period_zone = period.time_zone.value_or("UTC");
  for (const auto& s : specs) {
    if (s.operation == "date_histogram" && s.time_zone.value_or("UTC") != period_zone) return true;
  }
  return false;
}

std::vector<std::string> find_search_period_range_fields(const wire::Value* clause, const SearchReportingPeriod& period) {
  std::vector<std::string> out;
  if (!clause || !period.time_zone) return out;
  period_range_fields(*clause, period, out);
  return out;
}

std::set<std::string> collect_captured_field_names(const std::vector<wire::Row>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (r.size() >= 3 && r[2]) out.insert(*r[2]);
  }
  return out;
}

std::optional<std::string> find_captured_field_type(const std::vector<wire::Row>& rows, std::string_view index,
                                                    std::string_view path) {
  for (const auto& r : rows) {
    if (r.size() >= 3 && r[0] == "indices" && r[1] && *r[1] == index && r[2] && *r[2] == path) {
      if (r.size() >= 4 && r[3]) return *r[3];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool validate_time_zone_identifier(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '/' || c == '_')) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> match_qualified_table_names(const std::vector<std::string>& candidates,
                                                     const std::vector<QualifiedReference>& references,
                                                     wire::Source kind) {
  const bool three_parts = kind == wire::Source::kSnowflake || kind == wire::Source::kBigquery;
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    const std::size_t dot = candidate.find('.');
    if (dot == std::string::npos) continue;
    const std::string_view qualifier = std::string_view(candidate).substr(0, dot);
    const std::string_view name = std::string_view(candidate).substr(dot + 1);
    for (const auto& ref : references) {
      const bool hit = (ref.size() == 1 && ref[0] == name) ||
                       (ref.size() == 2 && ref[0] == qualifier && ref[1] == name) ||
                       (ref.size() == 3 && three_parts && ref[1] == qualifier && ref[2] == name);
      if (hit) {
        out.push_back(candidate);
        break;
      }
    }
  }
  return out;
}

}  // namespace tessary::sources
