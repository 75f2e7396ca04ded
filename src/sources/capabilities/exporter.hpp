// Full exports: every row of one read query streamed into the export file of a job.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module (transfer_export). The feature validates the request, owns the job,
// the temporary file beside the destination, the time limit's timer, the cancellation and the
// final move over the destination; the exporter fills the file and nothing else. An empty slot:
// the kind's export has not landed; a slot whose native() is false: the kind has no native full
// export (its results are exported from the window's kept result instead).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/interrupt.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

// The limits of one job, fixed when it starts.
struct ExportLimits {
  uint64_t rows = 1000000;
  uint64_t bytes = 1073741824;  // the file: always 1 GiB
  std::chrono::seconds time{300};
};

enum class ExportEnd : std::uint8_t { kCompleted, kCancelled, kLimited, kFailed };

// How an exporter ended, with the rows and the bytes it had written into the file by then.
struct ExportOutcome {
  ExportEnd end = ExportEnd::kCompleted;
  std::optional<std::string> message;  // none for completed
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// An outcome, or a plain error message: the job then fails with 0 rows and 0 bytes, whatever
// progress it showed.
using ExportResult = std::expected<ExportOutcome, std::string>;

inline constexpr std::string_view kExportCancelled =
    "Export cancelled; the destination was preserved.";
inline constexpr std::string_view kExportRowLimit =
    "Export reached its row limit; the destination was preserved.";
inline constexpr std::string_view kExportTimeLimit =
    "Export exceeded its time limit; the destination was preserved.";
inline constexpr std::string_view kExportTimedOut =
    "Export timed out; the destination was preserved.";
// The time-out of the kinds that stream over HTTP or a key scan (ClickHouse, Redis).
inline constexpr std::string_view kExportTimedOutPreserved = "Export timed out; destination preserved.";
inline constexpr std::string_view kExportsNotAvailable =
    "Full exports are not available for this connection.";

// Stops a running exporter from another thread: the runner fires it when the job is cancelled
// or its time limit passes, and then waits for the exporter to return (a worker is never
// abandoned). Sessions whose waits poll a runtime::Interrupt adopt interrupt(); others arm a
// hook that stops their engine call. The hook runs under the stop's mutex, so that once disarm()
// has returned it can no longer touch what it stops (a closed connection, say).
class ExportStop {
 public:
  ExportStop() : interrupt_(std::make_shared<runtime::Interrupt>()) {}
  ExportStop(const ExportStop&) = delete;
  ExportStop& operator=(const ExportStop&) = delete;

  const std::shared_ptr<runtime::Interrupt>& interrupt() const { return interrupt_; }
  bool fired() const { return fired_.load(); }

  // While armed, firing runs `hook`; when the stop has fired already, `hook` runs at once.
  void arm(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    if (fired_.load()) {
      hook();
      return;
    }
    hook_ = std::move(hook);
  }
  void disarm() {
    std::lock_guard lock(mu_);
    hook_ = nullptr;
  }
  void fire() {
    std::lock_guard lock(mu_);
    if (fired_.exchange(true)) return;
    interrupt_->fire();
    if (hook_) hook_();
  }

 private:
  std::shared_ptr<runtime::Interrupt> interrupt_;
  std::mutex mu_;
  std::atomic<bool> fired_{false};
  std::function<void()> hook_;
};

// What an exporter receives. Everything it refers to outlives the call.
struct ExportRequest {
  const wire::ConnectionInput& connection;  // as the connection was opened when the job began
  std::string_view sql;                     // passed by the read-only gate
  wire::TransferExportFormat format = wire::TransferExportFormat::kCsv;
  ExportLimits limits;
  int file = -1;  // the temporary export file, open for writing; borrowed, never closed here
  const std::atomic<bool>& cancelled;  // the job's cancel flag, read between rows
  // The running totals written so far (rows, bytes), after every row.
  std::function<void(uint64_t rows, uint64_t bytes)> publish;
  // Nothing while the connection is still the one the job began on; else the sentence to end
  // with (the connection was closed or replaced).
  std::function<std::optional<std::string>()> check_connection;
  ExportStop& stop;
};

// What the runner does around an exporter, where engines differ.
struct ExportRules {
  // The runner's timer over the engine step and the sentence of its time-out (limited); none:
  // the exporter keeps the time limit itself.
  std::optional<std::string_view> runner_time_out;
  // A connection replaced between the job's start and the engine step fails the job with this.
  std::string_view changed_at_start = "Connection changed before export.";
  // An exporter that ends by an exception fails the job with this.
  std::string_view interrupted = "Export task was interrupted.";
  // When the exporter returns on its own, the connection is checked before its result is taken.
  bool check_connection_after_run = false;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // False for a kind without a native full export: its requests are refused and run() is
  // never called.
  virtual bool native() const { return true; }
  virtual ExportRules rules() const { return {}; }
  // The formats the kind writes, in the order the window offers them; check_request refuses
  // the others.
  virtual std::vector<wire::TransferExportFormat> formats() const {
    return {wire::TransferExportFormat::kCsv, wire::TransferExportFormat::kTsv,
            wire::TransferExportFormat::kJson};
  }
  // The kind's own rules of a request, checked after the read-only gate (a format it cannot
  // write, a query form it does not export): the sentence of a refusal, or nothing.
  virtual std::optional<std::string> check_request(std::string_view sql,
                                                   wire::TransferExportFormat format) const {
    (void)sql;
    (void)format;
    return std::nullopt;
  }
  // The query that exports all that the connection holds, for a kind whose export is not of a
  // user's query (every key of a key-value store, as a dump): the window offers it on its own.
  // None: the window exports queries and tables.
  virtual std::optional<std::string_view> all_keys_query() const { return std::nullopt; }
  // Blocks: runs on a thread of the blocking pool while the runner waits beside it.
  virtual ExportResult run(const ExportRequest& request) const = 0;
};

// The slot of a kind that has no native full export.
class WithoutNativeExport final : public Exporter {
 public:
  bool native() const override { return false; }
  ExportResult run(const ExportRequest&) const override {
    return std::unexpected(std::string(kExportsNotAvailable));
  }
};

inline std::shared_ptr<const Exporter> without_native_export() {
  static const std::shared_ptr<const Exporter> slot = std::make_shared<const WithoutNativeExport>();
  return slot;
}

}  // namespace tessary::sources
