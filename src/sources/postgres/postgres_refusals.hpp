// The column whose type refused a value of a failed row. PostgreSQL's error for a value its
// column cannot hold (a data exception, SQLSTATE class 22) names the type but not the column, so
// once the row's transaction is rolled back each of its values is cast alone to the table's own
// row type, whose fields keep every column's type, length and precision: the first cast the
// server refuses names the column. A NULL refused by NOT NULL is named by the server itself.
// Nothing is written: the casts are plain SELECTs outside any transaction.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sources/postgres/postgres_client.hpp"

namespace tessary::engines::postgres {

// One value of the failed row: its column's name and its text (nullopt for NULL).
using RowValue = std::pair<std::string, std::optional<std::string>>;

// The column that refused its value when a statement writing `values` into `schema`.`table`
// failed with `error`: the one the server named, else the first value whose cast the server
// refuses; none for another failure or when every cast passes.
// `columns` are the table's columns in their order. `client` is outside a transaction.
std::optional<std::string> refusing_postgres_column(tessary::postgres::PostgresClient& client,
                                                    const tessary::postgres::PgError& error,
                                                    std::string_view schema, std::string_view table,
                                                    std::span<const std::string> columns,
                                                    std::span<const RowValue> values);

}  // namespace tessary::engines::postgres
