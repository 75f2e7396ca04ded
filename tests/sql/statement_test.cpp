// Statements beside queries: their kinds, the facts the write classifiers read (WHERE present,
// ALTER operations that drop, the generic DROP), constraints as printed, and CREATE TABLE
// statements stored by SQLite and DuckDB printed back to DDL that the engines accept.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/sql.hpp"
#include "sql/text_util.hpp"

using namespace tessary::sql;

namespace {

// A parse error is recorded as a failure and gives an empty vector, so the caller goes on. Callers
// therefore check the size first or use at(0), which throws on an empty vector instead of reading
// past its end.
std::vector<Statement> parse_ok(Dialect d, const std::string& sql) {
  auto r = parse_statements(sql, d);
  EXPECT_TRUE(r) << dialect_name(d) << ": " << sql << "\n" << (r ? "" : r.error().message);
  return r ? std::move(*r) : std::vector<Statement>{};
}

// Returns a copy of the one statement as a T, since the parsed vector dies with this function.
// With another count or another kind the failure is recorded and a default T is returned, so
// callers check sizes before they index into its lists.
template <class T>
T one(Dialect d, const std::string& sql) {
  auto s = parse_ok(d, sql);
  if (s.size() != 1 || !s[0].as<T>()) {
    ADD_FAILURE() << "not one statement of the expected kind: " << sql;
    return T{};
  }
  return *s[0].as<T>();
}

// Records what walk meets, in the order it meets it. Each callback returns true, and the walk then
// goes on into the node's children, which is how nested statements and functions get into the
// lists.
struct Collect : Visitor {
  std::vector<StatementKind> statements;
  std::vector<std::string> functions;
  int queries = 0;
  bool statement(Statement& s) override {
    statements.push_back(s.kind());
    return true;
  }
  bool query(Query&) override {
    ++queries;
    return true;
  }
  bool expr(Expr& e) override {
    // The name is kept as print writes it, so the expected lists can be plain strings.
    if (e.kind == ExprKind::Function) functions.push_back(print(e.func->name));
    return true;
  }
};

}  // namespace

