// transfer_import_open and transfer_import_start, the describer they share, and their replies.
#include <condition_variable>
#include <mutex>

#include "connections/registry.hpp"
#include "runtime/race.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "transfer_import/import_job.hpp"
#include "transfer_import/transfer_import.hpp"
#include "wire/writer.hpp"

namespace tessary::transfer_import {

namespace {

constexpr std::string_view kNotAvailableYet = "This command is not available yet.";

// Runs `fn` on the blocking pool and waits; a function that throws, or that the pool drops
// unrun, gives `interrupted`.
template <class T, class Fn>
Result<T> on_blocking_pool(Fn fn, std::string interrupted) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> out;
  };
  auto st = std::make_shared<State>();
  auto finish = [st](Result<T> r) {
    std::lock_guard lock(st->mu);
    st->out.emplace(std::move(r));
    st->cv.notify_all();
  };
  const bool queued = runtime::blocking_pool().spawn(
      [fn = std::move(fn), finish, interrupted]() mutable {
        try {
          finish(fn());
        } catch (...) {
          finish(fail(interrupted));
        }
      },
      [finish, interrupted] { finish(fail(interrupted)); });
  if (!queued) return fail(interrupted);
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->out.has_value(); });
  return std::move(*st->out);
}

wire::TransferImportPreview not_eligible_preview(const sources::ImportTargetDescription& d) {
  wire::TransferImportPreview p;
  p.row_count = "0";
  p.columns = d.columns;
  p.eligible = false;
  p.reason = d.reason;
  return p;
}

}  // namespace

Result<sources::ImportTargetDescription> describe_import_target(const wire::ConnectionInput& connection,
                                                                std::string_view schema, std::string_view table) {
  const sources::ConnectorHandle connector = sources::connector_for(connection.source);
  const std::shared_ptr<const sources::ImportTarget> slot = connector->import_target;
  if (!slot) {
    if (!connector->run) return fail(sources::not_available_yet(connection.source).sentence);
    return fail(std::string(kNotAvailableYet));
  }
  const std::string name(wire::source_display_name(connection.source));
  auto described = on_blocking_pool<sources::ImportTargetDescription>(
      [slot, input = wire::clone_connection_input(connection), schema = std::string(schema),
       table = std::string(table)]() {
        return slot->describe(sources::ImportDescribeRequest{input, schema, table});
      },
      name + " metadata task was interrupted.");
  if (!described) return described;
  described->source = connection.source;
  return described;
}

Result<std::optional<wire::TransferImportPreview>> transfer_import_open(
    connections::ConnectionRegistry& registry, TransferImportState& state,
    const wire::TransferImportOpenRequest& request, const FileDialogFunction& dialog) {
  // Held to the end, the dialog's time included: no setting changes while a file is chosen.
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  auto tsv = validate_transfer_import_request(request);
  if (!tsv) return fail(tsv.error());
  auto live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(live.error());
  auto target = describe_import_target((*live)->input, request.schema, request.table);
  if (!target) return fail(target.error());
  // A table that cannot be imported into is said so before any file is asked for.
  if (!target->eligible) return std::optional(not_eligible_preview(*target));

  auto chosen = on_blocking_pool<std::optional<std::filesystem::path>>(
      [&dialog, tsv = *tsv]() { return pick_import_file(dialog, tsv); },
      "Transfer import file picker was interrupted.");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<wire::TransferImportPreview>();
  auto frozen = on_blocking_pool<std::pair<FrozenFileHandle, SourcePreview>>(
      [path = **chosen, tsv = *tsv]() { return freeze_import_file(path, tsv); },
      "Transfer import preview task was interrupted.");
  if (!frozen) return fail(frozen.error());

  const std::string token = runtime::new_uuid_v4();
  auto opened = std::make_shared<OpenedTransferImport>();
  opened->connection_id = request.connection_id;
  opened->schema = request.schema;
  opened->table = request.table;
  opened->headers = frozen->second.headers;
  opened->target = *target;
  opened->created_at = state.now();
  opened->frozen_file = frozen->first;
  opened->live_connection = *live;
  opened->tsv = *tsv;

  wire::TransferImportPreview preview;
  preview.token = token;
  preview.headers = std::move(frozen->second.headers);
  for (auto& row : frozen->second.sample) {
    preview.sample.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  }
  preview.sample_truncated = frozen->second.sample_truncated;
  preview.row_count = std::to_string(frozen->second.row_count);
  preview.columns = target->columns;
  preview.eligible = true;
  preview.reason = target->reason;
  if (const auto slot = sources::connector_for((*live)->input.source)->import_target;
      slot && slot->keeps_acknowledged_rows()) {
    preview.acknowledged_rows_remain = true;
  }
  frozen->first.reset();
  if (auto registered = register_opened_import(state, token, std::move(opened)); !registered) {
    return fail(registered.error());
  }
  return std::optional(std::move(preview));
}

