#include "runtime/race.hpp"

namespace tessary::runtime::detail {

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace tessary::runtime::detail