TEST(SqlStatements, KindsOfStatements) {
  using K = StatementKind;
  struct Case {
    Dialect d;
    std::string sql;
    StatementKind kind;
  };
  const Dialect pg = Dialect::PostgreSql, my = Dialect::MySql, ora = Dialect::Oracle;
  // Three groups are easy to mix up. A leading WITH makes the statement a Query even when it ends
  // in INSERT. DROP of a table, view, materialized view, index, schema or sequence is Drop, while
  // functions, procedures, extensions and triggers give DropOther. Statements without a tree of
  // their own, such as CREATE VIEW or GRANT, are Other.
  for (const Case& c : std::vector<Case>{
           {pg, "SELECT 1", K::Query},
           {pg, "VALUES (1)", K::Query},
           {pg, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", K::Query},
           {pg, "INSERT INTO t VALUES (1)", K::Insert},
           {pg, "update t set a = 1", K::Update},
           {pg, "DELETE FROM t", K::Delete},
           {pg, "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", K::Merge},
           {pg, "TRUNCATE t", K::Truncate},
           {pg, "CREATE TABLE t (a int)", K::CreateTable},
           {pg, "CREATE TEMPORARY TABLE t AS SELECT 1", K::CreateTable},
           {pg, "CREATE UNIQUE INDEX i ON t (a)", K::CreateIndex},
           {pg, "ALTER TABLE t ADD COLUMN c int", K::AlterTable},
           {pg, "DROP TABLE t", K::Drop},
           {pg, "DROP VIEW IF EXISTS v", K::Drop},
           {pg, "DROP MATERIALIZED VIEW v", K::Drop},
           {pg, "DROP INDEX i", K::Drop},
           {pg, "DROP SCHEMA s CASCADE", K::Drop},
           {pg, "DROP SEQUENCE q", K::Drop},
           {pg, "DROP FUNCTION f(int)", K::DropOther},
           {pg, "DROP PROCEDURE p", K::DropOther},
           {pg, "DROP EXTENSION IF EXISTS hstore", K::DropOther},
           {pg, "DROP TRIGGER tr ON t", K::DropOther},
           {pg, "CREATE VIEW v AS SELECT 1", K::Other},
           {pg, "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql", K::Other},
           {pg, "ALTER VIEW v RENAME TO w", K::Other},
           {pg, "EXPLAIN SELECT 1", K::Other},
           {pg, "SET x = 1", K::Other},
           {pg, "BEGIN", K::Other},
           {pg, "COMMIT", K::Other},
           {pg, "ROLLBACK", K::Other},
           {pg, "COPY t TO STDOUT", K::Other},
           {pg, "GRANT SELECT ON t TO bob", K::Other},
           {pg, "CALL p(1)", K::Other},
           {Dialect::Sqlite, "PRAGMA table_info(t)", K::Other},
           {Dialect::SqlServer, "EXEC p", K::Other},
           {my, "SHOW TABLES", K::Other},
           // The first statement of the MySQL and Oracle dialects.
           {my, "CREATE TABLE t (a int)", K::CreateTable},
           {my, "REPLACE INTO t VALUES (1)", K::Insert},
           {my, "INSERT INTO t SET a = 1", K::Insert},
           {my, "DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id", K::Delete},
           {my, "DROP TEMPORARY TABLE t", K::Drop},
           {my, "DROP PROCEDURE IF EXISTS p", K::DropOther},
           {my, "RENAME TABLE a TO b", K::Other},
           {ora, "CREATE TABLE t (a NUMBER)", K::CreateTable},
           {ora, "TRUNCATE TABLE t", K::Truncate},
           {ora, "ALTER TABLE t ADD (c NUMBER)", K::AlterTable},
           {ora, "DROP TABLE t CASCADE CONSTRAINTS PURGE", K::Drop},
           {ora, "CREATE INDEX i ON t (a)", K::CreateIndex},
           {ora, "UPDATE t SET a = 1", K::Update},
           {ora, "SELECT * FROM dual", K::Query}}) {
    auto s = parse_ok(c.d, c.sql);
    // The count is checked first, so that s[0] exists and a text that was split in two does not
    // pass on its first half.
    ASSERT_EQ(s.size(), 1u) << c.sql;
    EXPECT_EQ(s[0].kind(), c.kind) << dialect_name(c.d) << ": " << c.sql;
  }
  // Only the first statement's kind decides for a script's first statement.
  auto script = parse_ok(my, "CREATE INDEX i ON t (a); INSERT INTO t VALUES (1)");
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[0].kind(), K::CreateIndex);
  EXPECT_EQ(script[1].kind(), K::Insert);

  // Text that is no statement, or a modelled statement that is broken, does not parse.
  for (const std::string bad :
       {"FOO BAR", "INSERT INTO t VALUES (1))", "UPDATE t", "UPDATE t SET a =", "DELETE",
        "INSERT INTO t", "CREATE TABLE t (a int", "CREATE TABLE t (a int,)", "ALTER TABLE t",
        "DROP TABLE", "CREATE INDEX i ON t", "MERGE INTO t USING s ON t.id = s.id",
        "TRUNCATE", "DELETE FROM t WHERE"}) {
    // "INSERT INTO t VALUES (1))" is a whole statement plus one parenthesis: text left over after
    // a statement must be refused, not dropped.
    EXPECT_FALSE(parse_statements(bad, pg)) << bad;
  }
  auto err = parse_statements("UPDATE t SET", pg);
  ASSERT_FALSE(err);
  // Columns count from 1: the text has 12 characters, so its end is column 13.
  EXPECT_EQ(err.error().message, "Expected an identifier, found the end of the text at line 1, column 13.");
}

