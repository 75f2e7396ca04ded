// Tokens per dialect: literal forms, comments, placeholders, operators and positions; statement
// splitting and the removal of trailing terminators.
#include <gtest/gtest.h>

#include "statement_ends.hpp"
#include "sql/sql.hpp"

using namespace tessary::sql;

namespace {

// The significant tokens (no white space, no comments) of a text.
std::vector<Token> significant(const std::string& sql, Dialect d) {
  // Callers compare exact token counts and texts, so a failed tokenize must not pass quietly. The
  // expectation records the SQL and the error but does not stop the test, and the function then
  // returns an empty vector.
  auto r = tokenize(sql, d);
  EXPECT_TRUE(r) << sql << (r ? "" : "\n" + r.error());
  std::vector<Token> out;
  // The result is tested again because EXPECT_TRUE carries on after a failure, and a result that
  // holds an error must not be dereferenced.
  if (r) {
    for (auto& t : *r) {
      if (!t.is_trivia()) out.push_back(t);
    }
  }
  return out;
}

// Expects the whole text to form exactly one token, which shows that quotes, prefixes and
// delimiters were taken in as part of the literal. With several tokens the first is returned after
// the failure is recorded.
Token single(const std::string& sql, Dialect d) {
  auto t = significant(sql, d);
  EXPECT_EQ(t.size(), 1u) << dialect_name(d) << ": " << sql;
  // The count check above does not return, so an empty list needs its own branch. A default Token
  // lets the caller's comparisons run instead of indexing an empty vector.
  return t.empty() ? Token{} : t[0];
}

}  // namespace

TEST(SqlTokenizer, TokensCoverTheTextWithPositions) {
  // The text mixes a two-byte character, a CRLF, a line comment and a block comment that spans a
  // line feed, so that byte offsets, columns and line numbers all drift apart before the final
  // semicolon.
  std::string sql = "SELECT 'é',\r\n  \"x\" -- c\n/* a\nb */ ;";
  auto r = tokenize(sql, Dialect::PostgreSql);
  ASSERT_TRUE(r);
  // Joining every token, white space and comments included, must give back the input byte for
  // byte. A dropped or overlapping stretch of text would show here.
  std::string joined;
  for (auto& t : *r) joined += std::string(t.text);
  EXPECT_EQ(joined, sql);
  // Returns a copy of the first token whose text matches exactly. ADD_FAILURE is used because FAIL
  // contains a bare return, which would not compile in a lambda that returns a Token.
  auto find = [&](std::string_view text) {
    for (auto& t : *r) {
      if (t.text == text) return t;
    }
    ADD_FAILURE() << text;
    return Token{};
  };
  Token s = find("'é'");
  // Position holds line, column and offset. Lines and columns count from 1 and offsets from 0, so
  // the quote after "SELECT " is at column 8 and offset 7. The end is exclusive: three characters
  // lead to column 11, and four bytes, as é takes two, lead to offset 11.
  EXPECT_EQ(s.start, (Position{1, 8, 7}));
  EXPECT_EQ(s.end, (Position{1, 11, 11}));  // columns count characters, offsets bytes
  Token q = find("\"x\"");
  // The CRLF counts as one line break, and the two spaces after it put the quoted name at column
  // 3.
  EXPECT_EQ(q.start.line, 2u);
  EXPECT_EQ(q.start.column, 3u);
  Token semi = find(";");
  EXPECT_EQ(semi.kind, TokenKind::Semicolon);
  EXPECT_EQ(semi.start.line, 4u);
  EXPECT_EQ(semi.start.column, 6u);
  EXPECT_EQ(semi.end.offset, sql.size());
  // A carriage return advances the column.
  auto cr = tokenize("a\rb", Dialect::Generic);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->back().start, (Position{1, 3, 2}));
}

