#pragma once

// The one worker of the pages that talk to the bus: a thread owned by the page that carries out
// the page's requests one after the other, and a queue of outcomes that the page takes each frame.
//
//   PageWorker<ReadRequest, ReadOutcome> worker(target, [node](const ReadRequest& r, const TransferControl& c) {
//     return node->read(r.index, r.subindex, timeout, c);   // the control makes the read stoppable
//   });
//   worker.post(request);                          // never waits
//   while (auto outcome = worker.try_take()) ...;  // each frame, never waits
//   worker.cancel();                               // the user's "Cancel": the transfer under way
//                                                  // and the queued requests end at once
//
// Destroying the worker stops it: queued requests are dropped, and the transfer under way sees
// the stop through its `TransferControl` and ends within milliseconds; only then is the thread
// joined. So the GUI thread never waits for the bus (no time-out, however long), and the
// thread, which owns what its job holds (the node, the bus), never outlives its page.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

#include "canopen_client/node.hpp"
#include "common/channel.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"

namespace peltagui {

// A job that ended with an exception instead of a result; the worker logs it and carries on.
struct JobFailed {
  std::string what;
};

struct WorkerProgress {
  std::size_t requests_done = 0;   // outcomes taken since the worker was last idle
  std::size_t requests_total = 0;  // requests posted since then
  std::size_t bytes_done = 0;      // of the transfer under way, as it reports them
  std::size_t bytes_total = 0;     // 0 while not known

  // 0..1: the share of the requests done, and within a single request its bytes.
  [[nodiscard]] float fraction() const noexcept {
    if (requests_total == 0) return 0.0f;
    float done = static_cast<float>(requests_done);
    if (bytes_total > 0 && requests_done < requests_total)
      done += static_cast<float>(bytes_done) / static_cast<float>(bytes_total);
    return done / static_cast<float>(requests_total);
  }
};

template <typename Request, typename Result>
class PageWorker {
 public:
  using Outcome = tl::expected<Result, JobFailed>;

  // Starts the thread. `job(request, control)` runs on it for every request, in order, and must
  // hand `control` to the transfers it makes (the stop and the byte progress travel in it).
  template <typename Job>
  PageWorker(std::string_view log_target, Job job) : transfer_(std::make_unique<TransferState>()) {
    auto [request_tx, request_rx] = common::channel<Request>();
    auto [outcome_tx, outcome_rx] = common::channel<Outcome>();
    requests_.emplace(std::move(request_tx));
    outcomes_.emplace(std::move(outcome_rx));
    thread_ = std::jthread([job = std::move(job), requests = std::move(request_rx), outcomes = std::move(outcome_tx),
                            transfer = transfer_.get(), target = std::string(log_target)](std::stop_token stop) mutable {
      run(stop, job, requests, outcomes, *transfer, target);
    });
  }

  // A worker without a thread whose far end the caller holds: it takes the requests from the
  // other end of `requests` and answers on the other end of `outcomes` (pages tested alone).
  PageWorker(common::Sender<Request> requests, common::Receiver<Outcome> outcomes)
      : requests_(std::move(requests)), outcomes_(std::move(outcomes)), transfer_(std::make_unique<TransferState>()) {}

  ~PageWorker() {
    common::request_stop(thread_);  // ends the wait for a request and the transfer under way
    requests_.reset();
    if (thread_.joinable()) thread_.join();
  }
  PageWorker(const PageWorker&) = delete;
  PageWorker& operator=(const PageWorker&) = delete;
  PageWorker(PageWorker&&) = delete;
  PageWorker& operator=(PageWorker&&) = delete;

  // Queues a request; false (nothing queued) when the worker is gone. Never waits.
  bool post(Request request) {
    if (!requests_ || !requests_->send(std::move(request))) return false;
    if (!busy()) posted_ = taken_ = 0;  // a new run of work: progress counts from here
    ++posted_;
    ++posted_ever_;
    return true;
  }

