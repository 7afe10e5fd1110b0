#pragma once

// The firmware update section at the top of a device page (the single module's and the second
// family's): the chosen file with "Seleccionar archivo" and "Actualizar con fichero
// seleccionado", the offer of the built-in image when it is newer than the device's firmware
// ("Versión más nueva disponible", "Actualizar a {version}"), and the device's update state with
// a progress bar while pages are sent. Each update runs on a thread the section owns, holding its
// share of the device; leaving the page stops it between two transfers.
//
//   auto section = UpdateSection::create(make_update_target(device), firmware::qdr450_hex(), dialog);
//   if (!section) return error(section.error());    // the page is not opened
//   (*section)->show();                              // every frame, first in the middle panel

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/channel.hpp"
#include "firmware/images.hpp"
#include "platform/file_dialog.hpp"

namespace qdr450_canopen {
class Qdr450Device;
}
namespace tellurix_can {
class TellurixDevice;
}

namespace peltagui::firmware_update {

// A device's update state as the section shows it.
struct UpdateSnapshot {
  bool initial = true;            // no update has run: nothing is shown
  std::string text;               // the state's debug form: "Sending(37.5)", "Failed(\"...\")"
  std::optional<float> sending;   // the percentage while pages are sent
};

// What the section needs of a device; one implementation per device family.
class UpdateTarget {
 public:
  virtual ~UpdateTarget() = default;
  // The firmware version string the device reports; none until it has been read.
  [[nodiscard]] virtual std::optional<std::string> firmware_version() const = 0;
  [[nodiscard]] virtual UpdateSnapshot update_state() const = 0;
  // Where the family's images carry their version text.
  [[nodiscard]] virtual std::uint32_t version_address() const { return firmware::version_block_address; }
  // The family's entry routines, on the calling thread: they set `done` when they end, whatever
  // the result, and log a failure.
  virtual void update_from_builtin(const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) = 0;
  virtual void update_from_file(const std::filesystem::path& path, const std::shared_ptr<std::atomic<bool>>& done,
                                std::stop_token stop) = 0;
};

// A family's update entry points: all a device family gives to become a target of the section.
template <typename Device>
struct UpdateEntries {
  // The firmware version string the device reports; none until it has been read.
  std::optional<std::string> (*firmware_version)(const Device& device);
  // The family's entry routines (see `UpdateTarget`); their result is logged by the family.
  void (*from_builtin)(const std::shared_ptr<Device>& device, const std::shared_ptr<std::atomic<bool>>& done,
                       std::stop_token stop);
  void (*from_file)(const std::shared_ptr<Device>& device, const std::filesystem::path& path,
                    const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop);
  // Where the family's images carry their version text.
  std::uint32_t version_address = firmware::version_block_address;
};

// The state as the section shows it, for any family's update state.
template <typename State>
[[nodiscard]] UpdateSnapshot update_snapshot(const State& state) {
  UpdateSnapshot out;
  out.initial = state.template is<typename State::NotInitiaded>();
  out.text = fmt::format("{}", state);
  if (const auto* sending = std::get_if<typename State::Sending>(&state.value)) out.sending = sending->percent;
  return out;
}

// A device of any family as an update target, through its family's entry points.
template <typename Device>
class DeviceUpdateTarget final : public UpdateTarget {
 public:
  DeviceUpdateTarget(std::shared_ptr<Device> device, UpdateEntries<Device> entries)
      : device_(std::move(device)), entries_(entries) {}
  [[nodiscard]] std::optional<std::string> firmware_version() const override {
    return entries_.firmware_version(*device_);
  }
  [[nodiscard]] UpdateSnapshot update_state() const override { return update_snapshot(device_->update_state()); }
  [[nodiscard]] std::uint32_t version_address() const override { return entries_.version_address; }
  void update_from_builtin(const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) override {
    entries_.from_builtin(device_, done, std::move(stop));
  }
  void update_from_file(const std::filesystem::path& path, const std::shared_ptr<std::atomic<bool>>& done,
                        std::stop_token stop) override {
    entries_.from_file(device_, path, done, std::move(stop));
  }

