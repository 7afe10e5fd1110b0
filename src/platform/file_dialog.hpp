#pragma once

// The operating system's file dialog (open, or save as), asked without blocking the window: a pick answers
// later through a channel that the page polls each frame. Tests install a dialog of their own
// that answers with a chosen path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"

namespace peltagui {

// One entry of the dialog's file-type list: "EDS (*.eds)" with its patterns.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.eds"
};

struct FilePickRequest {
  std::string title;
  // Offered in this order; the first one is selected at the start. Empty: every file.
  std::vector<FileFilter> filters;
  // A file to write rather than one to open: the dialog asks before replacing a file, and
  // starts with `suggested_name`.
  bool save = false;
  std::string suggested_name;
};

// The answer of one pick: the chosen file, or nothing when the user cancelled. A dialog that could
// not be shown answers nothing as well (and logs why); a disconnected channel means the same.
using FilePickResult = std::optional<std::filesystem::path>;
using FilePick = common::Receiver<FilePickResult>;

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Opens the dialog and returns at once. Dropping the receiver abandons the pick.
  virtual FilePick pick_file(FilePickRequest request) = 0;
};

// The platform's dialog: GTK's native file chooser on Linux (run on a thread of its own, so the
// window keeps drawing), the shell's IFileOpenDialog on Windows.
[[nodiscard]] std::shared_ptr<FileDialog> make_native_file_dialog();

// A path as display text: UTF-8, with U+FFFD for what has no Unicode form.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

}  // namespace peltagui
