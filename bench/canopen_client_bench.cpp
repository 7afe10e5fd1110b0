// Frames per second through the bus fan-out, and the cost of one segment of a segmented SDO
// upload and download (2048 bytes, 293 segments) against a simulated node:
//   - on the virtual bus without a bit-rate model, through a driver that waits on its port (wakes
//     as a frame arrives): the client's and the simulated node's own cost;
//   - the same through sim::VirtualBusDriver as it is;
//   - through the USB-CAN driver, a pseudo-terminal and the simulated USB-CAN adapter.

#include <benchmark/benchmark.h>

#include <vector>

#include <fmt/format.h>

#include "canopen_client/node.hpp"
#include "drivers/bit_rate.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/canopen_node.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t value_size = 2048;
constexpr double segments = (value_size + 6) / 7;

// A driver on a port of the virtual bus that waits on the port itself, so the bus's receive
// thread wakes the moment a frame arrives.
class WakingPortDriver final : public drivers::CanDriver {
 public:
  explicit WakingPortDriver(const std::shared_ptr<sim::VirtualBus>& bus) : port_(bus->attach()) {}
  tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override {
    port_->send(frame);
    return {};
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override {
    return port_->try_receive();
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive_until(
      std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    return port_->receive_until(deadline, std::move(stop));
  }

 private:
  std::shared_ptr<sim::BusPort> port_;
};

void BM_BusFanOutToFourListeners(benchmark::State& state) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  auto peer = vbus->attach();
  std::vector<canopen_client::Listener> listeners;
  for (int i = 0; i < 4; ++i) listeners.push_back(bus->subscribe());
  const auto frame = drivers::CanFrame::make(0x185, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  constexpr int batch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) peer->send(frame);
    for (auto& l : listeners)
      for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(l.recv_for(1s));
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusFanOutToFourListeners)->UseRealTime()->Unit(benchmark::kMillisecond);

enum class Road { WakingPort, VirtualBusDriver, UsbCanAdapter };

// A simulated node 5 with a 2048-byte domain, and the client's node on the chosen road.
struct Rig {
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  sim::CanOpenNode server{vbus, {.node_id = 5}};
  std::unique_ptr<sim::SlcanAdapterSim> adapter;
  std::shared_ptr<canopen_client::Node> node;
  std::string failure;  // the rig could not be built

  explicit Rig(Road road) {
    server.dictionary().add(0x2F00, 0, sim::DataType::Domain, sim::Access::ReadWrite, sim::Bytes(value_size, 0x5A));
    std::shared_ptr<drivers::CanDriver> driver;
    switch (road) {
      case Road::WakingPort: driver = std::make_shared<WakingPortDriver>(vbus); break;
      case Road::VirtualBusDriver: driver = std::make_shared<sim::VirtualBusDriver>(vbus); break;
      case Road::UsbCanAdapter: {
        auto started = sim::SlcanAdapterSim::start();
        if (!started) {
          failure = "no pseudo-terminal";
          return;
        }
        adapter = std::move(*started);
        adapter->attach(vbus);
        auto opened = drivers::UsbCanDriver::open(adapter->port_name(), *drivers::usb_can_digit(1000000));
        if (!opened) {
          failure = fmt::format("adapter did not open: {}", opened.error());
          return;
        }
        driver = std::shared_ptr<drivers::CanDriver>(std::move(*opened));
        break;
      }
    }
    auto bus = canopen_client::Bus::create(driver);
    node = canopen_client::Node::create(bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{5}}).value();
  }
};

void set_segment_counters(benchmark::State& state) {
  state.counters["segments"] = segments;
  state.counters["us/segment"] =
      benchmark::Counter(segments, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SegmentedDownload2048(benchmark::State& state) {
  Rig rig(static_cast<Road>(state.range(0)));
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  const std::vector<std::uint8_t> data(value_size, 0xA5);
  std::string error;  // outlives the run: the library keeps the pointer
  for (auto _ : state) {
    if (auto written = rig.node->write(0x2F00, 0, data, 1s); !written) {
      error = fmt::format("write failed: {}", written.error());
      state.SkipWithError(error.c_str());
      break;
    }
  }
  set_segment_counters(state);
}

void BM_SegmentedUpload2048(benchmark::State& state) {
  Rig rig(static_cast<Road>(state.range(0)));
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  std::string error;
  for (auto _ : state) {
    auto bytes = rig.node->read(0x2F00, 0, 1s);
    if (!bytes || bytes->size() != value_size) {
      error = bytes ? std::string("short read") : fmt::format("read failed: {}", bytes.error());
      state.SkipWithError(error.c_str());
      break;
    }
  }
  set_segment_counters(state);
}

void roads(benchmark::internal::Benchmark* b) {
  b->ArgName("road");  // 0: waking port, 1: sim::VirtualBusDriver, 2: USB-CAN over a pty
  for (const auto road : {Road::WakingPort, Road::VirtualBusDriver, Road::UsbCanAdapter})
    b->Arg(static_cast<int>(road));
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SegmentedDownload2048)->Apply(roads);
BENCHMARK(BM_SegmentedUpload2048)->Apply(roads);

}  // namespace
