// A long run of what a service bench does for hours: a full rack of 24 simulated modules on one
// virtual bus, found and polled by the rack's devices, the sniffer's recorder writing every frame
// of both directions to a candump file, and the firmware update of one module (the built-in
// image; a different module each time) every few minutes. Run by scripts/soak, not by the tests.
//
//   peltagui_soak --seconds 3600 [--flash-every 180] [--report-every 60] [--trace FILE]
//
// A line per report: elapsed time, resident memory, heap in use, processor time of the whole process (tool
// and simulated rack) as a share of one core, frames on the wire, frames recorded, frames lost
// (on the wire but not in the recording), SDO time-outs and other errors in the log, flashes done
// and failed. The last line sums the run up, per hour. Each simulated module keeps the image last
// written to it (about 0.14 MiB of heap), so heap and resident memory grow with the first update of
// each of the 24 modules and stay flat after that; growth beyond it is the tool's. Exit 1 when a frame was lost, a time-out or
// an error was logged, or a flash failed.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "can_trace/trace_file.hpp"
#include "canopen_client/bus.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/update.hpp"
#include "qdr450rack_canopen/rack.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/virtual_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t module_count = 24;

class CountingLogger final : public logging::Logger {
 public:
  [[nodiscard]] bool enabled(const logging::Record& record) const override {
    return record.level <= logging::Level::Warn;
  }
  void log(const logging::Record& record) override {
    if (record.level != logging::Level::Error) return;
    const std::string_view text(record.message);
    if (text.find("Timeout") != std::string_view::npos || text.find("timed out") != std::string_view::npos)
      ++timeouts;
    else
      ++errors;
    std::lock_guard lock(mutex);
    if (first.empty()) first = std::string(text);
    // The first few as they come, with their time, to tell a burst (a stalled machine) from a
    // steady rate (a fault), and which node and object.
    if (shown < shown_at_most) {
      ++shown;
      fmt::print("  t={:.1f}s [{}] {}\n", std::chrono::duration<double>(Clock::now() - started).count(),
                 record.target, text);
    }
  }
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::mutex mutex;
  std::string first;
  std::size_t shown = 0;
  static constexpr std::size_t shown_at_most = 40;
  const Clock::time_point started = Clock::now();
};

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes the allocator has handed out and not got back: a leak grows this, while a resident size
// that grows with it flat is the allocator keeping freed memory.
double heap_mib() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

