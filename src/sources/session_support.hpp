// What the engines' query sessions (the SessionEngine slot, sources/capabilities/session_engine.hpp)
// share: a session engine that is only its opener, the slot that holds a session's connection,
// and the drop of a connection that a statement may still hold.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/thread_pool.hpp"
#include "sources/capabilities/session_engine.hpp"

namespace tessary::sources {

using SessionOpener = Result<std::unique_ptr<NativeSession>> (*)(const wire::ConnectionInput& input);

// A session engine whose sessions come from `open` and that keeps every other default.
std::shared_ptr<const SessionEngine> session_engine_over(SessionOpener open);

// The failure of a commit that got no answer because the connection was lost during or just
// before it: the server may have committed, so the outcome is uncertain, never a connection
// problem to fix in the settings (retrying would write twice). `engine` names the server, as
// "MySQL/MariaDB" or "SQL Server".
inline wire::SessionStatementError commit_outcome_uncertain(std::string_view engine) {
  return session_error("Commit outcome is uncertain: " + std::string(engine) +
                           " connection interrupted or statement could not complete.",
                       wire::SessionErrorKind::kCommitUncertain);
}

// A statement sent outside a transaction whose answer was lost may have run, and so committed, on
// the server: the engine's sentence for the lost connection is followed by this, so that nobody
// runs it twice unawares (a plain read, which changes nothing, keeps the sentence alone).
inline constexpr std::string_view kStatementMayHaveRun =
    " The statement may have run on the server: check whether it took effect before running it again.";
inline std::string lost_outside_transaction(std::string lost_sentence) {
  return lost_sentence + std::string(kStatementMayHaveRun);
}

// A session's one connection, behind the lock that one statement or transaction step holds at a
// time while it uses it.
template <class Held>
struct SessionSlot {
  std::mutex mu;
  std::optional<Held> connection;
  // Set the moment the session is dropped, before the connection leaves it: the leaving may wait
  // for a statement that a kill is ending, and a statement that takes the lock first must meet a
  // dropped session, never the killed connection.
  std::atomic<bool> dropped{false};

  // The connection a statement holding `mu` may use, or null once the session was dropped.
  Held* usable() {
    if (dropped.load(std::memory_order_acquire) || !connection) return nullptr;
    return &*connection;
  }
};

// Drops `slot`'s session at once, and empties its connection at once when no statement holds the
// slot's lock, else on the blocking pool once the statement (which a kill or shutdown is ending)
// lets go of it.
template <class Held>
void drop_when_free(const std::shared_ptr<SessionSlot<Held>>& slot) {
  slot->dropped.store(true, std::memory_order_release);
  std::unique_lock lock(slot->mu, std::try_to_lock);
  if (lock.owns_lock()) {
    slot->connection.reset();
    return;
  }
  runtime::blocking_pool().spawn([slot] {
    std::lock_guard later(slot->mu);
    slot->connection.reset();
  });
}

}  // namespace tessary::sources
