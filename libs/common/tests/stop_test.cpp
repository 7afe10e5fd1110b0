/*
 * Tests stoppable waits, sleeps and callbacks with real threads. A Place holds the mutex, the
 * wake-up object and the flag; a Waiter runs one wait on it in its own thread and passes the
 * result through a future: true when the flag was set, false when a stop or the deadline ended the
 * wait. Tests of a blocked wait first check briefly that it hasn't ended, then trigger it and
 * allow up to `patience` for the result. A stop meant for a wait already under way goes through
 * common::request_stop; the plain std member is used just where the request comes first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/stop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a wait that misses its wake-up never ends at all.
constexpr auto patience = 60s;

// A mutex, a StopWait and a flag the way an owner holds them.
struct Place {
  std::mutex mutex;
  common::StopWait wake;
  bool done = false;

  // The flag changes under the mutex, so a waiter can't check it, find it false and miss the
  // notification before it sleeps. Notifying after the unlock lets the woken thread take the mutex
  // without waiting for this one.
  void set_done() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_all();
  }
};

// Waits on `place` in a thread of its own; the result arrives through the future.
struct Waiter {
  std::future<bool> result;
  // Destroying a Waiter joins this thread. The jthread's own stop request doesn't end the wait,
  // which listens to the token passed in, so a test has to end the wait through that token, the
  // deadline or the flag before the Waiter goes.
  std::jthread thread;

  Waiter(Place& place, std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::promise<bool> promise;
    result = promise.get_future();
    // The promise is move-only and set_value changes it, hence the move into the closure and the
    // mutable lambda.
    thread = std::jthread([&place, stop = std::move(stop), deadline, promise = std::move(promise)]() mutable {
      std::unique_lock lock(place.mutex);
      const auto done = [&] { return place.done; };
      promise.set_value(deadline ? place.wake.wait_until(lock, stop, *deadline, done)
                                 : place.wake.wait(lock, stop, done));
    });
  }
  [[nodiscard]] bool ended_within(std::chrono::milliseconds limit) const {
    return result.wait_for(limit) == std::future_status::ready;
  }
};

TEST(StopWait, StopRequestedBeforeTheWaitEndsItAtOnce) {
  struct Case {
    const char* name;
    bool with_deadline;
    bool through_our_request;  // a plain std::stop_source::request_stop before the wait is seen too
  };
  for (const Case& c : {Case{"no deadline, ours", false, true}, Case{"deadline, ours", true, true},
                        Case{"no deadline, plain", false, false}, Case{"deadline, plain", true, false}}) {
    SCOPED_TRACE(c.name);
    Place place;
    std::stop_source stop;
    if (c.through_our_request) {
      EXPECT_TRUE(common::request_stop(stop));
      EXPECT_FALSE(common::request_stop(stop));  // only the first call makes the request
    } else {
      stop.request_stop();
    }
    // The one-hour deadline lies far beyond `patience`, so a wait that ends in time was ended by
    // the stop and not by its deadline.
    Waiter waiter(place, stop.get_token(), c.with_deadline ? std::optional(Clock::now() + 1h) : std::nullopt);
    ASSERT_TRUE(waiter.ended_within(patience));
    EXPECT_FALSE(waiter.result.get());
  }
}

TEST(StopWait, StopRequestedDuringTheWaitEndsIt) {
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "deadline" : "no deadline");
    Place place;
    std::stop_source stop;
    Waiter waiter(place, stop.get_token(), with_deadline ? std::optional(Clock::now() + 1h) : std::nullopt);
    EXPECT_FALSE(waiter.ended_within(50ms));  // it does wait
    common::request_stop(stop);
    ASSERT_TRUE(waiter.ended_within(patience));
    EXPECT_FALSE(waiter.result.get());
  }
}

// The stop lands anywhere in the waiter's way into the wait: before its registration, between its
// checks, or while it sleeps. Each time the wait must end.
TEST(StopWait, StopRacingTheStartOfTheWaitIsNeverLost) {
  constexpr int rounds = 300;
  int ended = 0;
  for (int i = 0; i < rounds; ++i) {
    Place place;
    std::stop_source stop;
    Waiter waiter(place, stop.get_token());
    // Rounds 1, 4, 7 and so on give up the processor first, which shifts where the stop lands
    // relative to the waiter's start.
    if (i % 3 == 1) std::this_thread::yield();
    common::request_stop(stop);
    if (!waiter.ended_within(patience)) {
      place.set_done();  // lets the thread end so that the test can report
      break;
    }
    ++ended;
  }
  // The loop breaks at the first wait that misses its stop, so a lower count also tells which
  // round that was.
  EXPECT_EQ(ended, rounds);
}

TEST(StopWait, DeadlineEndsTheWaitWithoutAStop) {
  Place place;
  std::stop_source stop;
  const auto start = Clock::now();
  // The deadline counts from `start`, taken before the thread exists, so thread start-up can't
  // make the elapsed time below fall short of 50 ms.
  Waiter waiter(place, stop.get_token(), start + 50ms);
  ASSERT_TRUE(waiter.ended_within(patience));
  EXPECT_FALSE(waiter.result.get());
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(stop.stop_requested());
}

TEST(StopWait, NotifyWithTheConditionMetEndsTheWait) {
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "stop token" : "empty token");
    Place place;
    std::stop_source stop;
    // A default-constructed token has no stop state and can't be stopped, so that case covers a
    // wait that the flag or the deadline alone can end.
    Waiter waiter(place, with_token ? stop.get_token() : std::stop_token{}, Clock::now() + 1h);
    EXPECT_FALSE(waiter.ended_within(50ms));
    place.wake.notify_all();  // the condition is not met yet: the wait goes on
    EXPECT_FALSE(waiter.ended_within(50ms));
    place.set_done();
    ASSERT_TRUE(waiter.ended_within(patience));
    EXPECT_TRUE(waiter.result.get());
  }
}

TEST(StopWait, ConditionMetWinsOverAStop) {
  Place place;
  place.done = true;
  std::stop_source stop;
  common::request_stop(stop);
  std::unique_lock lock(place.mutex);
  // Runs on the test's own thread: with the flag already set the wait has to return without
  // blocking. The true result shows that the condition takes precedence over the stop, and the
  // caller holds the lock again afterwards.
  EXPECT_TRUE(place.wake.wait(lock, stop.get_token(), [&] { return place.done; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(StopWait, StopOfAnotherTokenLeavesTheWaitAlone) {
  Place place;
  std::stop_source first;
  std::stop_source second;
  // Both waits share one mutex and one wake-up object, so the token alone decides which of them
  // ends; the other must go on even if it is woken.
  Waiter one(place, first.get_token());
  Waiter two(place, second.get_token());
  common::request_stop(first);
  ASSERT_TRUE(one.ended_within(patience));
  EXPECT_FALSE(one.result.get());
  EXPECT_FALSE(two.ended_within(50ms));
  common::request_stop(second);
  ASSERT_TRUE(two.ended_within(patience));
  EXPECT_FALSE(two.result.get());
}

TEST(StopWait, RequestThroughTheThreadEndsAWaitOnItsOwnToken) {
  Place place;
  std::promise<bool> promise;
  auto result = promise.get_future();
  // The wait uses the token that the jthread passes in, which the overload of request_stop taking
  // a thread reaches. The promise is captured by reference and declared earlier, so it outlives
  // the thread.
  std::jthread thread([&place, &promise](std::stop_token stop) {
    std::unique_lock lock(place.mutex);
    promise.set_value(place.wake.wait(lock, stop, [&] { return place.done; }));
  });
  EXPECT_NE(result.wait_for(50ms), std::future_status::ready);
  EXPECT_TRUE(common::request_stop(thread));
  ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST(StopSleep, SleepsItsTimeOrEndsOnAStop) {
  std::stop_source stop;
  const auto start = Clock::now();
  // True means the full time was slept, false that a stop cut it short.
  EXPECT_TRUE(common::sleep_for(30ms, stop.get_token()));
  EXPECT_GE(Clock::now() - start, 30ms);

  auto slept = std::async(std::launch::async, [&] { return common::sleep_for(1h, stop.get_token()); });
  EXPECT_NE(slept.wait_for(50ms), std::future_status::ready);
  common::request_stop(stop);
  ASSERT_EQ(slept.wait_for(patience), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  // The deadline is an hour away, so the call returns promptly just because it sees the earlier
  // request.
  EXPECT_FALSE(common::sleep_until(Clock::now() + 1h, stop.get_token()));  // requested before
}

TEST(StopCallback, RunsOnceOnTheRequestingThreadOrAtOnceWhenRequestedBefore) {
  std::stop_source stop;
  std::vector<std::thread::id> runs;
  {
    common::StopCallback callback(stop.get_token(), [&] { runs.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(runs.empty());
    std::thread requester([&] { common::request_stop(stop); });
    // Read before join, since a joined std::thread reports the empty id. The join also orders the
    // callback's write to `runs` before the reads here, so no lock is needed.
    const auto requester_id = requester.get_id();
    requester.join();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0], requester_id);
    common::request_stop(stop);
    EXPECT_EQ(runs.size(), 1U);
  }
  // Registering on a token already stopped runs the action inside the constructor, on this thread.
  common::StopCallback late(stop.get_token(), [&] { runs.push_back(std::this_thread::get_id()); });
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[1], std::this_thread::get_id());

  // Destroyed before any request: never runs.
  std::stop_source other;
  { common::StopCallback gone(other.get_token(), [&] { runs.push_back({}); }); }
  common::request_stop(other);
  EXPECT_EQ(runs.size(), 2U);
}

TEST(StopCallback, DestructorWaitsForTheActionRunningOnAnotherThread) {
  std::stop_source stop;
  std::promise<void> started;
  std::promise<void> go_on;
  auto go_on_future = go_on.get_future();
  std::atomic<bool> finished{false};
  // Held by pointer so that another thread can destroy it at a chosen moment, while the action is
  // still blocked.
  auto callback = std::make_unique<common::StopCallback>(stop.get_token(), [&] {
    started.set_value();
    go_on_future.wait();
    finished.store(true);
  });
  std::jthread requester([&] { common::request_stop(stop); });
  // Destruction must not begin until the action is running; otherwise the callback could be
  // removed before it ran and there would be nothing to wait for.
  started.get_future().wait();
  auto destroyed = std::async(std::launch::async, [&] {
    callback.reset();
    return finished.load();
  });
  // The action is held at go_on_future, so the destructor must still be blocked here; go_on then
  // releases the action first and the destructor after it.
  EXPECT_NE(destroyed.wait_for(50ms), std::future_status::ready);
  go_on.set_value();
  ASSERT_EQ(destroyed.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());  // the action had ended when the destructor returned
}

// A stop that an action requests in turn (a forwarded stop) wakes the waits of that token too.
TEST(StopCallback, ActionMayRequestAnotherStop) {
  Place place;
  std::stop_source outer;
  std::stop_source inner;
  common::StopCallback forward(outer.get_token(), [&] { common::request_stop(inner); });
  Waiter waiter(place, inner.get_token());
  EXPECT_FALSE(waiter.ended_within(50ms));
  // The request runs `forward` on this thread, which in turn stops `inner`, the token the waiter
  // listens to. A request that held a lock while running actions could deadlock on this nested
  // call.
  common::request_stop(outer);
  ASSERT_TRUE(waiter.ended_within(patience));
  EXPECT_FALSE(waiter.result.get());
}

}  // namespace
