// The MySQL and MariaDB edit engine (the EditEngine slot of kMysql and kMariadb) and its edit key
// types.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "sources/capabilities/edit_engine.hpp"

namespace tessary::engines::mysql {

// Backticked names and "?" markers; keys and rows compared with <=>; an empty insert lists no
// columns.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::MySql, sources::EditMatch::kNullSafe,
                                                      sources::EditEmptyInsert::kEmptyLists, false};

// The slot of this engine's descriptors.
std::shared_ptr<const sources::EditEngine> edit_engine();

// The edit key types (lower case, the type text up to its first space or parenthesis).
bool mysql_key_type_supported(std::string_view type);

// Whether the server would store `text` as 0 in a column of `type`: a nonzero number below the
// smallest subnormal of a FLOAT, DOUBLE or REAL column, which the server takes without an error
// (a number past the type's range it refuses).
bool mysql_value_stored_as_zero(std::string_view type, std::string_view text);

namespace test_hooks {
// Runs on the apply before each statement's connection check, with the change's index.
void set_before_mysql_statement(std::function<void(std::size_t index)> hook);
}  // namespace test_hooks

}  // namespace tessary::engines::mysql
