/*
 * Keeps the series a user has chosen, draws them against time with figures below the plot, and
 * writes series to CSV. A draw first collects a finished file pick, then refreshes the copies in
 * chosen_, works out the window and feeds both to the plot and to the figures, so the two agree.
 * Pausing freezes the window's end and stops the refresh while the history goes on. Saving reads
 * the history itself rather than those copies, so a file saved during a pause can hold newer
 * samples than the plot.
 */
#include "tools/device_page/trends.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <imgui.h>

#include "common/history_csv.hpp"
#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

namespace {

// The width from the cursor to the window's visible right edge: a panel that scrolls sideways
// (the records' tables) is wider than what shows of it.
float visible_width() {
  // The content region's edge is relative to the window and the cursor is in screen coordinates,
  // so the window's position is added first. A window at x 100 with its edge at 500 and the cursor
  // at 120 gives 480.
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorScreenPos().x;
}

// Unformatted output, so a percent sign in a path or a unit is printed as it stands.
void wrapped_text(const char* text) {
  ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
}

const std::vector<FileFilter> csv_files{{"CSV (*.csv)", {"*.csv"}}};

// Reads a raw record word by its type: 0x3F800000 is 1.0 as F32, and 0xFFFFFFFF is -1 as I32 but
// 4294967295 as U32 or Bits. A double holds each of these exactly.
double word_value(std::uint32_t word, device_common::WordType type) {
  switch (type) {
    case device_common::WordType::F32: return std::bit_cast<float>(word);
    case device_common::WordType::I32: return static_cast<std::int32_t>(word);
    case device_common::WordType::U32:
    case device_common::WordType::Bits: break;
  }
  return word;
}

// Floors to whole seconds first, so the conversion cannot round up. draw() adds the dropped
// fraction back where it matters.
std::tm local_tm(std::chrono::system_clock::time_point when) {
  return fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when)));
}

// Six significant digits: 1234.5678 with unit "V" reads "1234.57 V".
std::string value_text(double value, const std::string& unit) {
  return unit.empty() ? fmt::format("{:.6g}", value) : fmt::format("{:.6g} {}", value, unit);
}

}  // namespace

// Cuts at the first slash; a key without one is taken whole. The result is a view into `key` and
// must not outlive its text.
std::string_view measure_field(std::string_view key) {
  const auto slash = key.find('/');
  std::string_view field = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (field.starts_with("inm_")) field.remove_prefix(4);
  return field;
}

std::vector<generics::PlotLimit> record_limits(std::string_view key, std::span<const LimitRule> rules,
                                               std::span<const device_common::ConfigEntry> entries,
                                               std::span<const device_common::Variable> variables) {
  std::vector<generics::PlotLimit> out;
  const auto field = measure_field(key);
  for (const auto& rule : rules) {
    // The address indexes both the values and their types, so it has to lie within both; with no
    // entries read, each rule is skipped. A field named by two rules gets two lines.
    if (rule.field != field || rule.address >= entries.size() || rule.address >= variables.size()) continue;
    out.push_back({word_value(entries[rule.address].value, variables[rule.address].type), std::string(rule.label)});
  }
  return out;
}

double window_seconds(TrendWindow window) noexcept {
  switch (window) {
    case TrendWindow::OneMinute: return 60;
    case TrendWindow::TenMinutes: return 600;
    case TrendWindow::OneHour: break;
  }
  return 3600;
}

tl::expected<void, std::string> save_history_csv(const std::filesystem::path& path, const common::History& history,
                                                 std::span<const std::string> keys) {
  // Keys the history does not know are left out, and the header is built from the copies rather
  // than from `keys`, so names and columns stay in step: three keys with one unknown give two
  // series.
  std::vector<common::SeriesCopy> copies;
  for (const auto& key : keys)
    if (auto copy = history.series(key)) copies.push_back(std::move(*copy));
  std::vector<std::string> names;
  for (const auto& copy : copies) names.push_back(copy.key);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return tl::unexpected(fmt::format("cannot open {} for writing", path_to_text(path)));
  common::write_csv_header(out, names);
  common::write_csv_rows(out, history, copies);
  // Closed by hand so that buffered data is written out before the check; an error in the final
  // flush, such as a full disk, would go unnoticed in the destructor.
  out.close();
  if (!out) return tl::unexpected(fmt::format("writing {} failed", path_to_text(path)));
  return {};
}

bool TrendsPanel::chosen(std::string_view key) const {
  return std::any_of(chosen_.begin(), chosen_.end(), [&](const Chosen& c) { return c.key == key; });
}

