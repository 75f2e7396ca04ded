#include "mcp/health/health.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "mcp/mcp_state.hpp"
#include "connections/connection_info.hpp"
#include "connections/connection_open.hpp"
#include "connections/registry.hpp"
#include "connections/settings_changes.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/connector.hpp"
#include "wire/source.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp::health {

namespace {

using wire::Value;

// One probe on the blocking pool; a probe that loses its race keeps running there until its
// driver gives up, and its answer is dropped.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<sources::ConnectOutcome> outcome;
};

struct Pending {
  wire::SavedConnection entry;
  std::string live_id;
  runtime::SteadyTime deadline{};
  bool started = false;  // false: the overall deadline had passed before its turn
  std::shared_ptr<Probe> probe{};
};

std::string describe(const wire::SavedConnection& entry, sources::ConnectionFailureKind failure,
                     connections::ConnectionCheckFailure how = connections::ConnectionCheckFailure::kFailed) {
  return connections::describe_connection_error(entry.source, entry.host, entry.port, failure, how);
}

}  // namespace

bool write_supported(McpState& state, const wire::SavedConnection& entry) {
  if (wire::is_always_read_only(entry.source)) return false;
  const auto connector = sources::connector_for(entry.source);
  if (entry.read_only || entry.file_import) return false;
  if (connector->file_snapshots) {
    // Fails closed: a snapshot that cannot be ruled out is treated as one.
    if (!state.registry) return false;
    auto store = state.registry->workspace_store();
    if (!store) return false;
    auto snapshot = workspace::is_file_snapshot_path(**store, entry.database);
    if (!snapshot || *snapshot) return false;
  }
  return true;
}

Result<Value> list_connections(McpState& state, const runtime::CancelWatcher& abandoned,
                               const HealthOptions& options) {
  runtime::SteadyTime overall = runtime::deadline_after(options.overall);
  auto& registry = *state.registry;
  auto snapshot = connections::connection_policy_snapshot(registry);
  if (!snapshot) return fail(snapshot.error());

  std::deque<Pending> queue;
  for (auto& entry : *snapshot) {
    auto live_id = connections::live_connection_for_policy_entry(registry, entry);
    if (!live_id) continue;
    if (!registry.get_live_connection(*live_id)) continue;
    queue.push_back(Pending{std::move(entry), std::move(*live_id)});
  }

  Prober prober = options.prober;
  if (!prober) {
    auto reg = state.registry;
    prober = [reg](const wire::ConnectionInput& input) -> sources::ConnectOutcome {
      wire::ConnectionInput copy = wire::clone_connection_input(input);
      return connections::probe_connection(*reg, copy);
    };
  }
  auto start = [&](Pending& p) {
    p.started = runtime::steady_now() < overall;
    if (!p.started) return;
    p.deadline = std::min(overall, runtime::deadline_after(options.per_check));
    auto live = registry.get_live_connection(p.live_id);
    p.probe = std::make_shared<Probe>();
    if (!live) {
      p.probe->outcome = sources::connection_failed(sources::ConnectionFailureKind::kOther, live.error());
      return;
    }
    wire::ConnectionInput input = wire::clone_connection_input((*live)->input);
    bool spawned = runtime::blocking_pool().spawn([probe = p.probe, prober, input = std::move(input)] {
      sources::ConnectOutcome r =
          sources::connection_failed(sources::ConnectionFailureKind::kOther, "Connection check failed.");
      try {
        r = prober(input);
      } catch (...) {
      }
      std::lock_guard l(probe->mu);
      probe->outcome = std::move(r);
      probe->cv.notify_all();
    });
    if (!spawned) {
      p.probe->outcome =
          sources::connection_failed(sources::ConnectionFailureKind::kOther, "Connection check failed.");
    }
  };

  Value connections = Value::array();
  std::deque<Pending> window;
  while (!queue.empty() || !window.empty()) {
    while (window.size() < options.pending && !queue.empty()) {
      window.push_back(std::move(queue.front()));
      queue.pop_front();
      start(window.back());
    }
    Pending p = std::move(window.front());
    window.pop_front();

    std::string health = "unknown";
    std::optional<std::string> detail;
    std::optional<int64_t> checked_at;
    if (p.started) {
      std::optional<sources::ConnectOutcome> outcome;
      {
        std::unique_lock l(p.probe->mu);
        while (!p.probe->outcome && runtime::steady_now() < p.deadline && !abandoned.is_cancelled())
          p.probe->cv.wait_until(l, runtime::real_instant(std::min(
                                        p.deadline, runtime::steady_now() + std::chrono::milliseconds(50))));
        outcome = p.probe->outcome;
      }
      if (abandoned.is_cancelled()) return fail(std::string("CANCELLED"));
      checked_at = std::max<int64_t>(0, runtime::wall_now_ms());
      if (!outcome) {
        detail = describe(p.entry, sources::ConnectionFailureKind::kTimedOut,
                          connections::ConnectionCheckFailure::kTimedOut);
      } else if (*outcome) {
        health = "online";
      } else {
        health = "unreachable";
        detail = describe(p.entry, outcome->error().kind);
      }
    }
    // A connection that closed or changed meanwhile is left out.
    auto now_id = connections::live_connection_for_policy_entry(registry, p.entry);
    if (!now_id || *now_id != p.live_id) continue;
    bool supported = write_supported(state, p.entry);
    Value item = Value::object();
    item.add("connection_id", Value::string(p.entry.id));
    item.add("name", Value::string(p.entry.name));
    item.add("source", wire::source_value(p.entry.source));
    item.add("online", Value::boolean(health == "online"));
    item.add("health", Value::string(health));
    item.add("checked_at", checked_at ? Value::number(*checked_at) : Value());
    item.add("read_data", Value::boolean(true));
    item.add("writes_enabled", Value::boolean(supported && mcp_writes_allowed(state)));
    item.add("write_supported", Value::boolean(supported));
    item.add("file_backed", Value::boolean(sources::connector_for(p.entry.source)->local_file));
    if (detail) item.add("health_detail", Value::string(*detail));
    connections.push_back(std::move(item));
  }
  return connections;
}

}  // namespace tessary::mcp::health
