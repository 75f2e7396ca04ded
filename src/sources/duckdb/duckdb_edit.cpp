// DuckDB: the edit context and the apply, each a job of the DuckDB worker on a lease of its own
// (the file is opened only through the connector's registry). The context job reads the table's
// metadata inside a read-only transaction that the release of its lease ends. The apply job
// begins a transaction, reads the context again, re-checks every original row and runs the
// statements, then holds the transaction open until the waiting side confirms that the registry
// still holds the very connection the apply began with; only then does it commit.
//
// Originals come from browse pages, so a row is re-checked in the browse cell form: a timestamp
// shown as 2024-03-01T12:30:00.250+00:00 must compare equal to itself, not to the result form.
#include "sources/duckdb/duckdb_edit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "runtime/race.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/edit_support.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::engines::duckdb {

using namespace tessary::sources;

namespace {

constexpr std::array<std::string_view, 19> kKeyTypes = {
    "REAL",    "CHAR",    "DATE",     "FLOAT",    "BIGINT",   "DOUBLE",  "INTEGER",
    "TINYINT", "HUGEINT", "UBIGINT",  "DECIMAL",  "BOOLEAN",  "VARCHAR", "SMALLINT",
    "UINTEGER", "UTINYINT", "UHUGEINT", "USMALLINT", "TIMESTAMP"};

constexpr auto kDeadline = std::chrono::seconds(15);
constexpr std::uint64_t kStatementBytes = 1048576;
constexpr std::string_view kContextTimedOut = "DuckDB edit metadata timed out.";
constexpr std::string_view kApplyTimedOut = "DuckDB edit timed out; verify the database before retrying.";
constexpr std::string_view kColumnsUnavailable = "Authoritative edit columns unavailable.";
constexpr std::string_view kRowGoneOrAmbiguous =
    "The original row no longer exists or cannot be identified uniquely.";
constexpr std::string_view kNotExactlyOneRow =
    "The edit did not affect exactly one row; the batch was rolled back.";
constexpr std::string_view kChangedBeforeCommit = "Connection changed before commit; no changes were applied.";
constexpr std::string_view kCommitUnknown = "DuckDB commit outcome is unknown; verify the database before retrying.";
constexpr std::string_view kRollbackUnknown =
    "DuckDB rollback could not be confirmed; verify the database before retrying.";

std::mutex g_hook_mu;
std::function<void()> g_before_ready;

void before_duckdb_ready() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_before_ready;
  }
  if (hook) hook();
}

// The primary key first, then every unique constraint (unique indexes included) in metadata
// order. Check constraints are never keys.
std::vector<std::vector<std::string>> key_candidates(const wire::TableMetadata& metadata) {
  std::vector<std::vector<std::string>> out;
  if (!metadata.constraints.is_available()) return out;
  const auto& constraints = std::get<0>(metadata.constraints.content);
  for (const auto& c : constraints) {
    if (c.kind == wire::ConstraintKind::kPrimary) {
      out.push_back(c.columns);
      break;
    }
  }
  for (const auto& c : constraints) {
    if (c.kind == wire::ConstraintKind::kUnique) out.push_back(c.columns);
  }
  return out;
}

// The live row found by the statement's key, as browse cells. Nothing when no row, or more than
// one, or a row beyond the byte bound came back.
Result<std::optional<EditRow>> read_live_row(sources::DuckDbConnection& connection, const EditContext& context,
                                             const PreparedEdit& edit, const std::atomic<bool>& cancelled) {
  auto list = comparison_select_list(context);
  if (!list) return fail(list.error());
  auto table = qualified_edit_table(context);
  if (!table) return fail(table.error());
  auto key = key_predicate(context);
  if (!key) return fail(key.error());
  wire::QueryResult found;
  auto read = sources::duckdb_stream_rows(
      connection, "SELECT " + *list + " FROM " + *table + " WHERE " + *key + " LIMIT 2",
      sources::duckdb_text_parameters(edit.key_values), sources::DuckDbCellMode::kBrowse, &cancelled, nullptr,
      [&](wire::Row&& row) { return sources::push_bounded_row(found, std::move(row), 2, kStatementBytes); });
  if (!read) return fail(std::move(read.error().sentence));
  if (found.rows.size() != 1 || found.truncated) return std::optional<EditRow>();
  EditRow live;
  const wire::Row& cells = found.rows.front();
  for (std::size_t i = 0; i < context.columns.size() && i < cells.size(); ++i) {
    live.insert_or_assign(context.columns[i].name, cells[i]);
  }
  return std::optional<EditRow>(std::move(live));
}

