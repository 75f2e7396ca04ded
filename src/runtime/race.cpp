/*
 * Holds the race's non-template helpers: a random choice and the sentence for an interrupted task.
 */
#include "runtime/race.hpp"

namespace tessary::runtime::detail {

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

std::string task_interrupted_sentence(std::string_view area) {
  std::string out(area);
  out += " task interrupted.";
  return out;
}

}  // namespace tessary::runtime::detail
