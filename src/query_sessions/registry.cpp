// The session registry, the session record's small operations, and the commands that open,
// close and cancel sessions.
#include <fmt/format.h>

#include <algorithm>

#include "query_sessions/internal.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "sql/text_util.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::query_sessions {

namespace {

constexpr std::string_view kStateUnavailable = "Query session state unavailable.";
constexpr std::string_view kClosedOrUnavailable = "Query session is closed or unavailable.";
constexpr std::string_view kBindingMismatch =
    "Query session ownership or connection binding does not match.";
constexpr std::string_view kLimitReached = "Query session limit reached; close an unused session first.";
constexpr std::string_view kAlreadyOwned =
    "This Query document already owns a session for that connection.";
constexpr std::string_view kOwnerRequired = "A valid Query document owner is required.";
constexpr auto kCancelWait = std::chrono::seconds(15);

}  // namespace

bool valid_owner_id(std::string_view owner_id) {  // declared in internal.hpp
  return owner_id.size() <= kMaxOwnerIdBytes && !sql::trim_unicode_space(owner_id).empty();
}

// ---- Session record -------------------------------------------------------------------------

QuerySessionState session_state(QuerySession& session) {
  auto s = session.state.lock();
  return s ? **s : QuerySessionState::kLost;
}

void set_session_state(QuerySession& session, QuerySessionState state) {
  if (auto s = session.state.lock()) **s = state;
}

wire::QuerySessionInfo session_info_with_state(const QuerySession& session, QuerySessionState s) {
  return wire::QuerySessionInfo{session.session_id, session.owner_id, session.connection_id,
                                session.source, s};
}

wire::QuerySessionInfo session_info(QuerySession& session) {
  return session_info_with_state(session, session_state(session));
}

Result<void> check_session_runnable(QuerySession& session) {
  if (session.closed.load()) return fail(std::string(kClosedOrUnavailable));
  switch (session_state(session)) {
    case QuerySessionState::kFailed:
      return fail("Transaction is aborted; roll it back before running another statement.");
    case QuerySessionState::kLost:
      return fail("Query session was lost; reconnect before retrying.");
    case QuerySessionState::kIdle:
    case QuerySessionState::kTransaction:
      return {};
  }
  return {};
}

// ---- Registry -------------------------------------------------------------------------------

std::expected<QuerySessionPtr, SessionLookupError> SessionRegistry::lookup_owned_session(
    std::string_view session_id, std::string_view owner_id, std::string_view connection_id) {
  auto failed = [](SessionLookupFailure kind, std::string_view sentence) {
    return std::unexpected(SessionLookupError{kind, std::string(sentence)});
  };
  QuerySessionPtr session;
  {
    auto map = sessions_.lock();
    if (!map) return failed(SessionLookupFailure::kUnavailable, kStateUnavailable);
    auto it = (*map)->find(std::string(session_id));
    if (it == (*map)->end()) return failed(SessionLookupFailure::kClosed, kClosedOrUnavailable);
    session = it->second;
  }
  if (session->owner_id != owner_id || session->connection_id != connection_id) {
    return failed(SessionLookupFailure::kMismatch, kBindingMismatch);
  }
  if (session->closed.load()) return failed(SessionLookupFailure::kClosed, kClosedOrUnavailable);
  return session;
}

Result<QuerySessionPtr> SessionRegistry::find_owned_session(std::string_view session_id,
                                                            std::string_view owner_id,
                                                            std::string_view connection_id) {
  auto found = lookup_owned_session(session_id, owner_id, connection_id);
  if (!found) return fail(std::move(found.error().sentence));
  return std::move(*found);
}

Result<void> SessionRegistry::remove(std::string_view session_id, const QuerySession* only) {
  QuerySessionPtr removed;  // released after the lock
  auto map = sessions_.lock();
  if (!map) return fail(std::string(kStateUnavailable));
  auto it = (*map)->find(std::string(session_id));
  if (it == (*map)->end() || (only && it->second.get() != only)) return {};
  removed = std::move(it->second);
  (*map)->erase(it);
  return {};
}

Result<size_t> SessionRegistry::size() {
  auto map = sessions_.lock();
  if (!map) return fail(std::string(kStateUnavailable));
  return (*map)->size();
}

