/*
 * Decodes each record of a trace once, notes its kind and node in `info`, and feeds the decoded
 * messages to the network view and the SDO tracker. Filtering then works from those notes, without
 * decoding again. The loader does the reading and the analysis on its own thread and hands the
 * outcome over through `result_`, guarded by `mutex_`, while `progress_` is atomic and read
 * without the lock.
 */
#include "can_trace/analysis.hpp"

#include <functional>

namespace can_trace {

namespace {

constexpr float read_share = 0.8f;

tl::expected<AnalysedTrace, TraceError> analyse(Trace trace, const std::stop_token& stop,
                                                const std::function<void(float)>& progress) {
  AnalysedTrace out;
  out.trace = std::move(trace);
  const auto& records = out.trace.records;
  out.info.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // True at i = 65535, 131071 and so on, which keeps the check cheap; a trace of fewer than
    // 65536 records runs to its end without looking at the stop token.
    if ((i & 0xFFFF) == 0xFFFF) {
      if (stop.stop_requested()) return tl::unexpected(TraceError{TraceError::Cancelled{}});
      if (progress) progress(static_cast<float>(static_cast<double>(i) / static_cast<double>(records.size())));
    }
    const auto& record = records[i];
    const auto decoded = canopen::decode(record.frame);
    const auto message = decoded ? std::optional(*decoded) : std::nullopt;
    const auto node = node_of(message);
    // Undecodable frames get an entry too: `filter_rows` relies on `info[i]` belonging to
    // `records[i]`.
    out.info.push_back({classify(message), node.value_or(0)});
    if (message) {
      out.network.add(record.time, *message);
      out.transfers.add(record.time, *message);
    }
  }
  if (!records.empty()) out.end = records.back().time;
  // Judged by the trace's own clock, so a transfer still waiting within the time-out at the last
  // frame stays in progress.
  out.transfers.expire(out.end);
  return out;
}

}  // namespace

tl::expected<AnalysedTrace, TraceError> analyse_trace(Trace trace, std::stop_token stop) {
  return analyse(std::move(trace), stop, {});
}

std::vector<std::uint32_t> filter_rows(const AnalysedTrace& trace, const TraceFilter& filter) {
  std::vector<std::uint32_t> rows;
  const auto& records = trace.trace.records;
  if (filter.passes_all()) {
    rows.resize(records.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
    return rows;
  }
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    const auto& info = trace.info[i];
    const auto node = info.node == 0 ? std::nullopt : std::optional<std::uint8_t>(info.node);
    if (filter.accepts(records[i].frame.id, info.kind, node)) rows.push_back(i);
  }
  return rows;
}

AnalysisLoader::AnalysisLoader(std::filesystem::path path)
    : path_(std::move(path)), thread_([this](std::stop_token stop) {
        auto read = read_trace(path_, stop, [this](std::uint64_t done, std::uint64_t total) {
          if (total > 0)
            progress_.store(read_share * static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
        });
        // A read error is passed on as the result; half of the decoding done shows as 0.8 + 0.2 *
        // 0.5 = 0.9.
        auto result = read ? analyse(std::move(*read), stop,
                                           [this](float part) { progress_.store(read_share + (1 - read_share) * part); })
                           : tl::unexpected(read.error());
        progress_.store(1.0f);
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        finished_.notify_all();
      }) {}

std::optional<tl::expected<AnalysedTrace, TraceError>> AnalysisLoader::try_take() {
  std::lock_guard lock(mutex_);
  auto result = std::move(result_);
  // A moved-from optional still holds a value; without the reset a second call would hand out an
  // emptied result.
  result_.reset();
  return result;
}

tl::expected<AnalysedTrace, TraceError> AnalysisLoader::wait() {
  std::unique_lock lock(mutex_);
  // Needs a result not yet taken: after `try_take` has given it, this would wait forever.
  finished_.wait(lock, [&] { return result_.has_value(); });
  auto result = std::move(*result_);
  result_.reset();
  return result;
}

}  // namespace can_trace
