#pragma once
// The common vocabulary of the read-only gate (internal to the module): lower-case names of the
// functions a read may call on every SQL kind. Each kind's own additions are part of its
// statement rules, in its engine's folder.
#include <string_view>

#include "query_analysis/function_list.hpp"

namespace tessary::query_analysis::lists {

// clang-format off

inline constexpr std::string_view kCommon[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp",
    "localtimestamp", "count", "sum", "avg", "min", "max", "abs", "round", "ceil", "floor",
    "lower", "upper", "length", "generate_series", "date_trunc", "date_part", "now",
    "current_database", "current_schema", "row_number", "rank", "dense_rank", "lag", "lead",
    "first_value", "last_value", "concat", "string_agg", "array_agg", "json_agg", "jsonb_agg",
    "to_char", "strftime", "date", "datetime", "julianday", "unixepoch", "ifnull",
    "group_concat", "date_format", "year", "month", "curdate"};

// clang-format on

}  // namespace tessary::query_analysis::lists
