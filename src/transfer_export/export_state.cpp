/*
 * Keeps the table of export jobs and passes their status between the threads that run them and the
 * callers that ask. A caller finds a job by id and then works on its shared handle, which stays
 * valid even if the table drops the job meanwhile. During a run the exporter publishes totals
 * without a lock and status reads pick them up; at the end the runner stores the final status,
 * then gives back the permit.
 */
#include "transfer_export/export_state.hpp"

#include <thread>

namespace tessary::transfer_export {

namespace {

constexpr std::string_view kTooManyJobs =
    "Too many export jobs are retained; restart the export history before retrying.";
constexpr std::string_view kJobNotFound = "Export job was not found.";

// A broken status lock counts as not finished, so such a job is never chosen to make room.
bool finished(ExportJob& job) {
  auto status = job.status.lock();
  return status && (*status)->state != JobState::kRunning;
}

}  // namespace

void ExportProgress::store(uint64_t rows, uint64_t bytes) {
  const uint64_t at = version_.load(std::memory_order_relaxed);
  version_.store(at + 1, std::memory_order_relaxed);
  // Keeps the odd version ahead of the new totals: a reader that sees either new total also sees
  // that the version moved. From version 4, a store goes through 5 and ends at 6.
  std::atomic_thread_fence(std::memory_order_release);
  rows_.store(rows, std::memory_order_relaxed);
  bytes_.store(bytes, std::memory_order_relaxed);
  version_.store(at + 2, std::memory_order_release);
}

ExportProgress::Totals ExportProgress::load() const {
  while (true) {
    const uint64_t before = version_.load(std::memory_order_acquire);
    Totals totals{rows_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed)};
    // Keeps the second version read after both totals; without it a torn pair could pass the check
    // below.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && version_.load(std::memory_order_relaxed) == before) return totals;
    // A store is under way on another thread, which may have been preempted inside it.
    std::this_thread::yield();
  }
}

ExportJob::ExportJob(runtime::SemaphorePermit permit_taken) : permit(std::move(permit_taken)) {
  auto signal = runtime::make_cancel_signal();
  wake_ = std::move(signal.trigger);
  wake_watcher_ = std::move(signal.watcher);
}

std::shared_ptr<TransferExportState> new_transfer_export_state() {
  return std::make_shared<TransferExportState>();
}

Result<void> register_export_job(TransferExportState& state, const std::string& id,
                                 ExportJobHandle job) {
  auto table = state.table.lock();
  if (!table) return fail(std::string(kJobStateUnavailable));
  auto& jobs = (*table)->jobs;
  // Replacing an id does not grow the table, so nothing is evicted for it.
  if (jobs.size() >= kMaxExportJobs && !jobs.contains(id)) {
    // A finished job is only kept for its last status; the oldest one makes room.
    auto oldest = jobs.end();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      // The map runs in id order, so age comes from `order`. Comparing it first spares a status
      // lock: with finished job 3 already held, job 5 is skipped unlocked.
      if ((oldest == jobs.end() || it->second.order < oldest->second.order) &&
          finished(*it->second.job)) {
        oldest = it;
      }
    }
    if (oldest == jobs.end()) return fail(std::string(kTooManyJobs));
    jobs.erase(oldest);
  }
  jobs.insert_or_assign(id, TransferExportState::Entry{std::move(job), (*table)->next++});
  return {};
}

Result<ExportJobHandle> find_export_job(TransferExportState& state, std::string_view id) {
  auto table = state.table.lock();
  if (!table) return fail(std::string(kJobStateUnavailable));
  auto it = (*table)->jobs.find(id);
  if (it == (*table)->jobs.end()) return fail(std::string(kJobNotFound));
  return it->second.job;
}

Result<ExportJobStatus> read_export_job_status(ExportJob& job) {
  auto status = job.status.lock();
  if (!status) return fail(std::string(kJobStateUnavailable));
  ExportJobStatus out = **status;
  if (out.state == JobState::kRunning) {
    const ExportProgress::Totals totals = job.progress.load();
    out.rows = totals.rows;
    out.bytes = totals.bytes;
  }
  return out;
}

void publish_export_progress(ExportJob& job, uint64_t rows, uint64_t bytes) {
  job.progress.store(rows, bytes);
}

void set_export_job_status(ExportJob& job, ExportJobStatus next) {
  auto status = job.status.lock();
  if (!status) return;
  **status = std::move(next);
}

void release_export_permit(ExportJob& job) {
  std::optional<runtime::SemaphorePermit> taken;
  {
    auto slot = job.permit.lock();
    if (!slot) return;
    // Moving from an optional leaves it engaged, so the reset is what makes a second call find
    // nothing.
    taken = std::move(**slot);
    (*slot)->reset();
  }
  // Runs after the permit mutex is let go, so the semaphore is never entered under it.
  if (taken) taken->release();
}

wire::TransferExportStatus export_status_record(std::string_view job_id,
                                                const ExportJobStatus& status) {
  return wire::TransferExportStatus{std::string(job_id), status.state, std::to_string(status.rows),
                                    std::to_string(status.bytes), status.message};
}

}  // namespace tessary::transfer_export