// The statement texts a read-only gate refuses as non-queries parse into the kinds it reads.
TEST(SqlStatements, GateTextsParseToTheirKinds) {
  for (const std::string sql : {"EXPLAIN SELECT 1", "SHOW TABLES", "SET x = 1", "BEGIN"}) {
    auto s = parse_ok(Dialect::PostgreSql, sql);
    ASSERT_EQ(s.size(), 1u) << sql;
    // Other does not tell these statements apart, so code that reads the kind learns no more than
    // that this is not a query or another modelled statement.
    EXPECT_EQ(s[0].kind(), StatementKind::Other) << sql;
  }
  auto pragma = parse_ok(Dialect::Sqlite, "PRAGMA table_info(t)");
  EXPECT_EQ(pragma.at(0).kind(), StatementKind::Other);

  auto cte = parse_ok(Dialect::PostgreSql, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d");
  Collect c;
  walk(cte.at(0), c);
  // The top kind is Query although the statement deletes rows; the DELETE inside the WITH is found
  // by walking the tree. A check of kind() alone would take this text for a plain query. The outer
  // statement is visited before the nested one.
  EXPECT_EQ(c.statements, (std::vector{StatementKind::Query, StatementKind::Delete}));

  for (Dialect d : {Dialect::PostgreSql, Dialect::Trino, Dialect::Databricks}) {
    auto ins = parse_ok(d, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x");
    ASSERT_EQ(ins.size(), 1u);
    // The INSERT hangs below the query: the statement is a Query, its body has the kind Statement,
    // and body.statement holds the Insert. Each step is asserted before the next one follows the
    // pointer, and a reader that looks for Insert at the top would miss it.
    const Query* q = ins[0].query();
    ASSERT_TRUE(q);
    ASSERT_EQ(q->body.kind, SetExprKind::Statement);
    const Insert* insert = q->body.statement->as<Insert>();
    ASSERT_TRUE(insert);
    EXPECT_EQ(print(insert->table), "t");
    ASSERT_TRUE(insert->source);
  }
  for (Dialect d : {Dialect::MySql, Dialect::Oracle, Dialect::PostgreSql}) {
    EXPECT_EQ(parse_ok(d, "CREATE TABLE t (a int)").at(0).kind(), StatementKind::CreateTable);
    EXPECT_EQ(parse_ok(d, "ALTER TABLE t DROP COLUMN c").at(0).kind(),
              StatementKind::AlterTable);
  }
}

TEST(SqlStatements, WherePresenceOfUpdateAndDelete) {
  struct Case {
    Dialect d;
    std::string sql;
    bool where;
  };
  // has_where() speaks of the statement's own WHERE. One inside a subquery does not count, nor
  // does a JOIN condition or a LIMIT, so "UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)" is
  // false: it still changes every row of t.
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "UPDATE t SET a = 1", false},
           {Dialect::PostgreSql, "UPDATE t SET a = 1 WHERE id = 1", true},
           {Dialect::PostgreSql, "UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", false},
           {Dialect::PostgreSql, "UPDATE t SET a = u.a FROM u WHERE t.id = u.id", true},
           {Dialect::PostgreSql, "DELETE FROM t", false},
           {Dialect::PostgreSql, "DELETE FROM t WHERE id = 1", true},
           {Dialect::PostgreSql, "DELETE FROM t USING u", false},
           {Dialect::PostgreSql, "DELETE FROM t USING u WHERE t.id = u.id", true},
           {Dialect::MySql, "DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id", false},
           {Dialect::MySql, "DELETE FROM t ORDER BY id LIMIT 1", false},
           {Dialect::MySql, "UPDATE t1 JOIN t2 ON t1.id = t2.id SET t1.a = 1 WHERE t2.b = 2",
            true},
           {Dialect::Oracle, "DELETE t WHERE a = 1", true},
           {Dialect::Sqlite, "DELETE FROM t WHERE a IN (SELECT a FROM u)", true}}) {
    auto s = parse_ok(c.d, c.sql);
    ASSERT_EQ(s.size(), 1u) << c.sql;
    if (const Update* u = s[0].as<Update>()) {
      EXPECT_EQ(u->has_where(), c.where) << c.sql;
    } else if (const Delete* del = s[0].as<Delete>()) {
      EXPECT_EQ(del->has_where(), c.where) << c.sql;
    } else {
      // Without this branch a text that parsed into another kind would pass with nothing checked.
      ADD_FAILURE() << "neither UPDATE nor DELETE: " << c.sql;
    }
  }
}

