// Reviewed import batches: a local file of documents or keys read and checked whole, held by a
// review until the user applies it, then written one item at a time into the connection.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module (batch_import).
//
// The feature owns everything engine-neutral: the file dialog and the bounded read of the chosen
// file, the review store with its tokens, lifetime and limit, the tracked query of the apply, its
// time limit and cancellation race, the identity checks of the live connection and the outcome
// record with its sentences. The engine gives its words (dialog, units, refusals), reads the file
// bytes into a batch, and writes a batch: on a client of its own, one item at a time in file
// order, each acknowledged before the next, never retried, counting each acknowledgement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"

namespace tessary::sources {

// The file of one review: at most 4 MiB is accepted, so at most one byte more is ever read.
inline constexpr std::uint64_t kImportBatchMaxBytes = 4194304;
inline constexpr std::uint64_t kImportBatchMaxItems = 1000;

// A batch as the engine read it, kept by the review until its apply.
class ImportBatch {
 public:
  virtual ~ImportBatch() = default;
  virtual std::uint64_t size() const = 0;
  // The review's lines of the first `n` items (fewer for a shorter batch).
  virtual std::vector<std::string> sample(std::size_t n) const = 0;
};

// One apply's write. `same_connection` answers nothing while the registry still holds the
// review's live connection, else the sentence to stop with; the engine asks it before each item.
// `interrupt` fires when the apply gives the write up: every wait of the engine's client ends.
struct ImportBatchWrite {
  const wire::ConnectionInput& connection;
  std::string_view collection;  // empty for an engine that takes none
  const ImportBatch& batch;
  std::function<Result<void>()> same_connection;
  std::atomic<std::uint64_t>& acknowledged;
  std::shared_ptr<runtime::Interrupt> interrupt;
  runtime::SteadyTime deadline;
};

// The engine's words in the review's dialog and the outcome sentences.
struct ImportBatchWords {
  std::string_view dialog_title;   // "Import … documents"
  std::string_view filter_name;    // the one filter, extension json
  std::string_view wrong_connection;  // a connection of another kind, or a read-only one
  std::string_view item;           // "document"
  std::string_view items;          // "documents"
  std::string_view verify;         // what to verify before retrying: "the collection"
};

class ImportBatchEngine {
 public:
  virtual ~ImportBatchEngine() = default;
  // The family of the commands that serve this engine: "<family>_import_open" and so on.
  virtual std::string_view command_family() const = 0;
  virtual const ImportBatchWords& words() const = 0;
  // Whether the open command names a target collection, and its check (before any dialog).
  virtual bool takes_collection() const { return false; }
  virtual Result<void> check_collection(std::string_view name) const {
    (void)name;
    return {};
  }
  // The bytes read from the file (at most kImportBatchMaxBytes + 1): the batch or one sentence.
  virtual Result<std::shared_ptr<const ImportBatch>> parse(std::string_view bytes) const = 0;
  // Writes the batch; success only when every item was acknowledged.
  virtual Result<void> write(const ImportBatchWrite& write) const = 0;
};

}  // namespace tessary::sources
