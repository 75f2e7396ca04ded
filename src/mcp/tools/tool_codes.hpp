// The tool error codes an answer carries. Code decides by these; the text of each is written
// only where an answer is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/codec.hpp"

namespace tessary::mcp::tools {

enum class ToolCode : std::uint8_t {
  kRateLimited,
  kQueryTimeout,
  kCancellationUnconfirmed,
  kWriteOutcomeUnknown,
  kQueryFailed,
  kQueryRejected,
  kConnectionFailed,
  kConnectionUnavailable,
  kConnectionOffline,
  kConnectionChanged,
  kResultExpired,
  kResultLimit,
  kWritesDisabled,
  kTableNotFound,
  kAmbiguousTable,
  kColumnNotFound,
  kSchemaUnavailable,
  kInternalError,
  kUnsupportedCapability,
  kCancelled,
  kPolicyChanged,
  kInvalidArgument,
  kInvalidCountResult,
  kInvalidMetadataResult,
  kInvalidResultSnapshot,
  kSchemaPartialRequiresNamespace,
  kWorkspaceUnavailable,
  kUnsupportedExportFormat,
  kInvalidExportFilename,
  kExportTooLarge,
};

}  // namespace tessary::mcp::tools

namespace tessary::wire {
template <>
struct EnumNames<mcp::tools::ToolCode> {
  static constexpr std::string_view kNames[] = {
      "RATE_LIMITED",
      "QUERY_TIMEOUT",
      "CANCELLATION_UNCONFIRMED",
      "WRITE_OUTCOME_UNKNOWN",
      "QUERY_FAILED",
      "QUERY_REJECTED",
      "CONNECTION_FAILED",
      "CONNECTION_UNAVAILABLE",
      "CONNECTION_OFFLINE",
      "CONNECTION_CHANGED",
      "RESULT_EXPIRED",
      "RESULT_LIMIT",
      "WRITES_DISABLED",
      "TABLE_NOT_FOUND",
      "AMBIGUOUS_TABLE",
      "COLUMN_NOT_FOUND",
      "SCHEMA_UNAVAILABLE",
      "INTERNAL_ERROR",
      "UNSUPPORTED_CAPABILITY",
      "CANCELLED",
      "POLICY_CHANGED",
      "INVALID_ARGUMENT",
      "INVALID_COUNT_RESULT",
      "INVALID_METADATA_RESULT",
      "INVALID_RESULT_SNAPSHOT",
      "SCHEMA_PARTIAL_REQUIRES_NAMESPACE",
      "WORKSPACE_UNAVAILABLE",
      "UNSUPPORTED_EXPORT_FORMAT",
      "INVALID_EXPORT_FILENAME",
      "EXPORT_TOO_LARGE",
  };
};
}  // namespace tessary::wire

namespace tessary::mcp::tools {

constexpr std::string_view tool_code_name(ToolCode code) { return wire::enum_name(code); }

// The code a text names exactly, or nothing.
constexpr std::optional<ToolCode> parse_tool_code(std::string_view text) {
  return wire::enum_from_name<ToolCode>(text);
}

// A failure that carries the code, for the steps whose failure side is text.
inline std::unexpected<std::string> tool_failure(ToolCode code) {
  return std::unexpected(std::string(tool_code_name(code)));
}

}  // namespace tessary::mcp::tools
