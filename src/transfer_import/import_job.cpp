#include "transfer_import/import_job.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/thread_pool.hpp"
#include "sources/connector.hpp"

namespace tessary::transfer_import {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(25);
constexpr std::string_view kNotAvailableYet = "This command is not available yet.";

std::string task_interrupted(wire::Source source) {
  return std::string(wire::source_display_name(source)) +
         " import task was interrupted; no changes were applied.";
}

}  // namespace

FrozenRowSource::FrozenRowSource(FrozenFileHandle file, bool tsv, std::size_t header_count,
                                 std::vector<std::uint64_t> source_indexes, std::optional<std::string> null_token)
    : file_(std::move(file)),
      tsv_(tsv),
      header_count_(header_count),
      indexes_(std::move(source_indexes)),
      null_token_(std::move(null_token)) {
  row_.values.reserve(indexes_.size());
}

std::expected<void, sources::ImportRowFailure> FrozenRowSource::open() {
  reader_.reset();
  auto reader = CsvRecordReader::open(file_->path(), import_delimiter(tsv_));
  if (!reader) return std::unexpected(sources::ImportRowFailure{reader.error(), std::nullopt});
  reader_.emplace(std::move(*reader));
  // The header row is not imported.
  auto header = reader_->next();
  if (!header) return std::unexpected(sources::ImportRowFailure{header.error().message, header.error().record});
  return {};
}

std::expected<std::optional<sources::ImportRow>, sources::ImportRowFailure> FrozenRowSource::next() {
  if (!reader_) return std::optional<sources::ImportRow>();
  auto got = reader_->next();
  if (!got) return std::unexpected(sources::ImportRowFailure{got.error().message, got.error().record});
  if (!*got) return std::optional<sources::ImportRow>();
  const auto fields = reader_->fields();
  const std::uint64_t record = reader_->record_number();
  if (fields.size() != header_count_) {
    return std::unexpected(
        sources::ImportRowFailure{row_width_message(record, fields.size(), header_count_), record, true});
  }
  row_.record = record;
  row_.values.clear();
  for (std::uint64_t i : indexes_) {
    const std::string& field = fields[i];
    // Exactly the token, byte for byte: no trimming, no case folding.
    row_.values.push_back(null_token_ && field == *null_token_ ? nullptr : &field);
  }
  return std::optional(row_);
}

bool FrozenRowSource::file_holds_nul() const { return file_->holds_nul(); }

void run_transfer_import_job(JobInputs& in) {
  const wire::Source source = in.live->input.source;
  const sources::ConnectorHandle connector = sources::connector_for(source);
  const std::shared_ptr<const sources::ImportTarget> slot = connector->import_target;
  sources::ImportOutcome outcome;
  if (!slot) {
    // A kind whose import target has not landed; opening refuses it already, this is the
    // runner's own guard.
    outcome = sources::ImportOutcome::failed(connector->run ? std::string(kNotAvailableYet)
                                                            : sources::not_available_yet(source).sentence);
  } else {
    std::vector<std::uint64_t> indexes;
    for (const auto& m : in.mappings) indexes.push_back(m.source_index);
    FrozenRowSource rows(in.opened->frozen_file, in.opened->tsv, in.opened->headers.size(), std::move(indexes),
                         in.null_token);
    auto same_connection = [registry = in.registry, id = in.connection_id, live = in.live]() {
      if (!registry) return true;
      auto now = registry->get_live_connection(id);
      return now && *now == live;
    };
    auto job = in.job;
    sources::ImportWriteRequest request{in.live->input,
                                        in.opened->schema,
                                        in.opened->table,
                                        in.target,
                                        in.mappings,
                                        rows,
                                        job->cancel_watcher(),
                                        same_connection,
                                        [job](std::uint64_t n) { job->publish_progress(n); }};

    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<sources::ImportOutcome> outcome;
    };
    auto done = std::make_shared<Done>();
    auto finish = [done](sources::ImportOutcome o) {
      std::lock_guard lock(done->mu);
      if (!done->outcome) done->outcome.emplace(std::move(o));
      done->cv.notify_all();
    };
    const std::string interrupted = task_interrupted(source);
    // The writer refers to this frame's objects; the frame waits for it whatever happens.
    const bool queued = runtime::blocking_pool().spawn(
        [&request, slot, finish, interrupted] {
          try {
            finish(slot->write(request));
          } catch (...) {
            finish(sources::ImportOutcome::failed(interrupted));
          }
        },
        [finish, interrupted] { finish(sources::ImportOutcome::failed(interrupted)); });
    if (!queued) finish(sources::ImportOutcome::failed(interrupted));

    // The watch: once the registry no longer holds the very connection the job began on, the
    // cancel flag is set and the writer ends at its next look; its outcome is still the one taken.
    std::unique_lock lock(done->mu);
    while (!done->cv.wait_for(lock, kWatchInterval, [&] { return done->outcome.has_value(); })) {
      lock.unlock();
      if (!job->cancel_requested() && !same_connection()) job->cancel();
      lock.lock();
    }
    outcome = std::move(*done->outcome);
  }
  // The frozen copy goes before the status turns final, so that no copy is left once a job has
  // ended; the settings permit goes last.
  in.opened.reset();
  in.job->record_outcome(outcome, in.state->now());
  in.live.reset();
  in.permit.release();
}

void start_transfer_import_job(JobInputs inputs) {
  auto shared = std::make_shared<JobInputs>(std::move(inputs));
  auto give_up = [shared] {
    shared->job->record_outcome(sources::ImportOutcome::failed(task_interrupted(shared->live->input.source)),
                                shared->state->now());
  };
  // The job releases the opened import (and its frozen copy), the connection and last the
  // settings permit when it ends: the last holder of `shared` destroys them in that order.
  const bool queued = runtime::blocking_pool().spawn(
      [shared]() mutable {
        run_transfer_import_job(*shared);
        shared.reset();
      },
      give_up);
  if (!queued) give_up();
}

}  // namespace tessary::transfer_import
