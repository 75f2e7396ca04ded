// The ask planning instruction's closing rules for the engines that speak the SQLite dialect
// (the embedded files and the remote libSQL servers): dates, money and the product's two
// shorthand functions. Sent verbatim; the user sees it in the payload preview.
#pragma once

#include <string_view>

namespace tessary::sources {

inline constexpr std::string_view kSqliteAskGuidance =
    R"tx(SQLite dates: known UTC timestamps require paired julianday(field) >= )tx"
    R"tx(julianday('YYYY-MM-DDT00:00:00Z') AND julianday(field) < )tx"
    R"tx(julianday('YYYY-MM-DDT00:00:00Z'); never raw TEXT comparisons. Use paired )tx"
    R"tx(DATE(field)/DATE('YYYY-MM-DD') for date-only bounds, strftime('%Y-%m',field) for UTC )tx"
    R"tx(month groups, and YYYY-MM-DD/UTC reportingPeriod metadata. Never infer unknown storage )tx"
    R"tx(timezone. SQLite money: NUMERIC affinity establishes neither scale nor exact storage. For )tx"
    R"tx(USD amounts with trusted/explicit scale <= 2, sum integer cents: SUM(CAST(ROUND(amount * )tx"
    R"tx(100) AS INTEGER)). Disclose safe integer conversion/sum; clarify unknown scale/range. )tx"
    R"tx(Emit tessary_decimal_from_minor(integerExpr, 2) for amounts/deltas and )tx"
    R"tx(tessary_percentage_change(currentMinor, baselineMinor) for signed percentages. Both take )tx"
    R"tx(integer expressions and compile locally to portable SQL; percentage NULL inputs/zero )tx"
    R"tx(baseline yield NULL. Prefer grouped SUM plus ordered LAG(SUM(...)) OVER (ORDER BY )tx"
    R"tx(monthExpr), raw COUNT fact coverage per month. No manual CASE formatter, floating )tx"
    R"tx(major-unit division, printf or decimal extension.)tx";

}  // namespace tessary::sources
