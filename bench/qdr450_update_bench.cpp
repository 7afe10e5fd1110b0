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
// Where the time beyond the bus time goes, per SDO round trip, seen from a port on the bus:
// tool_us is how much longer than its own frame time the tool took from an answer's arrival to its
// next request's arrival (the simulated adapter, the pseudo-terminal both ways, the driver, the bus
// thread and the SDO client), device_us the same from a request to its answer (the simulated
// module and the bus model's own sleeps).
//
// BM_RoundTripFloorOverUsbCan measures what the test rig alone costs: one thread speaks the
// adapter's serial protocol straight to the same simulated adapter and module (no driver, no bus
// thread, no SDO client) and times SDO round trips; floor_us is a round trip's time beyond its two
// frames' wire time. What the tool adds is the full benchmark's tool_us + device_us minus it.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "can_usb/adapter.hpp"
#include "can_usb/serial_port.hpp"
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
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t bit_rate = 500000;
constexpr double frame_seconds = 111.0 / bit_rate;
constexpr double frames_per_page = 2 + 2 + 2 * ((device_common::page_size + 6) / 7);
constexpr double descriptor_frames = 6;

// Times every SDO request and answer of one node as the bus delivers them, and sums up, per side,
// the time beyond the frame's own wire time between a frame and the next one of the other side.
class RoundTrips {
 public:
  RoundTrips(sim::VirtualBus& bus, std::uint8_t node_id) : port_(bus.attach()) {
    port_->set_on_frame([this, node_id](const drivers::CanFrame& frame) {
      if (frame.id == 0x600U + node_id) arrived(Side::Tool);
      if (frame.id == 0x580U + node_id) arrived(Side::Device);
    });
  }
  ~RoundTrips() { port_->set_on_frame({}); }
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;

  // Mean extra microseconds per turn of the side, turns longer than `longest` left out (the erase
  // wait, the polling pauses).
  [[nodiscard]] double extra_us(bool tool) const {
    std::lock_guard lock(mutex_);
    const auto& sum = tool ? tool_ : device_;
    return sum.turns == 0 ? 0.0 : sum.extra_s / static_cast<double>(sum.turns) * 1e6;
  }

 private:
  enum class Side { Tool, Device };
  struct Sum {
    double extra_s = 0;
    std::size_t turns = 0;
  };
  static constexpr auto longest = 20ms;

  void arrived(Side side) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (last_ && last_side_ != side && now - *last_ < longest) {
      auto& sum = side == Side::Tool ? tool_ : device_;
      sum.extra_s += std::chrono::duration<double>(now - *last_).count() - frame_seconds;
      ++sum.turns;
    }
    last_ = now;
    last_side_ = side;
  }

  std::shared_ptr<sim::BusPort> port_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  Side last_side_ = Side::Tool;
  Sum tool_;
  Sum device_;
};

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

// How the tool reaches the bus: through the USB-CAN driver on a pseudo-terminal to the simulated
// adapter, or straight onto the virtual bus (the same tool and module without the serial line and
// the adapter, to tell their share from the tool's).
enum class Chain { UsbCan, VirtualBus };

// The driver for the chain, and what it needs kept alive; an error text when it cannot be opened.
struct Link {
  std::shared_ptr<drivers::CanDriver> driver;
  std::unique_ptr<sim::SlcanAdapterSim> adapter;
};

tl::expected<Link, std::string> connect(Chain chain, const std::shared_ptr<sim::VirtualBus>& vbus) {
  if (chain == Chain::VirtualBus) return Link{std::make_shared<sim::VirtualBusDriver>(vbus), nullptr};
  auto adapter = sim::SlcanAdapterSim::start();
  if (!adapter) return tl::unexpected(std::string("no pseudo-terminal"));
  (*adapter)->attach(vbus);
  auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), *drivers::usb_can_digit(bit_rate));
  if (!driver) return tl::unexpected(fmt::format("adapter did not open: {}", driver.error()));
  return Link{std::shared_ptr<drivers::CanDriver>(std::move(*driver)), std::move(*adapter)};
}