Result<void> SessionRegistry::close_connection_sessions(std::string_view connection_id) {
  std::vector<QuerySessionPtr> removed;
  {
    auto map = sessions_.lock();
    if (!map) return {};
    for (auto it = (*map)->begin(); it != (*map)->end();) {
      if (it->second->connection_id == connection_id) {
        removed.push_back(std::move(it->second));
        it = (*map)->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : removed) {
    s->closed.store(true);
    set_session_state(*s, QuerySessionState::kLost);
    s->native->discard();
  }
  return {};
}

Result<void> SessionRegistry::ensure_connection_sessions_idle(const std::vector<std::string>& ids) {
  auto map = sessions_.lock();
  if (!map) return fail(std::string(kStateUnavailable));
  for (const auto& [id, s] : **map) {
    if (std::find(ids.begin(), ids.end(), s->connection_id) == ids.end()) continue;
    auto st = session_state(*s);
    if (st == QuerySessionState::kTransaction || st == QuerySessionState::kFailed) {
      return fail(std::string(connections::kSessionTransactionsOpen));
    }
  }
  return {};
}

// ---- Open -----------------------------------------------------------------------------------

namespace {

// The checks made before the native open and again, under the same lock, before the insert.
Result<void> check_room(const std::unordered_map<std::string, QuerySessionPtr>& map,
                        std::string_view connection_id, std::string_view owner_id) {
  if (map.size() >= kMaxSessions) return fail(std::string(kLimitReached));
  for (const auto& [id, s] : map) {
    if (!s->closed.load() && s->connection_id == connection_id && s->owner_id == owner_id) {
      return fail(std::string(kAlreadyOwned));
    }
  }
  return {};
}

}  // namespace

Result<wire::QuerySessionInfo> query_session_open(connections::ConnectionRegistry& connections,
                                                  SessionRegistry& sessions,
                                                  std::string_view connection_id,
                                                  std::string_view owner_id) {
  auto permit = connections.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (!valid_owner_id(owner_id)) return fail(std::string(kOwnerRequired));
  auto live = connections.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  const wire::Source kind = (*live)->input.source;
  const sources::ConnectorHandle connector = sources::connector_for(kind);
  const std::shared_ptr<const sources::SessionEngine> engine = connector->sessions;
  if (!engine) {
    // A kind whose connector has not landed answers that, not that it lacks sessions.
    if (!connector->run) return fail(wire::not_available_yet_sentence(kind));
    return fail(fmt::format("Persistent Query sessions are not supported for {} connections yet.",
                            wire::source_display_name(kind)));
  }
  {
    auto map = sessions.sessions_.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    if (auto room = check_room(**map, connection_id, owner_id); !room) return fail(room.error());
  }
  auto native = engine->open((*live)->input);
  if (!native) return fail(native.error());

  auto session = std::make_shared<QuerySession>();
  session->session_id = runtime::new_uuid_v4();
  session->owner_id = std::string(owner_id);
  session->connection_id = std::string(connection_id);
  session->source = kind;
  session->connection = *live;
  session->native = std::move(*native);

  auto map = sessions.sessions_.lock();
  if (!map) return fail(std::string(kStateUnavailable));
  // Query-session registry first, connection registry second: the only order either is taken.
  auto again = connections.get_live_connection(connection_id);
  if (!again) return fail(again.error());
  if (again->get() != live->get()) {
    return fail("The database connection closed while the Query session was opening.");
  }
  if (auto room = check_room(**map, connection_id, owner_id); !room) return fail(room.error());
  (**map)[session->session_id] = session;
  return session_info_with_state(*session, QuerySessionState::kIdle);
}

// ---- Close ----------------------------------------------------------------------------------

Result<void> query_session_close(connections::ConnectionRegistry& connections,
                                 SessionRegistry& sessions, std::string_view session_id,
                                 std::string_view owner_id, std::string_view connection_id) {
  if (!valid_owner_id(owner_id)) return fail(std::string(kOwnerRequired));
  auto session = sessions.lookup_owned_session(session_id, owner_id, connection_id);
  if (!session) {
    // Closing a session that is already closed or gone is done.
    if (session.error().kind == SessionLookupFailure::kClosed) return {};
    return fail(std::move(session.error().sentence));
  }
  QuerySession& s = **session;
  if (auto lock = s.lock.try_acquire()) {
    s.closed.store(true);
    return sessions.remove(session_id);
  }
  auto running = s.running_query.lock();
  if (!running) return fail(std::string(kStateUnavailable));
  if (**running) {
    (void)connections.cancel_tracked_query(***running);
    s.native->discard();
  }
  return fail("Query session is still running; cancellation was requested. Retry after it stops.");
}

// ---- Cancel ---------------------------------------------------------------------------------

Result<void> query_session_cancel(connections::ConnectionRegistry& connections,
                                  SessionRegistry& sessions, std::string_view session_id,
                                  std::string_view owner_id, std::string_view connection_id,
                                  std::string_view query_id) {
  auto found = sessions.find_owned_session(session_id, owner_id, connection_id);
  if (!found) return fail(found.error());
  QuerySession& s = **found;
  std::optional<std::string> running;
  {
    auto slot = s.running_query.lock();
    if (!slot) return fail(std::string(kStateUnavailable));
    running = **slot;
  }
  if (!running || *running != query_id) return fail("That query is not running in this session.");
  if (auto c = connections.cancel_tracked_query(query_id); !c) return fail(c.error());
  s.native->discard();
  auto lock = s.lock.acquire_until(runtime::steady_now() + kCancelWait);
  if (!lock) {
    return fail(
        "Cancellation was requested, but the native query is still stopping; retry before "
        "closing.");
  }
  set_session_state(s, QuerySessionState::kLost);
  s.closed.store(true);
  (void)sessions.remove(session_id, &s);  // a poisoned registry skips the removal
  return {};
}

}  // namespace tessary::query_sessions
