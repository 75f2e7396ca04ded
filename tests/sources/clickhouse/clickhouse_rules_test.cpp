// The ClickHouse connector's rules that need no server: statement checks, failed answers,
// excerpts, JSONCompact decoding, kill answers, endpoints and request URLs, the refusals of the
// operation runner that come before anything is sent, and the import's own check of values that
// the server would take inexactly; and a read whose answer drips in slower than its time limit.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>

#include "platform/http_client.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_import.hpp"
#include "sources/text_helpers.hpp"
#include "sql/quote.hpp"
#include "support/https_server.hpp"

using namespace tessary::sources;
using tessary::wire::ConnectionInput;
using tessary::wire::Source;

namespace {

// These sentences are compared word for word, because the user reads them. Several serve twice:
// the validator tests expect them directly, and RefusalsSendNothing expects kNoFormat,
// kUnsupported and kPreview from the operation runner, which shows that the runner passes a
// validator's refusal on unchanged. A reworded sentence has to change here and in the connector
// together.
const std::string kOneRead = "Run exactly one ClickHouse read query at a time.";
const std::string kNoFormat = "ClickHouse SQL must not include FORMAT or SETTINGS.";
const std::string kOnlyReads = "ClickHouse only permits read queries.";
const std::string kUnterminatedComment = "ClickHouse SQL contains an unterminated comment.";
const std::string kUnterminatedQuote = "ClickHouse SQL contains an unterminated quoted value.";
const std::string kOneWrite = "Run one ClickHouse statement at a time.";
// The manual path has its own wording for FORMAT and SETTINGS, since it refuses ON CLUSTER under
// the same rule. The read path answers with kNoFormat instead, so the two must not be merged.
const std::string kNoOverride =
    "Manual ClickHouse operations cannot override FORMAT, SETTINGS or target ON CLUSTER.";
const std::string kUnsupported =
    "Supported ClickHouse manual operations are INSERT INTO, ALTER TABLE (including UPDATE/DELETE), "
    "DELETE FROM, table/view DDL and RENAME TABLE.";
// Expected for a rollback-mode write and also for a commit on a read-only connection; both are
// checked in RefusalsSendNothing.
const std::string kPreview = "ClickHouse writes apply directly and cannot be rolled back in preview.";

// Folds a validator's result into one string. The "= " in front of accepted text keeps the two
// outcomes apart, so a refusal can never equal an expected text, and an accepted statement can
// never pass for a refusal.
std::string answer(const tessary::Result<std::string>& r) { return r ? "= " + *r : r.error(); }

TEST(ClickHouseChecks, ReadCheck) {
  // The accepted rows show what is sent: outer blanks and one final semicolon with the comment
  // behind it are dropped, while a comment without a semicolon before it stays. FORMAT therefore
  // has to begin on a new line: after "select 1 -- trailing comment" a FORMAT on the same line
  // would be part of the comment and the server would choose its own output format.
  struct Case {
    std::string sql;
    std::string expected;  // "= text sent" or the refusal
  } cases[] = {
      {"select 1;  -- done", "= select 1\nFORMAT JSONCompact"},
      {"  select 1 -- trailing comment", "= select 1 -- trailing comment\nFORMAT JSONCompact"},
      {"select 'a;b'", "= select 'a;b'\nFORMAT JSONCompact"},
      {"select 'it''s', 'it\\'s'", "= select 'it''s', 'it\\'s'\nFORMAT JSONCompact"},
      {"select formatDateTime(now(), '%F')", "= select formatDateTime(now(), '%F')\nFORMAT JSONCompact"},
      {"select `format` from t", "= select `format` from t\nFORMAT JSONCompact"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "= WITH x AS (SELECT 1) SELECT * FROM x\nFORMAT JSONCompact"},
      {"select 1; /* open", kUnterminatedComment},
      {"select 1 /*/", kUnterminatedComment},
      {"select 1 /**/", "= select 1 /**/\nFORMAT JSONCompact"},
      {"select 'open", kUnterminatedQuote},
      {"select 'a\\'", kUnterminatedQuote},
      {"select 1; select", kOneRead},
      {"select 1; select 2", kOneRead},
      {"select 1;;", kOneRead},
      {"SELECT * FROM t SETTINGS max_threads = 1", kNoFormat},
      {"select 1 format CSV", kNoFormat},
      {"insert into t select 1", kOnlyReads},
      {"Optimize table t", kOnlyReads},
      {"   ", "Enter a ClickHouse read query."},
      {"-- only a comment", "= -- only a comment\nFORMAT JSONCompact"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(validate_clickhouse_read_query(c.sql)), c.expected) << c.sql;
}

TEST(ClickHouseChecks, WriteCheck) {
  // Nothing is appended to a write: the text goes out in the user's own letter case, less the
  // outer blanks and the final semicolon. The first words are matched without regard to case, and
  // they decide: "create or replace view" and "create materialized view" pass, "create database"
  // does not. A text of only a comment has no such words, so it is refused as unsupported.
  struct Case {
    std::string sql;
    std::string expected;
  } cases[] = {
      {"  Insert Into t values (1);  ", "= Insert Into t values (1)"},
      {"ALTER TABLE t UPDATE x = 1 WHERE id = 2", "= ALTER TABLE t UPDATE x = 1 WHERE id = 2"},
      {"ALTER TABLE t ON CLUSTER c DELETE WHERE 1", kNoOverride},
      {"insert into t format CSV", kNoOverride},
      {"insert into t settings async_insert=1 values (1)", kNoOverride},
      {"create or replace view v as select 1", "= create or replace view v as select 1"},
      {"create materialized view v as select 1", "= create materialized view v as select 1"},
      {"delete from t where 1 -- gone", "= delete from t where 1 -- gone"},
      {"rename table a to b", "= rename table a to b"},
      {"truncate table t", "= truncate table t"},
      {"create database d", kUnsupported},
      {"optimize table t", kUnsupported},
      {"exchange tables a and b", kUnsupported},
      {"-- only a comment", kUnsupported},
      {"insert into t values (1); insert into t values (2)", kOneWrite},
      {"drop table t; /* open", kUnterminatedComment},
      {"", "Enter one ClickHouse statement up to 64 KiB."},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(validate_clickhouse_manual_operation(c.sql)), c.expected) << c.sql;
}

TEST(ClickHouseChecks, LengthLimitCountsTheWholeText) {
  const std::string head = "select 1 -- ";
  // The filler sits inside a line comment, so the statement stays a valid read at any length and
  // the length alone decides. The head has 12 bytes, which leaves 65,524 for the filler and makes
  // exactly 65,536. One more byte is refused, though the SQL in front of the comment is nine
  // characters long.
  std::string at_limit = head + std::string(65536 - head.size(), 'x');
  EXPECT_TRUE(validate_clickhouse_read_query(at_limit));
  EXPECT_EQ(answer(validate_clickhouse_read_query(at_limit + "x")), "ClickHouse SQL exceeds the 64 KiB limit.");
  const std::string write_head = "insert into t values (1) -- ";
  // Same boundary for writes: a head of 28 bytes and 65,508 of filler. The refusal past the limit
  // is the same sentence that an empty statement gets, so a caller cannot tell the two apart by
  // the text.
  std::string write_at_limit = write_head + std::string(65536 - write_head.size(), 'x');
  EXPECT_TRUE(validate_clickhouse_manual_operation(write_at_limit));
  EXPECT_EQ(answer(validate_clickhouse_manual_operation(write_at_limit + "x")),
            "Enter one ClickHouse statement up to 64 KiB.");
}

TEST(ClickHouseChecks, ScanSkipsQuotesAndComments) {
  // Three semicolons, one separator: the first is inside a literal at offset 8, the second inside
  // a line comment at 14, and the newline at 15 ends that comment, so the one at 16 counts.
  // Offsets are bytes from the start of the text. The literal adds no entry to the word list
  // either.
  auto scan = scan_clickhouse_sql("select ';' -- ;\n;");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->separators, (std::vector<std::size_t>{16}));
  EXPECT_EQ(scan->words, (std::vector<std::string>{"select"}));
}

TEST(ClickHouseChecks, LiteralsAgreeWithTheDialectQuoting) {
  EXPECT_EQ(escape_clickhouse_string("O'Brien\\x"), "'O\\'Brien\\\\x'");
  EXPECT_EQ(escape_clickhouse_string(""), "''");
  // The connector and the SQL dialect each have a quoting function, and both must produce the same
  // bytes. If they drifted apart, a value quoted by one could end early or read differently where
  // the other is expected. The texts cover a quote, a backslash, a quote that would close the
  // literal, a raw newline and a character beyond ASCII.
  for (std::string text : {"O'Brien", "a\\b", "'); DROP TABLE t; --", "line\nfeed", "é"}) {
    EXPECT_EQ(escape_clickhouse_string(text), *tessary::sql::quote_literal(tessary::sql::Dialect::ClickHouse, text));
  }
  // The discovery statement carries the database name as a quoted literal, so a name with an
  // apostrophe must arrive escaped: it's becomes 'it\'s'.
  EXPECT_NE(clickhouse_schema_discovery_sql("it's").find("WHERE database = 'it\\'s' ORDER BY"), std::string::npos);
}

TEST(ClickHouseAnswers, FailedAnswerSentences) {
  struct Case {
    // A recognized code decides before the HTTP status does: 404 with code 81 speaks of the
    // database and 404 with 115 of the server version, and only the 404 without a code gets the
    // advice about the endpoint. A code with no sentence of its own, such as 1002, is added in
    // brackets to the plain status.
    long status;
    // The header must be a whole number that fits 32 bits without a sign bit. "+497" reads as 497,
    // but "497x", "-1", a lone "+", "62" with a control byte behind it and 4294967296 (2 to the
    // power of 32, one past the largest) give no code at all. The sentence then names just the
    // status.
    std::string header;  // empty: no header
    std::string expected;
  } cases[] = {
      {404, "", "ClickHouse returned HTTP 404. Check the HTTP endpoint and published Docker port; use the HTTP port, not the native port."},
      {404, "81", "ClickHouse database does not exist (HTTP 404, code 81). Check the Database field; a fresh Docker server uses 'default'."},
      {403, "+497", "ClickHouse permission denied (code 497). Check the account's grants."},
      {403, "497x", "ClickHouse returned HTTP 403."},
      {500, "-1", "ClickHouse returned HTTP 500."},
      {500, "+", "ClickHouse returned HTTP 500."},
      {500, "4294967296", "ClickHouse returned HTTP 500."},
      {500, "62\x01", "ClickHouse returned HTTP 500."},
      {403, "516", "ClickHouse login denied (code 516). Check user and password."},
      {500, "241", "ClickHouse ran out of memory for this query (code 241). Add filters or a LIMIT, or raise the server's memory limit."},
      {500, "394", "Query cancelled."},
      {500, "159", "Query stopped after 60 seconds (Settings \xE2\x80\xBA Query time limit)."},
      {500, "1002", "ClickHouse returned HTTP 500 (code 1002)."},
      {404, "115", "This ClickHouse server version is too old for this connection: it rejects a setting that Tessary needs as unknown (code 115)."},
  };
  for (const auto& c : cases) {
    // An empty string in the table stands for an absent header, so the parser is not called for
    // it.
    auto code = c.header.empty() ? std::nullopt : parse_clickhouse_exception_code(c.header);
    EXPECT_EQ(clickhouse_http_error(c.status, code), c.expected) << c.header;
  }
}

TEST(ClickHouseAnswers, ExceptionExcerpts) {
  // One message exercises the whole clean-up: everything through "DB::Exception: " goes, so do the
  // error name and the version in brackets at the end, the doubled blank becomes one, and a full
  // stop is added. The "\nFORMAT JSONCompact" inside the quoted query disappears as well, because
  // the read check added it and the user did not write it.
  EXPECT_EQ(clickhouse_exception_detail(
                "Code: 47. DB::Exception: Missing columns: 'x' while processing query: 'SELECT x\n"
                "FORMAT JSONCompact',  required columns: 'x' (UNKNOWN_IDENTIFIER) (version 24.1)\n"),
            "Missing columns: 'x' while processing query: 'SELECT x', required columns: 'x'.");
  // The list after "Expected one of" is cut off together with the version, and the full stop
  // already there is not doubled.
  EXPECT_EQ(clickhouse_exception_detail("DB::Exception: Bad clause. Expected one of: a, b (version 1)"),
            "Bad clause.");
  EXPECT_EQ(clickhouse_exception_detail("DB::Exception: Syntax error (SYNTAX_ERROR)"), "Syntax error.");
  EXPECT_EQ(clickhouse_exception_detail("  ...  "), std::nullopt);
  // The bound is 300 characters before the full stop is added. A longer text yields no excerpt at
  // all; it is not shortened, so callers must cope with nullopt, as they must for a message of
  // only blanks and dots.
  EXPECT_EQ(clickhouse_exception_detail(std::string(300, 'a')), std::string(300, 'a') + ".");
  EXPECT_EQ(clickhouse_exception_detail(std::string(301, 'a')), std::nullopt);
  // Syntax errors (62) count as the statement's own fault; running out of memory (241) does not,
  // since the same statement may succeed under other limits.
  EXPECT_TRUE(is_clickhouse_statement_error(62));
  EXPECT_FALSE(is_clickhouse_statement_error(241));
}

// Builds a JSONCompact body by plain joining. Names, types and rows go in as given, with no
// escaping, so a test can plant a broken cell; each row must therefore bring its own brackets and
// quotes.
std::string json_answer(const std::vector<std::pair<std::string, std::string>>& meta,
                        const std::vector<std::string>& rows, long declared = -1) {
  // A negative count, the default, writes the true number of rows. Any other value is written as
  // given, which is how a test makes the server's count disagree with its data: one row with a
  // declared count of 2 yields "rows":2.
  std::string out = "{\"meta\":[";
  for (std::size_t i = 0; i < meta.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"name\":\"") + meta[i].first + "\",\"type\":\"" + meta[i].second + "\"}";
  }
  out += "],\n\"data\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  out += "],\"rows\":" + std::to_string(declared < 0 ? static_cast<long>(rows.size()) : declared) +
         ",\"statistics\":{\"elapsed\":0.1}}\n";
  return out;
}

