// The MongoDB import batches (the import-batch slot of kMongodb): a JSON array of 1 to 1000
// Extended JSON documents of at most 4 MiB, each at most 1 MiB as BSON, read whole and checked
// before the review; the write inserts them one at a time, in file order, on a client of its own,
// each acknowledged before the next, never retried.
#pragma once

#include <memory>
#include <string_view>

#include "sources/capabilities/import_batch.hpp"

namespace tessary::sources::mongodb {

// The collection an import may target: the read rules' collection check, then no "system."
// prefix (byte for byte, so letter case counts).
Result<void> check_import_collection(std::string_view name);

std::shared_ptr<const ImportBatchEngine> mongodb_import_batches();

}  // namespace tessary::sources::mongodb
