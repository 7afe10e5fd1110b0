/*
 * Edits a local copy of a device's 32-bit configuration words while fresh readings keep arriving.
 * A mask per word marks the bits the user has edited: follow refreshes the unmarked bits, the
 * setters mark bits, and an accepted write clears the marks it covers. Drawing compares the copy
 * with the device's entries to colour rows, and only reports that Set was pressed; sending the
 * words and handing the result to take_outcome is the caller's part. Until follow has been called
 * there is no copy, and nothing can be edited.
 */
#include "tools/device_page/record_editor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

// Seven significant digits hide the noise of a float: the one nearest to 0.04 prints as "0.04",
// and 25 prints as "25" without a point.
std::string float_text(float value) { return fmt::format("{:.7g}", value); }

// The same bits read differently by type: 0xFFFFFFFF is -1 as I32 and 4294967295 as U32, and
// 0x3F800000 is 1 as F32.
std::string word_text(std::uint32_t word, WordType type) {
  switch (type) {
    case WordType::F32:
      return float_text(std::bit_cast<float>(word));
    case WordType::I32:
      return fmt::format("{}", static_cast<std::int32_t>(word));
    case WordType::U32:
    case WordType::Bits:
      break;
  }
  return fmt::format("{}", word);
}

std::string limits_tooltip(const ConfigEntry& entry, WordType type) {
  std::string text = "default: " + word_text(entry.default_value, type);
  if (entry.minimum) text += "\nmin: " + word_text(*entry.minimum, type);
  if (entry.maximum) text += "\nmax: " + word_text(*entry.maximum, type);
  return text;
}

// Shifting a 32-bit word by 32 or more is undefined, so a bit out of range reads as false here and
// leaves the word unchanged in with_bit.
bool bit_of(std::uint32_t word, unsigned bit) noexcept { return bit < 32 && ((word >> bit) & 1U) != 0; }

std::uint32_t with_bit(std::uint32_t word, unsigned bit, bool on) noexcept {
  if (bit >= 32) return word;
  const std::uint32_t mask = 1U << bit;
  return on ? (word | mask) : (word & ~mask);
}

std::string limits_text(const ConfigEntry& entry, WordType type) {
  if (entry.minimum && entry.maximum)
    return fmt::format("limits {} to {}", word_text(*entry.minimum, type), word_text(*entry.maximum, type));
  if (entry.minimum) return "at least " + word_text(*entry.minimum, type);
  if (entry.maximum) return "at most " + word_text(*entry.maximum, type);
  return {};
}

// Zero means that the field gets no step buttons; that is the case unless both limits are known.
double value_step(const ConfigEntry& entry, WordType type) {
  if (!entry.minimum || !entry.maximum || type == WordType::Bits) return 0;
  if (type != WordType::F32) return 1;
  const double range = std::abs(static_cast<double>(std::bit_cast<float>(*entry.maximum)) -
                                static_cast<double>(std::bit_cast<float>(*entry.minimum)));
  // This also stops equal limits, whose logarithm would be minus infinity, and limits that are NaN
  // or infinite.
  if (!std::isfinite(range) || range <= 0) return 0;
  // The step is the power of ten at or below a hundredth of the range: limits 0 to 50 give 0.5,
  // rounded down to 0.1.
  return std::pow(10.0, std::floor(std::log10(range / 100.0)));
}

namespace {

bool outside_limits(std::uint32_t word, const ConfigEntry& entry, WordType type) {
  // Words must be compared as their type: as raw unsigned numbers, -1 would lie above every
  // positive limit.
  const auto below = [&](std::uint32_t a, std::uint32_t b) {
    switch (type) {
      case WordType::F32:
        return std::bit_cast<float>(a) < std::bit_cast<float>(b);
      case WordType::I32:
        return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
      case WordType::U32:
      case WordType::Bits:
        break;
    }
    return a < b;
  };
  if (type == WordType::Bits) return false;
  // A word equal to a limit is inside, and a missing limit does not restrict it.
  return (entry.minimum && below(word, *entry.minimum)) || (entry.maximum && below(*entry.maximum, word));
}

const ImVec4 differs_colour(1.0f, 0.78f, 0.3f, 1.0f);
const ImVec4 refused_colour(1.0f, 0.45f, 0.4f, 1.0f);

}  // namespace

RecordEditor::RecordEditor(RecordLayout layout) : layout_(std::move(layout)) {}