// Returns an empty string for a body that decodes, so one comparison covers both outcomes. The
// body is passed as complete here; a cut body needs the fourth argument of
// decode_clickhouse_result, which this helper leaves at its default.
std::string decode_error(std::string_view body, ClickHouseDecodeLimits limits = {}) {
  auto r = decode_clickhouse_result(body, tessary::runtime::steady_now(), limits);
  return r ? "" : r.error();
}

TEST(ClickHouseAnswers, DecodesCellsAsTheServerWroteThem) {
  auto body = json_answer({{"d", "Decimal(5, 2)"}, {"t", "Nullable(DateTime64(3))"}, {"b", "Bool"},
                           {"a", "Array(UInt8)"}, {"s", "String"}, {"n", "Nullable(String)"}},
                          {"[1.50, \"2024-05-01 10:00:00.000\", true, [1,2], \"a\\/b\\u00e9\", null]",
                           "[0.00, \"2024-05-01 10:00:00.120\", false, [], \"\", \"x\"]"});
  for (bool canonical : {false, true}) {
    // The limits are, in order, the rows kept, the bytes kept (2 MiB) and whether an all-zero
    // fraction of a DateTime64 is dropped.
    auto r = decode_clickhouse_result(body, tessary::runtime::steady_now(), {1000, 2097152, canonical});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->rows.size(), 2u);
    // The key is made from the column's position, not from its name "t". Column names may repeat,
    // as the 256 columns named "c" in the next test do, so a name could not identify a column.
    EXPECT_EQ(r->columns[1].key, "c1");
    EXPECT_EQ(r->columns[1].data_type, "Nullable(DateTime64(3))");
    // Numbers keep the characters the server sent. Passing through a floating-point value would
    // turn 1.50 into 1.5 and lose the scale of the decimal.
    EXPECT_EQ(r->rows[0][0], "1.50");
    // Only a fraction made up entirely of zeros is removed: .000 goes, while .120 in the second
    // row keeps its last zero.
    EXPECT_EQ(r->rows[0][1], canonical ? "2024-05-01 10:00:00" : "2024-05-01 10:00:00.000");
    EXPECT_EQ(r->rows[1][1], "2024-05-01 10:00:00.120");
    EXPECT_EQ(r->rows[0][2], "true");
    EXPECT_EQ(r->rows[0][3], "[1,2]");
    EXPECT_EQ(r->rows[0][4], "a/b\xC3\xA9");
    EXPECT_EQ(r->rows[0][5], std::nullopt);
    // 4+23+4+5+5+4 and 4+23+5+2+0+1, the zero fraction gone when canonical
    EXPECT_EQ(r->result_bytes, canonical ? 76u : 80u);
    EXPECT_FALSE(r->truncated);
  }
  // Text without the shape of a date and time is left as it is, so a decimal that happens to end
  // in .000 loses nothing.
  EXPECT_EQ(trim_datetime64_zero_fraction("12.000"), "12.000");
}

