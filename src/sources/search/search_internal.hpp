// What the files of the search connector share among themselves.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/search/search.hpp"
#include "wire/value.hpp"

namespace tessary::sources {

// The four plan lists of a SearchRequest, filled by the aggregation walk.
struct SearchPlanLists {
  std::vector<std::string>& output_columns;
  std::vector<std::string>& count_columns;
  std::vector<SearchMetricSpec>& metric_specs;
  std::vector<SearchBucketSpec>& bucket_specs;
};

// Validates one level of aggs (and its sub-levels), appends to the lists and adds the coverage
// companions to `level`, the working copy.
Result<void> parse_search_aggregations(wire::Value& level, int depth, std::set<std::string>& registry,
                                       SearchPlanLists& lists);
// The level as sent: the user's own wording, terms asked for their count error, the companions.
Result<std::string> normalize_search_aggregations(std::string_view raw_level, const wire::Value& working);

// After leading white space a lower-case "now", or "||" anywhere.
bool uses_date_math(std::string_view text);
// A code point below 32 or from 127 to 159.
bool has_search_control_chars(std::string_view text);
// {"name":raw,...} in the map's (byte) order.
std::string write_sorted_object(const std::map<std::string, std::string>& members);

}  // namespace tessary::sources
