// The platform-independent half of the working file and the executable replacement.

#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "platform.hpp"
#include "self_update/files.hpp"

namespace self_update {

namespace {
// Holds the parts of the working file and the executable replacement that need no system calls of
// their own: error text, names, moves of ownership and the search for a free working file. The
// search builds the directory path, has the platform layer create it, then tries numbered names
// until one can be locked. The handle passes into a WorkingFile, whose destructor closes it.
constexpr std::string_view log_target = "peltagui::update";
}  // namespace

std::string debug_string(const FileError& error) {
  return fmt::format("{} ({})", error.message, error.operation);
}

WorkingFile::WorkingFile(NativeHandle handle, std::filesystem::path path) noexcept
    : handle_(handle), path_(std::move(path)) {}

// The source keeps invalid_handle, so one object owns the handle and its lock at a time.
WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid_handle)), path_(std::move(other.path_)) {}

WorkingFile& WorkingFile::operator=(WorkingFile&& other) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &other) {
    // The file held so far is released first; overwriting its handle would leak it, still locked.
    close();
    handle_ = std::exchange(other.handle_, invalid_handle);
    path_ = std::move(other.path_);
  }
  return *this;
}

WorkingFile::~WorkingFile() { close(); }

std::filesystem::path working_directory(const std::filesystem::path& temp_root) { return temp_root / "peltagui"; }

std::string working_file_name(std::int32_t number) {
  return number == 0 ? std::string("peltagui_download") : fmt::format("peltagui_download_{}", number);
}

tl::expected<WorkingFile, FileError> prepare_working_file(const std::optional<std::filesystem::path>& temp_root) {
  std::filesystem::path root;
  if (temp_root) {
    root = *temp_root;
  } else {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
    if (ec) return tl::unexpected(FileError{"temp_directory_path", ec.value(), ec.message()});
  }
  const std::filesystem::path dir = working_directory(root);
  // A failure here is reported and opening is still tried (the directory may exist after all).
  if (auto created = platform::create_directory(dir); !created)
    LOG_ERROR(log_target, "Error creating temp dir {}", created.error());

  // Each running instance holds its own file; a name held by another one moves on to the next.
  constexpr std::int32_t last_number = std::numeric_limits<std::int32_t>::max() - 1;
  for (std::int32_t number = 0;; ++number) {
    // Three outcomes: an error ends the search, an empty optional means the name is taken, a value
    // is the locked file. With numbers 0 and 1 taken, the third pass returns
    // "peltagui_download_2".
    auto opened = platform::open_locked(dir, working_file_name(number));
    if (!opened) return tl::unexpected(std::move(opened.error()));
    if (*opened) return std::move(**opened);
    // Tested before the increment, so number stops at 2147483646 and never overflows.
    if (number == last_number) break;
  }
  return tl::unexpected(FileError{"lock", 0, "Every working file name is in use"});
}

ExecutableReplacement::ExecutableReplacement(NativeHandle handle, std::filesystem::path target,
                                             std::filesystem::path temporary) noexcept
    : handle_(handle), target_(std::move(target)), temporary_(std::move(temporary)) {}

// The source is marked committed because destruction before commit removes the temporary file,
// which now belongs to the new object.
ExecutableReplacement::ExecutableReplacement(ExecutableReplacement&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid_handle)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      committed_(std::exchange(other.committed_, true)) {}

}  // namespace self_update