TEST(ClickHouseAnswers, DecodingLimitsAndFaults) {
  std::vector<std::pair<std::string, std::string>> wide(256, {"c", "UInt8"});
  std::string cells;
  for (int i = 0; i < 256; ++i) cells += (i ? "," : "") + std::string("1");
  EXPECT_EQ(decode_error(json_answer(wide, {"[" + cells + "]"})), "");
  // The limit is 256 columns. The 257th is refused even with no rows in the answer, so the
  // metadata alone decides.
  wide.push_back({"c", "UInt8"});
  EXPECT_EQ(decode_error(json_answer(wide, {})), "ClickHouse result has too many columns.");

  // The server is asked one row beyond the kept 1,000: exactly 1,000 rows were not cut, 1,001 were.
  std::vector<std::string> thousand(1000, "[1]");
  auto full = decode_clickhouse_result(json_answer({{"x", "UInt8"}}, thousand), tessary::runtime::steady_now(), {});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->returned_rows, 1000u);
  EXPECT_FALSE(full->truncated);
  thousand.push_back("[1]");
  auto beyond = decode_clickhouse_result(json_answer({{"x", "UInt8"}}, thousand), tessary::runtime::steady_now(), {});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->returned_rows, 1000u);
  EXPECT_TRUE(beyond->truncated);

  // A body cut at its bound keeps the rows that arrived whole, wherever the cut falls.
  const std::string answer = json_answer({{"s", "String"}}, {"[\"ab\"]", "[\"cd\"]", "[\"e,]f\"]", "[\"gh\"]"});
  // The third row is the eight characters ["e,]f"], with a comma and a bracket inside the string.
  // The cuts fall before it, after its e, after its f and after its closing quote. A scan that
  // took the inner bracket for the row's end would count three rows too early; the row counts only
  // from the cut at third + 8, which includes its own bracket.
  const std::size_t third = answer.find("[\"e,");
  for (std::size_t cut : {third, third + 3, third + 6, third + 7}) {
    // The last argument says that the body was cut by the reader. A missing end is then expected:
    // the whole rows are kept and the result is marked truncated. Without it the same body is an
    // error, as the check further down with an uncut call shows.
    auto part = decode_clickhouse_result(std::string_view(answer).substr(0, cut), tessary::runtime::steady_now(), {}, true);
    ASSERT_TRUE(part) << cut << ": " << part.error();
    EXPECT_EQ(part->returned_rows, 2u) << cut;
    EXPECT_TRUE(part->truncated);
  }
  auto three = decode_clickhouse_result(std::string_view(answer).substr(0, third + 8), tessary::runtime::steady_now(), {}, true);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->returned_rows, 3u);
  EXPECT_EQ(three->rows[2][0], "e,]f");
  EXPECT_EQ(decode_error(answer.substr(0, answer.find("\"data\"") - 5), {}),
            "ClickHouse returned malformed JSONCompact data.");
  // Being marked as cut does not help when the cut falls within the metadata: 20 bytes end right
  // after the first column's name, and without the complete column list no row can be read.
  auto cut_meta = decode_clickhouse_result(std::string_view(answer).substr(0, 20), tessary::runtime::steady_now(), {}, true);
  ASSERT_FALSE(cut_meta);
  EXPECT_EQ(cut_meta.error(), "ClickHouse returned malformed JSONCompact data.");

  // The byte bound is inclusive: "ab" and "cd" make exactly the 4 bytes allowed and both stay.
  // NULL counts 4 bytes, so the third row would reach 8; it is left out and the result is marked
  // truncated.
  auto by_bytes = decode_clickhouse_result(json_answer({{"x", "String"}}, {"[\"ab\"]", "[\"cd\"]", "[null]"}),
                                           tessary::runtime::steady_now(), {1000, 4, false});
  ASSERT_TRUE(by_bytes);
  EXPECT_EQ(by_bytes->returned_rows, 2u);
  EXPECT_TRUE(by_bytes->truncated);

  // From here on the bodies are passed as complete, so each inconsistency is an error, not a
  // truncation: text behind the closing brace, a count that differs from the rows, a row wider
  // than the metadata, an escape that JSON does not have.
  EXPECT_EQ(decode_error(""), "ClickHouse returned an empty result.");
  EXPECT_EQ(decode_error("{\"meta\":[],\"data\":[]}"), "ClickHouse returned malformed JSONCompact data.");
  EXPECT_EQ(decode_error(json_answer({{"x", "UInt8"}}, {"[1]"}) + "x"), "ClickHouse returned malformed JSONCompact data.");
  EXPECT_EQ(decode_error(json_answer({{"x", "UInt8"}}, {"[1]"}, 2)), "ClickHouse result row count does not match its data.");
  EXPECT_EQ(decode_error(json_answer({{"x", "UInt8"}}, {"[1,2]"})), "ClickHouse result row width does not match its metadata.");
  EXPECT_EQ(decode_error(json_answer({{"x", "String"}}, {"[\"\\q\"]"})), "ClickHouse returned an invalid string cell.");
}

