#include "sources/connector_fills.hpp"

#include "sources/failure_codes.hpp"

namespace tessary::sources {

McpToolRow sql_tool_row(sql::Dialect quoting, McpSample sample) {
  McpToolRow row;
  row.quoting = quoting;
  row.sample = sample;
  row.counts = true;
  row.writes = true;
  return row;
}

std::function<std::string(std::uint64_t)> bounded_relationships_sql(std::string_view head, std::string_view tail) {
  return [head, tail](std::uint64_t max_rows) {
    return std::string(head) + std::to_string(max_rows) + std::string(tail);
  };
}

std::function<std::optional<std::string>(std::string_view)> numbered_failure_codes(std::string_view prefix,
                                                                                   std::string_view code_prefix,
                                                                                   std::size_t min, std::size_t max) {
  return [prefix, code_prefix, min, max](std::string_view error) {
    return numbered_failure_code(error, prefix, code_prefix, min, max);
  };
}

}  // namespace tessary::sources
