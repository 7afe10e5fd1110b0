// One sniffer show (collect what is waiting, then draw the table) in a headless ImGui frame:
// with a full ring and nothing waiting, and with 20,000 frames waiting in the listener. Opening a
// trace of one million frames on the sniffer page: time to the first draw of its table, memory,
// and a change of filter over the whole trace.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <imgui.h>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "can_trace/filter.hpp"
#include "can_trace/trace_file.hpp"
#include "headless_ui.hpp"
#include "main/ui_context.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace {

using canopen::CanOpenMessage;
using peltagui::tools::can::SnifferState;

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
  peltagui::bench::HeadlessUi ui;
  Rig rig;
  rig.receive(traffic(peltagui::tools::can::sniffer_capacity));
  for (auto _ : state) ui.frame("sniffer", [&] { rig.sniffer.show(); });
  if (rig.sniffer.entries().size() != peltagui::tools::can::sniffer_capacity) state.SkipWithError("ring not full");
}
BENCHMARK(BM_SnifferShow_FullRingNothingWaiting)->Unit(benchmark::kMicrosecond);

void BM_SnifferShow_20000Waiting(benchmark::State& state) {
  peltagui::bench::HeadlessUi ui;
  Rig rig;
  const auto frames = traffic(20000);
  for (auto _ : state) {
    state.PauseTiming();
    rig.receive(frames);
    state.ResumeTiming();
    ui.frame("sniffer", [&] { rig.sniffer.show(); });
  }
  if (rig.sniffer.waiting() != 0) state.SkipWithError("frames left waiting");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_SnifferShow_20000Waiting)->Unit(benchmark::kMicrosecond)->Iterations(30);

// A new filter on the live table: the rows are chosen again from the frames kept, newest first.
// The worst case is a filter that no frame passes: the whole history (100,000 frames) is decoded.
void BM_SnifferNewFilter_FullHistoryNoMatch(benchmark::State& state) {
  Rig rig;
  rig.receive(traffic(peltagui::tools::can::history_capacity));
  rig.sniffer.collect();
  const auto nobody = can_trace::parse_filter("node=99").value();
  for (auto _ : state) {
    rig.sniffer.set_filter(nobody);
    benchmark::DoNotOptimize(rig.sniffer.entries().size());
  }
  if (!rig.sniffer.entries().empty()) state.SkipWithError("rows left");
}
BENCHMARK(BM_SnifferNewFilter_FullHistoryNoMatch)->Unit(benchmark::kMillisecond);

// A candump log of a million frames of the mix above, written once per process, removed at exit.
struct TraceFile {
  std::filesystem::path path;
  ~TraceFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& million_frame_trace() {
  static const TraceFile trace{[] {
    auto file = std::filesystem::temp_directory_path() / ("sniffer_bench_" + std::to_string(::getpid()) + ".log");
    std::FILE* out = std::fopen(file.c_str(), "w");
    const auto frames = traffic(1000000);
    auto when = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    for (const auto& frame : frames) {
      when += std::chrono::microseconds(250);
      const auto line = can_trace::candump_line(frame, when, "can0") + "\n";
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
    return file;
  }()};
  return trace.path;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// From "Open trace" to the first frame that draws the trace's table: reading, decoding every frame
// once (kinds, nodes, SDO transfers), filtering and the draw itself; the window keeps drawing
// meanwhile (each wait is one drawn frame).
void BM_OpenTrace_OneMillionFrames(benchmark::State& state) {
  const auto& path = million_frame_trace();
  peltagui::bench::HeadlessUi ui;
  Rig rig;
  peltagui::Services services;
  const logging::BuildInfo build{"0", "0", "0"};
  peltagui::UiContext context{services, build};
  std::size_t frames_drawn = 0;
  std::size_t bytes_held = 0;
  for (auto _ : state) {
    peltagui::tools::can::SnifferPage page(rig.bus);
    page.open_trace(path);
    while (page.trace() == nullptr) {
      ui.frame("sniffer", [&] { (void)page.show(context); });
      ++frames_drawn;
    }
    ui.frame("sniffer", [&] { (void)page.show(context); });  // the first draw of the table
    const auto& trace = *page.trace();
    bytes_held = trace.trace.records.capacity() * sizeof(can_trace::TraceRecord) +
                 trace.info.capacity() * sizeof(can_trace::FrameInfo) + page.trace_rows().capacity() * sizeof(std::uint32_t);
    if (trace.trace.records.size() != 1000000) state.SkipWithError("not every frame was read");
  }
  state.counters["MiB_held"] = static_cast<double>(bytes_held) / (1024.0 * 1024.0);
  state.counters["peak_RSS_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["frames_drawn_while_loading"] =
      benchmark::Counter(static_cast<double>(frames_drawn), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenTrace_OneMillionFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A change of filter over the whole trace (the rows are recomputed without decoding again).
void BM_FilterOneMillionFrames(benchmark::State& state) {
  auto analysed = can_trace::AnalysisLoader(million_frame_trace()).wait();
  if (!analysed) {
    state.SkipWithError("trace not read");
    return;
  }
  const auto filter = *can_trace::parse_filter("node=3,kind=sdo+heartbeat");
  std::size_t rows = 0;
  for (auto _ : state) rows = can_trace::filter_rows(*analysed, filter).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FilterOneMillionFrames)->Unit(benchmark::kMillisecond);

}  // namespace
