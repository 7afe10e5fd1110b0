// Frames per second through the adapter's line reader, and end to end through the USB-CAN
// driver's receive over a pseudo-terminal. A fully loaded 1 Mbit/s bus carries about 8,000+
// frames per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "can_usb/protocol.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/slcan_adapter_sim.hpp"

namespace {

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

// The simulated adapter emits a burst of frames; the driver's receive is polled until all are in.
void BM_DriverReceiveOverPty(benchmark::State& state) {
  auto adapter = sim::SlcanAdapterSim::start();
  if (!adapter) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), 8);
  if (!driver) {
    state.SkipWithError(fmt::format("adapter did not open: {}", driver.error()).c_str());
    return;
  }
  const auto frames = static_cast<int>(state.range(0));
  const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i)
      (*adapter)->inject(drivers::CanFrame::make(static_cast<std::uint32_t>(i & 0x7FF), payload));
    int got = 0;
    while (got < frames) {
      auto frame = (*driver)->receive();
      if (frame && *frame) {
        ++got;
      } else {
        std::this_thread::yield();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_DriverReceiveOverPty)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
