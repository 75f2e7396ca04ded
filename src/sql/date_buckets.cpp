/*
 * Answers two stateless lookups: whether a function name and argument count form a date bucket in
 * a dialect, and how that dialect writes a date bound. The first sees only the name and the count,
 * so it returns rules in tests that the caller still has to check against the actual arguments.
 * Names are compared as they arrive, with no case folding here.
 */
#include "sql/date_buckets.hpp"

#include <initializer_list>

namespace tessary::sql {

namespace {

using T = BucketArgumentTest;

bool in(Dialect d, std::initializer_list<Dialect> set) {
  for (Dialect x : set) {
    if (x == d) return true;
  }
  return false;
}

// Rules fill tests from slot 0, and the unused slots stay kNone. The array has two slots and the
// loop does not check, so a list may hold at most two rules.
DateBucketCall keep(std::initializer_list<BucketArgumentRule> tests = {}) {
  DateBucketCall c;
  c.date_argument = 0;
  c.keeps_call = true;
  std::size_t i = 0;
  for (const auto& t : tests) c.tests[i++] = t;
  return c;
}

DateBucketCall reduce(std::size_t date_argument, std::initializer_list<BucketArgumentRule> tests = {}) {
  DateBucketCall c;
  c.date_argument = date_argument;
  std::size_t i = 0;
  for (const auto& t : tests) c.tests[i++] = t;
  return c;
}

}  // namespace

std::optional<DateBucketCall> date_bucket_call(Dialect d, std::string_view name, std::size_t n) {
  using D = Dialect;
  if (name == "date") {
    if (n == 1 && in(d, {D::MySql, D::Sqlite, D::DuckDb, D::BigQuery, D::Databricks, D::Trino})) return keep();
    if (n == 2 && d == D::Sqlite) return keep({{1, T::kStartOfModifier}});
    return std::nullopt;
  }
  if (name == "datetime" && d == D::Sqlite) {
    if (n == 1) return keep();
    if (n == 2) return keep({{1, T::kStartOfModifier}});
    return std::nullopt;
  }
  if (name == "strftime" && d == D::Sqlite) {
    if (n == 2) return reduce(1, {{0, T::kLiteral}});
    // strftime('%Y-%m', c, 'start of month') has n = 3: argument 0 must be a literal, argument 2 a
    // modifier, and the call reduces to argument 1, c.
    if (n == 3) return reduce(1, {{0, T::kLiteral}, {2, T::kStartOfModifier}});
    return std::nullopt;
  }
  if (n == 2 && name == "date_trunc") {
    if (in(d, {D::PostgreSql, D::DuckDb, D::ClickHouse, D::Snowflake, D::Redshift, D::Databricks, D::Trino})) {
      return reduce(1, {{0, T::kDatePart}});
    }
    if (d == D::BigQuery) return reduce(0, {{1, T::kDatePart}});
    return std::nullopt;
  }
  // This block returns for every two-argument BigQuery name, so date_trunc has to be handled above
  // it.
  if (n == 2 && d == D::BigQuery) {
    if (name == "timestamp_trunc") return reduce(0, {{1, T::kDatePart}});
    if (name == "format_date" || name == "format_timestamp") return reduce(1, {{0, T::kLiteral}});
    return std::nullopt;
  }
  if (n == 2 && name == "to_char" && in(d, {D::PostgreSql, D::Oracle, D::Snowflake, D::Redshift})) {
    return reduce(0, {{1, T::kLiteral}});
  }
  if (n == 2 && name == "date_format" && in(d, {D::MySql, D::Databricks, D::Trino})) {
    return reduce(0, {{1, T::kLiteral}});
  }
  if (n == 1 && d == D::ClickHouse &&
      (name == "todate" || name == "tostartofday" || name == "tostartofweek" ||
       name == "tostartofmonth" || name == "tostartofyear")) {
    return reduce(0);
  }
  return std::nullopt;
}

DateBoundForm date_bound_form(Dialect d) {
  switch (d) {
    case Dialect::Sqlite:
      return DateBoundForm::kJulianDay;
    case Dialect::Oracle:
    case Dialect::Trino:
      return DateBoundForm::kDateLiteral;
    case Dialect::Generic:
    case Dialect::PostgreSql:
    case Dialect::MySql:
    case Dialect::SqlServer:
    case Dialect::DuckDb:
    case Dialect::ClickHouse:
    case Dialect::Snowflake:
    case Dialect::BigQuery:
    case Dialect::Redshift:
    case Dialect::Databricks:
      return DateBoundForm::kString;
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return DateBoundForm::kString;
}

}  // namespace tessary::sql
