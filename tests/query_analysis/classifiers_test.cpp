#include <gtest/gtest.h>

#include "query_analysis/query_analysis.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

using namespace tessary::query_analysis;
using tessary::wire::Source;

namespace {
std::string label(std::string_view sql, Source k) {
  auto r = classify_write_statement(sql, k);
  return r ? *r : std::string("(read)");
}
}  // namespace

TEST(Classifiers, WriteLabels) {
  struct {
    const char* sql;
    Source kind;
    const char* label;
  } cases[] = {
      {"DELETE FROM t", Source::kPostgres, "destructive"},
      {"DELETE FROM t WHERE id = 1", Source::kPostgres, "change"},
      {"DELETE FROM t WHERE id IN (SELECT id FROM u WHERE x)", Source::kPostgres, "change"},
      {"UPDATE t SET a = 1", Source::kMysql, "destructive"},
      {"UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", Source::kMysql, "destructive"},
      {"UPDATE t SET a = 1 WHERE id = 2", Source::kMysql, "change"},
      {"ALTER TABLE t DROP COLUMN c", Source::kPostgres, "destructive"},
      {"ALTER TABLE s.t ADD COLUMN c int, DROP CONSTRAINT k", Source::kPostgres, "destructive"},
      {"ALTER TABLE t ADD COLUMN c int", Source::kPostgres, "change"},
      {"ALTER TABLE t ALTER COLUMN c DROP NOT NULL", Source::kPostgres, "change"},
      {"TRUNCATE t", Source::kPostgres, "destructive"},
      {"DROP TABLE t", Source::kSqlite, "destructive"},
      {"INSERT INTO t VALUES (1); DROP VIEW v", Source::kPostgres, "destructive"},
      {"INSERT INTO t VALUES (1)", Source::kPostgres, "change"},
      {"CREATE TABLE t (a int)", Source::kPostgres, "change"},
      {"SELECT * FROM t FOR UPDATE", Source::kPostgres, "change"},
      {"SELECT (", Source::kPostgres, "destructive"},
      {"SELECT 1", Source::kPostgres, "(read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(label(c.sql, c.kind), c.label) << c.sql;
}

TEST(Classifiers, SingleDml) {
  EXPECT_TRUE(sql_is_single_dml("UPDATE t SET a = 1", Source::kPostgres));
  EXPECT_TRUE(sql_is_single_dml("insert into t values (1);", Source::kLibsql));
  EXPECT_TRUE(sql_is_single_dml("DELETE FROM t WHERE a = 1", Source::kSqlite));
  EXPECT_TRUE(sql_is_single_dml("REPLACE INTO t VALUES (1)", Source::kMariadb));
  EXPECT_FALSE(sql_is_single_dml("UPDATE t SET a = 1; UPDATE t SET b = 2", Source::kPostgres));
  EXPECT_FALSE(sql_is_single_dml("MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE",
                                 Source::kSqlserver));
  EXPECT_FALSE(sql_is_single_dml("SELECT 1", Source::kPostgres));
  EXPECT_FALSE(
      sql_is_single_dml("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", Source::kPostgres));
  EXPECT_FALSE(sql_is_single_dml("UPDATE (", Source::kPostgres));
  for (Source k : {Source::kMongodb, Source::kRedis, Source::kDynamodb, Source::kElasticsearch,
                   Source::kOpensearch}) {
    EXPECT_FALSE(sql_is_single_dml("UPDATE t SET a = 1", k));
  }
}

TEST(Classifiers, ImplicitCommitDdl) {
  const char* ddl[] = {"CREATE TABLE t (a int)",
                       "CREATE TEMPORARY TABLE t (a int)",
                       "CREATE UNIQUE INDEX i ON t (a)",
                       "ALTER TABLE t ADD COLUMN c int",
                       "TRUNCATE TABLE t",
                       "DROP TABLE t",
                       "SELECT 1; DROP INDEX i ON t"};
  for (const char* sql : ddl) {
    EXPECT_TRUE(sql_has_implicit_commit_ddl(sql, Source::kMysql)) << sql;
    EXPECT_TRUE(sql_has_implicit_commit_ddl(sql, Source::kMariadb)) << sql;
    EXPECT_FALSE(sql_has_implicit_commit_ddl(sql, Source::kPostgres)) << sql;
    EXPECT_FALSE(sql_has_implicit_commit_ddl(sql, Source::kSqlite)) << sql;
  }
  EXPECT_TRUE(sql_has_implicit_commit_ddl("CREATE TABLE t (a int)", Source::kOracle));
  for (const char* sql :
       {"CREATE VIEW v AS SELECT 1", "RENAME TABLE a TO b", "GRANT SELECT ON t TO u",
        "DROP FUNCTION f", "INSERT INTO t VALUES (1)", "CREATE TABLE ("}) {
    EXPECT_FALSE(sql_has_implicit_commit_ddl(sql, Source::kMysql)) << sql;
  }
}

TEST(Classifiers, PlanStatement) {
  auto prepare_plan_statement = [](std::string_view sql) {
    return tessary::query_analysis::prepare_plan_statement(sql, tessary::sql::Dialect::PostgreSql, "EXPLAIN (FORMAT JSON) ");
  };
  EXPECT_EQ(prepare_plan_statement("select  *  from t").value(),
            "EXPLAIN (FORMAT JSON) SELECT * FROM t");
  EXPECT_EQ(prepare_plan_statement("SELECT 1 -- note\n;").value(),
            "EXPLAIN (FORMAT JSON) SELECT 1");
  EXPECT_TRUE(prepare_plan_statement("DELETE FROM t WHERE a = 1"));
  EXPECT_EQ(prepare_plan_statement("SELECT 1; SELECT 2").error(), "Plan one statement at a time.");
  EXPECT_EQ(prepare_plan_statement("").error(), "Plan one statement at a time.");
  EXPECT_EQ(prepare_plan_statement("SELECT (").error(), "Unsupported SQL statement at line 1, column 9.");
  EXPECT_EQ(prepare_plan_statement("DROP TABLE t").error(),
            "Query plans support SELECT, INSERT, UPDATE and DELETE.");
  EXPECT_EQ(prepare_plan_statement(std::string(65537, ' ')).error(),
            "SQL exceeds the 64 KiB limit.");
}

TEST(Classifiers, ObjectNamePartsAndParserErrors) {
  auto parsed = tessary::sql::parse_statements("SELECT * FROM Cat.\"Sch\".IDENTIFIER('x')",
                                               tessary::sql::Dialect::Snowflake);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto& from = (*parsed)[0].query()->body.select->from[0].relation.name.parts;
  EXPECT_EQ(object_name_parts(from), (std::vector<std::string>{"cat", "sch"}));
  EXPECT_TRUE(object_name_parts({}).empty());
  // Where the parser stopped, never its own wording.
  tessary::sql::ParseError stopped{"Expected an expression, found end of input at line 2, column 4.", {2, 4, 12}};
  EXPECT_EQ(unsupported_statement_error(stopped), "Unsupported SQL statement at line 2, column 4.");
}

TEST(SqlDialectForSource, EveryKindHasItsDialect) {
  using tessary::sql::Dialect;
  struct Case {
    Source s;
    Dialect d;
  };
  std::vector<Case> cases = {
      {Source::kPostgres, Dialect::PostgreSql},   {Source::kMysql, Dialect::MySql},
      {Source::kMariadb, Dialect::MySql},         {Source::kSqlite, Dialect::Sqlite},
      {Source::kLibsql, Dialect::Sqlite},         {Source::kRedis, Dialect::MySql},
      {Source::kMongodb, Dialect::MySql},         {Source::kOracle, Dialect::Oracle},
      {Source::kSqlserver, Dialect::SqlServer},   {Source::kDuckdb, Dialect::DuckDb},
      {Source::kClickhouse, Dialect::ClickHouse}, {Source::kSnowflake, Dialect::Snowflake},
      {Source::kBigquery, Dialect::BigQuery},     {Source::kRedshift, Dialect::Redshift},
      {Source::kDynamodb, Dialect::MySql},        {Source::kDatabricks, Dialect::Databricks},
      {Source::kTrino, Dialect::Trino},           {Source::kElasticsearch, Dialect::MySql},
      {Source::kOpensearch, Dialect::MySql}};
  ASSERT_EQ(cases.size(), tessary::wire::kSourceCount);
  for (const Case& c : cases) {
    EXPECT_EQ(sql_dialect_for_source(c.s), c.d) << tessary::wire::source_name(c.s);
  }
  // Trino's identifiers take Unicode letters; the generic rules are the rest.
  EXPECT_TRUE(tessary::sql::parse_statements("SELECT ümlaut FROM größe", Dialect::Trino));
}
