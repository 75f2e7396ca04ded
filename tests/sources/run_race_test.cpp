#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sources/run_race.hpp"
#include "sources/session_support.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace tessary::sources;

namespace {

// A job that blocks until its abandon action lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> abandoned{0};
  void release() {
    abandoned.fetch_add(1);
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

}  // namespace

TEST(StatementRace, LostRaceAbandonsTheJobOnceAndTellsTheStopInTheRunsMode) {
  struct Case {
    const char* mode;
    bool cancelled;
    uint64_t timeout_secs;
    StopKind kind;
    const char* sentence;
  } cases[] = {
      {"read", true, 60, StopKind::kCancelled, "Query cancelled. No changes were kept."},
      {"commit", true, 60, StopKind::kCancelled,
       "Query cancelled. Verify the outcome if commit was in progress before retrying."},
      {"rollback", false, 0, StopKind::kTimedOut,
       "Query stopped after 0 seconds (Settings \u203a Query time limit). No changes were kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.cancelled ? " cancelled" : " timed out"));
    auto pair = runtime::make_cancel_signal();
    if (c.cancelled) pair.trigger.fire();
    wire::ConnectionInput input;
    StatementRun run{"SELECT 1", *wire::parse_statement_mode(c.mode), pair.watcher, nullptr, input};
    run.timeout_secs = c.timeout_secs;
    auto gate = std::make_shared<Gate>();
    RunOutcome out = race_statement_job(
        run,
        [gate]() -> Result<wire::QueryResult> {
          gate->wait();
          return wire::QueryResult{};
        },
        [gate] { gate->release(); }, "Test task interrupted.");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(gate->abandoned.load(), 1);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().sentence, c.sentence);
  }
}

TEST(StatementRace, FinishedJobAnswersItsOwnOutcome) {
  auto pair = runtime::make_cancel_signal();
  wire::ConnectionInput input;
  StatementRun run{"SELECT 1", wire::StatementMode::kRead, pair.watcher, nullptr, input};
  int abandoned = 0;
  auto abandon = [&abandoned] { ++abandoned; };

  wire::QueryResult rows;
  rows.returned_rows = 3;
  auto ok = race_statement_job(run, [rows]() -> Result<wire::QueryResult> { return rows; }, abandon, "X interrupted.");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->returned_rows, 3u);

  auto failed = race_statement_job(
      run, []() -> Result<wire::QueryResult> { return fail("Engine said no."); }, abandon, "X interrupted.");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StopKind::kFailed);
  EXPECT_EQ(failed.error().sentence, "Engine said no.");

  // A job that answers a RunOutcome keeps its own kind.
  auto unknown = race_statement_job(
      run, []() -> RunOutcome { return std::unexpected(stop(StopKind::kOutcomeUnknown, "Verify.")); },
      abandon, "X interrupted.");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, StopKind::kOutcomeUnknown);
  EXPECT_EQ(unknown.error().sentence, "Verify.");

  auto threw = race_statement_job(
      run, []() -> RunOutcome { throw std::runtime_error("boom"); }, abandon, "X interrupted.");
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().kind, StopKind::kInterrupted);
  EXPECT_EQ(threw.error().sentence, "X interrupted.");

  EXPECT_EQ(abandoned, 0);
}

// A statement that takes the slot's lock after a drop whose emptying still waits for the
// statement being ended must meet a dropped session, never the connection that was killed.
TEST(SessionSlot, ADropIsSeenAtOnceThoughTheConnectionLeavesOnlyWhenTheHolderLetsGo) {
  auto slot = std::make_shared<SessionSlot<int>>();
  slot->connection.emplace(7);
  ASSERT_NE(slot->usable(), nullptr);

  std::unique_lock holder(slot->mu);  // the statement a kill is ending
  drop_when_free(slot);
  EXPECT_EQ(slot->usable(), nullptr);
  EXPECT_TRUE(slot->connection.has_value());  // still held: the holder may be reading it
  holder.unlock();

  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(slot->mu);
      if (!slot->connection) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(slot->mu);
  EXPECT_FALSE(slot->connection.has_value());

  auto free_slot = std::make_shared<SessionSlot<int>>();
  free_slot->connection.emplace(1);
  drop_when_free(free_slot);
  EXPECT_FALSE(free_slot->connection.has_value());  // nobody held it: emptied at once
  EXPECT_EQ(free_slot->usable(), nullptr);
}
