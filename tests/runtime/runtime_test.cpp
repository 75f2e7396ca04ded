#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/invariant.hpp"
#include "runtime/process_memory.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
namespace rt = tessary::runtime;

namespace {

// A step that waits until released (or a long time), so races can be decided by other branches.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    for (int i = 0; i < 5000 && !open.load(); ++i) std::this_thread::sleep_for(1ms);
  }
};

}  // namespace

TEST(CancelSignal, SetWakesWaitersAndIsNeverReset) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  EXPECT_FALSE(watcher.is_cancelled());
  std::thread t([&] { EXPECT_EQ(watcher.wait_changed(), rt::CancelWait::kChanged); });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(trigger.fire());
  t.join();
  EXPECT_TRUE(watcher.is_cancelled());
  EXPECT_TRUE(trigger.fire());
  EXPECT_TRUE(watcher.is_cancelled());
}

TEST(CancelSignal, ReleasedTriggerClosesForRaceWaitButNotForCancelledWait) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  trigger.release();
  EXPECT_TRUE(watcher.is_closed());
  EXPECT_FALSE(watcher.is_cancelled());
  EXPECT_EQ(watcher.wait_changed(rt::deadline_after(50ms)), rt::CancelWait::kClosed);
  // The owner going away never counts as a cancellation for this wait.
  EXPECT_FALSE(watcher.wait_cancelled(rt::deadline_after(20ms)));
}

TEST(CancelSignal, FireWithoutWatcherDoesNothing) {
  auto pair = rt::make_cancel_signal();
  rt::CancelTrigger trigger = std::move(pair.trigger);
  { rt::CancelWatcher gone = std::move(pair.watcher); }
  EXPECT_FALSE(trigger.fire());
}

TEST(CancelSignal, CallbacksRunExactlyOnceBeforeOrAfterFiring) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  std::atomic<int> before{0}, after{0};
  auto sub = watcher.on_cancel([&] { ++before; });
  std::vector<std::thread> firers;
  for (int i = 0; i < 8; ++i) firers.emplace_back([&] { trigger.fire(); });
  for (auto& t : firers) t.join();
  auto sub2 = watcher.on_cancel([&] { ++after; });
  trigger.fire();
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(after.load(), 1);
}

TEST(CancelSignal, CallbacksUnderConcurrencyManyTimes) {
  for (int round = 0; round < 300; ++round) {
    auto [trigger, watcher] = rt::make_cancel_signal();
    std::atomic<int> runs{0};
    std::thread subscriber([&, w = watcher] {
      auto s = w.on_cancel([&] { ++runs; });
      std::this_thread::yield();
    });
    std::thread firer([&] { trigger.fire(); });
    subscriber.join();
    firer.join();
    EXPECT_LE(runs.load(), 1);
  }
}

TEST(CancelSignal, CallbackUnsubscribingWhileAReleaseRunsCallbacksDoesNotWaitForItself) {
  // A fire runs the callback on one thread; while it runs, the last trigger's release runs it
  // on another. The first run drops its own subscription, which must not wait for its own run.
  auto [trigger, watcher] = rt::make_cancel_signal();
  std::atomic<bool> first_in{false}, second_in{false}, dropped{false};
  std::atomic<bool> second_saw_drop{false};
  std::thread::id firing;
  rt::CancelSubscription sub;
  sub = watcher.on_change([&] {
    if (std::this_thread::get_id() == firing) {
      first_in = true;
      for (int i = 0; i < 2000 && !second_in; ++i) std::this_thread::sleep_for(1ms);
      sub.reset();
      dropped = true;
    } else {
      second_in = true;
      for (int i = 0; i < 2000 && !dropped; ++i) std::this_thread::sleep_for(1ms);
      second_saw_drop = dropped.load();
    }
  });
  std::thread a([&] {
    firing = std::this_thread::get_id();
    trigger.fire();
  });
  while (!first_in) std::this_thread::sleep_for(1ms);
  std::thread b([&] { trigger.release(); });
  a.join();
  b.join();
  EXPECT_TRUE(second_saw_drop);
}

