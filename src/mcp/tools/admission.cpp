#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "mcp/activity.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"
#include "connections/registry.hpp"
#include "connections/settings_changes.hpp"
#include "providers/providers.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Value;

constexpr auto kToolTimeLimit = std::chrono::seconds(10);
// Beyond the bound of the connectors' own confirmation (a ClickHouse kill, PostgreSQL's repeated
// cancel requests).
constexpr auto kConfirmWait = std::chrono::seconds(6);
// A tool that threw: logged, and answered as our own failure (never as a cancellation).
constexpr ToolCode kInternalError = ToolCode::kInternalError;
// The policy generation has no callback of its own; the race looks at it this often.
constexpr auto kPolicyLook = std::chrono::milliseconds(20);

bool is_reading_tool(std::string_view tool) {
  return tool == "run_query" || tool == "count_rows" || tool == "sample_rows" ||
         tool == "distinct_values";
}

// Tools that answer from the listed connection without using it: a saved connection that is
// closed still answers them, so its closing cannot withhold their answer.
bool answers_from_record(std::string_view tool) {
  return tool == "server_info" || tool == "list_databases";
}

std::optional<std::string> text_argument(const Value& args, std::string_view key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// One admitted call's registration. Its clean-up runs once, also when the admission ends early.
class RunningRequestGuard {
 public:
  RunningRequestGuard(std::shared_ptr<McpState> state, std::string id, std::string tool,
                      std::optional<std::string> connection_id)
      : state_(std::move(state)), id_(std::move(id)), tool_(std::move(tool)),
        connection_id_(std::move(connection_id)) {}
  RunningRequestGuard(const RunningRequestGuard&) = delete;
  RunningRequestGuard& operator=(const RunningRequestGuard&) = delete;
  ~RunningRequestGuard() { clean_up(); }

  void finish(std::string_view status) {
    finished_ = true;
    record_mcp_activity(*state_, id_, tool_, connection_id_, status);
  }

  void clean_up() {
    if (cleaned_) return;
    cleaned_ = true;
    if (state_->registry) (void)state_->registry->cancel_tracked_query(id_);
    if (auto running = state_->running_requests.lock()) (*running)->erase(id_);
    if (state_->workspace) {
      (void)workspace::with_connection(*state_->workspace, "", [&](sqlite::Database& db) -> Result<void> {
        if (auto st = db.cached("UPDATE query_history SET status='interrupted' WHERE id=?1 AND status='running'")) {
          if ((*st)->bind(1, id_)) (void)(*st)->run();
        }
        return {};
      });
    }
    if (!finished_) record_mcp_activity(*state_, id_, tool_, connection_id_, "cancelled");
  }

 private:
  std::shared_ptr<McpState> state_;
  std::string id_;
  std::string tool_;
  std::optional<std::string> connection_id_;
  bool finished_ = false;
  bool cleaned_ = false;
};

// The tool call, run on the blocking pool and watched by the admission.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Value>> outcome;
};

enum class Reason { kCancelled, kPolicyChanged, kTimedOut };

ToolCode reason_code(Reason r) {
  switch (r) {
    case Reason::kCancelled:
      return ToolCode::kCancelled;
    case Reason::kPolicyChanged:
      return ToolCode::kPolicyChanged;
    case Reason::kTimedOut:
      return ToolCode::kQueryTimeout;
  }
  return ToolCode::kCancelled;
}

// The failure an answer reports: one of the codes, or a step's own text that names none (then
// written as it is, in the code's place).
struct Failure {
  std::optional<ToolCode> code;
  std::string text;
  static Failure of(ToolCode c) { return Failure{c, {}}; }
  static Failure of_text(std::string text) {
    if (auto known = parse_tool_code(text)) return of(*known);
    return Failure{std::nullopt, std::move(text)};
  }
  bool is(ToolCode c) const { return code == c; }
  std::string_view written() const { return code ? tool_code_name(*code) : std::string_view(text); }
};

