// SQLite staged editing in the test process on real database files: the context rules as the
// reader applies them, the apply's outcomes, the lock gate and an outcome that arrives after the
// command's deadline.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/clock.hpp"
#include "sqlite/sqlite.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"
#include "sources/sqlite/sqlite_edit.hpp"
#include "table_edits/edit_requests.hpp"
#include "table_edits/table_edits.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
using namespace tessary::table_edits;
namespace tt = tessary::testing;
using namespace tessary::testing::edits;
using wire::TableEditKind;

namespace {

struct SqliteFile {
  tt::TempDir dir;
  std::filesystem::path file = dir.path() / "edit.sqlite";
  explicit SqliteFile(const std::string& sql) {
    auto db = sqlite::Database::open(file.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    if (!db || !db->exec(sql)) throw std::runtime_error("fixture: " + sql);
  }
  wire::ConnectionInput input() const {
    wire::ConnectionInput in;
    in.source = wire::Source::kSqlite;
    in.database = file.string();
    return in;
  }
  std::string rows(const std::string& sql) const {
    auto db = sqlite::Database::open(file.string(), sqlite::open_flags::kReadOnly);
    auto st = db->prepare(sql);
    std::string out;
    while (*st->step()) {
      for (int c = 0; c < st->column_count(); ++c) {
        out += (c ? "," : "") + (st->column_is_null(c) ? std::string("NULL") : st->column_text(c));
      }
      out += ";";
    }
    return out;
  }
};

std::string context_json(tt::LiveRegistry& live, const std::string& id, const std::string& schema,
                         const std::string& table) {
  auto c = table_edit_context(*live.registry, {id, schema, table});
  return c ? edit_context_to_json(*c) : "error: " + c.error();
}

}  // namespace

TEST(SqliteEditContext, ReaderRules) {
  SqliteFile f(
      "CREATE TABLE a (id INTEGER PRIMARY KEY, name VARCHAR(20) DEFAULT 'x', odd '  ');"
      "CREATE TABLE b (id INT PRIMARY KEY, v TEXT);"
      "CREATE TABLE c (x TEXT NOT NULL, y TEXT NOT NULL, UNIQUE (y), PRIMARY KEY (x, y)) WITHOUT ROWID;"
      "CREATE TABLE d (k TEXT NOT NULL, z TEXT NOT NULL); CREATE UNIQUE INDEX d_part ON d (k) WHERE k > '';"
      "CREATE UNIQUE INDEX d_expr ON d (lower(z));"
      "CREATE TABLE e (id INTEGER PRIMARY KEY, pic BLOB);"
      "CREATE VIEW v AS SELECT id FROM a;");
  tt::LiveRegistry live;
  auto id = live.add(f.input(), {});
  EXPECT_EQ(context_json(live, id, "main", "a"),
            R"j({"eligible":false,"reason":"Column odd has an unsupported type unknown; use SQL for this table.",)j"
            R"j("columns":[{"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":true},)j"
            R"j({"name":"name","dataType":"varchar(20)","nullable":true,"generated":false,"identity":false,"defaultExpression":"'x'"},)j"
            R"j({"name":"odd","dataType":"unknown","nullable":true,"generated":false,"identity":false}],"keyColumns":["id"]})j");
  // INT PRIMARY KEY is not the row identifier: nullable (SQLite allows NULL there), so no key.
  EXPECT_EQ(context_json(live, id, "MAIN", "b"),
            R"j({"eligible":false,"reason":"The table has no usable non-null primary or unique key.",)j"
            R"j("columns":[{"name":"id","dataType":"int","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"v","dataType":"text","nullable":true,"generated":false,"identity":false}],"keyColumns":[]})j");
  auto reason_of = [&](const std::string& table) -> std::optional<std::string> {
    auto r = table_edit_context(*live.registry, {id, "main", table});
    return r ? r->reason : "error: " + r.error();
  };
  auto c = table_edit_context(*live.registry, {id, "main", "c"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->key_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(c->columns[0].identity);
  // A partial unique index and an expression index are not keys.
  EXPECT_EQ(reason_of("d"),
            "The table has no usable non-null primary or unique key.");
  EXPECT_EQ(reason_of("e"),
            "Column pic has an unsupported type blob; use SQL for this table.");
  EXPECT_EQ(reason_of("v"),
            "view objects are read-only in staged row editing.");
  EXPECT_EQ(reason_of("sqlite_schema"),
            "internal objects are read-only in staged row editing.");
  EXPECT_EQ(table_edit_context(*live.registry, {id, "temp", "a"}).error(),
            "SQLite staged editing currently supports only the main schema.");
  EXPECT_EQ(table_edit_context(*live.registry, {id, "main", "missing"}).error(),
            "The selected SQLite object was not found in the live database.");
}

TEST(SqliteEditApply, OutcomesLeaveTheFileAsTheyFoundItUnlessApplied) {
  SqliteFile f(
      "PRAGMA foreign_keys=ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, n INTEGER, s TEXT, p INTEGER REFERENCES parent(id));"
      "INSERT INTO parent VALUES (1); INSERT INTO t VALUES (1, 1.0, 10, 'a', 1), (2, 2.5, NULL, 'b', NULL);");
  tt::LiveRegistry live;
  auto id = live.add(f.input(), {});
  const std::string before = f.rows("SELECT * FROM t ORDER BY id");
  auto one = row({{"id", "1"}, {"r", "1"}, {"n", "10"}, {"s", "a"}, {"p", "1"}});
  auto two = row({{"id", "2"}, {"r", "2.5"}, {"n", std::nullopt}, {"s", "b"}, {"p", std::nullopt}});

  // The second change's original no longer matches: conflict there, the first change undone.
  auto stale = row({{"id", "2"}, {"r", "2.5"}, {"n", "0"}, {"s", "b"}, {"p", std::nullopt}});
  EXPECT_EQ(outcome(table_edit_apply(*live.registry,
                                     apply_request(id, "main", "t", {change(TableEditKind::kUpdate, one, row({{"s", "z"}})),
                                                             change(TableEditKind::kDelete, stale, {})}))),
            R"j({"status":"conflict","affectedRows":"0","message":"The row changed since it was loaded; refresh before applying edits.","changeIndex":1})j");
  EXPECT_EQ(f.rows("SELECT * FROM t ORDER BY id"), before);

  EXPECT_EQ(outcome(table_edit_apply(*live.registry,
                                     apply_request(id, "main", "t", {change(TableEditKind::kUpdate, one, row({{"s", "z"}})),
                                                             change(TableEditKind::kInsert, std::nullopt,
                                                                    row({{"s", "c"}, {"p", "9"}}))}))),
            R"j({"status":"failed","affectedRows":"0","message":"SQLite rejected the edit operation (787). Check permissions, constraints or locks.","changeIndex":1})j");
  EXPECT_EQ(f.rows("SELECT * FROM t ORDER BY id"), before);

  auto gone = row({{"id", "3"}, {"r", "1"}, {"n", "1"}, {"s", "x"}, {"p", std::nullopt}});
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, "main", "t", {change(TableEditKind::kDelete, gone, {})}))),
            R"j({"status":"conflict","affectedRows":"0","message":"The original row no longer exists.","changeIndex":0})j");

  // Rows read back as the browse shows them (1.0 as 1, NULLs) are originals that match.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry,
                                     apply_request(id, "main", "t", {change(TableEditKind::kUpdate, one, row({{"s", "z"}})),
                                                             change(TableEditKind::kDelete, two, {}),
                                                             change(TableEditKind::kInsert, std::nullopt, {})}))),
            R"j({"status":"applied","affectedRows":"3"})j");
  EXPECT_EQ(f.rows("SELECT id, s FROM t ORDER BY id"), "1,z;2,NULL;");
}

