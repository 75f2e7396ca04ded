// The QueryResult record: exact text, value tree, and reading back.
#include <gtest/gtest.h>

#include "wire/query_result.hpp"
#include "wire/writer.hpp"
#include "wire_test_util.hpp"

namespace tessary::wire {
namespace {

using testing::Case;
using testing::outcome;

QueryResult sample_result() {
  QueryResult r;
  r.columns = {make_column("id", 0, "int4"), make_column("id", 1, "text")};
  r.rows = {{std::string("1"), std::nullopt}, {std::string(""), std::string("tab\there \"q\" é/\x01")}};
  r.duration_ms = 12;
  r.truncated = true;
  r.returned_rows = 2;
  r.result_bytes = 25;
  return r;
}

TEST(QueryResultWrite, EmptyResultIsExact) {
  EXPECT_EQ(*query_result_to_json(QueryResult{}),
            R"({"columns":[],"rows":[],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0})");
  EXPECT_EQ(to_json(query_result_to_value(QueryResult{})), *query_result_to_json(QueryResult{}));
}

TEST(QueryResultWrite, EmptyResultMeasuresFromItsStart) {
  QueryResult r = empty_query_result(runtime::steady_now() - std::chrono::milliseconds(1500));
  EXPECT_GE(r.duration_ms, 1500u);
  EXPECT_LT(r.duration_ms, 60000u);
  EXPECT_TRUE(r.columns.empty() && r.rows.empty() && !r.truncated && !r.affected_rows && !r.edit_target);
}

TEST(QueryResultWrite, CellsKeysAndOptionalMembers) {
  QueryResult r = sample_result();
  EXPECT_EQ(*query_result_to_json(r),
            R"({"columns":[{"name":"id","key":"c0","dataType":"int4"},{"name":"id","key":"c1","dataType":"text"}],)"
            R"("rows":[["1",null],["","tab\there \"q\" é/\u0001"]],"durationMs":12,"truncated":true,)"
            R"("returnedRows":2,"resultBytes":25})");

  r.affected_rows = "0";
  r.edit_target = QueryResultEditTarget{4294967295u, "public", "t", {"id"}, {{"name", true}}};
  std::string text = *query_result_to_json(r);
  EXPECT_TRUE(text.ends_with(
      R"("resultBytes":25,"affectedRows":"0","editTarget":{"relationOid":4294967295,"schema":"public",)"
      R"("table":"t","keyColumns":["id"],"editableColumns":[{"name":"name","nullable":true}]}})"))
      << text;
  EXPECT_EQ(to_json(query_result_to_value(r)), text);
}

TEST(QueryResultWrite, MissingCellsTravelOnlyInTheReply) {
  QueryResult r = sample_result();
  r.missing_cells = {{0, 1}, {7, 0}};
  std::string text = *query_result_to_json(r);
  EXPECT_TRUE(text.ends_with(R"("resultBytes":25,"missingCells":[[0,1],[7,0]]})")) << text;
  // A tool result keeps its fixed form, and a stored reply reads back without them.
  EXPECT_EQ(to_json(query_result_to_value(r)), *query_result_to_json(sample_result()));
  auto back = read_query_result_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_result());
}

// A result whose rows a read wrote into one table answers, compares and unpacks exactly as the
// same rows held as strings: NULL beside the empty text, escapes, bytes that are not UTF-8 (each
// one U+FFFD), a cell past 64 KiB in the middle (the table's lengths become end offsets), a row
// of another width, and no rows at all.
TEST(QueryResultWrite, RowsInATableAnswerAsRowsOfStrings) {
  const std::string wide(70000, 'w');
  const std::vector<std::vector<Row>> cases = {
      {},
      {{std::nullopt, std::string()}, {std::string(""), std::nullopt}},
      {{std::string("tab\there \"q\" \\ é/\x01"), std::string("ok \xC3 \xFF\xFE cut \xE2\x82")}},
      {{std::string("a"), std::string("b")}, {wide, std::nullopt}, {std::string("c"), std::string("d")}},
      {{std::string("a"), std::string("b")}, {std::string("only")}, {}, {std::string("x"), std::string("y")}},
      {{std::string("only")}, {std::string("a"), std::nullopt, std::string("c")}},
  };
  for (const auto& rows : cases) {
    QueryResult plain = sample_result();
    plain.rows = rows;
    plain.returned_rows = rows.size();
    auto table = std::make_shared<CellTable>(2);
    for (const Row& row : rows) {
      for (const Cell& cell : row) {
        if (cell) table->add(*cell);
        else table->add_null();
      }
      table->end_row();
    }
    table->release_spare();
    EXPECT_EQ(table->rows(), rows.size());
    QueryResult packed = plain;
    packed.rows.clear();
    packed.cells = table;
    EXPECT_EQ(*query_result_to_json(packed), *query_result_to_json(plain)) << rows.size();
    EXPECT_EQ(packed, plain);
    EXPECT_EQ(to_json(query_result_to_value(packed)), *query_result_to_json(plain));
    unpack_rows(packed);
    EXPECT_FALSE(packed.cells);
    EXPECT_EQ(packed.rows, rows);
  }
  // The replacement of bytes that are not UTF-8, written from the table.
  QueryResult one;
  auto table = std::make_shared<CellTable>(1);
  table->add("a\xFF" "b\xC3");
  table->end_row();
  one.cells = table;
  EXPECT_NE(query_result_to_json(one)->find("\"rows\":[[\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"]]"), std::string::npos)
      << *query_result_to_json(one);
}

