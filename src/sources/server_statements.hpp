// Statements that this process may have running on a server, each with how to stop it there.
// A connector registers a statement for as long as it may run (track_server_statement) and
// drops the token when it has ended it. Quitting stops every one still registered within the
// quit bound (stop_server_statements), on the quitting thread itself, so that nothing of this
// process goes on running on a server after it has exited, however late the work's own threads
// get to run on a loaded machine. Locks: one mutex, held only to add, remove or copy entries.
#pragma once

#include <functional>
#include <memory>

#include "runtime/clock.hpp"

namespace tessary::sources {

// Stops the statement on its server, waiting at most until the deadline for the server to
// confirm it.
using ServerStop = std::function<void(runtime::SteadyTime deadline)>;

class ServerStatementToken {
 public:
  ServerStatementToken() = default;
  explicit ServerStatementToken(std::shared_ptr<void> entry) : entry_(std::move(entry)) {}
  ServerStatementToken(ServerStatementToken&&) noexcept = default;
  ServerStatementToken& operator=(ServerStatementToken&&) noexcept = default;
  ~ServerStatementToken();

 private:
  std::shared_ptr<void> entry_;
};

[[nodiscard]] ServerStatementToken track_server_statement(ServerStop stop);

// Runs every registered stop, each on a thread of its own, and waits for them until `deadline`.
void stop_server_statements(runtime::SteadyTime deadline);

}  // namespace tessary::sources
