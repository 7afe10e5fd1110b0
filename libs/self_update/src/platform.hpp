#pragma once

// What each platform file (files_posix.cpp, files_windows.cpp) provides besides the members of
// WorkingFile and ExecutableReplacement.

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "self_update/files.hpp"

namespace self_update::platform {

// Creates the working directory (and missing parents); on POSIX with mode 0700.
tl::expected<void, FileError> create_directory(const std::filesystem::path& dir);

// Opens (creating) `name` in `dir` for reading and writing and takes an exclusive lock on it
// without waiting. Nothing when another holder has the lock.
tl::expected<std::optional<WorkingFile>, FileError> open_locked(const std::filesystem::path& dir,
                                                                const std::string& name);

}  // namespace self_update::platform
