/*
 * Exercises the DuckDB source against real database files in temporary directories: how values,
 * types and errors become text, how statements are limited and counted, and how open files are
 * shared between leases. DuckFile makes a database and hands out a ConnectionInput,
 * open_duckdb_connection turns that into a lease, and run and one_cell send SQL over the lease's
 * connection. The query job tests skip the lease and pass the input directly, while the session
 * test moves its lease into a DuckDbSessionState. Leases of one file share a process-wide registry
 * entry, so tests that look at duckdb_open_file_count depend on when leases are released. Within a
 * test, later statements often rely on rows that earlier ones left behind.
 */
#include "sources/duckdb/duckdb_source.hpp"

#include <duckdb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "sources/packed_reads.hpp"
#include "support/duckdb_file.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

using namespace tessary::sources;
using tessary::wire::Cell;
using tessary::wire::ConnectionInput;
using tessary::wire::Source;

namespace {

// A DuckDB file made with the library directly (the connector never creates one).
struct DuckFile {
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from dir.
  tessary::testing::TempDir dir;
  std::string path;
  explicit DuckFile(const std::string& setup = "") : path((dir / "data.duckdb").string()) {
    tessary::testing::make_duckdb_file(path, setup);
  }
  // Leases from inputs that differ only in read_only cannot coexist: while one is held, opening
  // the other fails with the access mode sentence.
  ConnectionInput input(bool read_only = false) const {
    ConnectionInput in;
    in.source = Source::kDuckdb;
    in.database = path;
    in.read_only = read_only;
    return in;
  }
};

// Shared by statements that must run to their end, so no test may set it; tests of cancellation
// create a flag of their own.
std::atomic<bool> kNotCancelled{false};

// Runs one statement without parameters. The default caps are 1000 rows and 2097152 bytes, which
// is 2 × 1048576; tests of truncation pass smaller ones.
tessary::Result<tessary::wire::QueryResult> run(DuckDbConnection& c, const std::string& sql,
                                                uint64_t rows = 1000, uint64_t bytes = 2097152) {
  return run_duckdb_statement(c, sql, {}, rows, bytes, kNotCancelled);
}

// Returns nullopt for a SQL NULL, for a failed statement and for an empty result. A failed
// statement is also recorded as a test failure here, so callers need not check for it themselves.
Cell one_cell(DuckDbConnection& c, const std::string& sql) {
  auto r = run(c, sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
  if (!r || r->rows.empty() || r->rows[0].empty()) return std::nullopt;
  return r->rows[0][0];
}

const std::string kRejected(kDuckDbOperationRejected);

}  // namespace

// Reads one literal per scalar kind in the result form, where a cell is either text or nullopt for
// NULL.
TEST(DuckDbValues, ResultCellsOfEveryScalarKind) {
  DuckFile f;
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease) << lease.error();
  auto& c = *lease->connection();
  // A double is written out in full, never with an exponent here: 1e300 must read as a 1 followed
  // by 300 zeros.
  const std::string d300 = "1" + std::string(300, '0');
  // Fractions of a second show three, six or nine digits, or none when zero: .120000 reads as .120
  // while .999999 keeps all six. Decimals keep their declared scale, so 0 as DECIMAL(4,2) is 0.00.
  // Years before 1 count through zero: 1 BC is year 0, so 2 BC reads as -0001.
  struct Case {
    const char* sql;
    Cell expected;
  } cases[] = {
      {"SELECT 18446744073709551615::UBIGINT", "18446744073709551615"},
      {"SELECT (-128)::TINYINT", "-128"},
      {"SELECT 170141183460469231731687303715884105727::HUGEINT",
       "170141183460469231731687303715884105727"},
      {"SELECT 1e300::DOUBLE", d300},
      {"SELECT 0.1::FLOAT", "0.1"},
      {"SELECT 'nan'::DOUBLE", "NaN"},
      {"SELECT '-inf'::DOUBLE", "-inf"},
      {"SELECT 1.500::DECIMAL(18,3)", "1.500"},
      {"SELECT (-0.05)::DECIMAL(5,2)", "-0.05"},
      {"SELECT 0::DECIMAL(4,2)", "0.00"},
      {"SELECT TIMESTAMP '1969-12-31 23:59:59.999999'", "1969-12-31 23:59:59.999999"},
      {"SELECT TIMESTAMP '2024-01-02 03:04:05.120000'", "2024-01-02 03:04:05.120"},
      {"SELECT TIMESTAMPTZ '2024-01-02 03:04:05.12+00'", "2024-01-02 03:04:05.120+00:00"},
      {"SELECT '2024-01-02 03:04:05'::TIMESTAMP_S", "2024-01-02 03:04:05"},
      {"SELECT '2024-01-02 03:04:05.123456789'::TIMESTAMP_NS", "2024-01-02 03:04:05.123456789"},
      {"SELECT DATE '1970-01-01'", "1970-01-01"},
      {"SELECT DATE '1969-12-31'", "1969-12-31"},
      {"SELECT DATE '10000-03-04'", "10000-03-04"},
      {"SELECT DATE '0002-01-01 (BC)'", "-0001-01-01"},
      {"SELECT TIME '01:00:00'", "01:00:00"},
      {"SELECT '\\x0A\\x0B'::BLOB", "0a0b"},
      {"SELECT ''::BLOB", ""},
      {"SELECT true", "true"},
      {"SELECT NULL::INTEGER", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(one_cell(c, k.sql), k.expected) << k.sql;
}

// The largest and smallest values DuckDB stores, its infinities and BIT strings read as the
// values they are, in the result form and the browse form; DuckDB reads each result text back as
// the value it came from (its own text writes years before 1 as "(BC)" and zones as "+00", so
// the texts themselves are not compared).
TEST(DuckDbValues, ExtremeInfiniteAndBitValuesReadAsTheValuesStored) {
  // The round trip through DuckDB matters as much as the text: an expected string that looks right
  // but names another instant fails the last check in the loop.
  DuckFile f;
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease) << lease.error();
  auto& c = *lease->connection();
  // The two forms differ for finite timestamps only: browse puts a T between date and time and
  // adds +00:00 even where the type has no zone. Dates, infinities and bit strings are the same in
  // both. The BC rows again shift by one year, 290309 BC becoming -290308.
  struct Case {
    std::string type, literal;
    std::string result, browse;
  } cases[] = {
      {"TIMESTAMP", "294247-01-10 04:00:54.775806", "294247-01-10 04:00:54.775806",
       "294247-01-10T04:00:54.775806+00:00"},
      {"TIMESTAMP", "290309-12-22 (BC) 00:00:00", "-290308-12-22 00:00:00", "-290308-12-22T00:00:00+00:00"},
      {"TIMESTAMP", "infinity", "infinity", "infinity"},
      {"TIMESTAMP", "-infinity", "-infinity", "-infinity"},
      {"TIMESTAMP", "0001-01-01 00:00:00", "0001-01-01 00:00:00", "0001-01-01T00:00:00+00:00"},
      {"TIMESTAMPTZ", "294247-01-10 04:00:54.775806+00", "294247-01-10 04:00:54.775806+00:00",
       "294247-01-10T04:00:54.775806+00:00"},
      {"TIMESTAMPTZ", "infinity", "infinity", "infinity"},
      {"TIMESTAMPTZ", "-infinity", "-infinity", "-infinity"},
      {"TIMESTAMP_S", "infinity", "infinity", "infinity"},
      {"TIMESTAMP_MS", "-infinity", "-infinity", "-infinity"},
      {"TIMESTAMP_NS", "infinity", "infinity", "infinity"},
      {"TIMESTAMP_NS", "2262-04-11 23:47:16.854775806", "2262-04-11 23:47:16.854775806",
       "2262-04-11T23:47:16.854775806+00:00"},
      {"TIMESTAMP_S", "290309-12-22 (BC) 00:00:00", "-290308-12-22 00:00:00", "-290308-12-22T00:00:00+00:00"},
      {"DATE", "5881580-07-10", "5881580-07-10", "5881580-07-10"},
      {"DATE", "5877642-06-25 (BC)", "-5877641-06-25", "-5877641-06-25"},
      {"DATE", "infinity", "infinity", "infinity"},
      {"DATE", "-infinity", "-infinity", "-infinity"},
      {"BIT", "1011", "1011", "1011"},
      {"BIT", "0", "0", "0"},
      {"BIT", "101010101", "101010101", "101010101"},
  };
  for (const auto& k : cases) {
    const std::string value = "CAST('" + k.literal + "' AS " + k.type + ")";
    EXPECT_EQ(one_cell(c, "SELECT " + value), Cell(k.result)) << value;
    std::vector<tessary::wire::Row> rows;
    // Streams the same expression in browse mode, with the callback moving each row into rows so
    // that the count can be checked as well as the cell.
    auto browsed = duckdb_stream_rows(c, "SELECT " + value, {}, DuckDbCellMode::kBrowse, nullptr, nullptr,
                                      [&](tessary::wire::Row&& row) {
                                        rows.push_back(std::move(row));
                                        return true;
                                      });
    ASSERT_TRUE(browsed) << value << ": " << browsed.error().sentence.sentence;
    // An ASSERT rather than an EXPECT, because the next line indexes rows[0], which would be
    // undefined behaviour on an empty vector.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], Cell(k.browse)) << value;
    if (k.type == "TIMESTAMPTZ") continue;  // DuckDB's zone reading shifts its largest instant
    // IS NOT DISTINCT FROM yields true or false even when a side is NULL, whereas a plain equality
    // could yield NULL and hide which side went wrong.
    EXPECT_EQ(one_cell(c, "SELECT CAST('" + k.result + "' AS " + k.type + ") IS NOT DISTINCT FROM " + value),
              Cell("true"))
        << k.result;
  }
}

// The kinds without a cell form of their own read as DuckDB's own text of them.
TEST(DuckDbValues, OtherKindsReadAsDuckDbsOwnText) {
  // The enum has to exist in the file before the 'happy'::mood expression below can be bound.
  DuckFile f("CREATE TYPE mood AS ENUM ('sad', 'happy')");
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease) << lease.error();
  auto& c = *lease->connection();
  // Each entry is spliced into two queries, so it must be a complete expression that can stand
  // both after SELECT and inside CAST. The list of strings covers what DuckDB has to quote or
  // escape inside a nested value: quotes, blanks, commas, backslashes, colons, the empty string
  // and the word NULL.
  const char* expressions[] = {
      "TIME '01:02:03.25'",
      "INTERVAL '1 year 2 months 3 days 04:05:06.5'",
      "INTERVAL '0 seconds'",
      "INTERVAL '-90 minutes'",
      "[1, 2, NULL]",
      "['a', 'it''s', '', 'NULL', ' a', 'a b', 'a,b', 'a\\b', 'x:y']",
      "[1.5::DOUBLE, 1e20::DOUBLE, 1e-5::DOUBLE]",
      "[TIME '01:00:00', NULL]",
      "[TIMESTAMP '2024-01-02 03:04:05.12']",
      "MAP {'a b': 'c d'}",
      "[[1], []]",
      "{'a': 1, 'b': 'x'}",
      "MAP {'k': 1, 'j': 2}",
      "union_value(n := 5)::UNION(n INTEGER, s VARCHAR)",
      "'happy'::mood",
      "'6f9619ff-8b86-d011-b42d-00c04fc964ff'::UUID",
      "[1, 2]::INTEGER[2]",
      "[DATE '2024-01-01']",
      "{'t': TIMESTAMP '2024-01-01 00:00:00'}",
      "['infinity'::TIMESTAMP, '-infinity'::TIMESTAMPTZ]",
      "['infinity'::DATE, TIMESTAMP '294247-01-10 04:00:54.775806']",
      "['1011'::BIT, '0'::BIT]",
  };
  // DuckDB's own cast supplies the expected text, so no literal is kept here. If both queries
  // failed, the two nullopts would compare equal, but one_cell has by then recorded the failures.
  for (const char* e : expressions) {
    auto ours = one_cell(c, std::string("SELECT ") + e);
    auto theirs = one_cell(c, std::string("SELECT CAST(") + e + " AS VARCHAR)");
    EXPECT_EQ(ours, theirs) << e;
  }
}

