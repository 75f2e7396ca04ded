// What the engines' query sessions (the SessionEngine slot, sources/capabilities/session_engine.hpp)
// share: a session engine that is only its opener, and the drop of a connection that a statement
// may still hold.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/thread_pool.hpp"
#include "sources/capabilities/session_engine.hpp"

namespace tessary::sources {

using SessionOpener = Result<std::unique_ptr<NativeSession>> (*)(const wire::ConnectionInput& input);

// A session engine whose sessions come from `open` and that keeps every other default.
std::shared_ptr<const SessionEngine> session_engine_over(SessionOpener open);

// Empties `slot`'s `held` connection: at once when no statement holds the slot's mutex, else on
// the blocking pool once the statement (which a kill or shutdown is ending) lets go of it.
template <class Slot, class Held>
void drop_when_free(const std::shared_ptr<Slot>& slot, std::optional<Held> Slot::*held) {
  std::unique_lock lock(slot->mu, std::try_to_lock);
  if (lock.owns_lock()) {
    ((*slot).*held).reset();
    return;
  }
  runtime::blocking_pool().spawn([slot, held] {
    std::lock_guard later(slot->mu);
    ((*slot).*held).reset();
  });
}

}  // namespace tessary::sources