TEST(SqlTokenizer, QuotedNamesAndStrings) {
  struct Case {
    Dialect d;
    std::string sql;
    TokenKind kind;
    std::string value;
    // The default lets rows for plain single-quoted strings omit the style. Quoted identifiers
    // omit it as well, since the style is compared only for strings.
    StringStyle style = StringStyle::Single;
  };
  // The same SQL can decode differently by dialect. A backslash followed by n stays two characters
  // in a plain PostgreSQL string but becomes a line feed in MySQL. MySQL keeps the backslash of \%
  // in the value, a raw string keeps the one before a quote, and the Unicode form keeps its \0061
  // undecoded. In the tagged dollar string the inner $$ does not close it, because it lacks the
  // tag.
  std::vector<Case> cases = {
      {Dialect::PostgreSql, "\"a\"\"b\"", TokenKind::QuotedIdentifier, "a\"b"},
      {Dialect::MySql, "`a``b`", TokenKind::QuotedIdentifier, "a`b"},
      {Dialect::SqlServer, "[a]]b]", TokenKind::QuotedIdentifier, "a]b"},
      {Dialect::Sqlite, "[a b]", TokenKind::QuotedIdentifier, "a b"},
      {Dialect::PostgreSql, "'it''s'", TokenKind::String, "it's"},
      {Dialect::PostgreSql, "'a\\nb'", TokenKind::String, "a\\nb"},
      {Dialect::MySql, "'a\\nb\\'c'", TokenKind::String, "a\nb'c"},
      {Dialect::MySql, "\"dq\"", TokenKind::String, "dq", StringStyle::Double},
      {Dialect::MySql, "'\\%'", TokenKind::String, "\\%"},
      {Dialect::ClickHouse, "'a\\tb'", TokenKind::String, "a\tb"},
      {Dialect::Snowflake, "'a\\'b'", TokenKind::String, "a'b"},
      {Dialect::Databricks, "'a\\'b'", TokenKind::String, "a'b"},
      {Dialect::Redshift, "'a\\'b'", TokenKind::String, "a'b"},
      {Dialect::BigQuery, "'a\\'b'", TokenKind::String, "a'b"},
      {Dialect::PostgreSql, "E'a\\'b'", TokenKind::String, "a'b", StringStyle::Escape},
      {Dialect::PostgreSql, "U&'d\\0061t'", TokenKind::String, "d\\0061t", StringStyle::Unicode},
      {Dialect::PostgreSql, "$tag$a $$ b$tag$", TokenKind::String, "a $$ b", StringStyle::Dollar},
      {Dialect::PostgreSql, "$$x$$", TokenKind::String, "x", StringStyle::Dollar},
      {Dialect::Snowflake, "$$a'b$$", TokenKind::String, "a'b", StringStyle::Dollar},
      {Dialect::SqlServer, "N'x'", TokenKind::String, "x", StringStyle::National},
      {Dialect::MySql, "X'4D'", TokenKind::String, "4D", StringStyle::Hex},
      {Dialect::PostgreSql, "B'101'", TokenKind::String, "101", StringStyle::Bit},
      {Dialect::BigQuery, "r'\\d+'", TokenKind::String, "\\d+", StringStyle::Raw},
      {Dialect::BigQuery, "r'a\\'b'", TokenKind::String, "a\\'b", StringStyle::Raw},
      {Dialect::BigQuery, "'''a'b'''", TokenKind::String, "a'b", StringStyle::Triple},
      {Dialect::BigQuery, "r\"\"\"a\"b\"\"\"", TokenKind::String, "a\"b", StringStyle::RawTriple},
      {Dialect::BigQuery, "b'\\x'", TokenKind::String, "x", StringStyle::Bytes},
      {Dialect::Oracle, "q'[it's]'", TokenKind::String, "it's", StringStyle::QQuote},
      {Dialect::Oracle, "q'!a'b!'", TokenKind::String, "a'b", StringStyle::QQuote},
  };
  for (const Case& c : cases) {
    Token t = single(c.sql, c.d);
    EXPECT_EQ(t.kind, c.kind) << c.sql;
    EXPECT_EQ(t.value, c.value) << dialect_name(c.d) << ": " << c.sql;
    if (c.kind == TokenKind::String) {
      EXPECT_EQ(t.style, c.style) << c.sql;
    }
  }
}