size_t random_index(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The answer of a call refused because every permit is taken.
RpcAnswer rate_limited() {
  return RpcAnswer{call_tool_result(tool_error_value(tool_code_name(ToolCode::kRateLimited),
                                                     error_guidance(ToolCode::kRateLimited), std::nullopt),
                                    true),
                   std::nullopt};
}

// The tool call on the blocking pool, with its permit: a call given up (time limit, cancel,
// policy) keeps the permit until its worker has really ended, so no more than the permits' count
// of tools ever run at once. A tool that throws is our own failure; a call the pool refuses ends
// cancelled.
std::shared_ptr<CallState> spawn_tool_call(const std::shared_ptr<McpState>& state, const ToolHandler& handler,
                                           const std::string& tool, const std::string& request_id,
                                           const Value& arguments, const runtime::CancelWatcher& abandoned,
                                           std::shared_ptr<runtime::SemaphorePermit> permit) {
  auto call = std::make_shared<CallState>();
  bool spawned = runtime::blocking_pool().spawn(
      [call, state, handler, tool, request_id, arguments, watcher = abandoned, held = std::move(permit)]() mutable {
        Result<Value> outcome = tool_failure(ToolCode::kCancelled);
        try {
          outcome = handler(state, tool, request_id, arguments, watcher);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "tessary: MCP tool %s failed: %s\n", tool.c_str(), e.what());
          outcome = tool_failure(kInternalError);
        } catch (...) {
          std::fprintf(stderr, "tessary: MCP tool %s failed\n", tool.c_str());
          outcome = tool_failure(kInternalError);
        }
        held.reset();  // before the outcome is seen: the admission that waits finds it free
        std::lock_guard l(call->mu);
        call->outcome = std::move(outcome);
        call->cv.notify_all();
      });
  if (!spawned) {
    std::lock_guard l(call->mu);
    call->outcome = tool_failure(ToolCode::kCancelled);
  }
  return call;
}

// What ended the admission's wait: the call's outcome, the reason it was given up, or the
// request dropped (nobody waits for an answer).
struct WaitEnd {
  std::optional<Result<Value>> finished;
  std::optional<Reason> reason;
  bool dropped = false;
};

// Waits for the first of the call's outcome, the client's cancellation, the call's own signal, a
// change of the connection policy and the time limit; when several are ready together, one is
// picked at random.
WaitEnd await_tool_call(const std::shared_ptr<CallState>& shared, McpState& state, const RequestContext& context,
                        const runtime::CancelWatcher& own, uint64_t seen_generation) {
  CallState& call = *shared;
  auto wake = [shared] {
    std::lock_guard l(shared->mu);
    shared->cv.notify_all();
  };
  auto subs = std::vector<runtime::CancelSubscription>();
  if (context.cancelled.valid()) subs.push_back(context.cancelled.on_change(wake));
  if (context.dropped.valid()) subs.push_back(context.dropped.on_change(wake));
  subs.push_back(own.on_change(wake));

  const runtime::SteadyTime deadline = runtime::deadline_after(kToolTimeLimit);
  WaitEnd end;
  std::unique_lock l(call.mu);
  while (true) {
    if (context.dropped.valid() && context.dropped.is_cancelled()) {
      end.dropped = true;
      break;
    }
    std::vector<int> ready;
    if (context.cancelled.valid() && context.cancelled.is_cancelled()) ready.push_back(0);
    if (own.is_cancelled()) ready.push_back(1);
    if (state.policy_generation.current() != seen_generation) ready.push_back(2);
    if (runtime::steady_now() >= deadline) ready.push_back(3);
    if (call.outcome) ready.push_back(4);
    if (!ready.empty()) {
      int pick = ready[random_index(ready.size())];
      if (pick == 4) end.finished = std::move(*call.outcome);
      else end.reason = pick == 2 ? Reason::kPolicyChanged : pick == 3 ? Reason::kTimedOut : Reason::kCancelled;
      break;
    }
    auto next = std::min(deadline, runtime::steady_now() + kPolicyLook);
    call.cv.wait_until(l, runtime::real_instant(next));
  }
  l.unlock();
  subs.clear();
  return end;
}

