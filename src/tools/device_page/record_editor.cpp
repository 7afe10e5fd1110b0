#include "tools/device_page/record_editor.hpp"

#include <bit>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

std::string word_text(std::uint32_t word, WordType type) {
  switch (type) {
    case WordType::F32:
      return fmt::format("{}", std::bit_cast<float>(word));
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

bool bit_of(std::uint32_t word, unsigned bit) noexcept { return bit < 32 && ((word >> bit) & 1U) != 0; }

std::uint32_t with_bit(std::uint32_t word, unsigned bit, bool on) noexcept {
  if (bit >= 32) return word;
  const std::uint32_t mask = 1U << bit;
  return on ? (word | mask) : (word & ~mask);
}

RecordEditor::RecordEditor(RecordLayout layout) : layout_(std::move(layout)) {}

void RecordEditor::fill(std::span<const ConfigEntry> entries) {
  if (copy_) return;
  std::vector<std::uint32_t> values;
  values.reserve(entries.size());
  for (const auto& entry : entries) values.push_back(entry.value);
  copy_ = std::move(values);
}

bool RecordEditor::set_word(std::size_t address, std::uint32_t word) {
  if (!copy_ || address >= copy_->size()) return false;
  (*copy_)[address] = word;
  return true;
}

bool RecordEditor::set_bit(std::size_t address, unsigned bit, bool on) {
  if (!copy_ || address >= copy_->size()) return false;
  (*copy_)[address] = with_bit((*copy_)[address], bit, on);
  return true;
}

bool RecordEditor::draw(std::string_view id, std::span<const ConfigEntry> device) {
  ImGui::PushID(id.data(), id.data() + id.size());
  if (!copy_) {  // nothing read to edit or to write back
    ImGui::BeginDisabled();
    (void)ImGui::Button("Set");
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%.*s", static_cast<int>(not_read_tooltip.size()), not_read_tooltip.data());
    ImGui::SameLine();
    ImGui::TextDisabled("%.*s", static_cast<int>(not_read_text.size()), not_read_text.data());
    ImGui::PopID();
    return false;
  }
  const bool set = ImGui::Button("Set");
  for (const auto& section : layout_.sections) {
    const std::string title(section.title);
    const bool open = section.title.empty() || ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    if (!open) continue;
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
  if (row.address >= layout_.variables.size() || row.address >= device.size() || !copy_ ||
      row.address >= copy_->size())
    return;
  const WordType type = layout_.variables[row.address].type;
  const ConfigEntry& entry = device[row.address];
  std::uint32_t& word = (*copy_)[row.address];
  ImGui::PushID(static_cast<int>(row.address * 64 + row.bit.value_or(63)));
  ImGui::TableNextRow();

  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::Text("• %.*s", static_cast<int>(row.label.size()), row.label.data());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", limits_tooltip(entry, type).c_str());

  ImGui::TableNextColumn();
  const std::string current = row.bit ? (bit_of(entry.value, *row.bit) ? "true" : "false") : word_text(entry.value, type);
  ImGui::TextUnformatted(current.c_str());

  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(-1.0f);
  if (row.bit) {
    const bool on = bit_of(word, *row.bit);
    if (ImGui::BeginCombo("##bit", on ? "true" : "false")) {
      if (ImGui::Selectable("true", on)) word = with_bit(word, *row.bit, true);
      if (ImGui::Selectable("false", !on)) word = with_bit(word, *row.bit, false);
      ImGui::EndCombo();
    }
  } else if (type == WordType::F32) {
    auto value = std::bit_cast<float>(word);
    if (ImGui::DragFloat("##value", &value, 1.0f, 0.0f, 0.0f, "%g")) word = std::bit_cast<std::uint32_t>(value);
  } else if (type == WordType::I32) {
    auto value = static_cast<std::int32_t>(word);
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
    if (ImGui::DragScalar("##value", ImGuiDataType_S32, &value, 0.25f, &lowest, &highest))
      word = static_cast<std::uint32_t>(value);
  } else {
    constexpr std::uint32_t lowest = 0;
    constexpr std::uint32_t highest = std::numeric_limits<std::uint32_t>::max();
    ImGui::DragScalar("##value", ImGuiDataType_U32, &word, 0.25f, &lowest, &highest);
  }
  ImGui::PopID();
}

bool RecordEditor::open_section(const char* title, bool present) {
  if (!section(title)) return false;
  if (!present) ImGui::TextUnformatted("Processing");
  return present;
}

}  // namespace peltagui::tools::device_page
