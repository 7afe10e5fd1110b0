#pragma once

// The EDS reader's first page: pick an EDS file and a node id; "Cargar" loads the file and opens
// the table page with a worker for that node.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "canopen_client/bus.hpp"
#include "eds/eds.hpp"
#include "main/page.hpp"
#include "platform/file_dialog.hpp"
#include "tools/can/eds_reader.hpp"

namespace peltagui::tools::can {

inline constexpr const char* log_target_eds_file_select = "peltagui::tools::can::eds_file_select";

class EdsSelectPage final : public Page {
 public:
  // Every transfer of the reader page it opens gets `sdo_timeout`.
  EdsSelectPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog,
                std::chrono::milliseconds sdo_timeout = eds_sdo_timeout);

  Navigation show(UiContext& context) override;

  // What "Cargar" does: loads the chosen file (tolerantly when that box is ticked) and builds the
  // table page with its node and worker. A file that does not load is logged (and shown under the
  // button) and gives no page; a node id outside 1..127 is shown there too and nothing is loaded
  // or sent. When the loading rules refuse the file, the tolerant reading is tried too and its
  // findings (or its own error) are offered under the error.
  std::unique_ptr<Page> load();
  // What "Load tolerantly" does: the file read anew, tolerantly.
  std::unique_ptr<Page> load(eds::Reading reading);

  // The chosen file: the path itself (used to open it) and its text (shown).
  void set_path(std::filesystem::path path);
  [[nodiscard]] const std::optional<std::string>& path_text() const noexcept { return path_text_; }
  [[nodiscard]] std::uint8_t node_id() const noexcept { return node_id_; }
  void set_node_id(std::uint8_t id) noexcept { node_id_ = id; }
  [[nodiscard]] const std::optional<std::string>& error_text() const noexcept { return error_text_; }
  [[nodiscard]] bool tolerant() const noexcept { return tolerant_; }
  void set_tolerant(bool tolerant) noexcept { tolerant_ = tolerant; }
  // After a strict refusal: the tolerant reading of the same file, offered under the error.
  [[nodiscard]] const std::optional<tl::expected<eds::TolerantFile, eds::EdsError>>& tolerant_offer() const noexcept {
    return tolerant_offer_;
  }

 private:
  void poll_dialog();
  void draw_tolerant_offer(bool& load_tolerantly);

  std::shared_ptr<canopen_client::Bus> bus_;
  std::shared_ptr<FileDialog> dialog_;
  std::optional<FilePick> pick_;  // a dialog that is open
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> path_text_;
  std::chrono::milliseconds sdo_timeout_;
  std::uint8_t node_id_ = 1;
  std::optional<std::string> error_text_;
  bool tolerant_ = false;
  std::optional<tl::expected<eds::TolerantFile, eds::EdsError>> tolerant_offer_;
};

// Built by the connection selector once the bus is open.
[[nodiscard]] std::unique_ptr<Page> make_eds_select_page(std::shared_ptr<canopen_client::Bus> bus,
                                                         std::shared_ptr<FileDialog> dialog);

}  // namespace peltagui::tools::can
