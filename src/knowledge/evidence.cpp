// Saved evidence: the records of one executed query and of a saved run, and the evidence store
// over the `saved_runs` table.
#include "knowledge/knowledge.hpp"
#include "presentation/presentation.hpp"
#include "runtime/race.hpp"
#include "runtime/uuid.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

using knowledge::ConnectionProvenance;
using knowledge::EvidenceCandidate;
using knowledge::SavedRun;

// Stored payloads carry these key texts, so a member may be renamed in C++ but its key may not:
// under a new key the old one would be skipped as unknown and its value lost to the reader.
constexpr FieldDesc kConnectionProvenanceFields[] = {
    field<&ConnectionProvenance::source>("source", Presence::kDefaulted),
    field<&ConnectionProvenance::host>("host"),
    field<&ConnectionProvenance::port>("port"),
    field<&ConnectionProvenance::database>("database"),
    field<&ConnectionProvenance::user>("user"),
    field<&ConnectionProvenance::tls>("tls"),
    field<&ConnectionProvenance::custom_ca>("customCa"),
    field<&ConnectionProvenance::file_snapshot>("fileSnapshot"),  // left out when none
};
constexpr RecordDesc kConnectionProvenance{"ConnectionProvenance", kConnectionProvenanceFields,
                                           UnknownKeys::kSkip};

// In the array form every value stands in its place: the optional ones are nullable, not
// omissible.
constexpr FieldDesc kEvidenceCandidateFields[] = {
    field<&EvidenceCandidate::query_id>("queryId"),
    field<&EvidenceCandidate::connection_id>("connectionId"),
    field<&EvidenceCandidate::connection_label>("connectionLabel"),
    field<&EvidenceCandidate::connection>("connection"),
    field<&EvidenceCandidate::executed_at>("executedAt"),
    field<&EvidenceCandidate::sql>("sql"),
    field<&EvidenceCandidate::schema_fingerprint>("schemaFingerprint", Presence::kNullable,
                                                  WhenAbsent::kNull),
    field<&EvidenceCandidate::schema_partial>("schemaPartial"),
    field<&EvidenceCandidate::schema_observed_at>("schemaObservedAt", Presence::kNullable,
                                                  WhenAbsent::kNull),
    field<&EvidenceCandidate::knowledge_mode>("knowledgeMode"),
    field<&EvidenceCandidate::knowledge>("knowledge"),
    field<&EvidenceCandidate::result>("result"),
    field<&EvidenceCandidate::parent_run_id>("parentRunId", Presence::kNullable, WhenAbsent::kNull),
};
// No form is named here, so the record keeps its array form, in which a value is known only by its
// position: inserting or reordering a field above changes what existing arrays mean.
constexpr RecordDesc kEvidenceCandidate{"EvidenceCandidate", kEvidenceCandidateFields,
                                        UnknownKeys::kSkip};

// The fields marked optional may be missing from a payload and then read as none, while the writer
// still puts them out as null. The other keys must be there.
constexpr FieldDesc kSavedRunFields[] = {
    field<&SavedRun::format_version>("formatVersion"),
    field<&SavedRun::id>("id"),
    field<&SavedRun::workspace_id>("workspaceId"),
    field<&SavedRun::title>("title"),
    field<&SavedRun::saved_at>("savedAt"),
    field<&SavedRun::policy>("policy"),
    field<&SavedRun::provider>("provider", Presence::kOptional, WhenAbsent::kNull),
    field<&SavedRun::model>("model", Presence::kOptional, WhenAbsent::kNull),
    field<&SavedRun::actual_usage>("actualUsage", Presence::kOptional, WhenAbsent::kNull),
    field<&SavedRun::presentation>("presentation", Presence::kOptional, WhenAbsent::kNull),
    field<&SavedRun::ask_provenance>("askProvenance", Presence::kOptional, WhenAbsent::kNull),
    field<&SavedRun::evidence>("evidence"),
};
constexpr RecordDesc kSavedRun{"SavedRun", kSavedRunFields, UnknownKeys::kSkip, Forms::kObjectOnly};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(knowledge::ConnectionProvenance, kConnectionProvenance)
TESSARY_WIRE_DEFINE_RECORD(knowledge::EvidenceCandidate, kEvidenceCandidate)
TESSARY_WIRE_DEFINE_RECORD(knowledge::SavedRun, kSavedRun)

}  // namespace tessary::wire