// Checks the type names a real result carries, after folding: an INTEGER column is reported as
// bigint and a DECIMAL(18,3) as numeric, without its precision.
TEST(DuckDbValues, ColumnTypesAreFoldedArrowNames) {
  DuckFile f;
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  auto r = run(*lease->connection(),
               "SELECT 1::INTEGER a, 1.5::DECIMAL(18,3) b, 'x' c, TIMESTAMP '2024-01-01' d, "
               "TIMESTAMPTZ '2024-01-01' e, 1.0::DOUBLE f, DATE '2024-01-01' g, ''::BLOB h, "
               "[1] i, TIME '01:00:00' j, true k");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> types;
  for (const auto& col : r->columns) types.push_back(col.data_type);
  EXPECT_EQ(types, (std::vector<std::string>{"bigint", "numeric", "text", "timestamp",
                                             "timestamp with time zone", "double precision", "date",
                                             "blob", "list", "time", "boolean"}));
  // The key is not the bare alias: the column named c stands at zero-based index 2 and has the key
  // c2.
  EXPECT_EQ(r->columns[2].key, "c2");
}

// Folding drops arguments, so Decimal128(38, 2) becomes numeric, but the second argument of
// Timestamp still decides whether the zone is named. Matching is on particular spellings: INT
// folds to bigint, whereas INTEGER and DEC come back merely in lower case. An empty name stays
// empty.
TEST(DuckDbValues, TypeNameFolding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Int32", "bigint"},
      {"UInt8", "bigint"},
      {"INT", "bigint"},
      {"INTEGER", "integer"},
      {"Decimal128(38, 2)", "numeric"},
      {"NUMBER", "numeric"},
      {"MONEYN", "numeric"},
      {"DEC", "dec"},
      {"Timestamp(Microsecond, None)", "timestamp"},
      {"Timestamp(Microsecond, Some(\"UTC\"))", "timestamp with time zone"},
      {"Time64(Microsecond)", "time"},
      {"Interval(MonthDayNano)", "interval"},
      {"LargeList(x)", "list"},
      {"FixedSizeList(x, 2)", "list"},
      {"Struct(x)", "struct"},
      {"Map(x)", "map"},
      {"Utf8View", "text"},
      {"LargeBinary", "blob"},
      {"Float16", "double precision"},
      {"Date64", "date"},
      {"Boolean", "boolean"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(normalize_column_type_name(k.in), k.out) << k.in;
}

// Decimal text is parsed into an integer and a scale, whose value is integer divided by ten to the
// power of scale, and is reduced to the smallest scale that holds it.
TEST(DuckDbValues, DecimalIntegerAndFloatParameters) {
  auto dec = [](const char* t) { return parse_duckdb_decimal_parameter(t); };
  // Trailing zeros are dropped, so 1.500 becomes 15 with scale 1 rather than 1500 with scale 3.
  auto v = dec("1.500");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integer, 15);
  EXPECT_EQ(v->scale, 1);
  // A positive exponent is multiplied into the integer, giving 100 with scale 0; the scale does
  // not go negative.
  v = dec("1e2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integer, 100);
  EXPECT_EQ(v->scale, 0);
  // Zero is accepted whatever its exponent. Without that case, 0e-500 would be refused for a scale
  // far above 38.
  v = dec("0e-500");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integer, 0);
  v = dec("-0.050");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integer, -5);
  EXPECT_EQ(v->scale, 2);
  // The same sentence covers both limits: 1e-39 has one digit but needs scale 39, and the long
  // literal has 39 digits.
  const std::string digits = "DuckDB decimal parameters support at most 38 digits and scale 38.";
  EXPECT_EQ(dec("1e-39").error(), digits);
  EXPECT_EQ(dec("123456789012345678901234567890123456789").error(), digits);
  // This one passes the digit check with its single digit and fails only once expanded, since 1e38
  // written out has 39 digits.
  EXPECT_EQ(dec("1e38").error(), "DuckDB decimal parameter exceeds 38 digits.");

  // The largest signed 128-bit integer, 2^127 - 1. The negative side reaches one further, so
  // -2^127 is accepted below while +2^127 is refused.
  const std::string max = "170141183460469231731687303715884105727";
  auto i = duckdb_integer_parameter(max);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kind, DuckDbValue::Kind::kHugeint);
  EXPECT_TRUE(duckdb_integer_parameter("-170141183460469231731687303715884105728"));
  EXPECT_EQ(duckdb_integer_parameter("170141183460469231731687303715884105728").error(),
            "DuckDB integer parameter exceeds its range.");
  // Text that is not a whole number gets the range sentence too; there is no separate message for
  // a fraction.
  EXPECT_EQ(duckdb_integer_parameter("1.5").error(), "DuckDB integer parameter exceeds its range.");

  // Overflow and underflow are treated differently: 1e400 is an error because it would become
  // infinite, while 1e-400 quietly becomes 0.
  EXPECT_EQ(duckdb_float_parameter("1e400").error(), "DuckDB float parameter exceeds its finite range.");
  EXPECT_EQ(duckdb_float_parameter("abc").error(), "Invalid DuckDB float parameter.");
  EXPECT_EQ(duckdb_float_parameter("1e-400")->number, 0.0);
  EXPECT_EQ(duckdb_float_parameter("2.5")->number, 2.5);

  // A missing value becomes NULL and an empty string stays an empty VARCHAR; mixing the two up
  // would change what a comparison in the statement matches. Digits are passed on as the text they
  // are.
  auto texts = duckdb_text_parameters({std::nullopt, std::string(), std::string("42")});
  EXPECT_EQ(texts[0].kind, DuckDbValue::Kind::kNull);
  EXPECT_EQ(texts[1].kind, DuckDbValue::Kind::kVarchar);
  EXPECT_EQ(texts[1].text, "");
  EXPECT_EQ(texts[2].text, "42");
}

