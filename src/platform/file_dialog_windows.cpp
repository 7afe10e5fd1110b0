// The shell's IFileOpenDialog and IFileSaveDialog. Each pick runs on a thread of its own in a single-threaded COM
// apartment; the thread owns everything it uses (its request and the reply's sender), so it is
// detached and a dialog still open when the application closes ends with the process.

#include <windows.h>
#include <shobjidl.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/file_dialog.hpp"

namespace peltagui {

namespace {

constexpr const char* log_target = "peltagui::platform::file_dialog";

// Converts in two calls: the first measures, the second fills. The length is passed explicitly, so
// no terminating null is counted: the two bytes of "é" give a size of 1. Empty text returns early
// because the Windows call treats a length of 0 as an error.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Releases a COM pointer on every return path. The pointer is filled through its address while
// still null. It must have a single owner, since a copy would release the same reference again.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

// Blocks until the dialog closes and needs COM initialised on the calling thread. A cancel and a
// failure both give an empty result.
FilePickResult show_dialog(const FilePickRequest& request) {
  ComPtr<IFileDialog> dialog;
  if (FAILED(CoCreateInstance(request.save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr,
                              CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p)))) {
    LOG_WARN(log_target, "The file dialog could not be created");
    return std::nullopt;
  }
  const std::wstring title = widen(request.title);
  if (!title.empty()) dialog.p->SetTitle(title.c_str());
  std::vector<std::wstring> names;
  std::vector<std::wstring> specs;
  for (const auto& filter : request.filters) {
    names.push_back(widen(filter.name));
    std::string joined;
    // Windows takes the patterns of one filter as a single string: "*.eds" and "*.dcf" become
    // "*.eds;*.dcf".
    for (const auto& pattern : filter.patterns) joined += (joined.empty() ? "" : ";") + pattern;
    specs.push_back(widen(joined));
  }
  // Holds bare pointers into `names` and `specs`, so it is filled only once both are complete; a
  // later push_back could move the strings. Both vectors must also outlive SetFileTypes.
  std::vector<COMDLG_FILTERSPEC> types;
  for (std::size_t i = 0; i < names.size(); ++i) types.push_back({names[i].c_str(), specs[i].c_str()});
  if (!types.empty()) dialog.p->SetFileTypes(static_cast<UINT>(types.size()), types.data());
  if (request.save) {  // the save dialog asks before replacing a file by default
    if (!request.suggested_name.empty()) dialog.p->SetFileName(widen(request.suggested_name).c_str());
    // The extension is passed without its dot: "log.csv" gives "csv", which the dialog adds to a
    // name typed without one. A suggested name with no dot sets none.
    const auto dot = request.suggested_name.rfind('.');
    if (dot != std::string::npos) dialog.p->SetDefaultExtension(widen(request.suggested_name.substr(dot + 1)).c_str());
  }
  if (FAILED(dialog.p->Show(nullptr))) return std::nullopt;  // cancelled
  ComPtr<IShellItem> item;
  if (FAILED(dialog.p->GetResult(&item.p))) return std::nullopt;
  PWSTR name = nullptr;
  // Fails for shell items that have no file system path. On success the shell allocates the
  // string, which is freed below once the path has copied it.
  if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &name))) return std::nullopt;
  std::filesystem::path path(name);
  CoTaskMemFree(name);
  return path;
}

class WindowsFileDialog final : public FileDialog {
 public:
  FilePick pick_file(FilePickRequest request) override {
    auto [reply, pick] = common::channel<FilePickResult>();
    // The request and the sender move into the thread, so nothing here refers to the dialog object
    // or to the caller's stack.
    std::thread([request = std::move(request), reply = std::move(reply)] {
      // Shell dialogs need a single-threaded apartment. The apartment belongs to this thread, so
      // the GUI thread's COM state is not touched.
      const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      // The interfaces are released when show_dialog returns, before CoUninitialize closes the
      // apartment they live in.
      FilePickResult result = SUCCEEDED(init) ? show_dialog(request) : std::nullopt;
      // Only a successful initialisation may be balanced by this call.
      if (SUCCEEDED(init)) CoUninitialize();
      (void)reply.send(std::move(result));
    }).detach();
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(pick);
  }
};

}  // namespace

std::shared_ptr<FileDialog> make_native_file_dialog() { return std::make_shared<WindowsFileDialog>(); }

std::string path_to_text(const std::filesystem::path& path) {
  // Unpaired surrogates become U+FFFD.
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  // Measures first and fills afterwards, as widen() does in the other direction; the early return
  // above keeps a length of 0 away from the call.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace peltagui
