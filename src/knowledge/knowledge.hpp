// Curated knowledge: definitions of tables, columns, enumerations, metrics, joins and glossary
// terms, each kept as a chain of immutable numbered revisions in the workspace database, the
// selection of revisions that a query or AI run carries as its knowledge context, the YAML
// bundle in which knowledge moves between workspaces, and saved evidence runs.
//
// Owns: the rows of `knowledge_revisions` (only ever inserted; a trigger refuses updates), the
// checks a definition passes before it is stored, the content hash and the database key, the
// storage limits (5,000 revisions, 32 MiB of payload, 5,000 versions per object), and the
// checks of a run's selection (at most 32 revisions, one per object, reruns against their
// parent run, bound to the run's database, no contradicting metrics). The bundle: its YAML
// reader (one document within event, node and depth budgets; never an anchor, alias, merge key
// or anything outside the text) and writer, and the all-or-nothing import. The rows of
// `saved_runs`: inserted once, read whole, deleted whole; 100 runs, 100 MiB, 16 MiB each, one per
// query execution.
// Locks: the workspace store's connection lock. A save holds it across its whole transaction,
// so two saves from the same base version are serialised and the second is refused; an import
// takes it only after the bundle passed every check and holds it across its one transaction; an
// evidence save holds it across its checks and its single insert; every other operation holds it
// for one read. Operations taking a locked `sqlite::Database&` expect the caller to hold it.
// Blocks: every store operation does SQLite work; asynchronous callers run them on the
// blocking pool (the command bodies below do, with the areas "Knowledge" and "Evidence").
// Never: updates or deletes a revision, updates a saved run, prunes anything, trims or
// normalises a definition's texts, or caches a selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/codec.hpp"
#include "wire/connection.hpp"
#include "wire/evidence.hpp"
#include "wire/knowledge.hpp"
#include "wire/presentation.hpp"
#include "wire/query_result.hpp"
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
// The same check in two parts, for a writer of many rows under one lock: the stored revisions and
// payload bytes, read once, then the check of each new row against them and the rows before it.
struct KnowledgeUsage {
  std::int64_t revisions = 0;
  std::int64_t bytes = 0;
};
Result<KnowledgeUsage> knowledge_storage_totals(sqlite::Database& db);
Result<void> check_knowledge_room(const KnowledgeUsage& usage, std::int64_t added_bytes);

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

// ---- Knowledge bundle ------------------------------------------------------------------------

inline constexpr std::string_view kImportTooLarge = "Knowledge import exceeds 1 MiB.";
inline constexpr std::string_view kInvalidYaml =
    "Invalid tessary YAML. Check formatVersion, required fields, duplicates and size limits; no "
    "objects were imported.";
inline constexpr std::string_view kImportCount =
    "Import requires formatVersion 1 and 1\u2013100 objects.";
inline constexpr std::string_view kInvalidObject =
    "Invalid ID/version/timestamps/hash or duplicate object. No objects were imported.";
inline constexpr std::string_view kAcceptTrusted =
    "Review the trusted objects and explicitly accept their trusted status before importing.";
inline constexpr std::string_view kImportConflict =
    "Imported revision conflicts with an existing immutable revision; nothing was imported.";
inline constexpr std::string_view kImportCreatedAt =
    "Imported update changes the object creation timestamp; nothing was imported.";
inline constexpr std::string_view kImportSkipsVersion =
    "Imported update skips a version; nothing was imported.";
inline constexpr std::string_view kNothingToExport = "No knowledge objects to export.";
inline constexpr std::string_view kExportTooMany =
    "Export individual objects when there are more than 100 definitions.";
inline constexpr std::string_view kExportTooLarge =
    "Combined export exceeds the 1 MiB import limit; export individual objects instead.";
// Within 1 MiB but beyond the reader's event or node budgets: an export that import would refuse.
inline constexpr std::string_view kExportOverBudget =
    "Combined export exceeds the import limits; export individual objects instead.";