// A finished call's value, or the failure that withholds it: its own failure, or for a call on a
// connection one that was closed meanwhile (a tool that answers from the listed record only needs
// the record). A write that finished has run: withholding its answer leaves its outcome unknown.
std::pair<std::optional<Value>, Failure> finished_answer(McpState& state, const std::string& tool,
                                                         const Value& arguments, Result<Value> finished) {
  if (!finished) return {std::nullopt, Failure::of_text(finished.error())};
  auto id = text_argument(arguments, "connection_id");
  if (!id) return {std::move(*finished), Failure{}};
  auto entry = find_live_connection(state, *id);
  Failure code;
  std::optional<Value> value;
  if (!entry) code = Failure::of_text(entry.error());
  else if (answers_from_record(tool)) value = std::move(*finished);
  else if (!connections::live_connection_for_policy_entry(*state.registry, *entry))
    code = Failure::of(ToolCode::kConnectionUnavailable);
  else value = std::move(*finished);
  if (!value && tool == "execute_write") code = Failure::of(ToolCode::kWriteOutcomeUnknown);
  return {std::move(value), std::move(code)};
}

// The failure of a call given up for `reason`: a read of a connector that reports termination
// waits a bounded time for it, and a cancellation it did not confirm says so.
Failure given_up_failure(McpState& state, CallState& call, const std::string& request_id, Reason reason,
                         bool reports_termination) {
  auto fired = state.registry ? state.registry->cancel_tracked_query(request_id) : Result<bool>(false);
  Failure code = Failure::of(reason_code(reason));
  if (!reports_termination) return code;
  if (!fired) return Failure::of(ToolCode::kCancellationUnconfirmed);
  if (!*fired) return code;
  // The connector reports whether the server confirmed the termination.
  std::unique_lock l(call.mu);
  auto until = runtime::deadline_after(kConfirmWait);
  while (!call.outcome && runtime::steady_now() < until) call.cv.wait_until(l, runtime::real_instant(until));
  if (!call.outcome || (!*call.outcome && !take_confirmed_cancel(state, request_id)))
    return Failure::of(ToolCode::kCancellationUnconfirmed);
  return code;
}

// A write whose call ended without its answer (given up, its connection changed, our own
// failure) may have run: its outcome is unknown.
Failure settled_failure(std::string_view tool, Failure code) {
  if (tool != "execute_write") return code;
  if (code.is(ToolCode::kCancelled) || code.is(ToolCode::kQueryTimeout) || code.is(ToolCode::kPolicyChanged) ||
      code.is(ToolCode::kConnectionChanged) || code.is(ToolCode::kCancellationUnconfirmed) || code.is(kInternalError))
    return Failure::of(ToolCode::kWriteOutcomeUnknown);
  return code;
}

// The tool result of the call: its value, or its failure with its guidance, and the stored
// detail for the codes that carry one.
RpcAnswer tool_answer(std::optional<Value> value, const Failure& code, std::optional<std::string> detail) {
  if (value) return RpcAnswer{call_tool_result(std::move(*value), false), std::nullopt};
  const bool with_detail =
      code.is(ToolCode::kQueryFailed) || code.is(ToolCode::kQueryRejected) || code.is(ToolCode::kConnectionFailed);
  const std::string guidance = code.code ? error_guidance(*code.code) : std::string(code.text);
  return RpcAnswer{call_tool_result(tool_error_value(code.written(), guidance, with_detail ? detail : std::nullopt),
                                    true),
                   std::nullopt};
}

}  // namespace

Result<wire::SavedConnection> find_live_connection(McpState& state, std::string_view connection_id) {
  if (!state.registry) return tool_failure(ToolCode::kConnectionUnavailable);
  auto snapshot = connections::connection_policy_snapshot(*state.registry);
  if (!snapshot) return fail(snapshot.error());
  for (auto& entry : *snapshot)
    if (entry.id == connection_id) return std::move(entry);
  return tool_failure(ToolCode::kConnectionUnavailable);
}