void RecordEditor::follow(std::span<const ConfigEntry> entries) {
  // The first reading, or one with another number of entries, replaces the copy and drops all
  // edits, since the masks would no longer match the words.
  if (!copy_ || copy_->size() != entries.size()) {
    std::vector<std::uint32_t> values;
    values.reserve(entries.size());
    for (const auto& entry : entries) values.push_back(entry.value);
    copy_ = std::move(values);
    edited_.assign(entries.size(), 0);
    return;
  }
  // Edited bits come from the copy and the others from the device: device 1100, copy 0001 and mask
  // 0001 in binary give 1101.
  for (std::size_t i = 0; i < entries.size(); ++i)
    (*copy_)[i] = (entries[i].value & ~edited_[i]) | ((*copy_)[i] & edited_[i]);
}

bool RecordEditor::set_word(std::size_t address, std::uint32_t word) {
  if (!copy_ || address >= copy_->size()) return false;
  (*copy_)[address] = word;
  // The whole word counts as edited, even if it equals the device's value, so follow leaves it
  // alone until a write is accepted.
  edited_[address] = ~std::uint32_t{0};
  return true;
}

bool RecordEditor::set_bit(std::size_t address, unsigned bit, bool on) {
  if (!copy_ || address >= copy_->size() || bit >= 32) return false;
  (*copy_)[address] = with_bit((*copy_)[address], bit, on);
  // Only this bit is marked, so the other flags of the word keep following the device.
  edited_[address] |= std::uint32_t{1} << bit;
  return true;
}

// The values must be those that were sent, not the copy as it is now. If 5 was sent and the user
// has since changed it to 7, the difference is 2, so only that bit stays marked.
void RecordEditor::written(std::span<const std::uint32_t> values) {
  refused_.clear();
  if (!copy_ || values.size() != copy_->size()) return;
  // Bits that still differ from what was written were edited again meanwhile.
  for (std::size_t i = 0; i < values.size(); ++i) edited_[i] &= (*copy_)[i] ^ values[i];
}

// A failure changes nothing, so the edits and any earlier refusal marks remain for another try.
void RecordEditor::take_outcome(std::span<const std::uint32_t> values, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      return written(values);
    case Outcome::Kind::Refused:
      return mark_refused(outcome.refused);
    case Outcome::Kind::Failed:
      return;
  }
}

// The device's refusals come as names, so the address is first turned into its variable's name.
bool RecordEditor::refused(std::size_t address) const {
  if (address >= layout_.variables.size()) return false;
  return std::find(refused_.begin(), refused_.end(), layout_.variables[address].name) != refused_.end();
}

