// The SQLite connector: runs one statement on a SQLite database file for the read dispatcher,
// and the small conversions that the statement job and the table-metadata reader share.
//
// Owns: nothing between calls. Each statement job opens its own connection to the file (never
// creating it), works inside one transaction that it ends itself, and closes the connection when
// it returns, so an early return rolls every change back.
// Shares: only the stop flag (set by the dispatcher when nobody waits any more; the job's
// progress handler then interrupts the statement) and the settings permit holder, which the job
// keeps until it returns so that the connection's settings cannot change under it.
// Never: blocks on anything but SQLite itself (busy time-out 2 s), binds or runs anything but
// the one statement it was given (or its built-in column catalogue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/engine_failure.hpp"
#include "sources/text_helpers.hpp"
#include "sources/work_handles.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

// ---- Error sentence, cell text, column rows --------------------------------------------------

// A failure reported by the engine: "SQLite rejected the query (<extended code>). Check syntax,
// permissions or locks."; a refusal of the access layer itself (several statements, parameters,
// a bad column index …): "SQLite could not complete the statement. Check SQL syntax and
// database format.". The engine's failure carries its code, "sqlite:<extended code>".
EngineFailure sqlite_error_message(const sqlite::Error& error);

// The access-layer refusal used for an invalid column index or a statement with parameters.
sqlite::Error sqlite_access_error(std::string message);

// The declared scale s of "decimal(p,s)" / "numeric(p,s)" (letters in any case), when s is a
// signed 8-bit integer.
std::optional<int8_t> decimal_scale(std::string_view declared_type);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How the affinity of a column declared `data_type` would store the text `text` changed: SQLite
// converts a well-formed integer or real literal (white space around it allowed) in a column of
// INTEGER, REAL or NUMERIC affinity, an integer text past 64 bits to an inexact real (but in a
// REAL column, which holds the nearest double), a number past a real's range to an infinity, a
// nonzero number below it to 0. Any other text, and a TEXT or BLOB column, keeps the text.
enum class SqliteNumberFault : std::uint8_t { kNone, kIntegerRange, kOverflow, kUnderflow };
SqliteNumberFault sqlite_number_fault(std::string_view data_type, std::string_view text);
// Whether a column declared `data_type` converts numeric text (INTEGER, REAL, NUMERIC affinity).
bool sqlite_converts_numbers(std::string_view data_type);
// What the fault is, for a sentence: "an integer outside SQLite's 64-bit range (…)", "a number
// beyond the range of an SQLite real; it would be stored as infinity", "a nonzero number too small
// for an SQLite real; it would be stored as 0".
std::string_view sqlite_number_fault_text(SqliteNumberFault fault);

// The text of one fetched value by its storage class: NULL; an integer in decimal; a real as
// shortest_positional_text; text through utf8_lossy; a blob as lower-case hexadecimal pairs. Browse
// pages and the row checks of staged editing read values through this one function, so a row
// shown to the user compares equal to the same row read again.
wire::Cell sqlite_value_text(const sqlite::Statement& row, int col);

// Per result column state that sqlite_row_cells reads and settles.
struct SqliteResultColumns {
  std::vector<wire::Column> columns;      // dataType: declared type in lower case, or "unknown"
  std::vector<bool> tracked;              // true where the declared type was "unknown"
  std::vector<std::optional<int8_t>> scales;
};

// The result columns of a prepared statement: names, lower-cased declared types ("unknown"
// when SQLite reports none), tracking flags and decimal scales.
SqliteResultColumns sqlite_result_columns(const sqlite::Statement& statement);

// The cells of the row the statement is positioned on, one per column. A tracked column's
// dataType follows the storage classes it meets: the class name, "real" for integers and reals
// together, "mixed" for anything else. Fails only on a column index beyond the statement's.
Result<wire::Row> sqlite_row_cells(const sqlite::Statement& row, std::vector<wire::Column>& columns,
                                   const std::vector<bool>& tracked,
                                   const std::vector<std::optional<int8_t>>& scales);

// The same cells written into `out`, each copied once from SQLite's buffers (text that is not
// well-formed UTF-8 through utf8_lossy); the caller ends the row.
Result<void> sqlite_write_row_cells(const sqlite::Statement& row, std::vector<wire::Column>& columns,
                                    const std::vector<bool>& tracked,
                                    const std::vector<std::optional<int8_t>>& scales,
                                    BoundedCellWriter& out);

// A column description of the table metadata.
using MetadataColumn = wire::MetadataColumn;

// The table-information statement whose rows sqlite_column_from_row reads (?1: the table name).
inline constexpr std::string_view kSqliteTableXinfoSql =
    "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1) ORDER "
    "BY cid";

// One row (name, type, notnull, dflt_value, pk, hidden) as a column description;
// "SQLite returned a column without a name." when the name is missing or NULL.
Result<MetadataColumn> sqlite_column_from_row(const wire::Row& row);

// True exactly where a column's dataType is the text "unknown".
std::vector<bool> flag_unknown_column_types(const std::vector<wire::Column>& columns);

// ---- Statement job ---------------------------------------------------------------------------

// Every column of every table and view of the main schema, as the five text columns
// table_schema, table_name, column_name, data_type, is_nullable.
extern const std::string_view kSqliteColumnCatalogueSql;

// Whether `sql` is a single INSERT, UPDATE, DELETE or REPLACE (its change count is reported); the
// statement classifier of the read-only gate decides.
bool statement_is_single_dml(std::string_view sql, wire::Source source);

// Runs one statement (or, with `catalogue`, the column catalogue) on the file named by the
// connection's `database`. A read opens the file read-only with query_only on and refuses
// statements SQLite does not judge read-only; a commit commits; a rollback rolls back.
// Caps: 1,000 rows and 2 MiB of cell text, or 50,000 rows and 16 MiB for the catalogue.
// `detailed_errors` words preparation failures with SQLite's own message; with `packed` the
// rows are written into the result's `cells` (StatementRun::packed).
EngineResult<wire::QueryResult> run_sqlite_statement_job(wire::ConnectionInput connection,
                                                         std::string sql, wire::StatementMode mode,
                                                         bool catalogue, StopFlag stop,
                                                         bool detailed_errors, bool packed = false);

// The dispatcher's SQLite worker: the job above, holding `settings_permit` until it returns.
// `describe` runs the column catalogue; `document` asks for detailed preparation errors.
EngineResult<wire::QueryResult> run_sqlite_manual_statement(wire::ConnectionInput connection,
                                                            std::string sql, wire::StatementMode mode,
                                                            StopFlag stop,
                                                            SettingsPermitHolder settings_permit,
                                                            bool describe, bool document,
                                                             bool packed = false);

}  // namespace tessary::sources
