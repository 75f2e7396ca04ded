// The checks of a model's search plan before it may run: the names a proposed request uses held
// to the captured mappings, the analytics claims (money, coverage, reporting period) borne out by
// the request itself, the field types its metrics and breakdowns need, and the chart bindings
// with the count and coverage outputs a search result provides. Every check reads its inputs
// only, keeps no state and answers one sentence.
#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

#include "sources/search/search.hpp"
#include "wire/plan.hpp"

namespace tessary::sources {

namespace {

// Currency codes a search answer may carry: the ISO 4217 alphabetic codes without the X codes
// other than XAF, XCD, XOF and XPF.
constexpr std::string_view kCurrencyCodes =
    "AED AFN ALL AMD ANG AOA ARS AUD AWG AZN BAM BBD BDT BGN BHD BIF BMD BND BOB BOV BRL BSD BTN BWP BYN BZD CAD "
    "CDF CHE CHF CHW CLF CLP CNY COP COU CRC CUP CVE CZK DJF DKK DOP DZD EGP ERN ETB EUR FJD FKP GBP GEL GHS GIP "
    "GMD GNF GTQ GYD HKD HNL HRK HTG HUF IDR ILS INR IQD IRR ISK JMD JOD JPY KES KGS KHR KMF KPW KRW KWD KYD KZT "
    "LAK LBP LKR LRD LSL LYD MAD MDL MGA MKD MMK MNT MOP MRU MUR MVR MWK MXN MXV MYR MZN NAD NGN NIO NOK NPR NZD "
    "OMR PAB PEN PGK PHP PKR PLN PYG QAR RON RSD RUB RWF SAR SBD SCR SDG SEK SGD SHP SLE SLL SOS SRD SSP STN SVC "
    "SYP SZL THB TJS TMT TND TOP TRY TTD TWD TZS UAH UGX USD USN UYI UYU UYW UZS VED VES VND VUV WST XAF XCD XOF "
    "XPF YER ZAR ZMW ZWG ZWL";

constexpr std::size_t kMaxAnalyticsEntries = 8;
constexpr std::size_t kMaxChartMetrics = 8;

// Case-sensitive: `usd` is refused.
bool is_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  // Each code takes four bytes with its space, so steps of four land only on the start of a code
  // and a run such as `ED ` cannot match. The bound is `at + 3` because the last code has no space
  // after it.
  for (std::size_t at = 0; at + 3 <= kCurrencyCodes.size(); at += 4) {
    if (kCurrencyCodes.substr(at, 3) == code) return true;
  }
  return false;
}

// Leaves out `value_count` metrics, so neither a currency nor a coverage claim can be tied to a
// plain count. The pointer refers into `request` and is valid only as long as that request is.
const SearchMetricSpec* metric_named(const SearchRequest& request, std::string_view alias) {
  for (const auto& m : request.metric_specs) {
    if (m.name == alias && m.operation != "value_count") return &m;
  }
  return nullptr;
}

SearchReportingPeriod search_period(const wire::ReportingPeriod& p) { return {p.start, p.end_exclusive, p.time_zone}; }

// The request's `query` clause as the reader admitted it, or null when it has none.
const wire::Value& query_member(const SearchRequest& request) {
  // A static null gives callers something to refer to when there is no query, so the returned
  // reference never points to a temporary. Otherwise it points into the request, which must
  // outlive its use.
  static const wire::Value kNull;
  return request.query ? *request.query : kNull;
}

// Buckets alone count as an aggregation, since each bucket still yields its document count.
bool has_aggregations(const SearchRequest& request) {
  return !request.metric_specs.empty() || !request.bucket_specs.empty();
}

using TypeSet = std::span<const std::string_view>;

// Types such as `text`, `object` and `nested` are left out, so a value count over one of them is
// refused.
constexpr std::string_view kPrimitiveTypes[] = {
    "ip",      "long",    "byte",     "date",       "short",      "float",        "double",        "integer",
    "keyword", "boolean", "wildcard", "half_float", "date_nanos", "scaled_float", "unsigned_long", "constant_keyword"};
constexpr std::string_view kNumericTypes[] = {
    "long", "byte", "short", "float", "double", "integer", "half_float", "scaled_float", "unsigned_long"};
constexpr std::string_view kDateTypes[] = {"date", "date_nanos"};

// False both when the captured rows hold no type for the field and when the type is outside the
// set, so an unmapped field is refused just like one of the wrong type.
bool field_fits(const std::vector<wire::Row>& rows, std::string_view index, std::string_view field,
                TypeSet set) {
  auto type = find_captured_field_type(rows, index, field);
  return type && std::find(set.begin(), set.end(), *type) != set.end();
}

}  // namespace