// Sends the parsers' output through a real bind, so that a value that parses correctly but is
// bound with the wrong type is noticed.
TEST(DuckDbValues, BoundParametersReachDuckDbTyped) {
  DuckFile f;
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  auto& c = *lease->connection();
  // The last entry is a default DuckDbValue, which binds as NULL.
  std::vector<DuckDbValue> params = {*parse_duckdb_decimal_parameter("1.500"),
                                     *duckdb_integer_parameter("170141183460469231731687303715884105727"),
                                     *duckdb_float_parameter("2.5"), DuckDbValue{}};
  auto r = run_duckdb_statement(c, "SELECT typeof($1), $1, $2, $3, $4 IS NULL", params, 10, 65536,
                                kNotCancelled);
  ASSERT_TRUE(r) << r.error();
  // The type shows the reduced scale reaching DuckDB: 1.500 was parsed as 15 with scale 1, so it
  // is bound as DECIMAL(38,1) and reads back as 1.5.
  EXPECT_EQ(r->rows[0], (tessary::wire::Row{"DECIMAL(38,1)", "1.5", "170141183460469231731687303715884105727",
                                            "2.5", "true"}));
}

// Turns DuckDB's raw message into one line for the user. A closing exclamation mark becomes a full
// stop, a question mark is kept, a missing stop is added and a line break becomes a space. A
// detail that is too long, or that is nothing but dots, gives way to general advice while the
// error kind is kept. A constraint failure or an empty message yields only the general rejection.
TEST(DuckDbValues, ErrorSentences) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Binder Error: Referenced column \"x\" not found!",
       "DuckDB rejected the query (Binder Error). Referenced column \"x\" not found."},
      {"Parser Error: syntax error at or near \"SELEC\"\nLINE 1: SELEC",
       "DuckDB rejected the query (Parser Error). syntax error at or near \"SELEC\" LINE 1: SELEC."},
      {"Catalog Error: Table with name t does not exist?",
       "DuckDB rejected the query (Catalog Error). Table with name t does not exist?"},
      {"Binder Error: " + std::string(301, 'x'),
       "DuckDB rejected the query (Binder Error). Check SQL, parameter types, constraints and file access."},
      {"Binder Error: ...", "DuckDB rejected the query (Binder Error). Check SQL, parameter types, constraints and file access."},
      {"Constraint Error: Duplicate key", kRejected},
      {"", kRejected},
  };
  for (const auto& k : cases) EXPECT_EQ(duckdb_error_message(k.in), k.out) << k.in;
}

