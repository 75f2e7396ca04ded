// DuckDB's file staging: a local CSV, TSV or Parquet copy read by DuckDB's own readers into a new
// database file that ends with one committed table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sources/capabilities/file_staging.hpp"

namespace tessary::engines::duckdb {

class DuckdbFileStaging final : public sources::FileStagingEngine {
 public:
  Result<sources::FileStagingResult> stage(const sources::FileStagingRequest& request) const override;
};

// The number of fields of the first record of a CSV file (quotes respected), or the sentence of
// the scan: unreadable, empty, unterminated quote, a record over 8 MiB, over 1,000 fields.
Result<std::uint64_t> count_first_record_fields(const std::filesystem::path& path, char delimiter,
                                                const std::atomic<bool>& cancelled,
                                                runtime::SteadyTime deadline);

}  // namespace tessary::engines::duckdb
