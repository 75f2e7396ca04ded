// The DuckDB import target (the ImportTarget slot of kDuckdb): an ordinary table of supported
// types described inside a read-only transaction, and the import written by one worker in one
// transaction on a read-write lease of the file's registry, so the file is free for the other
// access mode as soon as the job ends. A cancel or the 300-second budget interrupts the running
// statement; the worker rolls back and ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::duckdb {

// The description on `connection`, the catalogue reads honouring `cancelled`.
Result<sources::ImportTargetDescription> describe_duckdb_import_target(sources::DuckDbConnection& connection,
                                                                       const wire::ConnectionInput& input,
                                                                       const std::string& schema,
                                                                       const std::string& table,
                                                                       const std::atomic<bool>& cancelled);

// The slot of this engine's descriptor.
std::shared_ptr<const sources::ImportTarget> import_target();

}  // namespace tessary::engines::duckdb
