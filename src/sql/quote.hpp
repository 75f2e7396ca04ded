#pragma once
// Quoting of names and text values for SQL text that the application builds. Every place that
// writes a name or a text into SQL goes through these two functions; values that can be bound
// as parameters are bound instead.
//
// Contract:
// - `quote_identifier` writes `name` as one quoted identifier of the dialect, so that the
//   engine reads back exactly `name` (no trimming, no case folding):
//     double quotes, a double quote inside doubled: Generic, PostgreSQL, SQLite, DuckDB,
//       Oracle, Snowflake, Redshift, Trino;
//     backticks, a backtick inside doubled: MySQL (and MariaDB), Databricks;
//     backticks with backslash escapes (\\, \`, \n, \r): BigQuery;
//     square brackets, a "]" inside doubled ("[" stays single): SQL Server;
//     double quotes with backslash escapes (\\, \"): ClickHouse.
// - `quote_literal` writes `text` as one string literal of the dialect:
//     '...' with quotes doubled: Generic, SQLite, DuckDB, Oracle, Trino; PostgreSQL too, except
//       that a text holding a backslash is written E'...' with backslashes doubled, which reads
//       the same whatever standard_conforming_strings says;
//     N'...' with quotes doubled: SQL Server (the text keeps its characters beyond the code
//       page);
//     '...' with quotes doubled and backslashes doubled: MySQL (and MariaDB), Snowflake,
//       Redshift. Quotes are never escaped with a backslash there, so the literal cannot end
//       early under MySQL's NO_BACKSLASH_ESCAPES either;
//     '...' with backslash escapes (\\, \'): ClickHouse, Databricks, BigQuery (BigQuery also
//       \n and \r, since its one-line literals cannot hold a line break).
// - Both refuse a text holding a NUL character or that is not valid UTF-8; nothing else is
//   refused (an empty name is quoted as such and left for the engine to judge).
// - `quote_identifier_bytes` and `quote_literal_bytes` write the same forms without refusing
//   anything, for bytes that an engine itself holds and reads back unchanged: a ClickHouse String
//   carries any bytes (NUL and invalid UTF-8 too), a name read from a catalogue is the engine's
//   own. Text from elsewhere goes through the two refusing functions.
// - `parameter_placeholder` writes the marker of the `n`th bound parameter (from 1) in the form
//   the dialect's driver binds by position: "$n" for PostgreSQL and DuckDB, ":n" for Oracle,
//   "@Pn" for SQL Server, and "?" for every other dialect.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sql/dialect.hpp"

namespace tessary::sql {

Result<std::string> quote_identifier(Dialect dialect, std::string_view name);
Result<std::string> quote_literal(Dialect dialect, std::string_view text);
std::string quote_identifier_bytes(Dialect dialect, std::string_view name);
std::string quote_literal_bytes(Dialect dialect, std::string_view bytes);
std::string parameter_placeholder(Dialect dialect, std::size_t n);

}  // namespace tessary::sql
