// Presentations of retained results: the result hash, chart specification checks and readers,
// the charts, key figures, findings and limitations, and the date positions of line labels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "presentation/presentation.hpp"
#include "runtime/digest.hpp"
#include "wire/codec.hpp"

using namespace tessary;
using namespace tessary::presentation;
using wire::QueryResult;

namespace {

constexpr std::string_view kObservations =
    "Observations describe returned cells, not causes or independently verified metric semantics.";
constexpr std::string_view kPartial = "Result is partial; counts and observations apply only to retained rows.";
constexpr std::string_view kPlot =
    "Plot positions use floating-point approximations. Exact values remain in the table and point "
    "labels. No aggregation or missing-value filling is performed.";

QueryResult result(std::vector<std::pair<std::string, std::string>> columns,
                   std::vector<wire::Row> rows, bool truncated = false) {
  QueryResult r;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    r.columns.push_back(wire::make_column(columns[i].first, i, columns[i].second));
  }
  r.rows = std::move(rows);
  r.returned_rows = r.rows.size();
  r.truncated = truncated;
  return r;
}

// Two columns, a label and a value, one row per pair.
QueryResult labelled(const std::vector<std::pair<std::string, std::string>>& cells,
                     std::string label_type = "text", std::string value_type = "bigint") {
  std::vector<wire::Row> rows;
  for (const auto& [label, value] : cells) rows.push_back({label, value});
  return result({{"label", label_type}, {"value", value_type}}, rows);
}

ChartSpec spec(ChartKind kind, std::optional<std::string> x, std::optional<std::string> y,
               std::string title = "t") {
  return ChartSpec{kind, std::move(title), std::move(x), std::move(y)};
}

std::string chart_error(const QueryResult& r, const ChartSpec& s) {
  auto c = build_chart(r, s);
  return c ? std::string("built") : c.error();
}

}  // namespace

TEST(ResultHash, DependsOnColumnsCellsAndTruncationOnly) {
  EXPECT_EQ(result_hash({}, {}, false), runtime::sha256_hex("[[],[],false]"));
  EXPECT_NE(result_hash({}, {}, true), result_hash({}, {}, false));

  QueryResult a = result({{"n", "text"}}, {{std::string("NULL")}, {std::nullopt}});
  QueryResult b = a;
  b.duration_ms = 99;
  b.result_bytes = 12345;
  EXPECT_EQ(result_hash(a.columns, a.rows, a.truncated), result_hash(b.columns, b.rows, b.truncated));
  EXPECT_EQ(result_hash(a.columns, a.rows, false),
            runtime::sha256_hex(R"([[{"name":"n","key":"c0","dataType":"text"}],[["NULL"],[null]],false])"));

  // Only quotation mark, backslash and controls are escaped; the rest stays its own bytes.
  QueryResult c = result({{"x", "t"}}, {{std::string("a\tb/\x7f\xc3\xa9\"\\\x01")}});
  EXPECT_EQ(result_hash(c.columns, c.rows, false),
            runtime::sha256_hex("[[{\"name\":\"x\",\"key\":\"c0\",\"dataType\":\"t\"}],[[\"a\\tb/\x7f\xc3\xa9\\\"\\\\\\u0001\"]],false]"));
}

TEST(ChartSpecValidation, LimitsThenBindings) {
  const std::string limits = "Chart specification exceeds limits.";
  const std::string bindings = "Chart bindings do not match the chart type.";
  std::string three_byte;
  for (int i = 0; i < 67; ++i) three_byte += "\xe2\x82\xac";
  struct Case {
    ChartSpec spec;
    std::string want;  // empty: accepted
  } cases[] = {
      {spec(ChartKind::kTable, {}, {}, std::string(200, 't')), ""},
      {spec(ChartKind::kTable, {}, {}, std::string(201, 't')), limits},
      {spec(ChartKind::kTable, {}, {}, three_byte), limits},
      {spec(ChartKind::kBar, std::string(128, 'x'), "y"), ""},
      {spec(ChartKind::kBar, std::string(129, 'x'), "y"), limits},
      {spec(ChartKind::kBar, std::string(), "y"), limits},
      {spec(ChartKind::kTable, std::string(129, 'x'), {}), limits},  // limits come first
      {spec(ChartKind::kLine, "x", "x"), bindings},
      {spec(ChartKind::kLine, "Month", "month"), ""},
      {spec(ChartKind::kTable, {}, "y"), bindings},
      {spec(ChartKind::kKpi, "x", "y"), bindings},
      {spec(ChartKind::kKpi, {}, "y"), ""},
      {spec(ChartKind::kBar, "x", {}), bindings},
  };
  for (const auto& c : cases) {
    auto r = validate_chart_spec(c.spec);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.spec.title.size() << " " << c.spec.x.value_or("-");
  }
}

