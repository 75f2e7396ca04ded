// PostgreSQL staged editing in the test process against the test server: contexts, previews,
// the apply's outcomes (other sessions holding or changing rows, a backend killed before COMMIT)
// and cell edits of a query result through its relation oid.
#include <gtest/gtest.h>

#include "sources/postgres/fresh_database.hpp"
#include "sources/postgres/postgres_edit.hpp"
#include "sources/postgres/transactions.hpp"
#include "table_edits/edit_requests.hpp"
#include "table_edits/table_edits.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
using namespace tessary::table_edits;
namespace tt = tessary::testing;
using namespace tessary::testing::edits;
using wire::TableEditKind;

namespace {

// Copies the fields a preview shares with an apply, so one request drives both calls. The braces
// fill the target by position, so the order here must follow the declaration of
// wire::TableEditRequest. partial_original and relation_oid travel along, which lets the cell edit
// test change them on the apply request and see the effect in the preview too.
wire::TableEditRequest preview_request(const wire::TableEditApplyRequest& a) {
  return {a.connection_id, a.schema, a.table, a.changes, a.partial_original, a.relation_oid};
}

// Builds the expected sentence with the product's own formatter from an error that carries just a
// SQLSTATE and the filler message "x". A test using it pins the code, not the server's wording or
// locale.
std::string rejected(const std::string& sqlstate) {
  return postgres::postgres_error_message(postgres::PgError{postgres::PgServerError{sqlstate, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "", false, std::nullopt});
}

// Clears both process-wide hooks when the test's scope ends, including the early return of a
// failed ASSERT. Without it a lambda that captured a test's locals by reference could run in a
// later test, after those locals are gone.
struct Hooks {
  ~Hooks() {
    engines::postgres::test_hooks::set_before_postgres_commit(nullptr);
    test_hooks::set_after_context_read(nullptr);
  }
};

}  // namespace

TEST(PostgresEditContext, ContextPreviewAndAReconnectDuringTheRead) {
  tt::FreshDatabase db;
  // items mixes a default, a stored generated column and an identity column; the other three
  // objects are each ineligible for a different reason.
  db.exec(
      "CREATE TABLE items (id int PRIMARY KEY, b text, a int DEFAULT 0, g int GENERATED ALWAYS AS (a * 2) STORED,"
      " n bigint GENERATED ALWAYS AS IDENTITY);"
      "CREATE VIEW items_v AS SELECT * FROM items;"
      "CREATE TABLE shapes (id int PRIMARY KEY, p point);"
      "CREATE TABLE loose (u int UNIQUE, v text);");
  tt::LiveRegistry live;
  auto id = live.add(db.input(), {});
  Hooks hooks;
  // An eligible table gives no reason, while a failed read comes back with the "error: " prefix,
  // so a failure cannot pass for an ineligibility reason.
  auto reason_of = [&](const std::string& table) -> std::optional<std::string> {
    auto r = table_edit_context(*live.registry, {id, "public", table});
    return r ? r->reason : "error: " + r.error();
  };
  auto items = table_edit_context(*live.registry, {id, "public", "items"});
  ASSERT_TRUE(items) << items.error();
  // Comparing the whole JSON also pins what is left out: no reason for an eligible table, and no
  // defaultExpression for b or n. The expression of g arrives as its defaultExpression, with
  // generated set to true.
  EXPECT_EQ(edit_context_to_json(*items),
            R"j({"eligible":true,"columns":[{"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":false},)j"
            R"j({"name":"b","dataType":"text","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"a","dataType":"integer","nullable":true,"generated":false,"identity":false,"defaultExpression":"0"},)j"
            R"j({"name":"g","dataType":"integer","nullable":true,"generated":true,"identity":false,"defaultExpression":"(a * 2)"},)j"
            R"j({"name":"n","dataType":"bigint","nullable":false,"generated":false,"identity":true}],"keyColumns":["id"]})j");
  EXPECT_EQ(reason_of("items_v"),
            "view objects are read-only in staged row editing.");
  EXPECT_EQ(reason_of("shapes"),
            "Column p has an unsupported type point; use SQL for this table.");
  // u is UNIQUE but nullable, and PostgreSQL lets such a column hold several NULLs, so it cannot
  // identify one row.
  EXPECT_EQ(reason_of("loose"),
            "The table has no usable non-null primary or unique key.");
  // The name is matched with its exact case; it is not folded to items as an unquoted name in SQL
  // would be.
  EXPECT_EQ(table_edit_context(*live.registry, {id, "public", "Items"}).error(),
            "The selected PostgreSQL object was not found in the live database.");
  // 64 ASCII characters are 64 bytes, one past the limit, and the answer is the length sentence,
  // not the "not found" one.
  EXPECT_EQ(table_edit_context(*live.registry, {id, std::string(64, 's'), "items"}).error(),
            "PostgreSQL identifiers are limited to 63 UTF-8 bytes.");

  // Updating b and a sets a first; the WHERE continues from $3.
  auto update = apply_request(
      id, "public", "items",
      {change(TableEditKind::kUpdate, row({{"id", "1"}, {"b", "x"}, {"a", "1"}, {"g", "2"}, {"n", "1"}}),
              row({{"b", "y"}, {"a", "5"}}))});
  auto preview = table_edit_preview(*live.registry, preview_request(update));
  ASSERT_TRUE(preview) << preview.error();
  // IS NOT DISTINCT FROM lets a NULL in the original match a NULL in the row, which = would not.
  // The generated g and the identity n are compared as well, although the update does not set
  // them.
  EXPECT_EQ(preview->statements[0].sql,
            R"j(UPDATE "public"."items" SET "a" = CAST($1::text AS integer), "b" = CAST($2::text AS text) WHERE "id" IS NOT DISTINCT FROM CAST($3::text AS integer) AND "b" IS NOT DISTINCT FROM CAST($4::text AS text) AND "a" IS NOT DISTINCT FROM CAST($5::text AS integer) AND "g" IS NOT DISTINCT FROM CAST($6::text AS integer) AND "n" IS NOT DISTINCT FROM CAST($7::text AS bigint))j");
  EXPECT_EQ(preview->statements[0].parameters,
            (std::vector<std::optional<std::string>>{"5", "y", "1", "x", "1", "2", "1"}));

  // A reconnect while the context is read: the read succeeded, the answer is refused.
  test_hooks::set_after_context_read([&] { live.replace(id, db.input()); });
  // The replacement uses the same connection input under the same id, so the refusal comes from
  // the replacement itself, not from different settings.
  EXPECT_EQ(table_edit_context(*live.registry, {id, "public", "items"}).error(),
            "The connection changed while loading edit metadata. Refresh and retry.");
  // The hook is still installed and fires again during the preview's own read.
  EXPECT_EQ(table_edit_preview(*live.registry, preview_request(update)).error(),
            "The connection changed while preparing the edit preview. Refresh and retry.");
}