TEST(Race, DeadlineZeroTimesOut) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  auto gate = std::make_shared<Gate>();
  std::atomic<int> abandoned{0};
  auto out = rt::race([gate] { gate->wait(); return 1; }, &watcher, rt::steady_now(),
                      [&] { ++abandoned; gate->open = true; });
  EXPECT_EQ(out.end, rt::RaceEnd::kTimedOut);
  EXPECT_EQ(abandoned.load(), 1);
}

TEST(Race, SignalSetBeforeStartCancels) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  trigger.fire();
  auto gate = std::make_shared<Gate>();
  auto out = rt::race([gate] { gate->wait(); return 1; }, &watcher, rt::deadline_after(5s),
                      [gate] { gate->open = true; });
  EXPECT_EQ(out.end, rt::RaceEnd::kCancelled);
  EXPECT_FALSE(out.closed);
}

TEST(Race, CancelAfterStepStarted) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  auto gate = std::make_shared<Gate>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    trigger.fire();
  });
  // The step alone would run for 5 seconds and then win: a cancelled outcome shows that the
  // signal ended the race, however slowly the machine runs.
  auto out = rt::race([gate] { gate->wait(); return 1; }, &watcher, rt::SteadyTime::max(),
                      [gate] { gate->open = true; });
  canceller.join();
  EXPECT_EQ(out.end, rt::RaceEnd::kCancelled);
}

TEST(Race, DroppedTriggerCancelsAsClosed) {
  auto pair = rt::make_cancel_signal();
  rt::CancelWatcher watcher = pair.watcher;
  auto gate = std::make_shared<Gate>();
  std::thread dropper([t = std::move(pair.trigger)]() mutable {
    std::this_thread::sleep_for(10ms);
    t.release();
  });
  auto out = rt::race([gate] { gate->wait(); return 1; }, &watcher, rt::deadline_after(5s),
                      [gate] { gate->open = true; });
  dropper.join();
  EXPECT_EQ(out.end, rt::RaceEnd::kCancelled);
  EXPECT_TRUE(out.closed);
}

TEST(Race, EarlyFailureFinishesNotTimesOut) {
  auto [trigger, watcher] = rt::make_cancel_signal();
  auto out = rt::race([]() -> tessary::Result<int> { return tessary::fail("Login denied."); },
                      &watcher, rt::deadline_after(5s));
  ASSERT_EQ(out.end, rt::RaceEnd::kFinished);
  ASSERT_TRUE(out.value.has_value());
  EXPECT_EQ(out.value->error(), "Login denied.");
}

TEST(Race, ThrowingStepIsReported) {
  auto out = rt::race([]() -> int { throw std::runtime_error("x"); }, nullptr, rt::deadline_after(5s));
  EXPECT_EQ(out.end, rt::RaceEnd::kFinished);
  EXPECT_TRUE(out.threw);
}

TEST(Race, StepFinishingAtTheDeadlineWins) {
  // The deadline is only looked at while the step is still running: a step that has finished
  // by the time the race looks wins even when the deadline has passed too.
  int finished = 0;
  for (int i = 0; i < 50; ++i) {
    auto out = rt::race([] { return 7; }, nullptr, rt::deadline_after(2ms));
    if (out.end == rt::RaceEnd::kFinished) ++finished;
  }
  EXPECT_GT(finished, 0);
}

TEST(Race, StepAndPassedDeadlineSeenTogetherGiveTheStep) {
  // Once the race waits (a minute of real time), the step moves the clock far past the deadline
  // and returns, so the race's next look sees both: the finished step must win.
  for (int i = 0; i < 3; ++i) {
    const rt::SteadyTime deadline = rt::deadline_after(std::chrono::minutes(1));
    auto out = rt::race(
        [] {
          std::this_thread::sleep_for(200ms);
          rt::test_clock::set_speed(1e9);
          std::this_thread::sleep_for(2ms);
          return 7;
        },
        nullptr, deadline);
    const bool deadline_passed = rt::steady_now() >= deadline;
    rt::test_clock::set_speed(1);
    EXPECT_TRUE(deadline_passed);
    ASSERT_EQ(out.end, rt::RaceEnd::kFinished);
    EXPECT_EQ(out.value, 7);
  }
}

