#include "self_update/self_update.hpp"

#include <array>

#include <peltagui/build_settings.hpp>

#include "common/overloaded.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"
#include "self_update/semver.hpp"
#include "sha512.hpp"

namespace self_update {

namespace {

constexpr std::string_view log_target = "peltagui::update";
constexpr std::string_view download_target = "peltagui::update::download";
constexpr std::string_view product_folder = "PeltaGUI/";
// A release description is a few hundred bytes; a longer answer is not one.
constexpr std::size_t max_release_document = 1 << 20;

bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The release's file name as one path segment inside the product folder: every byte outside the
// unreserved URL characters is percent-encoded, so no "/", "?", "#" or ".." can leave the folder.
std::optional<std::string> encode_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved)
      out += c;
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

// Collects the answer to the release query.
class DocumentSink final : public ResponseSink {
 public:
  bool on_head(const ResponseHead& head) override {
    status = head.status;
    return is_success(head.status);
  }
  bool on_body(std::span<const std::uint8_t> block) override {
    if (body.size() + block.size() > max_release_document) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  }

  long status = 0;
  std::string body;
  bool too_large = false;
};

// Writes the download into the working file and its digest, and reports the progress.
class DownloadSink final : public ResponseSink {
 public:
  using Progress = std::function<void(float)>;
  DownloadSink(const ReleaseInfo& release, WorkingFile& file, Progress progress)
      : release_(release), file_(file), progress_(std::move(progress)) {}

  bool on_head(const ResponseHead& head) override {
    if (!is_success(head.status)) return fail(DownloadError::InvalidRequest{head.status});
    if (!head.content_length) return fail(DownloadError::NoContentLength{});
    if (*head.content_length != release_.size)
      return fail(DownloadError::InvalidSize{*head.content_length, release_.size});
    length_ = *head.content_length;
    return true;
  }
  bool on_body(std::span<const std::uint8_t> block) override {
    if (auto written = file_.write(block); !written) return fail(DownloadError::File{std::move(written.error())});
    digest_.update(block);
    received_ += block.size();
    progress_(static_cast<float>(received_) / static_cast<float>(length_) * 100.0f);
    return true;
  }

  [[nodiscard]] const std::optional<DownloadError>& error() const noexcept { return error_; }
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  [[nodiscard]] std::string hex_digest() { return digest_.hex_digest(); }

 private:
  bool fail(DownloadError error) {
    error_ = std::move(error);
    return false;
  }

  const ReleaseInfo& release_;
  WorkingFile& file_;
  Progress progress_;
  Sha512 digest_;
  std::uint64_t length_ = 0;
  std::uint64_t received_ = 0;
  std::optional<DownloadError> error_;
};

}  // namespace

std::string_view debug_string(SelfUpdateStatus status) noexcept {
  switch (status) {
    case SelfUpdateStatus::Idle: return "Idle";
    case SelfUpdateStatus::Searching: return "Searching";
    case SelfUpdateStatus::SearchFailed: return "SearchFailed";
    case SelfUpdateStatus::NewerAvailable: return "NewerAvailable";
    case SelfUpdateStatus::Downloading: return "Downloading";
    case SelfUpdateStatus::Downloaded: return "Downloaded";
    case SelfUpdateStatus::DownloadFailed: return "DownloadFailed";
    case SelfUpdateStatus::Applied: return "Applied";
    case SelfUpdateStatus::UpToDate: return "UpToDate";
  }
  return "Unknown";
}

std::string debug_string(const DownloadError& error) {
  return std::visit(
      common::overloaded{
          [](const DownloadError::NoWorkingFile&) { return std::string("No working file"); },
          [](const DownloadError::InvalidFilename&) { return std::string("Invalid file name"); },
          [](const DownloadError::InvalidRequest& e) { return fmt::format("InvalidRequest {}", e.status); },
          [](const DownloadError::NoContentLength&) {
            return std::string("No se pudo obtener el tamaño del contenido");
          },
          [](const DownloadError::InvalidSize& e) { return fmt::format("Invalid size {} vs {}", e.content_length, e.size); },
          [](const DownloadError::VerifyFailed&) { return std::string("Error verifying file"); },
          [](const DownloadError::File& e) { return debug_string(e.error); },
          [](const DownloadError::Http& e) { return debug_string(e.error); },
      },
      error.value);
}