// String cells are read in place when they hold no escape and decoded only when they do; both
// kinds must give the same text, refuse the same broken ones, and keep NULL apart from "".
TEST(ClickHouseAnswers, StringCellsInPlaceAndDecoded) {
  // Forty bytes, so that the cases also put an escape or a broken byte behind a long plain run,
  // not just near the start of a cell.
  const std::string long_plain(40, 'p');
  struct Case {
    std::string raw;                    // the cell as the server writes it
    std::optional<std::string> text;    // nullopt: the answer is refused
  } cases[] = {
      {R"("plain")", "plain"},
      {"\"" + long_plain + "\"", long_plain},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"\"" + long_plain + R"(\n)" + long_plain + "\"", long_plain + "\n" + long_plain},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("x\ud83d\ude00y")", "x\xF0\x9F\x98\x80y"},
      {"\"\xC3\xA9\\t\xE2\x82\xAC\"", "\xC3\xA9\t\xE2\x82\xAC"},
      // Broken: a lone or mismatched surrogate, a short or bad \u, an unknown escape, a raw
      // control character, bytes that are not UTF-8 (before and after an escape).
      {R"("\ud83d")", std::nullopt},
      {R"("\ud83dx")", std::nullopt},
      {R"("\ud83d\u0041")", std::nullopt},
      {R"("\ude00")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {R"("\x41")", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"" + long_plain + "\x01\"", std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"\"" + long_plain + "\xC0\x80\"", std::nullopt},
      {"\"\\n\xED\xA0\x80\"", std::nullopt},
      {"\"\\n\xC3\"", std::nullopt},
  };
  // Each case runs for both result forms: plain rows in r->rows, and the packed store in r->cells
  // that to_rows() turns back into rows. The pointer is set only in the packed form, so it must be
  // tested before use.
  for (const bool packed : {false, true}) {
    for (const auto& c : cases) {
      auto r = decode_clickhouse_result(json_answer({{"s", "String"}, {"n", "Nullable(String)"}}, {"[" + c.raw + ",null]"}),
                                        tessary::runtime::steady_now(), {1000, 2097152, false, packed});
      if (!c.text) {
        ASSERT_FALSE(r) << c.raw;
        EXPECT_EQ(r.error(), "ClickHouse returned an invalid string cell.") << c.raw;
        continue;
      }
      ASSERT_TRUE(r) << c.raw << ": " << r.error();
      EXPECT_EQ(static_cast<bool>(r->cells), packed);
      const auto rows = packed ? r->cells->to_rows() : r->rows;
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], (tessary::wire::Row{*c.text, std::nullopt})) << c.raw;
      EXPECT_EQ(r->result_bytes, c.text->size() + 4) << c.raw;
    }
  }

  // Several escaped cells in one row, the later ones longer than all before them, each keep
  // their own text; a DateTime64 written with an escape loses its zero fraction as well.
  const std::string longer(300, 'q');
  auto r = decode_clickhouse_result(
      json_answer({{"a", "String"}, {"b", "String"}, {"c", "String"}, {"t", "DateTime64(3)"}, {"e", "String"}},
                  {R"(["\n", "x\t)" + longer + R"(", "mid", "2024-05-01 10:00:00\u002e000", ""])",
                   R"([null, "", "\"", "2024-05-01 10:00:00.500", null])"}),
      tessary::runtime::steady_now(), {1000, 2097152, true, true});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->cells);
  // In the packed form the plain rows stay empty. Code that needs the number of rows has to use
  // returned_rows, which holds in both forms.
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->returned_rows, 2u);
  EXPECT_EQ(r->cells->to_rows(),
            (std::vector<tessary::wire::Row>{{"\n", "x\t" + longer, "mid", "2024-05-01 10:00:00", ""},
                                             {std::nullopt, "", "\"", "2024-05-01 10:00:00.500", std::nullopt}}));

  // The caps hold in the packed form too: rows beyond the kept ones and bytes beyond the bound.
  std::vector<std::string> many(1001, R"(["a\nb"])");
  auto capped = decode_clickhouse_result(json_answer({{"s", "String"}}, many), tessary::runtime::steady_now(),
                                         {1000, 2097152, false, true});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->cells->rows(), 1000u);
  EXPECT_EQ(capped->returned_rows, 1000u);
  EXPECT_EQ(capped->result_bytes, 3000u);
  EXPECT_TRUE(capped->truncated);
  auto by_bytes = decode_clickhouse_result(json_answer({{"s", "String"}}, {R"(["\u00e9"])", R"(["ab"])", "[null]"}),
                                           tessary::runtime::steady_now(), {1000, 4, false, true});
  ASSERT_TRUE(by_bytes) << by_bytes.error();
  EXPECT_EQ(by_bytes->cells->to_rows(), (std::vector<tessary::wire::Row>{{"\xC3\xA9"}, {"ab"}}));
  EXPECT_TRUE(by_bytes->truncated);
}

