// Export of a retained result as CSV or JSON text inside the tool result. Nothing is written to
// disk and the statement is never run again; CSV fields that a spreadsheet could read as a
// formula are prefixed with an apostrophe. Pure: works on its own copy of the snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/value.hpp"

namespace tessary::mcp::result_export {

inline constexpr size_t kMaxExportBytes = 16'777'216;

// The tool result object, or a code: UNSUPPORTED_EXPORT_FORMAT, INVALID_RESULT_SNAPSHOT,
// EXPORT_SERIALIZATION_FAILED, EXPORT_TOO_LARGE, INVALID_EXPORT_FILENAME.
Result<wire::Value> export_retained_result(const std::string& result_id, const wire::Value& snapshot,
                                           std::string_view format,
                                           const std::optional<std::string>& filename);

// One CSV field: NULL empty and unquoted, every text quoted, formula-like text prefixed.
std::string neutralize_formula_cell(const std::optional<std::string>& cell);

// The suggested file name, or INVALID_EXPORT_FILENAME.
Result<std::string> validate_export_filename(const std::optional<std::string>& filename,
                                             std::string_view format, bool truncated);

// JSON text with two-space indentation, non-ASCII written as UTF-8.
std::string to_pretty_json(const wire::Value& v);

}  // namespace tessary::mcp::result_export
