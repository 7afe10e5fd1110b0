// Soak run of a full rack: 24 simulated modules on one virtual bus (no bit-rate model, so the
// tool's receive path is what limits), each found by the rack and polled by its own device every
// 100 ms with the field time-outs, plus their heartbeats and the other node. Reported:
//   frames_per_s       frames the bus received per second
//   rx_cpu_pct         processor time of the bus receive thread (the receive path: driver wait,
//                      fan-out through the listeners' filters) as a share of one core
//   process_cpu_pct    processor time of the whole process (tool and simulated rack)
//   rss_start_MiB / rss_end_MiB   resident memory after the warm-up and at the end
//   max_backlog        most frames seen waiting in the tool's driver (taken by nobody yet)
//   sdo_timeouts       error lines that report a time-out (must be 0)
//   errors             all error lines
// The length is PELTAGUI_SOAK_SECONDS (default 600) after a 20 s warm-up.
//
//   nice -n 19 build/bench/bench/qdr450rack_bench

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "canopen_client/bus.hpp"
#include "logging/log.hpp"
#include "qdr450rack_canopen/rack.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/virtual_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t module_count = 24;
constexpr auto warm_up = 20s;

// A driver on a port of the virtual bus that notes which thread receives (the bus's receive
// thread), so that thread's processor time can be read, and how many frames wait for it.
class ObservedDriver final : public drivers::CanDriver {
 public:
  explicit ObservedDriver(const std::shared_ptr<sim::VirtualBus>& bus) : port_(bus->attach()) {}
  tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override {
    port_->send(frame);
    return {};
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override {
    note_thread();
    return port_->try_receive();
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive_until(
      Clock::time_point deadline, std::stop_token stop) override {
    note_thread();
    return port_->receive_until(deadline, std::move(stop));
  }
  [[nodiscard]] std::size_t pending() const { return port_->pending(); }
  // Processor time of the receiving thread so far.
  [[nodiscard]] std::chrono::nanoseconds receiver_cpu() const {
    if (!noted_.load()) return {};
    timespec t{};
    if (clock_gettime(clock_, &t) != 0) return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

 private:
  void note_thread() {
    if (noted_.load(std::memory_order_relaxed)) return;
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
      clock_ = clock;
      noted_.store(true);
    }
  }
  std::shared_ptr<sim::BusPort> port_;
  clockid_t clock_{};
  std::atomic<bool> noted_{false};
};

class CountingLogger final : public logging::Logger {
 public:
  [[nodiscard]] bool enabled(const logging::Record& record) const override {
    return record.level <= logging::Level::Warn;
  }
  void log(const logging::Record& record) override {
    if (record.level != logging::Level::Error) return;
    ++errors;
    if (std::string_view(record.message).find("Timeout") != std::string_view::npos) ++timeouts;
    std::lock_guard lock(mutex);
    if (first.empty()) first = std::string(record.message);
  }
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::mutex mutex;
  std::string first;
};

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::chrono::nanoseconds process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::chrono::seconds soak_length() {
  if (const char* text = std::getenv("PELTAGUI_SOAK_SECONDS")) {
    const long seconds = std::strtol(text, nullptr, 10);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return 600s;
}

void BM_FullRackSoak(benchmark::State& state) {
  auto counting = std::make_shared<CountingLogger>();
  logging::ScopedLogger scoped(counting);
  auto wire = std::make_shared<sim::VirtualBus>();
  sim::Qdr450RackSim modules(wire, sim::Qdr450RackSim::full_rack(module_count));
  auto driver = std::make_shared<ObservedDriver>(wire);
  auto bus = canopen_client::Bus::create(driver);
  for (auto _ : state) {
    qdr450rack_canopen::Qdr450Rack rack(bus);  // the field timing: 100 ms polls, 50 ms answers
    const auto found_by = Clock::now() + warm_up;
    while (Clock::now() < found_by) std::this_thread::sleep_for(100ms);
    if (rack.modules().size() != module_count) {
      state.SkipWithError(fmt::format("{} modules found", rack.modules().size()).c_str());
      return;
    }
    {
      std::lock_guard lock(counting->mutex);
      counting->first.clear();  // only the soak's own errors are named
    }
    const auto errors_before = counting->errors.load();
    const auto timeouts_before = counting->timeouts.load();
    const double rss_start = rss_mib();
    const auto frames_start = bus->frames_received();
    const auto rx_start = driver->receiver_cpu();
    const auto cpu_start = process_cpu();
    const auto start = Clock::now();
    std::size_t max_backlog = 0;
    const auto end = start + soak_length();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      max_backlog = std::max(max_backlog, driver->pending());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto share = [&](std::chrono::nanoseconds cpu) {
      return 100.0 * std::chrono::duration<double>(cpu).count() / seconds;
    };
    state.counters["frames_per_s"] = static_cast<double>(bus->frames_received() - frames_start) / seconds;
    state.counters["rx_cpu_pct"] = share(driver->receiver_cpu() - rx_start);
    state.counters["process_cpu_pct"] = share(process_cpu() - cpu_start);
    state.counters["rss_start_MiB"] = rss_start;
    state.counters["rss_end_MiB"] = rss_mib();
    state.counters["max_backlog"] = static_cast<double>(max_backlog);
    state.counters["sdo_timeouts"] = static_cast<double>(counting->timeouts.load() - timeouts_before);
    state.counters["errors"] = static_cast<double>(counting->errors.load() - errors_before);
    state.counters["modules"] = static_cast<double>(rack.modules().size());
    if (counting->errors.load() != errors_before) {
      std::lock_guard lock(counting->mutex);
      state.SetLabel("first error: " + counting->first);
    }
  }
}
BENCHMARK(BM_FullRackSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
