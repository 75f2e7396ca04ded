// What SQL Server's staged edits will write and bind, ready for its edit engine: the statement
// form and the edit key types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sources/capabilities/edit_engine.hpp"
#include "sources/edit_support.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::engines::sqlserver {

// Bracketed names and "@Pn" markers; keys `=`, rows null-safe through IS NULL.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::SqlServer, sources::EditMatch::kEquals,
                                                      sources::EditEmptyInsert::kDefaultValues, false};

// The edit key types (lower case, the type text up to its first space or parenthesis).
inline bool sqlserver_key_type_supported(std::string_view type) {
  static constexpr std::array<std::string_view, 22> kTypes = {
      "int",     "bit",     "real",     "char",      "date",     "time",          "float",
      "nchar",   "money",   "bigint",   "tinyint",   "decimal",  "numeric",       "varchar",
      "smallint", "nvarchar", "datetime", "datetime2", "smallmoney", "smalldatetime", "datetimeoffset",
      "uniqueidentifier"};
  return sources::edit_type_listed(type, false, kTypes);
}

// The column type `type` when it is float or real and `text` a nonzero number that its nearest
// double (a real's nearest single) reads as 0, which SQL Server would store: such a text is
// refused before it is sent. None for any other type or text.
std::optional<std::string> sqlserver_float_stored_as_zero(std::string_view type, std::string_view text);

// The edit engine: contexts read on a session of their own, applies in one transaction under an
// exclusive table lock on a fresh session.
std::shared_ptr<const sources::EditEngine> edit_engine();

// Takes an exclusive lock on the whole table, held until the session's transaction ends.
Result<void> lock_sqlserver_table(tessary::sqlserver::SqlserverSession& session, const std::string& schema,
                                  const std::string& table);

// The edit context of schema.table read on `session`, inside whatever transaction it has open.
Result<sources::EditContext> read_sqlserver_edit_context(tessary::sqlserver::SqlserverSession& session,
                                                         const std::string& schema, const std::string& table);

}  // namespace tessary::engines::sqlserver
