// What every cloud warehouse read shares: the HTTPS client built for one read, one exchange with a
// bounded body, the sentence of a failed HTTP exchange, the bounded result record, the status-poll
// back-off and the race of a remote step against the query's cancellation and a deadline.
//
// A read builds its client once and drops it when it ends; no connection outlives the read.
// Redirects are never followed, so a 3xx answer reaches the engine as it is. Bodies are bounded at
// 32 MiB before the chunk that would pass the bound is copied. A race runs its step on the
// blocking pool; when the cancellation or the deadline wins, the step's requests in flight are
// aborted and its result is dropped. A closed cancel signal (its owner went away) never counts as
// a cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "wire/query_result.hpp"

namespace tessary::engines::warehouse {

inline constexpr uint64_t kCloudBodyBound = 33554432;  // 32 MiB; exactly this many bytes pass
inline constexpr std::string_view kCloudUserAgent = "Tessary/1.0.9";
inline constexpr size_t kMaxResultColumns = 512;

// The client of one read: no redirects, 15 s to connect, 120 s per request, the user agent.
// "HTTPS transport unavailable." when it cannot be built.
Result<platform::HttpClient> build_source_http_client();

// How an exchange failed before a usable answer arrived.
enum class ExchangeFailure {
  kUntrusted,    // the TLS handshake failed before any of the request was sent
  kUnreached,    // not sent, or no answer head (connection, time-outs, a TLS failure later on)
  kInterrupted,  // the body broke off after the head
  kTooLarge,     // the body would pass 32 MiB
  kCancelled,    // the abort signal fired
};

struct CloudReply {
  long status = 0;
  std::string body;
  platform::HttpHeaders headers;  // of the answer's head
};
using CloudExchange = std::expected<CloudReply, ExchangeFailure>;

// Sends `request` and reads its whole body within the bound. `abort` (may be null) ends the
// transfer at once; `answered` (may be null) is set once the answer's head has arrived.
CloudExchange cloud_exchange(platform::HttpClient& client, const platform::HttpRequest& request,
                             const runtime::CancelWatcher* abort = nullptr,
                             std::atomic<bool>* answered = nullptr);

// "<label> response was interrupted." / "<label> response exceeds its size bound.", or for a
// refused handshake the TLS trust sentence of <label>.
std::string body_failure_sentence(std::string_view label, ExchangeFailure failure);

// "<label>: <first 600 characters of text, control characters as spaces>" when the trimmed text
// is not blank, else "<label> returned HTTP <status>.".
std::string http_status_error(std::string_view label, uint16_t status,
                              std::optional<std::string_view> text);

// affectedRows: the decimal digits of `count`, or absent.
void set_count_text(wire::QueryResult& result, std::optional<uint64_t> count);

// The pause after the n-th "still running" answer (n from 0): 100, 200, 400, 800, then 1,000 ms.
std::chrono::milliseconds poll_backoff(uint32_t attempt);

// A result under construction with its caps: 1,000 rows and 2 MiB for a user statement, 50,000
// rows and 16 MiB for the connection's column listing (`full`).
struct BoundedQueryResult {
  wire::QueryResult result;
  uint64_t row_cap = 0;
  uint64_t byte_cap = 0;
  runtime::SteadyTime started;
  // Keeps the row (true) or refuses it and marks the result truncated (false).
  bool push(wire::Row&& row);
  size_t width() const { return result.columns.size(); }
  // The finished record, its duration measured from `started`.
  wire::QueryResult finish();
};

// Columns are (name, type) pairs, keyed c0, c1, …; more than 512 fail with "Results are limited
// to 512 columns.".
Result<BoundedQueryResult> start_result_set(std::vector<std::pair<std::string, std::string>> columns,
                                            bool full, runtime::SteadyTime started);

enum class RaceEnd { kFinished, kCancelled, kDeadline };

template <class T>
struct CloudRace {
  RaceEnd end = RaceEnd::kFinished;
  std::optional<T> value;  // the step's result when it finished (empty: it threw or was dropped)
};

namespace detail {
// Runs `step` on the blocking pool and waits for it, `cancel` being set or `deadline`; on a loss
// fires the step's abort signal. Random order when the step and the cancellation are both ready.
RaceEnd run_race(std::function<void(const runtime::CancelWatcher& abort)> step,
                 const runtime::CancelWatcher& cancel, runtime::SteadyTime deadline);
}  // namespace detail

// One remote step raced against the query's cancellation and `deadline` (SteadyTime::max() for
// none). The step gets an abort watcher: its requests and pauses end once the race is lost.
template <class T>
CloudRace<T> race_cloud_step(std::function<T(const runtime::CancelWatcher& abort)> step,
                             const runtime::CancelWatcher& cancel,
                             runtime::SteadyTime deadline = runtime::SteadyTime::max()) {
  auto out = std::make_shared<std::optional<T>>();
  CloudRace<T> race;
  race.end = detail::run_race(
      [out, step = std::move(step)](const runtime::CancelWatcher& abort) { out->emplace(step(abort)); },
      cancel, deadline);
  if (race.end == RaceEnd::kFinished) race.value = std::move(*out);
  return race;
}

// Waits `pause` unless `abort` fires first (false then).
bool pause_unless_aborted(const runtime::CancelWatcher& abort, std::chrono::milliseconds pause);

namespace detail {
// The shared state of one RemoteStep: the step's end on the blocking pool and its abort signal.
class StepState {
 public:
  // Queues `step`; false when the pool refused it (it then counts as finished without a value).
  static bool start(const std::shared_ptr<StepState>& self,
                    std::function<void(const runtime::CancelWatcher& abort)> step);
  RaceEnd wait(const runtime::CancelWatcher* cancel, runtime::SteadyTime deadline);
  void abort() { abort_.trigger.fire_always(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  runtime::CancelPair abort_ = runtime::make_cancel_signal();
};
}  // namespace detail

// A remote step on the blocking pool that its owner may wait for more than once. Unlike
// race_cloud_step, a wait lost to the cancellation or a deadline leaves the step running, so a
// submission that may have reached the service can be given a grace period before it is given
// up; the cancellation is looked at first on every wake-up, so a pending cancel wins over a step
// that finished at the same time. Dropping the step aborts its requests and pauses.
template <class T>
class RemoteStep {
 public:
  explicit RemoteStep(std::function<T(const runtime::CancelWatcher& abort)> step)
      : state_(std::make_shared<detail::StepState>()), out_(std::make_shared<std::optional<T>>()) {
    (void)detail::StepState::start(state_, [out = out_, step = std::move(step)](const runtime::CancelWatcher& abort) {
      out->emplace(step(abort));
    });
  }
  RemoteStep(const RemoteStep&) = delete;
  RemoteStep& operator=(const RemoteStep&) = delete;
  ~RemoteStep() { state_->abort(); }

