// Frames per second through the bus fan-out, and the time of segmented SDO transfers against a
// simulated node on the virtual bus without a bit-rate model (so the client's own per-segment cost
// shows: each segment waits for the receive thread's next turn).

#include <benchmark/benchmark.h>

#include <vector>

#include "canopen_client/node.hpp"
#include "sim/canopen_node.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;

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

struct Rig {
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  sim::CanOpenNode server{vbus, {.node_id = 5}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  std::shared_ptr<canopen_client::Node> node =
      canopen_client::Node::create(bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{5}}).value();
  Rig() { server.dictionary().add(0x2F00, 0, sim::DataType::Domain, sim::Access::ReadWrite, sim::Bytes(2048, 0x5A)); }
};

void BM_SegmentedDownload2048(benchmark::State& state) {
  Rig rig;
  const std::vector<std::uint8_t> data(2048, 0xA5);
  for (auto _ : state)
    if (!rig.node->write(0x2F00, 0, data, 1s)) state.SkipWithError("write failed");
  state.counters["segments"] = 293;
  state.counters["us/segment"] = benchmark::Counter(293, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmentedDownload2048)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SegmentedUpload2048(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto bytes = rig.node->read(0x2F00, 0, 1s);
    if (!bytes || bytes->size() != 2048) state.SkipWithError("read failed");
  }
  state.counters["us/segment"] = benchmark::Counter(293, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmentedUpload2048)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
