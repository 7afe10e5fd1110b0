#pragma once

// The self-update: asks the release server for the newest build of this platform, compares it
// with the running version, downloads and verifies it into the working file and puts it in the
// place of the executable. Checks and downloads run on threads owned by the object; destroying it
// stops a transfer under way at once and joins them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"
#include "self_update/files.hpp"
#include "self_update/http.hpp"
#include "self_update/release_info.hpp"

namespace self_update {

enum class SelfUpdateStatus : std::uint8_t {
  Idle = 0,            // nothing done yet
  Searching = 1,       // a release query is running
  SearchFailed = 2,    // the last query or version comparison failed
  NewerAvailable = 3,  // the server offers a version greater than the running one
  Downloading = 4,     // a download is running; `progress` is meaningful
  Downloaded = 5,      // the working file holds the complete, verified new executable
  DownloadFailed = 6,  // the last download failed
  Applied = 7,         // the executable was replaced; the new version runs from the next start
  UpToDate = 8,        // the server's version is not greater than the running one
};
[[nodiscard]] std::string_view debug_string(SelfUpdateStatus status) noexcept;

// Why a download failed. The texts are those the update log shows.
struct DownloadError {
  struct NoWorkingFile {};
  // A `filename` that is empty, "." or "..": it would not name a file in the product folder.
  struct InvalidFilename {};
  struct InvalidRequest {
    long status = 0;
  };
  struct NoContentLength {};
  struct InvalidSize {
    std::uint64_t content_length = 0;
    std::uint64_t size = 0;
  };
  struct VerifyFailed {};
  // The release announces no bytes at all: an empty file is no executable.
  struct EmptyRelease {};
  // The release is larger than this build downloads (`SelfUpdateOptions::max_download_size`).
  struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
  };
  // The verified file does not start like an executable of this platform.
  struct NotExecutable {};
  // "Cancelar" (`cancel_download`) ended it.
  struct Cancelled {};
  struct File {
    FileError error;
  };
  struct Http {
    HttpError error;
  };

  using Value = std::variant<NoWorkingFile, InvalidFilename, InvalidRequest, NoContentLength, InvalidSize,
                             VerifyFailed, EmptyRelease, TooLarge, NotExecutable, Cancelled, File, Http>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  DownloadError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant
};
// "InvalidRequest 404", "No se pudo obtener el tamaño del contenido", "Invalid size 10 vs 12",
// "Error verifying file", "Empty release", "Release size 9 exceeds the limit of 8 bytes",
// "Not an executable of this platform", "Download cancelled", the file's or the transport's own text.
[[nodiscard]] std::string debug_string(const DownloadError& error);

// Why the executable was not replaced.
struct ApplyError {
  struct NoWorkingFile {};
  // What was read back from the working file is not what the download verified.
  struct ContentChanged {};
  struct File {
    FileError error;
  };

  using Value = std::variant<NoWorkingFile, ContentChanged, File>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  ApplyError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant
};
[[nodiscard]] std::string debug_string(const ApplyError& error);

// The first bytes of an executable of this platform: "MZ" (PE) on Windows, "\x7FELF" elsewhere.
[[nodiscard]] std::string_view executable_signature() noexcept;

// Largest release downloaded unless the build says otherwise (PELTAGUI_MAX_DOWNLOAD_SIZE).
inline constexpr std::uint64_t default_max_download_size = 512ULL << 20;

struct SelfUpdateState {
  SelfUpdateStatus status = SelfUpdateStatus::Idle;
  float progress = 0.0f;  // percent of the download
  // "Aplicar" found the working file held by a download; cleared by the next change of status.
  bool apply_blocked = false;
};

struct SelfUpdateOptions {
  // The release server; "PeltaGUI/" follows it (a missing final "/" is added). Only HTTPS.
  std::string base_url;
  // Part of the release name: "latest-" + platform id.
  std::string platform_id;
  // The version of this build, compared with the release's.
  std::string running_version;
  // Transport options (time-out, trusted certificates) of the default libcurl client.
  HttpOptions http;
  // The release query ends after this long at the latest, whatever the server does.
  TransferLimits check_limits{.total = std::chrono::seconds(60), .low_speed_bytes = 1, .low_speed_time = {}};
  // A download slower than 1 KiB/s for the client's time-out fails; its length is bounded by
  // `max_download_size` and the user can cancel it, so it has no total limit by default.
  TransferLimits download_limits{.total = {}, .low_speed_bytes = 1024, .low_speed_time = {}};
  // Releases announcing more bytes than this are refused before the download starts.
  std::uint64_t max_download_size = default_max_download_size;
  // Another transport instead of the libcurl client.
  std::shared_ptr<HttpClient> client;
  // The file that `apply` replaces; empty: the running executable.
  std::filesystem::path executable;
  // Where an answer that is not a release description is reported (the console).
  std::FILE* console = stdout;
  // Called after every change of the state, on the thread that made it (never under a lock).
  std::function<void(const SelfUpdateState&)> on_change;
};

