#include "sources/oracle/oracle_worker.hpp"

#include "runtime/thread_pool.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

void OracleCancelGuard::fire() {
  armed_ = false;
  state_->cancelled.exchange(true);
  OracleConnectionHandle connection;
  {
    std::lock_guard lock(state_->mu);
    connection = std::move(state_->connection);
  }
  if (!connection) return;
  // The break waits on the server; the dropping thread goes on at once.
  runtime::blocking_pool().spawn([connection] { connection->break_execution(); });
}

Result<void> run_in_oracle_frame(const wire::ConnectionInput& input, const std::shared_ptr<OracleCancelState>& state,
                                 const std::function<Result<void>(OracleConnection&, const std::atomic<bool>&)>& job) {
  auto connection = connect_oracle(input);
  if (!connection) return std::unexpected(std::move(connection.error()));
  {
    std::lock_guard lock(state->mu);
    state->connection = *connection;
  }
  Result<void> out;
  if (state->cancelled.load()) {
    out = fail(std::string(kCancelledBeforeCommit));
  } else {
    out = job(**connection, state->cancelled);
  }
  std::lock_guard lock(state->mu);
  state->connection.reset();
  return out;
}

}  // namespace tessary::engines::oracle
