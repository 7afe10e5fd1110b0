#pragma once

// The two ends of the self-update that touch the file system: the working file a release is
// downloaded into (one per running instance, locked for the instance's life) and the replacement of
// an executable file. Each platform implements the calls below in a file of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"

namespace self_update {

// A failed file operation: what was attempted and the system's own error text.
struct FileError {
  std::string operation;  // e.g. "open", "lock", "rename"
  int code = 0;           // errno or the Win32 error number
  std::string message;    // the system's text for `code`
};

// "the system's text (operation)", the form the update log lines show.
[[nodiscard]] std::string debug_string(const FileError& error);

// A platform file handle; -1 (INVALID_HANDLE_VALUE on Windows) when closed.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle invalid_handle = -1;

// The open, exclusively locked working file. The lock lasts as long as the object.
class WorkingFile {
 public:
  WorkingFile(NativeHandle handle, std::filesystem::path path) noexcept;
  WorkingFile(WorkingFile&& other) noexcept;
  WorkingFile& operator=(WorkingFile&& other) noexcept;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Length 0, position 0.
  tl::expected<void, FileError> truncate();
  // Writes all of `bytes` at the current position.
  tl::expected<void, FileError> write(std::span<const std::uint8_t> bytes);
  // Reads up to `out.size()` bytes at `offset` through this handle; 0 at the end of the file.
  tl::expected<std::size_t, FileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

 private:
  void close() noexcept;

  NativeHandle handle_ = invalid_handle;
  std::filesystem::path path_;
};

// The working directory: `temp_root` joined with "peltagui".
[[nodiscard]] std::filesystem::path working_directory(const std::filesystem::path& temp_root);
// "peltagui_download" for 0, "peltagui_download_{n}" otherwise.
[[nodiscard]] std::string working_file_name(std::int32_t number);

// Opens the first working file that no other running instance holds ("peltagui_download", then
// "peltagui_download_1", ...) in the working directory under `temp_root` (default: the system's
// temporary-files directory), creating the directory when missing.
//
// Where the temporary directory is shared between users (POSIX), the working directory must be
// private to this user: it is created with mode 0700, refused when it is a symbolic link or belongs
// to someone else, and narrowed to 0700 when it is ours but wider; the file is never opened through a
// symbolic link.
[[nodiscard]] tl::expected<WorkingFile, FileError> prepare_working_file(
    const std::optional<std::filesystem::path>& temp_root = std::nullopt);

// The running executable, resolved to the final path of its file.
[[nodiscard]] tl::expected<std::filesystem::path, FileError> running_executable();

// A new file written beside an executable and then moved into its place in one rename. Destroying
// it before `commit` removes the new file and leaves the executable as it was.
class ExecutableReplacement {
 public:
  [[nodiscard]] static tl::expected<ExecutableReplacement, FileError> begin(const std::filesystem::path& target);
  ExecutableReplacement(ExecutableReplacement&& other) noexcept;
  ExecutableReplacement& operator=(ExecutableReplacement&&) = delete;
  ExecutableReplacement(const ExecutableReplacement&) = delete;
  ExecutableReplacement& operator=(const ExecutableReplacement&) = delete;
  ~ExecutableReplacement();

  tl::expected<void, FileError> write(std::span<const std::uint8_t> bytes);
  // Makes the new file executable like the old one, flushes it and moves it over the target. The
  // old file does not stay behind (on Windows a running image cannot be deleted: it is moved aside
  // and removed by `remove_replaced_executable` at the next start).
  tl::expected<void, FileError> commit();

  [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return temporary_; }

 private:
  ExecutableReplacement(NativeHandle handle, std::filesystem::path target, std::filesystem::path temporary) noexcept;

  NativeHandle handle_ = invalid_handle;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

// Removes what an earlier replacement of `executable` had to leave behind (nothing on POSIX). On
// Windows a replacement cut short between its two moves left no file under the executable's name
// and the old one moved aside: that one is moved back instead of removed.
void remove_replaced_executable(const std::filesystem::path& executable);

#if defined(_WIN32)
// For tests: called by `commit` between moving the old file aside and moving the new one into
// place. A non-zero Win32 error code fails the second move with it, as a failing disk would.
using ReplacementMoveHook = unsigned long (*)();
void set_between_moves_hook_for_tests(ReplacementMoveHook hook) noexcept;
#endif

}  // namespace self_update

template <>
struct fmt::formatter<self_update::FileError> : common::DebugStringFormatter<self_update::FileError> {};
