/*
 * Checks when a Poller runs the reads it is given: a first pass, then a rotation chosen by cycle
 * number, with pauses, resets and stops in between. The reads are mostly fakes made by Trace; they
 * run away from the test's thread and note their name and start time under a mutex. The tests
 * follow progress with wait_initialized(), cycle() or eventually(), and compare the recorded order
 * or times once the poller is stopped or paused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.hpp"
#include "device_common/poller.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_common::Poller;

// What the reads of a plan did, in order, with the time each began.
struct Trace {
  mutable std::mutex mutex;
  std::vector<std::string> reads;
  // times[i] belongs to reads[i]; both are appended under one lock.
  std::vector<Clock::time_point> times;
  Poller::Read read(std::string name, std::chrono::milliseconds takes = 0ms) {
    // Captures a pointer to this Trace, so a test declares the Trace before the Poller to let it
    // outlive the reads. The sleep sits outside the lock, so count() is not held up by a slow
    // read.
    return [this, name, takes](std::stop_token) {
      {
        std::lock_guard lock(mutex);
        reads.push_back(name);
        times.push_back(Clock::now());
      }
      if (takes > 0ms) std::this_thread::sleep_for(takes);
    };
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return reads;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return reads.size();
  }
};

template <typename F>
bool eventually(F condition, std::chrono::seconds within = 10s) {
  const auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Poller, FirstPassThenTheRotationByCycleNumber) {
  Trace trace;
  Poller poller("test::sdo", {1ms, 0ms});
  EXPECT_FALSE(poller.initialized());
  // A rotation entry {n, r, read} runs in the cycles where cycle % n == r: {5, 4} reads in cycles
  // 4, 9, 14.
  poller.start({.identity = trace.read("id"),
                .first_pass = {trace.read("a"), trace.read("b")},
                .rotation = {{1, 0, trace.read("every")}, {2, 1, trace.read("odd")}, {5, 4, trace.read("fifth")}}},
               {});
  ASSERT_TRUE(poller.wait_initialized(10s));
  ASSERT_TRUE(eventually([&] { return poller.cycle() >= 12; }));
  poller.stop();

  const auto reads = trace.snapshot();
  std::vector<std::string> expected{"id", "a", "b"};
  // Adds whole cycles until the list is long enough, then cuts it, because stop() can fall inside
  // a cycle: with 5 reads, c = 1 brings the list to 6 and "odd" is cut off.
  for (unsigned c = 0; expected.size() < reads.size(); ++c) {
    expected.push_back("every");
    if (c % 2 == 1) expected.push_back("odd");
    if (c % 5 == 4) expected.push_back("fifth");
  }
  expected.resize(reads.size());
  EXPECT_EQ(reads, expected);
}

TEST(Poller, CyclesKeepTheRhythmAndSleepAtLeastTheMinimum) {
  Trace trace;
  Poller poller("test::sdo", {30ms, 20ms});
  // A cycle that overruns its period (50 ms > 30 ms) still sleeps 20 ms before the next one.
  poller.start({.identity = {}, .first_pass = {}, .rotation = {{1, 0, trace.read("fast")}, {3, 2, trace.read("slow", 50ms)}}}, {});
  // Eight reads are six "fast" and two "slow" (cycles 2 and 5), enough for one gap behind a slow
  // cycle.
  ASSERT_TRUE(eventually([&] { return trace.count() >= 8; }));
  poller.stop();
  std::lock_guard lock(trace.mutex);
  std::vector<Clock::time_point> starts;
  for (std::size_t i = 0; i < trace.reads.size(); ++i)
    if (trace.reads[i] == "fast") starts.push_back(trace.times[i]);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // cycle i-1 read "slow" when (i-1) mod 3 == 2
    const auto least = (i - 1) % 3 == 2 ? 70ms : 30ms;
    // 70 ms is the 50 ms read plus the 20 ms minimum sleep. Just the lower bound is checked, with
    // 5 ms of slack, since a busy machine can stretch a gap.
    EXPECT_GE(starts[i] - starts[i - 1], least - 5ms) << "cycle " << i;
  }
}

TEST(Poller, ResetRepeatsTheFirstPassAndPauseHoldsCycles) {
  Trace trace;
  Poller poller("test::sdo", {1ms, 1ms});
  poller.start({.identity = trace.read("id"), .first_pass = {}, .rotation = {{1, 0, trace.read("cycle")}}}, {});
  ASSERT_TRUE(poller.wait_initialized(10s));
  {
    // Held until the end of the block: reset() clears the flag meanwhile, but the repeated first
    // pass has to wait for the release.
    auto paused = poller.pause();
    poller.reset();
    const auto before = trace.count();
    std::this_thread::sleep_for(30ms);  // would be many cycles if the lock did not hold them
    EXPECT_EQ(trace.count(), before);
    EXPECT_FALSE(poller.initialized());
  }
  ASSERT_TRUE(poller.wait_initialized(10s));
  poller.stop();
  const auto reads = trace.snapshot();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "id"), 2);
}

TEST(Poller, StopEndsTheSleepAndSkipsTheRestOfTheCycle) {
  Trace trace;
  std::atomic<int> stopped{0};
  std::atomic<bool> started{false};
  auto owner = std::make_unique<Poller>("test::sdo", Poller::Timing{10s, 20ms});
  owner->start({.identity = {},
                 .first_pass = {[&](std::stop_token stop) {
                                  started = true;
                                  // a transfer that a stop request ends
                                  common::sleep_for(std::chrono::hours(1), stop);
                                },
                                trace.read("after")},
                 .rotation = {}},
                [&] { ++stopped; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  const auto begin = Clock::now();
  EXPECT_FALSE(owner->initialized());
  // Destroying the poller in mid-read has to end the hour-long sleep and run the stopped handler
  // before it returns, as the counter is checked right after.
  owner.reset();  // the owner lets go
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(trace.count(), 0u) << "no read starts after the stop request";

  // Stopping during the (10 s) sleep is as quick.
  Poller sleeping("test::sdo", {10s, 20ms});
  sleeping.start({.identity = trace.read("id"), .first_pass = {}, .rotation = {}}, {});
  // After the first pass the poller goes into its 10 s sleep, so the 5 s bound fails a stop that
  // waits it out.
  ASSERT_TRUE(sleeping.wait_initialized(10s));
  const auto begin_sleep = Clock::now();
  sleeping.stop();
  EXPECT_LT(Clock::now() - begin_sleep, 5s);
}

}  // namespace
