// DuckDB staged editing in the test process on real database files: the tables the context
// reader refuses, failures that roll the whole batch back, a reconnect before commit and a cancel
// that arrives before the transaction began.
#include <duckdb.h>
#include <gtest/gtest.h>

#include "sources/duckdb/duckdb_edit.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "support/duckdb_file.hpp"
#include "support/temp_dir.hpp"
#include "table_edits/edit_requests.hpp"
#include "table_edits/table_edits.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
using namespace tessary::table_edits;
namespace tt = tessary::testing;
using namespace tessary::testing::edits;
using wire::TableEditKind;

namespace {

// DuckDB's own error text is replaced by this fixed sentence, so the test compares it whole; the
// "error: " in front comes from outcome().
const std::string kRejected =
    "DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";

// dir has to stay declared before path: members are initialised in declaration order, path is
// built from dir, and the constructor body then creates the file at path.
struct DuckFile {
  tt::TempDir dir;
  std::string path = (dir / "edit.duckdb").string();
  explicit DuckFile(const std::string& setup) { tt::make_duckdb_file(path, setup); }
  wire::ConnectionInput input() const {
    wire::ConnectionInput in;
    in.source = wire::Source::kDuckdb;
    in.database = path;
    return in;
  }
  // Rows read through the connector's registry, as "a,b;c,d;".
  std::string rows(const std::string& sql) const {
    // Each call opens its own lease, and failures come back as "error: ..." text, so a failed read
    // shows up as a mismatch in the caller's comparison instead of needing a check there.
    auto lease = sources::open_duckdb_connection(input());
    if (!lease) return "error: " + lease.error();
    std::atomic<bool> cancelled{false};
    auto r = sources::execute_duckdb_statement(*lease->connection(), sql, {}, 100, 65536, cancelled);
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& row : r->rows) {
      // The comma goes before each cell except the first, so rows (1, 'a') and (2, 'b') give
      // "1,a;2,b;" and an empty result gives an empty string. A NULL cell reads the same as the
      // text NULL.
      for (std::size_t c = 0; c < row.size(); ++c) out += (c ? "," : "") + row[c].value_or("NULL");
      out += ";";
    }
    return out;
  }
};

}  // namespace

TEST(DuckdbEditContext, ReaderRefusesWhatItCannotEdit) {
  // Each refused object has one reason to be refused: the last three tables have a proper primary
  // key and fail on a column type, while loose and nullable_unique have plain types and fail on
  // the key.
  DuckFile f(
      "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR DEFAULT 'x', price DECIMAL(18,3), "
      "doubled INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL);"
      "CREATE VIEW item_names AS SELECT id, name FROM items;"
      "CREATE TABLE loose (a INTEGER, b VARCHAR);"
      "CREATE TABLE nullable_unique (a INTEGER UNIQUE, b VARCHAR);"
      "CREATE TABLE by_code (n INTEGER CHECK (n > 0), code VARCHAR NOT NULL UNIQUE);"
      "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
      "CREATE TABLE times (id INTEGER PRIMARY KEY, seen TIME);"
      "CREATE TABLE tagged (id INTEGER PRIMARY KEY, tags VARCHAR[]);");
  tt::LiveRegistry live;
  const std::string id = live.add(f.input(), {});
  auto context = [&](const std::string& table) { return table_edit_context(*live.registry, {id, "main", table}); };

  auto items = context("items");
  ASSERT_TRUE(items) << items.error();
  // The whole JSON is compared, so absent fields count too: price has no default and therefore no
  // defaultExpression. For the generated column that field carries the generating expression, as
  // DuckDB stores it with the cast to the column type.
  EXPECT_EQ(edit_context_to_json(*items),
            R"j({"eligible":true,"columns":[{"name":"id","dataType":"INTEGER","nullable":false,"generated":false,"identity":false},)j"
            R"j({"name":"name","dataType":"VARCHAR","nullable":true,"generated":false,"identity":false,"defaultExpression":"'x'"},)j"
            R"j({"name":"price","dataType":"DECIMAL(18,3)","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"doubled","dataType":"INTEGER","nullable":true,"generated":true,"identity":false,)j"
            R"j("defaultExpression":"CAST((id * 2) AS INTEGER)"}],"keyColumns":["id"]})j");
  auto by_code = context("by_code");
  ASSERT_TRUE(by_code) << by_code.error();
  // With no primary key, the NOT NULL UNIQUE column stands in as the key. nullable_unique differs
  // just in allowing NULL, which is enough to lose this, since a unique constraint lets several
  // NULL rows coexist.
  EXPECT_EQ(by_code->key_columns, std::vector<std::string>{"code"});
  EXPECT_FALSE(by_code->reason);

  struct {
    const char* table;
    const char* reason;
  } refused[] = {
      {"item_names", "view objects are read-only in staged row editing."},
      {"loose", "The table has no usable non-null primary or unique key."},
      {"nullable_unique", "The table has no usable non-null primary or unique key."},
      {"blobs", "Column data has an unsupported type BLOB; use SQL for this table."},
      {"times", "Column seen has an unsupported type TIME; use SQL for this table."},
      {"tagged", "Column tags has an unsupported type VARCHAR[]; use SQL for this table."},
  };
  // A refused table is still a successful read: the refusal travels in reason and makes eligible()
  // false. An error result is kept for cases such as the missing table below.
  for (const auto& c : refused) {
    auto r = context(c.table);
    ASSERT_TRUE(r) << c.table << ": " << r.error();
    EXPECT_EQ(r->reason, std::optional<std::string>(c.reason)) << c.table;
    EXPECT_FALSE(r->eligible()) << c.table;
  }
  // A preview of a refused table fails with the reason.
  auto preview = table_edit_preview(*live.registry, {id, "main", "loose", {}, false, std::nullopt});
  EXPECT_EQ(preview ? std::string("ok") : preview.error(), "The table has no usable non-null primary or unique key.");
  EXPECT_EQ(context("missing").error(), "DuckDB object no longer exists or is ambiguous.");
}