// A file of a storage version this build cannot read says so, with both versions; a file older
// than the readable range, or another I/O failure, keeps the general sentence.
TEST(DuckDbValues, StorageVersionSentences) {
  // Shaped like DuckDB's own text: the file's version comes first and the readable range after it.
  // The sentence takes 69 and the upper bound 68 from here, while the case with version 39 lies
  // below 64 and so is not called newer.
  const std::string newer =
      "IO Error: Trying to read a database file with version number 69, but we can only read versions between 64 and "
      "68.\nThe database file was created with a newer version of DuckDB.\n";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {newer, "The DuckDB file has storage version 69, newer than this build reads (up to 68)."},
      {"IO Error: The database file was created with a newer version of DuckDB.",
       "The DuckDB file has a storage version newer than this build reads."},
      {"IO Error: Trying to read a database file with version number 39, but we can only read versions between 64 and 68.",
       kRejected},
      {"IO Error: Could not read from file \"x.duckdb\": Permission denied", kRejected},
      {"Binder Error: Trying to read a database file with version number 69, but we can only read versions between 64 and 68.",
       "DuckDB rejected the query (Binder Error). Trying to read a database file with version number 69, but we can only "
       "read versions between 64 and 68."},
  };
  // The storage sentence depends on the IO Error prefix: the same words after Binder Error pass
  // through as an ordinary query error.
  for (const auto& k : cases) EXPECT_EQ(duckdb_open_error_message(k.in), k.out) << k.in;

  // The real thing: a file written by DuckDB 2.0, opened in either access mode.
  tessary::testing::TempDir dir;
  const auto copy = dir / "newer.duckdb";
  // A database file written by DuckDB 2.0, made by scripts/install-deps.
  const std::string newer_file = tessary::testing::source_dir() + "/third_party/duckdb/newer-storage.duckdb";
  ASSERT_TRUE(std::filesystem::exists(newer_file)) << "run scripts/install-deps";
  // Works on a copy, so that opening it in read-write mode cannot alter the installed file that
  // later runs need.
  std::filesystem::copy_file(newer_file, copy);
  // The second pass also relies on the first failure leaving nothing registered; a leftover
  // read-only entry would conflict with the read-write open and bring a different error.
  for (bool read_only : {true, false}) {
    ConnectionInput in;
    in.source = Source::kDuckdb;
    in.database = copy.string();
    in.read_only = read_only;
    auto lease = open_duckdb_connection(in);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), "The DuckDB file has storage version 69, newer than this build reads (up to 68).");
  }
}

