// Request rules and the DDL text of every engine: worked texts byte for byte, and the texts of
// PostgreSQL, SQLite, DuckDB and MariaDB run on the real engines (names holding each engine's
// quote character included).
#include <gtest/gtest.h>

#include <duckdb.h>
#include <mysql.h>

#include "sources/postgres/fresh_database.hpp"
#include "schema_changes/schema_changes.hpp"
#include "sqlite/sqlite.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "wire/names.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using wire::SchemaDataType;
using wire::Source;

namespace {

// A default-constructed literal means an explicit NULL and gives `DEFAULT (NULL)` on MySQL. That
// differs from a column without a literal, which gets no DEFAULT clause.
wire::SchemaLiteral lit_null() { return {}; }
// `kind` tells which field holds the value, so these helpers set the two together.
wire::SchemaLiteral lit_bool(bool b) {
  wire::SchemaLiteral l;
  l.kind = wire::SchemaLiteral::Kind::kBoolean;
  l.boolean = b;
  return l;
}
wire::SchemaLiteral lit_int(std::int64_t v) {
  wire::SchemaLiteral l;
  l.kind = wire::SchemaLiteral::Kind::kInteger;
  l.integer = v;
  return l;
}
// A real travels as text, not as a double, so its spelling survives into the DDL: `-1.50` keeps
// its last zero and `007.5` its leading ones.
wire::SchemaLiteral lit_real(std::string v) {
  wire::SchemaLiteral l;
  l.kind = wire::SchemaLiteral::Kind::kReal;
  l.text = std::move(v);
  return l;
}
wire::SchemaLiteral lit_text(std::string v) {
  wire::SchemaLiteral l;
  l.kind = wire::SchemaLiteral::Kind::kText;
  l.text = std::move(v);
  return l;
}

// `nullable` comes before `primary`, and both are plain bools, so swapped arguments would still
// compile. Key columns in these tests pass false, true. An empty `def` leaves out the DEFAULT
// clause.
wire::SchemaColumnSpec col(std::string name, SchemaDataType type, bool nullable = true,
                           bool primary = false, std::optional<wire::SchemaLiteral> def = {}) {
  return {std::move(name), type, nullable, primary, std::move(def)};
}

// The connection id only has to be non-blank, since validation rejects a blank one before looking
// at the rest. A `table` of nullopt stands for a request that names no table.
wire::SchemaChangeRequest req(Source source, std::string schema, std::optional<std::string> table,
                              wire::SchemaChangeOperation op) {
  wire::SchemaChangeRequest r;
  r.connection_id = "c1";
  r.source = source;
  r.schema = std::move(schema);
  r.table = std::move(table);
  r.operation = std::move(op);
  return r;
}

// Folds both outcomes into one string, so a table of cases can expect either DDL or a refusal. The
// `error: ` prefix keeps a refusal from being mistaken for SQL.
std::string ddl(const wire::SchemaChangeRequest& r) {
  auto s = schema_changes::build_schema_change_sql(r);
  return s ? *s : "error: " + s.error();
}

// Returns "ok" for an accepted request and otherwise the sentence itself, without the prefix `ddl`
// adds.
std::string validation(const wire::SchemaChangeRequest& r) {
  auto v = schema_changes::validate_schema_change_request(r);
  return v ? "ok" : v.error();
}

// Wraps the column in the operation type, which keeps the case tables short.
wire::SchemaChangeOperation add(wire::SchemaColumnSpec c) { return wire::AddColumn{std::move(c)}; }

}  // namespace

