// The jobs of full exports: the state object registered at start-up (two export permits and the
// table of jobs) and the small locked operations on one job that the commands, the job runner
// and the exporters share.
//
// Owns: every job registered since start, by id, at most 256 of them; a finished job leaves the
// table only when a new one needs its place (the oldest finished one goes first).
// Locks: the table's mutex for one lookup or insert (it takes a job's status lock only to see
// whether that job has finished, when making room); per job a status mutex (one copy or
// replacement) and a permit mutex (taking the permit out). All poisonable: a broken one answers
// "Export job state is unavailable." where a result is asked for and is skipped elsewhere. The
// running totals that an exporter stores after every row take no lock (ExportProgress).
// Never: waits for a permit; clears a job's cancel flag; changes a final status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/semaphore.hpp"
#include "wire/command_records.hpp"

namespace tessary::transfer_export {

inline constexpr std::size_t kMaxExportJobs = 256;
inline constexpr std::size_t kFullExportPermits = 2;
inline constexpr std::string_view kJobStateUnavailable = "Export job state is unavailable.";

using JobState = wire::TransferExportJobState;

struct ExportJobStatus {
  std::optional<std::string> message;
  uint64_t rows = 0;
  uint64_t bytes = 0;
  JobState state = JobState::kRunning;
};

// The running totals of one job: stored by its exporter after every row, read by the status
// and by the runner once the exporter has returned. A store is a few plain writes rather than a
// lock, which a row of a few dozen bytes would otherwise pay for; a load never pairs the rows of
// one store with the bytes of another. One thread stores at a time (the job's exporter).
class ExportProgress {
 public:
  void store(uint64_t rows, uint64_t bytes);
  struct Totals {
    uint64_t rows = 0;
    uint64_t bytes = 0;
  };
  Totals load() const;

 private:
  // Odd while a store is under way; each store adds 2.
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> rows_{0};
  std::atomic<uint64_t> bytes_{0};
};

// One job, shared by the table, the runner and the exporter it starts.
class ExportJob {
 public:
  // A running job holding `permit` until release_export_permit.
  explicit ExportJob(runtime::SemaphorePermit permit);
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  // Set by a cancel (and by the runner when the job's tracked read was cancelled); never cleared.
  std::atomic<bool> cancelled{false};
  // Wakes every current and later waiter of the job (the runner waits beside its work).
  void wake() { wake_.fire_always(); }
  const runtime::CancelWatcher& wake_watcher() const { return wake_watcher_; }

  // While the state is running, its counts are those of `progress`.
  runtime::PoisonableMutex<ExportJobStatus> status;
  ExportProgress progress;
  runtime::PoisonableMutex<std::optional<runtime::SemaphorePermit>> permit;

 private:
  runtime::CancelTrigger wake_;
  runtime::CancelWatcher wake_watcher_;
};
using ExportJobHandle = std::shared_ptr<ExportJob>;

struct TransferExportState {
  runtime::Semaphore permits{kFullExportPermits};
  // Where each running job records its temporary file (set once at start-up, before any job;
  // empty: nothing is recorded).
  runtime::PoisonableMutex<std::filesystem::path> records;
  struct Entry {
    ExportJobHandle job;
    uint64_t order = 0;
  };
  struct Table {
    std::map<std::string, Entry, std::less<>> jobs;
    uint64_t next = 0;
  };
  runtime::PoisonableMutex<Table> table;
};

std::shared_ptr<TransferExportState> new_transfer_export_state();

// Adds the job under `id` (an equal id is replaced). With 256 jobs kept, the oldest finished one
// makes room; when every one still runs: "Too many export jobs are retained; restart the export
// history before retrying." (the job given is dropped, and its permit with it).
Result<void> register_export_job(TransferExportState& state, const std::string& id,
                                 ExportJobHandle job);
// The job registered under exactly `id`, or "Export job was not found.".
Result<ExportJobHandle> find_export_job(TransferExportState& state, std::string_view id);

// The status; while the job runs, with the last totals its exporter published.
Result<ExportJobStatus> read_export_job_status(ExportJob& job);
// The running totals, shown only while the job runs (the final status carries its own).
void publish_export_progress(ExportJob& job, uint64_t rows, uint64_t bytes);
// The final status, whole.
void set_export_job_status(ExportJob& job, ExportJobStatus status);
// Gives the permit back to the semaphore once; later calls do nothing.
void release_export_permit(ExportJob& job);

// The reply of transfer_export_status.
wire::TransferExportStatus export_status_record(std::string_view job_id,
                                                const ExportJobStatus& status);

}  // namespace tessary::transfer_export