  // The next outcome, `Empty` when none is ready, `Disconnected` when the worker is gone and
  // nothing is left. Never waits.
  tl::expected<Outcome, common::RecvError> try_take() {
    auto outcome = outcomes_->try_recv();
    if (outcome) {
      ++taken_;
    } else if (outcome.error() == common::RecvError::Disconnected) {
      taken_ = posted_;  // nothing more will come
    }
    return outcome;
  }

  // Stops the transfer under way and every request queued now, without ending the worker: each
  // still gives its outcome, from its job run with a stopped `TransferControl` (a transfer then
  // ends with `Cancelled` at once; one not yet begun sends nothing), so there is one outcome per
  // request as always. Requests posted later run as usual. Never waits.
  void cancel() {
    std::lock_guard lock(transfer_->mutex);
    transfer_->cancel_upto = posted_ever_;
    if (transfer_->run != nullptr) common::request_stop(*transfer_->run);
  }

  // Requests posted whose outcome has not been taken yet.
  [[nodiscard]] bool busy() const noexcept { return posted_ > taken_; }
  [[nodiscard]] WorkerProgress progress() const {
    WorkerProgress p{taken_, posted_, 0, 0};
    if (busy()) {
      std::lock_guard lock(transfer_->mutex);
      p.bytes_done = transfer_->done;
      p.bytes_total = transfer_->total;
    }
    return p;
  }

 private:
  struct TransferState {
    std::mutex mutex;
    std::size_t done = 0;
    std::size_t total = 0;
    // Requests are numbered from 1 in the order posted, which is the order the thread takes
    // them: those up to this number were cancelled.
    std::uint64_t cancel_upto = 0;
    std::stop_source* run = nullptr;  // the stop of the request under way, while one is
    void set(std::size_t d, std::size_t t) {
      std::lock_guard lock(mutex);
      done = d;
      total = t;
    }
  };

  template <typename Job>
  static void run(std::stop_token stop, Job& job, common::Receiver<Request>& requests,
                  common::Sender<Outcome>& outcomes, TransferState& transfer, const std::string& target) {
    std::uint64_t number = 0;
    while (true) {
      auto request = requests.recv(stop);
      if (!request || stop.stop_requested()) return;  // stopped, or the page is gone
      ++number;
      // Each request has a stop of its own, which the worker's stop and `cancel` both request.
      std::stop_source run;
      const common::StopCallback forward(stop, [&run] { common::request_stop(run); });
      bool cancelled = false;
      {
        std::lock_guard lock(transfer.mutex);
        transfer.done = transfer.total = 0;
        transfer.run = &run;
        cancelled = number <= transfer.cancel_upto;
      }
      if (cancelled) common::request_stop(run);
      const canopen_client::TransferControl control{
          run.get_token(), [&transfer](std::size_t done, std::size_t total) { transfer.set(done, total); }};
      Outcome outcome = invoke(job, *request, control, target);
      {
        std::lock_guard lock(transfer.mutex);
        transfer.run = nullptr;
      }
      if (!outcomes.send(std::move(outcome))) return;
    }
  }

  template <typename Job>
  static Outcome invoke(Job& job, const Request& request, const canopen_client::TransferControl& control,
                        const std::string& target) {
    try {
      return job(request, control);
    } catch (const std::exception& e) {
      LOG_ERROR(target, "Worker job ended with an exception: {}", e.what());
      return tl::unexpected(JobFailed{e.what()});
    } catch (...) {
      LOG_ERROR(target, "Worker job ended with an unknown exception");
      return tl::unexpected(JobFailed{"unknown exception"});
    }
  }

  std::optional<common::Sender<Request>> requests_;
  std::optional<common::Receiver<Outcome>> outcomes_;
  std::unique_ptr<TransferState> transfer_;  // written by the thread, read by the page
  std::size_t posted_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t posted_ever_ = 0;  // every request posted, for `cancel`
  std::jthread thread_;  // last member; stopped and joined by the destructor before the rest goes
};

}  // namespace peltagui