TEST(PresentationRecords, ChartSpecRefusesUnknownKeysPresentationSkipsThem) {
  auto refused = wire::read_json<ChartSpec>(R"({"kind":"bar","title":"t","x":"a","y":"b","type":"bar"})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown field `type`"), std::string::npos) << refused.error();
  auto spec_without_xy = wire::read_json<ChartSpec>(R"({"title":"t","kind":"table"})");
  ASSERT_TRUE(spec_without_xy) << spec_without_xy.error();
  EXPECT_FALSE(spec_without_xy->x);

  QueryResult r = labelled({{"a", "1"}, {"b", "2"}});
  auto built = build_presentation("q", r, spec(ChartKind::kBar, "label", "value"));
  ASSERT_TRUE(built) << built.error();
  const std::string text = wire::write_json(*built);
  // Extra keys anywhere inside a presentation are read past; a missing `suggested` is absent.
  std::string extra = text;
  extra.insert(1, R"("later":{"a":[1]},)");
  const auto chart_at = extra.find(R"("chart":{)") + 9;
  extra.insert(chart_at, R"("note":1,)");
  auto back = wire::read_json<Presentation>(extra);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *built);
  auto without_suggested = wire::read_json<Presentation>(
      text.substr(0, text.find(R"(,"suggested")")) + "}");
  ASSERT_TRUE(without_suggested) << without_suggested.error();
  EXPECT_FALSE(without_suggested->suggested);
}

TEST(BuildPresentation, NoRowsAndTruncatedResults) {
  QueryResult empty = result({{"label", "text"}, {"value", "int"}}, {});
  auto p = build_presentation("q", empty, spec(ChartKind::kLine, "label", "value"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->summary, "0 result rows returned. Observations below cite up to the first 3 rows and 3 columns.");
  EXPECT_TRUE(p->findings.empty());
  EXPECT_EQ(p->limitations,
            (std::vector<std::string>{std::string(kObservations),
                                      "Chart unavailable: Charts require 1\u2013100 result rows. Refine the SQL or use a table."}));

  std::vector<std::pair<std::string, std::string>> cells;
  for (int i = 0; i < 40; ++i) cells.emplace_back("l" + std::to_string(i), std::to_string(i));
  QueryResult partial = labelled(cells);
  partial.truncated = true;
  const ChartSpec bar = spec(ChartKind::kBar, "label", "value");
  auto q = build_presentation("q", partial, bar);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->summary,
            "40 retained (partial) rows returned. Observations below cite up to the first 3 rows and 3 columns.");
  EXPECT_EQ(q->limitations,
            (std::vector<std::string>{std::string(kObservations), std::string(kPartial),
                                      "Chart unavailable: Charts require a complete retained result; use the partial table."}));
  EXPECT_EQ(q->chart.spec, default_chart_spec());
  EXPECT_TRUE(q->chart.points.empty());
  EXPECT_EQ(q->suggested, bar);
  EXPECT_EQ(q->findings.size(), 6u);  // 3 rows of 2 columns

  QueryResult bad_shape = labelled({{"a", "1"}});
  bad_shape.returned_rows = 2;
  EXPECT_EQ(build_presentation("q", bad_shape, std::nullopt).error(), "Result shape is invalid.");
  bad_shape.returned_rows = 1;
  bad_shape.rows[0].pop_back();
  EXPECT_EQ(build_presentation("q", bad_shape, std::nullopt).error(), "Result shape is invalid.");
}

TEST(BuildPresentation, FindingsCiteTheFirstCells) {
  QueryResult r = result({{"a", "text"}, {"b", "text"}, {"c", "text"}, {"d", "text"}},
                         {{std::string("x"), std::string(1025, 'L'), std::nullopt, std::string("fourth")},
                          {std::string("y"), std::string(1024, 'M'), std::string("z"), std::string("w")}});
  auto p = build_presentation("run-1", r, std::nullopt);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->findings.size(), 5u);
  EXPECT_EQ(p->findings[0].id, "run-1:0:0");
  EXPECT_EQ(p->findings[0].statement, "Row 1, a: x");
  EXPECT_EQ(p->findings[1].id, "run-1:0:2");  // the 1,025-byte cell gives none, d is not cited
  EXPECT_EQ(p->findings[1].statement, "Row 1, c: NULL (SQL NULL)");
  EXPECT_FALSE(p->findings[1].evidence.value);
  EXPECT_EQ(p->findings[3].id, "run-1:1:1");
  const auto& e = p->findings[4].evidence;
  EXPECT_EQ(e.query_id, "run-1");
  EXPECT_EQ(e.result_hash, p->result_hash);
  EXPECT_EQ(e.row, 1u);
  EXPECT_EQ(e.column, 2u);
  EXPECT_EQ(e.column_name, "c");
  EXPECT_EQ(e.value, "z");
  EXPECT_EQ(p->limitations, std::vector<std::string>{std::string(kObservations)});
}