// A failure's place is given in the statement as the user wrote it, whatever the read wraps it
// in: its line and the column of the character DuckDB's caret points at, counted in characters.
TEST(DuckDbStatements, FailuresNameTheirPlaceInTheUsersOwnText) {
  DuckFile f("CREATE TABLE events(id INTEGER, name VARCHAR)");
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  auto& c = *lease->connection();
  // Forty blanks that lengthen the line after the failing name, so that DuckDB's excerpt is cut on
  // the right as well as on the left.
  const std::string columns(40, ' ');
  // Columns start at 1 and count characters, not bytes. In the case with é and ü, nosuch starts at
  // character 18, though at byte 20 in UTF-8. In the long case, 8 characters up to the opening
  // quote, 60 letters and 8 more before the name put it at column 77.
  struct Case {
    std::string sql;
    std::string ends;
  } cases[] = {
      {"SELECT nosuch FROM events", " at line 1, column 8."},
      {"SELECT id,\n  name, nosuch\nFROM events", " at line 2, column 9."},
      {"SELECT 'é', 'ü', nosuch FROM events", " at line 1, column 18."},
      // A long line is quoted cut at both ends; the column is still the user's.
      {"SELECT '" + std::string(60, 'x') + "' AS a, nosuch" + columns + ", id, id, id, id, id, id, id, id, id FROM events",
       " at line 1, column 77."},
      {"SELECT * FROM nosuchtable", "The error is at line 1, column 15."},
      {"SELEC 1", " at line 1, column 1."},
      {"INSERT INTO events VALUES (1, nosuch)", " at line 1, column 31."},
  };
  for (const auto& k : cases) {
    auto r = run(c, k.sql);
    ASSERT_FALSE(r) << k.sql;
    // Only the ending is compared, since the words before it are DuckDB's own.
    EXPECT_TRUE(r.error().ends_with(k.ends)) << k.sql << "\n" << r.error();
    // DuckDB's quoted excerpt and its caret must be gone, and so must names beginning with
    // __tessary, which the user never typed.
    EXPECT_EQ(r.error().find("LINE"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("__tessary"), std::string::npos) << r.error();
  }
  // Quoted text that is not on that line of the statement names no place.
  const std::string wrapped =
      "Binder Error: Referenced column \"nosuch\" not found!\n\nLINE 1: SELECT * FROM (SELECT nosuch FROM events\n"
      "                              ^";
  EXPECT_EQ(duckdb_placed_error(DuckDbErrorKind::kBinder, wrapped, "SELECT nosuch\nFROM events").sentence,
            "DuckDB rejected the query (Binder Error). Referenced column \"nosuch\" not found.");
}

TEST(DuckDbStatements, ShapesLimitsAndCounts) {
  // Five rows, ids 0 to 4 with values v0 to v4. The steps below change this table in turn, so
  // their order fixes the counts they expect.
  DuckFile f("CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR); INSERT INTO t SELECT i, 'v' || i FROM range(5) r(i)");
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  auto& c = *lease->connection();
  // Two statements and none at all are refused with the same sentence.
  EXPECT_EQ(run(c, "SELECT 1; SELECT 2").error(), "Expected one DuckDB statement.");
  EXPECT_EQ(run(c, "").error(), "Expected one DuckDB statement.");
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with this text.
  EXPECT_EQ(run(c, "SELEC 1").error().rfind("DuckDB rejected the query (Parser Error). ", 0), 0u);
  EXPECT_EQ(run(c, "SELECT nope FROM t").error().rfind("DuckDB rejected the query (Binder Error). ", 0), 0u);
  // A batch fails on its result, told apart by the error type DuckDB gives it.
  const std::string kRejectedOperation =
      "DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";
  EXPECT_EQ(duckdb_exec(c, "SELECT nope FROM t").error().rfind("DuckDB rejected the query (Binder Error). ", 0), 0u);
  EXPECT_EQ(duckdb_exec(c, "SELECT * FROM no_such_table").error().rfind("DuckDB rejected the query (Catalog Error). ", 0),
            0u);
  // Id 0 is already there, so the primary key refuses the row. Constraint failures get the general
  // sentence without DuckDB's detail.
  EXPECT_EQ(duckdb_exec(c, "INSERT INTO t VALUES (0, 'again')").error(), kRejectedOperation);

  // Five rows under a limit of five: reaching the limit exactly does not count as truncation, only
  // a further row does.
  auto exact = run(c, "SELECT * FROM t", 5);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  auto over = run(c, "SELECT * FROM t ORDER BY id", 4);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->returned_rows, 4u);
  // A row over the byte limit is dropped even below the row limit.
  auto bytes = run(c, "SELECT v FROM t ORDER BY id", 100, 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->rows.size(), 2u);
  EXPECT_TRUE(bytes->truncated);

  // Ids 0, 1 and 2 match. The count is reported as text, and DuckDB's own count row must not show
  // up among the rows.
  auto update = run(c, "UPDATE t SET v = 'x' WHERE id < 3");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->affected_rows, std::optional<std::string>("3"));
  EXPECT_TRUE(update->rows.empty());
  // With RETURNING there are result rows as well as a count: ids 3 and 4 are both returned and
  // counted.
  auto deleted = run(c, "DELETE FROM t WHERE id >= 3 RETURNING id");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->affected_rows, std::optional<std::string>("2"));
  EXPECT_EQ(deleted->rows.size(), 2u);
  // Ten rows are inserted but reading stops after three, so no affected count is given rather than
  // a misleading 3. Ids from 10 upwards avoid a clash with those still in the table.
  auto truncated = run(c, "INSERT INTO t SELECT i, 'n' FROM range(10, 20) r(i) RETURNING id", 3);
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);
  EXPECT_FALSE(truncated->affected_rows);
  auto ddl = run(c, "CREATE TABLE u(a INTEGER)");
  ASSERT_TRUE(ddl) << ddl.error();
  EXPECT_FALSE(ddl->affected_rows);

  // The flag is set before the call, so even a trivial statement must be refused.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(run_duckdb_statement(c, "SELECT 1", {}, 1, 100, cancelled).error(),
            "DuckDB operation cancelled before commit.");
}