namespace tessary::knowledge {

namespace {

// Puts the one storage sentence in place of whatever SQLite or the reader reported, so the detail
// ends here. The void default lets a caller that returns no value write it without a type
// argument.
template <class T = void>
Result<T> storage_failure() {
  return fail(std::string(kStorageUnavailable));
}

// 1 to 200 bytes as given, not blank after trimming Unicode white space, no NUL.
bool title_passes(std::string_view title) {
  // The limit counts bytes before trimming: 198 ASCII letters with four spaces around them make
  // 202 bytes and are refused, though the trimmed title would fit. 101 two-byte letters are
  // refused for the same reason.
  if (title.size() > kMaxTitleBytes || title.find('\0') != std::string_view::npos) return false;
  return !workspace::trim_unicode(title).empty();
}

// Expects a query with the single parameter ?1 that yields one integer. A SELECT EXISTS gives a
// row for either answer, 0 or 1, so a missing row counts as a storage failure and not as "no".
Result<bool> exists(sqlite::Database& db, const char* sql, std::string_view value) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, value)) return storage_failure<bool>();
  auto row = st->step();
  if (!row || !*row) return storage_failure<bool>();
  return st->column_int64(0) != 0;
}

// The statement must already stand on a row with the payload in column 0. A null or blob there is
// refused before any parsing, and a parse error becomes the storage sentence.
Result<SavedRun> read_payload(const sqlite::Statement& st) {
  if (st.column_type(0) != sqlite::Type::kText) return storage_failure<SavedRun>();
  auto run = read_saved_run(st.column_text(0));
  if (!run) return storage_failure<SavedRun>();
  return std::move(*run);
}

}  // namespace

std::string serialize_evidence_candidate(const EvidenceCandidate& e) { return wire::write_json(e); }

// The reader's own error passes through unchanged here, unlike in read_payload.
Result<EvidenceCandidate> read_evidence_candidate(std::string_view json) {
  return wire::read_json<EvidenceCandidate>(json);
}

// Anything the writer throws, running out of memory included, becomes a failed result, so a save
// can return it like its other errors. serialize_evidence_candidate has no such guard and lets
// exceptions through.
Result<std::string> serialize_saved_run(const SavedRun& run) {
  try {
    return wire::write_json(run);
  } catch (...) {
    return storage_failure<std::string>();
  }
}

Result<SavedRun> read_saved_run(std::string_view json) {
  // A stored payload is the writer's own text: its checks of UTF-8 were made when it was written.
  return wire::read_json<SavedRun>(json);
}

// The values are given by position. saved_at and executed_at are both 64-bit integers, so swapping
// them would still compile and show the wrong times.
SavedRunSummary saved_run_summary(const SavedRun& run) {
  return SavedRunSummary{run.id,
                         run.title,
                         run.saved_at,
                         run.evidence.executed_at,
                         run.evidence.result.returned_rows,
                         run.evidence.result.truncated,
                         run.evidence.parent_run_id};
}

// Takes the first row without a filter, so it relies on workspace_meta holding one identifier. An
// empty table or an id that is not text is a storage failure.
Result<std::string> read_workspace_id(sqlite::Database& db) {
  auto st = db.prepare("SELECT id FROM workspace_meta");
  if (!st) return storage_failure<std::string>();
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != sqlite::Type::kText) return storage_failure<std::string>();
  return st->column_text(0);
}

Result<std::pair<std::int64_t, std::int64_t>> saved_runs_usage(sqlite::Database& db) {
  using Out = std::pair<std::int64_t, std::int64_t>;
  // In SQL the sum over no rows is null; coalesce turns it into 0, so an empty table gives the
  // pair (0, 0).
  auto st = db.prepare("SELECT count(*),coalesce(sum(bytes),0) FROM saved_runs");
  if (!st) return storage_failure<Out>();
  auto row = st->step();
  if (!row || !*row) return storage_failure<Out>();
  return Out{st->column_int64(0), st->column_int64(1)};
}