std::string debug_string(const ApplyError& error) {
  return std::visit(common::overloaded{
                        [](const ApplyError::NoWorkingFile&) { return std::string("No working file"); },
                        [](const ApplyError::ContentChanged&) {
                          return std::string("The downloaded file changed since it was verified");
                        },
                        [](const ApplyError::File& e) { return debug_string(e.error); },
                    },
                    error.value);
}

SelfUpdateOptions default_options(std::string running_version) {
  SelfUpdateOptions options;
  options.base_url = peltagui::build_settings::release_base_url;
  options.platform_id = peltagui::build_settings::platform_id;
  options.http.ca_file = peltagui::build_settings::release_ca_file;
  options.running_version = std::move(running_version);
  return options;
}

// ---- threads -------------------------------------------------------------------------------------

void SelfUpdate::Tasks::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Threads that have ended are joined here, so the list only holds running ones and a few more.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  Task& task = tasks_.emplace_back();
  ++running_;
  // The new thread marks itself done under the lock this call holds, so never before it is stored.
  task.thread = std::jthread([this, &task, body = std::move(body)] {
    body();
    std::lock_guard done_lock(mutex_);
    task.done = true;
    --running_;
    idle_.notify_all();
  });
}

void SelfUpdate::Tasks::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void SelfUpdate::Tasks::join_all() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);  // the nodes the threads refer to move along, unchanged
  }
  tasks.clear();  // joins each
}

// ---- the self-update -----------------------------------------------------------------------------

SelfUpdate::SelfUpdate(SelfUpdateOptions options, std::optional<WorkingFile> file)
    : options_(std::move(options)),
      base_url_(options_.base_url),
      client_(options_.client ? options_.client : make_curl_client(options_.http)),
      file_(std::move(file)) {
  if (base_url_.empty() || base_url_.back() != '/') base_url_ += '/';
  if (file_) download_path_ = file_->path();
  start_check();
}

SelfUpdate::~SelfUpdate() {
  common::request_stop(stop_);
  tasks_.join_all();
}

void SelfUpdate::start_check() {
  tasks_.start([this] { check_for_update(); });
}

void SelfUpdate::start_download() {
  tasks_.start([this] { download(); });
}

void SelfUpdate::wait_idle() { tasks_.wait_idle(); }

SelfUpdate::State SelfUpdate::state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

std::optional<ReleaseInfo> SelfUpdate::latest() const {
  std::shared_lock lock(latest_mutex_);
  return latest_;
}

std::filesystem::path SelfUpdate::download_path() const { return download_path_; }

std::string SelfUpdate::latest_url() const {
  return fmt::format("{}{}latest-{}", base_url_, product_folder, options_.platform_id);
}

void SelfUpdate::set_state(SelfUpdateStatus status, std::optional<float> progress) {
  std::unique_lock lock(state_mutex_);
  state_.status = status;
  if (progress) state_.progress = *progress;
}

std::optional<ReleaseInfo> SelfUpdate::fetch_latest() {
  DocumentSink sink;
  const auto sent = client_->get(latest_url(), sink, stop_.get_token());
  if (!sent && sink.status != 0 && !is_success(sink.status)) {
    LOG_ERROR(download_target, "Error {}", sink.status);
    return std::nullopt;
  }
  if (!sent && !sink.too_large) {
    LOG_ERROR(download_target, "Error requesting latest {}", sent.error());
    return std::nullopt;
  }
  auto release = sink.too_large
                     ? tl::expected<ReleaseInfo, ReleaseInfoError>(tl::unexpected(ReleaseInfoError::Syntax{
                           fmt::format("answer longer than {} bytes", max_release_document)}))
                     : parse_release_info(sink.body);
  if (!release) {
    // The reader's text goes to the console, not to the log.
    fmt::print(options_.console, "{}\n", release.error());
    std::fflush(options_.console);
    return std::nullopt;
  }
  return std::move(*release);
}

void SelfUpdate::check_for_update() {
  set_state(SelfUpdateStatus::Searching);
  auto release = fetch_latest();
  if (!release) {
    set_state(SelfUpdateStatus::SearchFailed);
    return;
  }
  const auto running = parse_version(options_.running_version);
  const auto offered = parse_version(release->version);
  if (!running || !offered) {
    LOG_ERROR(log_target, "Error processing semver");
    set_state(SelfUpdateStatus::SearchFailed);
    return;
  }
  // Equal or lower is up to date: the server never makes this build go back.
  set_state(*offered > *running ? SelfUpdateStatus::NewerAvailable : SelfUpdateStatus::UpToDate);
  std::unique_lock lock(latest_mutex_);
  latest_ = std::move(*release);
}

