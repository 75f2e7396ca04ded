// The Redis import batches (the import-batch slot of kRedis): a Redis dump of 1 to 1000 entries
// of at most 4 MiB, read whole and checked before the review (the form the Redis export writes:
// {"format":"tessary-redis-dump-v1","keyHex":…,"dumpHex":…,"expiresAtMs":…}); the write restores
// the keys one at a time, in file order, on a connection of its own, with RESTORE and never
// REPLACE, so an existing key is never overwritten; an expiry is judged on the server's TIME.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/import_batch.hpp"

namespace tessary::engines::redis {

// Two hexadecimal digits (either case) per byte, the first the high half; an empty text is no
// bytes. "Invalid hexadecimal transfer data." for an odd length or any other character.
Result<std::string> decode_transfer_hex(std::string_view hex);

std::shared_ptr<const sources::ImportBatchEngine> redis_import_batches();

}  // namespace tessary::engines::redis