// The checks that need no database come first, so a wrong presentation or title is refused without
// taking the connection. The lambda captures by reference and moves out of the parameters, so it
// may run only once and must finish before this function returns.
Result<SavedRun> save_evidence_run(workspace::WorkspaceStore& store, std::string_view title,
                                   EvidenceCandidate evidence, std::optional<AnsweringModel> model,
                                   std::optional<wire::Presentation> presentation,
                                   std::optional<wire::AskProvenance> provenance) {
  if (presentation) {
    // The presentation must be the one these rows give: rebuilt from the evidence with the
    // chart it suggests, both written by the one writer (so equal values give equal texts).
    auto rebuilt = presentation::build_presentation(evidence.query_id, evidence.result, presentation->suggested);
    // Rows from which no presentation can be built give the builder's own error, not the mismatch
    // sentence.
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    if (wire::write_json(*rebuilt) != wire::write_json(*presentation)) {
      return fail(std::string(kPresentationMismatch));
    }
  }
  if (!title_passes(title)) return fail(std::string(kEvidenceTitle));
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedRun> {
        // No transaction: the lock keeps the checks and the one insert together, and the insert
        // is the only write.
        if (evidence.parent_run_id) {
          // Only the parent's existence is tested; its payload is not read, so a parent whose
          // payload is unreadable still passes.
          auto parent = exists(db, "SELECT EXISTS(SELECT 1 FROM saved_runs WHERE id=?1)",
                               *evidence.parent_run_id);
          if (!parent) return fail(std::move(parent.error()));
          if (!*parent) return fail(std::string(kParentRunDeleted));
        }
        // Asking first gives a repeated save its own sentence. Once the earlier run is deleted,
        // its query_id no longer matches and the execution can be saved again.
        auto saved = exists(db, "SELECT EXISTS(SELECT 1 FROM saved_runs WHERE query_id=?1)",
                            evidence.query_id);
        if (!saved) return fail(std::move(saved.error()));
        if (*saved) return fail(std::string(kAlreadySaved));
        auto workspace_id = read_workspace_id(db);
        if (!workspace_id) return fail(std::move(workspace_id.error()));

        SavedRun run;
        // Only a presentation raises the format to 2; a run with ask provenance alone stays at 1.
        run.format_version = presentation ? 2 : 1;
        run.id = runtime::new_uuid_v4();
        run.workspace_id = std::move(*workspace_id);
        run.title = std::string(workspace::trim_unicode(title));
        run.saved_at = workspace::now_ms();
        // The prefix ends in a semicolon, so the last part joins directly: without a model the
        // text ends in "10s-server-timeout;no-model".
        run.policy = std::string(kPolicyPrefix) + (model ? "schema-only-model" : "no-model");
        if (model) {
          run.provider = std::move(model->provider);
          run.model = std::move(model->model);
          run.actual_usage = std::move(model->actual_usage);
        }
        run.presentation = std::move(presentation);
        run.ask_provenance = std::move(provenance);
        // From here on the evidence is read through run, as the insert below does for the query
        // id; the parameter has been emptied by the move.
        run.evidence = std::move(evidence);

        // Serialising has to wait until every field is set, because this text is what gets stored
        // and its length is what the limits count.
        auto payload = serialize_saved_run(run);
        if (!payload) return fail(std::move(payload.error()));
        auto usage = saved_runs_usage(db);
        if (!usage) return fail(std::move(usage.error()));
        const auto bytes = static_cast<std::int64_t>(payload->size());
        // With 99 runs stored one more fits, with 100 none. The total is compared by subtraction:
        // for a 6 MiB run the stored bytes may be at most 94 MiB, so 94 passes and 95 is refused.
        // As bytes is already known to be at most 16 MiB, the right side cannot fall below 84 MiB.
        if (usage->first > kMaxSavedRuns - 1 || bytes > kMaxRunBytes ||
            usage->second > kMaxRunsTotalBytes - bytes)
          return fail(std::string(kEvidenceLimit));

        // query_id and bytes repeat what the payload holds or implies, so the duplicate check and
        // the usage sum work in plain SQL without parsing any payload. The bound values must
        // follow the order ?1 to ?4.
        auto ins = db.prepare("INSERT INTO saved_runs(id,query_id,payload,bytes) VALUES (?1,?2,?3,?4)");
        if (!ins || !ins->bind_all(run.id, run.evidence.query_id, *payload, bytes) || !ins->run())
          return storage_failure<SavedRun>();
        return run;
      });
}

