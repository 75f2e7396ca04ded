// The dashboard date filter: narrows a widget's read query to an exact date range by changing
// its syntax tree (the range condition joins the query's WHERE) and printing the tree again.
//
// Contract: the dates enter the SQL only once they are proven to be dates; the printed SQL passes
// the read-only gate again before it is returned. A query that cannot be narrowed exactly (CTEs,
// subqueries, set operations, outer joins, window functions, an unqualifiable column) is refused
// with one sentence; there is no approximate fallback. Pure: no stored state, no lock, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/codec.hpp"

namespace tessary::wire {
enum class Source : std::uint8_t;
}

namespace tessary::dashboard_filter {

// The range of a dashboard read: the SELECT-list item that carries the date (its alias, or the
// column name of an unaliased column) and the half-open range [since, until) of days.
struct DateFilter {
  std::string column;
  std::string since;
  std::string until;
  friend bool operator==(const DateFilter&, const DateFilter&) = default;
};

inline constexpr std::string_view kSqlOnly = "Date filters apply to SQL connections only.";
inline constexpr std::string_view kInvalidColumn = "Choose a valid date column for this widget.";
inline constexpr std::string_view kInvalidRange = "The dashboard date range is invalid.";
inline constexpr std::string_view kCannotNarrow =
    "This query cannot use an exact dashboard date range. Use a single SELECT with an explicit date "
    "column or supported date bucket; CTEs, subqueries, outer joins, and window functions need "
    "date bounds in the saved SQL. Choose All time to run the saved query unchanged.";

// The narrowed SQL, or the first failure's sentence (the gate's own sentences pass through).
Result<std::string> apply_dashboard_date_filter(std::string_view sql, wire::Source kind,
                                                const DateFilter& filter);

}  // namespace tessary::dashboard_filter

namespace tessary::wire {
// Exactly the keys column, since and until (object, or an array of the three).
TESSARY_WIRE_RECORD(dashboard_filter::DateFilter);
}  // namespace tessary::wire
