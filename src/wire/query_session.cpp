/*
 * Turns query session descriptors and execution outcomes into JSON replies through field tables
 * tied to their types by the record macros. An execution nests its session, its statements and
 * their errors, each written by its own table, while a statement's query result goes through that
 * type's hand-written writer.
 */
#include "wire/query_session.hpp"

#include "wire/record.hpp"

namespace tessary::wire {

namespace {

constexpr FieldDesc kInfoFields[] = {
    field<&QuerySessionInfo::session_id>("sessionId"),
    field<&QuerySessionInfo::owner_id>("ownerId"),
    field<&QuerySessionInfo::connection_id>("connectionId"),
    field<&QuerySessionInfo::source>("source"),
    field<&QuerySessionInfo::status>("status"),
};
constexpr RecordDesc kInfo{"QuerySessionInfo", kInfoFields};

// The kind is written by its name, so kResultLimit appears as "result_limit".
constexpr FieldDesc kErrorFields[] = {
    field<&SessionStatementError::message>("message"),
    field<&SessionStatementError::code>("code"),
    field<&SessionStatementError::detail>("detail"),
    field<&SessionStatementError::hint>("hint"),
    field<&SessionStatementError::kind>("kind"),
};
constexpr RecordDesc kError{"SessionStatementError", kErrorFields};

// A statement with just index 2 and affected rows "5" is written as
// {"index":2,"affectedRows":"5"}.
constexpr FieldDesc kStatementFields[] = {
    field<&SessionStatementResult::index>("index"),
    field<&SessionStatementResult::result>("result"),
    field<&SessionStatementResult::affected_rows>("affectedRows"),
    field<&SessionStatementResult::command_tag>("commandTag"),
    field<&SessionStatementResult::duration_ms>("durationMs"),
    field<&SessionStatementResult::error>("error"),
};
constexpr RecordDesc kStatement{"SessionStatementResult", kStatementFields};

// This status and the one inside "session" are separate members; nothing here keeps them equal, so
// the producer sets both.
constexpr FieldDesc kExecutionFields[] = {
    field<&QuerySessionExecution::status>("status"),
    field<&QuerySessionExecution::session>("session"),
    field<&QuerySessionExecution::statements>("statements"),
    field<&QuerySessionExecution::duration_ms>("durationMs"),
    field<&QuerySessionExecution::stopped_at>("stoppedAt"),
    field<&QuerySessionExecution::error>("error"),
};
constexpr RecordDesc kExecution{"QuerySessionExecution", kExecutionFields};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(QuerySessionInfo, kInfo)
TESSARY_WIRE_DEFINE_RECORD(SessionStatementError, kError)
TESSARY_WIRE_DEFINE_RECORD(SessionStatementResult, kStatement)
TESSARY_WIRE_DEFINE_RECORD(QuerySessionExecution, kExecution)

Result<std::string> write_query_session_execution(QuerySessionExecution e) {
  // The execution is taken by value, so a caller that moves it in has its rows freed when the call
  // returns.
  std::string out = write_json(e);
  return out;
}

Result<std::string> write_query_session_info(const QuerySessionInfo& info) {
  // Taken by reference, unlike an execution: the descriptor is small and stays with the caller.
  std::string out = write_json(info);
  return out;
}

}  // namespace tessary::wire