TEST(SqlStatements, AlterOperationsPrintWithDropExactlyWhenTheyDrop) {
  struct Case {
    Dialect d;
    std::string sql;
    std::vector<std::string> printed;
  };
  // The printed forms show two styles. Operations the parser models get upper-case keywords and
  // normal spacing, as "drop c cascade" becomes "DROP c CASCADE"; others come back token by token,
  // with spaces around the parentheses, as in "ADD INDEX j ( a )".
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "alter table t drop column c", {"DROP COLUMN c"}},
           {Dialect::PostgreSql, "ALTER TABLE t drop c cascade", {"DROP c CASCADE"}},
           {Dialect::PostgreSql, "ALTER TABLE t ADD COLUMN c int", {"ADD COLUMN c int"}},
           {Dialect::PostgreSql,
            "ALTER TABLE t DROP CONSTRAINT IF EXISTS k, ADD CONSTRAINT p PRIMARY KEY (a)",
            {"DROP CONSTRAINT IF EXISTS k", "ADD CONSTRAINT p PRIMARY KEY (a)"}},
           {Dialect::PostgreSql,
            "ALTER TABLE t ALTER COLUMN c DROP DEFAULT, ALTER d DROP NOT NULL, "
            "ALTER e TYPE bigint USING e::bigint",
            {"ALTER COLUMN c DROP DEFAULT", "ALTER d DROP NOT NULL",
             "ALTER e TYPE bigint USING e::bigint"}},
           {Dialect::PostgreSql, "ALTER TABLE t RENAME COLUMN drop_me TO dropped",
            {"RENAME COLUMN drop_me TO dropped"}},
           {Dialect::PostgreSql, "ALTER TABLE t OWNER TO bob", {"OWNER TO bob"}},
           {Dialect::MySql,
            "ALTER TABLE t DROP PRIMARY KEY, DROP FOREIGN KEY fk, DROP INDEX i, "
            "DROP PARTITION p1, ADD INDEX j (a), MODIFY c int NOT NULL",
            {"DROP PRIMARY KEY", "DROP FOREIGN KEY fk", "DROP INDEX i", "DROP PARTITION p1",
             "ADD INDEX j ( a )", "MODIFY c int NOT NULL"}},
           {Dialect::Oracle, "ALTER TABLE t ADD (c NUMBER)", {"ADD ( c NUMBER )"}},
           {Dialect::Sqlite, "ALTER TABLE t RENAME TO u", {"RENAME TO u"}},
           {Dialect::ClickHouse, "ALTER TABLE t ON CLUSTER c DROP COLUMN x, DROP PARTITION 'p'",
            {"DROP COLUMN x", "DROP PARTITION 'p'"}},
           {Dialect::MySql, "ALTER TABLE t RENAME INDEX a TO b, DROP CHECK c",
            {"RENAME INDEX a TO b", "DROP CHECK c"}}}) {
    AlterTable a = one<AlterTable>(c.d, c.sql);
    // One ALTER TABLE may hold several operations, separated by commas. The count is asserted
    // first because the loop indexes both lists with the same number.
    ASSERT_EQ(a.operations.size(), c.printed.size()) << c.sql;
    for (std::size_t i = 0; i < c.printed.size(); ++i) {
      std::string printed = print(a.operations[i], c.d);
      EXPECT_EQ(printed, c.printed[i]) << c.sql;
      // Ties the flag to the text: drops() is true exactly when the printed operation starts with
      // DROP. "ALTER COLUMN c DROP DEFAULT" contains the word but starts with ALTER, so it does
      // not count, and neither does renaming a column called drop_me.
      EXPECT_EQ(a.operations[i].drops(), upper(printed).starts_with("DROP")) << printed;
    }
  }
}

TEST(SqlStatements, GenericDropAndTheDropsOfTheirOwn) {
  Drop d = one<Drop>(Dialect::PostgreSql, "drop table if exists a, s.\"B\" cascade");
  EXPECT_EQ(d.object_type, "TABLE");
  EXPECT_TRUE(d.if_exists);
  ASSERT_EQ(d.names.size(), 2u);
  // The second name keeps its quotes in print, since B without them would be folded to lower case
  // by PostgreSQL.
  EXPECT_EQ(print(d.names[1]), "s.\"B\"");
  // What follows the names is kept as raw tokens in the letter case of the source. That is why the
  // printed statement has an upper-case DROP TABLE IF EXISTS but still ends in a lower-case
  // "cascade".
  EXPECT_EQ(d.options, RawTokens{"cascade"});
  EXPECT_EQ(print(Statement{d}, Dialect::PostgreSql), "DROP TABLE IF EXISTS a, s.\"B\" cascade");

  Drop mv = one<Drop>(Dialect::PostgreSql, "DROP MATERIALIZED VIEW v");
  EXPECT_EQ(mv.object_type, "MATERIALIZED VIEW");
  Drop idx = one<Drop>(Dialect::MySql, "DROP INDEX i ON t");
  EXPECT_EQ(idx.object_type, "INDEX");
  // The table of MySQL's DROP INDEX also lands in the options and not in `names`, so code that
  // looks for the affected table has to read it there.
  EXPECT_EQ(idx.options, (RawTokens{"ON", "t"}));

  DropOther f = one<DropOther>(Dialect::PostgreSql, "drop function if exists f(int, text)");
  EXPECT_EQ(f.object_type, "FUNCTION");
  // DropOther keeps the object type apart and the rest as raw tokens joined by spaces. So "if
  // exists" stays in lower case and is not held as a flag, and f(int, text) prints as "f ( int ,
  // text )".
  EXPECT_EQ(print(Statement{f}, Dialect::PostgreSql),
            "DROP FUNCTION if exists f ( int , text )");
  EXPECT_EQ(one<DropOther>(Dialect::PostgreSql, "DROP EXTENSION e").object_type, "EXTENSION");
  EXPECT_EQ(one<DropOther>(Dialect::MySql, "DROP PROCEDURE p").object_type, "PROCEDURE");
}

