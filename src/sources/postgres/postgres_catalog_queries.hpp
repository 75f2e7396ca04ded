// The five catalogue queries of the PostgreSQL table-metadata reader ($1 the schema, $2 the
// table), each list query with a LIMIT one above its cap. Also read by the edit context of table
// editing (the object kind, columns and constraints with the same texts) and by the benchmark
// that compares the reader with psql running the same queries.
#pragma once

#include <string_view>

namespace tessary::engines::postgres {

inline constexpr std::string_view kObjectKindSql =
    "SELECT CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'partitioned table' WHEN 'v' THEN "
    "'view' WHEN 'm' THEN 'materialized view' WHEN 'f' THEN 'foreign table' ELSE c.relkind::text "
    "END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 LIMIT 1";
inline constexpr std::string_view kColumnsSql =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_catalog.pg_get_expr(ad.adbin, ad.adrelid), a.attgenerated <> '', a.attidentity <> '', "
    "pg_catalog.col_description(a.attrelid, a.attnum) FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = "
    "a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attnum LIMIT 1025";
// The indexes straight from pg_index and pg_class rather than through the pg_indexes view: the
// view joins the table, its index, its schema and its tablespace only to be joined back to the
// index and pg_index by name, and a fresh session pays for planning every one of those relations.
// The answers are the view's: the same relation kinds, the index name, its definition and the
// table's schema and name (an index always lives in its table's schema).
inline constexpr std::string_view kIndexesSql =
    "SELECT i.relname, pg_catalog.pg_get_indexdef(i.oid), ix.indisunique, ix.indisprimary, "
    "COALESCE((SELECT array_agg(CASE WHEN key.attnum > 0 THEN a.attname ELSE NULL END ORDER BY "
    "key.ordinality) FROM pg_catalog.unnest(ix.indkey) WITH ORDINALITY AS key(attnum, ordinality) "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = key.attnum AND "
    "NOT a.attisdropped), ARRAY[]::text[]) FROM pg_catalog.pg_index ix JOIN pg_catalog.pg_class c "
    "ON c.oid = ix.indrelid JOIN pg_catalog.pg_class i ON i.oid = ix.indexrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 "
    "AND c.relkind IN ('r','m','p') AND i.relkind IN ('i','I') ORDER BY i.relname LIMIT 129";
inline constexpr std::string_view kConstraintsSql =
    "SELECT con.conname, CASE con.contype WHEN 'p' THEN 'primary' WHEN 'u' THEN 'unique' WHEN 'c' "
    "THEN 'check' END, COALESCE(ARRAY(SELECT a.attname FROM pg_catalog.unnest(con.conkey) WITH "
    "ORDINALITY AS key(attnum, ordinality) JOIN pg_catalog.pg_attribute a ON a.attrelid = "
    "con.conrelid AND a.attnum = key.attnum AND NOT a.attisdropped ORDER BY key.ordinality), "
    "ARRAY[]::text[]), pg_catalog.pg_get_constraintdef(con.oid, true) FROM pg_catalog.pg_constraint "
    "con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND con.contype IN "
    "('p','u','c') ORDER BY con.oid LIMIT 513";
// The table is found first and the foreign keys are those starting at it or pointing to it, so
// the other foreign keys of the database are filtered out before any join; matching the names of
// both ends after joining every foreign key made the query grow with the whole database. A key
// from the table to itself still gives its rows once.
inline constexpr std::string_view kRelationshipsSql =
    "SELECT con.conname, src_ns.nspname, src_rel.relname, ref_ns.nspname, ref_rel.relname, "
    "src.attname, ref_col.attname, CASE con.confupdtype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN "
    "'RESTRICT' WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE "
    "NULL END, CASE con.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' "
    "THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE NULL END, "
    "src_key.ordinal FROM pg_catalog.pg_class t JOIN pg_catalog.pg_namespace t_ns ON t_ns.oid = "
    "t.relnamespace JOIN pg_catalog.pg_constraint con ON con.conrelid = t.oid OR con.confrelid = "
    "t.oid JOIN pg_catalog.pg_class src_rel ON src_rel.oid = con.conrelid JOIN "
    "pg_catalog.pg_namespace src_ns ON src_ns.oid = src_rel.relnamespace JOIN "
    "pg_catalog.unnest(con.conkey) WITH ORDINALITY AS src_key(attnum, ordinal) ON TRUE JOIN "
    "pg_catalog.pg_attribute src ON src.attrelid = con.conrelid AND src.attnum = src_key.attnum AND "
    "NOT src.attisdropped JOIN pg_catalog.pg_class ref_rel ON ref_rel.oid = con.confrelid JOIN "
    "pg_catalog.pg_namespace ref_ns ON ref_ns.oid = ref_rel.relnamespace JOIN "
    "pg_catalog.unnest(con.confkey) WITH ORDINALITY AS ref_key(attnum, ordinal) ON ref_key.ordinal "
    "= src_key.ordinal JOIN pg_catalog.pg_attribute ref_col ON ref_col.attrelid = con.confrelid AND "
    "ref_col.attnum = ref_key.attnum AND NOT ref_col.attisdropped WHERE t_ns.nspname = $1 AND "
    "t.relname = $2 AND con.contype = 'f' ORDER BY con.oid, src_key.ordinal LIMIT 32769";

}  // namespace tessary::engines::postgres