TEST(ClickHouseAnswers, KillStatus) {
  // A kill counts as confirmed when there is at least one row and the status in every row is
  // "finished". No rows means that the server reported on nothing, and one "waiting" among
  // finished ones is enough to deny it.
  const std::string meta = "{\"meta\":[{\"name\":\"kill_status\",\"type\":\"String\"},{\"name\":\"query_id\",\"type\":\"String\"}],";
  EXPECT_TRUE(clickhouse_kill_finished(meta + "\"data\":[[\"finished\",\"q\"]],\"rows\":1}"));
  EXPECT_FALSE(clickhouse_kill_finished(meta + "\"data\":[],\"rows\":0}"));
  EXPECT_FALSE(clickhouse_kill_finished(meta + "\"data\":[[\"finished\",\"q\"],[\"waiting\",\"r\"]],\"rows\":2}"));
  // The status is looked up by column name. Here the cell says "finished" but its column is
  // query_id, so it proves nothing.
  EXPECT_FALSE(clickhouse_kill_finished("{\"meta\":[{\"name\":\"query_id\",\"type\":\"String\"}],\"data\":[[\"finished\"]]}"));
}

// The smallest valid connection: no password, TLS or SSH. Tests set those fields on the copy they
// get back.
ConnectionInput input(std::string host, uint16_t port = 8123) {
  ConnectionInput in;
  in.source = Source::kClickhouse;
  in.host = std::move(host);
  in.port = port;
  in.database = "default";
  in.user = "default";
  return in;
}

