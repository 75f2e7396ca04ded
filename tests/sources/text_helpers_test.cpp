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
  EXPECT_EQ(format_time_limit_stop_message("read"),
            "Query stopped after 60 seconds (Settings › Query time limit). No changes were kept.");
  EXPECT_EQ(format_time_limit_stop_message("commit", 60),
            "Query stopped after 60 seconds (Settings › Query time limit). Verify the outcome if "
            "commit was in progress before retrying.");
  for (const char* mode : {"Commit", "commit ", "rollback"}) {
    EXPECT_EQ(format_read_stop_message("cancelled", mode), "Query cancelled. No changes were kept.");
  }
  EXPECT_EQ(format_read_stop_message("cancelled", "commit"),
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