Result<EditContext> load_duckdb_context(const EditCall& call, const std::string& schema,
                                        const std::string& table) {
  auto out = sources::run_on_duckdb_worker<EditContext>(
      *call.connection,
      [schema, table](const wire::ConnectionInput& input,
                      const sources::DuckDbCancelHandle& guard) -> Result<EditContext> {
        auto lease = sources::duckdb_job_prologue(input, guard);
        if (!lease) return fail(lease.error());
        sources::DuckDbConnection& connection = *lease->connection();
        if (auto begun = sources::duckdb_exec(connection, "BEGIN TRANSACTION READ ONLY"); !begun) {
          return fail(begun.error());
        }
        // Left open: the release of the lease rolls the read-only transaction back.
        return read_duckdb_edit_columns(connection, schema, table, guard->cancelled);
      },
      nullptr, runtime::deadline_after(kDeadline));
  if (out.end != runtime::RaceEnd::kFinished) return fail(std::string(kContextTimedOut));
  return std::move(out.value);
}

Result<EditOutcome> apply_duckdb_edits_on_worker(const EditCall& call,
                                                 const wire::TableEditApplyRequest& request) {
  // The job owns this permit until its transaction has ended, so no settings change (Read-only
  // on, a reconnect) starts under it even when the command has already answered.
  auto permit = call.settings_permit();
  if (!permit) return fail(permit.error());
  auto out = sources::run_gated_duckdb_job<EditOutcome>(
      *call.connection,
      [held = std::move(*permit), request](
          const wire::ConnectionInput& input, const sources::DuckDbCancelHandle& guard,
          sources::DuckDbCommitGate& gate) mutable -> Result<EditOutcome> {
        Result<EditOutcome> result = fail("");
        {
          auto lease = sources::duckdb_job_prologue(input, guard);
          if (!lease) result = fail(lease.error());
          else result = apply_duckdb_table_edits(*lease->connection(), request, guard->cancelled, gate);
        }
        held.reset();
        return result;
      },
      [&call] { return call.same_connection(); },
      runtime::deadline_after(kDeadline));
  // The deadline closed the gate and interrupted the job; a COMMIT may already have been sent.
  if (!out) return unknown_outcome(std::string(kApplyTimedOut));
  return std::move(*out);
}

class DuckdbEditEngine final : public EditEngine {
 public:
  Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                   const std::string& table) const override {
    return load_duckdb_context(call, schema, table);
  }
  Result<EditContext> load_preview_context(const EditCall& call,
                                           const wire::TableEditRequest& request) const override {
    return load_duckdb_context(call, request.schema, request.table);
  }
  Result<EditOutcome> apply(const EditCall& call, const wire::TableEditApplyRequest& request) const override {
    return apply_duckdb_edits_on_worker(call, request);
  }
  bool column_type_supported(const EditColumn& column) const override {
    return duckdb_key_type_supported(column.data_type);
  }
  // The commands do not race these calls: each bounds its own job by the 15-second deadline, so
  // that a passed deadline closes the commit gate and interrupts the job's own connection.
  EditCallRules call_rules() const override {
    return {kContextTimedOut, kContextTimedOut, kApplyTimedOut,
            /*own_deadline=*/true, /*sentence_fails_command=*/true};
  }
};

}  // namespace

std::shared_ptr<const EditEngine> edit_engine() {
  static const auto engine = std::make_shared<const DuckdbEditEngine>();
  return engine;
}

std::optional<std::string> duckdb_value_stored_changed(std::string_view type, std::string_view text) {
  std::string t(type.substr(0, type.find_first_of(" (")));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const bool is_double = t == "DOUBLE" || t == "FLOAT8";
  if (!is_double && t != "FLOAT" && t != "FLOAT4" && t != "REAL") return std::nullopt;
  switch (sources::float_text_fault(text, !is_double)) {
    case sources::FloatTextFault::kNone: break;
    case sources::FloatTextFault::kOverflow: return "a number beyond the range of " + t + "; it would be stored as infinity";
    case sources::FloatTextFault::kUnderflow: return "a nonzero number too small for " + t + "; it would be stored as 0";
  }
  return std::nullopt;
}

bool duckdb_key_type_supported(std::string_view type) { return edit_type_listed(type, true, kKeyTypes); }