// The id serves both as the ImGui scope and as the control name looked up in the outcomes, so
// requests must be recorded under the same id.
bool RecordEditor::draw(std::string_view id, std::span<const ConfigEntry> device, const Outcomes* outcomes,
                        const BesideSet& beside_set) {
  ImGui::PushID(id.data(), id.data() + id.size());
  if (!copy_) {  // nothing read to edit or to write back
    ImGui::BeginDisabled();
    (void)ImGui::Button("Set");
    ImGui::EndDisabled();
    // ImGui reports no hover on a disabled item without this flag.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%.*s", static_cast<int>(not_read_tooltip.size()), not_read_tooltip.data());
    ImGui::SameLine();
    ImGui::TextDisabled("%.*s", static_cast<int>(not_read_text.size()), not_read_text.data());
    ImGui::PopID();
    return false;
  }
  // The click is returned only at the end, so the rest of the editor is still drawn in that frame.
  const bool set = ImGui::Button("Set");
  if (beside_set) beside_set(device);
  if (outcomes != nullptr) show_outcome(*outcomes, id);
  for (const auto& section : layout_.sections) {
    const std::string title(section.title);
    const bool open = section.title.empty() || ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    if (!open) continue;
    // Every section's table is called "rows"; the title in the ID stack keeps tables under
    // different titles apart.
    ImGui::PushID(title.c_str());
    if (ImGui::BeginTable("rows", 3, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
      for (const auto& row : section.rows) draw_row(row, device);
      ImGui::EndTable();
    }
    ImGui::PopID();
  }
  ImGui::PopID();
  return set;
}

void RecordEditor::draw_row(const RecordRow& row, std::span<const ConfigEntry> device) {
  // The layout, the device's entries and the copy can differ in length, so a row is drawn only if
  // its address exists in all three.
  if (row.address >= layout_.variables.size() || row.address >= device.size() || !copy_ ||
      row.address >= copy_->size())
    return;
  const WordType type = layout_.variables[row.address].type;
  const ConfigEntry& entry = device[row.address];
  const std::uint32_t word = (*copy_)[row.address];
  // A bit row looks only at its own bit: if the copy and the device differ in bit 2, the row of
  // bit 1 is not marked as edited.
  const std::uint32_t shown_bits = row.bit ? (std::uint32_t{1} << *row.bit) : ~std::uint32_t{0};
  const bool differs = ((word ^ entry.value) & shown_bits) != 0;
  const bool was_refused = refused(row.address);
  const bool out_of_limits = !row.bit && outside_limits(word, entry, type);
  // Each address has 64 numbers of its own: at address 2, bit 3 gives 131 and a whole-word row
  // gives 191, just below address 3's first, 192.
  ImGui::PushID(static_cast<int>(row.address * 64 + row.bit.value_or(63)));
  ImGui::TableNextRow();

  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  const bool coloured = was_refused || out_of_limits || differs;
  // A refusal or a broken limit takes precedence over the colour of a mere edit.
  if (coloured) ImGui::PushStyleColor(ImGuiCol_Text, was_refused || out_of_limits ? refused_colour : differs_colour);
  ImGui::Text("• %.*s", static_cast<int>(row.label.size()), row.label.data());
  if (coloured) ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) {
    std::string tip = limits_tooltip(entry, type);
    if (was_refused) tip += "\nRefused by the device in the last write";
    else if (out_of_limits) tip += "\nOutside the device's limits";
    if (differs) tip += "\nEdited: not on the device yet";
    ImGui::SetTooltip("%s", tip.c_str());
  }

  ImGui::TableNextColumn();
  // The middle column shows what the device holds, not the edited copy, so both values can be
  // compared.
  const std::string current = row.bit ? (bit_of(entry.value, *row.bit) ? "true" : "false") : word_text(entry.value, type);
  ImGui::TextUnformatted(current.c_str());

  ImGui::TableNextColumn();
  draw_value_editor(row, entry, type);
  if ((was_refused || out_of_limits) && !row.bit) {
    const std::string limits = limits_text(entry, type);
    if (!limits.empty()) ImGui::TextColored(refused_colour, "%s", limits.c_str());
  }
  ImGui::PopID();
}

// Relies on the checks in draw_row, as it reads the copy without testing it. ImGui edits a local
// value of the right type, which goes back through a setter only when the widget reports a change.
void RecordEditor::draw_value_editor(const RecordRow& row, const ConfigEntry& entry, WordType type) {
  const std::uint32_t word = (*copy_)[row.address];
  ImGui::SetNextItemWidth(-1.0f);
  if (row.bit) {
    const bool on = bit_of(word, *row.bit);
    if (ImGui::BeginCombo("##bit", on ? "true" : "false")) {
      if (ImGui::Selectable("true", on)) set_bit(row.address, *row.bit, true);
      if (ImGui::Selectable("false", !on)) set_bit(row.address, *row.bit, false);
      ImGui::EndCombo();
    }
    return;
  }
  // Only its sign matters for integers, which step by 1 or, in a fast step, by 10; a null step
  // hides the buttons.
  const double step = value_step(entry, type);
  if (type == WordType::F32) {
    auto value = std::bit_cast<float>(word);
    const auto step_f = static_cast<float>(step);
    // The field shows the value as `float_text` does.
    if (ImGui::InputScalar("##value", ImGuiDataType_Float, &value, step > 0 ? &step_f : nullptr, nullptr, "%.7g"))
      set_word(row.address, std::bit_cast<std::uint32_t>(value));
  } else if (type == WordType::I32) {
    auto value = static_cast<std::int32_t>(word);
    const std::int32_t one = 1;
    const std::int32_t ten = 10;
    if (ImGui::InputScalar("##value", ImGuiDataType_S32, &value, step > 0 ? &one : nullptr, step > 0 ? &ten : nullptr))
      set_word(row.address, static_cast<std::uint32_t>(value));
  } else {
    auto value = word;
    const std::uint32_t one = 1;
    const std::uint32_t ten = 10;
    if (ImGui::InputScalar("##value", ImGuiDataType_U32, &value, step > 0 ? &one : nullptr, step > 0 ? &ten : nullptr))
      set_word(row.address, value);
  }
}

// False means either closed or not read yet, so the caller draws the contents only on true.
bool RecordEditor::open_section(const char* title, bool present) {
  if (!section(title)) return false;
  if (!present) ImGui::TextUnformatted("Processing");
  return present;
}

}  // namespace peltagui::tools::device_page