bool targets_terminating_reader(McpState& state, std::string_view tool, const Value& arguments) {
  if (!is_reading_tool(tool)) return false;
  auto id = text_argument(arguments, "connection_id");
  if (!id) return false;
  auto entry = find_live_connection(state, *id);
  return entry && sources::connector_for(entry->source)->reports_termination;
}

RpcAnswer admit_tool_call(const std::shared_ptr<McpState>& state, const ToolHandler& handler,
                          std::string_view tool_name, std::optional<Value> given_arguments,
                          const RequestContext& context) {
  std::string tool(tool_name);
  Value arguments = given_arguments ? std::move(*given_arguments) : Value::object();
  if (auto refused = validate_tool_arguments(tool, arguments)) return RpcAnswer{std::nullopt, *refused};

  // The database may spell a provider key that the call's text holds no byte of (a literal it
  // decodes): every answer is masked for the keys, and a call whose keys cannot be listed runs
  // nothing.
  auto keys = provider_keys_to_mask(*state);
  if (!keys) return tool_answer(std::nullopt, Failure::of(ToolCode::kWorkspaceUnavailable), std::nullopt);

  std::string request_id = runtime::new_uuid_v4();
  auto own = runtime::make_cancel_signal();
  auto acquired = state->request_permits.try_acquire();
  if (!acquired) return rate_limited();
  // Shared with the worker, which keeps it until it has really ended.
  auto permit = std::make_shared<runtime::SemaphorePermit>(std::move(*acquired));
  // The entry holds the trigger; firing it (mcp_cancel, a reset) sets the call's own signal.
  if (auto running = state->running_requests.lock()) (**running)[request_id] = std::move(own.trigger);
  auto guard = std::make_unique<RunningRequestGuard>(state, request_id, tool,
                                                      text_argument(arguments, "connection_id"));
  record_mcp_activity(*state, request_id, tool, text_argument(arguments, "connection_id"), "running");
  uint64_t seen_generation = state->policy_generation.current();
  // Its cancellation is answered once the connector says whether the server ended the read.
  bool reports_termination = targets_terminating_reader(*state, tool, arguments);

  auto abandon = runtime::make_cancel_signal();
  auto call = spawn_tool_call(state, handler, tool, request_id, arguments, abandon.watcher, permit);
  WaitEnd end = await_tool_call(call, *state, context, own.watcher, seen_generation);
  if (end.dropped) {
    // Nobody waits for the answer, but the statement must not go on running on the server.
    if (state->registry) (void)state->registry->cancel_tracked_query(request_id);
    abandon.trigger.fire_always();
    guard->clean_up();
    permit.reset();
    take_failure_detail(*state, request_id);
    (void)take_confirmed_cancel(*state, request_id);
    return RpcAnswer{};
  }

  std::optional<Value> value;
  Failure code;
  if (end.finished) {
    std::tie(value, code) = finished_answer(*state, tool, arguments, std::move(*end.finished));
  } else {
    code = given_up_failure(*state, *call, request_id, *end.reason, reports_termination);
    // The call learns it was given up before its result is withdrawn, so a result it stores
    // later is withdrawn by the call itself.
    abandon.trigger.fire_always();
    if (auto retained = state->retained_results.lock()) (*retained)->erase(request_id);
  }
  if (!value) code = settled_failure(tool, std::move(code));
  guard->finish(value ? "completed" : "failed");
  guard->clean_up();
  permit.reset();
  auto detail = take_failure_detail(*state, request_id);
  (void)take_confirmed_cancel(*state, request_id);
  abandon.trigger.fire_always();
  RpcAnswer answer = tool_answer(std::move(value), code, std::move(detail));
  if (answer.result) providers::mask_secrets(*answer.result, *keys);
  return answer;
}

}  // namespace tessary::mcp::tools