std::chrono::duration<double> process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Arguments {
  std::chrono::seconds length{3600};
  std::chrono::seconds flash_every{180};
  std::chrono::seconds report_every{60};
  std::filesystem::path trace;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments a;
  a.trace = std::filesystem::temp_directory_path() / fmt::format("peltagui_soak_{}.log", ::getpid());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    const char* value = argv[i + 1];
    const long number = std::strtol(value, nullptr, 10);
    if (name == "--seconds" && number > 0) a.length = std::chrono::seconds(number);
    else if (name == "--flash-every" && number > 0) a.flash_every = std::chrono::seconds(number);
    else if (name == "--report-every" && number > 0) a.report_every = std::chrono::seconds(number);
    else if (name == "--trace") a.trace = value;
    else return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: peltagui_soak [--seconds N] [--flash-every N] [--report-every N] [--trace FILE]\n");
    return 2;
  }
  auto counting = std::make_shared<CountingLogger>();
  logging::set_logger(counting);
  const auto image = binary_parser::parse_hex(firmware::qdr450_hex());
  if (!image) {
    std::fprintf(stderr, "the built-in image does not parse\n");
    return 1;
  }

  auto wire = std::make_shared<sim::VirtualBus>();
  const auto port = wire->attach();
  struct PortDriver final : drivers::CanDriver {
    explicit PortDriver(std::shared_ptr<sim::BusPort> p) : port(std::move(p)) {}
    tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override {
      port->send(frame);
      return {};
    }
    tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override { return port->try_receive(); }
    tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive_until(Clock::time_point deadline,
                                                                                       std::stop_token stop) override {
      return port->receive_until(deadline, std::move(stop));
    }
    std::shared_ptr<sim::BusPort> port;
  };
  auto bus = canopen_client::Bus::create(std::make_shared<PortDriver>(port));

  // The recorder listens before any module is on the wire, so every frame sent is one it must
  // write: a difference at the end is a loss, not a frame that passed before it started.
  auto recorder = can_trace::TraceRecorder::start(bus, args->trace);
  if (!recorder) {
    std::fprintf(stderr, "%s\n", can_trace::debug_string(recorder.error()).c_str());
    return 1;
  }
  const auto sent_before = wire->frames_sent();
  sim::Qdr450RackSim modules(wire, sim::Qdr450RackSim::full_rack(module_count));
  auto rack = std::make_unique<qdr450rack_canopen::Qdr450Rack>(bus);
  const auto found_by = Clock::now() + 60s;
  while (rack->modules().size() < module_count && Clock::now() < found_by) std::this_thread::sleep_for(100ms);
  if (rack->modules().size() != module_count) {
    std::fprintf(stderr, "only %zu of %zu modules found\n", rack->modules().size(), module_count);
    return 1;
  }

  const auto errors_before = counting->errors.load();
  const auto timeouts_before = counting->timeouts.load();
  const double rss_start = rss_mib();
  const auto cpu_start = process_cpu();
  const auto start = Clock::now();
  std::size_t flashes = 0;
  std::size_t failed_flashes = 0;
  auto next_flash = start + args->flash_every;
  auto next_report = start + args->report_every;
  auto last_cpu = cpu_start;
  auto last_report = start;

  // While the run goes on, frames on the wire but not yet written are on their way ("behind");
  // only at the end, with the tool quiet, is a difference a loss.
  const auto report = [&](std::string_view what, Clock::time_point now, std::uint64_t on_wire) {
    const double since_last = std::chrono::duration<double>(now - last_report).count();
    const auto cpu = process_cpu();
    const auto written = (*recorder)->frames_written();
    fmt::print("{} t={:.0f}s rss={:.1f}MiB heap={:.2f}MiB cpu={:.1f}% wire={} recorded={} {}={} timeouts={} errors={} flashes={} "
               "failed={}\n",
               what, std::chrono::duration<double>(now - start).count(), rss_mib(), heap_mib(),
               since_last > 0 ? 100.0 * (cpu - last_cpu).count() / since_last : 0.0, on_wire, written,
               what == "total" ? "lost" : "behind", on_wire > written ? on_wire - written : 0,
               counting->timeouts.load() - timeouts_before,
               counting->errors.load() - errors_before, flashes, failed_flashes);
    std::fflush(stdout);
    last_cpu = cpu;
    last_report = now;
  };

  const auto end = start + args->length;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
    const auto now = Clock::now();
    if (now >= next_flash) {
      const auto entries = rack->modules();
      const auto& target = entries.at(flashes % entries.size());
      const auto flashed = qdr450_canopen::update(*target.device, *image);
      ++flashes;
      if (!flashed) {
        ++failed_flashes;
        fmt::print("flash of node {} failed: {}\n", target.node_id, flashed.error());
      }
      next_flash = Clock::now() + args->flash_every;
    }
    if (now >= next_report) {
      report("at", now, wire->frames_sent() - sent_before);
      next_report = now + args->report_every;
    }
  }

  // The rack stops asking, the modules keep sending for a moment: what was on the wire by now
  // has reached the recorder once it has written the last frame.
  rack.reset();
  const auto wire_at_end = wire->frames_sent();
  const auto settle_by = Clock::now() + 10s;
  while ((*recorder)->frames_written() < wire_at_end - sent_before && Clock::now() < settle_by)
    std::this_thread::sleep_for(50ms);
  const auto now = Clock::now();
  const double hours = std::chrono::duration<double>(now - start).count() / 3600.0;
  last_cpu = cpu_start;
  last_report = start;
  report("total", now, wire_at_end - sent_before);
  const auto lost = [&] {
    const auto on_wire = wire_at_end - sent_before;
    const auto written = (*recorder)->frames_written();
    return on_wire > written ? on_wire - written : 0;
  }();
  const auto timeouts = counting->timeouts.load() - timeouts_before;
  const auto errors = counting->errors.load() - errors_before;
  fmt::print("per hour: frames lost {:.1f}, time-outs {:.1f}, errors {:.1f}, flashes {:.1f}; rss {:.1f} -> {:.1f} MiB\n",
             static_cast<double>(lost) / hours, static_cast<double>(timeouts) / hours,
             static_cast<double>(errors) / hours, static_cast<double>(flashes) / hours, rss_start, rss_mib());
  if (timeouts + errors > 0) {
    std::lock_guard lock(counting->mutex);
    fmt::print("first error: {}\n", counting->first);
  }
  recorder->reset();
  std::error_code ec;
  std::filesystem::remove(args->trace, ec);
  return lost == 0 && timeouts == 0 && errors == 0 && failed_flashes == 0 ? 0 : 1;
}
