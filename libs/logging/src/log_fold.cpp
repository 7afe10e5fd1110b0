/*
 * Folds repeated log records: `admit` lets the first through and only counts equal ones that
 * follow within the window, while `due` and `finish` turn those counts into summary records. All
 * of them work on `runs_`, without locking here. Call `due` before `admit` with the same time,
 * because `admit` overwrites an ended run and its unreported count would be lost.
 */
#include "logging/log_fold.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace logging {

LineFolder::LineFolder(FoldSettings settings) : settings_(settings) {}

std::string LineFolder::summary_text(std::string_view message, std::uint64_t repeats, Clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  if (repeats == 1) return fmt::format("{} (repeated once in {:.1f} s)", message, seconds);
  return fmt::format("{} (repeated {} times in {:.1f} s)", message, repeats, seconds);
}

OwnedRecord LineFolder::summary(const Key& key, const Run& run) {
  return {std::get<0>(key), std::get<1>(key), std::get<2>(key),
          summary_text(std::get<3>(key), run.repeats, run.last - run.period_start)};
}

std::vector<OwnedRecord> LineFolder::due(Clock::time_point now) {
  std::vector<OwnedRecord> out;
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    if (now - run.last >= settings_.window) {
      // The repeats stopped: report what is left and forget the line.
      if (run.repeats > 0) out.push_back(summary(it->first, run));
      it = runs_.erase(it);
      continue;
    }
    if (run.repeats > 0 && now - run.period_start >= settings_.report_every) {
      out.push_back(summary(it->first, run));
      // The next period starts at the last counted repeat, not at `now`, so consecutive summaries
      // cover adjoining spans.
      run.period_start = run.last;
      run.repeats = 0;
    }
    ++it;
  }
  return out;
}

bool LineFolder::admit(const Record& record, Clock::time_point now) {
  Key key{record.level, std::string(record.target), record.line, std::string(record.message)};
  const auto it = runs_.find(key);
  // The window slides with each repeat. This test is the exact opposite of the one in `due`, so a
  // gap equal to the window ends the run, and a zero window folds nothing.
  if (it != runs_.end() && now - it->second.last < settings_.window) {
    ++it->second.repeats;
    it->second.last = now;
    return false;
  }
  // A line not seen within the window (a run that ended was removed by `due`).
  runs_.insert_or_assign(std::move(key), Run{now, now, 0});
  return true;
}

std::optional<LineFolder::Clock::time_point> LineFolder::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, run] : runs_) {
    if (run.repeats == 0) continue;  // nothing to report; forgotten by a later `due`
    // Whichever comes first: the run ending or its periodic report.
    const auto at = std::min(run.last + settings_.window, run.period_start + settings_.report_every);
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<OwnedRecord> LineFolder::finish() {
  std::vector<OwnedRecord> out;
  for (const auto& [key, run] : runs_)
    if (run.repeats > 0) out.push_back(summary(key, run));
  runs_.clear();
  return out;
}

}  // namespace logging
