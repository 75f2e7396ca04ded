// The catalogue texts and readers the PostgreSQL edit context shares with the table-metadata and
// browse readers: the object kind, attribute and key-constraint queries ($1 the schema, $2 the
// table, each list query with a LIMIT one above its cap), the canonical cast type of a declared
// type and the reader of a text[] value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::engines::postgres {

inline constexpr std::string_view kEditObjectKindSql =
    "SELECT CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'partitioned table' WHEN 'v' THEN "
    "'view' WHEN 'm' THEN 'materialized view' WHEN 'f' THEN 'foreign table' ELSE c.relkind::text "
    "END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 LIMIT 1";
inline constexpr std::string_view kEditColumnsSql =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_catalog.pg_get_expr(ad.adbin, ad.adrelid), a.attgenerated <> '', a.attidentity <> '', "
    "pg_catalog.col_description(a.attrelid, a.attnum) FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = "
    "a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attnum LIMIT 1025";
inline constexpr std::string_view kEditConstraintsSql =
    "SELECT con.conname, CASE con.contype WHEN 'p' THEN 'primary' WHEN 'u' THEN 'unique' WHEN 'c' "
    "THEN 'check' END, COALESCE(ARRAY(SELECT a.attname FROM pg_catalog.unnest(con.conkey) WITH "
    "ORDINALITY AS key(attnum, ordinality) JOIN pg_catalog.pg_attribute a ON a.attrelid = "
    "con.conrelid AND a.attnum = key.attnum AND NOT a.attisdropped ORDER BY key.ordinality), "
    "ARRAY[]::text[]), pg_catalog.pg_get_constraintdef(con.oid, true) FROM pg_catalog.pg_constraint "
    "con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND con.contype IN "
    "('p','u','c') ORDER BY con.oid LIMIT 513";

// The canonical type text that a text parameter is cast to for a column declared `declared`, or
// none when values of that type cannot be bound as text.
std::optional<std::string> normalize_edit_type_name(std::string_view declared);

// A text[] value in PostgreSQL's text form ({a,"b c",NULL}); "PostgreSQL returned an unreadable
// array." for anything else.
Result<std::vector<std::optional<std::string>>> parse_edit_text_array(std::string_view text);

}  // namespace tessary::engines::postgres
