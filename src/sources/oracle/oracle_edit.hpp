// Oracle staged edits (the EditEngine slot): the statement form, the edit key types and the
// engine.
#pragma once

#include <array>
#include <memory>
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

std::shared_ptr<const sources::EditEngine> edit_engine();

}  // namespace tessary::engines::oracle
