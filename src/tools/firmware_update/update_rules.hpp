#pragma once

// The rules every firmware update of the tool follows before it starts, the same for a device
// page's update section and the rack page: no update without a chosen file (the button is
// disabled and says why on hover), and an image older than what a device runs is flashed only
// after the user confirms it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "firmware/images.hpp"

namespace peltagui::firmware_update {

// Why an update from a file cannot start now; none when it can.
[[nodiscard]] std::optional<std::string> file_update_refusal(const std::filesystem::path& chosen);

// The version string stored in an Intel HEX file; the error's text when it has none.
[[nodiscard]] tl::expected<std::string, std::string> file_image_version(
    const std::filesystem::path& path, std::uint32_t version_address = firmware::version_block_address);

// A device about to be flashed, as the question names it ("node 5") and what it runs (none
// while not read).
struct FlashedDevice {
  std::string name;
  std::optional<std::string> running;
};

// The question to ask before flashing an image of version string `image` on `devices`: none when
// no device runs a newer version (or the versions are not comparable), otherwise the text naming
// the devices that do.
[[nodiscard]] std::optional<std::string> older_image_question(std::string_view image,
                                                              const std::vector<FlashedDevice>& devices);

// `older_image_question` for the image in `path`; none when the file has no readable version
// (the update itself then fails and says why).
[[nodiscard]] std::optional<std::string> older_file_question(const std::filesystem::path& path,
                                                             std::uint32_t version_address,
                                                             const std::vector<FlashedDevice>& devices);

// The confirmation as a modal popup: call `open_older_image_popup` once when the question arises,
// and `draw_older_image_popup` every frame; the latter gives true in the frame "Flash anyway" is
// clicked. `id` tells apart the popups of one window.
void open_older_image_popup(const char* id);
[[nodiscard]] bool draw_older_image_popup(const char* id, const std::string& question);

}  // namespace peltagui::firmware_update
