#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace logging {

enum class Level : std::uint8_t;
struct Record;

// How repeated lines are folded: a line from the same place (level, target, source line) with the
// same text that comes again within `window` of its previous occurrence is counted, not written.
// The count is written as one summary line when the repeats stop for a window, and every
// `report_every` while they go on, so a flood stays visible without burying other lines.
struct FoldSettings {
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  std::chrono::steady_clock::duration report_every = std::chrono::seconds(30);
};

// A record that owns its texts (a summary line to write).
struct OwnedRecord {
  Level level;
  std::string target;
  std::uint32_t line = 0;
  std::string message;
};

// The folding rules without a clock or output: the caller passes the time and writes what it is told.
class LineFolder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineFolder(FoldSettings settings = {});

  // Summaries due at `now`: repeats that stopped, or a long run's count so far.
  // Call before `admit` so a summary precedes the line that follows it.
  [[nodiscard]] std::vector<OwnedRecord> due(Clock::time_point now);
  // True when the record is to be written; false when it is a repeat that was only counted.
  [[nodiscard]] bool admit(const Record& record, Clock::time_point now);
  // When the next summary falls due, if a repeat is counted and not yet reported.
  [[nodiscard]] std::optional<Clock::time_point> next_due() const;
  // Every count not yet reported (at shutdown).
  [[nodiscard]] std::vector<OwnedRecord> finish();

  // "… (repeated 32 times in 1.0 s)", "… (repeated once in 0.2 s)"
  [[nodiscard]] static std::string summary_text(std::string_view message, std::uint64_t repeats,
                                                Clock::duration span);

 private:
  using Key = std::tuple<Level, std::string, std::uint32_t, std::string>;
  struct Run {
    Clock::time_point period_start;  // the written line, or the previous summary
    Clock::time_point last;          // the latest occurrence
    std::uint64_t repeats = 0;       // counted since period_start
  };
  static OwnedRecord summary(const Key& key, const Run& run);

  FoldSettings settings_;
  std::map<Key, Run> runs_;
};

}  // namespace logging