// Holds the plan's analytics claims against the request text alone, without the captured mapping.
// Whether the fields have fitting types is left to `check_search_ask_analytics`.
Result<void> check_analytics_metadata(const wire::Plan& plan) {
  if (!plan.analytics) return {};
  const wire::Analytics& a = *plan.analytics;
  if (a.currencies.size() > kMaxAnalyticsEntries || a.coverage.size() > kMaxAnalyticsEntries) {
    return fail("Analytics metadata exceeds limits.");
  }
  if (!a.ratios.empty()) return fail("Ratio metadata is supported for SQL results only.");
  // Analytics that are present but empty are no claim, so they pass even without a request or with
  // a plain document listing.
  const bool claims = !a.currencies.empty() || !a.coverage.empty() || a.reporting_period.has_value();
  if (!plan.sql) {
    if (!claims) return {};
    return fail("Analytics require a search aggregation.");
  }
  auto request = parse_search_request(*plan.sql);
  if (!request) return fail(std::move(request.error()));
  if (!has_aggregations(*request) && claims) return fail("Document listings cannot carry aggregation analytics.");

  std::unordered_set<std::string> seen;
  // Each currency must name a different numeric metric. The insert into `seen` is part of the
  // condition, so a second entry for the same column fails even if its currency is the same.
  for (const auto& c : a.currencies) {
    if (!is_currency_code(c.currency) || !seen.insert(c.column).second ||
        !metric_named(*request, c.column)) {
      return fail("Search currency metadata requires one numeric metric alias and a three-letter ISO currency.");
    }
  }
  // Duplicates are judged within each list, so one metric may have both a currency and a coverage
  // entry.
  seen.clear();
  for (const auto& c : a.coverage) {
    const SearchMetricSpec* m = metric_named(*request, c.value_column);
    // The order of the tests matters: the missing column and the unknown metric are ruled out
    // before the next line dereferences both. The two count columns must be exactly those the
    // parser gave this metric, so a claim cannot borrow another metric's counts.
    if (!seen.insert(c.value_column).second || !c.non_null_rows_column || !m ||
        m->matched_column != c.matched_rows_column || m->known_column != *c.non_null_rows_column) {
      return fail("Search coverage must use the adapter's metric-scoped document and exists counts.");
    }
  }
  if (!a.reporting_period) return {};
  const wire::ReportingPeriod& p = *a.reporting_period;
  // The end is exclusive, so equal dates would be an empty period and are refused. For one day, 1
  // March, the period runs from 2024-03-01 to 2024-03-02.
  if (!wire::is_calendar_date(p.start) || !wire::is_calendar_date(p.end_exclusive) || !(p.start < p.end_exclusive) ||
      !p.time_zone || !validate_time_zone_identifier(*p.time_zone)) {
    return fail("Search reporting periods require valid dates and an explicit reporting timezone.");
  }
  const SearchReportingPeriod period = search_period(p);
  // Collects the fields whose range in the query establishes the period. An empty list means that
  // the claimed dates are not what the query filters on, so the answer would be labelled with a
  // period it does not cover.
  const auto fields = find_search_period_range_fields(&query_member(*request), period);
  if (fields.empty()) {
    return fail(
        "Search reporting dates must match inclusive/exclusive bounds in a required query range on the same mapped "
        "date field and timezone.");
  }
  if (find_date_histogram_aggregation(request->bucket_specs, fields)) {
    return fail("Ask date histograms must group the same date field that establishes the reporting period.");
  }
  if (date_histogram_time_zone_differs(request->bucket_specs, period)) {
    return fail("Date histogram and reporting period timezones must agree.");
  }
  return {};
}

