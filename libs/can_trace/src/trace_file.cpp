/*
 * Reads candump text into a Trace and writes bus traffic back out in the same format. read_trace
 * goes through a file line by line, keeps the frames and notes the lines it cannot parse instead
 * of failing on them. TraceWriter appends formatted lines through a buffered C stream.
 * TraceRecorder joins a bus listener to a writer on its own thread, which drains the queue after a
 * stop and leaves its first write error for error() to report.
 */
#include "can_trace/trace_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/overloaded.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"

namespace can_trace {

namespace {

constexpr const char* log_target = "can_trace";

// Takes the number as an argument, so callers should read errno before another call can change it.
std::string errno_text(int error) { return std::generic_category().message(error); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

// Gives the error as a one-line string with field names; path and reason are inserted as they are,
// without escaping quotes.
std::string debug_string(const TraceError& error) {
  return std::visit(common::overloaded{
                        [](const TraceError::Open& e) {
                          return fmt::format("Open {{ path: \"{}\", reason: \"{}\" }}", e.path, e.reason);
                        },
                        [](const TraceError::Read& e) {
                          return fmt::format("Read {{ path: \"{}\", reason: \"{}\" }}", e.path, e.reason);
                        },
                        [](const TraceError::Write& e) {
                          return fmt::format("Write {{ path: \"{}\", reason: \"{}\" }}", e.path, e.reason);
                        },
                        [](const TraceError::Cancelled&) { return std::string("Cancelled"); },
                    },
                    error.value);
}

// Returns the frames in file order with the unparsable lines beside them. Only a failed open, a
// read error or a cancellation makes the whole call fail, and a cancelled read returns no partial
// trace.
tl::expected<Trace, TraceError> read_trace(const std::filesystem::path& path, std::stop_token stop,
                                           const ReadProgress& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(TraceError{TraceError::Open{path_text(path), errno_text(errno)}});
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // An unknown size is no error: total becomes 0, nothing is reserved and progress is reported
  // against 0.
  const std::uint64_t total = size_error ? 0 : size;
  Trace trace;
  // A candump line of an 8-byte frame is about 45 bytes: room for that many frames at once.
  trace.records.reserve(static_cast<std::size_t>(total / 40));
  std::string line;
  std::size_t number = 0;
  std::uint64_t done = 0;
  TraceTime last_time{};
  while (std::getline(in, line)) {
    ++number;
    // getline drops the newline, so one is added to count bytes of the file.
    done += line.size() + 1;
    // True every 65,536 lines, which keeps the cost of both checks low. A shorter file is read to
    // its end without looking at the stop token.
    if ((number & 0xFFFF) == 0) {
      if (stop.stop_requested()) return tl::unexpected(TraceError{TraceError::Cancelled{}});
      if (progress) progress(done, total);
    }
    // Blank lines are not counted as bad, but they have advanced number, so reported line numbers
    // match the file.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto record = parse_candump_record(line);
    if (!record) {
      // Only the first kept_bad_lines are stored with their reason, while the count goes on, so a
      // file of another format does not fill memory with errors.
      if (trace.bad_lines.size() < Trace::kept_bad_lines) trace.bad_lines.push_back({number, std::move(record.error())});
      ++trace.bad_line_count;
      continue;
    }
    // A line without a time takes the time of the last line that had one. Before any such line
    // that is the default TraceTime.
    if (record->time) last_time = *record->time;
    trace.records.push_back({last_time, record->frame});
  }
  // getline stops both at the end of the file and on a failure; only bad() tells a broken read
  // from a normal end.
  if (in.bad()) return tl::unexpected(TraceError{TraceError::Read{path_text(path), errno_text(errno)}});
  trace.records.shrink_to_fit();
  if (progress) progress(total, total);
  if (trace.bad_line_count > 0)
    LOG_WARN(log_target, "{}: {} lines hold no frame (first: line {}: {})", path_text(path), trace.bad_line_count,
             trace.bad_lines.front().line, trace.bad_lines.front().error);
  return trace;
}

// Mode "wb" empties an existing file and writes newlines unchanged on each platform.
tl::expected<TraceWriter, TraceError> TraceWriter::create(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, Close> file(std::fopen(path_text(path).c_str(), "wb"));
  if (!file) return tl::unexpected(TraceError{TraceError::Open{path_text(path), errno_text(errno)}});
  return TraceWriter(std::move(file), path_text(path));
}

// Success means the stream took the line, which may still sit in its buffer; a full disk can show
// up only at a later write or flush.
tl::expected<void, TraceError> TraceWriter::write(const drivers::CanFrame& frame,
                                                  std::chrono::system_clock::time_point when,
                                                  std::string_view interface_name) {
  std::string line = candump_line(frame, when, interface_name);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size())
    return tl::unexpected(TraceError{TraceError::Write{path_, errno_text(errno)}});
  return {};
}

tl::expected<void, TraceError> TraceWriter::flush() {
  if (std::fflush(file_.get()) != 0) return tl::unexpected(TraceError{TraceError::Write{path_, errno_text(errno)}});
  return {};
}

// The file is opened first, so a bad path is reported to the caller without subscribing to the bus
// or starting a thread.
tl::expected<std::unique_ptr<TraceRecorder>, TraceError> TraceRecorder::start(
    const std::shared_ptr<canopen_client::Bus>& bus, const std::filesystem::path& path, std::string interface_name) {
  auto writer = TraceWriter::create(path);
  if (!writer) return tl::unexpected(writer.error());
  // Subscribed before the thread starts: nothing the bus handles from here on is missed.
  return std::unique_ptr<TraceRecorder>(
      new TraceRecorder(bus->subscribe_traffic(), std::move(*writer), std::move(interface_name)));
}

// run uses the other members from the new thread, so thread_ must be declared after them in the
// class: members are built in declaration order, not in the order of this list.
TraceRecorder::TraceRecorder(canopen_client::TrafficListener listener, TraceWriter writer, std::string interface_name)
    : listener_(std::move(listener)),
      writer_(std::move(writer)),
      interface_name_(std::move(interface_name)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Joins before the members are destroyed, since the thread still writes the queued frames after
// the stop. The destructor can therefore take as long as that remaining work.
TraceRecorder::~TraceRecorder() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
}

// The lock is needed because the recording thread may store the error at the same moment. Empty
// means no failure so far.
std::optional<TraceError> TraceRecorder::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TraceRecorder::run(std::stop_token stop) {
  // Logs before the move, while the error still holds its text. run ends after calling this, so
  // error_ is set at most once.
  const auto fail = [&](TraceError error) {
    LOG_ERROR(log_target, "Recording stopped: {}", error);
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  };
  while (true) {
    // Waits while recording, but only polls once a stop is requested. The poll takes the queued
    // frames one by one until it finds none, and the loop then ends.
    auto frame = stop.stop_requested() ? listener_.try_recv() : listener_.recv(stop);
    if (!frame) {
      if (frame.error() == common::RecvError::Timeout) continue;  // the stop: write what is left
      break;  // Empty after the stop, or the bus is gone
    }
    // The time written is the one at which this thread handles the frame.
    if (auto written = writer_.write(frame->frame, std::chrono::system_clock::now(), interface_name_); !written) {
      fail(written.error());
      return;
    }
    // Counts lines the writer accepted, before they are flushed.
    written_.fetch_add(1);
    // A burst goes out in one piece; an idle bus leaves nothing unwritten.
    if (listener_.size() == 0) {
      if (auto flushed = writer_.flush(); !flushed) {
        fail(flushed.error());
        return;
      }
    }
  }
  // Covers an exit from the loop with lines still in the buffer.
  if (auto flushed = writer_.flush(); !flushed) fail(flushed.error());
}

}  // namespace can_trace
