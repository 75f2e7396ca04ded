// Query session replies: the session descriptor, the outcome of one execution and its
// per-statement results. Optional keys are left out when they have no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

enum class QuerySessionState : std::uint8_t { kIdle, kTransaction, kFailed, kLost };
template <>
struct EnumNames<QuerySessionState> {
  static constexpr std::string_view kNames[] = {"idle", "transaction", "failed", "lost"};
};

struct QuerySessionInfo {
  std::string session_id;
  std::string owner_id;
  std::string connection_id;
  Source source{};
  QuerySessionState status{};
  friend bool operator==(const QuerySessionInfo&, const QuerySessionInfo&) = default;
};
TESSARY_WIRE_RECORD(QuerySessionInfo);

// Why a step failed, where the reason matters to the caller: kLost, kCancelled and kTimeout
// mean the native session cannot be trusted any more; kCommitUncertain, a commit failed and
// whether it took effect is unknown; the others are refusals before or while the script runs.
enum class SessionErrorKind : std::uint8_t {
  kLost,
  kCancelled,
  kTimeout,
  kCommitUncertain,
  kValidation,
  kTransactionFailed,
  kResultLimit,
};
template <>
struct EnumNames<SessionErrorKind> {
  static constexpr std::string_view kNames[] = {"lost",       "cancelled",          "timeout",     "commit_uncertain",
                                                "validation", "transaction_failed", "result_limit"};
};

// Whether a step that failed so leaves its native session untrustworthy.
constexpr bool session_is_lost_by(std::optional<SessionErrorKind> kind) {
  return kind == SessionErrorKind::kLost || kind == SessionErrorKind::kCancelled ||
         kind == SessionErrorKind::kTimeout;
}

struct SessionStatementError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<SessionErrorKind> kind;
  friend bool operator==(const SessionStatementError&, const SessionStatementError&) = default;
};
TESSARY_WIRE_RECORD(SessionStatementError);

struct SessionStatementResult {
  std::uint64_t index = 0;
  std::optional<QueryResult> result;
  std::optional<std::string> affected_rows;  // decimal digits, never a number
  std::optional<std::string> command_tag;
  std::optional<std::uint64_t> duration_ms;
  std::optional<SessionStatementError> error;
  friend bool operator==(const SessionStatementResult&, const SessionStatementResult&) = default;
};
TESSARY_WIRE_RECORD(SessionStatementResult);

struct QuerySessionExecution {
  QuerySessionState status{};
  QuerySessionInfo session;
  std::vector<SessionStatementResult> statements;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> stopped_at;
  std::optional<SessionStatementError> error;
  friend bool operator==(const QuerySessionExecution&, const QuerySessionExecution&) = default;
};
TESSARY_WIRE_RECORD(QuerySessionExecution);

// The reply of an execution; the record is released.
Result<std::string> write_query_session_execution(QuerySessionExecution e);
Result<std::string> write_query_session_info(const QuerySessionInfo& info);

}  // namespace tessary::wire
