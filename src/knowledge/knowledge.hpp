// Curated knowledge: definitions of tables, columns, enumerations, metrics, joins and glossary
// terms, each kept as a chain of immutable numbered revisions in the workspace database, and
// the selection of revisions that a query or AI run carries as its knowledge context.
//
// Owns: the rows of `knowledge_revisions` (only ever inserted; a trigger refuses updates), the
// checks a definition passes before it is stored, the content hash and the database key, the
// storage limits (5,000 revisions, 32 MiB of payload, 5,000 versions per object), and the
// checks of a run's selection (at most 32 revisions, one per object, reruns against their
// parent run, bound to the run's database, no contradicting metrics).
// Locks: the workspace store's connection lock. A save holds it across its whole transaction,
// so two saves from the same base version are serialised and the second is refused; every
// other operation holds it for one read. Operations taking a locked `sqlite::Database&` expect
// the caller to hold it already.
// Blocks: every store operation does SQLite work; asynchronous callers run them on the
// blocking pool (the command bodies below do, with the area "Knowledge").
// Never: updates or deletes a revision, prunes anything, trims or normalises a definition's
// texts, or caches a selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/codec.hpp"
#include "wire/connection.hpp"
#include "wire/knowledge.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"
#include "workspace/workspace.hpp"

namespace tessary::knowledge {

using Kind = wire::DefinitionKind;
using Status = wire::DefinitionStatus;
using wire::Binding;
using wire::Definition;
using wire::EnumValue;
using wire::RevisionRef;
using wire::SchemaReference;
using wire::ScopeChoice;
using wire::SelectionMode;

// ---- Sentences -------------------------------------------------------------------------------

// Every failure of the workspace database, a poisoned lock or an unreadable stored payload.
inline constexpr std::string_view kStorageUnavailable =
    "Knowledge/evidence storage is unavailable; existing data was preserved.";

inline constexpr std::string_view kInvalidBinding =
    "Invalid Knowledge database binding. Choose its database again.";
inline constexpr std::string_view kRequiredTexts =
    "Name, definition, scope and source are required and must respect their size limits.";
inline constexpr std::string_view kInvalidReferences = "Invalid schema references or enum values.";
inline constexpr std::string_view kDescriptionNeedsReference =
    "Descriptions require a table or column reference.";
inline constexpr std::string_view kJoinNeedsTwo =
    "Joins require exactly two schema references; define the join condition in the definition.";
inline constexpr std::string_view kEnumShape =
    "Enums require one column reference and at least one value.";
inline constexpr std::string_view kOnlyEnumValues = "Only enum definitions accept value mappings.";
inline constexpr std::string_view kOnlyMetricSql = "Only metrics accept a reference query.";
inline constexpr std::string_view kNotReadQuery =
    "Stored query must be a supported single read query.";
inline constexpr std::string_view kEnumValuesUnique = "Enum values must be unique.";

inline constexpr std::string_view kVersionLimit =
    "Knowledge version limit reached; export this object before continuing.";
inline constexpr std::string_view kNewMustStartAtOne = "New knowledge must start at version 1.";
inline constexpr std::string_view kInvalidId = "Invalid knowledge ID.";
inline constexpr std::string_view kStale =
    "Knowledge changed since you opened it. Refresh before saving; existing revisions were "
    "preserved.";
inline constexpr std::string_view kStorageLimit =
    "Knowledge storage limit reached (5,000 revisions / 32 MiB); export your workspace before "
    "continuing.";
inline constexpr std::string_view kRevisionNotFound = "Knowledge revision not found.";
inline constexpr std::string_view kSearchTooLong = "Search exceeds 512 bytes.";
inline constexpr std::string_view kChooseSavedDatabase =
    "Choose an existing saved database for this definition.";

inline constexpr std::string_view kTooManySelected = "Select at most 32 knowledge revisions.";
inline constexpr std::string_view kDuplicateSelection = "Duplicate knowledge selection.";
inline constexpr std::string_view kRerunNeedsParent =
    "Pinned/latest reruns require a saved parent run.";
inline constexpr std::string_view kDiffersFromParent =
    "Selected knowledge differs from the parent run. Choose custom context or reload the run.";
inline constexpr std::string_view kPinnedMismatch =
    "Pinned knowledge must match the historical revisions.";
inline constexpr std::string_view kLatestChanged =
    "Knowledge changed since you loaded the latest versions. Refresh and reload before running.";
inline constexpr std::string_view kSavedRunNotFound = "Saved evidence not found.";

// ---- Limits ----------------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxVersion = 5000;
inline constexpr std::int64_t kMaxRevisions = 5000;
inline constexpr std::int64_t kMaxPayloadBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxSearchBytes = 512;
inline constexpr std::size_t kMaxSelection = 32;

// ---- Definitions -----------------------------------------------------------------------------

// Compact JSON text of a definition: keys in declared order, `binding` left out when unbound,
// `owner`, `sql` and a reference's `column` null when absent, non-ASCII text as its UTF-8 bytes.
std::string serialize_definition(const Definition& d);
// The same record as a JSON tree, with the same keys in the same order.
wire::Value definition_to_value(const Definition& d);
// SHA-256 of serialize_definition's bytes, as 64 lower-case hexadecimal digits.
Result<std::string> definition_content_hash(const Definition& d);
// Reads a definition strictly (unknown or repeated keys refused) from JSON text.
Result<Definition> read_definition(std::string_view json);

// Success, or the one sentence that says why the definition may not be stored. Pure.
Result<void> validate_knowledge_definition(const Definition& d);
// The read-only test of a metric's reference query: success or kNotReadQuery.
Result<void> check_definition_sql(std::string_view sql);

// ---- Revisions -------------------------------------------------------------------------------

struct Revision {
  std::string id;
  std::uint32_t version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string content_hash;
  Definition document;
  friend bool operator==(const Revision&, const Revision&) = default;
};

// Compact JSON object: id, version, createdAt, updatedAt, contentHash, document.
std::string serialize_revision(const Revision& r);
// A JSON array of revisions in list order (the knowledge of a run as the retained result keeps
// it, and the reply of the list commands).
std::string serialize_revision_list(const std::vector<Revision>& list);
// Reads a stored payload: one object with all six keys, nothing but white space after it.
Result<Revision> read_revision(std::string_view text);

// The highest stored version of `id`, none when it has no revision. Caller holds the lock.
Result<std::optional<std::uint32_t>> latest_knowledge_version(sqlite::Database& db,
                                                              std::string_view id);
// One stored revision, or kRevisionNotFound. Caller holds the lock.
Result<Revision> load_knowledge_revision(sqlite::Database& db, std::string_view id,
                                         std::uint32_t version);
// Success when one more revision of `added_bytes` payload fits, else kStorageLimit. Caller holds
// the lock.
Result<void> knowledge_storage_usage(sqlite::Database& db, std::int64_t added_bytes);

// The latest revision of every object, most recently written first; a non-empty `search` keeps
// those whose definition's JSON text contains it, both lower-cased with the full Unicode map.
Result<std::vector<Revision>> list_latest_knowledge(workspace::WorkspaceStore& store,
                                                    std::string_view search);
// Turns the scope a user chose into the binding to store ("connection" reads the saved
// connections and computes the database key of the chosen one).
Result<Binding> check_knowledge_binding(workspace::WorkspaceStore& store,
                                        const ScopeChoice& choice);
// Appends revision base_version + 1 of object `id` (a new object with a fresh id when none),
// refusing a stale base version; all or nothing.
Result<Revision> save_knowledge_revision(workspace::WorkspaceStore& store,
                                         const std::optional<std::string>& id,
                                         std::uint32_t base_version, const Definition& document);

// The fingerprint of the database that connection settings reach: kind, host, port, database
// and SSH settings only (never the user, secrets or TLS settings).
Result<std::string> compute_database_key(wire::Source source, std::string_view host,
                                         std::uint16_t port, std::string_view database,
                                         const std::optional<wire::SshConfig>& ssh);
Result<std::string> database_key_of(const wire::ConnectionInput& live);
// SHA-256 of a value's compact JSON text (members in insertion order), lower-case hexadecimal.
Result<std::string> json_value_hash(const wire::Value& v);

// `text` with every character mapped to lower case by the full Unicode mapping (valid UTF-8;
// invalid bytes are kept as they are).
std::string lower_case(std::string_view text);

// ---- Selection and run context ---------------------------------------------------------------

// Field-by-field equality of definitions and of whole revisions.
bool definition_eq(const Definition& a, const Definition& b);
bool knowledge_object_eq(const Revision& a, const Revision& b);
// A metric's name with white-space runs reduced to one space, trimmed and lower-cased: two
// metrics with the same key are the same metric.
std::string metric_name_key(std::string_view name);
// True when some revision of `selection` has no equal in `reference`.
bool any_knowledge_object_changed(const std::vector<Revision>& selection,
                                  const std::vector<Revision>& reference);

// The revisions named, in reference order: at most 32, each object once.
Result<std::vector<Revision>> load_knowledge_revisions(workspace::WorkspaceStore& store,
                                                       const std::vector<RevisionRef>& refs);
// load_knowledge_revisions, then the rerun checks against the saved parent run.
Result<std::vector<Revision>> resolve_knowledge_selection(
    workspace::WorkspaceStore& store, const std::vector<RevisionRef>& refs,
    const std::optional<std::string>& parent_run_id, SelectionMode mode);
// The knowledge context of one run on the live connection `live`: the resolved selection, every
// revision global or bound to the connection's database, no two same-named metrics that
// disagree. Nothing is written.
Result<std::vector<Revision>> prepare_knowledge_context(
    workspace::WorkspaceStore& store, const std::vector<RevisionRef>& refs,
    const std::optional<std::string>& parent_run_id, SelectionMode mode,
    const wire::ConnectionInput& live);
// The latest revisions usable on `live` (global, or bound to its database), newest first.
Result<std::vector<Revision>> prepare_latest_knowledge_context(workspace::WorkspaceStore& store,
                                                               const wire::ConnectionInput& live);

// The knowledge a saved run used (its evidence's `knowledge` list), or kSavedRunNotFound.
Result<std::vector<Revision>> load_saved_run_knowledge(workspace::WorkspaceStore& store,
                                                       std::string_view run_id);

// ---- Command bodies: the operation on the blocking pool ("Knowledge task interrupted.") ------

Result<Revision> knowledge_save(const workspace::StoreRef& store, std::optional<std::string> id,
                                std::uint32_t base_version, Definition document,
                                std::optional<ScopeChoice> scope_choice);
Result<std::vector<Revision>> knowledge_list(const workspace::StoreRef& store, std::string query);
Result<std::vector<Revision>> knowledge_list_for_live(const workspace::StoreRef& store,
                                                      wire::ConnectionInput live);

}  // namespace tessary::knowledge

namespace tessary::wire {
TESSARY_WIRE_RECORD(knowledge::Revision);
}  // namespace tessary::wire