TEST(DuckDbRegistry, AccessModesLinksMissingFilesAndLockDown) {
  DuckFile f("CREATE TABLE t(a INTEGER)");
  // Sits beside the database and is perfectly readable, so a refusal to read it below comes from
  // the connection's settings and not from a missing file.
  const std::string csv = (f.dir / "leak.csv").string();
  tessary::testing::write_file(csv, "a\n1\n");
  // Later counts are compared with this baseline, so the test does not depend on what else the
  // process holds open.
  const auto before = duckdb_open_file_count();
  {
    auto ro = open_duckdb_connection(f.input(true));
    ASSERT_TRUE(ro) << ro.error();
    // A second lease in the same mode shares the open file, which is why the count rises by one
    // and not by two.
    auto ro2 = open_duckdb_connection(f.input(true));
    ASSERT_TRUE(ro2);
    EXPECT_EQ(duckdb_open_file_count(), before + 1);
    // The link has a different path but leads to the same file. The registry must recognise that,
    // or one file could be opened twice with conflicting modes.
    std::filesystem::create_symlink(f.path, f.dir / "link.duckdb");
    ConnectionInput link = f.input(false);
    link.database = (f.dir / "link.duckdb").string();
    EXPECT_EQ(open_duckdb_connection(link).error(),
              "This DuckDB file is already open with a different access mode. Close its other "
              "Tessary connections first.");
    // Giving up one lease keeps the file open while ro still holds it; the count falls back only
    // when ro goes at the end of the block.
    ro2->release();
    EXPECT_EQ(duckdb_open_file_count(), before + 1);
  }
  EXPECT_EQ(duckdb_open_file_count(), before);
  // Read-write is accepted now because the last read-only lease is gone; the mode is fixed only
  // for as long as the file stays open.
  auto rw = open_duckdb_connection(f.input(false));
  ASSERT_TRUE(rw) << rw.error();
  // A connection reaches its own database and no other file: even a read-write one may not pull in
  // the CSV, and installing an extension is refused as well.
  auto leak = run(*rw->connection(), "CREATE TABLE leak AS SELECT * FROM read_csv('" + csv + "')");
  EXPECT_EQ(leak.error(), kRejected);
  // The Catalog Error shows that the refused statement did not leave a table behind.
  EXPECT_TRUE(run(*rw->connection(), "SELECT * FROM leak").error().find("Catalog Error") != std::string::npos);
  EXPECT_EQ(run(*rw->connection(), "INSTALL httpfs").error(), kRejected);
  rw->release();

  // Default DuckDB behaviour would create a missing database in read-write mode. The connector has
  // to fail instead, and must not leave a new file at the path.
  ConnectionInput missing = f.input();
  missing.database = (f.dir / "missing.duckdb").string();
  EXPECT_FALSE(open_duckdb_connection(missing));
  EXPECT_FALSE(std::filesystem::exists(missing.database));
}

