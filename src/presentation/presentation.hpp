// Presentations of one retained query result: the result hash that ties every observation to
// the exact rows it cites, the check of a chart specification, and the building of a
// `Presentation` (summary, findings citing cells, a line or bar chart, a key figure or the plain
// table, and the limitations to keep in mind). The records themselves are wire records
// (wire/presentation.hpp), shared with the ask pipeline and the stored answers.
//
// Everything here is a pure computation on the values handed in: no input or output, no shared
// state, no lock; any thread may call any function at any time. Nothing interprets the data:
// an observation restates one cell, a chart value is one cell read as a number, and nothing is
// aggregated, filled in or reordered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/presentation.hpp"
#include "wire/query_result.hpp"

namespace tessary::presentation {

using wire::Chart;
using wire::ChartKind;
using wire::ChartSpec;
using wire::Presentation;

// 64 lower-case hexadecimal digits: SHA-256 of the compact text [columns,rows,truncated]. Only
// the columns, the cells and the truncated flag count; timing, byte counts and ids never do.
std::string result_hash(const std::vector<wire::Column>& columns,
                        const std::vector<wire::Row>& rows, bool truncated);

// Limits first ("Chart specification exceeds limits."), then the bindings of the kind
// ("Chart bindings do not match the chart type.").
Result<void> validate_chart_spec(const ChartSpec& spec);

// The presentation of a retained result; fails only on a result of invalid shape ("Result
// shape is invalid."). A requested chart that cannot be drawn becomes a limitation and the
// table is shown; `suggested` is the request as handed in.
Result<Presentation> build_presentation(std::string_view query_id, const wire::QueryResult& result,
                                        const std::optional<ChartSpec>& requested);

// One chart of a result, or the first rule it breaks.
Result<Chart> build_chart(const wire::QueryResult& result, const ChartSpec& spec);

// The index of the one column named `name` byte for byte, else "Chart column <name> is missing
// or ambiguous.".
Result<std::size_t> find_chart_column(const std::vector<wire::Column>& columns, std::string_view name);

// Whether a data type text names a numeric type (Nullable( ) and LowCardinality( ) unwrapped).
bool is_numeric_column_type(std::string_view data_type);

// The position of an ISO date or timestamp label in days (0001-01-01 is day 1; a zone moves the
// time to UTC), or the message of the first rule it breaks.
Result<double> parse_chart_x(std::string_view label);

// A cell read as a number: decimal syntax only (optional sign, digits with an optional point,
// an optional exponent; inf, infinity and nan in any case), no blanks; correctly rounded, and a
// magnitude past the double range is an infinity. Nothing for any other text.
std::optional<double> read_chart_number(std::string_view text);

// The chart drawn when none is requested or the requested one fails.
ChartSpec default_chart_spec();

}  // namespace tessary::presentation
