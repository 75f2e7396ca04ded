// What the MCP tools read on PostgreSQL beyond the general forms: the foreign-key listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::engines::postgres {

// The foreign keys of `schema`.`table` (six columns, at most `bound` rows), names bound as
// literals; a name that no literal can carry is refused.
Result<std::string> mcp_foreign_keys_sql(std::string_view schema, std::string_view table,
                                         std::uint64_t bound);

}  // namespace tessary::engines::postgres
