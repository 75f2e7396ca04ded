/*
 * Signals by writing to an eventfd that nothing here reads, so once readable it stays so for later
 * polls.
 */
#include "runtime/interrupt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tessary::runtime {

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupt::~Interrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void Interrupt::fire() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool Interrupt::fired() const {
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout makes this a look, not a wait.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace tessary::runtime
