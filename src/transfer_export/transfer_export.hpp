// Full exports: a read query run again on an open connection in a background job that streams
// every row into a local CSV, TSV or JSON file chosen in the native save dialog.
//
// The commands: transfer_export_start (validate, take one of the two export permits without
// waiting, ask for the destination, register the job, start its runner), transfer_export_status
// and transfer_export_cancel (short locks only, never a wait). The runner writes the export into
// a temporary file created exclusively beside the destination, lets the kind's Exporter (the
// slot on the Connector descriptor) fill it on the blocking pool while it races the job's
// cancellation, its tracked read's cancellation and the time limit, and moves the file over the
// destination only when the export completed and the last checks passed; every other ending
// removes it and leaves the destination as it was.
// Locks: the job table and a job's status and permit (export_state.hpp), the registry's own
// inside the connections calls. Never: names an engine (sentences that differ per kind are the
// slot's), links a driver, touches the destination before the final rename, abandons an exporter
// that still runs (a stopped exporter is waited for).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/exporter.hpp"
#include "transfer_export/export_state.hpp"
#include "wire/command_records.hpp"
#include "wire/requests.hpp"

namespace tessary::platform {
class Shell;
}

namespace tessary::transfer_export {

inline constexpr uint64_t kMaxRowLimit = 10000000;
inline constexpr uint64_t kMaxTimeLimitSeconds = 3600;
inline constexpr uint64_t kExportFileLimit = 1073741824;

struct ValidatedExport {
  connections::LiveConnectionHandle connection;
  sources::ExportLimits limits;
};

// The request's checks in their order (limits, query text, connection, the kind's export, the
// read-only gate, the kind's own rules); the first failing one gives the sentence.
Result<ValidatedExport> validate_transfer_export_request(
    connections::ConnectionRegistry& registry, const wire::TransferExportRequest& request);

// The save dialog of a full export, on the calling thread: a local path, nothing when the dialog
// was closed without a choice, or "Select a local file destination.".
Result<std::optional<std::filesystem::path>> pick_full_export_destination(
    platform::Shell& shell, wire::TransferExportFormat format);

// transfer_export_start: the new job's id, or nothing when the dialog was closed.
Result<std::optional<std::string>> transfer_export_start(
    platform::Shell& shell, std::shared_ptr<connections::ConnectionRegistry> registry,
    std::shared_ptr<TransferExportState> state, const wire::TransferExportRequest& request);
Result<wire::TransferExportStatus> transfer_export_status(TransferExportState& state,
                                                          std::string_view job_id);
// Cancelling a job that has ended does nothing; the job reaches "cancelled" when its runner ends.
Result<void> transfer_export_cancel(connections::ConnectionRegistry& registry,
                                    TransferExportState& state, std::string_view job_id);

// Nothing while `connection_id` is still the very live connection `captured` (identity, not equal
// settings); else the sentence for a closed or a replaced connection.
std::optional<std::string> check_export_connection(
    connections::ConnectionRegistry& registry, std::string_view connection_id,
    const connections::LiveConnectionHandle& captured);

// What one job's runner is given when the job has been registered.
struct ExportJobInputs {
  std::string job_id;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  wire::TransferExportRequest request;
  sources::ExportLimits limits;
  std::filesystem::path destination;
  connections::LiveConnectionHandle connection;  // the one validation resolved
  ExportJobHandle job;
  // The folder of the records of temporary files (empty: the file is not recorded).
  std::filesystem::path records;
};

// A killed program cannot remove its temporary export files: each job records its file's path
// in `records` (a private folder of the data folder) before the file exists, and removes the
// record when the file has gone or become the destination. At start-up, once this process owns
// the data folder and before any job, this removes every recorded file that is still there
// (only a regular file of ours, by its temporary name) with its record, and makes the state
// record there from now on.
void recover_export_temporaries(TransferExportState& state, const std::filesystem::path& records);

// The body of one job: ends by storing the final status once, removing the temporary file when
// it is still there and giving the permit back. Blocks until the job has ended.
void run_transfer_export(ExportJobInputs inputs);

}  // namespace tessary::transfer_export
