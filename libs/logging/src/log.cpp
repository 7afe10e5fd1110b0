/*
 * Carries a record from the free functions to the installed logger and turns it into a line of
 * text. `write` fetches the current logger from a mutex-guarded slot and calls it outside that
 * lock. AppLogger folds, prints and buffers under its own mutex, which it shares with the timer
 * thread that writes overdue summaries.
 */
#include "logging/log.hpp"

#include <ctime>

namespace logging {

namespace {

// A function-local static is built on first use, so logging also works during the static
// initialisation of other source files.
std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Logger>& logger_slot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor rounds down before the epoch too, keeping the milliseconds in 0 to 999: -0.25 s becomes
  // second -1 plus 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
#if defined(_WIN32)
  // The two platform calls take their arguments in opposite order; both fill the caller's struct,
  // so threads share no buffer.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &local);
  return fmt::format("{}.{:03}", std::string_view(buf, n), millis);
}

std::string format_line(const Record& record, std::chrono::system_clock::time_point when) {
  return fmt::format("{}|{}|{}:{}|{}", format_local_time(when), level_name(record.level), record.target,
                     record.line, record.message);
}

AppLogger::AppLogger(std::shared_ptr<LogBuffer> buffer, std::FILE* out, FoldSettings fold)
    : buffer_(std::move(buffer)), out_(out), folder_(fold), timer_([this] { run_timer(); }) {}

AppLogger::~AppLogger() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the timer cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
  }
  wake_.notify_all();
  // The mutex must be free here, because the timer needs it to wake up and leave its loop.
  timer_.join();
  std::lock_guard lock(mutex_);
  emit_summaries_locked(folder_.finish());
}

// The caller holds `mutex_`. A null `out_` turns off printing only; `buffer_` is used unchecked
// and must not be null.
void AppLogger::emit_locked(const Record& record, std::chrono::system_clock::time_point when) {
  std::string line = format_line(record, when);
  if (out_ != nullptr) {
    // One call per line keeps concurrent lines whole; a failed write is ignored.
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
  buffer_->push(std::move(line));
}

void AppLogger::emit_summaries_locked(const std::vector<OwnedRecord>& summaries) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& s : summaries) emit_locked(Record{s.level, s.target, s.line, s.message}, now);
}

void AppLogger::log(const Record& record) {
  // Folding runs on the steady clock, so changes to the system time affect only the printed
  // stamps.
  const auto now = LineFolder::Clock::now();
  bool earlier_due = false;
  {
    std::lock_guard lock(mutex_);
    emit_summaries_locked(folder_.due(now));
    const auto due_before = folder_.next_due();
    if (folder_.admit(record, now)) {
      emit_locked(record, std::chrono::system_clock::now());
    } else {
      const auto due_after = folder_.next_due();
      // Only an earlier deadline needs a wake-up. After a later one, the timer wakes at the old
      // time, finds nothing due and waits again.
      earlier_due = due_after && (!due_before || *due_after < *due_before);
    }
  }
  if (earlier_due) wake_.notify_all();  // the timer waits for a later summary, or for none
}

void AppLogger::run_timer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (const auto next = folder_.next_due())
      wake_.wait_until(lock, *next);
    else
      wake_.wait(lock);
    if (stopping_) break;
    // Early or spurious wake-ups do no harm, since only summaries due by now are returned.
    emit_summaries_locked(folder_.due(LineFolder::Clock::now()));
  }
}

void CaptureLogger::log(const Record& record) {
  std::lock_guard lock(mutex_);
  // The record holds only views, so the texts are copied to outlive the call.
  entries_.push_back({record.level, std::string(record.target), record.line, std::string(record.message)});
}

std::vector<CaptureLogger::Entry> CaptureLogger::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool CaptureLogger::contains(Level level, std::string_view target, std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.level == level && e.target == target && e.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

void CaptureLogger::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void set_logger(std::shared_ptr<Logger> new_logger) {
  std::lock_guard lock(logger_mutex());
  logger_slot() = std::move(new_logger);
}

std::shared_ptr<Logger> logger() {
  std::lock_guard lock(logger_mutex());
  return logger_slot();
}

// Guards must end in reverse order of creation, or an older logger is put back too soon.
ScopedLogger::ScopedLogger(std::shared_ptr<Logger> installed) : previous_(logger()) {
  set_logger(std::move(installed));
}

ScopedLogger::~ScopedLogger() { set_logger(std::move(previous_)); }

void write(Level level, std::string_view target, std::uint32_t line, std::string_view message) {
  // Repeated here for callers that bypass the `log` template.
  if (level > max_level) return;
  // This shared pointer keeps the logger alive if another thread replaces it during the call.
  const auto current = logger();
  if (!current) return;
  const Record record{level, target, line, message};
  if (current->enabled(record)) current->log(record);
}

}  // namespace logging
