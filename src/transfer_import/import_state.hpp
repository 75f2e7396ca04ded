// TransferImportState: the opened (frozen, not yet started) transfer imports by token and the
// import jobs by job identifier, one of the run-time state objects registered at start-up.
//
// Locks: the two maps each have their own PoisonableMutex, held only for a lookup, an insert or a
// removal, never across a file or database call and never both at once; each job's status has a
// lock of its own, held for a few field copies. A poisoned map answers "Transfer import state is
// unavailable." and is never used again; the two fail independently.
// Lifetimes: an opened import is kept 900 seconds (at most 8 at a time); a job stays visible to
// status and cancel until a later start prunes finished jobs (at most 64 are kept). The frozen
// copy of an opened import is deleted with the last reference to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "wire/requests.hpp"

namespace tessary::connections {
struct LiveConnection;
}

namespace tessary::transfer_import {

class FrozenImportFile;

inline constexpr auto kOpenedImportLifetime = std::chrono::seconds(900);
inline constexpr std::size_t kMaxOpenedImports = 8;
inline constexpr std::size_t kMaxImportJobs = 64;
inline constexpr std::size_t kMaxTokenBytes = 128;

inline constexpr std::string_view kStateUnavailable = "Transfer import state is unavailable.";
inline constexpr std::string_view kJobNotFound = "Transfer import job not found.";
inline constexpr std::string_view kInvalidToken = "Invalid transfer import token.";

struct OpenedTransferImport {
  std::string connection_id;
  std::string schema;
  std::string table;
  std::vector<std::string> headers;
  sources::ImportTargetDescription target;  // as described at open
  runtime::SteadyTime created_at{};
  std::shared_ptr<const FrozenImportFile> frozen_file;
  // The registry's live connection object at open; start compares identities with it.
  std::shared_ptr<const connections::LiveConnection> live_connection;
  bool tsv = false;
  std::atomic<bool> starting{false};  // a start of this token is under way
};

// The status fields of a job, copied out under its status lock.
struct JobStatusFields {
  std::optional<std::uint64_t> error_row;
  std::string rows = "0";
  std::optional<std::string> message;
  std::optional<runtime::SteadyTime> finished_at;
  wire::TransferImportJobState status = wire::TransferImportJobState::kRunning;
};

class TransferImportJob {
 public:
  TransferImportJob();

  // The cancel flag: set by the cancel command and by the connection watch, never cleared.
  void cancel();
  bool cancel_requested() const;
  const runtime::CancelWatcher& cancel_watcher() const { return signal_.watcher; }

  // import_job_status_snapshot: a copy of the status fields, or "Transfer import state is
  // unavailable." while the status lock is poisoned.
  Result<JobStatusFields> snapshot() const;
  // publish_import_progress: the row counter of a job still running; nothing otherwise.
  void publish_progress(std::uint64_t rows);
  // record_import_outcome: the final status, set once. Recorded even over a poisoned status lock
  // (whose fields it then replaces whole), so that no job stays running.
  void record_outcome(const sources::ImportOutcome& outcome, runtime::SteadyTime now);

  // Test hook: the status lock as if a holder had failed inside it.
  void poison_status_for_test();

 private:
  runtime::CancelPair signal_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  JobStatusFields fields_;
};

class TransferImportState {
 public:
  using Clock = std::function<runtime::SteadyTime()>;
  explicit TransferImportState(Clock clock = {});

  runtime::SteadyTime now() const { return clock_ ? clock_() : runtime::steady_now(); }

  using OpenedMap = std::unordered_map<std::string, std::shared_ptr<OpenedTransferImport>>;
  using JobMap = std::unordered_map<std::string, std::shared_ptr<TransferImportJob>>;
  mutable runtime::PoisonableMutex<OpenedMap> opened;
  mutable runtime::PoisonableMutex<JobMap> jobs;

 private:
  Clock clock_;
};

std::shared_ptr<TransferImportState> new_transfer_import_state();

// Registers an opened import under `token`: sweeps those older than 900 seconds, evicts the
// oldest while 8 remain, then inserts. "Transfer import state is unavailable." when the map is
// poisoned (the new one is dropped, and its copy with it).
Result<void> register_opened_import(TransferImportState& state, const std::string& token,
                                    std::shared_ptr<OpenedTransferImport> opened);

// The three synchronous commands.
Result<wire::TransferImportStatus> transfer_import_status(TransferImportState& state, std::string_view job_id);
Result<void> transfer_import_cancel(TransferImportState& state, std::string_view job_id);
Result<void> transfer_import_discard(TransferImportState& state, std::string_view token);

// The final message of a cancelled or failed job, from its processed rows.
std::string import_cancelled_message(std::uint64_t rows);
std::string import_failed_message(std::uint64_t rows, std::string_view error);

}  // namespace tessary::transfer_import