TEST(ClickHouseEndpoint, TargetsAndUrls) {
  // Blanks around the host are trimmed and an IPv6 address is put in brackets; without them its
  // colons could not be told from the one before the port.
  EXPECT_EQ(*parse_clickhouse_endpoint(" ::1 ", 8123, false), "http://[::1]:8123/");
  EXPECT_EQ(*parse_clickhouse_endpoint("warehouse", 8443, true), "https://warehouse:8443/");
  EXPECT_EQ(parse_clickhouse_endpoint("name/path", 8123, false).error(),
            "ClickHouse endpoint cannot contain credentials or URL options.");
  EXPECT_EQ(parse_clickhouse_endpoint("  ", 8123, false).error(), "ClickHouse host and port are required.");
  EXPECT_EQ(parse_clickhouse_endpoint("a b", 8123, false).error(), "ClickHouse endpoint is invalid.");

  // In a URL everything before the @ would be read as a user name, and the request would go to a
  // different host than the field shows. The character is therefore refused, not escaped.
  auto at = input("user@127.0.0.1");
  at.tls = true;
  EXPECT_EQ(clickhouse_request_target(at).error(),
            "ClickHouse host contains an invalid URL character.");
  // The database name has to be fit for an HTTP header, where a control character such as a tab is
  // refused. Bytes beyond ASCII are accepted, as the next name shows.
  auto tab = input("127.0.0.1");
  tab.database = "a\tb";
  EXPECT_EQ(clickhouse_request_target(tab).error(), "ClickHouse database contains an invalid header character.");
  tab.database = "caf\xC3\xA9";
  EXPECT_TRUE(clickhouse_request_target(tab));

  auto tls = input("127.0.0.1");
  tls.tls = true;
  tls.ca_certificate = "   ";
  EXPECT_TRUE(prepare_clickhouse_endpoint(tls));  // a blank CA adds nothing
  tls.ca_certificate = "not a certificate";
  EXPECT_EQ(prepare_clickhouse_endpoint(tls).error(), "Invalid PEM CA certificate.");
  tls.tls = false;
  EXPECT_TRUE(prepare_clickhouse_endpoint(tls));  // ignored without TLS

  // Without SSH an address is accepted together with TLS, as the checks above show; through SSH
  // the same combination needs a host name to verify the certificate against.
  auto ssh = input("10.0.0.5");
  ssh.tls = true;
  ssh.ssh = tessary::wire::SshConfig{"bastion.example", 22, "me", std::nullopt, std::nullopt};
  EXPECT_EQ(prepare_clickhouse_endpoint(ssh).error(),
            "ClickHouse TLS over SSH requires a DNS hostname so the server certificate can be verified.");

  // Each preparation draws new ids, even for the same input, and the kill has an id of its own. A
  // kill names its target by query id, so a shared id could end somebody else's statement.
  auto a = prepare_clickhouse_endpoint(input("127.0.0.1"));
  auto b = prepare_clickhouse_endpoint(input("127.0.0.1"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->query_id, b->query_id);
  EXPECT_NE(a->query_id, a->kill_query_id);

  // With no limits given, the 60 has no effect: max_execution_time appears in the URL only along
  // with a set of limits, as in the next check.
  auto read = clickhouse_request_url(*a, a->query_id, nullptr, 60);
  EXPECT_EQ(read, "http://127.0.0.1:8123/?query_id=" + a->query_id + "&readonly=1");
  // The server is asked for 1,001 rows, one more than the decoder keeps, which is how a cut result
  // is told from one of exactly 1,000. Its byte limit of 16 MiB is likewise above the decoder's 2
  // MiB.
  auto limits = clickhouse_read_limits(true);
  EXPECT_EQ(clickhouse_request_url(*a, "q", &limits, 45),
            "http://127.0.0.1:8123/?query_id=q&max_execution_time=45&output_format_decimal_trailing_zeros=1"
            "&max_result_rows=1001&max_result_bytes=16777216&result_overflow_mode=break"
            "&max_block_size=1001&output_format_json_quote_denormals=1&readonly=1");
  // The schema capture uses wider bounds, 50,001 rows and 64 MiB. The & at the end of the expected
  // text makes the last number match as a whole.
  auto capture = clickhouse_schema_capture_limits();
  EXPECT_NE(clickhouse_request_url(*a, "q", &capture, 60).find("&max_result_rows=50001&max_result_bytes=67108864&"),
            std::string::npos);
  // A write waits for its effect: the answer is held until the statement has ended, mutations and
  // ALTERs run to completion on this server first, and inserts are not queued for later. Without
  // these settings a success could be reported before the change was made.
  EXPECT_EQ(clickhouse_write_url(*a, 60), "http://127.0.0.1:8123/?query_id=" + a->query_id +
                                              "&readonly=0&max_execution_time=60&wait_end_of_query=1"
                                              "&mutations_sync=1&alter_sync=1&async_insert=0");
}

TEST(ClickHouseEndpoint, TransportSentences) {
  using tessary::platform::HttpError;
  using tessary::platform::HttpErrorKind;
  EXPECT_EQ(clickhouse_transport_error(HttpError{HttpErrorKind::kTimedOut, ""}, "http://h:1/"),
            "ClickHouse request timed out.");
  // The last member is true while the request has not yet been sent, the state in which a failure
  // is one of connecting.
  const HttpError handshake{HttpErrorKind::kTls, "SSL routines::wrong version number", CURLE_SSL_CONNECT_ERROR, 0,
                            true};
  // The URL names no port, so the sentence fills in 443, the default for https. The advice to turn
  // off TLS depends on the third argument, the finding that the port answers plain HTTP; the
  // handshake error alone does not justify it.
  EXPECT_EQ(clickhouse_transport_error(handshake, "https://h/", ClickHouseTlsPort::kPlainHttp),
            "ClickHouse TLS handshake with h:443 failed. Port 8123 serves plain HTTP: turn off TLS for a "
            "local server, or use the HTTPS port (usually 8443) and its certificate.");
  // A port that did not answer plain HTTP speaks TLS: its handshake was interrupted.
  for (auto port : {ClickHouseTlsPort::kNotPlainHttp, ClickHouseTlsPort::kNotAsked}) {
    EXPECT_EQ(clickhouse_transport_error(handshake, "https://h/", port), "ClickHouse request failed or was interrupted.");
  }
  // A certificate names what is wrong where the TLS library said it (libcurl checks the name
  // itself: a verification that failed with no verdict of the library's is the name).
  struct {
    // The TLS library's verify result. A verdict without a phrase of its own, such as a revoked
    // certificate, still gives the general sentence, just without a reason.
    long verdict;
    std::string problem;
  } certificates[] = {
      {0, ": it is made out to another host name"},
      {X509_V_ERR_UNSPECIFIED, ": it is made out to another host name"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ": it is not signed by a certificate authority this computer trusts"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ": it is not signed by a certificate authority this computer trusts"},
      {X509_V_ERR_CERT_NOT_YET_VALID, ": it is not valid yet"},
      {X509_V_ERR_CERT_HAS_EXPIRED, ": it has expired"},
      {X509_V_ERR_CERT_REVOKED, ""},
  };
  for (const auto& c : certificates) {
    HttpError e{HttpErrorKind::kTls, "", CURLE_PEER_FAILED_VERIFICATION, 0, true};
    e.tls_verify_result = c.verdict;
    EXPECT_EQ(clickhouse_transport_error(e, "https://h:8443/"),
              "ClickHouse: the TLS certificate of h:8443 could not be verified" + c.problem +
                  ". Check the host name, or add the server's CA certificate.")
        << c.verdict;
  }
  EXPECT_EQ(clickhouse_transport_error(HttpError{HttpErrorKind::kConnect, "Connection refused"}, "http://[::1]:9/"),
            "ClickHouse did not respond at [::1]:9. Check host and port (HTTP 8123, HTTPS 8443) and that the "
            "server is running.");
  EXPECT_EQ(clickhouse_transport_error(HttpError{HttpErrorKind::kTransfer, ""}, "http://h:1/"),
            "ClickHouse request failed or was interrupted.");
}

// Why a request never reached the server, by libcurl's code and the connect's errno; a failure
// once the request was on its way is no connection failure, and through a tunnel each is the
// tunnel's.
TEST(ClickHouseEndpoint, TransportFailureKinds) {
  using tessary::platform::HttpError;
  using tessary::platform::HttpErrorKind;
  using Kind = ConnectionFailureKind;
  struct Case {
    const char* name;
    HttpError error;
    // The kind expected on a direct connection. With ECONNREFUSED it is kRefused and with
    // EHOSTUNREACH kUnreachable; without an errno the same libcurl code says too little and
    // becomes kOther.
    Kind kind;
    Kind through_tunnel;
    // The result of asking the port for plain HTTP. It matters for a failed handshake: the same
    // libcurl code is kTlsNotOffered on a port that answers plain HTTP and kOther on one that does
    // not.
    ClickHouseTlsPort port = ClickHouseTlsPort::kNotAsked;
  } cases[] = {
      {"refused", {HttpErrorKind::kConnect, "", CURLE_COULDNT_CONNECT, ECONNREFUSED, true}, Kind::kRefused, Kind::kTunnel},
      {"no route", {HttpErrorKind::kConnect, "", CURLE_COULDNT_CONNECT, EHOSTUNREACH, true}, Kind::kUnreachable,
       Kind::kTunnel},
      {"no errno", {HttpErrorKind::kConnect, "", CURLE_COULDNT_CONNECT, 0, true}, Kind::kOther, Kind::kTunnel},
      {"unknown host", {HttpErrorKind::kConnect, "", CURLE_COULDNT_RESOLVE_HOST, 0, true}, Kind::kNotFound, Kind::kTunnel},
      {"connect timed out", {HttpErrorKind::kTimedOut, "", CURLE_OPERATION_TIMEDOUT, 0, true}, Kind::kTimedOut,
       Kind::kTunnel},
      {"answer timed out", {HttpErrorKind::kTimedOut, "", CURLE_OPERATION_TIMEDOUT, 0, false}, Kind::kOther, Kind::kOther},
      {"certificate", {HttpErrorKind::kTls, "", CURLE_PEER_FAILED_VERIFICATION, 0, true}, Kind::kTlsCertificate,
       Kind::kTunnel},
      {"CA file", {HttpErrorKind::kTls, "", CURLE_SSL_CACERT_BADFILE, 0, true}, Kind::kTlsCertificate, Kind::kTunnel},
      {"plain port", {HttpErrorKind::kTls, "", CURLE_SSL_CONNECT_ERROR, 0, true}, Kind::kTlsNotOffered, Kind::kTunnel,
       ClickHouseTlsPort::kPlainHttp},
      {"handshake cut", {HttpErrorKind::kTls, "", CURLE_SSL_CONNECT_ERROR, 0, true}, Kind::kOther, Kind::kTunnel,
       ClickHouseTlsPort::kNotPlainHttp},
      {"transfer", {HttpErrorKind::kTransfer, "", CURLE_RECV_ERROR, 0, false}, Kind::kOther, Kind::kOther},
  };
  for (const auto& c : cases) {
    // The two timeouts differ just in the error's last member. Before the request was sent, a
    // timeout is kTimedOut, or kTunnel through a tunnel; afterwards it is kOther both ways, since
    // the connection itself had worked.
    EXPECT_EQ(clickhouse_transport_failure_kind(c.error, false, c.port), c.kind) << c.name;
    EXPECT_EQ(clickhouse_transport_failure_kind(c.error, true, c.port), c.through_tunnel) << c.name;
  }
  // The server reports a refused login with different codes, and all four must lead to the same
  // kind.
  for (uint32_t login : {192u, 193u, 194u, 516u}) {
    EXPECT_EQ(clickhouse_answer_failure_kind(403, login), Kind::kLogin) << login;
  }
  EXPECT_EQ(clickhouse_answer_failure_kind(404, 81u), Kind::kNoDatabase);
  EXPECT_EQ(clickhouse_answer_failure_kind(500, 60u), Kind::kOther);
  EXPECT_EQ(clickhouse_answer_failure_kind(401, std::nullopt), Kind::kLogin);  // a server without the code header
  EXPECT_EQ(clickhouse_answer_failure_kind(404, std::nullopt), Kind::kOther);
}

// Nothing listens on port 1: every refusal below comes before a request would be sent.
// An import value the server would take inexactly: elements of composites out of their type's
// range (the server's text parser wraps them), numbers beyond a float's range (they would become
// infinities); each at the limit, one past it, and at the largest of the widest type. A text the
// check cannot read is left to the server's accurate cast.
TEST(ClickHouseImportValues, CompositesAndFloatsHeldExactly) {
  // The largest UInt256, 2 to the power of 256 minus 1. Replacing its last digit 5 by 6 gives the
  // first value that no longer fits, and a 1 in front gives a number one digit too long.
  const std::string u256 = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  // This is 2 to the power of 255. With a minus sign it is the lowest Int256; without one it is
  // one past the highest, so the same digits serve both sides of the range.
  const std::string i256 = "57896044618658097711785492504343953926634992332820282019728792003956564819968";
  struct Case {
    std::string type, text;
    // Held means that the value does not wrap, overflow to infinity, vanish to zero or lose digits
    // of a decimal or a time; ordinary float rounding is allowed. For Float32, 1e-45 rounds to the
    // smallest nonzero value and is held, while 1e-46 becomes 0 and is not. 0.0e-400 is zero to
    // begin with, so it is held. Unreadable texts such as "[1," are also true, so true does not
    // mean that the text is valid.
    bool held;
  } cases[] = {
      {"Array(Int8)", "[1,300]", false},
      {"Array(Int8)", "[1, -128 ,127 ]", true},
      {"Array(Int8)", "[128]", false},
      {"Array(Int8)", "[-129]", false},
      {"Array(Int8)", "[]", true},
      {"Array(UInt8)", "[255]", true},
      {"Array(UInt8)", "[256]", false},
      {"Array(UInt8)", "[-1]", false},
      {"Array(Int64)", "[9223372036854775807,-9223372036854775808]", true},
      {"Array(Int64)", "[9223372036854775808]", false},
      {"Array(UInt256)", "[" + u256 + "]", true},
      {"Array(UInt256)", "[" + u256.substr(0, u256.size() - 1) + "6]", false},
      {"Array(UInt256)", "[1" + u256 + "]", false},
      {"Array(Int256)", "[-" + i256 + "]", true},
      {"Array(Int256)", "[" + i256 + "]", false},
      {"Array(Nullable(Int8))", "[NULL,null,5]", true},
      {"Array(Nullable(Int8))", "[NULL,-129]", false},
      {"Array(Array(Int16))", "[[1],[2,32768]]", false},
      {"Map(String, Int8)", "{'a':1,'b':300}", false},
      {"Map(String, Int8)", "{'a:b':1}", true},
      {"Map(String, Int8)", "{}", true},
      {"Map(Int8, String)", "{300:'x'}", false},
      {"Map(String, Array(Int8))", "{'k':[1,2,300]}", false},
      {"Tuple(Int8, String)", "(300,'x')", false},
      {"Tuple(Int8, String)", "(1,'a,b)\\'')", true},
      {"Tuple(a Int8, `b c` Float64)", "(1, 1e400)", false},
      {"Nested(a Int8, b String)", "[(1,'x'),(300,'y')]", false},
      {"Array(LowCardinality(String))", "['it\\'s', 'x']", true},
      {"Array(Enum8('a,b' = 1, 'c' = 2))", "['a,b']", true},
      {"Array(Decimal(5, 2))", "[1.23]", true},
      {"Array(Decimal(5, 2))", "[1.234]", false},
      {"Array(Date)", "['2024-02-29']", true},
      {"Array(Date)", "['2024-02-30']", false},
      {"Array(DateTime64(3, 'UTC'))", "['2024-01-01 10:00:00.1234']", false},
      {"Array(Float64)", "[1.5,-2e-5]", true},
      {"Array(Float64)", "[1e400]", false},
      {"Array(Int8)", "[1,", true},
      {"Array(Int8)", "no array at all", true},
      {"Float64", "1.7976931348623157e308", true},
      {"Float64", "1.8e308", false},
      {"Float64", "1e400", false},
      {"Float64", "-1e400", false},
      {"Nullable(Float64)", "1" + std::string(400, '0'), false},
      {"Float64", "1e-400", false},  // a nonzero number parsed as 0
      {"Float64", "-0.000" + std::string(400, '0') + "1", false},
      {"Float64", "5e-324", true},
      {"Float64", "0.0e-400", true},
      {"Float32", "1e-45", true},
      {"Float32", "1e-46", false},
      {"Float64", "inf", true},
      {"Float64", "-0", true},
      {"Float32", "3.4028234e38", true},
      {"Float32", "3.5e38", false},
      {"LowCardinality(Nullable(Float32))", "1e39", false},
      {"Int8", "300", true},  // a plain integer is the accurate cast's to refuse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessary::engines::clickhouse::clickhouse_import_value_held_exactly(c.type, c.text), c.held)
        << c.type << " " << c.text;
  }
}

TEST(ClickHouseOperation, RefusalsSendNothing) {
  auto conn = input("127.0.0.1", 1);
  // The connection is captured by reference, so a change to conn.read_only between two calls
  // applies to the next run. The signal is made afresh for each call; one that has fired would
  // cancel the runs after it too.
  auto run = [&](std::string sql, tessary::wire::StatementMode mode, bool cancelled = false) {
    auto signal = tessary::runtime::make_cancel_signal();
    // Fired before the operation starts, so the runner has to notice it ahead of the first
    // request.
    if (cancelled) signal.trigger.fire();
    auto r = run_clickhouse_operation(ClickHouseOperationRequest{conn, signal.watcher, sql, mode, false, false, std::nullopt});
    return r ? std::string("ok") : r.error().sentence;
  };
  EXPECT_EQ(run("INSERT INTO t VALUES (1)", tessary::wire::StatementMode::kRollback), kPreview);
  conn.read_only = true;
  EXPECT_EQ(run("INSERT INTO t VALUES (1)", tessary::wire::StatementMode::kCommit), kPreview);
  // Must be reset before the commits below: on a read-only connection they would be answered with
  // kPreview and never reach the checks they are meant for.
  conn.read_only = false;
  // A cancelled read and a cancelled write differ in wording, because for a write the user needs
  // to know that nothing was executed.
  EXPECT_EQ(run("SELECT 1", tessary::wire::StatementMode::kRead, true), "Query cancelled.");
  EXPECT_EQ(run("INSERT INTO t VALUES (1)", tessary::wire::StatementMode::kCommit, true), "Operation cancelled before execution.");
  EXPECT_EQ(run("SELECT 1 FORMAT CSV", tessary::wire::StatementMode::kRead), kNoFormat);
  EXPECT_EQ(run("create database d", tessary::wire::StatementMode::kCommit), kUnsupported);
}

}  // namespace