TEST(SqlTokenizer, UnterminatedFormsAreErrorsWithPositions) {
  struct Case {
    Dialect d;
    std::string sql;
  };
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "SELECT 'abc"},
           {Dialect::PostgreSql, "SELECT \"abc"},
           {Dialect::PostgreSql, "SELECT /* a /* b */"},
           {Dialect::PostgreSql, "SELECT $x$abc$y$"},
           {Dialect::BigQuery, "SELECT r'abc\\'"},   // a raw string cannot end in one backslash
           {Dialect::BigQuery, "SELECT r'abc\\\\\\'"},
           {Dialect::BigQuery, "SELECT '''abc''"},
           {Dialect::Oracle, "SELECT q'[abc]"},
           {Dialect::SqlServer, "SELECT [abc"},
           {Dialect::MySql, "SELECT `abc"},
           {Dialect::Trino, "SELECT €x"},
       }) {
    auto r = tokenize(c.sql, c.d);
    ASSERT_FALSE(r) << dialect_name(c.d) << ": " << c.sql;
    // Only the position is looked for, so the rest of the message may differ between the forms.
    EXPECT_NE(r.error().find("line 1, column 8"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(tokenize("SELECT r'abc\\\\'", Dialect::BigQuery));  // two backslashes end fine
}

TEST(SqlTokenizer, Comments) {
  struct Case {
    Dialect d;
    std::string sql;
    // The expected count tells whether text was swallowed. For "1 -- c\r2" a count of 2 means that
    // the comment ended at the carriage return, and 1 that it ran on over the final 2.
    std::size_t significant;
  };
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "1 /* a /* b */ c */ 2", 2},   // nested
           {Dialect::SqlServer, "1 /* a /* b */ c */ 2", 2},
           {Dialect::Databricks, "1 /* a /* b */ c */ 2", 2},
           {Dialect::MySql, "1 /* a /* b */ c", 2},              // not nested in MySQL
           {Dialect::MySql, "1 # c", 1},
           {Dialect::PostgreSql, "1 # 2", 3},                    // an operator there
           {Dialect::Snowflake, "1 // c", 1},
           {Dialect::MySql, "1 -- c", 1},
           {Dialect::MySql, "1 --\tc", 1},
           {Dialect::MySql, "1 --", 1},
           {Dialect::MySql, "1 --c", 4},                         // minus minus c
           {Dialect::PostgreSql, "1 --c", 1},
           {Dialect::PostgreSql, "1 -- c\r2", 2},              // a carriage return ends it
           {Dialect::DuckDb, "1 -- c\r2", 2},
           {Dialect::Sqlite, "1 -- c\r2", 1},                  // only a line feed does
           {Dialect::MySql, "1 -- c\r2", 1},
           {Dialect::MySql, "1 # c\r2", 1},
           {Dialect::ClickHouse, "1 -- c\r2", 1},
           {Dialect::ClickHouse, "1 // c", 1},
           {Dialect::ClickHouse, "1 # c", 1},
           {Dialect::ClickHouse, "1 #! c", 1},
           {Dialect::ClickHouse, "1 /* a */ 2", 2},
       }) {
    EXPECT_EQ(significant(c.sql, c.d).size(), c.significant)
        << dialect_name(c.d) << ": " << c.sql;
  }
  // ClickHouse refuses a "#" that starts no comment, as its servers do.
  auto hash = tokenize("1 #c", Dialect::ClickHouse);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error(), "Unexpected character at line 1, column 3.");
  // ClickHouse servers differ on nesting: a block comment that holds "/*" is refused.
  auto nested = tokenize("1 /* a /* b */ c */ 2", Dialect::ClickHouse);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "Nested comment at line 1, column 8.");
  auto exec = tokenize("SELECT /*! 1 */ /*M!100 2 */ /*+ hint */", Dialect::MySql);
  ASSERT_TRUE(exec);
  std::vector<TokenKind> kinds;
  for (auto& t : *exec) {
    // Only white space is filtered out here. The significant() helper would also drop the hint,
    // whose BlockComment kind is part of what is checked.
    if (t.kind != TokenKind::Whitespace) kinds.push_back(t.kind);
  }
  EXPECT_EQ(kinds, (std::vector<TokenKind>{TokenKind::Word, TokenKind::ExecutableComment,
                                           TokenKind::ExecutableComment,
                                           TokenKind::BlockComment}));
  // Elsewhere /*! is an ordinary comment.
  EXPECT_EQ(significant("SELECT /*! 1 */", Dialect::PostgreSql).size(), 1u);
}

TEST(SqlTokenizer, PlaceholdersAndOperators) {
  struct Case {
    Dialect d;
    std::string sql;
    std::vector<std::string> texts;
    // Checked against the first token only. The other tokens of a row are compared by text alone.
    TokenKind first_kind;
  };
  // The texts show where runs of operator characters are cut. PostgreSQL reads "<->" as one
  // operator but "<-" as two, since an operator made of such characters cannot end in a minus, so
  // "a<-b" compares a with minus b.
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "$1", {"$1"}, TokenKind::Placeholder},
           {Dialect::MySql, "?", {"?"}, TokenKind::Placeholder},
           {Dialect::Sqlite, "?12", {"?12"}, TokenKind::Placeholder},
           {Dialect::Oracle, ":name", {":name"}, TokenKind::Placeholder},
           {Dialect::Oracle, ":1", {":1"}, TokenKind::Placeholder},
           {Dialect::SqlServer, "@P1", {"@P1"}, TokenKind::Placeholder},
           {Dialect::MySql, "@@x", {"@@x"}, TokenKind::Placeholder},
           {Dialect::PostgreSql, "a::int", {"a", "::", "int"}, TokenKind::Word},
           {Dialect::PostgreSql, "a<->b", {"a", "<->", "b"}, TokenKind::Word},
           {Dialect::PostgreSql, "a<-b", {"a", "<", "-", "b"}, TokenKind::Word},
           {Dialect::PostgreSql, "a@>b", {"a", "@>", "b"}, TokenKind::Word},
           {Dialect::PostgreSql, "a ?| b", {"a", "?|", "b"}, TokenKind::Word},
           {Dialect::PostgreSql, "OPERATOR(pg_catalog.+)",
            {"OPERATOR", "(", "pg_catalog", ".", "+", ")"}, TokenKind::Word},
           {Dialect::MySql, "a->>'$.x'", {"a", "->>", "'$.x'"}, TokenKind::Word},
           {Dialect::MySql, "a<=>b", {"a", "<=>", "b"}, TokenKind::Word},
           {Dialect::BigQuery, "t |> WHERE", {"t", "|>", "WHERE"}, TokenKind::Word},
           {Dialect::Trino, "ümlaut_1", {"ümlaut_1"}, TokenKind::Word},
           {Dialect::Oracle, "a#b$c", {"a#b$c"}, TokenKind::Word},
           {Dialect::SqlServer, "#tmp", {"#tmp"}, TokenKind::Word},
           {Dialect::Generic, "1.5e3 .5 0x1F", {"1.5e3", ".5", "0x1F"}, TokenKind::Number},
       }) {
    auto toks = significant(c.sql, c.d);
    std::vector<std::string> texts;
    for (auto& t : toks) texts.emplace_back(t.text);
    EXPECT_EQ(texts, c.texts) << dialect_name(c.d) << ": " << c.sql;
    // A mismatch in the texts does not stop the test, so an empty list can reach this point and
    // must not be indexed.
    if (!toks.empty()) {
      EXPECT_EQ(toks[0].kind, c.first_kind) << c.sql;
    }
  }
}

