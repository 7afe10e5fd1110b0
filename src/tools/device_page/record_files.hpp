#pragma once

// "Guardar en archivo" and "Cargar de archivo" beside a record's "Set": the device's records file
// (both records with the device's identity, the format the command line's `config save` writes)
// saved where the user says; a file's values for this record put into the editor's copy as edits,
// which only "Set" writes. A file of another family is refused; names the device does not have
// and values outside its limits are said beside the buttons.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "device_common/record_file.hpp"
#include "platform/file_dialog.hpp"
#include "tools/device_page/record_editor.hpp"

namespace peltagui::tools::device_page {

// What the buttons of one record need of the page.
struct RecordFileAccess {
  std::string family;  // "qdr450": the family a file must be of
  std::string part;    // "config" or "factory": this record's part of the file
  // The whole file as it would be saved now; the error when a record has not been read.
  std::function<tl::expected<device_common::Json, std::string>()> file_json;
  std::string suggested_name;  // "qdr450-450001.json"
};

class RecordFiles {
 public:
  // Draws the two buttons on the current line and carries out a pick the dialog has answered.
  void draw(const std::shared_ptr<FileDialog>& dialog, RecordEditor& editor, std::span<const ConfigEntry> device,
            const RecordFileAccess& access);

  // What a save or a load gave (the text beside the buttons); empty before either.
  [[nodiscard]] const std::string& status() const noexcept { return status_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }

  // The file work itself, on the calling thread (what the dialog's answer starts).
  void save(const std::filesystem::path& path, const RecordFileAccess& access);
  void load(const std::filesystem::path& path, RecordEditor& editor, std::span<const ConfigEntry> device,
            const RecordFileAccess& access);

 private:
  std::optional<FilePick> pick_;
  bool saving_ = false;
  std::string status_;
  bool failed_ = false;
};

// The buttons' access to a device of a family (`Family::config_variables`, `factory_variables`):
// `family` names it in the file, `firmware` is its version text as known now.
template <typename Family, typename Device>
[[nodiscard]] RecordFileAccess record_file_access(const std::shared_ptr<Device>& device, const std::string& family,
                                                  std::string part, const std::string& firmware) {
  const std::span<const device_common::Variable> factory_table(Family::factory_variables);
  RecordFileAccess access{.family = family, .part = std::move(part), .file_json = {}, .suggested_name = {}};
  access.file_json = [device, family, firmware, factory_table]() -> tl::expected<device_common::Json, std::string> {
    const auto config = device->config();
    const auto factory = device->factory();
    if (!config || !factory) return tl::unexpected(std::string("the records have not been read yet"));
    return device_common::record_file_json(device_common::device_identity(*device, family, firmware, *factory, factory_table),
                                           *config, std::span(Family::config_variables), *factory,
                                           std::span(Family::factory_variables));
  };
  const auto factory = device->factory();
  const auto serial = device_common::device_serial(*device, factory ? &*factory : nullptr, factory_table);
  access.suggested_name = serial ? fmt::format("{}-{}.json", family, *serial) : family + ".json";
  return access;
}

}  // namespace peltagui::tools::device_page
