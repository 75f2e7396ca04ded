#pragma once
// Date buckets of each dialect: the calls that group a date or timestamp column into days,
// weeks, months or years (date_trunc('month', c), strftime('%Y-%m', c), toStartOfMonth(c), ...),
// and how a date bound is written in a comparison. Narrowing a query to a date range takes the
// bucket off to reach the column beneath it and compares that column with the bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/dialect.hpp"

namespace tessary::sql {

// What an argument of a bucket call must be for the call to count as a bucket.
enum class BucketArgumentTest : std::uint8_t {
  kNone,
  kLiteral,         // a single-quoted string literal (a format)
  kDatePart,        // a literal or an identifier: day, week, hour, year, month or quarter
  kStartOfModifier  // a literal: start of month, start of year or start of day
};

struct BucketArgumentRule {
  std::size_t argument = 0;  // 0-based
  BucketArgumentTest test = BucketArgumentTest::kNone;
};

struct DateBucketCall {
  std::size_t date_argument = 0;  // 0-based: the argument holding the date
  // date() and datetime() stay calls, keeping only their date argument; every other bucket is
  // replaced by its date argument.
  bool keeps_call = false;
  std::array<BucketArgumentRule, 2> tests{};  // kNone where unused
};

// The bucket call of `lowered_name` with `argument_count` arguments in `dialect`, if it is one.
std::optional<DateBucketCall> date_bucket_call(Dialect dialect, std::string_view lowered_name,
                                               std::size_t argument_count);

// How a bound 'YYYY-MM-DD' is compared with a column in a dialect.
enum class DateBoundForm : std::uint8_t {
  kString,       // c >= '2024-01-01'
  kDateLiteral,  // c >= DATE '2024-01-01'
  kJulianDay,    // julianday(c) >= julianday('2024-01-01')
};
DateBoundForm date_bound_form(Dialect dialect);

}  // namespace tessary::sql