Result<std::string> transfer_import_start(const std::shared_ptr<connections::ConnectionRegistry>& registry,
                                          const std::shared_ptr<TransferImportState>& state,
                                          const wire::TransferImportStartRequest& request) {
  auto permit = registry->try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (request.token.empty() || request.token.size() > kMaxTokenBytes) return fail(std::string(kInvalidToken));
  if (!request.confirmed) return fail("Confirm the mapped import before starting it.");

  std::shared_ptr<OpenedTransferImport> opened;
  {
    auto map = state->opened.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    auto it = (*map)->find(request.token);
    if (it == (*map)->end()) return fail(std::string(kPreviewExpired));
    opened = it->second;
  }
  if (state->now() - opened->created_at > kOpenedImportLifetime) {
    std::shared_ptr<OpenedTransferImport> dropped;
    {
      auto map = state->opened.lock();
      if (!map) return fail(std::string(kStateUnavailable));
      auto it = (*map)->find(request.token);
      if (it != (*map)->end()) {
        dropped = std::move(it->second);
        (*map)->erase(it);
      }
    }
    return fail(std::string(kPreviewExpired));
  }
  bool expected = false;
  if (!opened->starting.compare_exchange_strong(expected, true)) {
    return fail("This import preview is already being started.");
  }
  // From here on a failure leaves the token registered for another try.
  struct Starting {
    OpenedTransferImport& opened;
    bool keep = false;
    ~Starting() {
      if (!keep) opened.starting.store(false);
    }
  } starting{*opened};

  auto live = registry->get_live_connection(opened->connection_id);
  if (!live) return fail(live.error());
  if (*live != opened->live_connection) return fail("The connection changed after preview; choose the file again.");
  auto fresh = describe_import_target((*live)->input, opened->schema, opened->table);
  if (!fresh) return fail(fresh.error());
  if (!fresh->eligible) return fail(fresh->reason.value_or("The target table is not writable."));
  if (!sources::import_targets_equal(*fresh, opened->target)) {
    return fail("The target table metadata changed after preview; choose the file again.");
  }
  auto mappings = validate_import_mappings(request.mappings, opened->headers, *fresh, request.null_token);
  if (!mappings) return fail(mappings.error());

  auto job = std::make_shared<TransferImportJob>();
  const std::string job_id = runtime::new_uuid_v4();
  {
    std::vector<std::shared_ptr<TransferImportJob>> pruned;  // dropped after the lock
    auto map = state->jobs.lock();
    if (!map) return fail(std::string(kStateUnavailable));
    for (const auto& [id, j] : **map) {
      auto fields = j->snapshot();
      // A job whose status cannot be read counts as running.
      if (!fields || fields->status == wire::TransferImportJobState::kRunning) {
        return fail("Another transfer import is already running.");
      }
    }
    while ((*map)->size() >= kMaxImportJobs) {
      auto first = (*map)->end();
      runtime::SteadyTime first_at{};
      for (auto it = (*map)->begin(); it != (*map)->end(); ++it) {
        auto fields = it->second->snapshot();
        if (!fields || !fields->finished_at) continue;
        if (first == (*map)->end() || *fields->finished_at < first_at) {
          first = it;
          first_at = *fields->finished_at;
        }
      }
      if (first == (*map)->end()) break;
      pruned.push_back(std::move(first->second));
      (*map)->erase(first);
    }
    (**map)[job_id] = job;
  }
  {
    auto map = state->opened.lock();
    if (!map) {
      // The job was registered but its token cannot be consumed: the job is withdrawn again, so
      // that nothing stays running without a writer.
      if (auto jobs = state->jobs.lock()) (*jobs)->erase(job_id);
      return fail(std::string(kStateUnavailable));
    }
    (*map)->erase(request.token);
  }
  starting.keep = true;

  JobInputs inputs;
  inputs.job = job;
  inputs.live = *live;
  inputs.registry = registry;
  inputs.connection_id = opened->connection_id;
  inputs.opened = std::move(opened);
  inputs.target = std::move(*fresh);
  inputs.mappings = std::move(*mappings);
  inputs.null_token = request.null_token;
  inputs.permit = std::move(*permit);
  inputs.state = state;
  start_transfer_import_job(std::move(inputs));
  return job_id;
}

void cancel_running_imports(TransferImportState& state) {
  std::vector<std::shared_ptr<TransferImportJob>> jobs;
  {
    auto map = state.jobs.lock();
    if (!map) return;
    for (const auto& [id, job] : **map) jobs.push_back(job);
  }
  for (const auto& job : jobs) job->cancel();
}

std::string preview_to_json(const wire::TransferImportPreview& preview) {
  std::string out;
  wire::Writer w(out);
  wire::Codec<wire::TransferImportPreview>::write(w, preview);
  return out;
}

std::string status_to_json(const wire::TransferImportStatus& status) {
  std::string out;
  wire::Writer w(out);
  wire::Codec<wire::TransferImportStatus>::write(w, status);
  return out;
}

std::string start_reply_json(std::string_view job_id) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("jobId");
  w.string(job_id);
  w.end_object();
  return out;
}

}  // namespace tessary::transfer_import
