/*
 * Exercises a channel with many senders and one receiver: values go in through send and come out
 * through polling, blocking, timed and stoppable receives. Copies of the sender keep it open; once
 * the last one is gone, receives drain what is queued and then report Disconnected. Dropping the
 * receiver instead makes send fail and hand the value back. Short sleeps steer threads towards the
 * intended interleaving, but the expected results don't depend on hitting it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/channel.hpp"

using namespace std::chrono_literals;
using common::RecvError;

TEST(Channel, DeliversInOrderAndReportsEmpty) {
  auto [tx, rx] = common::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DisconnectedOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = common::channel<int>();
  {
    auto copy = tx;
    ASSERT_TRUE(copy.send(1));
    // Moving leaves tx without a hold on the channel, so both remaining senders end with this
    // scope although tx itself is still in view.
    auto moved = std::move(tx);
    ASSERT_TRUE(moved.send(2));
  }
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsAndReturnsValueWhenReceiverDropped) {
  auto [tx, rx] = common::channel<std::string>();
  ASSERT_TRUE(tx.send("kept"));
  EXPECT_TRUE(tx.is_connected());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_connected());
  auto result = tx.send("lost");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "lost");
}

TEST(Channel, RecvUntilTimesOutAtTheDeadline) {
  auto [tx, rx] = common::channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 50ms).error(), RecvError::Timeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 1s);
}

TEST(Channel, BlockedReceiverWakesOnSendAndOnLastSenderGone) {
  auto [tx, rx] = common::channel<int>();
  // The sender moves into the thread's closure; a copy left here would keep the channel open and
  // turn the expected Disconnected into a Timeout.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(7);
    std::this_thread::sleep_for(20ms);
    // tx dropped here: the receiver wakes with Disconnected.
  });
  EXPECT_EQ(rx.recv_for(5s).value(), 7);
  EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Disconnected);
  producer.join();
}

TEST(Channel, StopRequestEndsABlockingRecv) {
  auto [tx, rx] = common::channel<int>();
  // A stop is reported as Timeout, the same error as a deadline, so callers that must tell them
  // apart have to look at the token.
  std::jthread waiter([&rx = rx](std::stop_token stop) { EXPECT_EQ(rx.recv(stop).error(), RecvError::Timeout); });
  std::this_thread::sleep_for(20ms);
  common::request_stop(waiter);
  waiter.join();
}

TEST(Channel, StopRequestEndsAWaitWithADeadlineLongBeforeIt) {
  auto [tx, rx] = common::channel<int>();
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  // Declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    common::request_stop(stop);
  });
  EXPECT_EQ(rx.recv_until(start + 30s, stop.get_token()).error(), RecvError::Timeout);
  // The error alone can't show what ended the wait; finishing far short of the 30 s deadline does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A value waiting, or a closed channel, is still reported after the stop.
  (void)tx.send(3);
  EXPECT_EQ(rx.recv_until(start + 30s, stop.get_token()).value(), 3);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(start + 30s, stop.get_token()).error(), RecvError::Disconnected);
  // Without a stop it times out at the deadline.
  auto [tx2, rx2] = common::channel<int>();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(rx2.recv_until(begin + 30ms, std::stop_token{}).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  constexpr int producers = 8;
  constexpr int per_producer = 20000;
  auto [tx, rx] = common::channel<int>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Values encode their producer: item 5003 of producer 2 is 2 * 20000 + 5003 = 45003, and 45003
    // / 20000 gives 2 back in the receiving loop.
    threads.emplace_back([sender = tx, p] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(sender.send(p * per_producer + i));
    });
  }
  { auto drop = std::move(tx); }
  // Starts at -1 so that producer 0's first value, 0, passes the strict greater-than check.
  std::vector<int> last(producers, -1);
  long count = 0;
  while (true) {
    auto v = rx.recv();
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    const int p = *v / per_producer;
    EXPECT_GT(*v, last[static_cast<std::size_t>(p)]) << "per-producer order broken";
    last[static_cast<std::size_t>(p)] = *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, producers * per_producer);
}

TEST(Channel, ReceiverDroppedWhileProducersRun) {
  auto [tx, rx] = common::channel<int>();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([sender = tx, &failures] {
      for (int i = 0; i < 5000; ++i)
        if (!sender.send(i)) ++failures;
    });
  }
  std::this_thread::sleep_for(1ms);
  { auto drop = std::move(rx); }
  for (auto& t : threads) t.join();
  // tx is still alive here, so the lost connection comes from the receiver's end alone.
  EXPECT_FALSE(tx.is_connected());
  EXPECT_FALSE(tx.send(1));
}