TEST(SqlStatements, DmlTreesAreWalkedAndPrinted) {
  auto s = parse_ok(Dialect::PostgreSql,
                    "insert into t as x (a) select md5(b) from u "
                    "on conflict (a) do update set a = lower(excluded.a) returning upper(a)");
  Collect c;
  walk(s.at(0), c);
  // The SELECT that feeds the INSERT is counted as a query and not as a statement of its own, so
  // the list has one entry.
  EXPECT_EQ(c.statements, std::vector{StatementKind::Insert});
  EXPECT_EQ(c.queries, 1);
  // The order is that of the walk: the source query first, then the ON CONFLICT action, then
  // RETURNING.
  EXPECT_EQ(c.functions, (std::vector<std::string>{"md5", "lower", "upper"}));
  EXPECT_EQ(print(s[0], Dialect::PostgreSql),
            "INSERT INTO t AS x (a) SELECT md5(b) FROM u ON CONFLICT (a) DO UPDATE SET "
            "a = lower(excluded.a) RETURNING upper(a)");

  auto m = parse_ok(Dialect::PostgreSql,
                    "MERGE INTO t USING (SELECT now() AS id) s ON t.id = s.id "
                    "WHEN NOT MATCHED THEN INSERT (id) VALUES (abs(s.id))");
  Collect mc;
  walk(m.at(0), mc);
  // "now" comes from the subquery in USING and "abs" from the values of the INSERT action, so both
  // parts of a MERGE are walked.
  EXPECT_EQ(mc.functions, (std::vector<std::string>{"now", "abs"}));
  // The subquery is the one query here; the VALUES list of the action does not add to the count.
  EXPECT_EQ(mc.queries, 1);
}

TEST(SqlStatements, CheckConstraintsPrintInTheirOwnShape) {
  CreateTable t = one<CreateTable>(
      Dialect::Sqlite,
      "CREATE TABLE t (a INT CHECK (a > 0), b INT CONSTRAINT named CHECK(b<>a), "
      "CONSTRAINT c1 CHECK ((a + b) < 10), CHECK (b IS NOT NULL))");
  // The two constraints written inside column definitions are not in this list; they are among the
  // options of their columns, so code that wants every CHECK has to read both places.
  ASSERT_EQ(t.constraints.size(), 2u);
  // The inner parentheses survive as written, while spacing is made regular: b<>a in the column
  // constraint below prints as "b <> a".
  EXPECT_EQ(print(t.constraints[0], Dialect::Sqlite), "CONSTRAINT c1 CHECK ((a + b) < 10)");
  EXPECT_EQ(print(t.constraints[1], Dialect::Sqlite), "CHECK (b IS NOT NULL)");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(print(t.columns[0].options.at(0), Dialect::Sqlite), "CHECK (a > 0)");
  EXPECT_EQ(print(t.columns[1].options.at(0), Dialect::Sqlite), "CONSTRAINT named CHECK (b <> a)");
  EXPECT_TRUE(t.columns[1].options[0].name.has_value());

  CreateTable my = one<CreateTable>(
      Dialect::MySql, "CREATE TABLE t (a int, CHECK (a > 0) NOT ENFORCED, "
                      "CONSTRAINT k CHECK (a < 9) ENFORCED)");
  // The word after the CHECK is part of the constraint: losing NOT ENFORCED would turn a check
  // that MySQL ignores into one that it applies.
  EXPECT_EQ(print(my.constraints.at(0), Dialect::MySql), "CHECK (a > 0) NOT ENFORCED");
  EXPECT_EQ(print(my.constraints.at(1), Dialect::MySql), "CONSTRAINT k CHECK (a < 9) ENFORCED");
}