namespace {

// A ClickHouse HTTPS port that answers a read with most of a JSONCompact body at once and the
// rest one byte a second (5 seconds in all: the 2-second limit below and its 3 seconds of
// overrun), and a kill at once with a finished kill status.
tessary::testing::CannedResponse drip_answer(const tessary::testing::SeenRequest& request) {
  tessary::testing::CannedResponse r;
  r.headers = {{"Content-Type", "text/plain"}};
  // The kill must be answered at once and in full. It is recognized by its body, as both requests
  // arrive at the same port.
  if (request.body.starts_with("KILL QUERY")) {
    r.chunks = {R"({"meta":[{"name":"kill_status","type":"String"}],"data":[["finished"]],"rows":1})"};
    return r;
  }
  const std::string answer = R"({"meta":[{"name":"x","type":"UInt8"}],"data":[[1]],"rows":1})";
  // The last five characters are s":1}, so the only data row is in the first chunk and yet the
  // body is not complete JSON until the final byte. A reader that waits for the end needs all five
  // pauses.
  const std::size_t dripped = 5;
  r.chunks = {answer.substr(0, answer.size() - dripped)};
  for (std::size_t i = answer.size() - dripped; i < answer.size(); ++i) r.chunks.push_back(answer.substr(i, 1));
  r.framing = tessary::testing::CannedResponse::Framing::kClose;
  r.pause = std::chrono::seconds(1);
  return r;
}

// Stands in for the user's setting; the connector calls it to learn the limit in seconds.
uint64_t two_seconds() { return 2; }

}  // namespace

