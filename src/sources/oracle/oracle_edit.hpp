// What Oracle's staged edits will write and bind, ready for its edit engine: the statement form
// and the edit key types.
#pragma once

#include <array>
#include <string_view>

#include "sources/edit_support.hpp"

namespace tessary::engines::oracle {

// Double-quoted names and ":n" markers; keys `=`, rows null-safe through IS NULL; an empty
// insert names the first column that is not generated and gives it DEFAULT.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::Oracle, sources::EditMatch::kEquals,
                                                      sources::EditEmptyInsert::kFirstColumnDefault, false};

// The edit key types (upper case, the type text up to its first space or parenthesis).
inline bool oracle_key_type_supported(std::string_view type) {
  static constexpr std::array<std::string_view, 10> kTypes = {
      "CHAR", "DATE", "FLOAT", "NCHAR", "NUMBER", "VARCHAR2", "NVARCHAR2", "TIMESTAMP",
      "BINARY_FLOAT", "BINARY_DOUBLE"};
  return sources::edit_type_listed(type, true, kTypes);
}

}  // namespace tessary::engines::oracle