// A new series goes last with an empty copy, which makes the next refresh fetch it whole. Position
// decides the plot colour, so removing one shifts the colours of those after it.
void TrendsPanel::toggle(std::string_view key) {
  const auto it = std::find_if(chosen_.begin(), chosen_.end(), [&](const Chosen& c) { return c.key == key; });
  if (it != chosen_.end())
    chosen_.erase(it);
  else
    chosen_.push_back({std::string(key), {}});
}

std::vector<std::string> TrendsPanel::keys() const {
  std::vector<std::string> out;
  for (const auto& c : chosen_) out.push_back(c.key);
  return out;
}

void TrendsPanel::set_paused(bool paused, const common::History& history) {
  // Pausing twice keeps the first moment.
  if (paused && !paused_at_) paused_at_ = history.seconds(common::History::Clock::now());
  if (!paused) paused_at_.reset();
}

std::pair<double, double> TrendsPanel::shown_window(const common::History& history,
                                                    common::History::Clock::time_point now) const {
  // With the end at 1000 s and a ten-minute window this gives 400 to 1000. Changing the window
  // during a pause moves the start alone. The start is negative while the history is younger than
  // the window.
  const double end = paused_at_ ? *paused_at_ : history.seconds(now);
  return {end - window_seconds(window), end};
}

void TrendsPanel::refresh(const common::History& history) {
  // A series added during a pause therefore has no points until the pause ends.
  if (paused_at_) return;
  for (auto& c : chosen_) {
    // A copy without points has no revision worth comparing, so none is passed.
    const bool have = !c.copy.points.empty();
    auto copy = history.series(c.key, have ? std::optional(c.copy.revision) : std::nullopt);
    if (!copy) continue;
    if (!have || copy->revision != c.copy.revision) c.copy = std::move(*copy);
  }
}

// The span points into the panel's copy: a refresh or a toggle can invalidate it. An unknown key
// and a series without points both give an empty span.
std::span<const common::SeriesPoint> TrendsPanel::points(std::string_view key) const {
  for (const auto& c : chosen_)
    if (c.key == key) return c.copy.points;
  return {};
}

void TrendsPanel::save(const std::filesystem::path& path, const common::History& history, bool all) {
  // The keys are gathered at the time of saving, so a choice changed while the dialog was open
  // counts.
  const auto keys_to_save = all ? history.keys() : keys();
  if (auto saved = save_history_csv(path, history, keys_to_save); !saved) {
    file_status_ = "No guardado: " + saved.error();
    file_failed_ = true;
    return;
  }
  file_status_ = fmt::format("{} series guardadas en {}", keys_to_save.size(), path_to_text(path));
  file_failed_ = false;
}

