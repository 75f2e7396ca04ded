// SettingsGate: the connection-settings lock. It guards no data: running work holds a shared
// permit and a settings change the one exclusive permit, so settings never change under running
// work. Both permits are only ever tried, never awaited, and may be released from any thread.
#pragma once

#include <memory>
#include <optional>

namespace tessary::runtime {

class SettingsGate {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), exclusive_(o.exclusive_) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    bool exclusive() const { return exclusive_; }
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class SettingsGate;
    struct State;
    Permit(std::shared_ptr<State> s, bool exclusive) : state_(std::move(s)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  SettingsGate();

  // A shared permit, or nullopt while the exclusive permit is held.
  std::optional<Permit> try_shared();
  // The exclusive permit, or nullopt while any permit is held.
  std::optional<Permit> try_exclusive();

 private:
  std::shared_ptr<Permit::State> state_;
};

}  // namespace tessary::runtime
