// Staged row editing: a batch of inserts, updates and deletes of one live table, shown as the
// exact statements it would run and applied in one transaction that re-reads the table, re-checks
// every original row and commits only when every update and delete touched exactly its one row.
//
// Owns: the request and batch checks, the three commands with every engine-neutral step
// (settings permit, request checks, lookup, read-only and kind refusals, the identity checks
// around the engine's work, the 15-second deadline), the preview's warning and the JSON answers.
// Each kind's context reader and apply are the EditEngine slot of its descriptor
// (sources/capabilities/edit_engine.hpp); the records and the one statement builder
// (validate_edit_batch) are in sources/edit_support.hpp and are named here too.
// Safety: every cell and key value is a bound parameter (text or NULL) and every name is quoted
// by the engine's identifier quoting; no SQL text comes from the frontend.
// Locks: each command holds a shared connection-settings permit (tried, never awaited) for its
// whole run; an engine whose work may outlive the command takes a second one through its call.
// A replaced connection is found by comparing live handles by identity.
// Never: caches a context between calls; retries a statement or a COMMIT; reports an outcome it
// cannot confirm as applied ("unknown" is never retried or replayed); uses a user's query session.
// Blocks: the calling thread waits for database work (run from a worker thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/edit_engine.hpp"
#include "sources/edit_support.hpp"
#include "wire/command_records.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"
#include "wire/source.hpp"

namespace tessary::table_edits {

// ---- Records ------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxBatchChanges = 100;
inline constexpr std::uint64_t kMaxBatchBytes = 1048576;
using sources::kMaxComparisonRowBytes;
using sources::kMaxEditMetadataBytes;

using sources::EditChange;
using sources::EditColumn;
using sources::EditContext;
using sources::EditOutcome;
using sources::EditRefusal;
using sources::EditRow;
using sources::EditStatus;
using sources::EditValue;
using sources::IneligibleKind;
using sources::PreparedEdit;

using sources::applied_outcome;
using sources::conflict_outcome;
using sources::edit_changes;
using sources::failed_outcome;
using sources::unknown_outcome;

// Every cell of every change is a string or null; otherwise the reader's refusal ("invalid type:
// …, expected a string"). The commands run it before any other check.
Result<void> check_cell_values(const std::vector<wire::TableEditChange>& changes);

// ---- Request checks ------------------------------------------------------------------------------

using sources::validate_edit_identifier;
Result<void> validate_edit_context_request(const wire::TableEditContextRequest& request);
// Connection id, schema, table, then the batch bound.
Result<void> validate_edit_request(std::string_view connection_id, std::string_view schema,
                                   std::string_view table,
                                   const std::vector<wire::TableEditChange>& changes);
// At most 100 changes, then at most 1 MiB of staged names and values.
Result<void> check_edit_batch_bound(const std::vector<wire::TableEditChange>& changes);

// ---- Context rules -------------------------------------------------------------------------------

using sources::check_edit_metadata_bound;
using sources::choose_authoritative_key;
// The reason a table of `source` cannot be edited, or none, with the column types of that kind's
// edit engine (a kind without one: every type).
std::optional<std::string> check_edit_eligibility(wire::Source source, std::string_view object_kind,
                                                  const std::vector<EditColumn>& columns,
                                                  bool key_chosen);
// The context with only a reason (no columns, no key, not eligible).
EditContext ineligible_edit_context(std::string reason);

// ---- Statements ----------------------------------------------------------------------------------

using sources::comparison_select_list;
using sources::key_predicate;
using sources::normalize_boolean_text;
using sources::qualified_edit_table;
using sources::quote_edit_identifier;
using sources::validate_edit_batch;
// The statements (sql and parameters) with the warning.
wire::TableEditPreview edit_preview_warning(const std::vector<PreparedEdit>& edits);

// ---- JSON ----------------------------------------------------------------------------------------

// {"eligible","reason"(left out when absent),"columns","keyColumns"}.
std::string edit_context_to_json(const EditContext& context);
std::string edit_preview_to_json(const wire::TableEditPreview& preview);
// {"status","affectedRows","message"(left out),"changeIndex"(left out)}.
std::string edit_outcome_to_json(const EditOutcome& outcome);

// ---- Commands ------------------------------------------------------------------------------------

// table_edit_context: the context (ineligible ones included), or one sentence.
Result<EditContext> table_edit_context(connections::ConnectionRegistry& registry,
                                       const wire::TableEditContextRequest& request);
// table_edit_preview: the statements and the warning, or one sentence.
Result<wire::TableEditPreview> table_edit_preview(connections::ConnectionRegistry& registry,
                                                  const wire::TableEditRequest& request);
// table_edit_apply: an outcome; a sentence for the failures that are not outcomes.
Result<EditOutcome> table_edit_apply(connections::ConnectionRegistry& registry,
                                     const wire::TableEditApplyRequest& request);

// ---- Engines -------------------------------------------------------------------------------------

using sources::EditCall;
using sources::EditEngine;

// The edit engine of `source`'s descriptor, or null when the kind has none.
std::shared_ptr<const EditEngine> edit_engine(wire::Source source);

// The engine call of a command on `connection`, registered under `connection_id`: the registry
// steps the engine may need (the identity check, a further settings permit), done here.
EditCall edit_call(connections::ConnectionRegistry& registry, const std::string& connection_id,
                   const connections::LiveConnectionHandle& connection);

// Turns on the edit targets of single-table query results in every registered engine that
// resolves them. Done once at start-up, after the engines are registered.
void enable_result_edit_targets();

// ---- Test hooks ----------------------------------------------------------------------------------
namespace test_hooks {
// Runs on the command's thread after a context read and before the second identity check.
void set_after_context_read(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::table_edits
