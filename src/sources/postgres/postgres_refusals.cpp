/*
 * Finds the column behind a failed write, first from the server's error and otherwise by trying
 * the row's values one at a time, each in a query of its own.
 */
#include "sources/postgres/postgres_refusals.hpp"

#include <algorithm>

#include "sql/quote.hpp"

namespace tessary::engines::postgres {

namespace {

// A row of the table in PostgreSQL's composite text form with only field `at` present: the
// others empty, which reads as NULL.
std::string row_literal(std::size_t fields, std::size_t at, std::string_view value) {
  // With 3 fields, position 1 and the value a"b the text is (,"a\"b",): the separators of the
  // empty fields keep the value at its column's place.
  std::string out = "(";
  for (std::size_t i = 0; i < fields; ++i) {
    if (i) out += ',';
    if (i != at) continue;
    // The quotes let commas and parentheses through as data and keep an empty string apart from a
    // NULL.
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + ")";
}

// 22001 passes, while a constraint failure such as 23502 does not.
bool data_exception(const tessary::postgres::PgError& error) {
  return error.server && error.server->sqlstate.size() == 5 && error.server->sqlstate.compare(0, 2, "22") == 0;
}

}  // namespace

std::optional<std::string> refusing_postgres_column(tessary::postgres::PostgresClient& client,
                                                    const tessary::postgres::PgError& error,
                                                    std::string_view schema, std::string_view table,
                                                    std::span<const std::string> columns,
                                                    std::span<const RowValue> values) {
  if (error.server && error.server->column) return error.server->column;
  if (!data_exception(error)) return std::nullopt;
  auto s = sql::quote_identifier(sql::Dialect::PostgreSql, schema);
  auto t = sql::quote_identifier(sql::Dialect::PostgreSql, table);
  if (!s || !t) return std::nullopt;
  const std::string probe = "SELECT CAST($1 AS " + *s + "." + *t + ")";
  for (const auto& [name, value] : values) {
    // A NULL passes the type's input, so a cast of it would tell nothing.
    if (!value) continue;
    const auto at = std::find(columns.begin(), columns.end(), name);
    if (at == columns.end()) continue;
    const std::optional<std::string> literal =
        row_literal(columns.size(), static_cast<std::size_t>(at - columns.begin()), *value);
    auto cast = client.query(probe, std::span(&literal, 1));
    if (cast) continue;
    // The values are tried in the order given, so with two bad ones the earlier is named.
    if (data_exception(cast.error())) return name;
    return std::nullopt;  // the session or the row type failed: nothing more is known
  }
  return std::nullopt;
}

}  // namespace tessary::engines::postgres
