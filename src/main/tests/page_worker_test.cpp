/*
 * Runs the page worker with small jobs that record what they saw on a shared board and wait at its
 * gate, so that a test decides when a job is under way and when it may end. The usual order is to
 * post, wait until a job has started, act on the worker, and then collect the outcomes by polling
 * as a page would. Generous time limits keep a broken worker from hanging the tests. The last test
 * uses no thread and plays the worker's side itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.hpp"
#include "logging/log.hpp"
#include "main/page_worker.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_client::TransferControl;
using peltagui::PageWorker;
using Worker = PageWorker<int, std::string>;

constexpr const char* target = "peltagui::test::worker";

// What the jobs of a test saw, and a gate that holds a job until the test opens it.
struct Board {
  // Guards the fields below, which the worker's thread and the test both use. Jobs hold the board
  // through a shared_ptr, so it lives as long as either side needs it.
  std::mutex mutex;
  common::StopWait changed;
  std::vector<int> started;
  bool open = false;
  bool stop_seen = false;

  void start(int request) {
    std::lock_guard lock(mutex);
    started.push_back(request);
    changed.notify_all();
  }
  // Waits until the gate opens or the transfer is stopped; gives false when stopped.
  bool pass(const TransferControl& control) {
    std::unique_lock lock(mutex);
    const bool opened = changed.wait(lock, control.stop, [&] { return open; });
    if (!opened) stop_seen = true;
    return opened;
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    // The gate is not closed again, so later jobs pass without waiting.
    open = true;
    changed.notify_all();
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    // The empty stop token can never be stopped: only enough started jobs or the ten seconds end
    // this wait.
    return changed.wait_for(lock, std::stop_token{}, 10s, [&] { return started.size() >= count; });
  }
};

// Takes outcomes frame by frame, as a page does, until `count` have come (or ten seconds).
std::vector<Worker::Outcome> take(Worker& worker, std::size_t count) {
  std::vector<Worker::Outcome> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Two levels of result: the outer one says whether an outcome was ready, the inner one whether
    // the job returned or threw. The inner one is stored unopened, so failed jobs count too.
    if (auto outcome = worker.try_take()) {
      got.push_back(std::move(*outcome));
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  // May hold fewer than `count` after the deadline, so callers check the size before they index.
  return got;
}

TEST(PageWorker, RunsRequestsInOrderAndCountsEachRunOfWork) {
  auto board = std::make_shared<Board>();
  Worker worker(target, [board](const int& request, const TransferControl& control) {
    board->start(request);
    if (!board->pass(control)) return std::string("stopped");
    return std::to_string(request * 2);
  });
  EXPECT_FALSE(worker.busy());
  for (int r : {1, 2, 3}) ASSERT_TRUE(worker.post(r));
  // From here the first job is at or near the closed gate and cannot finish, which makes the Empty
  // result and the counts below certain.
  ASSERT_TRUE(board->wait_started(1));
  EXPECT_TRUE(worker.busy());
  EXPECT_EQ(worker.try_take().error(), common::RecvError::Empty) << "the first request is held at the gate";
  auto progress = worker.progress();
  EXPECT_EQ(progress.requests_done, 0u);
  EXPECT_EQ(progress.requests_total, 3u);

  board->open_gate();
  const auto got = take(worker, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], "2");
  EXPECT_EQ(*got[1], "4");
  EXPECT_EQ(*got[2], "6");
  EXPECT_FALSE(worker.busy());
  EXPECT_EQ(worker.progress().requests_done, 3u);
  // Three of three requests taken: 3 / 3 = 1.
  EXPECT_FLOAT_EQ(worker.progress().fraction(), 1.0f);

  // A new run after the worker went idle counts from zero.
  ASSERT_TRUE(worker.post(4));
  // The post found three posted and three taken, so it set both counts to zero before adding this
  // request.
  EXPECT_EQ(worker.progress().requests_total, 1u);
  // Holds even if the job has already finished, because an outcome counts as done only when
  // try_take hands it over.
  EXPECT_EQ(worker.progress().requests_done, 0u);
  ASSERT_EQ(take(worker, 1).size(), 1u);
}

TEST(PageWorker, DestroyingItStopsTheJobUnderWayAndDropsTheQueue) {
  auto board = std::make_shared<Board>();
  auto worker = std::make_unique<Worker>(target, [board](const int& request, const TransferControl& control) {
    board->start(request);
    (void)board->pass(control);  // the gate never opens: only a stop ends this job
    return std::string();
  });
  for (int r : {1, 2, 3}) ASSERT_TRUE(worker->post(r));
  // Without this wait the stop could come before the first job began, and `started` would be
  // empty.
  ASSERT_TRUE(board->wait_started(1));
  const auto start = std::chrono::steady_clock::now();
  worker.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread has been joined by now, so the board is read without its mutex.
  EXPECT_TRUE(board->stop_seen) << "the job got the stop through its transfer control";
  EXPECT_EQ(board->started, std::vector<int>{1}) << "queued requests never run";
  EXPECT_EQ(board.use_count(), 1) << "the job, and what it held, went with the thread";
}

// "Cancel": the job under way and the queued ones end with their stop seen, one outcome each, and
// the worker goes on with what is posted afterwards.
TEST(PageWorker, CancelEndsTheJobUnderWayAndTheQueuedOnesAndTheWorkerGoesOn) {
  auto board = std::make_shared<Board>();
  // The returned text tells which way the job went: stopped before it began, stopped at the gate,
  // or let through.
  Worker worker(target, [board](const int& request, const TransferControl& control) {
    // Checked before the job says it started, so the test's cancel comes after this check.
    const bool stopped_before = control.stop.stop_requested();
    board->start(request);
    if (stopped_before) return std::string("cancelled before it began");
    return board->pass(control) ? std::to_string(request) : std::string("stopped");
  });
  for (int r : {1, 2, 3}) ASSERT_TRUE(worker.post(r));
  ASSERT_TRUE(board->wait_started(1));
  // Three requests have been posted, so numbers up to 3 are cancelled: the first is stopped at the
  // gate, while 2 and 3 start with their stop already requested.
  worker.cancel();
  const auto got = take(worker, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], "stopped");
  EXPECT_EQ(*got[1], "cancelled before it began");
  EXPECT_EQ(*got[2], "cancelled before it began");
  EXPECT_FALSE(worker.busy());

  board->open_gate();
  // This is number 4, above the cancelled 3, so its stop is not requested.
  ASSERT_TRUE(worker.post(4));
  const auto after = take(worker, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0], "4") << "a request posted after the cancel runs";
  // Raises the cancelled number to 4, and the next request is number 5.
  worker.cancel();  // idle: nothing to stop, and later requests still run
  ASSERT_TRUE(worker.post(5));
  const auto later = take(worker, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(*later[0], "5");
}

TEST(PageWorker, AJobThatThrowsIsLoggedAndTheNextRequestRuns) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  // Declared before the worker, so the worker and its thread are gone before this logger scope
  // ends.
  logging::ScopedLogger scoped(capture);
  Worker worker(target, [](const int& request, const TransferControl&) -> std::string {
    if (request == 1) throw std::runtime_error("boom");
    return "fine";
  });
  ASSERT_TRUE(worker.post(1));
  ASSERT_TRUE(worker.post(2));
  const auto got = take(worker, 2);
  ASSERT_EQ(got.size(), 2u);
  // The exception arrives as the inner error; the outcome itself still came, so the count of two
  // holds.
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().what, "boom");
  EXPECT_EQ(*got[1], "fine");
  // Needs no waiting: the worker logs the exception before it sends the outcome taken above.
  EXPECT_TRUE(capture->contains(logging::Level::Error, target, "boom"));
}

TEST(PageWorker, TheTransferReportsItsBytesWhileItRuns) {
  auto board = std::make_shared<Board>();
  Worker worker(target, [board](const int& request, const TransferControl& control) {
    // Reported before start(), so once wait_started returns, the numbers are there to be read.
    control.progress(300, 1200);
    board->start(request);
    (void)board->pass(control);
    return std::string("done");
  });
  ASSERT_TRUE(worker.post(1));
  ASSERT_TRUE(worker.post(2));
  ASSERT_TRUE(board->wait_started(1));
  const auto progress = worker.progress();
  EXPECT_EQ(progress.bytes_done, 300u);
  EXPECT_EQ(progress.bytes_total, 1200u);
  // No request is done yet, so the fraction is (0 + 300 / 1200) / 2 = 0.125.
  EXPECT_FLOAT_EQ(progress.fraction(), 0.125f);  // a quarter of the first of two requests
  board->open_gate();
  ASSERT_EQ(take(worker, 2).size(), 2u);
  // progress() leaves the bytes at 0 when nothing is outstanding, although the last transfer's
  // numbers are still stored.
  EXPECT_EQ(worker.progress().bytes_total, 0u) << "an idle worker has no transfer";
}

TEST(PageWorker, OnChannelsTheCallerPlaysTheFarEnd) {
  auto [request_tx, request_rx] = common::channel<int>();
  auto [outcome_tx, outcome_rx] = common::channel<Worker::Outcome>();
  // The test keeps `request_rx` and `outcome_tx`, the two ends a worker thread would hold.
  Worker worker(std::move(request_tx), std::move(outcome_rx));
  ASSERT_TRUE(worker.post(7));
  EXPECT_EQ(request_rx.try_recv(), 7);
  EXPECT_TRUE(worker.busy());
  (void)outcome_tx.send(std::string("seven"));
  // The first star opens the result of try_take, the second the job's outcome inside it.
  EXPECT_EQ(**worker.try_take(), "seven");
  EXPECT_FALSE(worker.busy());

  ASSERT_TRUE(worker.post(8));
  { auto gone = std::move(outcome_tx); }
  // Request 8 never gets an outcome. On Disconnected the worker counts it as taken, or busy()
  // would stay true forever.
  EXPECT_EQ(worker.try_take().error(), common::RecvError::Disconnected);
  EXPECT_FALSE(worker.busy()) << "nothing more can come from a gone worker";
  { auto gone = std::move(request_rx); }
  // With the receiving end destroyed the send fails, and post returns before it changes its
  // counts.
  EXPECT_FALSE(worker.post(9));
}

}  // namespace