// An open held in the open path (a slow disk, a large WAL to replay) holds no other file: a read
// of another file completes meanwhile, and a lease of the held file waits for that one open.
TEST(DuckDbRegistry, AHeldOpenStallsNoOtherFile) {
  DuckFile held("CREATE TABLE t(a INTEGER)");
  DuckFile other("CREATE TABLE u(b INTEGER); INSERT INTO u VALUES (7)");
  DuckFile broken;
  const std::string junk = (broken.dir / "junk.duckdb").string();
  tessary::testing::write_file(junk, "not a database file");
  // The hook below compares whole path strings, so both are made canonical here; a temporary
  // directory reached through a symbolic link would otherwise never match and the opens would not
  // be held.
  const std::string held_path = std::filesystem::canonical(held.path).string();
  const std::string junk_path = std::filesystem::canonical(junk).string();
  const auto before = duckdb_open_file_count();

  // Declared before the guard, so they are destroyed after it. A future from std::async blocks in
  // its destructor until its task ends, which would hang if the opens were still held.
  std::future<tessary::Result<DuckDbLease>> slow, slow_junk, other_mode, same_file, same_junk;
  std::future<Cell> read_other;
  std::promise<void> entered_held, entered_junk, release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  bool released = false;
  // May be called both in the test and by the guard: the exchange lets only the first call
  // through, because setting a promise twice throws.
  auto let_go = [&] {
    if (!std::exchange(released, true)) release_promise.set_value();
  };
  // Whatever fails below, the held opens are let go before the futures are waited for.
  std::unique_ptr<void, std::function<void(void*)>> guard(&released, [&](void*) {
    let_go();
    set_duckdb_open_seam({});
  });
  // Runs on the thread that is opening a file. It reports that the open has begun and then blocks
  // until released; other paths return at once. Each promise can be set only once, so a second
  // open of the held file reaching this point would throw.
  set_duckdb_open_seam([&](const std::string& path) {
    if (path == held_path) entered_held.set_value();
    else if (path == junk_path) entered_junk.set_value();
    else return;
    release.wait();
  });
  slow = std::async(std::launch::async, [&] { return open_duckdb_connection(held.input()); });
  ConnectionInput junk_input = held.input();
  junk_input.database = junk;
  slow_junk = std::async(std::launch::async, [&] { return open_duckdb_connection(junk_input); });
  // Both opens must be inside the hook before the other tasks start, otherwise those tasks could
  // get there first and the waiting would prove nothing.
  ASSERT_EQ(entered_held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(entered_junk.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  read_other = std::async(std::launch::async, [&]() -> Cell {
    auto lease = open_duckdb_connection(other.input());
    // Returns the error text as the cell, so that a failure shows up in the comparison with 7
    // below.
    if (!lease) return lease.error();
    return one_cell(*lease->connection(), "SELECT b FROM u");
  });
  // A conflicting mode is refused at once, while the first open is still pending, instead of
  // waiting for its outcome.
  other_mode = std::async(std::launch::async, [&] { return open_duckdb_connection(held.input(true)); });
  same_file = std::async(std::launch::async, [&] { return open_duckdb_connection(held.input()); });
  same_junk = std::async(std::launch::async, [&] { return open_duckdb_connection(junk_input); });
  // The three outcomes are sampled before let_go, since afterwards a stalled task would finish too
  // and look as if it had never waited.
  const bool other_done =
      read_other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool mode_done = other_mode.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Leases of the held file wait for its one open rather than opening it a second time.
  const bool same_waited = same_file.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
  let_go();
  EXPECT_TRUE(other_done);
  EXPECT_TRUE(mode_done);
  EXPECT_TRUE(same_waited);
  EXPECT_EQ(read_other.get(), Cell("7"));
  EXPECT_EQ(other_mode.get().error(),
            "This DuckDB file is already open with a different access mode. Close its other "
            "Tessary connections first.");
  // The junk file's open, let go too, fails on its own time: counted once it has.
  auto failed = slow_junk.get();
  auto waited = same_junk.get();
  {
    // Both leases live to the end of this block, so the count includes the held file exactly once.
    auto a = slow.get();
    auto b = same_file.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(one_cell(*b->connection(), "SELECT count(*) FROM t"), Cell("0"));
    EXPECT_EQ(duckdb_open_file_count(), before + 1);
  }
  // A failed open fails its waiters too and leaves nothing registered.
  ASSERT_FALSE(failed);
  ASSERT_FALSE(waited);
  // The waiter gets the very error of the open it waited for.
  EXPECT_EQ(waited.error(), failed.error());
  EXPECT_EQ(duckdb_open_file_count(), before);
}

TEST(DuckDbQueryJob, ModesLimitsAndRollback) {
  DuckFile f("CREATE TABLE t(id INTEGER)");
  // Gives each job a fresh cancellation flag, so no job can be affected by another's.
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  // A read of 1001 rows is cut to 1000 and still succeeds. The same excess in commit mode below is
  // an error and undoes the insert, because the user would otherwise have changes with only part
  // of their result.
  auto read = run_duckdb_query_job(f.input(), "SELECT * FROM range(1001)", tessary::wire::StatementMode::kRead, false, flag(), 60);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows.size(), 1000u);
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(run_duckdb_query_job(f.input(), "INSERT INTO t SELECT * FROM range(1001) RETURNING id",
                                 tessary::wire::StatementMode::kCommit, false, flag(), 60)
                .error(),
            "Result exceeded its limit; DuckDB changes rolled back.");
  // Rollback mode still reports how many rows the statement touched, although none of them stay.
  auto rolled = run_duckdb_query_job(f.input(), "INSERT INTO t VALUES (1)", tessary::wire::StatementMode::kRollback, false, flag(), 60);
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_EQ(rolled->affected_rows, std::optional<std::string>("1"));
  auto committed = run_duckdb_query_job(f.input(), "INSERT INTO t VALUES (2)", tessary::wire::StatementMode::kCommit, false, flag(), 60);
  ASSERT_TRUE(committed) << committed.error();
  auto count = run_duckdb_query_job(f.input(), "SELECT count(*) FROM t", tessary::wire::StatementMode::kRead, false, flag(), 60);
  ASSERT_TRUE(count);
  // Only the committed value 2 is left: the 1001 rows were rolled back with their oversized
  // result, and the value 1 by its mode.
  EXPECT_EQ(count->rows[0][0], Cell("1"));
  EXPECT_EQ(run_duckdb_query_job(f.input(true), "INSERT INTO t VALUES (3)", tessary::wire::StatementMode::kCommit, false, flag(), 60).error(),
            "This connection is read-only. Turn off Read-only in its connection settings before making changes.");
  // With the listing argument true the SQL may be empty; the result describes the database's
  // tables, the name being in the second column.
  auto listing = run_duckdb_query_job(f.input(), "", tessary::wire::StatementMode::kRead, true, flag(), 60);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->columns.size(), 5u);
  EXPECT_EQ(listing->rows[0][1], Cell("t"));
}

TEST(DuckDbQueryJob, CancelInterruptsTheRunningStatement) {
  DuckFile f;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The flag is captured by value, so the thread shares ownership and the flag outlives whichever
  // side finishes first.
  std::thread canceller([cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled->store(true);
  });
  // Ten billion rows keep the statement busy well past the 200 milliseconds after which the flag
  // is set.
  auto r = run_duckdb_query_job(f.input(), "SELECT count(*) FROM range(10000000000) a", tessary::wire::StatementMode::kRead, false,
                                cancelled, 600);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  // The interrupted statement, or the flag seen first.
  EXPECT_TRUE(r.error() == kRejected || r.error() == "DuckDB operation cancelled before commit.")
      << r.error();
  // Compared with zero and not a baseline, so a lease still held by an earlier test in the same
  // process would fail here too.
  EXPECT_EQ(duckdb_open_file_count(), 0u);
}