TEST(DuckdbEditApply, FailuresRollBackTheWholeBatch) {
  DuckFile f("CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR); INSERT INTO t VALUES (1, 'a'), (2, 'b');");
  tt::LiveRegistry live;
  const std::string id = live.add(f.input(), {});
  const std::string before = "1,a;2,b;";
  // The three batches share one registered connection, so the last one succeeding also shows that
  // the two failures left nothing behind that blocks later edits.
  auto apply = [&](std::vector<wire::TableEditChange> changes) {
    return outcome(table_edit_apply(*live.registry, apply_request(id, "main", "t", std::move(changes))));
  };
  // A valid update at index 0 of both failing batches. If it survived either of them, row 1 would
  // read "1,z" instead of "1,a".
  auto first = change(TableEditKind::kUpdate, row({{"id", "1"}, {"s", "a"}}), row({{"s", "z"}}));

  // A row another connection deleted after the preview.
  EXPECT_EQ(apply({first, change(TableEditKind::kDelete, row({{"id", "3"}, {"s", "c"}}), {})}),
            R"j({"status":"conflict","affectedRows":"0","message":"The original row no longer exists or cannot be identified uniquely.","changeIndex":1})j");
  EXPECT_EQ(f.rows("SELECT * FROM t ORDER BY id"), before);
  // DuckDB refuses the second statement: the command fails and the first change is undone.
  EXPECT_EQ(apply({first, change(TableEditKind::kInsert, std::nullopt, row({{"id", "2"}, {"s", "dup"}}))}),
            "error: " + kRejected);
  EXPECT_EQ(f.rows("SELECT * FROM t ORDER BY id"), before);

  // One insert and one delete add up to 2 affected rows. The insert also shows that a null cell is
  // stored as SQL NULL and not as empty text.
  EXPECT_EQ(apply({change(TableEditKind::kInsert, std::nullopt, row({{"id", "3"}, {"s", std::nullopt}})),
                   change(TableEditKind::kDelete, row({{"id", "2"}, {"s", "b"}}), {})}),
            R"j({"status":"applied","affectedRows":"2"})j");
  EXPECT_EQ(f.rows("SELECT * FROM t ORDER BY id"), "1,a;3,NULL;");
}

TEST(DuckdbEditApply, ReconnectBeforeCommitAndCancelBeforeBegin) {
  DuckFile f("CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR); INSERT INTO t VALUES (1, 'a');");
  tt::LiveRegistry live;
  const std::string id = live.add(f.input(), {});
  // The request is used three times with the original s = 'a', so the last apply can succeed only
  // if the first two left the row as it was.
  auto request = apply_request(id, "main", "t",
                               {change(TableEditKind::kUpdate, row({{"id", "1"}, {"s", "a"}}), row({{"s", "late"}}))});

  // Every statement ran; the connection is replaced while the job waits to commit.
  engines::duckdb::test_hooks::set_before_duckdb_ready([&] { live.replace(id, f.input()); });
  auto changed = table_edit_apply(*live.registry, request);
  engines::duckdb::test_hooks::set_before_duckdb_ready(nullptr);
  EXPECT_EQ(outcome(changed), "error: Connection changed before commit; no changes were applied.");
  EXPECT_EQ(f.rows("SELECT s FROM t"), "a;");

  // A cancel seen before BEGIN is answered as it is: there is no transaction to roll back, so
  // the outcome is not an unconfirmed rollback.
  {
    auto lease = sources::open_duckdb_connection(f.input());
    ASSERT_TRUE(lease) << lease.error();
    std::atomic<bool> cancelled{true};
    sources::DuckDbCommitGate gate;
    // The engine function is called directly because this case needs a cancel flag that is already
    // true on entry, and the table_edit_apply calls here pass none.
    EXPECT_EQ(outcome(engines::duckdb::apply_duckdb_table_edits(*lease->connection(), request, cancelled, gate)),
              "error: DuckDB operation cancelled before commit.");
  }
  // The same id and request now go through, on the connection that the hook put in place of the
  // first one.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, request)), R"j({"status":"applied","affectedRows":"1"})j");
  EXPECT_EQ(f.rows("SELECT s FROM t"), "late;");
}
