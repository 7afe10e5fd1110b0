#pragma once

// What a device's events reported, kept under a lock with a wait for a condition on it. An events
// class of a test derives from `Recorded<Log>` and notes each report into its `Log`:
//
//   struct Log { std::vector<Measures> measures; };
//   class Recorder final : public my::Events, public peltagui::testing::Recorded<Log> {
//     void on_measures(const Measures& m) override { note([&](Log& l) { l.measures.push_back(m); }); }
//   };
//   recorder->wait([](const Log& l) { return !l.measures.empty(); });

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace peltagui::testing {

template <typename Log>
class Recorded {
 public:
  // Whether `predicate(log)` came true within the time.
  template <typename P>
  bool wait(P predicate, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return predicate(log_); });
  }
  Log copy() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 protected:
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f(log_);
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Log log_;
};

}  // namespace peltagui::testing