// The table's rows are written straight into the reply's spare room, short cells in blocks that
// read on into the next cells: the bytes match those of the value-by-value writer whatever room
// the reply starts with (little, so rows are taken back and written again as it grows; plenty) and
// wherever a special byte falls against a block.
TEST(QueryResultWrite, PackedRowsWriteAsStringsAtAnyRoom) {
  const std::string every_escape = "\"\\/\b\f\n\r\t\x01\x1f\x7f";
  auto at = [](std::size_t n, const std::string& special) { return std::string(n, 'p') + special + "tail"; };
  const std::vector<std::vector<Row>> cases = {
      {{}, {}},
      {{std::string(every_escape), std::string(every_escape + every_escape + every_escape)}},
      // A special byte just before, at and after a block's edge, and none until past 64 bytes.
      {{at(14, "\""), at(15, "\n"), at(16, "\\"), at(17, "\x02"), at(63, "\t"), at(64, "\""), at(65, "\xC3\xA9")}},
      // The next cell's quotes and bad bytes within the block read for a short cell.
      {{std::string("abc"), std::string("x\"\"\"\xFF"), std::string(), std::nullopt, std::string("x\n"), at(30, "")}},
      // A sequence cut at a cell's end and its rest at the next one's start, each repaired alone;
      // sequences across a block's edge stay.
      {{std::string("ab\xE2\x82"), std::string("\xAC" "cd")}, {at(15, "\xE2\x82\xAC"), at(14, "\xF0\x9F\x98\x80")}},
      {{std::string(40000, '\x01')}, {std::string(3, '"'), std::nullopt}, {std::string(70000, 'w') + "\xFF"}},
  };
  for (const auto& rows : cases) {
    CellTable table(rows.empty() ? 0 : rows.front().size());
    for (const Row& row : rows) table.add_row(row);
    std::string expected = "[0";
    {
      Writer w(expected);
      w.raw("");
      for (const Row& row : rows) {
        w.begin_array();
        for (const Cell& cell : row) {
          if (cell) w.string(*cell);
          else w.null();
        }
        w.end_array();
      }
      w.end_array();
    }
    std::vector<std::size_t> rooms = {std::size_t{1} << 20};
    for (std::size_t room = 0; room < 400; room += 9) rooms.push_back(room);
    for (std::size_t room : rooms) {
      std::string out = "[0";
      out.reserve(room);
      Writer w(out);
      w.raw("");
      w.cell_rows(table);
      w.end_array();
      EXPECT_EQ(out, expected) << rows.size() << " rows, room " << room;
    }
  }
}

TEST(QueryResultRead, WriteReadWriteIsByteIdentical) {
  QueryResult with_target = sample_result();
  with_target.affected_rows = "18446744073709551616";
  with_target.edit_target = QueryResultEditTarget{0, "", "", {}, {}};
  QueryResult only_affected;
  only_affected.affected_rows = "3";
  for (const QueryResult& r : {QueryResult{}, sample_result(), with_target, only_affected}) {
    std::string first = *query_result_to_json(r);
    auto back = read_query_result_json(first);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(*query_result_to_json(*back), first);
  }
}

TEST(QueryResultRead, Refusals) {
  const std::string six = R"("columns":[],"rows":[],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0)";
  struct C {
    std::string json;
    std::string expected;
  };
  const C cases[] = {
      {"{" + six + R"(,"affectedRows":null,"editTarget":null,"later":{"x":[1]}})", "ok"},
      {"{" + six + R"(,"affectedRows":5})", "invalid type: integer `5`, expected a string"},
      {R"({"columns":[],"rows":[],"durationMs":0,"truncated":false,"returnedRows":0})", "missing field `resultBytes`"},
      {R"({"columns":[],"rows":[],"durationMs":-1,"truncated":false,"returnedRows":0,"resultBytes":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"columns":[],"rows":[[1]],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0})",
       "invalid type: integer `1`, expected a string"},
      {"{" + six + R"(,"editTarget":{"relationOid":4294967296,"schema":"s","table":"t","keyColumns":[],"editableColumns":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + six + R"(,"editTarget":{"schema":"s","table":"t","keyColumns":[],"editableColumns":[]}})",
       "missing field `relationOid`"},
      {"{" + six + R"(,"editTarget":[1,"s","t",[],[{"name":"n"}]]})", "missing field `nullable`"},
      {R"({"columns":[{"name":"a","key":"c0"}],"rows":[],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0})",
       "missing field `dataType`"},
      {R"([[],[],0,false,0,0])", "ok"},
      {R"([[],[],0,false,0,0,"1",null])", "ok"},
      {R"([[],[],0])", "invalid length 3, expected struct QueryResult with 8 elements"},
      {R"([[],[],0,false,0,0,null,null,1])", "invalid length 9, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct QueryResult"},
  };
  for (const C& c : cases) EXPECT_EQ(outcome<QueryResult>(c.json), c.expected) << c.json;

  auto twice = read_query_result_json(R"({"columns":[],"columns":[]})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `columns`")) << twice.error();
}

}  // namespace
}  // namespace tessary::wire
