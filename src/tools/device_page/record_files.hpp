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
  // `access()` is asked only when a button is clicked or a pick answered, not every frame.
  void draw(const std::shared_ptr<FileDialog>& dialog, RecordEditor& editor, std::span<const ConfigEntry> device,
            const std::function<RecordFileAccess()>& access);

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

namespace peltagui::tools::device_page {

// The two records of a family's page, "Config" and "Factory": their editors with the file buttons
// beside "Set" and each write's outcome, and the values a "Set" asks to write.
template <typename Family, typename Device>
class FamilyRecords {
 public:
  using ConfigValues = std::array<std::uint32_t, Device::ConfigRecord::size>;
  using FactoryValues = std::array<std::uint32_t, Device::FactoryRecord::size>;
  struct Writes {
    std::optional<ConfigValues> config;
    std::optional<FactoryValues> factory;
  };

  // `family` names the device's family in its records files ("qdr450").
  FamilyRecords(RecordLayout config, RecordLayout factory, std::string family)
      : config_(std::move(config)), factory_(std::move(factory)), family_(std::move(family)) {}

  // Draws both; `ready` false shows them as "Processing". `firmware`: the device's version text.
  Writes draw(const std::shared_ptr<Device>& device, bool ready, const Outcomes& outcomes,
              const std::shared_ptr<FileDialog>& dialog, const std::string& firmware) {
    const auto files = [&](RecordFiles& buttons, RecordEditor& editor, const char* part) {
      return [&, part](std::span<const ConfigEntry> entries) {
        buttons.draw(dialog, editor, entries,
                     [&] { return record_file_access<Family>(device, family_, part, firmware); });
      };
    };
    Writes writes;
    writes.config = config_.show("Config", device->config(), ready, &outcomes, files(config_files_, config_, "config"));
    writes.factory =
        factory_.show("Factory", device->factory(), ready, &outcomes, files(factory_files_, factory_, "factory"));
    return writes;
  }

  [[nodiscard]] RecordEditor& config() noexcept { return config_; }
  [[nodiscard]] RecordEditor& factory() noexcept { return factory_; }

 private:
  RecordEditor config_;
  RecordEditor factory_;
  RecordFiles config_files_;
  RecordFiles factory_files_;
  std::string family_;
};

}  // namespace peltagui::tools::device_page
