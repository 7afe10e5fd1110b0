#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log_buffer.hpp"
#include "logging/log_fold.hpp"

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The global maximum: records less severe than this are dropped before they are formatted.
inline constexpr Level max_level = Level::Debug;

[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::uint32_t line = 0;  // 0 when the source line is unknown
  std::string_view message;
};

// Receives every record that passes the global maximum level.
class Logger {
 public:
  virtual ~Logger() = default;
  [[nodiscard]] virtual bool enabled(const Record&) const { return true; }
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// "%Y%m%dT%H%M%S.%3f" in local time, for example 20240517T093000.123.
[[nodiscard]] std::string format_local_time(std::chrono::system_clock::time_point when);
// time|LEVEL|target:line|message
[[nodiscard]] std::string format_line(const Record& record, std::chrono::system_clock::time_point when);

// The application's logger: each line goes to standard output and into the log buffer, both
// after folding repeated lines (`FoldSettings`), so the console and the "Logs" panel read alike.
// A thread of its own writes a fold's summary when it falls due, also when nothing else is logged;
// the counts still open are written when the logger goes.
class AppLogger final : public Logger {
 public:
  explicit AppLogger(std::shared_ptr<LogBuffer> buffer, std::FILE* out = stdout, FoldSettings fold = {});
  ~AppLogger() override;
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;
  void log(const Record& record) override;

 private:
  void emit_locked(const Record& record, std::chrono::system_clock::time_point when);
  void emit_summaries_locked(const std::vector<OwnedRecord>& summaries);
  void run_timer();

  std::shared_ptr<LogBuffer> buffer_;
  std::FILE* out_;
  std::mutex mutex_;  // the folder, the stop flag and the order of written lines
  std::condition_variable wake_;
  LineFolder folder_;
  bool stopping_ = false;
  std::thread timer_;  // last: started once everything it uses exists
};

// Keeps every record it receives; for tests.
class CaptureLogger final : public Logger {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::uint32_t line;
    std::string message;
  };
  void log(const Record& record) override;
  [[nodiscard]] std::vector<Entry> entries() const;
  // True when some record has this level and target and its message contains `needle`.
  [[nodiscard]] bool contains(Level level, std::string_view target, std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs the process-wide logger (replacing any earlier one). Without one, records are dropped.
void set_logger(std::shared_ptr<Logger> logger);
[[nodiscard]] std::shared_ptr<Logger> logger();

// Installs a logger for the lifetime of the guard and restores the previous one afterwards.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<Logger> logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<Logger> previous_;
};

void write(Level level, std::string_view target, std::uint32_t line, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, std::uint32_t line, fmt::format_string<Args...> format,
         Args&&... args) {
  if (level > max_level) return;  // TRACE never reaches formatting
  write(level, target, line, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging

// Records above the maximum level are discarded at compile time: neither formatted nor evaluated.
#define PELTAGUI_LOG_AT(level, target, ...)                                              \
  do {                                                                                   \
    if constexpr ((level) <= ::logging::max_level)                                       \
      ::logging::log(level, target, static_cast<std::uint32_t>(__LINE__), __VA_ARGS__); \
  } while (false)
#define LOG_ERROR(target, ...) PELTAGUI_LOG_AT(::logging::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) PELTAGUI_LOG_AT(::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) PELTAGUI_LOG_AT(::logging::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PELTAGUI_LOG_AT(::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) PELTAGUI_LOG_AT(::logging::Level::Trace, target, __VA_ARGS__)
