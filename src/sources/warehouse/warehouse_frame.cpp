/*
 * Provides the plumbing that warehouse engines share: an HTTP client, a size-bounded exchange,
 * error sentences, polling pauses, capped result sets, cancellable steps and calendar text.
 * cloud_exchange gathers a reply or names an ExchangeFailure, which body_failure_sentence can put
 * into words. A result begins with start_result_set, grows through push and ends with one finish,
 * which moves it out. StepState and run_race run a step on the blocking pool while the caller
 * waits for its end, a cancel or a deadline; state is shared by pointer because the step may
 * outlast the wait.
 */
#include "sources/warehouse/warehouse_frame.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "runtime/thread_pool.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::engines::warehouse {

Result<platform::HttpClient> build_source_http_client() {
  platform::HttpClientOptions options;
  options.follow_redirects = false;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(120);
  options.user_agent = std::string(kCloudUserAgent);
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail("HTTPS transport unavailable.");
  return std::move(*client);
}

// `answered`, when given, is set as soon as the response head arrives, so the caller can tell a
// request that was answered from one that was not, even if the body fails later.
CloudExchange cloud_exchange(platform::HttpClient& client, const platform::HttpRequest& request,
                             const runtime::CancelWatcher* abort, std::atomic<bool>* answered) {
  CloudReply reply;
  bool head_seen = false;
  bool too_large = false;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    head_seen = true;
    if (answered) answered->store(true);
    reply.status = head.status;
    reply.headers = head.headers;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Checked before the chunk is copied: the buffer never passes the bound.
    if (reply.body.size() + chunk.size() > kCloudBodyBound) {
      too_large = true;
      return false;
    }
    reply.body.append(chunk);
    return true;
  };
  auto head = client.stream(request, handlers, abort);
  // Tested before `head`, so a stream that on_chunk stopped is reported as too large and not as
  // whatever error the stop produced.
  if (too_large) return std::unexpected(ExchangeFailure::kTooLarge);
  if (!head) {
    // A cancel counts as kCancelled only before the head. Once the server has answered, it falls
    // through to kInterrupted, since the request did reach the service.
    if (head.error().kind == platform::HttpErrorKind::kCancelled && !head_seen) {
      return std::unexpected(ExchangeFailure::kCancelled);
    }
    if (head.error().kind == platform::HttpErrorKind::kTls) return std::unexpected(ExchangeFailure::kUntrusted);
    return std::unexpected(head_seen ? ExchangeFailure::kInterrupted : ExchangeFailure::kUnreached);
  }
  reply.status = head->status;
  return reply;
}

std::string body_failure_sentence(std::string_view label, ExchangeFailure failure) {
  if (failure == ExchangeFailure::kUntrusted) return sources::tls_trust_failure_sentence(label);
  if (failure == ExchangeFailure::kTooLarge) {
    return std::string(label) + " response exceeds its size bound.";
  }
  // Takes in the remaining failures, kCancelled and kUnreached included, so a caller that needs to
  // tell those apart must do so first.
  return std::string(label) + " response was interrupted.";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Bytes of 0xF8 and above start no UTF-8 sequence and count as one.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Absent or blank text gives "<label> returned HTTP <status>."; otherwise the trimmed text
// replaces the status.
std::string http_status_error(std::string_view label, uint16_t status,
                              std::optional<std::string_view> text) {
  std::string_view t = text ? trim(*text) : std::string_view();
  if (t.empty()) return std::string(label) + " returned HTTP " + std::to_string(status) + ".";
  std::string excerpt;
  size_t chars = 0;
  // The limit counts characters, not bytes, so an excerpt can reach 2400 bytes and is not cut
  // inside a complete sequence.
  for (size_t i = 0; i < t.size() && chars < 600; ++chars) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // Clipped to the bytes left, so a sequence broken off at the end of the text is not read past
    // it. It also makes t[i + 1] valid whenever n is 2.
    size_t n = std::min(sequence_length(c), t.size() - i);
    if (n == 1) {
      excerpt += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      excerpt += ' ';  // U+0080 to U+009F
    } else {
      excerpt.append(t.substr(i, n));
    }
    i += n;
  }
  return std::string(label) + ": " + excerpt;
}

