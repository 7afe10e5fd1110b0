// Win32 half of the working file and the executable replacement (compiled on Windows only).
//
// The temporary-files directory is the user's own here (under the profile), so the working
// directory needs no extra protection; the file is still never opened through a reparse point.
// LockFileEx locks are mandatory: other handles can neither read nor write the locked file, while
// this process reads and writes it through the handle that holds the lock.

#include <windows.h>

#include <atomic>
#include <string>

#include "platform.hpp"
#include "self_update/files.hpp"

namespace self_update {

namespace {

// The system's text in UTF-8 (localised texts carry accents).
std::string message_of(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD len =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (len != 0 && text != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      out.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), bytes, nullptr, nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string("Unknown error") : out;
}

FileError last_error(std::string operation, DWORD code = GetLastError()) {
  return FileError{std::move(operation), static_cast<int>(code), message_of(code)};
}

HANDLE handle_of(NativeHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
NativeHandle native(HANDLE handle) noexcept { return reinterpret_cast<NativeHandle>(handle); }

tl::expected<void, FileError> write_all(HANDLE handle, std::span<const std::uint8_t> bytes, const char* operation) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return tl::unexpected(last_error(operation));
    bytes = bytes.subspan(written);
  }
  return {};
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const wchar_t* suffix) {
  return std::filesystem::path(path.native() + suffix);
}

std::atomic<ReplacementMoveHook> between_moves_hook{nullptr};

}  // namespace

// ---- working file --------------------------------------------------------------------------------

void WorkingFile::close() noexcept {
  // Closing the handle also releases its lock.
  if (handle_ != invalid_handle) CloseHandle(handle_of(handle_));
  handle_ = invalid_handle;
}

tl::expected<void, FileError> WorkingFile::truncate() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle_of(handle_), start, nullptr, FILE_BEGIN)) return tl::unexpected(last_error("seek"));
  if (!SetEndOfFile(handle_of(handle_))) return tl::unexpected(last_error("truncate"));
  return {};
}

tl::expected<void, FileError> WorkingFile::write(std::span<const std::uint8_t> bytes) {
  return write_all(handle_of(handle_), bytes, "write");
}

tl::expected<std::size_t, FileError> WorkingFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD wanted = out.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(out.size());
  DWORD read = 0;
  if (!ReadFile(handle_of(handle_), out.data(), wanted, &read, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return tl::unexpected(last_error("read", code));
  }
  return static_cast<std::size_t>(read);
}

namespace platform {

tl::expected<void, FileError> create_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(FileError{"create_directories", ec.value(), ec.message()});
  return {};
}

tl::expected<std::optional<WorkingFile>, FileError> open_locked(const std::filesystem::path& dir,
                                                                const std::string& name) {
  const std::filesystem::path path = dir / name;
  // Shared for reading, writing and deleting: the lock, not the sharing mode, marks it as taken.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error("open"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return tl::unexpected(last_error("stat", code));
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return tl::unexpected(FileError{"check file", ERROR_INVALID_FUNCTION, "The working file is not a regular file"});
  }
  // The whole file, also beyond its end, without waiting.
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION) return std::optional<WorkingFile>();
    return tl::unexpected(last_error("lock", code));
  }
  return std::optional<WorkingFile>(WorkingFile(native(handle), path));
}

}  // namespace platform

// ---- executable replacement ----------------------------------------------------------------------