// The number of statements the splitter finds where a comment, a literal or a quoted name decides
// it, for each dialect whose
// engine the table records (the engines themselves are held to it by their own tests).
TEST(SqlSplit, StatementsEndWhereTheServerEndsThem) {
  for (const auto& c : sqltest::statement_end_cases()) {
    const std::pair<Dialect, int> reads[] = {{Dialect::PostgreSql, c.postgres},
                                             {Dialect::DuckDb, c.duckdb},
                                             {Dialect::Sqlite, c.sqlite},
                                             {Dialect::MySql, c.mysql},
                                             {Dialect::ClickHouse, c.clickhouse}};
    for (auto [dialect, expected] : reads) {
      // The table has no answer for this engine and text, so there is nothing to compare.
      if (expected == sqltest::kNotAsked) continue;
      auto spans = split_statements(c.text, dialect);
      // A failed split is mapped to kRefused, so one comparison covers both a statement count and
      // an expected refusal. The cast gives the count the table's int type.
      const int found = spans ? static_cast<int>(spans->size()) : sqltest::kRefused;
      EXPECT_EQ(found, expected) << dialect_name(dialect) << ": " << c.text;
    }
  }
}

TEST(SqlSplit, StatementBoundaries) {
  // The semicolons outside the literal and the comment cut this into four pieces. The two that
  // hold only white space or a comment are dropped, leaving two statements; the last one needs no
  // terminator.
  auto spans = split_statements("SELECT ';'; ;\n-- only a comment\n; SELECT 2 /* ; */", Dialect::PostgreSql);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].text, "SELECT ';'");
  EXPECT_EQ((*spans)[1].text, " SELECT 2 /* ; */");
  EXPECT_EQ((*spans)[1].start.line, 3u);
  EXPECT_FALSE(split_statements("SELECT 'x", Dialect::PostgreSql));
}

TEST(SqlNormalise, TrailingTerminatorsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 1 ;; ", "SELECT 1"},
           {"  SELECT 1;", "SELECT 1"},
           {"SELECT 1; -- done", "SELECT 1 -- done"},
           {"SELECT ';'", "SELECT ';'"},
           {"SELECT 1; SELECT 2", "SELECT 1; SELECT 2"},
           {"SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
           {"SELECT 1 ; /* c */ ;\u00a0\n", "SELECT 1  /* c */"},
           {"\u3000SELECT 1\u2003", "SELECT 1"},
           {"SELECT 'unterminated;", "SELECT 'unterminated;"},
           {";", ""},
           {"", ""},
       }) {
    EXPECT_EQ(normalise_statement_text(c.in, Dialect::PostgreSql), c.out) << c.in;
  }
  // Terminators are found with the dialect's rules.
  EXPECT_EQ(normalise_statement_text("SELECT 1 # ;", Dialect::MySql), "SELECT 1 # ;");
  // In PostgreSQL "#" is an operator, so the semicolon is a real terminator and goes. In MySQL it
  // starts a comment, and a semicolon behind it is comment text that must stay.
  EXPECT_EQ(normalise_statement_text("SELECT 1 # x;", Dialect::PostgreSql), "SELECT 1 # x");
}

TEST(SqlNormalise, LinearInTheInput) {
  // Rescanning the text for each of the 200,000 terminators would take some 20 billion steps,
  // against a few hundred thousand for a single pass.
  std::string many = "SELECT 1" + std::string(200000, ';');
  EXPECT_EQ(normalise_statement_text(many, Dialect::PostgreSql), "SELECT 1");
}