// Checks the exact sentence for each broken rule, with limits tested on both sides where the rule
// is a count: 63 and 64 bytes, 32 and 33 columns, 16 and 17 index columns.
TEST(SchemaChangeRequest, ValidationSentences) {
  const std::string s64(64, 'a'), s63(63, 'a');
  // The PostgreSQL name limit counts bytes, not characters. 21 three-byte characters make exactly
  // 63 bytes and pass; 22 make 66 bytes and fail, though they are far fewer than 63 characters.
  std::string wide21, wide22;
  for (int i = 0; i < 21; ++i) wide21 += "\xE2\x82\xAC";  // three bytes each
  wide22 = wide21 + "\xE2\x82\xAC";
  std::vector<wire::SchemaColumnSpec> cols32, cols33;
  // Columns c0 to c31 go to `cols32` and c32 goes to `cols33`, which then gets the first 32 put in
  // front, 33 in total. The names are distinct, so the count rule is hit and not the uniqueness
  // rule.
  for (int i = 0; i < 33; ++i) (i < 32 ? cols32 : cols33).push_back(col("c" + std::to_string(i), SchemaDataType::kText));
  cols33.insert(cols33.begin(), cols32.begin(), cols32.end());
  std::vector<std::string> idx16, idx17;
  // Built the same way: 16 distinct names, then 17.
  for (int i = 0; i < 17; ++i) (i < 16 ? idx16 : idx17).push_back("c" + std::to_string(i));
  idx17.insert(idx17.begin(), idx16.begin(), idx16.end());
  // The id is a space, a tab and a no-break space (U+00A0), so blank covers more than ASCII. The
  // request also lacks a schema, a table and columns, yet the connection sentence is expected,
  // which fixes that check as the first of them.
  auto blank_id = req(Source::kPostgres, "", std::nullopt, wire::CreateTable{});
  blank_id.connection_id = " \t\xC2\xA0";

  // Some rows are easy to misread. A NUL inside a name gives the "empty or exceeds" sentence,
  // while a tab or U+0085 gives the control character one. `\0` needs the explicit length 3, or
  // the string would end after `a`. Column names are compared exactly here, so `a` and `A` may
  // stand in one table and `a` may be renamed to `A`. A real default may have outer spaces, a plus
  // sign and no leading digit (` +.5 `), but no exponent, and 65 digits are too many.
  struct Case {
    wire::SchemaChangeRequest request;
    std::string expected;
  } cases[] = {
      {blank_id, "Connect a database before changing its schema."},
      {req(Source::kSqlite, "Main", "t", add(col("a", SchemaDataType::kText))),
       "SQLite schema changes are currently limited to the main schema."},
      {req(Source::kSqlite, "temp", "t", add(col("a", SchemaDataType::kText))),
       "SQLite schema changes are currently limited to the main schema."},
      {req(Source::kSqlite, "main", "t", add(col("a", SchemaDataType::kText))), "ok"},
      {req(Source::kPostgres, "public", std::nullopt, wire::CreateTable{{col("a", SchemaDataType::kText)}}),
       "Choose a table name for the new table."},
      {req(Source::kPostgres, "public", std::nullopt, add(col("a", SchemaDataType::kText))),
       "Choose an existing table before adding a column."},
      {req(Source::kPostgres, "public", std::nullopt, wire::RenameColumn{"a", "b"}),
       "Choose an existing table before renaming a column."},
      {req(Source::kPostgres, "public", std::nullopt, wire::CreateIndex{"i", {"a"}, false}),
       "Choose an existing table before creating an index."},
      {req(Source::kPostgres, "public", s63, add(col("a", SchemaDataType::kText))), "ok"},
      {req(Source::kPostgres, "public", s64, add(col("a", SchemaDataType::kText))),
       "The table name is empty or exceeds PostgreSQL's 63-byte identifier limit."},
      {req(Source::kPostgres, "public", wide21, add(col("a", SchemaDataType::kText))), "ok"},
      {req(Source::kPostgres, "public", wide22, add(col("a", SchemaDataType::kText))),
       "The table name is empty or exceeds PostgreSQL's 63-byte identifier limit."},
      {req(Source::kPostgres, "public", "t", add(col("a\xC2\x85", SchemaDataType::kText))),
       "The column name contains a control character."},
      {req(Source::kPostgres, "public", "t", add(col("a\tb", SchemaDataType::kText))),
       "The column name contains a control character."},
      {req(Source::kPostgres, "public", "t", add(col(std::string("a\0b", 3), SchemaDataType::kText))),
       "The column name is empty or exceeds PostgreSQL's 63-byte identifier limit."},
      {req(Source::kPostgres, "public", "t", add(col("a", SchemaDataType::kReal, true, false, lit_real("1e5")))),
       "Enter a simple decimal default, such as 0, -1 or 2.5."},
      {req(Source::kPostgres, "public", "t", add(col("a", SchemaDataType::kReal, true, false, lit_real(" +.5 ")))), "ok"},
      {req(Source::kPostgres, "public", "t", add(col("a", SchemaDataType::kReal, true, false, lit_real(std::string(65, '1'))))),
       "Enter a simple decimal default, such as 0, -1 or 2.5."},
      {req(Source::kPostgres, "public", "t", add(col("a", SchemaDataType::kText, false, true))),
       "A new column cannot add a primary key in this guided operation."},
      {req(Source::kPostgres, "public", "t", wire::CreateTable{cols32}), "ok"},
      {req(Source::kPostgres, "public", "t", wire::CreateTable{cols33}), "Choose between 1 and 32 columns."},
      {req(Source::kPostgres, "public", "t", wire::CreateTable{}), "Choose between 1 and 32 columns."},
      {req(Source::kPostgres, "public", "t",
           wire::CreateTable{{col("a", SchemaDataType::kText), col("a", SchemaDataType::kText)}}),
       "Column names must be unique."},
      {req(Source::kPostgres, "public", "t",
           wire::CreateTable{{col("a", SchemaDataType::kText), col("A", SchemaDataType::kText)}}), "ok"},
      {req(Source::kPostgres, "public", "t", wire::RenameColumn{"a", "a"}),
       "Choose a different name for the renamed column."},
      {req(Source::kPostgres, "public", "t", wire::RenameColumn{"a", "A"}), "ok"},
      {req(Source::kPostgres, "public", "t", wire::CreateIndex{"i", idx16, false}), "ok"},
      {req(Source::kPostgres, "public", "t", wire::CreateIndex{"i", idx17, false}),
       "Choose between 1 and 16 index columns."},
      {req(Source::kPostgres, "public", "t", wire::CreateIndex{"i", {"a", "a"}, false}),
       "Index columns must be unique."},
      {req(Source::kPostgres, "public", "t", wire::CreateIndex{"i", {"a", ""}, false}),
       "The index column name is empty or exceeds PostgreSQL's 63-byte identifier limit."},
  };
  // On a mismatch the DDL outcome is printed too, which helps to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(validation(c.request), c.expected) << ddl(c.request);
  }
}

