/*
 * Moves a record's values between its editor and a JSON file, with the status text that says how
 * it went. The dialog answers in a later frame: a click stores the pending pick and whether it
 * saves, and a following `draw` polls the pick and runs `save` or `load`. Both leave their result
 * in `status_` and `failed_`, which `draw` shows until another result replaces them. A load
 * changes only the editor's copy, through `set_word`.
 */
#include "tools/device_page/record_files.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

namespace {

const std::vector<FileFilter> json_files{{"JSON (*.json)", {"*.json"}}};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

void RecordFiles::save(const std::filesystem::path& path, const RecordFileAccess& access) {
  auto file = access.file_json();
  if (!file) {
    status_ = "Not saved: " + file.error();
    failed_ = true;
    return;
  }
  if (auto written = device_common::write_record_file(path, *file); !written) {
    status_ = "Not saved: " + written.error();
    failed_ = true;
    return;
  }
  status_ = "Saved to " + path_to_text(path);
  failed_ = false;
}

void RecordFiles::load(const std::filesystem::path& path, RecordEditor& editor, std::span<const ConfigEntry> device,
                       const RecordFileAccess& access) {
  // Set first, so the early returns below need only give their text; a completed load overwrites
  // it at the end.
  failed_ = true;
  auto file = device_common::read_record_file(path);
  if (!file) {
    status_ = "Not loaded: " + file.error();
    return;
  }
  if (file->identity.family != access.family) {
    status_ = fmt::format("Not loaded: the file is of a {} device, this is a {}", file->identity.family, access.family);
    return;
  }
  // A part other than "factory" is taken from the file's config values.
  const auto& named = access.part == "factory" ? file->factory : file->config;
  auto merged = device_common::merge_named_values(named, device, editor.layout().variables);
  if (!merged) {
    status_ = "Not loaded: " + merged.error();
    return;
  }
  // Also guards the loop below: with equal sizes each index is an address inside the copy.
  if (!editor.copy() || merged->values.size() != editor.copy()->size()) {
    status_ = "Not loaded: the record has not been read from the device yet";
    return;
  }
  for (std::size_t a = 0; a < merged->values.size(); ++a) {
    // Variables the merge lists as missing are skipped, because `set_word` marks the whole word as
    // edited and it would stop following the device.
    const auto name = editor.layout().variables[a].name;
    if (std::find(merged->missing.begin(), merged->missing.end(), name) == merged->missing.end())
      editor.set_word(a, merged->values[a]);
  }
  status_ = fmt::format("Loaded {}: {} values differ from the device; \"Set\" writes them", path_to_text(path),
                        merged->changes.size());
  // Refused values turn the text red, although the edits above have been made by now.
  failed_ = !merged->refused.empty();
  if (!merged->unknown.empty()) status_ += "\nNot on this device: " + joined(merged->unknown);
  if (!merged->refused.empty()) status_ += "\nThe device will refuse: " + joined(merged->refused);
}

void RecordFiles::draw(const std::shared_ptr<FileDialog>& dialog, RecordEditor& editor,
                       std::span<const ConfigEntry> device, const std::function<RecordFileAccess()>& access) {
  if (pick_) {
    // Other errors mean no answer yet, so the pick is kept for the next frame. A disconnected one
    // is dropped, or the buttons would stay disabled.
    if (auto answer = pick_->try_recv(); answer || answer.error() == common::RecvError::Disconnected) {
      pick_.reset();
      // An answer without a path leaves the copy and the last status untouched.
      if (answer && *answer) {
        if (saving_)
          save(**answer, access());
        else
          load(**answer, editor, device, access());
      }
    }
  }
  // Taken after the poll, so an answered pick enables both buttons again in the same frame.
  const bool can_pick = dialog != nullptr && !pick_;
  const auto button = [&](const char* label, bool save) {
    same_line_if_fits(button_width(label));
    ImGui::BeginDisabled(!can_pick);
    if (ImGui::Button(label)) {
      saving_ = save;
      pick_ = dialog->pick_file({.title = label, .filters = json_files, .save = save,
                                 .suggested_name = save ? access().suggested_name : std::string()});
    }
    ImGui::EndDisabled();
  };
  button("Guardar en archivo", true);
  button("Cargar de archivo", false);
  if (!status_.empty()) {
    // Zero wraps at the window's right edge; the "%s" keeps a percent sign in a path from being
    // read as a format.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(failed_ ? ImVec4(1.0f, 0.45f, 0.4f, 1.0f) : ImVec4(0.45f, 0.85f, 0.45f, 1.0f), "%s",
                       status_.c_str());
    ImGui::PopTextWrapPos();
  }
}

}  // namespace peltagui::tools::device_page
