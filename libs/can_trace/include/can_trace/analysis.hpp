#pragma once

// A whole trace made ready for the views: the kind and node of every frame (so that a filter runs
// over a million frames without decoding them again), its nodes and its SDO transfers.
//
//   can_trace::AnalysisLoader loader(path);       // reads and analyses on a thread of its own
//   if (auto done = loader.try_take()) ...        // each frame: the result once it is there
//   auto rows = can_trace::filter_rows(*analysed, filter);

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "can_trace/filter.hpp"
#include "can_trace/network.hpp"
#include "can_trace/sdo_transfers.hpp"
#include "can_trace/trace_file.hpp"

namespace can_trace {

struct FrameInfo {
  MessageKind kind = MessageKind::Undecodable;
  std::uint8_t node = 0;  // 0: none
};

struct AnalysedTrace {
  Trace trace;
  std::vector<FrameInfo> info;  // one per record
  NetworkView network;
  SdoTransferTracker transfers;
  TraceTime end{};  // time of the last frame: "now" for the network view of a trace
};

// Decodes every frame once. A stop request ends it early with `Cancelled`.
[[nodiscard]] tl::expected<AnalysedTrace, TraceError> analyse_trace(Trace trace, std::stop_token stop = {});

// Indices of the records that pass, in order.
[[nodiscard]] std::vector<std::uint32_t> filter_rows(const AnalysedTrace& trace, const TraceFilter& filter);

// Reads and analyses a trace on a thread of its own, so a window keeps drawing while a large file
// loads. Destroying the loader stops the work and joins the thread.
class AnalysisLoader {
 public:
  explicit AnalysisLoader(std::filesystem::path path);
  ~AnalysisLoader() = default;
  AnalysisLoader(const AnalysisLoader&) = delete;
  AnalysisLoader& operator=(const AnalysisLoader&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // 0..1: reading is the first 0.8, decoding the rest.
  [[nodiscard]] float progress() const noexcept { return progress_.load(); }
  // The result once the work has ended (given once), otherwise none. Never waits.
  [[nodiscard]] std::optional<tl::expected<AnalysedTrace, TraceError>> try_take();
  // Waits for the end and gives the result (command line, tests, benchmarks).
  [[nodiscard]] tl::expected<AnalysedTrace, TraceError> wait();

 private:
  std::filesystem::path path_;
  std::atomic<float> progress_{0.0f};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::optional<tl::expected<AnalysedTrace, TraceError>> result_;
  std::jthread thread_;  // last member: stopped and joined first
};

}  // namespace can_trace
