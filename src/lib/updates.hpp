// Application updates: asks the update server for a newer release, downloads it with progress,
// verifies its minisign signature with the configured public key and installs it.
//
// On Linux the update package is the executable itself. Installing writes the verified package
// beside the running executable and renames it over it (atomic; a failure replaces nothing).
// Nothing is written to disk before the signature has been verified. The process is not
// restarted here: after a successful install the frontend asks for the restart through the close
// protocol. Holds no state between calls beyond the read-only `Updates`; takes no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::updates {

// The "updater" section of the application configuration.
struct UpdaterConfig {
  std::string pubkey;                  // a minisign public key; empty disables updates
  std::vector<std::string> endpoints;  // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  // The file that an install replaces; empty means the running executable.
  std::filesystem::path executable;
};

// The state registered at start-up.
struct Updates {
  bool enabled = false;  // true when the configuration holds a non-empty public key
  UpdaterConfig config;
};
Updates make_updates(UpdaterConfig config);

// The "updater" section of a plugin configuration (a JSON object text): its "pubkey" when that is
// a non-empty string, and the strings of its "endpoints" list. Anything else, a text that is not
// a JSON object included, gives an empty configuration, which disables updates.
UpdaterConfig read_updater_section(std::string_view plugin_config_json);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // e.g. "2026-01-15 9:30:00.0 +00:00:00"
};

struct UpdateStatus {
  bool enabled = false;
  std::string current_version;
  std::optional<UpdateInfo> update;
};

struct UpdateProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};

// The reply and channel message records as compact JSON, members in their fixed order.
std::string to_json(const UpdateStatus& status);
std::string to_json(const UpdateProgress& progress);

// The updater's errors, sorted into the kinds that the user's sentence depends on.
struct UpdateError {
  enum class Kind { kNetwork, kSignature, kOther } kind;
  std::string text;
};
std::string map_update_error(const UpdateError& error);

// Receives one message per downloaded chunk, in order (the `onProgress` channel).
using ProgressSink = std::function<void(const UpdateProgress&)>;

// The commands. `current_version` is the running application's version ("1.0.9").
Result<UpdateStatus> update_check(const Updates& updates, std::string_view current_version);
Result<void> update_install(const Updates& updates, std::string_view current_version, const ProgressSink& on_progress);

// Building blocks of the updater, exposed for tests.
// Reads the update server's answer: the offered release when it is newer than `current_version`,
// nullopt when it is not.
struct ReleaseAnnouncement {
  UpdateInfo info;
  std::string url;
  std::string signature;
};
std::expected<std::optional<ReleaseAnnouncement>, UpdateError> read_release_announcement(
    std::string_view body, std::string_view current_version);
// An RFC 3339 date as "2026-01-15 9:30:00.0 +00:00:00"; nullopt when it does not parse.
std::optional<std::string> format_release_date(std::string_view rfc3339);
// Compares semantic versions: <0, 0, >0; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// The path of the running executable: the file an install replaces, and the file a restart must
// start (not /proc/self/exe, which keeps naming the replaced file). Empty when unknown.
std::filesystem::path running_executable_path();
// Replaces `target` with `bytes` atomically, keeping it executable.
Result<void> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tessary::updates
