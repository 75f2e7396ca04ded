#include <fmt/format.h>

#include <cmath>
#include <string>
#include <unordered_set>

#include "presentation/presentation.hpp"

namespace tessary::presentation {

namespace {

constexpr std::size_t kMaxChartRows = 100;
constexpr std::size_t kMaxLabelBytes = 200;
constexpr std::size_t kMaxValueBytes = 1024;
constexpr std::size_t kFindingRows = 3;
constexpr std::size_t kFindingColumns = 3;
constexpr double kPlotLimit = 1e100;

constexpr std::string_view kApproximate = "approximate aggregation";
constexpr std::string_view kObservationsOnly =
    "Observations describe returned cells, not causes or independently verified metric semantics.";
constexpr std::string_view kApproximateMetrics =
    "Search-engine metric aggregations use floating-point arithmetic. Preserved engine-reported "
    "values are not exact decimal totals, including monetary amounts and large integers.";
constexpr std::string_view kPartial =
    "Result is partial; counts and observations apply only to retained rows.";
constexpr std::string_view kPlotPositions =
    "Plot positions use floating-point approximations. Exact values remain in the table and point "
    "labels. No aggregation or missing-value filling is performed.";
constexpr std::string_view kPlotPositionsApproximate =
    "Plot positions use floating-point approximations. Engine-reported values remain unchanged in "
    "the table and point labels. No further aggregation or missing-value filling is performed.";

bool plottable(double v) { return std::isfinite(v) && std::fabs(v) <= kPlotLimit; }

Result<void> add_points(const wire::QueryResult& result, Chart& chart) {
  if (result.truncated) return fail("Charts require a complete retained result; use the partial table.");
  if (result.rows.empty() || result.rows.size() > kMaxChartRows) {
    return fail("Charts require 1\u2013100 result rows. Refine the SQL or use a table.");
  }
  const std::size_t xc = *chart.x_column;
  const std::size_t yc = *chart.y_column;
  const bool line = chart.spec.kind == ChartKind::kLine;
  const bool numeric_x = is_numeric_column_type(result.columns[xc].data_type);
  std::unordered_set<std::string_view> labels;
  std::optional<double> previous;
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    const wire::Cell& label = result.rows[r][xc];
    const wire::Cell& value = result.rows[r][yc];
    if (!label) return fail("Chart label is NULL.");
    if (!value) return fail("Chart value is NULL; use the table to inspect missing values.");
    if (label->size() > kMaxLabelBytes || value->size() > kMaxValueBytes || !labels.insert(*label).second) {
      return fail("Chart labels must be unique and bounded. Aggregate or use a table.");
    }
    auto plotted = read_chart_number(*value);
    if (!plotted) return fail("Chart values must be finite numbers.");
    if (!plottable(*plotted)) return fail("Chart values exceed plotting limits.");
    std::optional<double> x_position;
    if (line) {
      double x = 0;
      if (numeric_x) {
        auto n = read_chart_number(*label);
        if (!n) return fail("Line x values must be finite and ordered.");
        x = *n;
      } else {
        auto d = parse_chart_x(*label);
        if (!d) return fail(d.error());
        x = *d;
      }
      if (!plottable(x) || (previous && !(x > *previous))) {
        return fail(
            "Line x values must increase strictly at plotting precision. Order the SQL or use a "
            "table.");
      }
      previous = x;
      x_position = x;
    }
    chart.points.push_back(wire::Point{r, *label, *value, *plotted, x_position});
  }
  return {};
}

}  // namespace

Result<Chart> build_chart(const wire::QueryResult& result, const ChartSpec& spec) {
  if (auto ok = validate_chart_spec(spec); !ok) return fail(ok.error());
  Chart chart;
  chart.spec = spec;
  if (spec.x) {
    auto x = find_chart_column(result.columns, *spec.x);
    if (!x) return fail(x.error());
    chart.x_column = *x;
  }
  if (spec.y) {
    auto y = find_chart_column(result.columns, *spec.y);
    if (!y) return fail(y.error());
    chart.y_column = *y;
  }
  if (spec.kind == ChartKind::kTable) return chart;
  if (!is_numeric_column_type(result.columns[*chart.y_column].data_type)) {
    return fail("Chart value column must be numeric.");
  }
  if (spec.kind == ChartKind::kKpi) {
    if (result.truncated || result.rows.size() != 1) return fail("KPI requires one complete result row.");
    const wire::Cell& cell = result.rows[0][*chart.y_column];
    if (!cell) return fail("KPI value is NULL.");
    if (cell->size() > kMaxValueBytes) return fail("KPI value exceeds display limits.");
    auto v = read_chart_number(*cell);
    if (!v || !std::isfinite(*v)) return fail("KPI value is not a finite number.");
    chart.kpi_value = *cell;
    return chart;
  }
  if (auto ok = add_points(result, chart); !ok) return fail(ok.error());
  return chart;
}

Result<Presentation> build_presentation(std::string_view query_id, const wire::QueryResult& result,
                                        const std::optional<ChartSpec>& requested) {
  if (result.rows.size() != result.returned_rows) return fail("Result shape is invalid.");
  for (const wire::Row& row : result.rows) {
    if (row.size() != result.columns.size()) return fail("Result shape is invalid.");
  }
  Presentation p;
  p.query_id = std::string(query_id);
  p.result_hash = result_hash(result.columns, result.rows, result.truncated);

  p.limitations.emplace_back(kObservationsOnly);
  bool approximate = false;
  for (const wire::Column& c : result.columns) {
    if (c.data_type.find(kApproximate) != std::string::npos) {
      approximate = true;
      break;
    }
  }
  if (approximate) p.limitations.emplace_back(kApproximateMetrics);
  if (result.truncated) p.limitations.emplace_back(kPartial);

  auto chart = build_chart(result, requested ? *requested : default_chart_spec());
  if (!chart) {
    p.limitations.push_back("Chart unavailable: " + chart.error());
    chart = build_chart(result, default_chart_spec());
  }
  p.chart = std::move(*chart);
  if (!p.chart.points.empty()) {
    p.limitations.emplace_back(approximate ? kPlotPositionsApproximate : kPlotPositions);
  }

  for (std::size_t r = 0; r < std::min(kFindingRows, result.rows.size()); ++r) {
    for (std::size_t c = 0; c < std::min(kFindingColumns, result.columns.size()); ++c) {
      const wire::Cell& cell = result.rows[r][c];
      if (cell && cell->size() > kMaxValueBytes) continue;
      const std::string& name = result.columns[c].name;
      wire::Finding f;
      f.id = fmt::format("{}:{}:{}", query_id, r, c);
      f.statement = fmt::format("Row {}, {}: {}", r + 1, name, cell ? *cell : std::string("NULL (SQL NULL)"));
      f.evidence = wire::CellReference{p.query_id, p.result_hash, r, c, name, cell};
      p.findings.push_back(std::move(f));
    }
  }
  p.summary = fmt::format(
      "{} {} rows returned. Observations below cite up to the first 3 rows and 3 columns.",
      result.rows.size(), result.truncated ? "retained (partial)" : "result");
  p.suggested = requested;
  return p;
}

}  // namespace tessary::presentation