TEST(BuildChart, KeyFigures) {
  auto kpi = [](std::string cell) { return result({{"total", "numeric(12,2)"}}, {{std::move(cell)}}); };
  const ChartSpec s = spec(ChartKind::kKpi, {}, "total");
  EXPECT_EQ(chart_error(kpi("1e400"), s), "KPI value is not a finite number.");
  EXPECT_EQ(chart_error(kpi(" 42"), s), "KPI value is not a finite number.");
  EXPECT_EQ(chart_error(kpi("0x2A"), s), "KPI value is not a finite number.");
  EXPECT_EQ(chart_error(kpi(std::string(1025, '1')), s), "KPI value exceeds display limits.");
  EXPECT_EQ(chart_error(result({{"total", "int"}}, {{std::nullopt}}), s), "KPI value is NULL.");
  EXPECT_EQ(chart_error(result({{"total", "int"}}, {{std::string("1")}, {std::string("2")}}), s),
            "KPI requires one complete result row.");
  EXPECT_EQ(chart_error(result({{"total", "text"}}, {{std::string("1")}}), s), "Chart value column must be numeric.");

  auto p = build_presentation("q", kpi("42"), s);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->chart.kpi_value, "42");
  EXPECT_EQ(p->chart.y_column, 0u);
  EXPECT_FALSE(p->chart.x_column);
  EXPECT_EQ(p->limitations, std::vector<std::string>{std::string(kObservations)});
}

TEST(BuildChart, BarsAndLines) {
  const ChartSpec bar = spec(ChartKind::kBar, "label", "value");
  const ChartSpec line = spec(ChartKind::kLine, "label", "value");
  EXPECT_EQ(chart_error(labelled({{"a", "1e101"}}), bar), "Chart values exceed plotting limits.");
  EXPECT_EQ(chart_error(labelled({{"a", "1e100"}}), bar), "built");
  EXPECT_EQ(chart_error(labelled({{"a", "1"}, {"a", "2"}}), bar),
            "Chart labels must be unique and bounded. Aggregate or use a table.");
  EXPECT_EQ(chart_error(labelled({{"a", "one"}}), bar), "Chart values must be finite numbers.");
  EXPECT_EQ(chart_error(labelled({{"a", "nan"}}), bar), "Chart values exceed plotting limits.");
  EXPECT_EQ(chart_error(result({{"label", "text"}, {"value", "int"}}, {{std::nullopt, std::string("1")}}), bar),
            "Chart label is NULL.");
  EXPECT_EQ(chart_error(result({{"label", "text"}, {"value", "int"}}, {{std::string("a"), std::nullopt}}), bar),
            "Chart value is NULL; use the table to inspect missing values.");
  EXPECT_EQ(chart_error(result({{"total", "int"}, {"total", "int"}}, {}), spec(ChartKind::kBar, "total", "x")),
            "Chart column total is missing or ambiguous.");
  EXPECT_EQ(chart_error(result({{"Total", "int"}, {"x", "int"}}, {}), spec(ChartKind::kKpi, {}, "total")),
            "Chart column total is missing or ambiguous.");

  auto bars = build_chart(labelled({{"north", "3.50"}, {"south", "-2"}}), bar);
  ASSERT_TRUE(bars) << bars.error();
  ASSERT_EQ(bars->points.size(), 2u);
  EXPECT_EQ(bars->points[1].label, "south");
  EXPECT_EQ(bars->points[0].exact, "3.50");
  EXPECT_EQ(bars->points[0].plotted, 3.5);
  EXPECT_FALSE(bars->points[0].x_position);

  auto dates = build_chart(labelled({{"2024-01-31", "1"}, {"2024-02", "2"}, {"2024-03-01T00:00:00Z", "3"}}), line);
  ASSERT_TRUE(dates) << dates.error();
  EXPECT_EQ(dates->points[1].x_position, *parse_chart_x("2024-02-01"));
  auto p = build_presentation("q", labelled({{"2024-01-31", "1"}, {"2024-02", "2"}}), line);
  EXPECT_EQ(p->limitations.back(), kPlot);

  const std::string strictly =
      "Line x values must increase strictly at plotting precision. Order the SQL or use a table.";
  EXPECT_EQ(chart_error(labelled({{"2024-03-01T01:00:00+01:00", "1"}, {"2024-03-01T00:00:00Z", "2"}}), line), strictly);
  EXPECT_EQ(chart_error(labelled({{"1", "1"}, {"2", "1"}, {"2.0", "1"}}, "integer"), line), strictly);
  EXPECT_EQ(chart_error(labelled({{"3", "1"}, {"1", "1"}, {"2", "1"}}, "integer"), line), strictly);
  EXPECT_EQ(chart_error(labelled({{"x", "1"}}, "integer"), line), "Line x values must be finite and ordered.");
  EXPECT_EQ(chart_error(labelled({{"2023-02-29", "1"}}), line), "Invalid chart date.");
}

