// Transfer imports ("native mapped imports"): a local CSV or TSV file written into an existing
// table of a live connection, previewed and mapped first, then written all or nothing by one
// background job.
//
// Owns: the engine-neutral frame. transfer_import_open describes the target through the kind's
// ImportTarget slot (sources/capabilities/import_target.hpp), shows the open dialog, freezes the
// file (source_file.hpp) and registers the opened import under a token; transfer_import_start
// checks the token, the live connection and a fresh description against the open, validates the
// mappings and starts the job, which runs the slot's writer beside a watch of the connection and
// records its outcome (import_state.hpp holds tokens, jobs and the three small commands).
// Locks: a shared connection-settings permit from the first step of each command to its end; a
// started job keeps it until it ends, so no setting changes under a running import. The state's
// own locks as import_state.hpp says. One job runs at a time in the whole application.
// Never: names an engine, links a driver, or writes anything to a database itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "transfer_import/import_state.hpp"
#include "transfer_import/source_file.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::connections {
class ConnectionRegistry;
}

namespace tessary::transfer_import {

inline constexpr std::string_view kPreviewExpired = "The import preview expired; choose the file again.";

// validate_transfer_import_request: whether the file is TSV, or the request's sentence.
Result<bool> validate_transfer_import_request(const wire::TransferImportOpenRequest& request);

// validate_import_mappings: the checked mappings in request order, or the first failure.
Result<std::vector<sources::ImportMapping>> validate_import_mappings(
    std::span<const wire::TransferImportMapping> mappings, std::span<const std::string> headers,
    const sources::ImportTargetDescription& target, const std::optional<std::string>& null_token);

// describe_import_target: the kind's slot on a thread of the blocking pool. A kind whose import
// target has not landed: "This command is not available yet." (or, without a connector, the
// kind's placeholder).
Result<sources::ImportTargetDescription> describe_import_target(const wire::ConnectionInput& connection,
                                                                std::string_view schema, std::string_view table);

// transfer_import_open: the preview, nothing when the dialog was cancelled, or one sentence.
Result<std::optional<wire::TransferImportPreview>> transfer_import_open(
    connections::ConnectionRegistry& registry, TransferImportState& state,
    const wire::TransferImportOpenRequest& request, const FileDialogFunction& dialog);

// transfer_import_start: the new job's identifier, or one sentence.
Result<std::string> transfer_import_start(const std::shared_ptr<connections::ConnectionRegistry>& registry,
                                          const std::shared_ptr<TransferImportState>& state,
                                          const wire::TransferImportStartRequest& request);

// Sets the cancel flag of every job still running (the application's exit).
void cancel_running_imports(TransferImportState& state);

// The JSON replies.
std::string preview_to_json(const wire::TransferImportPreview& preview);
std::string status_to_json(const wire::TransferImportStatus& status);
std::string start_reply_json(std::string_view job_id);

}  // namespace tessary::transfer_import
