// The SQLite import target (the ImportTarget slot): a table of the main schema described from the
// catalogue pragmas, and the import written on a connection of the job's own in one IMMEDIATE
// transaction with foreign keys enforced. Every value is bound as text or NULL; the column's
// affinity decides what is stored. A busy database is waited for at most 2 seconds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::sqlite {

using sources::ImportTargetDescription;

// sqlite_import_error_message: "SQLite rejected the import (<extended code>). Check permissions,
// constraints or locks." for a failure SQLite reported, "SQLite could not complete the import.
// Check the table constraints and database format." for one of the access layer's own.
std::string sqlite_import_error_message(const tessary::sqlite::Error& error);

// open_import_target: the settings checked, the file opened (read-only when asked; never
// created, no URI), a busy time-out of 2 seconds.
Result<tessary::sqlite::Database> open_import_target(const wire::ConnectionInput& connection, bool read_only);

// describe_sqlite_import_target on an open connection.
Result<ImportTargetDescription> describe_sqlite_import_target(tessary::sqlite::Database& db, bool read_only,
                                                              std::string_view schema, std::string_view table);

// Column 0 of the first row of a statement with exactly one (two) text parameters; a statement
// without a row fails with kNoRows, one with another number of parameters with kParameterCount
// (nothing runs), any other column type than text with kColumnType.
enum class FirstTextFailure : std::uint8_t { kNoRows, kParameterCount, kColumnType, kSqlite };
struct FirstTextError {
  FirstTextFailure kind = FirstTextFailure::kSqlite;
  tessary::sqlite::Error error;
};
std::expected<std::string, FirstTextError> query_first_text_1(tessary::sqlite::Statement& statement, std::string_view a);
std::expected<std::string, FirstTextError> query_first_text_2(tessary::sqlite::Statement& statement, std::string_view a,
                                                               std::string_view b);

std::shared_ptr<const sources::ImportTarget> import_target();

}  // namespace tessary::engines::sqlite