tl::expected<std::filesystem::path, FileError> running_executable() {
  std::wstring module(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n == 0) return tl::unexpected(last_error("GetModuleFileNameW"));
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    if (module.size() >= 32768) return tl::unexpected(last_error("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    module.resize(module.size() * 2);
  }
  // The final path: links and junctions on the way resolved.
  HANDLE handle = CreateFileW(module.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error("open executable"));
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  std::wstring final_path(needed, L'\0');
  const DWORD written = needed == 0 ? 0 : GetFinalPathNameByHandleW(handle, final_path.data(), needed, flags);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (written == 0 || written >= needed) return tl::unexpected(last_error("GetFinalPathNameByHandleW", code));
  final_path.resize(written);
  // "\\?\C:\..." to "C:\..."; UNC and long paths keep their prefix.
  constexpr std::wstring_view prefix = L"\\\\?\\";
  if (final_path.rfind(prefix, 0) == 0 && final_path.size() > prefix.size() + 2 &&
      final_path[prefix.size() + 1] == L':' && final_path.size() < MAX_PATH + prefix.size())
    final_path.erase(0, prefix.size());
  return std::filesystem::path(final_path);
}

tl::expected<ExecutableReplacement, FileError> ExecutableReplacement::begin(const std::filesystem::path& target) {
  // Beside the target, so that the moves stay on one volume.
  const std::filesystem::path temporary =
      with_suffix(target, (L"." + std::to_wstring(GetCurrentProcessId()) + L".__temp__.exe").c_str());
  HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error("create temporary file"));
  return ExecutableReplacement(native(handle), target, temporary);
}

ExecutableReplacement::~ExecutableReplacement() {
  if (handle_ != invalid_handle) CloseHandle(handle_of(handle_));
  if (!committed_ && !temporary_.empty()) DeleteFileW(temporary_.c_str());
}

tl::expected<void, FileError> ExecutableReplacement::write(std::span<const std::uint8_t> bytes) {
  return write_all(handle_of(handle_), bytes, "write temporary file");
}

tl::expected<void, FileError> ExecutableReplacement::commit() {
  HANDLE handle = handle_of(handle_);
  if (!FlushFileBuffers(handle)) return tl::unexpected(last_error("flush"));
  handle_ = invalid_handle;
  if (!CloseHandle(handle)) return tl::unexpected(last_error("close"));

  // A running image cannot be overwritten or deleted, but it can be renamed: the old file moves
  // aside, the new one takes its name, and the old one is deleted now if it is not running, or at
  // the next start otherwise.
  const std::filesystem::path relocated = with_suffix(target_, L".__relocated__.exe");
  DeleteFileW(relocated.c_str());  // a leftover of an earlier replacement, if one is there
  if (!MoveFileExW(target_.c_str(), relocated.c_str(), MOVEFILE_REPLACE_EXISTING))
    return tl::unexpected(last_error("move aside"));
  const ReplacementMoveHook hook = between_moves_hook.load();
  const DWORD injected = hook != nullptr ? static_cast<DWORD>(hook()) : 0;
  if (injected != 0 ||
      !MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = injected != 0 ? injected : GetLastError();
    MoveFileExW(relocated.c_str(), target_.c_str(), 0);  // put the old one back
    return tl::unexpected(last_error("move into place", code));
  }
  committed_ = true;
  DeleteFileW(relocated.c_str());
  return {};
}

void set_between_moves_hook_for_tests(ReplacementMoveHook hook) noexcept { between_moves_hook.store(hook); }

void remove_replaced_executable(const std::filesystem::path& executable) {
  const std::filesystem::path relocated = with_suffix(executable, L".__relocated__.exe");
  // A replacement cut short between its two moves (a crash, a power cut): the old file is the
  // only one there is, so it goes back under its name. Neither is there when moving fails; a later
  // start tries again.
  if (GetFileAttributesW(executable.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
    MoveFileExW(relocated.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH);
  } else {
    // Still in use by another instance when this fails; a later start removes it.
    DeleteFileW(relocated.c_str());
  }
  // Temporary files of replacements cut short ("<name>.<process>.__temp__.exe"). One that is
  // being written is open without sharing, so deleting it fails and it stays.
  const std::wstring prefix = executable.filename().native() + L".";
  const std::wstring suffix = L".__temp__.exe";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::wstring middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    DeleteFileW(it->path().c_str());
  }
}

}  // namespace self_update
