#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "sources/text_helpers.hpp"

using namespace tessary::sources;

TEST(ErrorExcerpts, QuotedFragmentAndCompactExcerpt) {
  EXPECT_EQ(first_quoted_fragment("Unknown column 'total' in 'field list'"), "total");
  EXPECT_EQ(first_quoted_fragment("it''s"), "");
  EXPECT_EQ(first_quoted_fragment("one ' only"), std::nullopt);
  EXPECT_EQ(first_quoted_fragment("none"), std::nullopt);

  EXPECT_EQ(compact_excerpt("SELECT   \n\tFROM t"), "SELECT FROM t");
  EXPECT_EQ(compact_excerpt(" \u00a0\n "), "");
  std::string sixty(60, 'x');
  EXPECT_EQ(compact_excerpt(sixty), sixty);
  EXPECT_EQ(compact_excerpt(sixty + "y"), sixty + "…");
  std::string e70, e60;
  for (int i = 0; i < 70; ++i) e70 += "é";
  for (int i = 0; i < 60; ++i) e60 += "é";
  EXPECT_EQ(compact_excerpt(e70), e60 + "…");
}

TEST(KeyValueSettings, TableOfTexts) {
  const std::vector<std::string_view> keys{"warehouse", "role"};
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"  SALES  ", nullptr},
      {"SALES?", nullptr},
      {"SALES?&&", nullptr},
      {"part1:part2.x", nullptr},
      {"?warehouse=WH", "Enter a valid database or project name."},
      {"SAL ES", "Enter a valid database or project name."},
      {"SALES?warehouse", "Connection settings must look like key=value."},
      {"SALES?Warehouse=WH", "Unknown connection setting: Warehouse."},
      {"SALES?=WH", "Unknown connection setting: ."},
      {"SALES?warehouse=WH?X", "Enter a valid warehouse."},
      {"SALES?warehouse=a=b", "Enter a valid warehouse."},
      {"SALES?role=A&role=B", "role is set twice."},
      {"SALES?warehouse=A&warehouse=", "Enter a valid warehouse."},
  };
  for (const auto& c : cases) {
    auto r = parse_key_value_settings(c.text, keys);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r.has_value()) << c.text;
    }
  }
  auto r = parse_key_value_settings("SALES?role=R&warehouse=WH", keys);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "SALES");
  ASSERT_EQ(r->settings.size(), 2u);
  EXPECT_EQ(r->settings[0].first, "role");
  EXPECT_EQ(*r->find("warehouse"), "WH");
}

TEST(StopSentences, SpansAndModes) {
  EXPECT_EQ(query_time_limit_text(119), "Query stopped after 119 seconds (Settings › Query time limit).");
  EXPECT_EQ(query_time_limit_text(120), "Query stopped after 2 minutes (Settings › Query time limit).");
  EXPECT_EQ(query_time_limit_text(179), "Query stopped after 2 minutes (Settings › Query time limit).");
  EXPECT_EQ(query_time_limit_text(3600), "Query stopped after 60 minutes (Settings › Query time limit).");
  using tessary::wire::StatementMode;
  EXPECT_EQ(format_time_limit_stop_message(StatementMode::kRead),
            "Query stopped after 60 seconds (Settings › Query time limit). No changes were kept.");
  EXPECT_EQ(format_time_limit_stop_message(StatementMode::kCommit, 60),
            "Query stopped after 60 seconds (Settings › Query time limit). Verify the outcome if "
            "commit was in progress before retrying.");
  for (StatementMode mode : {StatementMode::kRead, StatementMode::kRollback}) {
    EXPECT_EQ(format_read_stop_message("cancelled", mode), "Query cancelled. No changes were kept.");
  }
  EXPECT_EQ(format_read_stop_message("cancelled", StatementMode::kCommit),
            "Query cancelled. Verify the outcome if commit was in progress before retrying.");
  tessary::settings::set_query_timeout_secs(3);
  EXPECT_EQ(query_time_limit_text(), "Query stopped after 3 seconds (Settings › Query time limit).");
  tessary::settings::set_query_timeout_secs(60);
}

#include "sources/bounded_rows.hpp"

TEST(BoundedRows, CapsAndByteCounts) {
  using tessary::wire::Row;
  tessary::wire::QueryResult r;
  r.result_bytes = 6;
  r.rows.resize(0);
  EXPECT_TRUE(push_bounded_row(r, Row{"ab", "cd"}, 10, 10));
  EXPECT_EQ(r.result_bytes, 10u);
  EXPECT_FALSE(push_bounded_row(r, Row{"x"}, 10, 10));
  EXPECT_TRUE(r.truncated);
  // A later empty row is still kept while the row count is under the cap.
  EXPECT_TRUE(push_bounded_row(r, Row{""}, 10, 10));
  EXPECT_EQ(r.returned_rows, 2u);
  EXPECT_TRUE(r.truncated);

  EXPECT_EQ(row_bytes(Row{std::nullopt, std::nullopt, std::nullopt}), 12u);
  EXPECT_EQ(row_bytes(Row{"é"}), 2u);
  tessary::wire::QueryResult none;
  EXPECT_FALSE(push_bounded_row(none, Row{"a"}, 0, 100));
  EXPECT_TRUE(none.truncated);

  tessary::wire::QueryResult preview;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(push_bounded_row(preview, Row{"v"}, 1000, kPreviewByteCap));
  EXPECT_FALSE(push_bounded_row(preview, Row{"v"}, 1000, kPreviewByteCap));
  EXPECT_EQ(preview.returned_rows, 1000u);

  auto cols = text_columns({"table_schema", "table_name"}, 3);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].key, "c3");
  EXPECT_EQ(cols[1].data_type, "text");
}

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The text read back as the same type, or nullopt when it is not all consumed.
template <typename Float>
std::optional<Float> read_back(const std::string& text) {
  Float v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The number of significant digits of the shortest round-trip form.
template <typename Float>
std::size_t shortest_digits(Float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  s = s.substr(0, s.find('e'));
  std::size_t n = 0;
  for (char c : s) n += c >= '0' && c <= '9';
  return n;
}

template <typename Float>
void expect_shortest_positional(Float v) {
  const std::string text = tessary::sources::shortest_positional_text(v);
  ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
  const auto back = read_back<Float>(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
  // No digit beyond the shortest form's: the rest are the zeros that place it.
  std::size_t significant = 0;
  const std::size_t first = text.find_first_of("123456789");
  if (first == std::string::npos) return;
  const std::size_t last = text.find_last_of("123456789");
  for (std::size_t i = first; i <= last; ++i) significant += text[i] >= '0' && text[i] <= '9';
  EXPECT_LE(significant, shortest_digits(v)) << text;
}

}  // namespace

TEST(ShortestPositionalText, TableAndReadBack) {
  using tessary::sources::shortest_positional_text;
  const std::vector<std::pair<double, std::string>> doubles = {
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e300, "1" + std::string(300, '0')},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {2.0, "2"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : doubles) EXPECT_EQ(shortest_positional_text(v), text) << text;
  const std::vector<std::pair<float, std::string>> floats = {
      {1e15f, "1000000000000000"},
      {0.1f, "0.1"},
      {16777217.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0." + std::string(44, '0') + "1"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(shortest_positional_text(v), text) << text;

  // Any bit pattern of a finite number reads back bit for bit, with no digit to spare.
  std::mt19937_64 random(20240521);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) expect_shortest_positional(d);
    const auto small = static_cast<std::uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &small, sizeof f);
    if (std::isfinite(f)) expect_shortest_positional(f);
  }
}

