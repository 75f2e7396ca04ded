// The three commands: every engine-neutral step (settings permit, request checks, lookup,
// read-only and kind refusals, the identity checks around the engine's work), the 15-second
// deadline around engines that do not keep their own, and the test hook.
#include <chrono>
#include <mutex>

#include "runtime/interrupt.hpp"
#include "runtime/race.hpp"
#include "sources/connector.hpp"
#include "table_edits/table_edits.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::table_edits {

namespace {

constexpr auto kEngineDeadline = std::chrono::seconds(15);
constexpr std::string_view kReadOnly =
    "This connection is read-only. Turn off Read-only in its connection settings before making "
    "changes.";

std::mutex g_hooks_mu;
std::function<void()> g_after_context_read;

template <class Hook, class... Args>
void run_hook(const Hook& slot, Args... args) {
  Hook hook;
  {
    std::lock_guard lock(g_hooks_mu);
    hook = slot;
  }
  if (hook) hook(args...);
}

std::string no_staged_editing(wire::Source s) {
  return "Native staged row editing is unavailable for " + std::string(wire::source_display_name(s)) +
         " connections.";
}

// Whether the registry still holds `connection` under `connection_id` (identity); the lookup's
// sentence when the id is not open or the registry cannot be read.
Result<bool> is_same_live_connection(const connections::ConnectionRegistry& registry,
                                     std::string_view connection_id,
                                     const connections::LiveConnectionHandle& connection) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  return *live == connection;
}

// Runs `fn` within the engine deadline unless the engine keeps its own. None when the deadline
// passed first (the call's interrupt has then been fired).
template <class T, class Fn>
std::optional<Result<T>> run_engine(const sources::EditCallRules& rules, const EditCall& call, Fn fn) {
  if (rules.own_deadline) return fn();
  auto out = runtime::race(std::move(fn), nullptr, runtime::deadline_after(kEngineDeadline),
                           [interrupt = call.interrupt] { interrupt->fire(); });
  if (out.end != runtime::RaceEnd::kFinished) return std::nullopt;
  if (out.threw || !out.value) return Result<T>(fail(std::string(sources::kEditTaskInterrupted)));
  return std::move(*out.value);
}

// Shared start of the context and preview commands: lookup and the refusals before any read.
struct Target {
  connections::LiveConnectionHandle connection;
  std::shared_ptr<const EditEngine> engine;
  std::optional<std::string> refusal;  // read-only or a kind without editing
};

Result<Target> find_target(connections::ConnectionRegistry& registry, const std::string& connection_id,
                           const std::string& schema, const std::string& table) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  Target t{*live, nullptr, std::nullopt};
  const wire::ConnectionInput& input = (*live)->input;
  if (input.read_only) {
    t.refusal = std::string(kReadOnly);
    return t;
  }
  const sources::ConnectorHandle connector = sources::connector_for(input.source);
  if (!connector->edits) {
    // A kind whose connector has not landed answers that, not that it lacks editing.
    if (!connector->run) return fail(wire::not_available_yet_sentence(input.source));
    t.refusal = no_staged_editing(input.source);
    return t;
  }
  if (auto names = connector->edits->check_table_names(schema, table); !names) return fail(names.error());
  t.engine = connector->edits;
  return t;
}

// The opening checks of preview and apply, in this order: the cell values, the settings permit
// and the request's fields. The permit is returned so that the command holds it until its
// answer is built: no settings change (Read-only on) starts under it.
template <class Request>
Result<runtime::SettingsGate::Permit> open_edit_command(connections::ConnectionRegistry& registry,
                                                        const Request& request) {
  if (auto cells = check_cell_values(request.changes); !cells) return fail(cells.error());
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (auto valid = validate_edit_request(request.connection_id, request.schema, request.table,
                                         request.changes);
      !valid) {
    return fail(valid.error());
  }
  return std::move(*permit);
}

// Reads an edit context through `read(call)` within the engine deadline (`timeout` when it
// passes first), then confirms that the registry still holds the connection the read began on
// (`changed` when it does not). `read` owns what it uses: it may outlive the command.
template <class Read>
Result<EditContext> read_edit_context(connections::ConnectionRegistry& registry,
                                      const std::string& connection_id, const Target& target,
                                      std::string_view timeout, std::string_view changed, Read read) {
  EditCall call = edit_call(registry, connection_id, target.connection);
  auto context = run_engine<EditContext>(target.engine->call_rules(), call,
                                         [call, read = std::move(read)] { return read(call); });
  if (!context) return fail(std::string(timeout));
  if (!*context) return fail(context->error());
  run_hook(g_after_context_read);
  auto same = is_same_live_connection(registry, connection_id, target.connection);
  if (!same) return fail(same.error());
  if (!*same) return fail(std::string(changed));
  return std::move(**context);
}

}  // namespace

std::shared_ptr<const EditEngine> edit_engine(wire::Source source) { return sources::connector_for(source)->edits; }

