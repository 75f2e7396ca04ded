#include "sources/oracle/oracle_worker.hpp"

#include <utility>

#include "runtime/thread_pool.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

template <class Change>
std::optional<OracleConnectionHandle> OracleSlot::hold(Change change) {
  try {
    auto held = slot_.lock();
    if (!held) return std::nullopt;
    return change(**held);
  } catch (...) {
    // The holder failed while holding the lock: the guard's unwinding has broken it.
    return std::nullopt;
  }
}

std::optional<OracleConnectionHandle> OracleSlot::put(OracleConnectionHandle connection) {
  return hold([&](OracleConnectionHandle& in) {
    if (connection) connection->while_held();
    in = connection;
    return connection;
  });
}

std::optional<OracleConnectionHandle> OracleSlot::get() {
  return hold([](OracleConnectionHandle& in) {
    if (in) in->while_held();
    return in;
  });
}

std::optional<OracleConnectionHandle> OracleSlot::take() {
  return hold([](OracleConnectionHandle& in) {
    if (in) in->while_held();
    return std::exchange(in, nullptr);
  });
}

void OracleCancelGuard::fire() {
  armed_ = false;
  state_->cancelled.exchange(true);
  // A broken slot has no connection to break: its job fails on its own at its next look.
  OracleConnectionHandle connection = state_->slot.take().value_or(nullptr);
  if (!connection) return;
  // The break waits on the server; the dropping thread goes on at once.
  runtime::blocking_pool().spawn([connection] { connection->break_execution(); });
}

Result<void> run_in_oracle_frame(const wire::ConnectionInput& input, const std::shared_ptr<OracleCancelState>& state,
                                 const std::function<Result<void>(OracleConnection&, const std::atomic<bool>&)>& job) {
  auto connection = connect_oracle(input);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!state->slot.put(*connection)) return fail(std::string(kCancelStateUnavailable));
  // The flag is read after the registration, so a cancel racing it is never lost.
  Result<void> out;
  if (state->cancelled.load()) {
    out = fail(std::string(kCancelledBeforeCommit));
  } else {
    out = job(**connection, state->cancelled);
  }
  if (!state->slot.take()) return fail(std::string(kCancelStateUnavailable));
  return out;
}

}  // namespace tessary::engines::oracle