 private:
  std::shared_ptr<Device> device_;
  UpdateEntries<Device> entries_;
};

template <typename Device>
[[nodiscard]] std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<Device> device,
                                                               UpdateEntries<Device> entries) {
  return std::make_shared<DeviceUpdateTarget<Device>>(std::move(device), entries);
}

// The two families of the tool.
[[nodiscard]] std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<qdr450_canopen::Qdr450Device> device);
[[nodiscard]] std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<tellurix_can::TellurixDevice> device);

// 2: not decided yet; 1: the built-in image is newer than the device's firmware; 0: it is not, or
// a version string is not comparable.
enum class Comparison : int { NotNewer = 0, Newer = 1, Undecided = 2 };

class UpdateSection {
 public:
  // Reads the built-in image's version string once; the error's text ("Invalid file ...",
  // "Invalid version") when it cannot.
  [[nodiscard]] static tl::expected<std::unique_ptr<UpdateSection>, std::string> create(
      std::shared_ptr<UpdateTarget> target, std::string_view builtin_hex, std::shared_ptr<FileDialog> dialog);
  ~UpdateSection();  // stops the updates under way and waits for them
  UpdateSection(const UpdateSection&) = delete;
  UpdateSection& operator=(const UpdateSection&) = delete;

  // Draws the section (ImGui, inside the current window).
  void show();

  // ---- What `show` decides, for tests and for pages that draw it otherwise ----
  // The version check of one frame: after an update ended, undecided again; while undecided,
  // decided from the device's version string once it is known.
  void check_version();
  void pick_file();         // "Seleccionar archivo"; nothing while a dialog is open
  void poll_dialog();       // takes the dialog's answer, if any
  void start_from_file();   // the update from the chosen file, with the path as it is now
  // What "Actualizar con fichero seleccionado" does: nothing without a chosen file; the question
  // first when the file's image is older than the device's firmware (`older_image_question`),
  // else `start_from_file`. True when the update started.
  bool request_update_from_file();
  // The question waiting for the user's answer, if any; `confirm_older` is "Flash anyway".
  [[nodiscard]] const std::optional<std::string>& older_question() const noexcept { return older_question_; }
  void confirm_older();
  void start_builtin();     // "Actualizar a {}"
  [[nodiscard]] Comparison comparison() const noexcept { return comparison_; }
  [[nodiscard]] const std::string& selected_path() const noexcept { return selected_path_; }
  [[nodiscard]] const std::string& builtin_version() const noexcept { return builtin_version_; }
  [[nodiscard]] const std::string& builtin_display_version() const noexcept { return builtin_display_; }
  // Updates started whose threads have not ended.
  [[nodiscard]] std::size_t running() const;

 private:
  UpdateSection(std::shared_ptr<UpdateTarget> target, std::string builtin_version, std::shared_ptr<FileDialog> dialog);
  template <typename Run>
  void start(Run run);
  void prune();

  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::shared_ptr<UpdateTarget> target_;
  std::shared_ptr<FileDialog> dialog_;
  std::optional<FilePick> pick_;
  std::string selected_path_;
  std::filesystem::path selected_;
  std::optional<std::string> older_question_;
  bool open_question_ = false;  // the popup opens in the next `show`
  const std::string builtin_version_;
  const std::string builtin_display_;
  Comparison comparison_ = Comparison::Undecided;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Worker> workers_;
};

// The section as a device page's draw callback, which then owns it; the text of `create`'s error.
[[nodiscard]] tl::expected<std::function<void()>, std::string> make_section_drawer(
    std::shared_ptr<UpdateTarget> target, std::string_view builtin_hex, std::shared_ptr<FileDialog> dialog);

}  // namespace peltagui::firmware_update