TEST(SqliteEditApply, RefusedGateRollsBackWithoutAChangeIndex) {
  SqliteFile f("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a');");
  auto request = apply_request("c", "main", "t", {change(TableEditKind::kUpdate, row({{"id", "1"}, {"s", "a"}}), row({{"s", "b"}}))});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  bool asked = false;
  auto refused = engines::sqlite::apply_sqlite_table_edits(f.input(), request, [&] { return asked = true, false; }, cancel);
  EXPECT_TRUE(asked);
  EXPECT_EQ(outcome(refused),
            R"j({"status":"failed","affectedRows":"0","message":"The connection changed before the edit rows were locked. Refresh and retry."})j");
  EXPECT_EQ(f.rows("SELECT s FROM t"), "a;");
  EXPECT_EQ(outcome(engines::sqlite::apply_sqlite_table_edits(f.input(), request, [] { return true; }, cancel)),
            R"j({"status":"applied","affectedRows":"1"})j");
}

TEST(SqliteEditApply, AnOutcomeAfterTheDeadlineIsStillAnswered) {
  SqliteFile f("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a');");
  tt::LiveRegistry live;
  auto id = live.add(f.input(), {});
  // The worker has passed its last check; the clock then runs 1,000 times faster until the
  // command has given up on it (its 15 seconds passed), and only then does it commit.
  engines::sqlite::test_hooks::set_before_sqlite_commit([](const std::function<bool()>& cancelled) {
    runtime::test_clock::set_speed(1000);
    while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  auto r = table_edit_apply(*live.registry, apply_request(id, "main", "t", {change(TableEditKind::kUpdate, row({{"id", "1"}, {"s", "a"}}),
                                                                           row({{"s", "late"}}))}));
  engines::sqlite::test_hooks::set_before_sqlite_commit(nullptr);
  runtime::test_clock::set_speed(1);
  EXPECT_EQ(outcome(r), R"j({"status":"applied","affectedRows":"1"})j");
  EXPECT_EQ(f.rows("SELECT s FROM t"), "late;");
}

namespace sqlite_numbers {

// One staged insert of `column` = `text` (row id `id`).
wire::TableEditApplyRequest insert_one(const std::string& id, int row_id, const std::string& column, const std::string& text) {
  return apply_request(id, "main", "t",
                       {change(TableEditKind::kInsert, std::nullopt, row({{"id", std::to_string(row_id)}, {column, text}}))});
}

// The cell as the sqlite3 shell reads it: its storage class and its exact value (a real as the
// shell's JSON number of 20 significant digits, a text as hexadecimal bytes).
nlohmann::json stored(const std::filesystem::path& file, int row_id, const std::string& column) {
  const std::string c = "\"" + column + "\"";
  auto rows = tt::sqlite3_rows(file.string(), "SELECT typeof(" + c + ") AS type, CASE typeof(" + c + ") WHEN 'real' THEN " + c + " WHEN 'text' THEN hex(" + c +
                                                  ") ELSE quote(" + c + ") END AS cell FROM t WHERE id = " +
                                                  std::to_string(row_id));
  return rows.empty() ? nlohmann::json() : rows[0];
}

std::string hex_of(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

const std::string kIntegerRange =
    " to an integer outside SQLite's 64-bit range (-9223372036854775808 to 9223372036854775807).";
const std::string kOverflow = " to a number beyond the range of an SQLite real; it would be stored as infinity.";
const std::string kUnderflow = " to a nonzero number too small for an SQLite real; it would be stored as 0.";

}  // namespace sqlite_numbers

// The hard values of round_trip_values.json through a staged insert, read back by the sqlite3
// shell (typeof and the exact cell): integers at the 64-bit limits stay integers, doubles keep
// their nearest double (0.1, 1e23, 5e-324, the largest), texts keep every byte (NUL too); an integer
// text past the limits (which SQLite would store as an inexact real), a number that overflows to
// infinity or underflows to 0, and a 38-digit decimal in a DECIMAL column are refused naming the
// column, and nothing is stored.
TEST(SqliteEditApply, NumbersAColumnCannotHoldAreRefusedAndEveryOtherValueKept) {
  using namespace sqlite_numbers;
  SqliteFile f("CREATE TABLE t (id INT PRIMARY KEY NOT NULL, n INTEGER, r REAL, d DECIMAL(38,0), s TEXT);");
  tt::LiveRegistry live;
  auto id = live.add(f.input(), {});
  int next = 1;
  auto refused_with = [&](const std::string& column, const std::string& text, const std::string& tail) {
    const int k = next++;
    EXPECT_EQ(outcome(table_edit_apply(*live.registry, insert_one(id, k, column, text))),
              R"j({"status":"failed","affectedRows":"0","message":"Change 0 cannot set column )j" + column + tail +
                  R"j(","changeIndex":0})j")
        << column << " = " << text;
    EXPECT_TRUE(stored(f.file, k, column).is_null()) << column << " = " << text;
  };
  auto kept = [&](const std::string& column, const std::string& text) {
    const int k = next++;
    EXPECT_EQ(outcome(table_edit_apply(*live.registry, insert_one(id, k, column, text))), R"j({"status":"applied","affectedRows":"1"})j")
        << column << " = " << text.substr(0, 40);
    return stored(f.file, k, column);
  };

  for (const auto& v : tt::round_trip_values("integer")) {
    if (!v.fits) {
      refused_with("n", v.text, kIntegerRange);
      continue;
    }
    EXPECT_EQ(kept("n", v.text).dump(), nlohmann::json({{"type", "integer"}, {"cell", v.text}}).dump()) << v.name;
  }
  for (const auto& v : tt::round_trip_values("real")) {
    if (!v.fits) {
      refused_with("r", v.text, v.text == "1e-400" ? kUnderflow : kOverflow);
      continue;
    }
    const auto cell = kept("r", v.text);
    EXPECT_EQ(cell.value("type", ""), "real") << v.name;
    const double want = std::strtod(v.text.c_str(), nullptr);
    const double got = cell.contains("cell") && cell["cell"].is_number() ? cell["cell"].get<double>() : -1;
    // SQLite stores an integral real as an integer on disk, so -0.0 reads back as 0.0: equal.
    EXPECT_TRUE(got == want) << v.name << ": " << cell.dump();
  }
  for (const auto& v : tt::round_trip_values("decimal")) refused_with("d", v.text, kIntegerRange);
  for (const auto& v : tt::round_trip_values("text")) {
    EXPECT_EQ(kept("s", v.text).dump(), nlohmann::json({{"type", "text"}, {"cell", hex_of(v.text)}}).dump()) << v.name;
  }
  // The same numbers as text of a TEXT column stay as given.
  EXPECT_EQ(kept("s", "9223372036854775808").dump(), nlohmann::json({{"type", "text"}, {"cell", hex_of("9223372036854775808")}}).dump());
  // An update is judged as an insert is, by the column it sets.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry,
                                     apply_request(id, "main", "t", {change(TableEditKind::kUpdate,
                                                                            row({{"id", "1"}, {"n", "9223372036854775807"}, {"r", std::nullopt},
                                                                                 {"d", std::nullopt}, {"s", std::nullopt}}),
                                                                            row({{"r", "1e400"}}))}))),
            R"j({"status":"failed","affectedRows":"0","message":"Change 0 cannot set column r)j" + kOverflow + R"j(","changeIndex":0})j");
}