TEST(ChartX, DatePositions) {
  const std::string format =
      "Line x values must be ISO dates, timestamps or numbers. Use a bar chart for categories, or a table.";
  struct Case {
    const char* label;
    std::string want;  // empty: accepted
  } cases[] = {
      {"2024-02-29", ""},
      {"2023-02-29", "Invalid chart date."},
      {"0000-01-01", "Invalid chart date."},
      {"2024-13", "Invalid chart date."},
      {"2024-02-30T25:00", "Invalid chart timestamp."},
      {"2024-03-01T10:00+19:00", "Invalid chart timestamp offset."},
      {"2024-03-01T10:00+05:60", "Invalid chart timestamp offset."},
      {"2024/03/01", format},
      {"2024-3-1", format},
      {"2024-03-01 10:00:00.123456789", ""},
      {"2024-03-01 10:00:00.1234567890", format},
      {"2024-03-01 10:00:00.", format},
      {"2024-03-01T10:00 +0530", ""},
      {"2024-03-01T10:00:60Z", ""},
      {"2024-03-01T10:00Zx", format},
      {"2024-03-01T10:00+05:30:15", ""},
      {"2024", ""},
      {"202", format},
      {"2024-03-01T", format},
  };
  for (const auto& c : cases) {
    auto r = parse_chart_x(c.label);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.label;
  }
  EXPECT_EQ(*parse_chart_x("1970-01-01"), 719163.0);
  EXPECT_EQ(*parse_chart_x("1970-01-01T12:00:00Z"), 719163.5);
  EXPECT_EQ(*parse_chart_x("0001-01-01"), 1.0);
  EXPECT_EQ(*parse_chart_x("2024-03-01T01:00:00+01:00"), *parse_chart_x("2024-03-01T00:00:00Z"));
  EXPECT_EQ(*parse_chart_x("2024-03-01T00:00-06:00"), *parse_chart_x("2024-03-01T06:00"));
}

TEST(ChartValues, NumbersAndNumericTypes) {
  EXPECT_EQ(read_chart_number("42"), 42.0);
  EXPECT_EQ(read_chart_number("-.5"), -0.5);
  EXPECT_EQ(read_chart_number("+5."), 5.0);
  EXPECT_EQ(read_chart_number("1E3"), 1000.0);
  EXPECT_EQ(read_chart_number("0.1"), 0.1);
  EXPECT_TRUE(std::isinf(*read_chart_number("1e400")));
  EXPECT_TRUE(std::isinf(*read_chart_number("-Infinity")));
  EXPECT_TRUE(std::isnan(*read_chart_number("NaN")));
  EXPECT_EQ(read_chart_number("1e-400"), 0.0);
  for (const char* bad : {"", ".", "1e", "1,000", " 1", "1 ", "0x10", "1e+", "--1", "infinit"}) {
    EXPECT_FALSE(read_chart_number(bad)) << bad;
  }
  for (const char* numeric : {"double precision", "unsigned bigint", "decimal(18, 2)", "Nullable(Decimal(9,2))",
                              "double (approximate aggregation)", "LowCardinality(Nullable(Float64))",
                              "  INT4 ", "binary_double"}) {
    EXPECT_TRUE(is_numeric_column_type(numeric)) << numeric;
  }
  for (const char* other : {"timestamp with time zone", "varchar(10)", "interval", "nullable()", "text", ""}) {
    EXPECT_FALSE(is_numeric_column_type(other)) << other;
  }
}
