// XLSX worksheets and JSON documents rewritten into a normalised CSV (private to file_import):
// a header record, every present value in double quotes and every missing one as a NULL marker
// that stands apart from the data; then staged by the engine like any CSV file. CSV and Parquet
// go to the engine unchanged.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "file_import/run_control.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/file_staging.hpp"
#include "wire/requests.hpp"

namespace tessary::file_import {

Result<sources::FileStagingResult> normalize_file_for_snapshot(const sources::FileStagingEngine& engine,
                                                               const wire::FileImportRequest& request,
                                                               const StagedSourceFile& staged,
                                                               const std::filesystem::path& database_path,
                                                               runtime::SteadyTime deadline,
                                                               const std::atomic<bool>& cancelled,
                                                               const std::string& table);

// Test hook: runs between the two passes over a staged JSON copy, with the copy's path.
void set_json_pass_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tessary::file_import