// A row whose REAL holds +Inf or -Inf (shown and staged as inf and -inf) is edited like any other,
// and inf and -inf set the infinities themselves.
TEST(SqliteEditApply, RowsHoldingInfinitiesAreEdited) {
  using namespace sqlite_numbers;
  SqliteFile f("CREATE TABLE t (id INT PRIMARY KEY NOT NULL, r REAL, s TEXT); INSERT INTO t VALUES (1, 9e999, 'a'), (2, -9e999, 'b'), (3, 1.5, 'c');");
  tt::LiveRegistry live;
  auto id = live.add(f.input(), {});
  EXPECT_EQ(outcome(table_edit_apply(
                *live.registry,
                apply_request(id, "main", "t",
                              {change(TableEditKind::kUpdate, row({{"id", "1"}, {"r", "inf"}, {"s", "a"}}), row({{"s", "x"}})),
                               change(TableEditKind::kUpdate, row({{"id", "2"}, {"r", "-inf"}, {"s", "b"}}), row({{"s", "y"}})),
                               change(TableEditKind::kUpdate, row({{"id", "3"}, {"r", "1.5"}, {"s", "c"}}), row({{"r", "-inf"}}))}))),
            R"j({"status":"applied","affectedRows":"3"})j");
  EXPECT_EQ(tt::sqlite3_rows(f.file.string(), "SELECT id, typeof(r) AS type, quote(r) AS r, s FROM t ORDER BY id"),
            nlohmann::json::parse(R"j([{"id":1,"type":"real","r":"Inf","s":"x"},{"id":2,"type":"real","r":"-Inf","s":"y"},)j"
                                  R"j({"id":3,"type":"real","r":"-Inf","s":"c"}])j"));
  EXPECT_EQ(outcome(table_edit_apply(*live.registry,
                                     apply_request(id, "main", "t", {change(TableEditKind::kDelete, row({{"id", "3"}, {"r", "-inf"}, {"s", "c"}}), {})}))),
            R"j({"status":"applied","affectedRows":"1"})j");
}
