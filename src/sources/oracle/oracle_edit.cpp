// Oracle staged edits: the edit context from the table's metadata, and the apply: one
// transaction on a worker connection under an exclusive table lock (waiting at most 2 seconds),
// every original row read back and compared in the browse cell texts, every statement required
// to touch exactly one row; after the last one the job waits until the registry confirms the
// very connection it began from, and only then commits. Any failure rolls back.
#include "sources/oracle/oracle_edit.hpp"

#include <chrono>

#include "sources/capabilities/edit_engine.hpp"
#include "sources/oracle/oracle_table_metadata.hpp"
#include "sources/oracle/oracle_worker.hpp"

namespace tessary::engines::oracle {

using namespace tessary::sources;

namespace {

// Bounds one whole job: a context load, or an apply with its lock wait, its statements and its
// wait at the commit gate.
constexpr auto kDeadline = std::chrono::seconds(15);
constexpr std::uint64_t kRowBytes = 1048576;
constexpr std::string_view kContextTimedOut = "Oracle edit metadata timed out.";
constexpr std::string_view kApplyTimedOut = "Oracle edit transaction timed out; verify the database before retrying.";
constexpr std::string_view kConnectionChanged = "Connection changed before commit; no changes were applied.";
constexpr std::string_view kNotOneRow = "The edit did not affect exactly one row; the batch was rolled back.";
constexpr std::string_view kCommitUnknown = "Oracle commit outcome is unknown; verify the database before retrying.";
constexpr std::string_view kRollbackUnknown =
    "Oracle rollback could not be confirmed; verify the database before retrying.";

// Position is the only link between a value and its marker: the first value binds as :1, the
// second as :2. The lists must keep the order in which the SQL numbered its markers.
OracleBinds binds_of(const std::vector<EditValue>& values) { return OracleBinds(values.begin(), values.end()); }

// Serves the editor's context load and also the apply, which calls it again under the table lock,
// so both judge columns, key and eligibility by the same rules.
Result<EditContext> read_oracle_edit_columns(OracleConnection& c, const std::string& schema, const std::string& table,
                                             const std::atomic<bool>& cancelled) {
  auto metadata = read_oracle_table_metadata(c, schema, table, cancelled, false);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!metadata->columns.is_available()) return fail("Authoritative edit columns unavailable.");
  EditContext context = edit_context_with_columns(schema, table, kEditForm, *metadata);
  // The primary key first, then each unique constraint in metadata order.
  std::vector<std::vector<std::string>> candidates;
  // Unavailable constraints are no error here, unlike unavailable columns: the candidate list
  // stays empty, and the eligibility call below is told whether a key was found.
  if (metadata->constraints.is_available()) {
    const auto& constraints = std::get<0>(metadata->constraints.content);
    // Two passes put the primary key ahead whatever the metadata order: UNIQUE(email),
    // PRIMARY(id), UNIQUE(code) becomes (id), (email), (code).
    for (const auto& k : constraints) {
      if (k.kind == wire::ConstraintKind::kPrimary) candidates.push_back(k.columns);
    }
    for (const auto& k : constraints) {
      if (k.kind == wire::ConstraintKind::kUnique) candidates.push_back(k.columns);
    }
  }
  const std::string object_kind = metadata_object_kind(*metadata);
  context.key_columns = choose_authoritative_key(context.columns, candidates);
  set_edit_eligibility(context, edit_eligibility(object_kind, context.columns, !context.key_columns.empty(),
                                                 [](const EditColumn& col) {
                                                   return oracle_key_type_supported(col.data_type);
                                                 }));
  if (auto bound = check_edit_metadata_bound(context); !bound) return std::unexpected(std::move(bound.error()));
  return context;
}

// None when the statement may run; otherwise the conflict or the sentence that ends the batch.
std::optional<Result<EditOutcome>> check_row(OracleConnection& c, const EditContext& context, const std::string& table,
                                             const PreparedEdit& edit, std::size_t index,
                                             const std::atomic<bool>& cancelled) {
  auto list = comparison_select_list(context);
  if (!list) return fail(list.error());
  auto key = key_predicate(context);
  if (!key) return fail(key.error());
  // Two rows are requested though one is expected, so a key that matches more than one row shows
  // up in the comparison instead of looking unique.
  auto rows = oracle_query_rows(c, "SELECT " + *list + " FROM " + table + " WHERE " + *key + " FETCH FIRST 2 ROWS ONLY",
                                binds_of(edit.key_values), 2, kRowBytes, cancelled);
  if (!rows) return fail(rows.error());
  // A conflict is passed on as the comparison built it. Like the failures above it ends the batch;
  // only nullopt lets the edit's statement run.
  if (auto conflict = compare_checked_row(context, edit, *rows, index)) return std::move(*conflict);
  return std::nullopt;
}

// The order matters: lock the table, read its metadata again, validate the whole batch, then check
// and run each edit, and commit last. Each return before the commit goes through roll_back.
Result<EditOutcome> apply_oracle_table_edits(OracleConnection& c, const wire::TableEditApplyRequest& request,
                                             const std::atomic<bool>& cancelled, OracleCommitGate& gate) {
  // Takes the result to report and returns it only if the rollback is confirmed. Otherwise the
  // original reason gives way to an unknown outcome, since the state of the rows can no longer be
  // stated.
  auto roll_back = [&](Result<EditOutcome> result) -> Result<EditOutcome> {
    if (!c.rollback()) return unknown_outcome(std::string(kRollbackUnknown));
    return result;
  };
  auto cancelled_now = [&] { return cancelled.load(); };
  if (cancelled_now()) return roll_back(fail(std::string(kCancelledBeforeCommit)));
  // Holds just the names and the statement form: the lock needs a quoted table name before the
  // full context may be read.
  EditContext names;
  names.schema = request.schema;
  names.table = request.table;
  names.form = kEditForm;
  auto reference = qualified_edit_table(names);
  if (!reference) return roll_back(fail(reference.error()));
  // Other sessions can still query the table but cannot change its rows until this transaction
  // ends, so a row that passes its check below is still the same when its statement runs.
  if (auto locked = execute_oracle_statement(c, "LOCK TABLE " + *reference + " IN EXCLUSIVE MODE WAIT 2"); !locked) {
    return roll_back(fail(locked.error()));
  }
  auto context = read_oracle_edit_columns(c, request.schema, request.table, cancelled);
  if (!context) return roll_back(fail(context.error()));
  // Validation covers all changes before the first one runs, and uses the columns just read under
  // the lock.
  auto edits = validate_edit_batch(*context, edit_changes(request.changes), false);
  if (!edits) return roll_back(fail(std::move(edits.error().message)));
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const PreparedEdit& edit = (*edits)[i];
    if (cancelled_now()) return roll_back(fail(std::string(kCancelledBeforeCommit)));
    // An edit without an original row has nothing to read back; it goes straight to its statement
    // and the row count test.
    if (edit.original) {
      if (auto refused = check_row(c, *context, *reference, edit, i, cancelled)) return roll_back(std::move(*refused));
    }
    auto ran = oracle_query_rows(c, edit.sql, binds_of(edit.parameters), 1, kRowBytes, cancelled);
    if (!ran) return roll_back(fail(ran.error()));
    // The count is optional text, so a missing count is refused just as "0" or "2" is. Refusing
    // edit index 2 also undoes edits 0 and 1, which ran in the same transaction.
    if (ran->affected_rows != std::optional<std::string>("1")) return roll_back(conflict_outcome(i, std::string(kNotOneRow)));
  }
  gate.signal_ready();
  if (!gate.wait_decision()) return roll_back(fail(std::string(kConnectionChanged)));
  // A cancellation may have arrived while the job waited at the gate; this is the last point where
  // it can still prevent the commit.
  if (cancelled_now()) return roll_back(fail(std::string(kCancelledBeforeCommit)));
  // No rollback follows a failed commit: the server may have applied it before the error came
  // back, so neither success nor failure can be claimed.
  if (!c.commit()) return unknown_outcome(std::string(kCommitUnknown));
  return applied_outcome(edits->size());
}

