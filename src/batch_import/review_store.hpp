// ReviewStore: the prepared imports of one import family by token, one of the run-time state
// objects registered at start-up (a small module of its own, so that the application core
// registers it without linking the rest of the frame).
// Locks: one PoisonableMutex around the map, held for one map operation only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace tessary::connections {
struct LiveConnection;
}  // namespace tessary::connections
namespace tessary::sources {
class ImportBatch;
class ImportBatchEngine;
}  // namespace tessary::sources

namespace tessary::batch_import {

inline constexpr std::size_t kMaxReviews = 8;
inline constexpr auto kReviewLifetime = std::chrono::seconds(600);
inline constexpr auto kApplyTimeLimit = std::chrono::seconds(120);
inline constexpr std::size_t kSampleItems = 3;

// One prepared import: what the apply needs, and the live connection object it was made for
// (compared by identity, never by settings).
struct Review {
  std::string connection_id;
  std::string collection;
  std::shared_ptr<const sources::ImportBatch> batch;
  runtime::SteadyTime created{};
  std::shared_ptr<const connections::LiveConnection> connection;
  std::shared_ptr<const sources::ImportBatchEngine> engine;
};

class ReviewStore {
 public:
  using Clock = std::function<runtime::SteadyTime()>;
  explicit ReviewStore(Clock clock = {}) : clock_(std::move(clock)) {}
  runtime::SteadyTime now() const { return clock_ ? clock_() : runtime::steady_now(); }

  using Map = std::map<std::string, std::shared_ptr<const Review>, std::less<>>;
  mutable runtime::PoisonableMutex<Map> reviews;

 private:
  Clock clock_;
};

std::shared_ptr<ReviewStore> new_review_store();

}  // namespace tessary::batch_import
