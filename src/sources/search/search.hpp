// The Elasticsearch and OpenSearch connector: read-only search previews inside the index scope
// saved with the connection.
//
// Owns: the settings record {indexPattern, auth} and the connection check, the URL and HTTP
// client of one read, the request allow-list (query clauses, sort, _source, size, aggregations)
// and the exact body sent to _search, the mapping checks that confine a read to concrete indices
// of the scope, the decoding of answers into result rows, and the read itself (mapping preflight,
// search, 15-second deadline, cancellation, bounded bodies, the HTTP failure table).
// Guarantees: a text passes the read-only gate exactly when parse_search_request accepts it, and
// the read parses it again; index texts carry no paths, cluster prefixes or exclusions, so no
// request reaches another endpoint; partial, timed-out or approximate answers are refused, never
// shown; credentials reach only the Authorization header; no redirect is followed, nothing is
// retried and nothing is kept between reads.
// Takes no locks of other modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/stop_kind.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"
#include "wire/value.hpp"

namespace tessary::platform {
struct HttpClientOptions;
}
namespace tessary::wire {
struct Plan;
}

namespace tessary::sources {

// ---- Settings and transport ---------------------------------------------------------------

enum class SearchAuth : std::uint8_t { kNone, kBasic, kApiKey };

struct SearchSettings {
  std::string index_pattern;
  SearchAuth auth = SearchAuth::kNone;
};

Result<SearchSettings> parse_search_settings(const wire::ConnectionInput& input);
// Host name "localhost" (any case, exactly), 127.0.0.0/8, or ::1 in any form; brackets ignored.
bool is_loopback_search_host(std::string_view host);
Result<void> validate_search_connection(const wire::ConnectionInput& input);
// scheme://host:port/<index>/<endpoint>, each segment percent-encoded as a path segment.
Result<std::string> build_search_url(const wire::ConnectionInput& input, std::string_view index,
                                     std::string_view endpoint);
// The options of the one HTTP client of a read: no proxy, no redirects, 5 s connect, 15 s per
// request, the system roots plus the connection's CA.
Result<platform::HttpClientOptions> build_search_transport(const wire::ConnectionInput& input);
// The Authorization header value of the mode, or nothing for `none`.
std::optional<std::string> search_authorization(const wire::ConnectionInput& input, SearchAuth auth);

// ---- Requests -----------------------------------------------------------------------------

struct SearchMetricSpec {
  std::string name;
  std::string field;
  std::string operation;  // sum, avg, min, max, value_count
  std::string matched_column;
  std::string known_column;
  friend bool operator==(const SearchMetricSpec&, const SearchMetricSpec&) = default;
};

struct SearchBucketSpec {
  std::string name;
  std::string field;      // empty for filter
  std::string operation;  // terms, date_histogram, filter
  std::optional<std::string> time_zone;
  friend bool operator==(const SearchBucketSpec&, const SearchBucketSpec&) = default;
};

struct SearchRequest {
  std::string index;
  std::vector<std::string> output_columns;
  std::vector<std::string> count_columns;
  std::vector<SearchMetricSpec> metric_specs;
  std::vector<SearchBucketSpec> bucket_specs;
  std::optional<wire::Value> aggregations;  // the user's aggs, without companions
  std::optional<wire::Value> query;         // the query clause as admitted
  std::map<std::string, std::string> body;  // member name -> raw JSON, in byte order
};

Result<SearchRequest> parse_search_request(std::string_view text);
// The compact body of the _search request.
std::string encode_search_body(const SearchRequest& request);
Result<void> check_search_query(const wire::Value& clause, int depth, int& counter);
Result<std::string> check_search_field_name(const wire::Value* value);
Result<void> check_search_options(const wire::Value& object, std::initializer_list<std::string_view> allowed,
                                  std::string_view subject);

// One answer object as (name, raw JSON) pairs in ascending name order.
using SearchPairs = std::vector<std::pair<std::string, std::string_view>>;
Result<SearchPairs> parse_search_json_object(std::string_view text);
Result<std::uint64_t> read_coverage_count(const SearchPairs& pairs, std::string_view name);
Result<wire::Cell> aggregation_cell_text(std::string_view raw);

struct SearchAnswerRow {
  std::map<std::string, wire::Cell> cells;
  std::uint64_t document_count = 0;
};
Result<void> decode_search_aggregations(const wire::Value& level, const SearchPairs& answer,
                                        std::uint64_t scope, const SearchAnswerRow& row,
                                        std::vector<SearchAnswerRow>& rows, int depth);

// ---- Answers and mappings -----------------------------------------------------------------

Result<wire::QueryResult> read_search_response(std::string_view body, const SearchRequest& request,
                                               runtime::SteadyTime start);
Result<void> check_index_in_scope(std::string_view target, std::string_view scope);
Result<wire::QueryResult> check_search_mappings(std::string_view body, std::string_view scope,
                                                runtime::SteadyTime start);
// The concrete indices of the target, joined by "," in byte order.
Result<std::string> resolve_search_indices(std::string_view body, std::string_view scope,
                                           std::string_view target);

// ---- The read -----------------------------------------------------------------------------

// Byte limits of the two answers.
inline constexpr std::uint64_t kSearchMappingBodyLimit = 16777216;
inline constexpr std::uint64_t kSearchAnswerBodyLimit = 2097152;

// One read: the search of `text`, or (mapping_read) the field listing of the saved scope.
RunOutcome run_search_read(const wire::ConnectionInput& connection, const runtime::CancelWatcher& cancel,
                           std::string_view text, bool mapping_read);

// ---- Checks of proposed reads -------------------------------------------------------------

struct SearchRequestPlan {
  std::vector<std::string> output_columns;
  std::vector<std::string> count_columns;
  std::vector<SearchMetricSpec> metric_specs;
  std::vector<SearchBucketSpec> bucket_specs;
};
struct SearchReportingPeriod {
  std::string start;
  std::string end;
  std::optional<std::string> time_zone;
};
struct SearchMetricCoverage {
  std::string name;
  std::string matched_column;
  std::string known_column;
  friend bool operator==(const SearchMetricCoverage&, const SearchMetricCoverage&) = default;
};

Result<SearchRequestPlan> parse_search_request_checked(std::string_view text);
void collect_search_query_fields(const wire::Value& clause, std::set<std::string>& fields);
void collect_search_aggregation_fields(const wire::Value& aggs, std::set<std::string>& fields);
bool search_aggregations_supported(const wire::Value& aggs);
std::vector<SearchMetricCoverage> split_search_metric_aggregations(const std::vector<SearchMetricSpec>& specs);
bool find_date_histogram_aggregation(const std::vector<SearchBucketSpec>& specs,
                                     const std::vector<std::string>& fields);
bool date_histogram_time_zone_differs(const std::vector<SearchBucketSpec>& specs,
                                      const SearchReportingPeriod& period);
std::vector<std::string> find_search_period_range_fields(const wire::Value* clause,
                                                         const SearchReportingPeriod& period);
std::set<std::string> collect_captured_field_names(const std::vector<wire::Row>& rows);
std::optional<std::string> find_captured_field_type(const std::vector<wire::Row>& rows, std::string_view index,
                                                    std::string_view path);
bool validate_time_zone_identifier(std::string_view text);
using QualifiedReference = std::vector<std::string>;  // one, two or three name parts
std::vector<std::string> match_qualified_table_names(const std::vector<std::string>& candidates,
                                                     const std::vector<QualifiedReference>& references,
                                                     wire::Source kind);

// ---- Checks of a model's search plan -------------------------------------------------------
// Each reads its inputs only and answers one sentence; the callers pass it on unchanged.

// The names of a proposed request (index, aggregation, query, sort and _source fields) held to
// the captured mapping rows ("indices", index, field path, mapping type), compared exactly.
Result<void> validate_search_proposal_names(std::string_view proposal, const std::vector<wire::Row>& rows);
// The plan's currency, coverage and reporting-period claims borne out by its search request.
Result<void> check_analytics_metadata(const wire::Plan& plan);
// The metrics, date histograms and reporting period of the plan's request on fields whose
// captured mapping type fits them.
Result<void> check_search_ask_analytics(const wire::Plan& plan, const std::vector<wire::Row>& rows);
// The chart bindings and aggregation layout; on success the plan's analytics gain the count
// outputs and metric coverage of a search result.
Result<void> check_search_chart_plan(wire::Plan& plan);
// The outputs of a request that count documents, in the reader's order; none when it does not
// read.
std::vector<std::string> search_count_columns(std::string_view text);

}  // namespace tessary::sources