// What `apply` did.
enum class ApplyResult : std::uint8_t {
  Applied,     // the executable was replaced
  NotOffered,  // the status is not `Downloaded`: nothing happens
  Busy,        // a download holds the working file; nothing was touched
  Failed,      // the replacement failed (logged); the status stays `Downloaded`
};

// The options of this build: release server, platform identifier and running version.
[[nodiscard]] SelfUpdateOptions default_options(std::string running_version);

class SelfUpdate {
 public:
  using State = SelfUpdateState;

  // Starts the first check at once. Without a working file the checks still run and every
  // download fails with `NoWorkingFile`.
  SelfUpdate(SelfUpdateOptions options, std::optional<WorkingFile> file);
  ~SelfUpdate();
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  // Run `check_for_update` / `download` on a thread of their own; return at once.
  void start_check();
  void start_download();
  // "Cancelar": ends every download started so far, the one under way and those waiting for the
  // working file (`DownloadFailed`, "Download cancelled" in the log).
  void cancel_download();

  // One release query and comparison, on the calling thread.
  void check_for_update();
  // One request for the newest release; failures are logged (or, for a document that is not a
  // release description, written to the console) and give nothing.
  [[nodiscard]] std::optional<ReleaseInfo> fetch_latest();
  // Downloads and verifies `latest` into the working file, on the calling thread.
  void download();
  // Replaces the executable with the verified download when the status is `Downloaded`. Once
  // `Applied`, nothing changes the status again in this run.
  ApplyResult apply();

  [[nodiscard]] State state() const;
  [[nodiscard]] std::optional<ReleaseInfo> latest() const;
  [[nodiscard]] std::filesystem::path download_path() const;
  // The release address: base + "PeltaGUI/" + "latest-" + platform id.
  [[nodiscard]] std::string latest_url() const;

  // Waits until every check and download started so far has ended.
  void wait_idle();
  // The same for at most `limit`; true when they have ended.
  bool wait_idle_for(std::chrono::milliseconds limit);

 private:
  // Threads of the checks and downloads; joined by the destructor.
  class Tasks {
   public:
    void start(std::function<void()> body);
    void wait_idle();
    bool wait_idle_for(std::chrono::milliseconds limit);
    void join_all();

   private:
    struct Task {
      std::jthread thread;
      bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Task> tasks_;
    std::size_t running_ = 0;
  };

  void set_state(SelfUpdateStatus status, std::optional<float> progress = std::nullopt);
  void set_apply_blocked();
  void download(std::stop_source cancel);
  tl::expected<void, DownloadError> download_into(const ReleaseInfo& release, std::stop_token stop);
  tl::expected<void, ApplyError> replace_executable();

  SelfUpdateOptions options_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
  std::stop_source stop_;
  // Shared by the downloads started since the last "Cancelar"; replaced by each cancel.
  std::mutex cancel_mutex_;
  std::stop_source cancel_;

  mutable std::shared_mutex state_mutex_;
  State state_;
  mutable std::shared_mutex latest_mutex_;
  std::optional<ReleaseInfo> latest_;
  // Held by a download from the cut of the file to its end, and by `apply` while it copies.
  std::mutex file_mutex_;
  std::optional<WorkingFile> file_;
  std::filesystem::path download_path_;
  // The digest and size the file was verified against, while it holds a verified download.
  std::optional<std::pair<std::string, std::uint64_t>> verified_;

  Tasks tasks_;  // last: its threads end before anything they use goes
};

}  // namespace self_update

template <>
struct fmt::formatter<self_update::SelfUpdateStatus> : common::DebugStringFormatter<self_update::SelfUpdateStatus> {};
template <>
struct fmt::formatter<self_update::DownloadError> : common::DebugStringFormatter<self_update::DownloadError> {};
template <>
struct fmt::formatter<self_update::ApplyError> : common::DebugStringFormatter<self_update::ApplyError> {};