namespace {

// A type text that is one of the key types as DuckDB writes it, with at most a width or a
// precision and scale, or a time zone: written into a cast as it stands.
bool castable_type(std::string_view type) {
  if (!duckdb_key_type_supported(type)) return false;
  std::string_view rest = type.substr(std::min(type.find_first_of(" ("), type.size()));
  if (rest.empty() || rest == " WITH TIME ZONE") return true;
  if (rest.front() != '(' || rest.back() != ')') return false;
  rest = rest.substr(1, rest.size() - 2);
  bool digit = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != ',' && c != ' ') {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::optional<std::string> refusing_duckdb_column(sources::DuckDbConnection& connection,
                                                  const std::vector<ProbedValue>& values,
                                                  const std::atomic<bool>& cancelled) {
  for (const auto& v : values) {
    if (!v.text || !castable_type(v.type)) continue;
    const std::vector<std::optional<std::string>> parameter{v.text};
    auto cast = sources::execute_duckdb_statement(connection, "SELECT CAST($1 AS " + v.type + ")", parameter, 1,
                                                  kStatementBytes, cancelled);
    if (cancelled) return std::nullopt;
    if (!cast) return v.column;
  }
  return std::nullopt;
}

Result<EditContext> read_duckdb_edit_columns(sources::DuckDbConnection& connection, const std::string& schema,
                                             const std::string& table, const std::atomic<bool>& cancelled) {
  auto metadata = sources::read_duckdb_table_metadata(connection, schema, table, cancelled);
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail(std::string(kColumnsUnavailable));
  EditContext context = edit_context_with_columns(schema, table, kEditForm, *metadata);
  context.key_columns = choose_authoritative_key(context.columns, key_candidates(*metadata));
  const std::string kind = metadata_object_kind(*metadata);
  set_edit_eligibility(context, edit_eligibility(kind, context.columns, !context.key_columns.empty(),
                                                 [](const EditColumn& c) { return duckdb_key_type_supported(c.data_type); }));
  if (auto bound = check_edit_metadata_bound(context); !bound) return fail(bound.error());
  return context;
}

Result<EditOutcome> apply_duckdb_table_edits(sources::DuckDbConnection& connection,
                                             const wire::TableEditApplyRequest& request,
                                             const std::atomic<bool>& cancelled, sources::DuckDbCommitGate& gate) {
  // Until BEGIN has succeeded there is nothing to roll back: a ROLLBACK there could only fail and
  // turn a clean refusal into an outcome the user would have to verify.
  if (auto stop = sources::duckdb_cancel_check(cancelled); !stop) return fail(stop.error());
  if (auto begun = sources::duckdb_exec(connection, "BEGIN TRANSACTION"); !begun) return fail(begun.error());
  auto roll_back = [&](Result<EditOutcome> ending) -> Result<EditOutcome> {
    if (!sources::duckdb_exec(connection, "ROLLBACK")) return unknown_outcome(std::string(kRollbackUnknown));
    return ending;
  };
  auto context = read_duckdb_edit_columns(connection, request.schema, request.table, cancelled);
  if (!context) return roll_back(fail(context.error()));
  // Every later step works on this live context, never on the one the preview read.
  const auto changes = edit_changes(request.changes);
  auto edits = validate_edit_batch(*context, changes, false);
  if (!edits) return roll_back(fail(std::move(edits.error().message)));
  // DuckDB casts a text past a float's range to infinity and one below it to 0: refused instead.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const auto& [name, value] : changes[i].values) {
      for (const auto& column : context->columns) {
        if (column.name != name || !value) continue;
        if (auto what = duckdb_value_stored_changed(column.data_type, *value)) {
          return roll_back(fail("Change " + std::to_string(i) + " cannot set column " + name + " to " + *what + "."));
        }
      }
    }
  }
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const PreparedEdit& edit = (*edits)[i];
    if (auto stop = sources::duckdb_cancel_check(cancelled); !stop) return roll_back(fail(stop.error()));
    if (edit.kind != wire::TableEditKind::kInsert) {
      auto live = read_live_row(connection, *context, edit, cancelled);
      if (!live) return roll_back(fail(live.error()));
      if (!*live) return roll_back(conflict_outcome(i, std::string(kRowGoneOrAmbiguous)));
      if (!edit.original || !rows_equal(*edit.original, **live)) {
        return roll_back(conflict_outcome(i, std::string(kRowChanged)));
      }
    }
    auto ran = sources::execute_duckdb_statement(connection, edit.sql, edit.parameters, 1, kStatementBytes, cancelled);
    if (!ran) {
      // Rolled back first; then the sentence names the column whose value DuckDB refused.
      if (!sources::duckdb_exec(connection, "ROLLBACK")) return unknown_outcome(std::string(kRollbackUnknown));
      std::vector<ProbedValue> values;
      for (const auto& [name, value] : changes[i].values) {
        for (const auto& column : context->columns) {
          if (column.name == name) values.push_back({name, column.data_type, value});
        }
      }
      if (auto column = refusing_duckdb_column(connection, values, cancelled)) {
        return fail("Change " + std::to_string(i) + " cannot set column " + *column + ": " + ran.error());
      }
      return fail(ran.error());
    }
    if (ran->affected_rows != std::optional<std::string>("1")) {
      return roll_back(conflict_outcome(i, std::string(kNotExactlyOneRow)));
    }
  }
  before_duckdb_ready();
  gate.signal_ready();
  if (!gate.wait_decision()) return roll_back(fail(std::string(kChangedBeforeCommit)));
  if (auto stop = sources::duckdb_cancel_check(cancelled); !stop) return roll_back(fail(stop.error()));
  if (!sources::duckdb_exec(connection, "COMMIT")) return unknown_outcome(std::string(kCommitUnknown));
  return applied_outcome(edits->size());
}

namespace test_hooks {
void set_before_duckdb_ready(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_ready = std::move(hook);
}
}  // namespace test_hooks

}  // namespace tessary::engines::duckdb
