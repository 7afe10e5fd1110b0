#pragma once

// The "Trends" panel of a device page: the series of the device's history the user chose (a click
// on a numeric row of the measures tree adds or removes one) drawn against time, with a window of
// 1 min, 10 min or 1 h, a pause, a shared or an own scale per series, min/max/mean over the
// window, the limits a row has, alarms and state changes as marks, and the CSV files of the
// chosen series or of every measure.
//
// The panel copies a chosen series out of the history only when it changed (its revision), so
// drawing does not copy an hour of samples every frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/history.hpp"
#include "device_common/records.hpp"
#include "generics/plot.hpp"
#include "platform/file_dialog.hpp"
#include "tools/device_page/json_tree.hpp"

namespace peltagui::tools::device_page {

// What a page knows of a series beyond its points.
struct SeriesInfo {
  std::string unit;
  std::vector<generics::PlotLimit> limits;
};
using SeriesInfoOf = std::function<SeriesInfo(std::string_view key)>;

// A limit of a measure taken from a record's value: the measure's field ("v_output"; the
// unfiltered "inm_v_output" has the same), the variable's address in the record, the line's label.
struct LimitRule {
  std::string_view field;
  std::size_t address;
  std::string_view label;
};
// The limits the rules give the series `key` ("meas/v_output"), from the record's values (none
// while the record has not been read).
[[nodiscard]] std::vector<generics::PlotLimit> record_limits(std::string_view key, std::span<const LimitRule> rules,
                                                             std::span<const device_common::ConfigEntry> entries,
                                                             std::span<const device_common::Variable> variables);
// The field of a series key: "v_output" for "meas/v_output" and for "inmediate/inm_v_output".
[[nodiscard]] std::string_view measure_field(std::string_view key);

enum class TrendWindow : std::uint8_t { OneMinute, TenMinutes, OneHour };
[[nodiscard]] double window_seconds(TrendWindow window) noexcept;

// The moments of the chosen series (or every series of the history) as CSV (`write_csv_rows`).
tl::expected<void, std::string> save_history_csv(const std::filesystem::path& path, const common::History& history,
                                                 std::span<const std::string> keys);

class TrendsPanel {
 public:
  [[nodiscard]] bool chosen(std::string_view key) const;
  // Adds the series, or removes it when it is chosen already.
  void toggle(std::string_view key);
  [[nodiscard]] std::vector<std::string> keys() const;

  TrendWindow window = TrendWindow::TenMinutes;
  bool shared_scale = false;
  [[nodiscard]] bool paused() const noexcept { return paused_at_.has_value(); }
  void set_paused(bool paused, const common::History& history);

  // The window shown at `now` (its end stands still while paused).
  [[nodiscard]] std::pair<double, double> shown_window(const common::History& history,
                                                       common::History::Clock::time_point now) const;
  // Takes the chosen series that changed out of the history (none while paused).
  void refresh(const common::History& history);
  // A chosen series as last taken (empty before `refresh`).
  [[nodiscard]] std::span<const common::SeriesPoint> points(std::string_view key) const;

  // Draws the panel's controls, the plot and a line per series; `family` names the CSV files
  // ("qdr450-trends.csv"); the file buttons are disabled without a dialog.
  void draw(const common::History& history, const SeriesInfoOf& info, std::string_view family,
            const std::shared_ptr<FileDialog>& dialog);

  // What the last CSV save gave (the text beside the buttons).
  [[nodiscard]] const std::string& file_status() const noexcept { return file_status_; }
  // The file work of a pick the dialog answered, on the calling thread.
  void save(const std::filesystem::path& path, const common::History& history, bool all);

  // What the mouse was over in the last frame drawn.
  [[nodiscard]] const std::optional<generics::PlotHover>& hover() const noexcept { return hover_; }

 private:
  void draw_file_buttons(std::string_view family,
                         const std::shared_ptr<FileDialog>& dialog);

  struct Chosen {
    std::string key;
    common::SeriesCopy copy;
  };
  std::vector<Chosen> chosen_;
  std::optional<double> paused_at_;
  std::optional<FilePick> pick_;
  bool pick_all_ = false;
  std::string file_status_;
  bool file_failed_ = false;
  std::optional<generics::PlotHover> hover_;
};

// The measures tree's numeric rows as the panel's choice: a click adds or removes the series.
[[nodiscard]] RowChoice row_choice(TrendsPanel& panel);

}  // namespace peltagui::tools::device_page
