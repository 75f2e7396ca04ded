// Reviewed import batches: the open, apply and discard commands of the imports that write a local
// file of documents or keys into a connection one item at a time, for every engine whose
// descriptor fills the import-batch slot (sources/capabilities/import_batch.hpp).
//
// Open: the engine's collection check, a writable connection of the engine's kind, the native
// dialog, the file opened without following a link and without blocking, judged by the open
// descriptor and read up to 4 MiB and one byte, the engine's parse, the same live connection again,
// then a review under a fresh token. Apply: the review taken out (used once), its age, a tracked
// query of its connection (so the import is a running query the user can cancel), the very same
// live connection object, then the engine's write raced against the cancellation and 120 seconds,
// answered as an outcome that says how many writes were acknowledged. Nothing is ever retried.
//
// Owns: ReviewStore (reviews by token, at most 8, each valid 600 seconds on the steady clock).
// Locks: the store's PoisonableMutex, held for one map operation only, never across the dialog,
// a file read or a write; a poisoned store answers "Import storage unavailable.".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "batch_import/review_store.hpp"
#include "runtime/result.hpp"

namespace tessary::connections {
class ConnectionRegistry;
}  // namespace tessary::connections

namespace tessary::batch_import {

// The dialog service of the window shell: the chosen path, or nothing when cancelled.
using FileDialogFunction = std::function<std::optional<std::filesystem::path>(const platform::FileDialog&)>;

// The open command of `family` ("<family>_import_open"): the review's JSON summary, or nothing
// when the dialog was closed without a choice. `collection` only for an engine that takes one.
Result<std::optional<std::string>> import_open(connections::ConnectionRegistry& registry, ReviewStore& store,
                                               std::string_view family, std::string_view connection_id,
                                               std::optional<std::string_view> collection,
                                               const FileDialogFunction& dialog);

// The apply command: the outcome's JSON ({inserted, total, complete, message}) once the write
// was reached; the refusals before it as the command's sentence.
Result<std::string> import_apply(const std::shared_ptr<connections::ConnectionRegistry>& registry,
                                 ReviewStore& store, std::string_view token, std::string_view query_id);

// The discard command: removes the token's review if there is one.
Result<void> import_discard(ReviewStore& store, std::string_view token);

// The bounded read of the chosen file (exposed for its tests): opened read-only without following
// a link and without blocking, judged by the open descriptor, at most `limit` bytes.
Result<std::string> read_chosen_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tessary::batch_import