void SelfUpdate::download() {
  const auto release = latest();
  if (!release) return;
  set_state(SelfUpdateStatus::Downloading);
  LOG_INFO(log_target, "Downloading to {}", utf8_path(download_path_));
  std::lock_guard lock(file_mutex_);
  if (auto done = download_into(*release); !done) {
    LOG_ERROR(log_target, "Error downloading {}", done.error());
    set_state(SelfUpdateStatus::DownloadFailed);
    return;
  }
  set_state(SelfUpdateStatus::Downloaded);
}

tl::expected<void, DownloadError> SelfUpdate::download_into(const ReleaseInfo& release) {
  if (!file_) return tl::unexpected(DownloadError::NoWorkingFile{});
  verified_.reset();
  if (auto cut = file_->truncate(); !cut) return tl::unexpected(DownloadError::File{std::move(cut.error())});
  const auto filename = encode_filename(release.filename);
  if (!filename) return tl::unexpected(DownloadError::InvalidFilename{});
  const std::string url = fmt::format("{}{}{}", base_url_, product_folder, *filename);
  LOG_INFO(download_target, "Download from {}", url);

  DownloadSink sink(release, *file_, [this](float percent) { set_state(SelfUpdateStatus::Downloading, percent); });
  const auto sent = client_->get(url, sink, stop_.get_token());
  if (sink.error()) return tl::unexpected(*sink.error());
  if (!sent) return tl::unexpected(DownloadError::Http{sent.error()});
  // The transport ends an answer shorter than its content length with an error; this only guards
  // a transport that would not.
  if (sink.received() != release.size) return tl::unexpected(DownloadError::InvalidSize{sink.received(), release.size});
  // Exact text comparison: the digest is written in lower case, so upper-case digits never match.
  if (sink.hex_digest() != release.sha512) return tl::unexpected(DownloadError::VerifyFailed{});
  verified_.emplace(release.sha512, release.size);
  return {};
}

void SelfUpdate::apply() {
  if (state().status != SelfUpdateStatus::Downloaded) return;
  // A download holding the file would have changed the status; never wait for one on this thread.
  std::unique_lock lock(file_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || state().status != SelfUpdateStatus::Downloaded) return;
  if (auto replaced = replace_executable(); !replaced) {
    LOG_ERROR(log_target, "Error when replacing binary {}", replaced.error());
    return;
  }
  set_state(SelfUpdateStatus::Applied);
}

tl::expected<void, ApplyError> SelfUpdate::replace_executable() {
  if (!file_ || !verified_) return tl::unexpected(ApplyError::NoWorkingFile{});
  std::filesystem::path target;
  if (options_.executable.empty()) {
    auto running = running_executable();
    if (!running) return tl::unexpected(ApplyError::File{std::move(running.error())});
    target = std::move(*running);
  } else {
    std::error_code ec;
    target = std::filesystem::canonical(options_.executable, ec);
    if (ec) return tl::unexpected(ApplyError::File{FileError{"resolve", ec.value(), ec.message()}});
  }

  auto replacement = ExecutableReplacement::begin(target);
  if (!replacement) return tl::unexpected(ApplyError::File{std::move(replacement.error())});
  // Copied through the locked handle, and digested again on the way: only the bytes that were
  // verified may become the executable.
  Sha512 digest;
  std::array<std::uint8_t, ResponseSink::max_block> block{};
  std::uint64_t offset = 0;
  while (true) {
    auto n = file_->read_at(offset, block);
    if (!n) return tl::unexpected(ApplyError::File{std::move(n.error())});
    if (*n == 0) break;
    const std::span<const std::uint8_t> bytes(block.data(), *n);
    digest.update(bytes);
    if (auto written = replacement->write(bytes); !written)
      return tl::unexpected(ApplyError::File{std::move(written.error())});
    offset += *n;
  }
  if (offset != verified_->second || digest.hex_digest() != verified_->first)
    return tl::unexpected(ApplyError::ContentChanged{});
  if (auto committed = replacement->commit(); !committed)
    return tl::unexpected(ApplyError::File{std::move(committed.error())});
  return {};
}

}  // namespace self_update