void set_count_text(wire::QueryResult& result, std::optional<uint64_t> count) {
  if (count) result.affected_rows = std::to_string(*count);
  else result.affected_rows.reset();
}

std::chrono::milliseconds poll_backoff(uint32_t attempt) {
  // Waits 100, 200, 400 and 800 ms for attempts 0 to 3, then 1000 ms. Returning early also keeps
  // the shift below small for large attempt numbers.
  if (attempt >= 4) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(100u << attempt);
}

bool BoundedQueryResult::push(wire::Row&& row) {
  return sources::push_bounded_row(result, std::move(row), row_cap, byte_cap);
}

// Call it once, after the last push: the result is moved out. The row count is taken from the rows
// kept.
wire::QueryResult BoundedQueryResult::finish() {
  result.duration_ms = wire::duration_ms_since(started);
  result.returned_rows = result.rows.size();
  return std::move(result);
}

Result<BoundedQueryResult> start_result_set(std::vector<std::pair<std::string, std::string>> columns,
                                            bool full, runtime::SteadyTime started) {
  if (columns.size() > kMaxResultColumns) return fail("Results are limited to 512 columns.");
  BoundedQueryResult out;
  out.result = wire::empty_query_result(started);
  out.result.columns.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    wire::Column c;
    c.name = std::move(columns[i].first);
    // Keys come from the position ("c0", "c1"), so two columns with the same name still have
    // different keys.
    c.key = "c" + std::to_string(i);
    c.data_type = std::move(columns[i].second);
    out.result.columns.push_back(std::move(c));
  }
  out.row_cap = full ? sources::kFullReadRowCap : sources::kPreviewRowCap;
  out.byte_cap = full ? sources::kFullReadByteCap : sources::kPreviewByteCap;
  out.started = started;
  return out;
}

// True means the whole pause went by without a cancel and the caller may go on.
bool pause_unless_aborted(const runtime::CancelWatcher& abort, std::chrono::milliseconds pause) {
  return !abort.wait_cancelled(runtime::deadline_after(pause));
}