TEST(SqlStatements, DuckDbForeignKeysGeneratedColumnsAndIndexKeys) {
  CreateTable t = one<CreateTable>(
      Dialect::DuckDb,
      "CREATE TABLE s.child(id INTEGER PRIMARY KEY, pid INTEGER, g INTEGER GENERATED ALWAYS "
      "AS (id + 1) VIRTUAL, h INTEGER AS (id * 2), FOREIGN KEY (pid) REFERENCES s.parent(id));");
  ASSERT_EQ(t.constraints.size(), 1u);
  const Constraint& fk = t.constraints[0];
  EXPECT_EQ(fk.kind, ConstraintKind::ForeignKey);
  ASSERT_EQ(fk.fk_columns.size(), 1u);
  EXPECT_EQ(fk.fk_columns[0].value, "pid");
  // The referenced name is held in parts, the schema first and the table last; an unqualified name
  // would have one part, so the count is asserted before both are read.
  ASSERT_EQ(fk.ref_table.parts.size(), 2u);
  EXPECT_EQ(fk.ref_table.parts[0].ident.value, "s");
  EXPECT_EQ(fk.ref_table.parts[1].ident.value, "parent");
  EXPECT_EQ(fk.ref_columns.at(0).value, "id");
  // Generated columns are known by an option of the kind Generated. Both spellings must set it: g
  // uses GENERATED ALWAYS AS and h the short AS.
  std::vector<std::string> generated;
  for (const ColumnDef& c : t.columns) {
    for (const Constraint& o : c.options) {
      if (o.kind == ConstraintKind::Generated) generated.push_back(c.name.value);
    }
  }
  EXPECT_EQ(generated, (std::vector<std::string>{"g", "h"}));

  CreateIndex i = one<CreateIndex>(Dialect::DuckDb, "CREATE INDEX idx ON t(a, (b + 1), \"C\");");
  ASSERT_EQ(i.columns.size(), 3u);
  // A plain column, quoted or not, is an Identifier, whereas (b + 1) is an expression of another
  // kind. The identifier's value holds the name without quotes, so "C" reads as C with its letter
  // case kept.
  EXPECT_EQ(i.columns[0].expr.kind, ExprKind::Identifier);
  EXPECT_NE(i.columns[1].expr.kind, ExprKind::Identifier);
  EXPECT_EQ(i.columns[2].expr.idents.at(0).value, "C");
}

namespace {

struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~SqliteDb() { sqlite3_close(db); }
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied into a string before it is freed on the next line. On success `err` is
    // null, and sqlite3_free ignores null.
    std::string out = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    return out;
  }
  // Returns each row as one string, its cells joined by "|", so that results of two databases can
  // be compared with one EXPECT_EQ. NULL is spelled out, which keeps it apart from an empty text
  // in that comparison.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // If the statement did not compile, `st` is null: the failure is recorded above, the loop is
    // skipped and the result is empty.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
};

