// One sniffer show (collect what is waiting, then draw the table) in a headless ImGui frame:
// with a full ring and nothing waiting, and with 20,000 frames waiting in the listener.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <imgui.h>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "main/fonts.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace {

using canopen::CanOpenMessage;
using peltagui::tools::can::SnifferState;

class Headless {
 public:
  Headless() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 800.0f);
    io.DeltaTime = 1.0f / 60.0f;
    peltagui::load_ui_font();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~Headless() { ImGui::DestroyContext(context_); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  void show(SnifferState& sniffer) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("sniffer", nullptr, ImGuiWindowFlags_NoDecoration);
    sniffer.show();
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* context_;
};

// Mixed traffic as a running device produces it.
std::vector<drivers::CanFrame> traffic(std::size_t count) {
  std::vector<drivers::CanFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto node = static_cast<std::uint8_t>(1 + i % 8);
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(i), 0xA0, 0x12, 0x34};
    switch (i % 4) {
      case 0:
        frames.push_back(*canopen::encode(CanOpenMessage::heartbeat(node, canopen::NmtState::Operational)));
        break;
      case 1:
        frames.push_back(*canopen::encode(
            CanOpenMessage::pdo<canopen::NodeMessage::Pdo1Produce>(node, *canopen::Pdo::from_bytes(bytes))));
        break;
      case 2:
        frames.push_back(*canopen::encode(
            CanOpenMessage::sdo_response(node, canopen::SdoResponse::upload_expedited(0x2000, 1, bytes))));
        break;
      default:
        frames.push_back(*canopen::encode(CanOpenMessage::sync(static_cast<std::uint8_t>(1 + i % 200))));
        break;
    }
  }
  return frames;
}

struct Rig {
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<sim::BusPort> peer = wire->attach();
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  SnifferState sniffer{bus};

  // Returns once the sniffer's listener holds every frame.
  void receive(const std::vector<drivers::CanFrame>& frames) const {
    canopen_client::Listener probe = bus->subscribe();
    for (const auto& frame : frames) peer->send(frame);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!probe.recv_until(deadline)) return;
  }
};

void BM_SnifferShow_FullRingNothingWaiting(benchmark::State& state) {
  Headless ui;
  Rig rig;
  rig.receive(traffic(peltagui::tools::can::sniffer_capacity));
  for (auto _ : state) ui.show(rig.sniffer);
  if (rig.sniffer.entries().size() != peltagui::tools::can::sniffer_capacity) state.SkipWithError("ring not full");
}
BENCHMARK(BM_SnifferShow_FullRingNothingWaiting)->Unit(benchmark::kMicrosecond);

void BM_SnifferShow_20000Waiting(benchmark::State& state) {
  Headless ui;
  Rig rig;
  const auto frames = traffic(20000);
  for (auto _ : state) {
    state.PauseTiming();
    rig.receive(frames);
    state.ResumeTiming();
    ui.show(rig.sniffer);
  }
  if (rig.sniffer.waiting() != 0) state.SkipWithError("frames left waiting");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_SnifferShow_20000Waiting)->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace
