#pragma once

// The editor of a device record (configuration, factory data): the user edits a copy of the
// values and writes the whole copy back with "Set". What it shows is data: the record's variable
// table (names and word types) and the rows of each section.
//
// The copy is filled only from values the device returned (`EntryRecord::values_read`); until
// then "Set" is disabled and says why, so a failed read never becomes a write of zeros. After
// that, every bit the user edited stays as edited, and every other one follows the device's
// current value: a calibration, or another tool's write, is never undone by "Set". Rows whose
// copy differs from the device are marked; after a refused write, so are the refused rows, with
// their limits.
//
//   RecordEditor config({config_variables, {{"Range operation", {{"Output ref (V)", 0}, ...}}, ...}});
//   if (auto values = config.show("Config", device.config(), true, &outcomes)) post(WriteConfig{*values});

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_common/records.hpp"
#include "tools/device_page/outcome.hpp"

namespace peltagui::tools::device_page {

using device_common::ConfigEntry;
using device_common::Variable;
using device_common::WordType;

// One row: its label and the variable it edits; with `bit`, one flag of a bit-field word
// (edited with a "true"/"false" combo).
struct RecordRow {
  std::string_view label;
  std::size_t address = 0;
  std::optional<unsigned> bit;
};

// A collapsible section of rows; with an empty title the rows stand directly under "Set".
struct RecordSection {
  std::string_view title;
  std::vector<RecordRow> rows;
};

struct RecordLayout {
  std::span<const Variable> variables;
  std::vector<RecordSection> sections;
};

// A float as the pages show it: by the seven significant digits an f32 holds, so that what the
// device computed shows as 0.04 and 27.55, not 0.040000003 and 27.550001.
[[nodiscard]] std::string float_text(float value);
// A word as its variable's type shows it: f32 by `float_text`, i32 signed, the other types
// unsigned.
[[nodiscard]] std::string word_text(std::uint32_t word, WordType type);
// The tooltip of a row: "default: {}", then "min: {}" and "max: {}" when the device gives them.
[[nodiscard]] std::string limits_tooltip(const ConfigEntry& entry, WordType type);
// "limits 40 to 60", "at least 0", "at most 5"; empty without limits.
[[nodiscard]] std::string limits_text(const ConfigEntry& entry, WordType type);
// The step of a value's "-"/"+" buttons: a power of ten near a hundredth of its range for f32, 1
// for integers; none (0) without both limits, where a typed value is all there is.
[[nodiscard]] double value_step(const ConfigEntry& entry, WordType type);
// Beside a disabled "Set" while the record has not been read, and its tooltip.
inline constexpr std::string_view not_read_text = "Not read from the device yet";
inline constexpr std::string_view not_read_tooltip =
    "The device has not returned these values yet.\n\"Set\" writes the whole record: it is enabled once they are read.";

// A bit of a word as the combo shows it.
[[nodiscard]] bool bit_of(std::uint32_t word, unsigned bit) noexcept;
[[nodiscard]] std::uint32_t with_bit(std::uint32_t word, unsigned bit, bool on) noexcept;

class RecordEditor {
 public:
  explicit RecordEditor(RecordLayout layout);

  // Takes the device's values once it has returned them: the first time the whole copy, later
  // every bit the user has not edited. A record whose values were never read changes nothing.
  template <std::size_t N>
  void follow(const device_common::EntryRecord<N>& record) {
    if (record.values_read) follow(std::span<const ConfigEntry>(record.entries));
  }
  [[nodiscard]] const std::optional<std::vector<std::uint32_t>>& copy() const noexcept { return copy_; }
  // The copy as a record write sends it; none until filled, or for a record of another size.
  template <std::size_t N>
  [[nodiscard]] std::optional<std::array<std::uint32_t, N>> values() const {
    if (!copy_ || copy_->size() != N) return std::nullopt;
    std::array<std::uint32_t, N> out{};
    std::copy(copy_->begin(), copy_->end(), out.begin());
    return out;
  }
  // Edits of the copy (what the editors do); false when the copy is not filled yet or the
  // address is outside the record.
  bool set_word(std::size_t address, std::uint32_t word);
  bool set_bit(std::size_t address, unsigned bit, bool on);
  // The bits of each word the user edited (all of them for a whole value).
  [[nodiscard]] const std::vector<std::uint32_t>& edited() const noexcept { return edited_; }
  // A write of `values` succeeded: what it wrote is the device's now and follows it again; an
  // edit made while the write was under way stays an edit.
  void written(std::span<const std::uint32_t> values);
  // The variables the device refused in the last write (none after a write that succeeded).
  void mark_refused(std::vector<std::string> names) { refused_ = std::move(names); }
  // What became of a write of `values` this editor asked for: done, `written`; refused, the
  // refused rows marked; failed, the copy stays as it is.
  void take_outcome(std::span<const std::uint32_t> values, const Outcome& outcome);
  [[nodiscard]] bool refused(std::size_t address) const;

  [[nodiscard]] const RecordLayout& layout() const noexcept { return layout_; }

  // Draws "Set" and the sections, with the device's current values beside the copy. True when
  // "Set" was clicked this frame. Without a copy "Set" is disabled, with the reason beside it and
  // on hover, and no rows are drawn. `id` keeps two editors on one page apart.
  // With `outcomes`, the outcome of the control named `id` stands beside "Set", and so does what
  // `beside_set` draws.
  using BesideSet = std::function<void(std::span<const ConfigEntry>)>;
  bool draw(std::string_view id, std::span<const ConfigEntry> device, const Outcomes* outcomes = nullptr,
            const BesideSet& beside_set = {});

  // The record under a collapsing header `title` (also the editor's id): "Processing" while the
  // record is not there or the device is not `ready`, else the copy following the device and
  // the editor, with the last write's outcome beside "Set" (`outcome`, none before a write).
  // The values to write when "Set" was clicked this frame.
  // `beside_set(entries)` draws what stands on the line of "Set" (the file buttons).
  template <std::size_t N>
  std::optional<std::array<std::uint32_t, N>> show(const char* title,
                                                   const std::optional<device_common::EntryRecord<N>>& record,
                                                   bool ready = true, const Outcomes* outcomes = nullptr,
                                                   const BesideSet& beside_set = {}) {
    if (!open_section(title, ready && record.has_value())) return std::nullopt;
    follow(*record);
    if (!draw(title, record->entries, outcomes, beside_set)) return std::nullopt;
    return values<N>();
  }

 private:
  // Draws the header; true when it is open and the record is there ("Processing" otherwise).
  static bool open_section(const char* title, bool present);
  void follow(std::span<const ConfigEntry> entries);
  void draw_row(const RecordRow& row, std::span<const ConfigEntry> device);
  void draw_value_editor(const RecordRow& row, const ConfigEntry& entry, WordType type);

  RecordLayout layout_;
  std::optional<std::vector<std::uint32_t>> copy_;
  std::vector<std::uint32_t> edited_;  // a mask of edited bits per word
  std::vector<std::string> refused_;
};

}  // namespace peltagui::tools::device_page