TEST(PostgresEditApply, AppliedConflictLockTimeoutAndQuotedNames) {
  tt::FreshDatabase db;
  db.exec(
      "CREATE TABLE t (id int PRIMARY KEY, v text);"
      "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "CREATE TABLE \"odd\"\"name\" (id int PRIMARY KEY, doc json, x xml, j jsonb);"
      "INSERT INTO \"odd\"\"name\" VALUES (1, '{\"k\": 1}', '<a>1</a>', '{\"k\": 2}');");
  tt::LiveRegistry live;
  auto id = live.add(db.input(), {});
  // The original carries both columns, so a changed v is enough to make an update miss its row.
  auto upd = [](const char* key, const char* from, const char* to) {
    return change(TableEditKind::kUpdate, row({{"id", key}, {"v", from}}), row({{"v", to}}));
  };
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, "public", "t", {upd("1", "a", "A"), upd("2", "b", "B"),
                                                                             upd("3", "c", "C")}))),
            R"j({"status":"applied","affectedRows":"3"})j");

  // Another session changed row 3: conflict there, and the update of row 1 does not stay.
  db.exec("UPDATE t SET v = 'elsewhere' WHERE id = 3");
  // changeIndex counts from 0, so 1 is the update of row 3.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, "public", "t", {upd("1", "A", "one"), upd("3", "C", "three")}))),
            R"j({"status":"conflict","affectedRows":"0","message":"The row changed since it was loaded; refresh before applying edits.","changeIndex":1})j");
  auto check = tt::pg_connect(db.input());
  // check is a separate session and sees committed data: row 1 still holds 'A', not 'one', which
  // shows that the first update was rolled back.
  EXPECT_EQ(tt::pg_scalar(*check, "SELECT string_agg(v, ',' ORDER BY id) FROM t"), "A,B,elsewhere");

  // A row lock held until the apply has answered outlasts the 2-second lock time-out.
  auto holder = tt::pg_connect(db.input());
  ASSERT_TRUE(holder->execute_batch("BEGIN; SELECT * FROM t WHERE id = 2 FOR UPDATE;"));
  // The result is kept and compared after the ROLLBACK below, so the holder's transaction is
  // closed before the outcome is checked.
  auto locked = table_edit_apply(*live.registry, apply_request(id, "public", "t", {upd("2", "B", "bee")}));
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  // 55P03 is PostgreSQL's lock_not_available. The expected outcome has no changeIndex, unlike the
  // conflict above.
  EXPECT_EQ(outcome(locked), R"j({"status":"failed","affectedRows":"0","message":")j" + rejected("55P03") + "\"}");

  // json and xml have no equality operator; their rows still match through their text.
  auto odd = apply_request(
      id, "public", "odd\"name",
      {change(TableEditKind::kUpdate, row({{"id", "1"}, {"doc", "{\"k\": 1}"}, {"x", "<a>1</a>"}, {"j", "{\"k\": 2}"}}),
              row({{"doc", "[1]"}, {"x", "<b/>"}}))});
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, odd)), R"j({"status":"applied","affectedRows":"1"})j");
  // The json type keeps its input text, so doc reads back exactly as staged. j was part of the
  // original but not of the new values.
  EXPECT_EQ(tt::pg_scalar(*check, "SELECT doc::text || x::text FROM \"odd\"\"name\""), "[1]<b/>");
}

