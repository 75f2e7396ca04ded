// What the MCP tools read on SQLite beyond the general forms: the foreign-key listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::engines::sqlite {

// The foreign keys of `table` in the main schema (six columns, at most `bound` rows); another
// schema has none that the listing can read.
Result<std::string> mcp_foreign_keys_sql(std::string_view schema, std::string_view table,
                                         std::uint64_t bound);

}  // namespace tessary::engines::sqlite