struct DuckDb {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  DuckDb() {
    EXPECT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    EXPECT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  }
  ~DuckDb() {
    // The connection is closed before the database it belongs to.
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  // Rows joined by "|"; an error text when the statement fails.
  std::vector<std::string> query(const std::string& sql, std::string* error = nullptr) {
    duckdb_result r;
    std::vector<std::string> out;
    if (duckdb_query(con, sql.c_str(), &r) != DuckDBSuccess) {
      std::string e = duckdb_result_error(&r) ? duckdb_result_error(&r) : "error";
      // With `error` given, a failing statement is the caller's to judge, and the call adds no
      // test failure; without it the failure is recorded here. The string is left alone on
      // success, so it should be empty before the call.
      if (error) {
        *error = e;
      } else {
        ADD_FAILURE() << sql << "\n" << e;
      }
      duckdb_destroy_result(&r);
      return out;
    }
    for (idx_t row = 0; row < duckdb_row_count(&r); ++row) {
      std::string line;
      for (idx_t col = 0; col < duckdb_column_count(&r); ++col) {
        // The value is a copy that DuckDB allocated, so each cell is released after it has been
        // joined to the line.
        char* v = duckdb_value_varchar(&r, col, row);
        line += (col ? "|" : "") + std::string(v ? v : "NULL");
        duckdb_free(v);
      }
      out.push_back(line);
    }
    duckdb_destroy_result(&r);
    return out;
  }
};

// Parses the DDL and prints it again in the same dialect. With another count or kind it records a
// failure and returns an empty string, which an engine may accept as SQL without complaint; the
// recorded failure is what makes the test fail.
std::string reprinted(Dialect d, const std::string& ddl, StatementKind kind) {
  auto s = parse_ok(d, ddl);
  if (s.size() != 1 || s[0].kind() != kind) {
    ADD_FAILURE() << "unexpected statement: " << ddl;
    return {};
  }
  return print(s[0], d);
}

}  // namespace

