// The engine-neutral frame of the connection activity view: its records, bounds and sentences,
// and the request an engine's activity reader answers (sources/connector.hpp, `activity`). The
// feature (connection_activity) registers the load as a tracked query and hands the reader the
// connection's settings, the cancellation and a check that the connection is still the one
// the load began on; the reader opens its own diagnostic session and reads one bounded snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "wire/query_result.hpp"

namespace tessary::wire {
struct ConnectionInput;
}

namespace tessary::sources {

inline constexpr std::chrono::seconds kActivityBudget{15};
inline constexpr size_t kSessionsFetched = 101;
inline constexpr size_t kSessionsKept = 100;
inline constexpr size_t kQueryCharsFetched = 4097;
inline constexpr size_t kQueryBytesKept = 4096;
inline constexpr size_t kBlockersKept = 32;
inline constexpr size_t kResponseBound = 2097152;

inline constexpr std::string_view kPermissionsNote =
    "PostgreSQL activity visibility depends on your database role. You may see only sessions "
    "allowed by pg_stat_activity; query text can be restricted or unavailable for other users.";

struct ActivityIdentity {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string server_version;
  std::string current_database;
  std::string current_user;
};

struct ActivitySession {
  int64_t pid = 0;
  std::optional<std::string> state;
  std::optional<std::string> application_name;
  std::optional<std::string> user_name;
  std::optional<std::string> client_address;
  std::optional<int32_t> client_port;
  std::optional<uint64_t> query_age_ms;
  std::optional<uint64_t> transaction_age_ms;
  std::optional<std::string> wait_event_type;
  std::optional<std::string> wait_event;
  std::vector<int64_t> blocking_pids;
  bool blockers_truncated = false;
  std::optional<std::string> query;
  bool query_truncated = false;
};

struct ConnectionActivity {
  ActivityIdentity identity;
  std::vector<ActivitySession> sessions;
  std::string permissions_note = std::string(kPermissionsNote);
  int64_t captured_at = 0;
  bool truncated = false;
};

inline constexpr std::string_view kActivityCancelled =
    "Activity query cancelled; the diagnostic session was discarded.";
inline constexpr std::string_view kActivityInterrupted =
    "Database connection interrupted or query could not complete.";

// One load of an activity reader.
struct ActivityRequest {
  const wire::ConnectionInput& connection;
  const runtime::CancelWatcher& cancel;
  // The feature's check that the connection was not replaced meanwhile, made once the snapshot
  // is read and before the diagnostic session ends; its failure is the load's.
  std::function<Result<void>()> unchanged;
};

// Compact JSON, keys in the record order above.
Result<std::string> serialize_activity_snapshot(const ConnectionActivity& activity);
// Drops sessions from the end (setting `truncated`) until the text fits 2 MiB; the text.
Result<std::string> bound_activity_response(ConnectionActivity& activity);
// NULL stays NULL; "<insufficient privilege>" becomes NULL; longer than 4,096 bytes is cut on a
// character boundary and flagged.
std::pair<std::optional<std::string>, bool> trim_activity_query_text(std::optional<std::string> text);
// 15 seconds less the time since `start`, never below zero.
runtime::Duration activity_time_left(runtime::SteadyTime start);
// An age in milliseconds: finite and not negative, rounded half away from zero, saturating.
std::optional<uint64_t> activity_age_ms(std::optional<double> value);
// One row of the sessions statement (twelve text cells) as a session.
Result<ActivitySession> activity_session_from_row(const wire::Row& row);

}  // namespace tessary::sources