// Pins the generated text exactly, spaces and closing semicolon included. These strings are only
// compared; running generated DDL on real engines is left to the tests further down.
TEST(SchemaChangeDdl, WorkedTextsOfEveryEngine) {
  // `id` is NOT NULL and the primary key, which comes out as a separate PRIMARY KEY clause after
  // the columns, not as part of the column itself.
  const auto id = col("id", SchemaDataType::kInteger, false, true);
  const auto note = col("note", SchemaDataType::kText, true, false, lit_text("it's"));
  // One boolean column is fed to four engines to show the spellings side by side: INTEGER with 1
  // on SQLite, BOOLEAN with TRUE on DuckDB, BIT with 1 on SQL Server, and BOOLEAN with (TRUE) on
  // MySQL.
  const auto flag = col("flag", SchemaDataType::kBoolean, true, false, lit_bool(true));
  // MySQL text defaults are written as hex of the UTF-8 bytes, so no quoting or backslash rule
  // touches them: "a " is 61 20 and gives X'6120'. SQL Server's rename quotes twice: `o'rd]ers`
  // first becomes `[o'rd]]ers]` as a bracketed name, then `[o''rd]]ers]` inside the N'' string. In
  // CREATE INDEX the schema goes where the engine takes it: SQLite has it nowhere, as its grammar
  // wants a bare table name after ON, PostgreSQL and DuckDB on the table, Oracle on both names.
  struct Case {
    wire::SchemaChangeRequest request;
    std::string expected;
  } cases[] = {
      {req(Source::kPostgres, "public", "orders", wire::CreateTable{{id, note}}),
       "CREATE TABLE \"public\".\"orders\" (\"id\" INTEGER NOT NULL, \"note\" TEXT DEFAULT 'it''s', "
       "PRIMARY KEY (\"id\"));"},
      {req(Source::kMysql, "shop", "t", add(col("c", SchemaDataType::kText, true, false, lit_text("a ")))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `c` TEXT DEFAULT (CONVERT(X'6120' USING utf8mb4));"},
      {req(Source::kMariadb, "shop", "t", add(col("qty", SchemaDataType::kInteger, false, false, lit_int(0)))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `qty` BIGINT NOT NULL DEFAULT (0);"},
      {req(Source::kMysql, "shop", "t", add(col("e", SchemaDataType::kText, true, false, lit_text("\xC3\xA9")))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `e` TEXT DEFAULT (CONVERT(X'c3a9' USING utf8mb4));"},
      {req(Source::kMysql, "shop", "t", add(col("e", SchemaDataType::kText, true, false, lit_text("")))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `e` TEXT DEFAULT (CONVERT(X'' USING utf8mb4));"},
      {req(Source::kMysql, "shop", "t", add(col("n", SchemaDataType::kText, true, false, lit_null()))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `n` TEXT DEFAULT (NULL);"},
      {req(Source::kOracle, "S", "T", add(col("ACTIVE", SchemaDataType::kBoolean, false, false, lit_bool(true)))),
       "ALTER TABLE \"S\".\"T\" ADD (\"ACTIVE\" NUMBER(1) DEFAULT 1 NOT NULL CHECK (\"ACTIVE\" IN (0,1)));"},
      {req(Source::kOracle, "S", "T", add(col("J", SchemaDataType::kJson))),
       "ALTER TABLE \"S\".\"T\" ADD (\"J\" CLOB CHECK (\"J\" IS JSON));"},
      {req(Source::kSqlite, "main", "t", add(flag)),
       "ALTER TABLE \"main\".\"t\" ADD COLUMN \"flag\" INTEGER DEFAULT 1;"},
      {req(Source::kDuckdb, "main", "t", add(flag)),
       "ALTER TABLE \"main\".\"t\" ADD COLUMN \"flag\" BOOLEAN DEFAULT TRUE;"},
      {req(Source::kSqlserver, "dbo", "t", add(flag)), "ALTER TABLE [dbo].[t] ADD [flag] BIT DEFAULT 1;"},
      {req(Source::kMysql, "shop", "t", add(flag)),
       "ALTER TABLE `shop`.`t` ADD COLUMN `flag` BOOLEAN DEFAULT (TRUE);"},
      {req(Source::kSqlserver, "dbo", "orders", wire::RenameColumn{"qty", "quantity"}),
       "EXEC sys.sp_rename @objname=N'[dbo].[orders].[qty]', @newname=N'quantity', @objtype=N'COLUMN';"},
      {req(Source::kSqlserver, "dbo", "o'rd]ers", wire::RenameColumn{"q", "it's"}),
       "EXEC sys.sp_rename @objname=N'[dbo].[o''rd]]ers].[q]', @newname=N'it''s', @objtype=N'COLUMN';"},
      {req(Source::kPostgres, "public", "t", wire::RenameColumn{"a", "b"}),
       "ALTER TABLE \"public\".\"t\" RENAME COLUMN \"a\" TO \"b\";"},
      {req(Source::kSqlite, "main", "t", wire::CreateIndex{"idx", {"a", "b"}, true}),
       "CREATE UNIQUE INDEX \"idx\" ON \"t\" (\"a\", \"b\");"},
      {req(Source::kDuckdb, "main", "t", wire::CreateIndex{"idx", {"a", "b"}, true}),
       "CREATE UNIQUE INDEX \"idx\" ON \"main\".\"t\" (\"a\", \"b\");"},
      {req(Source::kOracle, "S", "T", wire::CreateIndex{"IDX", {"A"}, false}),
       "CREATE INDEX \"S\".\"IDX\" ON \"S\".\"T\" (\"A\");"},
      {req(Source::kPostgres, "public", "t", wire::CreateIndex{"i\"x", {"a"}, false}),
       "CREATE INDEX \"i\"\"x\" ON \"public\".\"t\" (\"a\");"},
      {req(Source::kMysql, "shop", "t", add(col("a`b", SchemaDataType::kDate))),
       "ALTER TABLE `shop`.`t` ADD COLUMN `a``b` DATE;"},
      {req(Source::kSqlserver, "dbo", "a]b", add(col("c", SchemaDataType::kTimestamp, false))),
       "ALTER TABLE [dbo].[a]]b] ADD [c] DATETIME2(6) NOT NULL;"},
      {req(Source::kSqlserver, "dbo", "t", add(col("c", SchemaDataType::kText, true, false, lit_text("it's")))),
       "ALTER TABLE [dbo].[t] ADD [c] NVARCHAR(MAX) DEFAULT N'it''s';"},
      {req(Source::kPostgres, "public", "t", add(col("r", SchemaDataType::kReal, true, false, lit_real("  -1.50 ")))),
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"r\" DOUBLE PRECISION DEFAULT -1.50;"},
      {req(Source::kPostgres, "public", "t", add(col("r", SchemaDataType::kReal, true, false, lit_real("007.5")))),
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"r\" DOUBLE PRECISION DEFAULT 007.5;"},
      {req(Source::kPostgres, "public", "t",
           add(col("i", SchemaDataType::kInteger, true, false, lit_int(INT64_MIN)))),
       "ALTER TABLE \"public\".\"t\" ADD COLUMN \"i\" INTEGER DEFAULT -9223372036854775808;"},
      {req(Source::kOracle, "S", "T", wire::CreateTable{{col("ID", SchemaDataType::kInteger, false, true),
                                                          col("B", SchemaDataType::kBlob)}}),
       "CREATE TABLE \"S\".\"T\" (\"ID\" NUMBER(38) NOT NULL, \"B\" BLOB, PRIMARY KEY (\"ID\"));"},
      {req(Source::kDuckdb, "main", "t",
           wire::CreateTable{{col("a", SchemaDataType::kText), col("j", SchemaDataType::kJson)}}),
       "error: DuckDB JSON columns require an extension that Tessary does not automatically load. "
       "Choose text or another supported type."},
      {req(Source::kDuckdb, "main", std::nullopt, add(col("j", SchemaDataType::kJson))),
       "error: DuckDB JSON columns require an extension that Tessary does not automatically load. "
       "Choose text or another supported type."},
      {req(Source::kDuckdb, "main", "t", wire::RenameColumn{"json", "j"}),
       "ALTER TABLE \"main\".\"t\" RENAME COLUMN \"json\" TO \"j\";"},
      {req(Source::kPostgres, "public", std::nullopt, wire::CreateTable{{id}}), "error: Choose a table name."},
      {req(Source::kPostgres, "public", std::nullopt, wire::RenameColumn{"a", "b"}), "error: Choose a table."},
  };
  // The refusals come from the builder itself, not from validation. The DuckDB JSON row without a
  // table still gets the JSON sentence, so the type is checked before the table. Renaming a column
  // called `json` passes, since the refusal looks at types and not at names.
  for (const auto& c : cases) EXPECT_EQ(ddl(c.request), c.expected);

  // The warning depends on the engine only. MariaDB commits DDL implicitly, so its sentence rules
  // out a rollback; DuckDB's speaks of a transaction whose commit may fail.
  EXPECT_EQ(schema_changes::schema_change_warning(Source::kMariadb),
            "This engine commits DDL implicitly. The reviewed change runs once on a separate "
            "connection and cannot be rolled back.");
  EXPECT_EQ(schema_changes::schema_change_warning(Source::kDuckdb),
            "DuckDB runs this DDL inside one transaction; a failed commit requires schema "
            "verification before retrying.");
}

// Covers two helpers with different jobs: `validate_identifier` accepts or refuses a name, and
// `quoted_name` makes one printable by escaping it.
TEST(Names, IdentifierRuleAndQuotedNames) {
  std::string wide256, wide257;
  // This limit counts characters, unlike the 63-byte PostgreSQL rule above: 256 three-byte
  // characters are 768 bytes and pass, and one more character fails.
  for (int i = 0; i < 256; ++i) wide256 += "\xE2\x82\xAC";
  wide257 = wide256 + "x";
  EXPECT_TRUE(wire::validate_identifier(wide256, "schema"));
  EXPECT_EQ(wire::validate_identifier(wide257, "schema").error(), "Invalid schema identifier.");
  EXPECT_EQ(wire::validate_identifier("", "table").error(), "Invalid table identifier.");
  // The length 2 keeps the NUL in the string; without it the name would be a plain `a`, which is
  // no test of the rule.
  EXPECT_EQ(wire::validate_identifier(std::string("a\0", 2), "table").error(), "Invalid table identifier.");
  // Quotes, spaces and dots are allowed in a name, so code that builds SQL from it has to quote
  // it.
  EXPECT_TRUE(wire::validate_identifier("it's a \"name\".x", "column"));

  EXPECT_EQ(wire::quoted_name("x"), "\"x\"");
  // Backslash and double quote each get a backslash in front. This is escaping for display; the
  // SQL texts double the quote character instead.
  EXPECT_EQ(wire::quoted_name("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(wire::quoted_name("l\nt\tc\x01" "d\xC2\x85"), "\"l\\nt\\tc\\u{1}d\\u{85}\"");
  // Printable characters outside ASCII stay as they are.
  EXPECT_EQ(wire::quoted_name("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
}

// ---- The texts on the real engines ----------------------------------------------------------

namespace {

// A table exercising every type, every literal kind, a composite key, and the quote character
// of the engine inside names; then the three other operations on it.
std::vector<wire::SchemaChangeRequest> engine_script(Source source, const std::string& schema,
                                                     const std::string& quote) {
  // With a backtick as quote this is ``we`ird's``. The MariaDB test spells the same name out in
  // its own statements, so the two must change together.
  const std::string table = "we" + quote + "ird's";
  // The primary key is `id` plus the text column, or `id` alone on MariaDB. The date default is
  // passed as a text literal, and the timestamp and blob columns take an explicit NULL, so those
  // types also go through the DEFAULT clause. The padded ` -.5 ` has to be trimmed on the way.
  std::vector<wire::SchemaColumnSpec> columns = {
      col("id", SchemaDataType::kInteger, false, true, lit_int(-7)),
      // MariaDB keys no TEXT column without a prefix length, so the text column is a key elsewhere.
      col("k" + quote, SchemaDataType::kText, false, source != Source::kMariadb,
          lit_text("it's \"x\" \xC3\xA9 ")),
      col("r", SchemaDataType::kReal, true, false, lit_real(" -.5 ")),
      col("b", SchemaDataType::kBoolean, true, false, lit_bool(false)),
      col("d", SchemaDataType::kDate, true, false, lit_text("2024-02-29")),
      col("ts", SchemaDataType::kTimestamp, true, false, lit_null()),
      col("bl", SchemaDataType::kBlob, true, false, lit_null()),
  };
  // The builder refuses JSON columns for DuckDB, so the script would fail there before reaching
  // the engine.
  if (source != Source::kDuckdb) columns.push_back(col("j", SchemaDataType::kJson));
  // The order matters: the added column is the one renamed, and the index uses its new name. Run
  // them in sequence against the same database, where the table does not exist yet.
  return {
      req(source, schema, table, wire::CreateTable{columns}),
      req(source, schema, table, add(col("n" + quote + "ew", SchemaDataType::kInteger, true, false, lit_int(3)))),
      req(source, schema, table, wire::RenameColumn{"n" + quote + "ew", "re" + quote + "named"}),
      req(source, schema, table, wire::CreateIndex{"ix" + quote, {"re" + quote + "named", "r"}, true}),
  };
}

// Validates and builds the script's requests in order. A build failure is recorded and an empty
// string takes its place, so the caller still gets one text per request and the remaining ones are
// still tried.
std::vector<std::string> script_ddl(Source source, const std::string& schema, const std::string& quote) {
  std::vector<std::string> out;
  for (const auto& r : engine_script(source, schema, quote)) {
    EXPECT_EQ(validation(r), "ok");
    auto s = schema_changes::build_schema_change_sql(r);
    // The streamed part is evaluated only when the expectation fails, so `error()` is not called
    // on a result that holds a text.
    EXPECT_TRUE(s) << s.error();
    out.push_back(s ? *s : "");
  }
  return out;
}

}  // namespace

// Runs the script in a database of its own, so nothing has to be dropped first. Failures arrive as
// exceptions, and the statement that caused one is printed.
TEST(SchemaChangeDdlOnEngines, PostgresRunsEveryText) {
  tt::FreshDatabase db;
  for (const auto& text : script_ddl(Source::kPostgres, "public", "\"")) {
    EXPECT_NO_THROW(db.exec(text)) << text;
  }
  // The index comes last in the script and rests on the steps before it, so finding it shows that
  // they took effect. Its name is `ix"`; inside a single-quoted SQL string the double quote is not
  // doubled.
  auto c = tt::pg_connect(db.input());
  EXPECT_EQ(tt::pg_scalar(*c, "SELECT count(*) FROM pg_indexes WHERE indexname = 'ix\"'"), "1");
}

TEST(SchemaChangeDdlOnEngines, SqliteRunsEveryText) {
  // Declared before the database, so it is destroyed after it and the file is closed before its
  // directory goes away.
  tt::TempDir dir;
  // The file does not exist yet, so the create flag is needed next to read-write.
  auto db = sqlite::Database::open((dir.path() / "t.sqlite").string(),
                                   sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(db);
  for (const auto& text : script_ddl(Source::kSqlite, "main", "\"")) {
    auto s = db->exec(text);
    // The error is read only when the result holds one.
    EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().message);
  }
}

TEST(SchemaChangeDdlOnEngines, DuckDbRunsEveryText) {
  duckdb_database db;
  duckdb_connection conn;
  // A null path opens an in-memory database, so no file is left behind.
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
  for (const auto& text : script_ddl(Source::kDuckdb, "main", "\"")) {
    duckdb_result result;
    auto state = duckdb_query(conn, text.c_str(), &result);
    // The error text may be null, and a null `char*` must not be streamed, hence the test. It
    // belongs to the result, so it is read before the destroy call below.
    EXPECT_EQ(state, DuckDBSuccess) << text << ": " << (duckdb_result_error(&result) ? duckdb_result_error(&result) : "");
    // DuckDB wants the result destroyed after a failed query as well, so this does not depend on
    // `state`.
    duckdb_destroy_result(&result);
  }
  // The connection is closed before the database it belongs to.
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

TEST(SchemaChangeDdlOnEngines, MariaDbRunsEveryText) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> m(mysql_init(nullptr), &mysql_close);
  const std::string ca = tt::service_env("TEST_CA_CERT");
  // The CA option affects only a later connect, so it has to be set before `mysql_real_connect`.
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, ca.c_str());
  // Kept in a variable because it is used twice: as the database to connect to and as the schema
  // name in the generated DDL.
  const std::string database = tt::service_env("MARIADB_DATABASE");
  ASSERT_TRUE(mysql_real_connect(m.get(), tt::service_env("MARIADB_HOST").c_str(),
                                 tt::service_env("MARIADB_USER").c_str(),
                                 tt::service_env("MARIADB_PASSWORD").c_str(), database.c_str(),
                                 static_cast<unsigned>(tt::service_port("MARIADB_PORT")), nullptr, 0))
      << mysql_error(m.get());
  // This database comes from the environment and is not created for the test, so a table left by
  // an interrupted run would make CREATE TABLE fail. The doubled backtick stands for one backtick
  // in the name.
  const char* drop = "DROP TABLE IF EXISTS `we``ird's`";
  ASSERT_EQ(mysql_query(m.get(), drop), 0) << mysql_error(m.get());
  for (const auto& text : script_ddl(Source::kMariadb, database, "`")) {
    EXPECT_EQ(mysql_query(m.get(), text.c_str()), 0) << text << ": " << mysql_error(m.get());
  }
  // Only `id` is given, so the other columns take their defaults. This makes the server evaluate
  // the generated DEFAULT expressions, beyond merely accepting them.
  ASSERT_EQ(mysql_query(m.get(), "INSERT INTO `we``ird's` (id) VALUES (1)"), 0) << mysql_error(m.get());
  // The column is named ``k` ``, without the space: k, then the doubled backtick, then the closing
  // one.
  ASSERT_EQ(mysql_query(m.get(), "SELECT `k``` FROM `we``ird's`"), 0) << mysql_error(m.get());
  // Declared after the connection, so the result is freed before the connection is closed.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m.get()), &mysql_free_result);
  ASSERT_TRUE(r);
  MYSQL_ROW row = mysql_fetch_row(r.get());
  // Guards against both a missing row and an SQL NULL, which the client library returns as a null
  // pointer. The row's memory belongs to `r`.
  ASSERT_TRUE(row && row[0]);
  EXPECT_EQ(std::string(row[0]), "it's \"x\" \xC3\xA9 ");  // the text default kept its bytes
  (void)mysql_query(m.get(), drop);
}

TEST(SchemaChangeNameTests, ColumnNamesIgnoreAsciiCaseOnlyAndIndexNamesAreExact) {
  using schema_changes::any_column_missing;
  using schema_changes::has_column_named;
  // The second name starts with a capital É and ends with a small é, so ASCII and non-ASCII
  // letters can be told apart when case is ignored.
  std::vector<wire::MetadataColumn> columns(2);
  columns[0].name = "email";
  columns[1].name = "\xC3\x89t\xC3\xA9";  // Été
  EXPECT_TRUE(has_column_named(columns, "Email"));
  EXPECT_TRUE(has_column_named(columns, "EMAIL"));
  // Spaces count: a trailing one makes it a different name.
  EXPECT_FALSE(has_column_named(columns, "email "));
  EXPECT_FALSE(has_column_named(columns, "\xC3\xA9t\xC3\xA9"));  // été: only ASCII folds
  // Only the T differs from the stored name, and it is ASCII, so it folds and both names are
  // found. The requested names come first, the existing columns second.
  EXPECT_FALSE(any_column_missing({"EMAIL", "\xC3\x89T\xC3\xA9"}, columns));  // ÉTé
  EXPECT_TRUE(any_column_missing({"email", "phone"}, columns));
  // With no names asked for nothing can be missing; with no columns at all, as in the next line,
  // any requested name is.
  EXPECT_FALSE(any_column_missing({}, columns));
  EXPECT_TRUE(any_column_missing({"email"}, {}));
  std::vector<wire::MetadataIndex> indexes(1);
  indexes[0].name = "idx_a";
  EXPECT_TRUE(schema_changes::has_index_named_exactly(indexes, "idx_a"));
  EXPECT_FALSE(schema_changes::has_index_named_exactly(indexes, "IDX_A"));
}

// The metadata half of the DuckDB and MySQL live checks: the caller's own sentences and index
// name test are the ones used, and a section that could not be read is handled on its own.
TEST(SchemaChangeNameTests, MetadataCheckUsesTheEnginesSentencesAndIndexTest) {
  wire::MetadataColumn email;
  email.name = "email";
  wire::MetadataIndex idx;
  idx.name = "idx_a";
  wire::TableMetadata metadata;
  metadata.columns = wire::Section<std::vector<wire::MetadataColumn>>::available({email});
  metadata.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available({idx});
  // Captures `metadata` by reference, so the sections replaced further down are seen by later
  // calls. Only the operation is set on the request. "no columns" and "renamed" are marker
  // sentences that show which of the caller's texts came back.
  auto check = [&](wire::SchemaChangeOperation op, schema_changes::IndexNameTest index_named) {
    wire::SchemaChangeRequest r;
    r.operation = std::move(op);
    auto out = schema_changes::check_request_against_metadata(r, metadata, "no columns", "renamed",
                                                              index_named);
    return out ? std::string("ok") : out.error();
  };
  // The two index tests are passed in as functions, so the caller decides whether case matters for
  // index names.
  const auto exact = schema_changes::has_index_named_exactly;
  const auto folded = schema_changes::has_index_named;
  // The old name is found ignoring ASCII case, and `e2` is not taken.
  EXPECT_EQ(check(wire::RenameColumn{"EMAIL", "e2"}, exact), "ok");
  EXPECT_EQ(check(wire::RenameColumn{"gone", "e2"}, exact), "renamed");
  // The new name matches the existing `email` when case is ignored, so this is refused here,
  // although request validation on its own lets `a` become `A`.
  EXPECT_EQ(check(wire::RenameColumn{"email", "Email"}, exact), "renamed");
  // This request and the next are the same; only the index test differs. Exactly compared, `IDX_A`
  // is free; folded, it collides with `idx_a`.
  EXPECT_EQ(check(wire::CreateIndex{"IDX_A", {"email"}, false}, exact), "ok");
  EXPECT_EQ(check(wire::CreateIndex{"IDX_A", {"email"}, false}, folded), "That index already exists.");
  // Both problems are present, a missing column and a taken index name. The column sentence comes
  // back, so columns are checked first.
  EXPECT_EQ(check(wire::CreateIndex{"idx_a", {"email", "gone"}, false}, folded),
            "An index column no longer exists.");
  // With unreadable indexes a name clash cannot be detected here, and the request passes instead
  // of being refused.
  metadata.indexes = wire::Section<std::vector<wire::MetadataIndex>>::unavailable("x");
  EXPECT_EQ(check(wire::CreateIndex{"idx_a", {"email"}, false}, folded), "ok");
  // Unreadable columns do stop the request, with the caller's own sentence, because the index
  // column cannot be confirmed.
  metadata.columns = wire::Section<std::vector<wire::MetadataColumn>>::unavailable("x");
  EXPECT_EQ(check(wire::CreateIndex{"idx_a", {"email"}, false}, folded), "no columns");
}