Result<EditContext> load_oracle_context(const EditCall& call, const std::string& schema, const std::string& table) {
  auto out = run_on_oracle_worker<EditContext>(
      *call.connection,
      [schema, table](OracleConnection& c, const std::atomic<bool>& cancelled) {
        return read_oracle_edit_columns(c, schema, table, cancelled);
      },
      nullptr, runtime::deadline_after(kDeadline));
  // The value is taken only from a finished race; each other end is reported as a time-out.
  if (out.end != runtime::RaceEnd::kFinished) return fail(std::string(kContextTimedOut));
  return std::move(out.value);
}

class OracleEditEngine final : public EditEngine {
 public:
  Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                   const std::string& table) const override {
    return load_oracle_context(call, schema, table);
  }
  Result<EditContext> load_preview_context(const EditCall& call, const wire::TableEditRequest& request) const override {
    return load_oracle_context(call, request.schema, request.table);
  }
  Result<EditOutcome> apply(const EditCall& call, const wire::TableEditApplyRequest& request) const override {
    // The job owns this permit until its transaction has ended.
    auto permit = call.settings_permit();
    if (!permit) return fail(permit.error());
    // The job holds its own copies of the request, the permit and the call, not references to the
    // arguments of apply.
    auto out = run_gated_oracle_job<EditOutcome>(
        *call.connection,
        [held = std::move(*permit), request](OracleConnection& c, const std::atomic<bool>& cancelled,
                                             OracleCommitGate& gate) mutable -> Result<EditOutcome> {
          auto result = apply_oracle_table_edits(c, request, cancelled, gate);
          held.reset();
          return result;
        },
        [call] { return call.same_connection(); }, runtime::deadline_after(kDeadline));
    // The deadline closed the gate and broke the job's call; a commit may already have been sent.
    if (!out) return unknown_outcome(std::string(kApplyTimedOut));
    return std::move(*out);
  }
  bool column_type_supported(const EditColumn& column) const override {
    return oracle_key_type_supported(column.data_type);
  }
  EditCallRules call_rules() const override {
    return {kContextTimedOut, kContextTimedOut, kApplyTimedOut, /*own_deadline=*/true,
            /*sentence_fails_command=*/false};
  }
};

}  // namespace

std::shared_ptr<const EditEngine> edit_engine() {
  static const auto engine = std::make_shared<const OracleEditEngine>();
  return engine;
}

}  // namespace tessary::engines::oracle