TEST(Race, BothReadyEitherMayWin) {
  int finished = 0, cancelled = 0;
  for (int i = 0; i < 400 && (finished == 0 || cancelled == 0); ++i) {
    auto [trigger, watcher] = rt::make_cancel_signal();
    std::atomic<bool> ran{false};
    // The step sets the signal itself, so both branches are ready when the race next looks.
    auto out = rt::race([&, t = &trigger] { t->fire(); ran = true; return 1; }, &watcher,
                        rt::deadline_after(5s));
    if (out.end == rt::RaceEnd::kFinished) ++finished;
    if (out.end == rt::RaceEnd::kCancelled) ++cancelled;
    while (!ran) std::this_thread::yield();
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(cancelled, 0);
}

TEST(Race, AbandonedStepKeepsItsResourcesUntilItReturns) {
  auto resource = std::make_shared<int>(42);
  std::weak_ptr<int> weak = resource;
  auto gate = std::make_shared<Gate>();
  auto out = rt::race([gate, r = std::move(resource)] { gate->wait(); return *r; }, nullptr,
                      rt::steady_now());
  EXPECT_EQ(out.end, rt::RaceEnd::kTimedOut);
  EXPECT_FALSE(weak.expired());
  gate->open = true;
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

TEST(Race, FastClockRunsMinutesInMilliseconds) {
  rt::test_clock::set_speed(10000);
  auto gate = std::make_shared<Gate>();
  // A minute of the clock is 6 ms of real time; the step alone would finish after 5 seconds, so
  // a timed-out outcome shows that the fast clock decided.
  auto out = rt::race([gate] { gate->wait(); return 1; }, nullptr,
                      rt::deadline_after(std::chrono::minutes(1)), [gate] { gate->open = true; });
  rt::test_clock::set_speed(1);
  EXPECT_EQ(out.end, rt::RaceEnd::kTimedOut);
}

// A jump of the clock passes a deadline at once: waits computed afterwards are due now, and the
// clock never runs backwards.
TEST(Race, AdvancedClockPassesADeadlineAtOnce) {
  const auto deadline = rt::deadline_after(std::chrono::minutes(1));
  const auto before = rt::steady_now();
  rt::test_clock::advance(std::chrono::minutes(2));
  EXPECT_GE(rt::steady_now() - before, std::chrono::minutes(2));
  EXPECT_LE(rt::real_instant(deadline), rt::SteadyClock::now());
  const auto after = rt::steady_now();
  rt::test_clock::advance(-std::chrono::minutes(5));
  EXPECT_GE(rt::steady_now(), after);
  auto gate = std::make_shared<Gate>();
  auto out = rt::race([gate] { gate->wait(); return 1; }, nullptr, deadline, [gate] { gate->open = true; });
  EXPECT_EQ(out.end, rt::RaceEnd::kTimedOut);
}

TEST(RunBlocking, ThrowingStepGivesTheAreaSentence) {
  auto r = rt::run_blocking("Workspace", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Workspace task interrupted.");
  auto ok = rt::run_blocking("Workspace", [] { return tessary::Result<int>(5); });
  EXPECT_EQ(ok.value(), 5);
}

TEST(Semaphore, OneAndTwoPermitUses) {
  rt::Semaphore one(1), two(2);
  auto a = one.try_acquire();
  ASSERT_TRUE(a);
  EXPECT_FALSE(one.try_acquire());
  auto b = two.try_acquire(), c = two.try_acquire();
  EXPECT_TRUE(b && c);
  EXPECT_FALSE(two.try_acquire());
  // A permit released from another thread frees the waiting acquirer.
  std::thread t([p = std::move(*a)]() mutable {
    std::this_thread::sleep_for(10ms);
    p.release();
  });
  auto waited = one.acquire_until(rt::deadline_after(5s));
  EXPECT_TRUE(waited.has_value());
  t.join();
  EXPECT_FALSE(one.acquire_until(rt::deadline_after(10ms)).has_value());
}

TEST(PoisonableMutex, ThrowingHolderPoisonsForLaterLockers) {
  rt::PoisonableMutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  try {
    auto g = m.lock();
    (*g)->push_back(2);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock().has_value());
}

TEST(SettingsGate, ChangeRefusedWhilePermitHeldAndWorkRefusedDuringChange) {
  rt::SettingsGate gate;
  auto shared = gate.try_shared();
  ASSERT_TRUE(shared);
  auto second = gate.try_shared();
  EXPECT_TRUE(second);
  EXPECT_FALSE(gate.try_exclusive());
  shared->release();
  EXPECT_FALSE(gate.try_exclusive());
  // Released from another thread.
  std::thread([p = std::move(*second)]() mutable { p.release(); }).join();
  auto exclusive = gate.try_exclusive();
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(gate.try_shared());
  EXPECT_FALSE(gate.try_exclusive());
  exclusive->release();
  EXPECT_TRUE(gate.try_shared());
}

TEST(SettingsGate, ConcurrentPermitsNeverOverlapAChange) {
  rt::SettingsGate gate;
  std::atomic<int> shared_in{0};
  std::atomic<bool> exclusive_in{false}, bad{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < 3000; ++n) {
        if (i == 0) {
          if (auto p = gate.try_exclusive()) {
            exclusive_in = true;
            if (shared_in.load() != 0) bad = true;
            exclusive_in = false;
          }
        } else if (auto p = gate.try_shared()) {
          ++shared_in;
          if (exclusive_in.load()) bad = true;
          --shared_in;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
}

TEST(ThreadPool, ShutdownJoinsAndRefusesNewTasks) {
  rt::ThreadPool pool("test", 4, 50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool.spawn([&] { ++ran; std::this_thread::sleep_for(1ms); });
  for (int i = 0; i < 2000 && ran.load() < 20; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 20);
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.spawn([] {}));
}

namespace {

// A starter that fails the first `failures` thread creations, then starts threads as usual.
rt::ThreadPool::ThreadStarter failing_starter(std::shared_ptr<std::atomic<int>> failures) {
  return [failures](const std::string&, std::function<void()> body) {
    if (failures->fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  };
}

// Polls `done` for up to a minute of real time (a loaded machine may be slow, never this slow).
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

}  // namespace

TEST(ThreadPool, FailedThreadCreationIsNotCountedAndItsWaitersAreTold) {
  auto failures = std::make_shared<std::atomic<int>>(1000);
  rt::ThreadPool pool("test", 4, 50ms, failing_starter(failures));
  std::atomic<bool> ran{false};
  // No thread can be made: the task is handed back unrun and nothing stays counted.
  EXPECT_FALSE(pool.spawn([&] { ran = true; }));
  EXPECT_EQ(pool.thread_count(), 0u);
  // Work that waits for the pool learns it at once instead of waiting forever.
  auto r = rt::run_blocking("History", [] { return 1; }, pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "History task interrupted.");
  auto raced = rt::race([] { return 1; }, nullptr, rt::SteadyTime::max(), {}, pool);
  EXPECT_EQ(raced.end, rt::RaceEnd::kFinished);
  EXPECT_TRUE(raced.threw);
  // Shutdown does not wait for a thread that never existed.
  EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, FailedCreationBesideALiveThreadLeavesTheTaskToThatThread) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  rt::ThreadPool pool("test", 4, 10s, failing_starter(failures));
  Gate gate;
  std::atomic<bool> first_in{false}, second_ran{false};
  ASSERT_TRUE(pool.spawn([&] { first_in = true; gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return first_in.load(); }));
  failures->store(1);  // the next creation fails while one thread lives
  EXPECT_TRUE(pool.spawn([&] { second_ran = true; }));
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.open = true;
  EXPECT_TRUE(eventually([&] { return second_ran.load(); }));
  EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 30s));
}

TEST(ThreadPool, ShutdownEndsQueuedTasksAsInterrupted) {
  rt::ThreadPool pool("test", 1, 10s);
  Gate gate;
  std::atomic<bool> busy{false};
  ASSERT_TRUE(pool.spawn([&] { busy = true; gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  // Both wait behind the busy thread, queued.
  std::optional<tessary::Result<int>> blocking;
  std::optional<rt::RaceOutcome<int>> raced;
  std::thread waiter([&] { blocking = rt::run_blocking("Vault", [] { return 1; }, pool); });
  std::thread racer([&] { raced = rt::race([] { return 2; }, nullptr, rt::SteadyTime::max(), {}, pool); });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // Let both queue first: the pool holds one busy thread, so they cannot run.
    std::this_thread::sleep_for(50ms);
    pool.stop();
    stopped = true;
  });
  waiter.join();
  racer.join();
  stopper.join();
  ASSERT_TRUE(blocking.has_value());
  // Either dropped while queued, or refused because the pool had already stopped: interrupted.
  ASSERT_FALSE(blocking->has_value());
  EXPECT_EQ(blocking->error(), "Vault task interrupted.");
  ASSERT_TRUE(raced.has_value());
  EXPECT_EQ(raced->end, rt::RaceEnd::kFinished);
  EXPECT_TRUE(raced->threw);
  // The running task is still waited for; with a deadline the wait gives up.
  EXPECT_FALSE(pool.join(std::chrono::steady_clock::now() + 20ms));
  gate.open = true;
  EXPECT_TRUE(pool.join(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Asking for a buffer's pages leaves its contents as they were and, where the kernel can do it,
// leaves every whole page of the range in place, whichever of them were there before: none, some
// scattered across several checked parts, or all.
TEST(ProcessMemory, PopulatingABufferKeepsItsBytesAndFaultsInEveryPage) {
  constexpr size_t kPage = 4096;
  constexpr size_t kPages = 1300;  // more than two parts of the residency check
  // Probe whether this kernel fills pages on request at all.
  void* probe = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool kernel_populates = ::madvise(probe, kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
  ::munmap(probe, kPage);
  for (const size_t stride : {size_t{0}, size_t{1}, size_t{3}, size_t{700}, size_t{1299}}) {
    auto* base = static_cast<unsigned char*>(
        ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Pages written before (every stride-th one) hold a mark; the others are still missing.
    if (stride != 0) {
      for (size_t p = 0; p < kPages; p += stride) base[p * kPage + 7] = static_cast<unsigned char>(p % 251 + 1);
    }
    // An unaligned range: its partial first and last pages are left to fault in as written.
    rt::populate_for_writing(base + 100, kPages * kPage - 200);
    std::vector<unsigned char> resident(kPages);
    ASSERT_EQ(::mincore(base, kPages * kPage, resident.data()), 0);
    for (size_t p = 0; p < kPages; ++p) {
      const bool marked = stride != 0 && p % stride == 0;
      EXPECT_EQ(base[p * kPage + 7], marked ? static_cast<unsigned char>(p % 251 + 1) : 0) << "page " << p;
      if (kernel_populates && p != 0 && p != kPages - 1) {
        EXPECT_TRUE(resident[p] & 1) << "stride " << stride << ", page " << p;
      }
    }
    ::munmap(base, kPages * kPage);
  }
}

// A kept promise is its own value in every build; a broken one stops a debug build loudly and
// is the plain test of its condition in a release build, so the handling branch runs.
TEST(Invariant, KeptPromisesPassBrokenOnesStopDebugBuilds) {
  int handled = 0;
  if (ALWAYS(1 + 1 == 2)) ++handled;
  if (!NEVER(1 + 1 == 3)) ++handled;
  EXPECT_EQ(handled, 2);
#ifdef NDEBUG
  EXPECT_FALSE(ALWAYS(1 + 1 == 3));
  EXPECT_TRUE(NEVER(1 + 1 == 2));
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)ALWAYS(1 + 1 == 3), "invariant failed: ALWAYS\\(1 \\+ 1 == 3\\)");
  EXPECT_DEATH((void)NEVER(1 + 1 == 2), "invariant failed: NEVER\\(1 \\+ 1 == 2\\)");
#endif
}
