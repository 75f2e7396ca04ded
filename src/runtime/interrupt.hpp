// Interrupt: wakes the waits of one piece of blocking work (a database session's connect, send
// and receive) from another thread. Once fired it stays fired, so every later wait fails too.
// The work polls fd() beside its own socket; nothing here takes a lock.
#pragma once

namespace tessary::runtime {

class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  void fire();
  bool fired() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tessary::runtime