void TrendsPanel::draw(const common::History& history, const SeriesInfoOf& info, std::string_view family,
                       const std::shared_ptr<FileDialog>& dialog) {
  // Polled before the section can return early, so a save completes even when the panel's contents
  // are not drawn. The receive does not block: without an answer the pick stays for the next
  // frame, and a disconnected one is dropped. An answer without a path saves nothing.
  if (pick_) {
    if (auto answer = pick_->try_recv(); answer || answer.error() == common::RecvError::Disconnected) {
      pick_.reset();
      if (answer && *answer) save(**answer, history, pick_all_);
    }
  }
  if (!section("Trends")) return;
  if (chosen_.empty()) {
    // Nothing to draw yet: one line on how to choose, and the file of every measure.
    wrapped_text("Un clic en una medida numérica de \"Measures\" la añade aquí; otro clic la quita.");
    draw_file_buttons(family, dialog);
    return;
  }

  // Controls: always in the same places, whatever the state.
  constexpr std::pair<TrendWindow, const char*> windows[] = {
      {TrendWindow::OneMinute, "1 min"}, {TrendWindow::TenMinutes, "10 min"}, {TrendWindow::OneHour, "1 h"}};
  for (const auto& [value, label] : windows) {
    if (ImGui::RadioButton(label, window == value)) window = value;
    ImGui::SameLine();
  }
  // Sized for the wider of the two labels, so the button keeps its width when its text changes.
  const float pause_width = std::max(button_width("Pausa"), button_width("Seguir"));
  if (ImGui::Button(paused() ? "Seguir" : "Pausa", ImVec2(pause_width, 0))) set_paused(!paused(), history);
  // A checkbox is as wide as its square, the inner spacing and its label together.
  same_line_if_fits(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Escala común").x);
  ImGui::Checkbox("Escala común", &shared_scale);

  // Comes before the points are handed to the plot; from here to the end of the lines below
  // chosen_ must not change, as infos and series are matched to it by index.
  refresh(history);
  const auto [t0, t1] = shown_window(history, common::History::Clock::now());
  std::vector<SeriesInfo> infos;
  std::vector<generics::PlotSeries> series;
  for (std::size_t i = 0; i < chosen_.size(); ++i) {
    infos.push_back(info ? info(chosen_[i].key) : SeriesInfo{});
    series.push_back({.label = chosen_[i].key,
                      .unit = infos.back().unit,
                      .points = chosen_[i].copy.points,
                      .color = generics::series_color(i),
                      .limits = infos.back().limits});
  }
  const auto marks = history.marks();
  const auto origin_wall = history.wall_time(0);
  const std::tm origin_tm = local_tm(origin_wall);
  // Time zero of the history as seconds since local midnight, with the fraction local_tm dropped:
  // 14:30:15.25 gives 52215.25.
  const double origin_fraction =
      std::chrono::duration<double>(origin_wall - std::chrono::floor<std::chrono::seconds>(origin_wall)).count();
  generics::PlotOptions options{
      .t0 = t0,
      .t1 = t1,
      .shared_scale = shared_scale,
      .height = std::max(160.0f, ImGui::GetFontSize() * 14.0f),
      .width = visible_width(),
      .max_gap = 5.0,
      .time_text = [&history](double t) { return fmt::format("{:%H:%M:%S}", local_tm(history.wall_time(t))); },
      .time_phase = origin_tm.tm_hour * 3600.0 + origin_tm.tm_min * 60.0 + origin_tm.tm_sec + origin_fraction};
  hover_ = generics::draw_plot("##trend", series, marks, options);

  // A line per series: its name in its colour, then its figures over the window (they wrap on a
  // narrow panel instead of being cut).
  std::optional<std::string> remove;
  for (std::size_t i = 0; i < chosen_.size(); ++i) {
    const auto& points = chosen_[i].copy.points;
    const auto& unit = infos[i].unit;
    // The buttons share one label, so the index tells them apart for ImGui.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::SmallButton("Quitar")) remove = chosen_[i].key;
    ImGui::PopID();
    ImGui::SameLine();
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(series[i].color), "■ %s", chosen_[i].key.c_str());
    // Minimum, maximum and mean cover the window, but the last value is the newest point copied,
    // even if it lies outside. Whatever is missing shows as "-".
    const auto figures = common::window_figures(points, t0, t1);
    const std::string text =
        fmt::format("último {} · mín {} · máx {} · media {}", points.empty() ? "-" : value_text(points.back().mean, unit),
                    figures ? value_text(figures->min, unit) : "-", figures ? value_text(figures->max, unit) : "-",
                    figures ? value_text(figures->mean, unit) : "-");
    ImGui::Indent();
    wrapped_text(text.c_str());
    ImGui::Unindent();
  }
  if (remove) toggle(*remove);

  draw_file_buttons(family, dialog);
}

void TrendsPanel::draw_file_buttons(std::string_view family,
                                     const std::shared_ptr<FileDialog>& dialog) {
  // The files: the chosen series, or every measure of the device.
  ImGui::BeginDisabled(!dialog || pick_.has_value());
  // Nested inside the outer disabling, which covers both buttons while there is no dialog or a
  // pick is pending; this one adds the need for a chosen series. A disabled button never reports a
  // click, so `dialog` is not null where it is used.
  ImGui::BeginDisabled(chosen_.empty());
  if (ImGui::Button("Guardar series en CSV")) {
    // The answer comes in a later frame, so the kind of save is remembered until draw() collects
    // it.
    pick_all_ = false;
    pick_ = dialog->pick_file({.title = "Guardar series en CSV", .filters = csv_files, .save = true,
                               .suggested_name = fmt::format("{}-trends.csv", family)});
  }
  ImGui::EndDisabled();
  same_line_if_fits(button_width("Guardar todas las medidas en CSV"));
  if (ImGui::Button("Guardar todas las medidas en CSV")) {
    pick_all_ = true;
    pick_ = dialog->pick_file({.title = "Guardar todas las medidas en CSV", .filters = csv_files, .save = true,
                               .suggested_name = fmt::format("{}-measures.csv", family)});
  }
  ImGui::EndDisabled();
  // The message of the last save stays until another replaces it, yellow if it failed.
  if (!file_status_.empty()) {
    if (file_failed_)
      ImGui::TextColored(ImVec4(1, 1, 0, 1), "%s", file_status_.c_str());
    else
      wrapped_text(file_status_.c_str());
  }
}

// Both functions hold a reference, so the panel must outlive the returned choice.
RowChoice row_choice(TrendsPanel& panel) {
  return {[&panel](std::string_view path) { return panel.chosen(path); },
          [&panel](std::string_view path) { panel.toggle(path); }};
}

}  // namespace peltagui::tools::device_page
