#include "mcp/mcp_state.hpp"

#include <thread>

#include "connections/registry.hpp"
#include "wire/errors.hpp"
#include "wire/value.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp {

uint64_t PolicyGeneration::current() const {
  std::lock_guard l(mu_);
  return value_;
}

void PolicyGeneration::bump() {
  {
    std::lock_guard l(mu_);
    ++value_;
  }
  cv_.notify_all();
}

uint64_t PolicyGeneration::wait_change(uint64_t seen,
                                       std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock l(mu_);
  cv_.wait_until(l, deadline, [&] { return value_ != seen; });
  return value_;
}

Result<std::string> encode_mcp_config(bool allow_writes) {
  return std::string(allow_writes ? R"({"allow_writes":true})" : R"({"allow_writes":false})");
}

Result<bool> decode_mcp_config(std::string_view payload) {
  auto v = wire::parse_json(payload);
  if (!v) return fail(v.error());
  if (v->is_object()) {
    const wire::Value* w = v->find("allow_writes");
    if (!w) return false;
    if (!w->is_bool()) return fail(wire::invalid_type(*w, "a boolean"));
    return w->as_bool();
  }
  if (v->is_array()) {
    const auto& items = v->items();
    if (items.empty()) return false;
    if (items.size() > 1) return fail(wire::invalid_length(items.size(), "fewer elements in array"));
    if (!items[0].is_bool()) return fail(wire::invalid_type(items[0], "a boolean"));
    return items[0].as_bool();
  }
  return fail(wire::invalid_type(*v, "struct McpConfig"));
}

Result<std::shared_ptr<McpState>> load_mcp_config(
    std::shared_ptr<connections::ConnectionRegistry> registry) {
  auto store = registry->workspace_store();
  if (!store) return fail(store.error());
  constexpr std::string_view kUnavailable = "Workspace unavailable";
  auto stored = workspace::with_connection(
      **store, kUnavailable, [](sqlite::Database& db) -> Result<std::optional<std::string>> {
        auto st = db.prepare("SELECT payload FROM mcp_config WHERE id=1");
        if (!st) return fail(st.error().message);
        auto row = st->step();
        if (!row) return fail(row.error().message);
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>(st->column_text(0));
      });
  if (!stored) return fail(stored.error());
  bool allow = false;
  if (*stored) {
    auto decoded = decode_mcp_config(**stored);
    if (!decoded) return fail(decoded.error());
    allow = *decoded;
  }
  auto encoded = encode_mcp_config(allow);
  if (!encoded) return fail(encoded.error());
  // A stored row is rewritten in its compact form; without a row nothing is created.
  auto rewritten = workspace::with_connection(
      **store, kUnavailable, [&](sqlite::Database& db) -> Result<void> {
        auto st = db.prepare("UPDATE mcp_config SET payload=?1 WHERE id=1");
        if (!st) return fail(st.error().message);
        if (auto b = st->bind(1, *encoded); !b) return fail(b.error().message);
        if (auto r = st->run(); !r) return fail(r.error().message);
        return {};
      });
  if (!rewritten) return fail(rewritten.error());
  auto state = std::make_shared<McpState>();
  state->registry = std::move(registry);
  state->workspace = *store;
  if (auto w = state->allow_writes.lock()) **w = allow;
  if (auto s = state->server.lock()) {
    auto signal = runtime::make_cancel_signal();
    (*s)->shutdown = std::move(signal.trigger);
    (*s)->shutdown_watcher = std::move(signal.watcher);
  }
  return state;
}

Result<void> mcp_set_writes(McpState& state, bool allow_writes) {
  {
    auto writes = state.allow_writes.lock();
    if (!writes) return fail("Workspace unavailable");
    auto encoded = encode_mcp_config(allow_writes);
    if (!encoded) return fail("Could not encode MCP settings");
    auto saved = workspace::with_connection(
        *state.workspace, "Workspace unavailable", [&](sqlite::Database& db) -> Result<void> {
          auto st = db.prepare(
              "INSERT INTO mcp_config(id,payload) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
              "payload=excluded.payload");
          if (!st || !st->bind(1, *encoded) || !st->run()) return fail("Could not save MCP settings");
          return {};
        });
    if (!saved) return saved;
    **writes = allow_writes;
  }
  reset_mcp_policy(state);
  return {};
}

bool mcp_writes_allowed(McpState& state) {
  auto writes = state.allow_writes.lock();
  return writes && **writes;
}

void reset_mcp_policy(McpState& state) {
  state.policy_generation.bump();
  clear_retained_results(state);
  if (auto running = state.running_requests.lock()) {
    for (auto& [id, token] : **running) token.fire_always();
  }
}

void clear_retained_results(McpState& state) {
  std::map<std::string, std::shared_ptr<void>> dropped;
  if (auto retained = state.retained_results.lock()) dropped.swap(**retained);
}

void close_mcp_server(McpState& state) {
  if (auto server = state.server.lock()) {
    (*server)->shutdown.fire_always();
    (*server)->port.reset();
  }
  reset_mcp_policy(state);
}

void wait_for_mcp_requests(McpState& state) {
  for (int check = 0; check < 40; ++check) {
    {
      auto running = state.running_requests.lock();
      if (!running || (*running)->empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace tessary::mcp