// A server that keeps answering, slowly, past the query time limit is not waited for: the read
// ends a second after the limit, as the limit's stop, before the answer completes at the end of
// the limit's 3 seconds of overrun (a read that waited longer would get it whole), and its
// statement is killed by its query id within that overrun.
TEST(ClickHouseOperation, ASlowAnswerEndsAtTheQueryTimeLimit) {
  const auto certs = tessary::testing::make_test_certificates();
  tessary::testing::TestHttpsServer drip(certs, drip_answer);
  auto in = input("localhost", static_cast<uint16_t>(drip.port()));
  in.tls = true;
  // The test certificate authority must be given with the connection, and the host must be
  // "localhost", or the request would fail in the TLS check before any timing is measured.
  in.ca_certificate = certs.ca_pem;
  // Has to be installed before the run, which takes both the server's max_execution_time and its
  // own deadline from it.
  set_query_timeout_reader(two_seconds);
  auto signal = tessary::runtime::make_cancel_signal();
  auto r = run_clickhouse_operation(ClickHouseOperationRequest{in, signal.watcher, "SELECT 1",
                                                               tessary::wire::StatementMode::kRead, false, true,
                                                               std::nullopt});
  // Removed before the first assertion: a failing ASSERT leaves the test at once, and the
  // two-second limit would then stay in force for later tests in the same process.
  set_query_timeout_reader(nullptr);
  ASSERT_FALSE(r) << "the answer was waited for to its end";
  EXPECT_EQ(r.error().kind, StopKind::kTimedOut);
  EXPECT_EQ(r.error().sentence, "Query stopped after 2 seconds (Settings \u203a Query time limit).");
  const auto seen = drip.requests();
  // Exactly the read and one kill, in that order, and both have arrived by the time the operation
  // returns. The assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 2u);
  // The & on both sides makes the number match whole, so a limit of 20 would not pass for 2.
  EXPECT_NE(seen[0].target.find("&max_execution_time=2&"), std::string::npos) << seen[0].target;
  // Skips the nine characters of "query_id=" to reach the id, a UUID text of 36 characters. The
  // kill must carry this very id; the finished status from the test server would otherwise hide a
  // kill aimed at another query.
  const std::size_t id = seen[0].target.find("query_id=") + 9;
  EXPECT_EQ(seen[1].body, "KILL QUERY WHERE query_id = '" + seen[0].target.substr(id, 36) + "' SYNC FORMAT JSONCompact");
}
