#include <array>

#include "mcp/tools/tool_support.hpp"
#include "sql/quote.hpp"
#include "wire/value.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Source;
using sql::Dialect;

// Kinds whose tool reads are no SQL still quote like the generic dialect (double quotes), so a
// name reaching any of them is written one way only.
constexpr std::array<ToolKindRow, wire::kSourceCount> kToolKinds{{
    {Source::kPostgres, Dialect::PostgreSql, SampleForm::kLimit, ForeignKeyForm::kPostgres, true, true},
    {Source::kMysql, Dialect::MySql, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kMariadb, Dialect::MySql, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kSqlite, Dialect::Sqlite, SampleForm::kLimit, ForeignKeyForm::kSqliteMain, true, true},
    {Source::kLibsql, Dialect::Sqlite, SampleForm::kLimit, ForeignKeyForm::kNone, true, false},
    {Source::kRedis, Dialect::Generic, SampleForm::kNone, ForeignKeyForm::kNone, false, true},
    {Source::kMongodb, Dialect::Generic, SampleForm::kMongoRequest, ForeignKeyForm::kNone, false, true},
    {Source::kOracle, Dialect::Oracle, SampleForm::kFetchFirst, ForeignKeyForm::kNone, true, true},
    {Source::kSqlserver, Dialect::SqlServer, SampleForm::kTop, ForeignKeyForm::kNone, true, true},
    {Source::kDuckdb, Dialect::DuckDb, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kClickhouse, Dialect::ClickHouse, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kSnowflake, Dialect::Snowflake, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kBigquery, Dialect::BigQuery, SampleForm::kLimit, ForeignKeyForm::kNone, true, true},
    {Source::kRedshift, Dialect::Redshift, SampleForm::kLimit, ForeignKeyForm::kNone, true, false},
    {Source::kDynamodb, Dialect::Generic, SampleForm::kNone, ForeignKeyForm::kNone, false, false},
    {Source::kDatabricks, Dialect::Databricks, SampleForm::kLimit, ForeignKeyForm::kNone, true, false},
    {Source::kTrino, Dialect::Trino, SampleForm::kLimit, ForeignKeyForm::kNone, true, false},
    {Source::kElasticsearch, Dialect::Generic, SampleForm::kSearchRequest, ForeignKeyForm::kNone, false, false},
    {Source::kOpensearch, Dialect::Generic, SampleForm::kSearchRequest, ForeignKeyForm::kNone, false, false},
}};

