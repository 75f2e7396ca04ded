// The watchdog of a DuckDB statement job: a thread that ends the job's statement when the job's
// supervisor gives up (a flag it sets without waking anyone, looked at every 25 ms) or the job
// passes its time limit. The job's own end wakes it at once, so a finished read never waits for
// the watchdog's next look. Private to the DuckDB connector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tessary::sources {

class DuckDbWatchdog {
 public:
  // `should_stop` is asked at every look; `on_end(finished)` runs once on the watchdog's thread
  // when it ends, `finished` telling whether finish() ended it. Throws std::system_error when
  // no thread can be started.
  DuckDbWatchdog(std::function<bool()> should_stop, std::function<void(bool finished)> on_end)
      : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, should_stop = std::move(should_stop), on_end = std::move(on_end)] {
      std::unique_lock lock(state->mu);
      while (!state->finished && !should_stop()) state->cv.wait_for(lock, std::chrono::milliseconds(25));
      const bool finished = state->finished;
      lock.unlock();
      on_end(finished);
    });
  }
  DuckDbWatchdog(const DuckDbWatchdog&) = delete;
  DuckDbWatchdog& operator=(const DuckDbWatchdog&) = delete;
  ~DuckDbWatchdog() { finish(); }

  // Wakes the watchdog and waits for it to end.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(state_->mu);
      state_->finished = true;
    }
    state_->cv.notify_all();
    thread_.join();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessary::sources
