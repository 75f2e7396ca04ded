// The model's plan of an ask run and its analytics metadata: the records that the plan reader
// fills (conversations), the checks of each kind hold against its query (sources/<engine>) and
// the ask pipeline stores. Plain records only: reading and writing them is the conversations
// module's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/presentation.hpp"

namespace tessary::wire {

struct ReportingPeriod {
  std::string start;
  std::string end_exclusive;
  std::optional<std::string> time_zone;
  friend bool operator==(const ReportingPeriod&, const ReportingPeriod&) = default;
};

struct CurrencyColumn {
  std::string column;
  std::string currency;
  friend bool operator==(const CurrencyColumn&, const CurrencyColumn&) = default;
};

struct CoverageColumn {
  std::string value_column;
  std::string matched_rows_column;
  std::optional<std::string> non_null_rows_column;
  friend bool operator==(const CoverageColumn&, const CoverageColumn&) = default;
};

struct Analytics {
  std::optional<ReportingPeriod> reporting_period;
  std::vector<CurrencyColumn> currencies;
  std::vector<CoverageColumn> coverage;
  std::vector<std::string> ratios;
  // Never read from input: filled by the ask pipeline after its checks.
  std::vector<std::string> count_columns;
  std::vector<std::string> supporting_columns;
  friend bool operator==(const Analytics&, const Analytics&) = default;
};

struct Plan {
  std::optional<std::string> sql;
  std::string explanation;
  std::vector<std::string> assumptions;
  std::optional<std::string> clarification;
  std::optional<ChartSpec> visualization;
  std::optional<Analytics> analytics;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Exactly "%Y-%m-%d" of ten bytes naming a real calendar day: the form of a reporting period's
// dates.
inline bool is_calendar_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  int n[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t j = starts[i]; j < starts[i] + lengths[i]; ++j) {
      if (d[j] < '0' || d[j] > '9') return false;
      n[i] = n[i] * 10 + (d[j] - '0');
    }
  }
  return std::chrono::year_month_day{std::chrono::year{n[0]}, std::chrono::month{static_cast<unsigned>(n[1])},
                                     std::chrono::day{static_cast<unsigned>(n[2])}}
      .ok();
}

}  // namespace tessary::wire
