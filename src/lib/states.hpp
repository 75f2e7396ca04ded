// The run-time state objects registered at start-up, before the setup hook: one instance of each
// for the life of the process. Each protects itself (atomics, semaphores, its own mutexes).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/semaphore.hpp"
#include "batch_import/review_store.hpp"
#include "transfer_export/export_state.hpp"
#include "transfer_import/import_state.hpp"

namespace tessary::lib {

// The close watch: a request to quit or to close "main" is held back exactly while `watching`
// is true and `closing` is false. Both only ever move from false to true.
struct CloseState {
  std::atomic<bool> closing{false};
  std::atomic<bool> watching{false};
  bool held_back() const { return watching.load() && !closing.load(); }
};

// One result save (dialog and file) at a time; a clipboard copy does not take it.
struct ExportState {
  runtime::Semaphore permits{1};
};

// One SQL file dialog at a time.
struct SqlFileState {
  runtime::Semaphore permits{1};
};

// Prepared imports waiting for their apply step, keyed by token. The prepared import's type
// belongs to the import service that fills the map.
struct PreparedImports {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<void>> by_token;
};
// Reviewed document and key imports, one store per command family.
using MongoImportState = batch_import::ReviewStore;
using RedisImportState = batch_import::ReviewStore;

// Opened (frozen, not yet started) transfer imports by token, and import jobs by job id.
using TransferImportState = transfer_import::TransferImportState;

// At most two full export jobs at once, and the jobs by id.
using TransferExportState = transfer_export::TransferExportState;

}  // namespace tessary::lib
