#include "transfer_export/export_state.hpp"

namespace tessary::transfer_export {

namespace {

constexpr std::string_view kTooManyJobs =
    "Too many export jobs are retained; restart the export history before retrying.";
constexpr std::string_view kJobNotFound = "Export job was not found.";

bool finished(ExportJob& job) {
  auto status = job.status.lock();
  return status && (*status)->state != JobState::kRunning;
}

}  // namespace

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
  if (jobs.size() >= kMaxExportJobs && !jobs.contains(id)) {
    // A finished job is only kept for its last status; the oldest one makes room.
    auto oldest = jobs.end();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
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
  return **status;
}

void publish_export_progress(ExportJob& job, uint64_t rows, uint64_t bytes) {
  auto status = job.status.lock();
  if (!status || (*status)->state != JobState::kRunning) return;
  (*status)->rows = rows;
  (*status)->bytes = bytes;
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
    taken = std::move(**slot);
    (*slot)->reset();
  }
  if (taken) taken->release();
}

wire::TransferExportStatus export_status_record(std::string_view job_id,
                                                const ExportJobStatus& status) {
  return wire::TransferExportStatus{std::string(job_id), status.state, std::to_string(status.rows),
                                    std::to_string(status.bytes), status.message};
}

}  // namespace tessary::transfer_export