TEST(DuckDbSessionState, TransactionsFailuresAndDiscard) {
  DuckFile f("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  // The session takes over the lease, so the moved-from lease must not be used after this line.
  DuckDbSessionState s(std::move(*lease));
  // Counts over a separate connection, which sees committed rows only; asking the session itself
  // would also show its own pending changes. The input has to match the session's read-write mode.
  auto count = [&] {
    auto other = open_duckdb_connection(f.input());
    auto r = run(*other->connection(), "SELECT count(*) FROM t");
    return r ? r->rows[0][0] : Cell();
  };
  // Outside a transaction the statement is committed before the call returns, so the other
  // connection sees the row straight away.
  ASSERT_TRUE(s.statement("INSERT INTO t VALUES (1)", {}, false, false, 100, kNotCancelled));
  EXPECT_EQ(count(), Cell("1"));
  ASSERT_TRUE(s.control("BEGIN TRANSACTION", kNotCancelled));
  // The second flag is true only for this statement, the one between BEGIN and COMMIT. Its row
  // stays invisible to the other connection until the commit.
  ASSERT_TRUE(s.statement("INSERT INTO t VALUES (2)", {}, false, true, 100, kNotCancelled));
  EXPECT_EQ(count(), Cell("1"));
  ASSERT_TRUE(s.control("COMMIT", kNotCancelled));
  EXPECT_EQ(count(), Cell("2"));
  // Ten returned rows against a limit of three: the insert is rolled back, the session is
  // discarded, and the count stays at 2.
  auto over = s.statement("INSERT INTO t SELECT i FROM range(10, 20) r(i) RETURNING id", {}, false,
                          false, 3, kNotCancelled);
  EXPECT_EQ(over.error(), "Result exceeded its limit; DuckDB changes rolled back.");
  EXPECT_TRUE(s.discarded());
  EXPECT_EQ(count(), Cell("2"));
  // Once discarded, the session refuses even a harmless read.
  EXPECT_EQ(s.statement("SELECT 1", {}, true, false, 10, kNotCancelled).error(), "DuckDB session discarded.");
}

TEST(DuckDbStatements, PackedReadsKeepTheCapsAndTheCellTexts) {
  DuckFile f(
      "CREATE TABLE v(i BIGINT, d DECIMAL(10,2), t VARCHAR, b BLOB, ts TIMESTAMP);"
      "INSERT INTO v VALUES (-7, 3, 'é€😀', '\\x00\\xFF'::BLOB, TIMESTAMP '2024-01-01 10:00:00'),"
      "(NULL, NULL, '', ''::BLOB, NULL), (9223372036854775807, 2.5, NULL, NULL, TIMESTAMP '1999-12-31 23:59:59.5')");
  auto lease = open_duckdb_connection(f.input());
  ASSERT_TRUE(lease);
  auto& c = *lease->connection();
  // Builds an SQL expression, not the letters themselves, so DuckDB produces the megabytes and the
  // statement stays short.
  auto letters = [](size_t n) { return "repeat('a', " + std::to_string(n) + ")"; };
  // The byte sums sit right at the cap of 2097152. Two cells of 1048576 fill it exactly, so the
  // one-letter third row is dropped. In the NULL case 2097148 + 4 fills it too, which shows the
  // NULL costs four bytes. In the last case 100000 + 2000000 exceeds it, so only the first row
  // stays.
  const std::vector<tessary::testing::PackedReadCase> cases = {
      {"every kind, NULL beside empty text", "SELECT * FROM v ORDER BY i NULLS FIRST", 3, false},
      {"the row cap exactly", "SELECT i, 'v' || i FROM range(1000) r(i)", 1000, false},
      {"one row past the row cap", "SELECT i, 'v' || i FROM range(1001) r(i)", 1000, true},
      {"two rows filling the byte cap exactly",
       "SELECT " + letters(1048576) + " FROM range(2)", 2, false},
      {"one byte past the byte cap",
       "SELECT CASE WHEN i < 2 THEN " + letters(1048576) + " ELSE 'x' END FROM range(3) r(i) ORDER BY i", 2, true},
      {"a NULL counts four bytes toward the cap",
       "SELECT CASE WHEN i = 0 THEN " + letters(2097148) + " ELSE 'x' END, CASE WHEN i = 0 THEN NULL ELSE 'y' END "
       "FROM range(2) r(i) ORDER BY i", 1, true},
      {"a long cell kept, then a row dropped",
       "SELECT " + letters(100000) + " UNION ALL SELECT " + letters(2000000), 1, true},
  };
  // Runs the same statement with the same caps in either form, so that packing is the only
  // difference between the results.
  tessary::testing::expect_packed_reads(cases, [&](const std::string& sql, bool packed) {
    return run_duckdb_statement(c, sql, {}, 1000, 2097152, kNotCancelled, packed);
  });
  auto packed = run_duckdb_statement(c, "SELECT t, b, d FROM v ORDER BY i NULLS FIRST", {}, 1000, 2097152,
                                     kNotCancelled, true);
  ASSERT_TRUE(packed) << packed.error();
  // Packed results have to be unpacked before their rows can be compared cell by cell.
  tessary::wire::unpack_rows(*packed);
  // NULLS FIRST puts the row without an id first, then -7, then the largest BIGINT. Empty text and
  // an empty blob stay empty cells, distinct from the nullopts, and 3 and 2.5 are padded to the
  // column's two decimals.
  const std::vector<tessary::wire::Row> want = {
      {Cell(""), Cell(""), std::nullopt},
      {Cell("é€😀"), Cell("00ff"), Cell("3.00")},
      {std::nullopt, std::nullopt, Cell("2.50")},
  };
  EXPECT_EQ(packed->rows, want);
  // The packed path has to honour a flag that is already set, just as the plain one does.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(run_duckdb_statement(c, "SELECT 1", {}, 1, 100, cancelled, true).error(),
            "DuckDB operation cancelled before commit.");
}