// Each payload is parsed in full just to fill its summary, so the cost grows with the stored bytes
// and not only with the number of runs.
Result<std::vector<SavedRunSummary>> list_saved_runs(workspace::WorkspaceStore& store) {
  using Out = Result<std::vector<SavedRunSummary>>;
  return workspace::with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    // The order follows insertion, not saved_at, so setting the system clock back does not move a
    // newer run down the list.
    auto st = db.prepare("SELECT payload FROM saved_runs ORDER BY rowid DESC");
    if (!st) return storage_failure<std::vector<SavedRunSummary>>();
    std::vector<SavedRunSummary> out;
    // A step has three outcomes: an error, no further row, or a row. With an empty table the
    // second comes at once and the result is an empty list, not a failure.
    for (;;) {
      auto row = st->step();
      if (!row) return storage_failure<std::vector<SavedRunSummary>>();
      if (!*row) break;
      // No partial list: one unreadable run fails it whole.
      auto run = read_payload(*st);
      if (!run) return fail(std::move(run.error()));
      out.push_back(saved_run_summary(*run));
    }
    return out;
  });
}

Result<SavedRun> load_saved_run(workspace::WorkspaceStore& store, std::string_view run_id) {
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedRun> {
        auto st = db.prepare("SELECT payload FROM saved_runs WHERE id=?1");
        if (!st || !st->bind(1, run_id)) return storage_failure<SavedRun>();
        auto row = st->step();
        if (!row) return storage_failure<SavedRun>();
        // A missing run has its own sentence, apart from a failed step above and an unreadable
        // payload below.
        if (!*row) return fail(std::string(kSavedRunNotFound));
        return read_payload(*st);
      });
}

Result<void> delete_saved_run(workspace::WorkspaceStore& store, std::string_view run_id) {
  return workspace::with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
    // The delete must come before the checkpoint, which copies the log into the database file and
    // cuts it to zero bytes; in the other order the delete itself would remain in the log. If the
    // checkpoint fails, the call can be repeated: the delete then matches no row and the
    // checkpoint is tried again.
    auto st = db.prepare("DELETE FROM saved_runs WHERE id=?1");
    if (!st || !st->bind(1, run_id) || !st->run()) return storage_failure();
    // The deleted run's pages leave the write-ahead log at once.
    if (!db.exec("PRAGMA wal_checkpoint(TRUNCATE);")) return storage_failure();
    return {};
  });
}

// Passes no model, presentation or provenance, so a run saved this way has format 1, the
// "no-model" policy and null in those fields.
Result<SavedRun> evidence_save(const workspace::StoreRef& store, std::string title,
                               EvidenceCandidate evidence) {
  // The closure owns the title and the evidence, so the work does not depend on the caller's
  // variables. It is mutable because the evidence is moved onward out of it.
  return runtime::run_blocking(
      "Evidence", [store, title = std::move(title), evidence = std::move(evidence)]() mutable {
        return save_evidence_run(*store, title, std::move(evidence));
      });
}

Result<std::vector<SavedRunSummary>> evidence_list(const workspace::StoreRef& store) {
  return runtime::run_blocking("Evidence", [store] { return list_saved_runs(*store); });
}

Result<SavedRun> evidence_get(const workspace::StoreRef& store, std::string id) {
  // load_saved_run takes only a view of the id; the string it points into lives in the closure for
  // as long as the work runs.
  return runtime::run_blocking("Evidence", [store, id = std::move(id)] { return load_saved_run(*store, id); });
}

Result<void> evidence_delete(const workspace::StoreRef& store, std::string id) {
  return runtime::run_blocking("Evidence",
                               [store, id = std::move(id)] { return delete_saved_run(*store, id); });
}

}  // namespace tessary::knowledge
