// A database session that one step of a command leaves open for the next step of the same
// command: a browse's metadata read hands its verified read-only session to the page read that
// follows it, so that one page opens one session. Only the engine that puts a session in knows
// what it is, and it takes back only a session of its own kind. A session is taken at most once;
// one put after the take (a read that finished after its caller gave up on it) is closed at
// once, and whatever is still held when the last owner lets go is closed with it.
#pragma once

#include <memory>
#include <mutex>

namespace tessary::sources {

class HeldSession {
 public:
  virtual ~HeldSession() = default;
};

class SessionHandoff {
 public:
  // Keeps `session` for the take, unless the take has already happened.
  void put(std::unique_ptr<HeldSession> session) {
    std::unique_ptr<HeldSession> late;
    std::lock_guard lock(mu_);
    if (taken_) late = std::move(session);
    else held_ = std::move(session);
  }
  // What was put, once; null when nothing was.
  std::unique_ptr<HeldSession> take() {
    std::lock_guard lock(mu_);
    taken_ = true;
    return std::move(held_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<HeldSession> held_;
  bool taken_ = false;
};

}  // namespace tessary::sources
