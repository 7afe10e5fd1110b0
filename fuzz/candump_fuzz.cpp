// The candump trace reader: any text, line by line and as a whole file. A record that parses must
// write back to a line that parses to the same record (time, identifier, length, bytes).

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "can_trace/candump.hpp"
#include "can_trace/trace_file.hpp"

namespace {

const std::filesystem::path& trace_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("candump_fuzz_" + std::to_string(::getpid()) + ".log");
  return path;
}

void check_line(std::string_view line) {
  const auto record = can_trace::parse_candump_record(line);
  if (!record) return;
  if (record->frame.len > 8 || record->frame.id > 0x7FF) __builtin_trap();
  if (!record->time) return;
  // The writer takes the system clock's time points (nanoseconds): times after 2262, which the
  // reader accepts (up to 12 digits of seconds), cannot be passed to it.
  const auto latest = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::duration::max());
  if (record->time->time_since_epoch() >= latest) return;
  const auto written = can_trace::candump_line(record->frame, *record->time, "can0");
  const auto again = can_trace::parse_candump_record(written);
  if (!again || again->time != record->time || again->frame.id != record->frame.id ||
      again->frame.len != record->frame.len)
    __builtin_trap();
  for (std::size_t i = 0; i < record->frame.len; ++i)
    if (again->frame.data[i] != record->frame.data[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    check_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (std::FILE* file = std::fopen(trace_path().c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    (void)can_trace::read_trace(trace_path());
  }
  return 0;
}
