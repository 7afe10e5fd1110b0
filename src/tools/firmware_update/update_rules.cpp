/*
 * Decides whether a firmware file may be flashed without asking, and draws the question when it
 * may not. The path is checked first, then the version is read from the file and compared with
 * what each device runs; the resulting text goes to the popup. The rules keep no state, so the
 * caller holds the question while the popup is open.
 */
#include "tools/firmware_update/update_rules.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "firmware/version.hpp"

namespace peltagui::firmware_update {

std::optional<std::string> file_update_refusal(const std::filesystem::path& chosen) {
  if (chosen.empty()) return "No file chosen: choose one with \"Seleccionar archivo\" first";
  return std::nullopt;
}

tl::expected<std::string, std::string> file_image_version(const std::filesystem::path& path,
                                                          std::uint32_t version_address) {
  auto image = binary_parser::parse_hex_file(path);
  // Both failures become plain text, but only a file that cannot be parsed gets the "Invalid file"
  // prefix.
  if (!image) return tl::unexpected(fmt::format("Invalid file {}", image.error()));
  auto version = firmware::read_version_block(*image, version_address);
  if (!version) return tl::unexpected(fmt::format("{}", version.error()));
  return std::move(*version);
}

std::optional<std::string> older_image_question(std::string_view image, const std::vector<FlashedDevice>& devices) {
  std::vector<const FlashedDevice*> newer;
  // A device whose version is not read yet is skipped. The pointers refer into `devices`, which
  // does not change during the call.
  for (const auto& device : devices)
    if (device.running && firmware::is_newer(*device.running, image)) newer.push_back(&device);
  if (newer.empty()) return std::nullopt;
  std::string which;
  if (newer.size() == 1) {
    which = fmt::format("{} runs ({})", newer[0]->name, firmware::display_version(*newer[0]->running));
  } else {
    which = "these devices run:";
    // The first entry gets no comma, which gives "these devices run: node 5 (1.4.0), node 7
    // (2.0.0)".
    for (std::size_t i = 0; i < newer.size(); ++i)
      which += fmt::format("{} {} ({})", i == 0 ? "" : ",", newer[i]->name, firmware::display_version(*newer[i]->running));
  }
  return fmt::format("The file holds version {}, older than {}.\nFlash the older version anyway?",
                     firmware::display_version(image), which);
}

std::optional<std::string> older_file_question(const std::filesystem::path& path, std::uint32_t version_address,
                                               const std::vector<FlashedDevice>& devices) {
  const auto version = file_image_version(path, version_address);
  if (!version) return std::nullopt;
  return older_image_question(*version, devices);
}

void open_older_image_popup(const char* id) { ImGui::OpenPopup(id); }

bool draw_older_image_popup(const char* id, const std::string& question) {
  bool confirmed = false;
  // EndPopup belongs only to a BeginPopupModal that gave true. The id has to match the one the
  // popup was opened with, under the same ID stack.
  if (ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(question.c_str(), question.c_str() + question.size());
    if (ImGui::Button("Flash anyway")) {
      confirmed = true;
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  return confirmed;
}

}  // namespace peltagui::firmware_update
