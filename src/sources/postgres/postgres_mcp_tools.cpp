/*
 * Builds the text of one catalogue query that lists a table's foreign keys, one row per column
 * pair. Nothing runs here: the caller sends the returned text.
 */
#include "sources/postgres/postgres_mcp_tools.hpp"

#include "sql/quote.hpp"

namespace tessary::engines::postgres {

Result<std::string> mcp_foreign_keys_sql(std::string_view schema, std::string_view table,
                                         std::uint64_t bound) {
  auto s = sql::quote_literal(sql::Dialect::PostgreSql, schema);
  auto t = sql::quote_literal(sql::Dialect::PostgreSql, table);
  if (!s || !t) return fail("Foreign-key metadata is not supported for this table name.");
  // conkey and confkey are parallel arrays, so both are unnested with ordinality and paired on the
  // same ordinal: a key (a, b) that references (x, y) gives a with x as ordinal 1 and b with y as
  // ordinal 2. Sorting by constraint oid keeps the columns of one key together. The limit counts
  // rows, not keys, so a bound of 3 cuts the second of two two-column keys in half.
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

}  // namespace tessary::engines::postgres
