#pragma once

// The page behind "QdrRack": the modules of the rack in a grid of six columns by rack position,
// and a side panel that updates every module from one Intel HEX file.
//
//   RackPage page(bus, dialog, update_step);   // the rack starts listening for heartbeats now
//   page.show(context);                        // each frame: the grid from the rack's snapshot
//
// The update runs on the page's worker, one request per module in node id order, so the side
// panel shows how many modules are done and leaving the page stops the module under way.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "canopen_client/bus.hpp"
#include "main/page.hpp"
#include "main/page_worker.hpp"
#include "platform/file_dialog.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450rack_canopen/rack.hpp"

namespace peltagui::tools::qdr450rack {

inline constexpr const char* log_target = "peltagui::tools::qdr450rack";
inline constexpr float side_panel_min_width = 300.0f;
inline constexpr float splitter_width = 6.0f;

// What a cell shows for a module: its node id, then "Processing..." before its first reads,
// otherwise its measures and states, one per line, and the update state once an update has run.
[[nodiscard]] std::string cell_text(const qdr450_canopen::Qdr450Device& device);
// Below the text, the module's output current of the last ten minutes as a small trend (from the
// device's history, which keeps every measure for as long as the module is in the rack).
inline constexpr const char* cell_trend_key = "meas/i_output";
void draw_cell_trend(const qdr450_canopen::Qdr450Device& device, std::size_t cell);

struct ModuleUpdateRequest {
  std::shared_ptr<qdr450_canopen::Qdr450Device> device;
  std::filesystem::path path;
};
using ModuleUpdateOutcome = tl::expected<void, qdr450_canopen::Qdr450Error>;
using RackWorker = PageWorker<ModuleUpdateRequest, ModuleUpdateOutcome>;

class RackPage final : public Page {
 public:
  RackPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog,
           qdr450rack_canopen::ModuleUpdate update, qdr450rack_canopen::RackTiming timing = {});

  Navigation show(UiContext& context) override;

  // One update request per module in the rack now.
  void update_all();
  // What "Actualizar" does: nothing without a chosen file; the question first when the file's
  // image is older than a module runs; else `update_all`. True when the update started.
  bool request_update();
  // The question waiting for the user's answer, if any; `confirm_older` is "Flash anyway".
  [[nodiscard]] const std::optional<std::string>& older_question() const noexcept { return older_question_; }
  void confirm_older();
  void set_path(const std::filesystem::path& path);
  [[nodiscard]] const std::string& path_text() const noexcept { return path_text_; }
  [[nodiscard]] qdr450rack_canopen::Qdr450Rack& rack() noexcept { return rack_; }
  [[nodiscard]] const RackWorker& worker() const noexcept { return worker_; }
  [[nodiscard]] float side_width() const noexcept { return side_width_; }

 private:
  void poll_dialog();
  void draw_side_panel();
  void draw_grid() const;

  std::shared_ptr<FileDialog> dialog_;
  std::optional<FilePick> pick_;  // a dialog that is open
  std::filesystem::path path_;
  std::string path_text_;
  std::optional<std::string> older_question_;
  bool open_question_ = false;  // the popup opens in the next frame
  float side_width_ = side_panel_min_width;
  qdr450rack_canopen::Qdr450Rack rack_;
  RackWorker worker_;  // after the rack: stopped first, while the devices it updates are still held
};

}  // namespace peltagui::tools::qdr450rack
