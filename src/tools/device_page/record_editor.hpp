#pragma once

// The editor of a device record (configuration, factory data): the user edits a copy of the
// values, filled once from the device, and writes the whole copy back with "Set". What it shows
// is data: the record's variable table (names and word types) and the rows of each section.
//
// The copy is filled only from values the device returned (`EntryRecord::values_read`); until
// then "Set" is disabled and says why, so a failed read never becomes a write of zeros.
//
//   RecordEditor config({config_variables, {{"Range operation", {{"Output ref (V)", 0}, ...}}, ...}});
//   if (auto values = config.show("Config", device.config())) post(WriteConfig{*values});

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_common/records.hpp"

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

// A word as its variable's type shows it: f32 in its shortest round-trip form, i32 signed, the
// other types unsigned.
[[nodiscard]] std::string word_text(std::uint32_t word, WordType type);
// The tooltip of a row: "default: {}", then "min: {}" and "max: {}" when the device gives them.
[[nodiscard]] std::string limits_tooltip(const ConfigEntry& entry, WordType type);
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

  // Copies the device's values the first time the device has returned them; later calls change
  // nothing, so what the user typed stays until written. A record whose values were never read
  // fills nothing.
  template <std::size_t N>
  void fill_once(const device_common::EntryRecord<N>& record) {
    if (record.values_read) fill(record.entries);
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

  [[nodiscard]] const RecordLayout& layout() const noexcept { return layout_; }

  // Draws "Set" and the sections, with the device's current values beside the copy. True when
  // "Set" was clicked this frame. Without a copy "Set" is disabled, with the reason beside it and
  // on hover, and no rows are drawn. `id` keeps two editors on one page apart.
  bool draw(std::string_view id, std::span<const ConfigEntry> device);

  // The record under a collapsing header `title` (also the editor's id): "Processing" while the
  // record is not there or the device is not `ready`, else the copy filled once and the editor.
  // The values to write when "Set" was clicked this frame.
  template <std::size_t N>
  std::optional<std::array<std::uint32_t, N>> show(const char* title,
                                                   const std::optional<device_common::EntryRecord<N>>& record,
                                                   bool ready = true) {
    if (!open_section(title, ready && record.has_value())) return std::nullopt;
    fill_once(*record);
    if (!draw(title, record->entries)) return std::nullopt;
    return values<N>();
  }

 private:
  // Draws the header; true when it is open and the record is there ("Processing" otherwise).
  static bool open_section(const char* title, bool present);
  void fill(std::span<const ConfigEntry> entries);
  void draw_row(const RecordRow& row, std::span<const ConfigEntry> device);

  RecordLayout layout_;
  std::optional<std::vector<std::uint32_t>> copy_;
};

}  // namespace peltagui::tools::device_page
