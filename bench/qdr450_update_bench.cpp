// Time to flash the single module's built-in image through the whole chain the tool uses in the
// field: Qdr450Device and its update on a Bus, the USB-CAN driver on a pseudo-terminal, the
// simulated USB-CAN adapter, and the virtual bus with its bit-rate model at 500 kbit/s, where the
// simulated module's boot loader answers.
//
// The bus time is computed by hand from the frames the update must exchange. Every SDO frame
// carries 8 data bytes, so under the bus model (47 fixed bits + 64 data bits, no stuff bits) each
// one takes 111 bits = 222 us at 500 kbit/s. Per page: the address write (request and answer, 2
// frames), the page download (initiate and its answer, then 2048 / 7 -> 293 segments and their
// answers: 2 + 586 frames) = 590 frames. Before the pages the descriptor (12 bytes: initiate and 2
// segments, each answered: 6 frames). So the sending phase (Sending(0) to Checking) of the 59
// pages takes (59 x 590 + 6) x 222 us = 7.729 s of bus time. The whole run adds the erase (the
// module's own busy time, polled every 100 ms), the check and the start with its 500 ms settle,
// which are the procedure's and the module's waits, not the tool's.
//
// Counters: sending_s (measured sending phase), bus_s (the figure above), ratio = sending_s /
// bus_s (the goal: at most 1.2), frames (all frames on the bus during the run, polling included).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "device_common/firmware_update.hpp"
#include "drivers/bit_rate.hpp"
#include "drivers/usb_can_driver.hpp"
#include "firmware/images.hpp"
#include "qdr450_canopen/update.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t bit_rate = 500000;
constexpr double frame_seconds = 111.0 / bit_rate;
constexpr double frames_per_page = 2 + 2 + 2 * ((device_common::page_size + 6) / 7);
constexpr double descriptor_frames = 6;

// When the sending phase began and ended.
class Phases final : public qdr450_canopen::DeviceEvents {
 public:
  void on_text(const std::string&, std::uint32_t) override {}
  void on_update_state(const qdr450_canopen::UpdateState& state) override {
    std::lock_guard lock(mutex_);
    if (const auto* s = std::get_if<qdr450_canopen::UpdateState::Sending>(&state.value); s && s->percent == 0)
      sending_ = Clock::now();
    if (state.is<qdr450_canopen::UpdateState::Checking>()) checking_ = Clock::now();
  }
  [[nodiscard]] double sending_seconds() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(checking_ - sending_).count();
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point sending_{};
  Clock::time_point checking_{};
};

void BM_FlashBuiltInImageOverUsbCanAt500k(benchmark::State& state) {
  const auto image = binary_parser::parse_hex(firmware::qdr450_hex()).value();
  const auto range = device_common::application_range(image, qdr450_canopen::image_address_limit, "bench");
  const auto pages = device_common::plan_pages(image, range->first, range->last).pages.size();
  const double bus_seconds = (static_cast<double>(pages) * frames_per_page + descriptor_frames) * frame_seconds;

  double sending = 0;
  double frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vbus = std::make_shared<sim::VirtualBus>(bit_rate);
    sim::Qdr450ModuleConfig config;
    config.firmware_version = "QDR450|1.4.1|2024-03-02|g5d1e7a2-release";
    config.noise = false;
    auto module = std::make_unique<sim::Qdr450Module>(vbus, config);
    auto adapter = sim::SlcanAdapterSim::start();
    if (!adapter) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    (*adapter)->attach(vbus);
    auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), *drivers::usb_can_digit(bit_rate));
    if (!driver) {
      state.SkipWithError(fmt::format("adapter did not open: {}", driver.error()).c_str());
      return;
    }
    auto bus = canopen_client::Bus::create(std::shared_ptr<drivers::CanDriver>(std::move(*driver)));
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{config.node_id}});
    auto events = std::make_unique<Phases>();
    auto* phases = events.get();
    auto device = qdr450_canopen::Qdr450Device::start(qdr450_canopen::Qdr450Device::create(*node, std::move(events)));
    if (!device->wait_initialized(10s)) {
      state.SkipWithError("the module gave no reading");
      return;
    }
    const auto frames_before = vbus->frames_sent();
    state.ResumeTiming();

    const auto result = qdr450_canopen::update(*device, image);

    state.PauseTiming();
    if (!result) {
      state.SkipWithError(fmt::format("{}", result.error()).c_str());
      return;
    }
    sending += phases->sending_seconds();
    frames += static_cast<double>(vbus->frames_sent() - frames_before);
    device.reset();
    bus.reset();
    adapter->reset();
    module.reset();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sending_s"] = sending / runs;
  state.counters["bus_s"] = bus_seconds;
  state.counters["ratio"] = sending / runs / bus_seconds;
  state.counters["frames"] = frames / runs;
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_FlashBuiltInImageOverUsbCanAt500k)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