EditCall edit_call(connections::ConnectionRegistry& registry, const std::string& connection_id,
                   const connections::LiveConnectionHandle& connection) {
  EditCall call;
  call.connection = std::shared_ptr<const wire::ConnectionInput>(connection, &connection->input);
  call.interrupt = std::make_shared<runtime::Interrupt>();
  call.same_connection = [registry = registry.shared_from_this(), connection_id, connection] {
    auto same = is_same_live_connection(*registry, connection_id, connection);
    return same && *same;
  };
  call.settings_permit = [registry = registry.shared_from_this()]()
      -> Result<std::shared_ptr<runtime::SettingsGate::Permit>> {
    auto permit = registry->try_read_connection_settings();
    if (!permit) return fail(permit.error());
    return std::make_shared<runtime::SettingsGate::Permit>(std::move(*permit));
  };
  return call;
}

void enable_result_edit_targets() {
  for (const wire::Source kind : wire::every_source()) {
    if (auto engine = edit_engine(kind)) engine->enable_result_edit_targets();
  }
}

namespace test_hooks {
void set_after_context_read(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_after_context_read = std::move(hook);
}
}  // namespace test_hooks

Result<EditContext> table_edit_context(connections::ConnectionRegistry& registry,
                                       const wire::TableEditContextRequest& request) {
  // Held until the answer is built: no settings change (Read-only on) starts under the read.
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (auto valid = validate_edit_context_request(request); !valid) return fail(valid.error());
  auto target = find_target(registry, request.connection_id, request.schema, request.table);
  if (!target) return fail(target.error());
  if (target->refusal) return ineligible_edit_context(std::move(*target->refusal));
  return read_edit_context(
      registry, request.connection_id, *target, target->engine->call_rules().context_timeout,
      "The connection changed while loading edit metadata. Refresh and retry.",
      [schema = request.schema, table = request.table, engine = target->engine](const EditCall& call) {
        return engine->load_context(call, schema, table);
      });
}

Result<wire::TableEditPreview> table_edit_preview(connections::ConnectionRegistry& registry,
                                                  const wire::TableEditRequest& request) {
  auto permit = open_edit_command(registry, request);
  if (!permit) return fail(permit.error());
  auto target = find_target(registry, request.connection_id, request.schema, request.table);
  if (!target) return fail(target.error());
  if (target->refusal) return fail(std::move(*target->refusal));
  auto context = read_edit_context(
      registry, request.connection_id, *target, target->engine->call_rules().preview_timeout,
      "The connection changed while preparing the edit preview. Refresh and retry.",
      [request, engine = target->engine](const EditCall& call) { return engine->load_preview_context(call, request); });
  if (!context) return fail(context.error());
  auto edits = validate_edit_batch(*context, edit_changes(request.changes), request.partial_original);
  if (!edits) return fail(std::move(edits.error().message));
  return edit_preview_warning(*edits);
}

Result<EditOutcome> table_edit_apply(connections::ConnectionRegistry& registry,
                                     const wire::TableEditApplyRequest& request) {
  auto permit = open_edit_command(registry, request);
  if (!permit) return fail(permit.error());
  if (!request.confirmed) {
    return failed_outcome(std::nullopt, "Explicit confirmation is required before applying staged edits.");
  }
  auto target = find_target(registry, request.connection_id, request.schema, request.table);
  if (!target) return fail(target.error());
  if (target->refusal) return failed_outcome(std::nullopt, std::move(*target->refusal));
  const connections::LiveConnectionHandle& live = target->connection;
  auto same = is_same_live_connection(registry, request.connection_id, live);
  if (!same) return fail(same.error());
  if (!*same) {
    return failed_outcome(std::nullopt,
                          "The connection changed before the edit transaction started. Refresh and retry.");
  }
  const sources::EditCallRules rules = target->engine->call_rules();
  EditCall call = edit_call(registry, request.connection_id, live);
  auto applied = run_engine<EditOutcome>(rules, call, [call, request, engine = target->engine] {
    return engine->apply(call, request);
  });
  EditOutcome outcome;
  if (!applied) {
    // The engine's work was dropped: its transaction ends unfinished, but a COMMIT may have been
    // sent already, so the outcome cannot be known.
    outcome = unknown_outcome(std::string(rules.apply_timeout));
  } else if (!*applied) {
    if (rules.sentence_fails_command) return fail(applied->error());
    outcome = failed_outcome(std::nullopt, applied->error());
  } else {
    outcome = std::move(**applied);
  }
  auto after = is_same_live_connection(registry, request.connection_id, live);
  if (!after || !*after) {
    if (outcome.status == EditStatus::kConflict || outcome.status == EditStatus::kFailed) {
      return failed_outcome(std::nullopt, "The connection changed while applying edits; the batch was rolled back.");
    }
    return unknown_outcome(
        "The connection changed after the edit transaction; verify the commit outcome before retrying.");
  }
  return outcome;
}

}  // namespace tessary::table_edits