TEST(PostgresEditApply, BackendKilledBeforeCommitIsUnknownAndNothingIsResent) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'a');");
  tt::LiveRegistry live;
  auto id = live.add(db.input(), {});
  Hooks hooks;
  int commits = 0;
  // The hook receives the pid of the backend that runs the apply and ends it through a second
  // connection, while the edit's transaction is still open.
  engines::postgres::test_hooks::set_before_postgres_commit([&](int pid) {
    ++commits;
    auto admin = tt::pg_connect(db.admin_input());
    (void)admin->query("SELECT pg_terminate_backend($1::int)", std::vector<std::optional<std::string>>{std::to_string(pid)});
  });
  auto r = table_edit_apply(*live.registry, apply_request(id, "public", "t", {change(TableEditKind::kUpdate, row({{"id", "1"}, {"v", "a"}}),
                                                                           row({{"v", "b"}}))}));
  // A connection lost around COMMIT does not tell the client whether the server committed, so the
  // outcome is unknown rather than failed, even though this test knows that nothing was committed.
  EXPECT_EQ(outcome(r),
            R"j({"status":"unknown","affectedRows":"0","message":"The PostgreSQL commit outcome is unknown (Database connection interrupted or query could not complete.). Verify the database before retrying."})j");
  // A second attempt to commit would run the hook again and raise the count to 2.
  EXPECT_EQ(commits, 1);
  auto check = tt::pg_connect(db.input());
  EXPECT_EQ(tt::pg_scalar(*check, "SELECT v FROM t"), "a");
}

TEST(PostgresEditApply, CellEditsOfAQueryResultCheckTheRelation) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE flags (id int PRIMARY KEY, on_ boolean, note text); INSERT INTO flags VALUES (1, true, 'n');");
  tt::LiveRegistry live;
  auto id = live.add(db.input(), {});
  auto check = tt::pg_connect(db.input());
  const std::string oid = tt::pg_scalar(*check, "SELECT 'public.flags'::regclass::oid::text");
  // The original names id and on_ but not note, as a query result may hold just some of a table's
  // columns; partial_original below declares that.
  auto cell = apply_request(id, "public", "flags", {change(TableEditKind::kUpdate, row({{"id", "1"}, {"on_", "t"}}),
                                                 row({{"on_", "false"}}))});
  cell.partial_original = true;
  // relation_oid is not set yet, so there is nothing to tie the result to a table, and the preview
  // is refused.
  EXPECT_EQ(table_edit_preview(*live.registry, preview_request(cell)).error(),
            "Run the query again before editing its result.");
  cell.relation_oid = static_cast<std::uint32_t>(std::stoul(oid));
  auto preview = table_edit_preview(*live.registry, preview_request(cell));
  ASSERT_TRUE(preview) << preview.error();
  // For a partial original the WHERE holds just the key, and plain = suffices because a primary
  // key is not null. The original's on_ value does not appear in the statement.
  EXPECT_EQ(preview->statements[0].sql,
            R"j(UPDATE "public"."flags" SET "on_" = CAST($1::text AS boolean) WHERE "id" = CAST($2::text AS integer))j");
  // The original's "t" matches the row's "true" for a boolean column.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, cell)), R"j({"status":"applied","affectedRows":"1"})j");

  // The oid follows the renamed table, so the new flags has the same name but a different oid than
  // the one in the request.
  db.exec("ALTER TABLE flags RENAME TO flags_old; CREATE TABLE flags (id int PRIMARY KEY, on_ boolean);");
  EXPECT_EQ(table_edit_preview(*live.registry, preview_request(cell)).error(),
            "The table changed after the query ran. Run it again before editing.");
  // The preview reports this as an error and the apply as a failed outcome with the same sentence.
  // The new table is empty, so a lookup of the row would have ended in a conflict instead.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, cell)),
            R"j({"status":"failed","affectedRows":"0","message":"The table changed after the query ran. Run it again before editing."})j");
}
