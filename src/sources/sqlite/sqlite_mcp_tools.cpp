/*
 * Builds the text of the query that lists a table's foreign keys in SQLite; nothing is run here.
 * Because only text is returned, the table name goes in as a quoted literal instead of a bound
 * parameter.
 */
#include "sources/sqlite/sqlite_mcp_tools.hpp"

#include "sql/quote.hpp"

namespace tessary::engines::sqlite {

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

Result<std::string> mcp_foreign_keys_sql(std::string_view schema, std::string_view table,
                                         std::uint64_t bound) {
  if (!ascii_iequals(schema, "main"))
    return fail("Foreign-key metadata is not supported outside SQLite's main schema.");
  auto t = sql::quote_literal(sql::Dialect::Sqlite, table);
  if (!t) return fail("Foreign-key metadata is not supported for this table name.");
  // A key over two columns gives two rows with the same id and seq 0 and 1, hence one
  // constraint_name with ordinals 1 and 2. The limit counts these rows, not keys.
  return "SELECT 'fk_' || CAST(id AS TEXT) AS constraint_name, \"from\" AS column, 'main' AS "
         "referenced_schema, \"table\" AS referenced_table, \"to\" AS referenced_column, seq + "
         "1 AS ordinal FROM pragma_foreign_key_list(" +
         *t + ") ORDER BY id, seq LIMIT " + std::to_string(bound);
}

}  // namespace tessary::engines::sqlite
