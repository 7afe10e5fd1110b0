#include <windows.h>

#include <string>
#include <utility>

#include "drivers/dynamic_library.hpp"

namespace drivers {

namespace {

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// "<what>: <system message> (error <code>)".
std::string describe(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = to_utf8(buffer, static_cast<int>(length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return what + ": " + message + " (error " + std::to_string(code) + ")";
}

// Suppresses the system's critical-error and missing-file dialogs on this thread while alive.
class QuietErrorMode {
 public:
  QuietErrorMode() noexcept { ok_ = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_); }
  ~QuietErrorMode() {
    if (ok_) ::SetThreadErrorMode(previous_, nullptr);
  }
  QuietErrorMode(const QuietErrorMode&) = delete;
  QuietErrorMode& operator=(const QuietErrorMode&) = delete;

 private:
  DWORD previous_ = 0;
  BOOL ok_ = FALSE;
};

}  // namespace

void restrict_library_search() noexcept {
  // The application's folder, System32 and folders added with AddDllDirectory.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

tl::expected<DynamicLibrary, LibraryError> DynamicLibrary::load(const std::string& name) {
  HMODULE module = nullptr;
  DWORD error = 0;
  {
    QuietErrorMode quiet;
    // A bare name: the application's folder and the system folders, never the current folder or
    // PATH. A path: that file, made absolute (the search flags refuse relative paths), with its
    // dependencies found beside it or in the same safe folders.
    std::wstring wide = to_wide(name);
    DWORD flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (wide.find_first_of(L"\\/") != std::wstring::npos) {
      const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
      std::wstring full(needed, L'\0');
      const DWORD written = needed == 0 ? 0 : ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
      if (written > 0 && written < needed) {
        full.resize(written);
        wide = std::move(full);
      }
      flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    }
    module = ::LoadLibraryExW(wide.c_str(), nullptr, flags);
    if (module == nullptr) error = ::GetLastError();
  }
  if (module == nullptr) return tl::make_unexpected(LibraryError{describe(name, error)});
  return DynamicLibrary(static_cast<void*>(module), name);
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

tl::expected<DynamicLibrary::Symbol, LibraryError> DynamicLibrary::symbol(const char* symbol_name) const {
  if (handle_ == nullptr) return tl::make_unexpected(LibraryError{"library not loaded"});
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol_name);
  if (address == nullptr)
    return tl::make_unexpected(LibraryError{describe(name_ + ": " + symbol_name, ::GetLastError())});
  // void(*)() is the untyped function pointer that every function pointer type converts to and back.
  return reinterpret_cast<Symbol>(address);
}

}  // namespace drivers