void flash_built_in_image(benchmark::State& state, Chain chain) {
  const auto image = binary_parser::parse_hex(firmware::qdr450_hex()).value();
  const auto range = device_common::application_range(image, qdr450_canopen::image_address_limit, "bench");
  const auto pages = device_common::plan_pages(image, range->first, range->last).pages.size();
  const double bus_seconds = (static_cast<double>(pages) * frames_per_page + descriptor_frames) * frame_seconds;

  double sending = 0;
  double frames = 0;
  double tool_us = 0;
  double device_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vbus = std::make_shared<sim::VirtualBus>(bit_rate);
    sim::Qdr450ModuleConfig config;
    config.firmware_version = "QDR450|1.4.1|2024-03-02|g5d1e7a2-release";
    config.noise = false;
    auto module = std::make_unique<sim::Qdr450Module>(vbus, config);
    auto link = connect(chain, vbus);
    if (!link) {
      state.SkipWithError(link.error().c_str());
      return;
    }
    auto bus = canopen_client::Bus::create(link->driver);
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{config.node_id}});
    auto events = std::make_unique<Phases>();
    auto* phases = events.get();
    auto device = qdr450_canopen::Qdr450Device::start(qdr450_canopen::Qdr450Device::create(*node, std::move(events)));
    if (!device->wait_initialized(10s)) {
      state.SkipWithError("the module gave no reading");
      return;
    }
    const auto frames_before = vbus->frames_sent();
    auto round_trips = std::make_unique<RoundTrips>(*vbus, config.node_id);
    state.ResumeTiming();

    const auto result = qdr450_canopen::update(*device, image);

    state.PauseTiming();
    if (!result) {
      state.SkipWithError(fmt::format("{}", result.error()).c_str());
      return;
    }
    sending += phases->sending_seconds();
    frames += static_cast<double>(vbus->frames_sent() - frames_before);
    tool_us += round_trips->extra_us(true);
    device_us += round_trips->extra_us(false);
    round_trips.reset();
    device.reset();
    node->reset();
    bus.reset();
    link->driver.reset();
    link->adapter.reset();
    module.reset();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sending_s"] = sending / runs;
  state.counters["bus_s"] = bus_seconds;
  state.counters["ratio"] = sending / runs / bus_seconds;
  state.counters["frames"] = frames / runs;
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["tool_us"] = tool_us / runs;
  state.counters["device_us"] = device_us / runs;
}

// Writes `line` and reads until a line starting with `prefix` has come; false on an error or
// after a second.
bool exchange_line(can_usb::SerialPort& port, std::string_view line, std::string_view prefix, std::string& input) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  if (!port.write_all({bytes, line.size()})) return false;
  const auto deadline = Clock::now() + 1s;
  while (Clock::now() < deadline) {
    for (auto end = input.find('\r'); end != std::string::npos; end = input.find('\r')) {
      const bool found = input.compare(0, prefix.size(), prefix) == 0;
      input.erase(0, end + 1);
      if (found) return true;
    }
    auto ready = port.wait_for_input(100ms);
    if (!ready) return false;
    std::array<std::uint8_t, 256> buffer{};
    auto got = port.read(buffer);
    if (!got) return false;
    input.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return false;
}

void BM_RoundTripFloorOverUsbCan(benchmark::State& state) {
  auto vbus = std::make_shared<sim::VirtualBus>(bit_rate);
  sim::Qdr450ModuleConfig config;
  config.noise = false;
  auto module = std::make_unique<sim::Qdr450Module>(vbus, config);
  auto adapter = sim::SlcanAdapterSim::start();
  if (!adapter) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  (*adapter)->attach(vbus);
  auto port = can_usb::SerialPort::open((*adapter)->port_name(), can_usb::UsbCanAdapter::baud_rate);
  if (!port) {
    state.SkipWithError("the port did not open");
    return;
  }
  std::string input;
  const auto setup = fmt::format("S{}\r", *drivers::usb_can_digit(bit_rate));
  if (!exchange_line(*port, setup, "\r", input) || !exchange_line(*port, "O\r", "\r", input)) {
    state.SkipWithError("the adapter did not open");
    return;
  }
  // An expedited upload of the device type, answered by the module's SDO server.
  const auto request = fmt::format("t{:03X}84000100000000000\r", 0x600U + config.node_id);
  const auto answer = fmt::format("t{:03X}", 0x580U + config.node_id);
  constexpr int round_trips = 2000;
  double extra_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
      if (!exchange_line(*port, request, answer, input)) {
        state.SkipWithError("the module did not answer");
        return;
      }
    }
    extra_s += std::chrono::duration<double>(Clock::now() - start).count() / round_trips - 2 * frame_seconds;
  }
  state.counters["floor_us"] = extra_s / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_RoundTripFloorOverUsbCan)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FlashBuiltInImageOverUsbCanAt500k(benchmark::State& state) { flash_built_in_image(state, Chain::UsbCan); }
BENCHMARK(BM_FlashBuiltInImageOverUsbCanAt500k)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FlashBuiltInImageOnVirtualBusAt500k(benchmark::State& state) {
  flash_built_in_image(state, Chain::VirtualBus);
}
BENCHMARK(BM_FlashBuiltInImageOnVirtualBusAt500k)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