  // Waits for the step, `cancel` (may be null: not watched) or `deadline`.
  RaceEnd wait(const runtime::CancelWatcher* cancel, runtime::SteadyTime deadline) {
    return state_->wait(cancel, deadline);
  }
  // The step's result once wait() answered kFinished (empty: it threw or never ran).
  std::optional<T> take() { return std::move(*out_); }
  void abort() { state_->abort(); }

 private:
  std::shared_ptr<detail::StepState> state_;
  std::shared_ptr<std::optional<T>> out_;
};

// One remote step raced against the cancellation (looked at first) and `deadline`; the loser is
// aborted at once.
template <class T>
CloudRace<T> race_cancel_first(std::function<T(const runtime::CancelWatcher& abort)> step,
                               const runtime::CancelWatcher& cancel, runtime::SteadyTime deadline) {
  RemoteStep<T> running(std::move(step));
  CloudRace<T> race;
  race.end = running.wait(&cancel, deadline);
  if (race.end == RaceEnd::kFinished) race.value = running.take();
  return race;
}

}  // namespace tessary::engines::warehouse

namespace tessary::engines::warehouse {

// "YYYY-MM-DD HH:MM:SS" with the fraction of `nanos` (up to nine digits, trailing zeros and a
// bare point removed) for `seconds` since 1970-01-01 00:00:00; nothing outside the calendar's
// range (years -262143 to 262142).
std::optional<std::string> calendar_text(int64_t seconds, uint32_t nanos);
// "YYYY-MM-DD" of `days` since 1970-01-01; nothing outside the same range.
std::optional<std::string> calendar_date_text(int64_t days);

}  // namespace tessary::engines::warehouse