namespace detail {

bool StepState::start(const std::shared_ptr<StepState>& self,
                      std::function<void(const runtime::CancelWatcher& abort)> step) {
  // Holds `self` by shared pointer, so the mutex and flag still exist if the step ends after the
  // waiter has left.
  auto finish = [self] {
    std::lock_guard lock(self->mu_);
    self->done_ = true;
    self->cv_.notify_all();
  };
  const bool queued = runtime::blocking_pool().spawn(
      [step = std::move(step), watcher = self->abort_.watcher, finish]() mutable {
        // An exception is swallowed so that finish() still runs; without it wait() could block on
        // a step that has already ended.
        try {
          step(watcher);
        } catch (...) {
        }
        finish();
      },
      finish);
  // A step that was refused is marked done as well, so a later wait() returns at once.
  if (!queued) finish();
  return queued;
}

RaceEnd StepState::wait(const runtime::CancelWatcher* cancel, runtime::SteadyTime deadline) {
  runtime::CancelSubscription woken;
  // Subscribed before mu_ is taken, because the callback locks mu_ itself.
  if (cancel) {
    woken = cancel->on_cancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  for (;;) {
    // The order decides ties: a cancel beats a finished step, and a finished step beats a passed
    // deadline.
    if (cancel && cancel->is_cancelled()) return RaceEnd::kCancelled;
    if (done_) return RaceEnd::kFinished;
    if (runtime::steady_now() >= deadline) return RaceEnd::kDeadline;
    // A deadline of max() means none, so it waits for a notification alone. Otherwise a wait lasts
    // at most 200 ms before the loop compares the runtime's clock with the deadline again.
    if (deadline == runtime::SteadyTime::max()) cv_.wait(lock);
    else cv_.wait_until(lock, std::min(runtime::real_instant(deadline),
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}

}  // namespace detail

namespace detail {

namespace {

struct RaceState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Each thread has its own generator, so no lock is needed.
bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

}  // namespace

RaceEnd run_race(std::function<void(const runtime::CancelWatcher& abort)> step,
                 const runtime::CancelWatcher& cancel, runtime::SteadyTime deadline) {
  auto state = std::make_shared<RaceState>();
  runtime::CancelPair abort = runtime::make_cancel_signal();
  auto finish = [state] {
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  };
  bool queued = runtime::blocking_pool().spawn(
      [step = std::move(step), watcher = abort.watcher, finish]() mutable {
        try {
          step(watcher);
        } catch (...) {
        }
        finish();
      },
      finish);
  // Returns before the cancel subscription and the wait, as no step will run that could end them.
  if (!queued) return RaceEnd::kFinished;  // no value: the caller reports it as interrupted
  runtime::CancelSubscription woken = cancel.on_cancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  RaceEnd end;
  {
    std::unique_lock lock(state->mu);
    for (;;) {
      bool cancelled = cancel.is_cancelled();
      // When the step is done and a cancel is also present, a coin toss picks the winner, unlike
      // StepState::wait, where the cancel wins. Losing the toss falls through to kCancelled.
      if (state->done && (!cancelled || coin())) {
        end = RaceEnd::kFinished;
        break;
      }
      if (cancelled) {
        end = RaceEnd::kCancelled;
        break;
      }
      if (runtime::steady_now() >= deadline) {
        end = RaceEnd::kDeadline;
        break;
      }
      if (deadline == runtime::SteadyTime::max()) state->cv.wait(lock);
      else state->cv.wait_until(lock, std::min(runtime::real_instant(deadline),
                                               std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    }
  }
  woken.reset();
  // The loser's requests in flight and pauses end now; its result is dropped.
  if (end != RaceEnd::kFinished) abort.trigger.fire_always();
  return end;
}

}  // namespace detail

}  // namespace tessary::engines::warehouse

namespace tessary::engines::warehouse {

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

struct Civil {
  int64_t y;
  unsigned m;
  unsigned d;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(int64_t z) {
  // Moves the origin so that years start on 1 March, which puts the leap day last. Day 0 becomes
  // 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, thus 1 January
  // 1970.
  z += 719468;
  // Integer division rounds toward zero, so negative values are shifted first to round down. For z
  // = -1 the era is -1 and `doe` is 146096, which keeps `doe` from going negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they add one.
  return {y + (m <= 2), m, d};
}

// Expects a value below 100; a larger one would yield a character that is no digit.
std::string two(unsigned v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

// Pads to four digits and signs years outside 0 to 9999: 5 gives "0005", -5 gives "-0005" and
// 10000 gives "+10000".
std::string year_text(int64_t y) {
  if (y > 9999) return "+" + std::to_string(y);
  std::string digits = std::to_string(y < 0 ? -y : y);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return (y < 0 ? "-" : "") + digits;
}

}  // namespace

std::optional<std::string> calendar_date_text(int64_t days) {
  // Beyond this many days no representable year is reached; guards the arithmetic too.
  if (days > 100000000 || days < -100000000) return std::nullopt;
  Civil c = civil_from_days(days);
  if (c.y < kMinYear || c.y > kMaxYear) return std::nullopt;
  return year_text(c.y) + "-" + two(c.m) + "-" + two(c.d);
}

std::optional<std::string> calendar_text(int64_t seconds, uint32_t nanos) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Times before 1970 leave a negative remainder, so a day is borrowed: -1 second becomes day -1
  // with 86399 seconds, "1969-12-31 23:59:59".
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  auto date = calendar_date_text(days);
  if (!date) return std::nullopt;
  const auto sod = static_cast<unsigned>(rest);
  std::string out = *date + " " + two(sod / 3600) + ":" + two(sod / 60 % 60) + ":" + two(sod % 60);
  if (nanos) {
    std::string frac = std::to_string(nanos);
    // Pads to nine digits before trailing zeros are dropped: 5000000 becomes "005000000" and then
    // ".005". `nanos` must be below one billion, or the subtraction would wrap around.
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace tessary::engines::warehouse
