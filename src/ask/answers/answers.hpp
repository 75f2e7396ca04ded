// The ask commands after a run has its plan: the one execution of the plan through the tracked
// read path and its cancellation, the answer's presentation and its saving as evidence, the
// records view, the reuse of an answer's SQL, the deletion of runs and conversations, and the
// one SQL correction of a failed execution (prepared here, sent as any previewed ask).
//
// Every command finds a run's state by reading its AI records back (the newest 2,000), never
// from memory. Locks: the workspace lock inside each record or snapshot operation, the registry's
// locks inside each lookup, the approvals lock last when a correction is kept; never two at once
// and none across the query. Never: runs a plan twice, runs anything that the read-only gate
// refuses, sends a model request, writes the API key anywhere, puts result rows or database error
// texts into a model request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/ask.hpp"
#include "knowledge/knowledge.hpp"
#include "runtime/result.hpp"
#include "wire/presentation.hpp"
#include "wire/query_result.hpp"
#include "wire/value.hpp"

namespace tessary::connections {
class ConnectionRegistry;
struct RetainedQueryResult;
}  // namespace tessary::connections

namespace tessary::ask {

// ---- Failures a corrected query may fix --------------------------------------------------------

// The failure kind of a code that a corrected query of `kind` may fix; none for every other code.
std::optional<std::string> failure_kind(wire::Source kind, std::string_view code);
// The same of a stored code, whichever kind lists it (kinds that share a code share its kind).
std::optional<std::string> failure_kind(std::string_view code);
bool is_correctable_failure(const std::optional<std::string>& code);

// ---- Execution ----------------------------------------------------------------------------------

// Blocking: checks the run and its stored plan again, records `query_started`, runs the plan's
// SQL once through the tracked read path, records the outcome; the result or the failure text.
Result<wire::QueryResult> ask_execute(connections::ConnectionRegistry& registry, std::string_view id);
// Fires the cancellation of the run's query (null whether it was still running or not).
Result<void> ask_cancel_query(connections::ConnectionRegistry& registry, std::string_view id);

// ---- Answers ------------------------------------------------------------------------------------

Result<wire::Presentation> build_ask_presentation(connections::ConnectionRegistry& registry, std::string_view id);
Result<knowledge::SavedRun> ask_save_evidence(connections::ConnectionRegistry& registry, std::string_view id,
                                              std::string_view title);
// The evidence a retained read is saved as (the knowledge it carried read back from its JSON).
Result<knowledge::EvidenceCandidate> evidence_candidate(connections::RetainedQueryResult retained);

// ---- Records and reuse --------------------------------------------------------------------------

// The newest records, newest first: stored plans' analytics refreshed, approvals' questions
// restored, each `data` reduced to the keys the view may show (never a payload or a key).
Result<std::vector<wire::Value>> ask_records(connections::ConnectionRegistry& registry);
bool ask_record_key_allowed(bool model_attempt, std::string_view key);
void strip_ask_record_keys(wire::Value& object, bool model_attempt);

Result<std::string> ask_result_sql(connections::ConnectionRegistry& registry, std::string_view id,
                                   std::string_view connection_id);
Result<std::string> ask_recovery_sql(connections::ConnectionRegistry& registry, std::string_view id,
                                     uint32_t attempt, std::string_view connection_id);

// ---- Deleting -----------------------------------------------------------------------------------

Result<void> ask_delete(connections::ConnectionRegistry& registry, std::string_view id);
Result<void> ask_delete_conversation(connections::ConnectionRegistry& registry, std::string_view id);

// ---- The one correction -------------------------------------------------------------------------

// Proves that the failed run can be asked again as it was first asked, appends one user turn
// {task, previousSql, failureCode, failureKind} to its planning request and keeps the result as
// a pending ask under a new run identifier. Nothing is sent or written.
Result<AskPreview> ask_prepare_correction(connections::ConnectionRegistry& registry, AskState& state,
                                          std::string_view parent_id, std::string_view api_key);

}  // namespace tessary::ask
