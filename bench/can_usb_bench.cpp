// Frames per second through the adapter's line reader, and end to end through the USB-CAN
// driver's receive over a pseudo-terminal, taken the way the bus's receive thread takes them. A
// fully loaded 1 Mbit/s bus carries about 8,500 frames per second. Also the processor time an idle
// bus on the USB-CAN driver costs (its receive thread, the adapter's reader and the simulated
// adapter, all in this process).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "can_usb/protocol.hpp"
#include "canopen_client/bus.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/slcan_adapter_sim.hpp"

namespace {

using namespace std::chrono_literals;

// `count` eight-byte frame lines, every other one with a time stamp.
std::vector<std::uint8_t> frame_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += fmt::format("t{:03X}8{:02X}11223344556677", i & 0x7FF, i & 0xFF);
    if (i % 2 == 1) text += fmt::format("{:04X}", i % 60000);
    text += '\r';
  }
  return {text.begin(), text.end()};
}

void BM_LineReaderParse(benchmark::State& state) {
  constexpr int frames = 10000;
  const auto input = frame_lines(frames);
  std::size_t seen = 0;
  for (auto _ : state) {
    can_usb::LineReader reader;
    reader.feed(input, [&](can_usb::Line&& line) { seen += std::holds_alternative<can_usb::StandardFrame>(line); });
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_LineReaderParse);

struct OpenAdapter {
  std::unique_ptr<sim::SlcanAdapterSim> sim;
  std::shared_ptr<drivers::UsbCanDriver> driver;
};

OpenAdapter open_adapter(benchmark::State& state, can_usb::AdapterSettings settings = {}) {
  auto sim = sim::SlcanAdapterSim::start();
  if (!sim) {
    state.SkipWithError("no pseudo-terminal");
    return {};
  }
  auto driver = drivers::UsbCanDriver::open((*sim)->port_name(), 8, settings);
  if (!driver) {
    state.SkipWithError(fmt::format("adapter did not open: {}", driver.error()).c_str());
    return {};
  }
  return {std::move(*sim), std::move(*driver)};
}

// The simulated adapter emits a burst of frames; a receiving thread takes them with the driver's
// waiting receive, as the bus does, until all are in.
void BM_DriverReceiveOverPty(benchmark::State& state) {
  auto rig = open_adapter(state);
  if (!rig.driver) return;
  const auto frames = static_cast<int>(state.range(0));
  const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::stop_token no_stop;
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i)
      rig.sim->inject(drivers::CanFrame::make(static_cast<std::uint32_t>(i & 0x7FF), payload));
    int got = 0;
    while (got < frames) {
      auto frame = rig.driver->receive_until(std::chrono::steady_clock::now() + 1s, no_stop);
      if (!frame) {
        state.SkipWithError(fmt::format("receive failed: {}", frame.error()).c_str());
        return;
      }
      if (!*frame) {
        state.SkipWithError("frames lost");
        return;
      }
      ++got;
    }
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverReceiveOverPty)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One command and its answer through the pseudo-terminal and the simulated adapter (both threads
// in this process, as in the demo mode). The slowest exchanges show what a loaded machine adds to
// the adapter's own answer time: the count of those over the usual 50 ms time-out (which this
// benchmark raises so that it can measure them).
void BM_CommandRoundTrip(benchmark::State& state) {
  auto rig = open_adapter(state, {.timeout = std::chrono::seconds(5), .open_timeout = std::chrono::seconds(5)});
  if (!rig.driver) return;
  auto& adapter = rig.driver->adapter();
  std::chrono::steady_clock::duration slowest{};
  std::int64_t over_50ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = adapter.execute({can_usb::Command::ReadVersion{}});
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    over_50ms += took > 50ms;
    if (!answer) {
      state.SkipWithError(fmt::format("command failed: {}", answer.error()).c_str());
      return;
    }
  }
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
  state.counters["over_50ms"] = static_cast<double>(over_50ms);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A bus on the USB-CAN driver with nothing on the wire: the processor time of the whole process
// over one second of wall time, in milliseconds per second (0 would be perfectly idle).
void BM_IdleBusCpu(benchmark::State& state) {
  auto rig = open_adapter(state);
  if (!rig.driver) return;
  auto bus = canopen_client::Bus::create(rig.driver);
  auto listener = bus->subscribe();
  std::this_thread::sleep_for(100ms);  // past the opening's own work
  double cpu_ms = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    cpu_ms += (process_cpu_seconds() - before) * 1000.0;
  }
  state.counters["cpu_ms_per_s"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleBusCpu)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
