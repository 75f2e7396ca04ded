// What the transactional import targets (one transaction per import, each record one INSERT)
// share: their sentences, word for word, and the watch that stops a writer on the job's cancel or
// at the end of its time budget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "sources/capabilities/import_target.hpp"

namespace tessary::wire {
struct TableMetadata;
}

namespace tessary::sources {

inline constexpr std::string_view kImportImmutable = "This connection is immutable.";
inline constexpr std::string_view kImportUnsupportedTypes =
    "This table contains unsupported import types; use reviewed SQL.";
inline constexpr std::string_view kImportColumnsUnavailable = "Authoritative import columns are unavailable.";
inline constexpr std::string_view kImportTargetChanged =
    "Target metadata changed after mapping; reopen the import preview.";
// The import target schema.table as its metadata describes it (the caller has checked that the
// columns are available): its columns in order and its object kind, and why it takes no import —
// a read-only connection first, then `not_table` unless the engine allows it (`engine_allows`)
// and it is a table, then a column type `supported` refuses. Fails on the metadata bound.
Result<ImportTargetDescription> describe_import_target(wire::Source source, const std::string& schema,
                                                       const std::string& table, const wire::TableMetadata& metadata,
                                                       bool read_only, bool engine_allows, std::string_view not_table,
                                                       const std::function<bool(const std::string&)>& supported);

inline constexpr std::string_view kImportCancelledOrChanged = "Import cancelled or connection changed before commit.";
inline constexpr std::string_view kImportNotOneRow = "Import did not insert exactly one row.";

// The budget of one import job, counted from its start.
inline constexpr std::chrono::seconds kImportBudget{300};

enum class ImportWinner : std::uint8_t { kWriter, kCancel, kTimer };

// The outcome of an import that neither completed nor left its end unknown: cancelled, timed out,
// or the writer's failure, at its own row or else at the last record it took.
inline ImportOutcome stopped_import_outcome(ImportWinner winner, wire::Source source, std::uint64_t rows,
                                            std::string message, std::optional<std::uint64_t> error_row,
                                            std::uint64_t last_record) {
  if (winner == ImportWinner::kCancel) return ImportOutcome::cancelled(rows);
  if (winner == ImportWinner::kTimer) return ImportOutcome::failed(import_timed_out(source), rows);
  if (!error_row && last_record != 0) error_row = last_record;
  return ImportOutcome::failed(std::move(message), rows, error_row);
}

// Runs `writer` on this thread while a watch thread waits for the first of the job's cancel, the
// budget and the writer's end. A cancel or the budget calls `stop` once, on the watch thread
// (it must make the writer return: break its call, shut its socket). Answers which came first;
// when the watch finds the writer ended and a cancel (or the budget) both at one look, the
// writer's end wins unless `stop_wins_ties` (an engine whose stop decides the outcome of a commit
// already sent).
inline ImportWinner watch_import_writer(const runtime::CancelWatcher& cancel, const std::function<void()>& writer,
                                        const std::function<void()>& stop,
                                        runtime::Duration budget = kImportBudget, bool stop_wins_ties = false) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ImportWinner winner = ImportWinner::kWriter;
  const runtime::SteadyTime start = runtime::steady_now();
  auto wake = cancel.on_cancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::thread watch([&] {
    std::unique_lock lock(mu);
    while (!done || stop_wins_ties) {
      if (cancel.is_cancelled()) {
        winner = ImportWinner::kCancel;
        break;
      }
      if (runtime::steady_now() - start >= budget) {
        winner = ImportWinner::kTimer;
        break;
      }
      if (done) break;
      cv.wait_until(lock, runtime::real_instant(runtime::steady_now() + std::chrono::milliseconds(25)));
    }
    if (winner == ImportWinner::kWriter) return;
    lock.unlock();
    stop();
  });
  writer();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watch.join();
  wake.reset();
  return winner;
}

}  // namespace tessary::sources
