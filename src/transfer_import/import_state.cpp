/*
 * Keeps opened imports by token and running or finished jobs by identifier, and answers the
 * status, cancel and discard commands from these two maps. Registering an import first removes
 * expired entries, then makes room, then inserts; discarding removes one. A job is looked up under
 * the map lock and used only after that lock is released. Its writer reports progress and its
 * runner records one outcome, both under the job's own lock, while cancelling goes through a
 * signal that needs neither lock.
 */
#include "transfer_import/import_state.hpp"

#include <utility>

namespace tessary::transfer_import {

TransferImportJob::TransferImportJob() : signal_(runtime::make_cancel_signal()) {}

// Only raises the signal and leaves the status fields alone: the job stays running for status
// readers until its runner records an outcome.
void TransferImportJob::cancel() { signal_.trigger.fire_always(); }

bool TransferImportJob::cancel_requested() const { return signal_.watcher.is_cancelled(); }

// The whole set is copied under one lock, so status, rows and message belong to the same moment.
Result<JobStatusFields> TransferImportJob::snapshot() const {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail(std::string(kStateUnavailable));
  return fields_;
}

// The text is built before the lock is taken, which keeps the locked part to a check and a move. A
// report that arrives after the outcome is ignored and cannot overwrite the final count.
void TransferImportJob::publish_progress(std::uint64_t rows) {
  std::string text = std::to_string(rows);
  std::lock_guard lock(mu_);
  if (poisoned_ || fields_.status != wire::TransferImportJobState::kRunning) return;
  fields_.rows = std::move(text);
}

// The new fields are built apart from the shared ones and moved in whole, so no reader sees a
// half-written outcome and no progress count survives unless a case copies it.
void TransferImportJob::record_outcome(const sources::ImportOutcome& outcome, runtime::SteadyTime now) {
  JobStatusFields f;
  f.finished_at = now;
  switch (outcome.end) {
    case sources::ImportEnd::kCompleted:
      f.status = wire::TransferImportJobState::kCompleted;
      f.rows = std::to_string(outcome.rows);
      break;
    case sources::ImportEnd::kCancelled:
      f.status = wire::TransferImportJobState::kCancelled;
      // The rows field stays "0" here, since everything was rolled back; the processed count
      // appears only in the message. The failed case does the same.
      f.message = import_cancelled_message(outcome.rows);
      break;
    case sources::ImportEnd::kFailed:
      f.status = wire::TransferImportJobState::kFailed;
      f.message = import_failed_message(outcome.rows, outcome.message);
      f.error_row = outcome.error_row;
      break;
    case sources::ImportEnd::kUnknown:
      f.status = wire::TransferImportJobState::kUnknown;
      f.rows = std::to_string(outcome.rows);
      f.message = outcome.message;
      break;
  }
  std::lock_guard lock(mu_);
  if (fields_.status != wire::TransferImportJobState::kRunning && !poisoned_) return;  // set once
  fields_ = std::move(f);
  // Clearing the flag lets snapshots answer again with the outcome just stored.
  poisoned_ = false;
}

void TransferImportJob::poison_status_for_test() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

// An empty clock is allowed: now() then falls back to the steady clock.
TransferImportState::TransferImportState(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<TransferImportState> new_transfer_import_state() {
  return std::make_shared<TransferImportState>();
}

std::string import_cancelled_message(std::uint64_t rows) {
  return "Import cancelled after processing " + std::to_string(rows) +
         " rows; all changes were rolled back.";
}

std::string import_failed_message(std::uint64_t rows, std::string_view error) {
  return "Import failed after processing " + std::to_string(rows) +
         " rows; all changes were rolled back. " + std::string(error);
}

Result<void> register_opened_import(TransferImportState& state, const std::string& token,
                                    std::shared_ptr<OpenedTransferImport> opened) {
  // Entries leave the map under the lock and are dropped after it, so deleting their frozen
  // copies never happens while the lock is held.
  std::vector<std::shared_ptr<OpenedTransferImport>> dropped;
  {
    auto map = state.opened.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    const runtime::SteadyTime now = state.now();
    for (auto it = (*map)->begin(); it != (*map)->end();) {
      // Strictly older: an import aged exactly 900 seconds stays, one a moment older goes.
      if (now - it->second->created_at > kOpenedImportLifetime) {
        dropped.push_back(std::move(it->second));
        it = (*map)->erase(it);
      } else {
        ++it;
      }
    }
    // With 8 entries held, one is evicted and 7 remain, so the insert below brings the map back to
    // 8 and not to 9.
    while ((*map)->size() >= kMaxOpenedImports) {
      auto oldest = (*map)->begin();
      for (auto it = (*map)->begin(); it != (*map)->end(); ++it) {
        if (it->second->created_at < oldest->second->created_at) oldest = it;
      }
      dropped.push_back(std::move(oldest->second));
      (*map)->erase(oldest);
    }
    auto& slot = (**map)[token];
    // An entry already under this token is moved out first; plain assignment could release its
    // last reference, and delete its file, under the lock.
    if (slot) dropped.push_back(std::move(slot));
    slot = std::move(opened);
  }
  return {};
}

Result<wire::TransferImportStatus> transfer_import_status(TransferImportState& state, std::string_view job_id) {
  std::shared_ptr<TransferImportJob> job;
  {
    auto map = state.jobs.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    auto it = (*map)->find(std::string(job_id));
    if (it == (*map)->end()) return fail(std::string(kJobNotFound));
    // The shared pointer keeps the job alive after the map lock is gone, even if the job is
    // removed from the map meanwhile.
    job = it->second;
  }
  auto fields = job->snapshot();
  if (!fields) return fail(fields.error());
  wire::TransferImportStatus out;
  out.job_id = std::string(job_id);
  out.status = fields->status;
  out.rows = std::move(fields->rows);
  out.message = std::move(fields->message);
  out.error_row = fields->error_row;
  return out;
}

Result<void> transfer_import_cancel(TransferImportState& state, std::string_view job_id) {
  std::shared_ptr<TransferImportJob> job;
  {
    auto map = state.jobs.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    auto it = (*map)->find(std::string(job_id));
    if (it == (*map)->end()) return fail(std::string(kJobNotFound));
    job = it->second;
  }
  // Success means the request was passed on, not that the job has stopped. Cancelling a finished
  // job also succeeds and leaves its recorded status as it was.
  job->cancel();
  return {};
}

Result<void> transfer_import_discard(TransferImportState& state, std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return fail(std::string(kInvalidToken));
  // Declared outside the locked block, so the entry, and possibly its file, is released only after
  // the map is unlocked.
  std::shared_ptr<OpenedTransferImport> dropped;
  {
    auto map = state.opened.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    auto it = (*map)->find(std::string(token));
    // An unknown token is not an error, so discarding twice succeeds both times. A job still
    // holding the import keeps the frozen copy until it ends.
    if (it != (*map)->end()) {
      dropped = std::move(it->second);
      (*map)->erase(it);
    }
  }
  return {};
}

}  // namespace tessary::transfer_import