// Compares the request's metric, histogram and period fields with the types captured from the
// mapping. Unlike `check_analytics_metadata`, it does its work even when the plan carries no
// analytics.
Result<void> check_search_ask_analytics(const wire::Plan& plan, const std::vector<wire::Row>& rows) {
  if (!plan.sql) return {};
  auto request = parse_search_request(*plan.sql);
  if (!request) return fail(std::move(request.error()));
  // The reader requires a string index, so its absence cannot reach here.
  const std::string& index = request->index;
  // Value counts get a loop of their own before the numeric metrics, so when both kinds are at
  // fault the value count's sentence is the one returned, whatever their order in the request.
  for (const auto& m : request->metric_specs) {
    if (m.operation == "value_count" && !field_fits(rows, index, m.field, kPrimitiveTypes)) {
      return fail(
          "Ask value counts require a supported primitive mapped field; they cannot stand in for document or "
          "distinct entity counts.");
    }
  }
  for (const auto& m : request->metric_specs) {
    if (m.operation != "value_count" && !field_fits(rows, index, m.field, kNumericTypes)) {
      return fail("Search numeric metrics require a mapped numeric field. Refresh or clarify the metric.");
    }
  }
  for (const auto& b : request->bucket_specs) {
    // Other bucket kinds are not type-checked here; only date histograms need a time zone and a
    // date field.
    if (b.operation != "date_histogram") continue;
    if (!b.time_zone || !validate_time_zone_identifier(*b.time_zone)) {
      return fail("Ask date histograms require an explicit reporting timezone.");
    }
    if (!field_fits(rows, index, b.field, kDateTypes)) return fail("Search date histograms require a mapped date field.");
  }
  if (plan.analytics && plan.analytics->reporting_period) {
    const auto fields =
        find_search_period_range_fields(&query_member(*request), search_period(*plan.analytics->reporting_period));
    // One date field among the matching ones is enough. With no matching field `none_of` is true,
    // so an empty list is refused as well.
    if (std::none_of(fields.begin(), fields.end(),
                     [&](const std::string& f) { return field_fits(rows, index, f, kDateTypes); })) {
      return fail("Search reporting period bounds require a mapped date/date_nanos field.");
    }
  }
  return {};
}

// Checks the chart's bindings and then writes to the plan: `supporting_columns` and `coverage` are
// replaced by what the request really yields, and analytics are created if there were none. With
// no request, or for a document listing, the plan stays as it was.
Result<void> check_search_chart_plan(wire::Plan& plan) {
  if (!plan.sql) return {};
  auto request = parse_search_request(*plan.sql);
  if (!request) return fail(std::move(request.error()));
  if (request->metric_specs.size() > kMaxChartMetrics) {
    return fail("Ask supports up to eight search metrics per answer. Narrow the requested metrics.");
  }
  const std::optional<wire::ChartSpec>& chart = plan.visualization;
  // The parser adds the two count columns to every request that has aggregations or size 0, so no
  // output columns means a listing of documents.
  if (request->output_columns.empty()) {
    if (chart && chart->kind != wire::ChartKind::kTable) return fail("Document listings require a table visualization.");
    return {};
  }
  // A copy, empty when there is no chart or the chart has no y. An empty optional differs from
  // every name, so the comparisons below need no separate null check.
  const std::optional<std::string> y = chart ? chart->y : std::nullopt;
  if (chart) {
    // An unset axis counts as bound. A y must be one of the two counts or a metric of the request,
    // and an x must be a bucket.
    const bool y_bound = !chart->y || *chart->y == "document_count" || *chart->y == "matching_documents" ||
                         std::any_of(request->metric_specs.begin(), request->metric_specs.end(),
                                     [&](const SearchMetricSpec& m) { return m.name == *chart->y; });
    const bool x_bound = !chart->x || std::any_of(request->bucket_specs.begin(), request->bucket_specs.end(),
                                                  [&](const SearchBucketSpec& b) { return b.name == *chart->x; });
    if (!y_bound || !x_bound) return fail("Search charts must bind normalized bucket aliases and metric/count outputs.");
    // `matching_documents` is the total of the whole query, so drawn per bucket it would repeat
    // the same value in every group.
    if (y == "matching_documents" && !request->bucket_specs.empty()) {
      return fail("A breakdown chart must use per-bucket document_count; matching_documents is the whole query total.");
    }
  }
  if (request->aggregations && !search_aggregations_supported(*request->aggregations)) {
    return fail(
        "Ask breakdown metrics must be inside the innermost bucket, so repeated parent totals cannot be mistaken for "
        "per-group values.");
  }

  // All refusals lie above this line, so a refused plan is left unchanged.
  wire::Analytics& a = plan.analytics ? *plan.analytics : plan.analytics.emplace();
  a.supporting_columns.clear();
  for (const auto& m : request->metric_specs) {
    // Each metric brings its two counts along: the documents matched and those where the field has
    // a value.
    a.supporting_columns.push_back(m.matched_column);
    a.supporting_columns.push_back(m.known_column);
  }
  const bool metrics = !request->metric_specs.empty();
  const bool buckets = !request->bucket_specs.empty();
  if (metrics) {
    // A count already drawn as y is not listed again. With y `document_count` only
    // `matching_documents` is added; with a metric as y, or none, both are.
    for (std::string_view count : {"document_count", "matching_documents"}) {
      if (y != count) a.supporting_columns.emplace_back(count);
    }
  } else if (!buckets) {
    // A count-only request has just the two counts, so the one that is not drawn supports the
    // other. Without a y, `document_count` is the one added.
    a.supporting_columns.emplace_back(y == "document_count" ? "matching_documents" : "document_count");
  } else if (y != "matching_documents") {
    a.supporting_columns.emplace_back("matching_documents");
  }
  // Coverage from the plan is dropped and rebuilt from the request's metrics. Run after this,
  // `check_analytics_metadata` would see the derived entries and not what the plan had claimed.
  a.coverage.clear();
  for (const auto& m : split_search_metric_aggregations(request->metric_specs)) {
    a.coverage.push_back({m.name, m.matched_column, m.known_column});
  }
  return {};
}

