#pragma once

// Traces on disk in candump log form: reading a whole file (on a thread of its own for the
// window), writing lines, and recording a live bus to a file as frames arrive.
//
//   auto trace = can_trace::read_trace("run.log");              // every frame with its time
//   auto recorder = can_trace::TraceRecorder::start(bus, "out.log");  // until it is destroyed

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "can_trace/candump.hpp"
#include "canopen_client/bus.hpp"
#include "common/debug_formatter.hpp"
#include "drivers/can_frame.hpp"

namespace can_trace {

struct TraceError {
  struct Open {  // the file could not be opened (or created)
    std::string path;
    std::string reason;
  };
  struct Read {
    std::string path;
    std::string reason;
  };
  struct Write {
    std::string path;
    std::string reason;
  };
  struct Cancelled {};
  using Value = std::variant<Open, Read, Write, Cancelled>;
  Value value;
};
// "Open { path: \"x.log\", reason: \"No such file or directory\" }", "Cancelled"
[[nodiscard]] std::string debug_string(const TraceError& error);

struct TraceRecord {
  TraceTime time;
  drivers::CanFrame frame;
};

struct BadLine {
  std::size_t line = 0;  // from 1
  std::string error;
};

struct Trace {
  std::vector<TraceRecord> records;
  // Lines that hold no frame, the first `kept_bad_lines` of them with their error; the others are
  // only counted. Blank lines are not bad.
  static constexpr std::size_t kept_bad_lines = 100;
  std::vector<BadLine> bad_lines;
  std::size_t bad_line_count = 0;
};

// Bytes of the file read so far and its size; called now and then while reading.
using ReadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads every line. A line without a time stamp takes the time of the frame before it (the epoch
// for the first). A stop request ends the read with `Cancelled`.
[[nodiscard]] tl::expected<Trace, TraceError> read_trace(const std::filesystem::path& path, std::stop_token stop = {},
                                                         const ReadProgress& progress = {});

// A candump log file being written. Lines go out as they are written (buffered by the C library);
// `flush` hands them to the system.
class TraceWriter {
 public:
  [[nodiscard]] static tl::expected<TraceWriter, TraceError> create(const std::filesystem::path& path);
  [[nodiscard]] tl::expected<void, TraceError> write(const drivers::CanFrame& frame,
                                                     std::chrono::system_clock::time_point when,
                                                     std::string_view interface_name = "can0");
  [[nodiscard]] tl::expected<void, TraceError> flush();
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  struct Close {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  TraceWriter(std::unique_ptr<std::FILE, Close> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<std::FILE, Close> file_;
  std::string path_;
};

// Writes every frame the bus receives or sends to a candump log file, each with the time it was
// taken from the bus, on a thread of its own, until the recorder is destroyed (the frames that
// arrived before that are written first). A write failure ends the recording; `error` tells why.
class TraceRecorder {
 public:
  [[nodiscard]] static tl::expected<std::unique_ptr<TraceRecorder>, TraceError> start(
      const std::shared_ptr<canopen_client::Bus>& bus, const std::filesystem::path& path,
      std::string interface_name = "can0");
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  [[nodiscard]] std::uint64_t frames_written() const noexcept { return written_.load(); }
  [[nodiscard]] std::optional<TraceError> error() const;
  [[nodiscard]] const std::string& path() const noexcept { return writer_.path(); }

 private:
  TraceRecorder(canopen_client::TrafficListener listener, TraceWriter writer, std::string interface_name);
  void run(std::stop_token stop);

  canopen_client::TrafficListener listener_;
  TraceWriter writer_;
  std::string interface_name_;
  std::atomic<std::uint64_t> written_{0};
  mutable std::mutex mutex_;
  std::optional<TraceError> error_;
  std::jthread thread_;  // last member: stopped and joined first
};

}  // namespace can_trace

template <>
struct fmt::formatter<can_trace::TraceError> : common::DebugStringFormatter<can_trace::TraceError> {};