constexpr bool rows_in_source_order() {
  for (std::size_t i = 0; i < kToolKinds.size(); ++i)
    if (static_cast<std::size_t>(kToolKinds[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_source_order(), "one row per kind, in Source order");

}  // namespace

const ToolKindRow& tool_kind_row(Source kind) { return kToolKinds[static_cast<std::size_t>(kind)]; }

Result<std::string> quote_tool_identifier(Source kind, std::string_view name) {
  auto quoted = sql::quote_identifier(tool_kind_row(kind).quoting, name);
  if (!quoted) return fail("INVALID_ARGUMENT");
  return quoted;
}

Result<std::string> qualified_tool_table(Source kind, std::string_view schema, std::string_view table) {
  // A table that discovery found outside any schema is named alone: an empty quoted schema
  // would name no schema at all on most engines.
  if (schema.empty()) return quote_tool_identifier(kind, table);
  auto s = quote_tool_identifier(kind, schema);
  if (!s) return s;
  auto t = quote_tool_identifier(kind, table);
  if (!t) return t;
  return *s + "." + *t;
}

Result<std::string> tool_read_for_source(Source kind, std::string_view schema, std::string_view table,
                                         std::uint64_t limit) {
  const ToolKindRow& row = tool_kind_row(kind);
  if (row.sample == SampleForm::kNone) return fail("UNSUPPORTED_CAPABILITY");
  if (row.sample == SampleForm::kMongoRequest) {
    wire::Value request = wire::Value::object();
    request.add("collection", wire::Value::string(std::string(table)));
    request.add("filter", wire::Value::object());
    request.add("limit", wire::Value::number(limit));
    return wire::to_json(request);
  }
  if (row.sample == SampleForm::kSearchRequest) {
    wire::Value query = wire::Value::object();
    query.add("match_all", wire::Value::object());
    wire::Value request = wire::Value::object();
    request.add("index", wire::Value::string(std::string(table)));
    request.add("query", std::move(query));
    request.add("size", wire::Value::number(limit));
    return wire::to_json(request);
  }
  auto relation = qualified_tool_table(kind, schema, table);
  if (!relation) return relation;
  std::string n = std::to_string(limit);
  switch (row.sample) {
    case SampleForm::kFetchFirst:
      return "SELECT * FROM " + *relation + " FETCH FIRST " + n + " ROWS ONLY";
    case SampleForm::kTop:
      return "SELECT TOP (" + n + ") * FROM " + *relation;
    case SampleForm::kLimit:
    case SampleForm::kNone:
    case SampleForm::kMongoRequest:
    case SampleForm::kSearchRequest:
      break;
  }
  return "SELECT * FROM " + *relation + " LIMIT " + n;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> foreign_keys_sql(Source kind, std::string_view schema, std::string_view table,
                                     std::uint64_t bound) {
  switch (tool_kind_row(kind).foreign_keys) {
    case ForeignKeyForm::kPostgres: {
      auto s = sql::quote_literal(Dialect::PostgreSql, schema);
      auto t = sql::quote_literal(Dialect::PostgreSql, table);
      if (!s || !t) return fail("Foreign-key metadata is not supported for this table name.");
      return "SELECT con.conname AS constraint_name, src.attname AS column, ref_ns.nspname AS "
             "referenced_schema, ref_rel.relname AS referenced_table, ref_col.attname AS "
             "referenced_column, src_key.ordinal AS ordinal FROM pg_catalog.pg_constraint AS con "
             "JOIN pg_catalog.pg_class AS src_rel ON src_rel.oid = con.conrelid JOIN "
             "pg_catalog.pg_namespace AS src_ns ON src_ns.oid = src_rel.relnamespace JOIN "
             "pg_catalog.unnest(con.conkey) WITH ORDINALITY AS src_key(attnum, ordinal) ON TRUE "
             "JOIN pg_catalog.pg_attribute AS src ON src.attrelid = con.conrelid AND src.attnum = "
             "src_key.attnum AND NOT src.attisdropped JOIN pg_catalog.pg_class AS ref_rel ON "
             "ref_rel.oid = con.confrelid JOIN pg_catalog.pg_namespace AS ref_ns ON ref_ns.oid = "
             "ref_rel.relnamespace JOIN pg_catalog.unnest(con.confkey) WITH ORDINALITY AS "
             "ref_key(attnum, ordinal) ON ref_key.ordinal = src_key.ordinal JOIN "
             "pg_catalog.pg_attribute AS ref_col ON ref_col.attrelid = con.confrelid AND "
             "ref_col.attnum = ref_key.attnum AND NOT ref_col.attisdropped WHERE con.contype = 'f' "
             "AND src_ns.nspname = " +
             *s + " AND src_rel.relname = " + *t + " ORDER BY con.oid, src_key.ordinal LIMIT " +
             std::to_string(bound);
    }
    case ForeignKeyForm::kSqliteMain: {
      if (!ascii_iequals(schema, "main"))
        return fail("Foreign-key metadata is not supported outside SQLite's main schema.");
      auto t = sql::quote_literal(Dialect::Sqlite, table);
      if (!t) return fail("Foreign-key metadata is not supported for this table name.");
      return "SELECT 'fk_' || CAST(id AS TEXT) AS constraint_name, \"from\" AS column, 'main' AS "
             "referenced_schema, \"table\" AS referenced_table, \"to\" AS referenced_column, seq + "
             "1 AS ordinal FROM pragma_foreign_key_list(" +
             *t + ") ORDER BY id, seq LIMIT " + std::to_string(bound);
    }
    case ForeignKeyForm::kNone:
      break;
  }
  return fail("Foreign-key metadata is not supported for " +
              std::string(wire::source_display_name(kind)) + ".");
}

std::string count_rows_sql(Source kind, std::string_view relation) {
  std::string count = kind == Source::kSqlserver ? "COUNT_BIG(*)" : "COUNT(*)";
  return "SELECT " + count + " AS row_count FROM " + std::string(relation);
}

std::string distinct_values_sql(Source kind, std::string_view column, std::string_view relation,
                                std::uint64_t rows) {
  std::string c(column), r(relation), n = std::to_string(rows);
  if (kind == Source::kSqlserver)
    return "SELECT DISTINCT TOP (" + n + ") " + c + " FROM " + r + " ORDER BY " + c;
  if (kind == Source::kOracle)
    return "SELECT DISTINCT " + c + " FROM " + r + " ORDER BY " + c + " FETCH FIRST " + n + " ROWS ONLY";
  return "SELECT DISTINCT " + c + " FROM " + r + " ORDER BY " + c + " LIMIT " + n;
}

}  // namespace tessary::mcp::tools