// A request that does not parse gives an empty list, the same answer as a request without count
// columns; the error is not passed on.
std::vector<std::string> search_count_columns(std::string_view text) {
  auto request = parse_search_request_checked(text);
  if (!request) return {};
  return std::move(request->count_columns);
}

Result<void> validate_search_proposal_names(std::string_view proposal, const std::vector<wire::Row>& rows) {
  // The reader admits only an object with a string index, so on its success the shape checks
  // hold; on its failure they run first, in their order, before its sentence is given.
  auto request = parse_search_request(proposal);
  std::optional<wire::Value> parsed;
  if (!request) {
    // Text that is not JSON becomes a null value, which fails the object test just below and so
    // needs no branch of its own.
    parsed = wire::parse_json(proposal).value_or(wire::Value());
    if (!parsed->is_object()) return fail("Invalid search proposal.");
    const wire::Value* index_value = parsed->find("index");
    if (!index_value || !index_value->is_string()) return fail("Search proposal needs an index.");
  }
  const std::string index = request ? request->index : parsed->find("index")->as_string();
  // Visits the captured rows of the proposed index only. Cells can be null, and a null cell equals
  // no text, so such rows are passed over.
  auto index_rows = [&](auto fn) {
    for (const auto& r : rows) {
      if (r.size() >= 2 && r[0] == "indices" && r[1] == index) fn(r);
    }
  };
  bool index_captured = false;
  std::vector<std::string_view> nested;
  index_rows([&](const wire::Row& r) {
    index_captured = true;
    // Keeps the paths mapped as `nested`. They are views into `rows`, which stays alive for the
    // whole call.
    if (r.size() >= 4 && r[2] && r[3] == "nested") nested.push_back(*r[2]);
  });
  // Comes before the reader's own error, so a proposal with both an unknown index and a bad clause
  // is told about the index first.
  if (!index_captured) {
    return fail("AI proposed an index absent from the captured schema. Refresh or clarify the index.");
  }
  if (!request) return fail(std::move(request.error()));

  std::set<std::string> used;
  if (request->aggregations) collect_search_aggregation_fields(*request->aggregations, used);
  if (request->query) collect_search_query_fields(*request->query, used);
  // The request keeps these two as raw text only, so they are parsed again here. A boolean
  // `_source` names no field and is skipped by the array test.
  for (const char* member : {"sort", "_source"}) {
    auto raw = request->body.find(member);
    auto value = raw == request->body.end() ? std::nullopt : std::optional(wire::parse_json(raw->second).value_or(wire::Value()));
    if (!value || !value->is_array()) continue;
    for (const auto& entry : value->items()) {
      if (entry.is_string()) used.insert(entry.as_string());  // a _source name
      for (const auto& m : entry.members()) used.insert(m.key);  // a sort field
    }
  }
  // The mapping can hold thousands of fields and the request a few: mark the used ones in one
  // pass over the rows rather than copying the mapping.
  std::set<std::string_view> mapped;
  index_rows([&](const wire::Row& r) {
    if (r.size() >= 3 && r[2] && used.contains(*r[2])) mapped.insert(*r[2]);
  });
  for (const auto& field : used) {
    // These are metadata fields of the search engine, not entries of the mapping's `properties`,
    // so no captured row can vouch for them.
    if (field == "_id" || field == "_index" || field == "_score") continue;
    if (!mapped.contains(field)) {
      return fail("AI proposed a field absent from this index's captured mapping. Refresh or clarify the field.");
    }
    for (std::string_view n : nested) {
      // Refuses the nested path itself and whatever lies below it. With `items` nested, `items`
      // and `items.price` are refused while `items_total` passes, because the byte after the
      // prefix must be a dot. The size test comes first so that this byte exists.
      if (field == n || (field.size() > n.size() && field.starts_with(n) && field[n.size()] == '.')) {
        return fail(
            "Nested mapped fields require nested-query semantics, which search preview does not support. Clarify a "
            "supported index or inspect the raw documents.");
      }
    }
  }
  return {};
}

}  // namespace tessary::sources
