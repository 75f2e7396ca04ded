// File connections: a local CSV, TSV, Parquet, JSON or JSON Lines file, or one worksheet of an
// XLSX workbook, previewed, then staged into an immutable
// single-table database in the data folder and saved as a read-only file connection that can be
// refreshed from the file later.
//
// Owns: the request checks, the one-run-at-a-time rule (a process-wide run lock and the slot of
// the working run's cancel flag), the run's deadline (15 s for a preview, 60 s for an import),
// the staging directory of each run, the private copy of the chosen file with its SHA-256
// fingerprint and UTF-8 check, the table name, publication of the snapshot and the saved file
// connection (through the workspace store). The reading itself is the FileStagingEngine slot of
// the kind whose descriptor says `file_snapshots` (sources/capabilities/file_staging.hpp).
// Locks: the run lock for a whole run (waiting without a limit), the slot's mutex only for a
// moment. A run's staging directory is removed when it ends, whatever the outcome, and by the
// next start when the process ended first.
// Never: names an engine, links a driver, writes a published snapshot again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::workspace {
class WorkspaceStore;
}

namespace tessary::file_import {

// The checks every preview and import runs before anything is staged; the first failure.
Result<void> validate_file_import_request(const wire::FileImportRequest& request, bool require_fingerprint);

// The table name derived from the chosen file's name ("Sales Report 2024.csv" gives
// sales_report_2024).
std::string snapshot_table_name(std::string_view origin_name);

// list_excel_sheets's body: blocks. The workbook's sheet names in workbook order.
Result<std::vector<std::string>> run_sheet_listing(const std::string& path);

// preview_file_connection's body: blocks (run it on the blocking pool).
Result<wire::FilePreview> run_file_preview(const wire::FileImportRequest& request);

// import_file_connection's body: blocks. A new file connection, or the refresh of `saved_id`.
Result<wire::SavedConnection> run_file_import(workspace::WorkspaceStore& store,
                                              const wire::FileImportRequest& request, std::string_view name,
                                              const std::optional<std::string>& saved_id);

// cancel_file_import: sets the cancel flag of the working run, if any; a cancel while nothing
// runs is forgotten.
void cancel_file_import();

std::string preview_to_json(const wire::FilePreview& preview);

// At start-up, under the workspace lock (so no other process runs on this data folder): removes
// what runs killed or crashed before left of their staging directories, kept preview and
// published-but-unsaved snapshots, as the records in `records` (made 0700 when missing) name
// them, then has this process's runs record theirs there.
void recover_file_import_temporaries(workspace::WorkspaceStore& store, const std::filesystem::path& records);

}  // namespace tessary::file_import