TEST(SqlStatements, SqliteStoredTablesPrintBackToDdlSqliteAccepts) {
  SqliteDb a;
  // The tables are created first and their DDL is then read back from sqlite_schema, so the parser
  // gets the text as SQLite stores it, with its mixed quoting styles and letter case.
  ASSERT_EQ(a.exec(R"(
    CREATE TABLE "parent table" (id INTEGER PRIMARY KEY, "na""me" TEXT UNIQUE COLLATE NOCASE);
    CREATE TABLE [child] (
      id integer primary key autoincrement,
      pid INT REFERENCES "parent table"(id) ON DELETE CASCADE,
      qty REAL NOT NULL DEFAULT 1.5 CHECK (qty >= 0),
      `label` varchar(20) DEFAULT 'it''s',
      total AS (qty * 2) STORED,
      half GENERATED ALWAYS AS (qty / 2) VIRTUAL,
      CONSTRAINT positive CHECK (pid > 0),
      UNIQUE (pid, `label`) ON CONFLICT IGNORE,
      FOREIGN KEY (pid) REFERENCES "parent table" (id) DEFERRABLE INITIALLY DEFERRED
    );
    CREATE TABLE strict (a TEXT PRIMARY KEY, b INT, c ANY) WITHOUT ROWID, STRICT;
    CREATE TABLE loose (a, b UNSIGNED BIG INT, "c" NATIVE CHARACTER(70));
    CREATE INDEX "child idx" ON child (qty DESC, lower(label)) WHERE qty > 0;
  )"),
            "");
  // The printed DDL runs in a second, empty database, so nothing in it can come from the first
  // one.
  SqliteDb b;
  int statements = 0;
  // Rows without SQL are the indexes SQLite makes itself for UNIQUE and PRIMARY KEY, and the name
  // filter leaves out sqlite_sequence, which AUTOINCREMENT adds; neither can be created by hand.
  // The order by rowid follows creation here, so a table comes before its index. The byte 1
  // between type and DDL does not occur in these statements.
  for (const std::string& row :
       a.column("SELECT type || char(1) || sql FROM sqlite_schema WHERE sql IS NOT NULL AND "
                "name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
    // The first byte 1 ends the type; all that follows it is the DDL, line breaks included.
    std::string type = row.substr(0, row.find('\1'));
    std::string ddl = row.substr(row.find('\1') + 1);
    std::string printed = reprinted(
        Dialect::Sqlite, ddl,
        type == "table" ? StatementKind::CreateTable : StatementKind::CreateIndex);
    EXPECT_EQ(b.exec(printed), "") << ddl << "\n  printed: " << printed;
    ++statements;
  }
  // Four tables and one index. Without this count, a query that found no rows would let the loop
  // pass with nothing tested.
  EXPECT_EQ(statements, 5);
  // The printed DDL builds the same tables: columns, keys, foreign keys and indexes.
  for (const std::string& pragma :
       {"SELECT * FROM pragma_table_xinfo('child')", "SELECT * FROM pragma_table_xinfo('strict')",
        "SELECT * FROM pragma_table_xinfo('loose')", "SELECT * FROM pragma_table_list",
        "SELECT * FROM pragma_table_xinfo('parent table')",
        "SELECT * FROM pragma_foreign_key_list('child')", "SELECT * FROM pragma_index_list('child')",
        "SELECT * FROM pragma_index_xinfo('child idx')",
        "SELECT name, tbl_name FROM sqlite_schema ORDER BY name"}) {
    EXPECT_EQ(a.column(pragma), b.column(pragma)) << pragma;
  }
  // And the same checks.
  EXPECT_EQ(b.exec("INSERT INTO \"parent table\" VALUES (1, 'x')"), "");
  EXPECT_NE(b.exec("INSERT INTO child (pid, qty) VALUES (1, -1)"), "");
  EXPECT_NE(b.exec("INSERT INTO child (pid, qty) VALUES (0, 1)"), "");
  // A valid row must still go in, which shows that the two refusals came from their values and not
  // from a table that takes no rows at all.
  EXPECT_EQ(b.exec("INSERT INTO child (pid, qty) VALUES (1, 1)"), "");
}

TEST(SqlStatements, DuckDbStoredTablesPrintBackToDdlDuckDbAccepts) {
  DuckDb a;
  // No error string is passed, so a failure in this script is reported by query itself.
  a.query(R"(
    CREATE SCHEMA s;
    CREATE TABLE s.parent (id INTEGER PRIMARY KEY, "Na""me" VARCHAR UNIQUE);
    CREATE TABLE s."Child Table" (
      id INTEGER PRIMARY KEY,
      pid INTEGER REFERENCES s.parent (id),
      qty DECIMAL(10, 2) NOT NULL DEFAULT 1.5 CHECK (qty >= 0),
      tags VARCHAR[],
      info STRUCT(a INTEGER, "b c" VARCHAR),
      total DOUBLE GENERATED ALWAYS AS (qty * 2) VIRTUAL,
      CONSTRAINT positive CHECK (pid > 0),
      UNIQUE (pid, qty)
    );
    CREATE INDEX "qty idx" ON s."Child Table" (qty, (pid + 1));
  )");
  DuckDb b;
  // The query below reads tables and not schemas, so the schema that their names refer to has to
  // exist first.
  b.query("CREATE SCHEMA s");
  // The descending order puts "parent" before "Child Table", which is needed because the child's
  // foreign key refers to the parent. Another table in this test must keep such an order or change
  // the sorting.
  std::vector<std::string> ddl = a.query(
      "SELECT sql FROM duckdb_tables() WHERE NOT internal ORDER BY table_name DESC");
  ASSERT_EQ(ddl.size(), 2u);
  // Indexes are appended after the tables, since an index needs its table. The loop below relies
  // on this: entries 0 and 1 must be tables and entry 2 the index.
  for (const std::string& i : a.query("SELECT sql FROM duckdb_indexes()")) ddl.push_back(i);
  ASSERT_EQ(ddl.size(), 3u);
  for (std::size_t i = 0; i < ddl.size(); ++i) {
    std::string printed = reprinted(
        Dialect::DuckDb, ddl[i], i < 2 ? StatementKind::CreateTable : StatementKind::CreateIndex);
    std::string error;
    // The error goes into a string, so a failure shows the stored and the printed DDL side by
    // side.
    b.query(printed, &error);
    EXPECT_EQ(error, "") << ddl[i] << "\n  printed: " << printed;
  }
  // ORDER BY ALL fixes the order of the rows, which the two databases could otherwise return
  // differently.
  for (const std::string& q :
       {"SELECT schema_name, table_name, column_name, data_type, is_nullable, column_default "
        "FROM duckdb_columns() WHERE NOT internal ORDER BY ALL",
        "SELECT schema_name, table_name, constraint_type, constraint_text, constraint_column_names, "
        "referenced_table, referenced_column_names FROM duckdb_constraints() ORDER BY ALL",
        "SELECT index_name, table_name, expressions FROM duckdb_indexes() ORDER BY ALL"}) {
    EXPECT_EQ(a.query(q), b.query(q)) << q;
  }
  std::string error;
  // The row is valid apart from pid = 0, which breaks CHECK (pid > 0) and also matches no row of
  // the empty parent table.
  b.query("INSERT INTO s.\"Child Table\" (id, pid, qty) VALUES (1, 0, 1)", &error);
  EXPECT_NE(error, "");
}