inline constexpr std::size_t kMaxBundleBytes = 1048576;
inline constexpr std::size_t kMaxBundleObjects = 100;

struct Bundle {
  std::uint32_t format_version = 1;
  std::vector<Revision> objects;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Block-style YAML: formatVersion, then the objects with their keys in declared order; an unbound
// definition has no `binding`, absent texts are null, an empty list is `[]`; every text reads back
// as exactly its characters (literal block for multi-line text, folded past 80 characters,
// quoted where a reader would take it for another type). Fails only on text that is not UTF-8.
Result<std::string> write_knowledge_bundle(const Bundle& bundle);
// The one YAML document of `text` as a bundle, read within the event budgets (40,000 events,
// 20,000 nodes, depth 16, no anchor, alias, merge key or `!include`); the error describes the
// first problem met (never shown to users). Checks nothing beyond the record shapes.
Result<Bundle> read_knowledge_bundle(std::string_view text);

// A UUID in any accepted spelling: 32 hexadecimal digits, plain, hyphenated 8-4-4-4-12, in braces
// or after "urn:uuid:", either case.
bool is_bundle_uuid(std::string_view id);

// All or nothing: the size, the reading and every object's checks come before the lock; then one
// transaction appends the new revisions. The number stored (0 when all were present).
Result<std::uint64_t> import_knowledge_yaml(workspace::WorkspaceStore& store, std::string_view yaml,
                                            bool accept_trusted);
// The latest revision of the object `id`, or of every object, as a bundle that import accepts.
Result<std::string> export_knowledge_yaml(workspace::WorkspaceStore& store,
                                          const std::optional<std::string>& id);

// ---- Saved evidence ----------------------------------------------------------------------------

inline constexpr std::string_view kEvidenceTitle =
    "Give the saved evidence a title of 1\u2013200 bytes.";
inline constexpr std::string_view kParentRunDeleted =
    "Parent run was deleted; load an existing run or start a new query.";
inline constexpr std::string_view kAlreadySaved =
    "This execution already has a saved snapshot. Run the SQL again to create fresh evidence.";
inline constexpr std::string_view kPresentationMismatch = "Presentation does not match the query evidence.";
inline constexpr std::string_view kEvidenceLimit =
    "Evidence limit reached (100 runs / 100 MiB total / 16 MiB per run). Export and delete an old "
    "run first.";

inline constexpr std::int64_t kMaxSavedRuns = 100;
inline constexpr std::int64_t kMaxRunBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kMaxRunsTotalBytes = 100 * 1024 * 1024;
inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::string_view kPolicyPrefix =
    "postgres-read-v1;1000-rows;2MiB-values;10s-server-timeout;";

// The connection a query ran on, without any secret. `source` absent reads as postgres; the
// snapshot is left out when none.
struct ConnectionProvenance {
  wire::Source source{};  // the first kind, postgres, when the key is absent
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  bool tls = false;
  bool custom_ca = false;
  std::optional<wire::FileImportMetadata> file_snapshot;
  friend bool operator==(const ConnectionProvenance&, const ConnectionProvenance&) = default;
};

// What one executed read was: where, which SQL, on which schema snapshot, with which knowledge,
// and what it returned. Readers skip unknown keys; the array form holds all thirteen values.
struct EvidenceCandidate {
  std::string query_id;
  std::string connection_id;
  std::string connection_label;
  ConnectionProvenance connection;
  std::int64_t executed_at = 0;
  std::string sql;
  std::optional<std::string> schema_fingerprint;
  bool schema_partial = false;
  std::optional<std::int64_t> schema_observed_at;
  SelectionMode knowledge_mode = SelectionMode::kManual;
  std::vector<Revision> knowledge;
  wire::QueryResult result;
  std::optional<std::string> parent_run_id;
  friend bool operator==(const EvidenceCandidate&, const EvidenceCandidate&) = default;
};

// One saved run, stored whole as its compact JSON; every key written (null when none); unknown
// keys skipped when read.
struct SavedRun {
  std::uint32_t format_version = 1;
  std::string id;
  std::string workspace_id;
  std::string title;
  std::int64_t saved_at = 0;
  std::string policy;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<wire::Value> actual_usage;
  std::optional<wire::Presentation> presentation;
  std::optional<wire::AskProvenance> ask_provenance;
  EvidenceCandidate evidence;
  friend bool operator==(const SavedRun&, const SavedRun&) = default;
};

using SavedRunSummary = wire::EvidenceSummary;

// The model that planned an answered query: provider endpoint, requested model, reported usage.
struct AnsweringModel {
  std::string provider;
  std::string model;
  std::optional<wire::Value> actual_usage;
};

std::string serialize_evidence_candidate(const EvidenceCandidate& e);
Result<EvidenceCandidate> read_evidence_candidate(std::string_view json);
Result<std::string> serialize_saved_run(const SavedRun& run);
Result<SavedRun> read_saved_run(std::string_view json);
SavedRunSummary saved_run_summary(const SavedRun& run);

// The workspace identifier and (runs, payload bytes) of the saved runs. Caller holds the lock.
Result<std::string> read_workspace_id(sqlite::Database& db);
Result<std::pair<std::int64_t, std::int64_t>> saved_runs_usage(sqlite::Database& db);

// Checks the presentation against the evidence's rows, the title, the parent run, one run per
// execution and the limits, then inserts the run; nothing is written on a failure. The
// evidence, presentation and provenance are moved into the run (format 2 with a presentation).
Result<SavedRun> save_evidence_run(workspace::WorkspaceStore& store, std::string_view title,
                                   EvidenceCandidate evidence,
                                   std::optional<AnsweringModel> model = std::nullopt,
                                   std::optional<wire::Presentation> presentation = std::nullopt,
                                   std::optional<wire::AskProvenance> provenance = std::nullopt);
// Newest first; one unreadable payload fails the whole list.
Result<std::vector<SavedRunSummary>> list_saved_runs(workspace::WorkspaceStore& store);
// The run, or kSavedRunNotFound.
Result<SavedRun> load_saved_run(workspace::WorkspaceStore& store, std::string_view run_id);
// Deletes the run (an unknown id is no failure), then truncates the write-ahead log.
Result<void> delete_saved_run(workspace::WorkspaceStore& store, std::string_view run_id);

// ---- Command bodies: the operation on the blocking pool ("Knowledge task interrupted.") ------

Result<Revision> knowledge_save(const workspace::StoreRef& store, std::optional<std::string> id,
                                std::uint32_t base_version, Definition document,
                                std::optional<ScopeChoice> scope_choice);
Result<std::vector<Revision>> knowledge_list(const workspace::StoreRef& store, std::string query);
Result<std::vector<Revision>> knowledge_list_for_live(const workspace::StoreRef& store,
                                                      wire::ConnectionInput live);
Result<std::uint64_t> knowledge_import(const workspace::StoreRef& store, std::string yaml,
                                       bool accept_trusted);
Result<std::string> knowledge_export(const workspace::StoreRef& store, std::optional<std::string> id);

// The evidence commands' bodies ("Evidence task interrupted.").
Result<SavedRun> evidence_save(const workspace::StoreRef& store, std::string title,
                               EvidenceCandidate evidence);
Result<std::vector<SavedRunSummary>> evidence_list(const workspace::StoreRef& store);
Result<SavedRun> evidence_get(const workspace::StoreRef& store, std::string id);
Result<void> evidence_delete(const workspace::StoreRef& store, std::string id);

}  // namespace tessary::knowledge

namespace tessary::wire {
TESSARY_WIRE_RECORD(knowledge::Revision);
TESSARY_WIRE_RECORD(knowledge::ConnectionProvenance);
TESSARY_WIRE_RECORD(knowledge::EvidenceCandidate);
TESSARY_WIRE_RECORD(knowledge::SavedRun);
}  // namespace tessary::wire
