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
    // The transport stops at the content length; this guards one that would not, so no more than
    // the announced (and bounded) size ever reaches the disk.
    if (block.size() > length_ - received_) return fail(DownloadError::InvalidSize{received_ + block.size(), release_.size});
    for (std::size_t i = 0; i < block.size() && first_bytes_.size() < executable_signature().size(); ++i)
      first_bytes_ += static_cast<char>(block[i]);
    if (auto written = file_.write(block); !written) return fail(DownloadError::File{std::move(written.error())});
    digest_.update(block);
    received_ += block.size();
    progress_(static_cast<float>(received_) / static_cast<float>(length_) * 100.0f);
    return true;
  }

  [[nodiscard]] const std::optional<DownloadError>& error() const noexcept { return error_; }
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  [[nodiscard]] std::string hex_digest() { return digest_.hex_digest(); }
  [[nodiscard]] bool starts_like_an_executable() const noexcept { return first_bytes_ == executable_signature(); }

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
  std::string first_bytes_;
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
          [](const DownloadError::EmptyRelease&) { return std::string("Empty release"); },
          [](const DownloadError::TooLarge& e) {
            return fmt::format("Release size {} exceeds the limit of {} bytes", e.size, e.limit);
          },
          [](const DownloadError::NotExecutable&) { return std::string("Not an executable of this platform"); },
          [](const DownloadError::Cancelled&) { return std::string("Download cancelled"); },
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

std::string_view executable_signature() noexcept {
#ifdef _WIN32
  return "MZ";
#else
  return "\x7F" "ELF";
#endif
}

SelfUpdateOptions default_options(std::string running_version) {
  SelfUpdateOptions options;
  options.max_download_size = peltagui::build_settings::max_download_size;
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

bool SelfUpdate::Tasks::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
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
  // The cancel source of the click, not of the moment the thread runs: a "Cancelar" in between
  // ends this download too.
  std::stop_source cancel;
  {
    std::lock_guard lock(cancel_mutex_);
    cancel = cancel_;
  }
  tasks_.start([this, cancel] { download(cancel); });
}

void SelfUpdate::cancel_download() {
  std::lock_guard lock(cancel_mutex_);
  common::request_stop(cancel_);
  cancel_ = std::stop_source();
}

void SelfUpdate::wait_idle() { tasks_.wait_idle(); }

bool SelfUpdate::wait_idle_for(std::chrono::milliseconds limit) { return tasks_.wait_idle_for(limit); }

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
  State now;
  {
    std::unique_lock lock(state_mutex_);
    // The executable was replaced: nothing in this run may offer or do anything else with it.
    if (state_.status == SelfUpdateStatus::Applied) return;
    if (state_.status != status) state_.apply_blocked = false;
    state_.status = status;
    if (progress) state_.progress = *progress;
    now = state_;
  }
  if (options_.on_change) options_.on_change(now);
}

void SelfUpdate::set_apply_blocked() {
  State now;
  {
    std::unique_lock lock(state_mutex_);
    state_.apply_blocked = true;
    now = state_;
  }
  if (options_.on_change) options_.on_change(now);
}

std::optional<ReleaseInfo> SelfUpdate::fetch_latest() {
  DocumentSink sink;
  const auto sent = client_->get(latest_url(), sink, stop_.get_token(), options_.check_limits);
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
  // After "Aplicar" the panel keeps naming the release that was applied.
  if (state().status == SelfUpdateStatus::Applied) return;
  std::unique_lock lock(latest_mutex_);
  latest_ = std::move(*release);
}

void SelfUpdate::download() {
  std::stop_source cancel;
  {
    std::lock_guard lock(cancel_mutex_);
    cancel = cancel_;
  }
  download(std::move(cancel));
}

void SelfUpdate::download(std::stop_source cancel) {
  const auto release = latest();
  if (!release || state().status == SelfUpdateStatus::Applied) return;
  set_state(SelfUpdateStatus::Downloading);
  LOG_INFO(log_target, "Downloading to {}", utf8_path(download_path_));
  std::lock_guard lock(file_mutex_);
  // A download that waited for the file while the earlier one was applied leaves it alone.
  if (state().status == SelfUpdateStatus::Applied) return;
  // Either the owner's stop or this download's cancel ends the transfer.
  std::stop_source either;
  const common::StopCallback on_stop(stop_.get_token(), [&either] { common::request_stop(either); });
  const common::StopCallback on_cancel(cancel.get_token(), [&either] { common::request_stop(either); });
  auto done = download_into(*release, either.get_token());
  if (!done && cancel.stop_requested()) {
    LOG_INFO(log_target, "{}", DownloadError(DownloadError::Cancelled{}));
    set_state(SelfUpdateStatus::DownloadFailed);
    return;
  }
  if (!done) {
    LOG_ERROR(log_target, "Error downloading {}", done.error());
    set_state(SelfUpdateStatus::DownloadFailed);
    return;
  }
  set_state(SelfUpdateStatus::Downloaded);
}

tl::expected<void, DownloadError> SelfUpdate::download_into(const ReleaseInfo& release, std::stop_token stop) {
  if (!file_) return tl::unexpected(DownloadError::NoWorkingFile{});
  verified_.reset();
  if (stop.stop_requested()) return tl::unexpected(DownloadError::Cancelled{});
  if (auto cut = file_->truncate(); !cut) return tl::unexpected(DownloadError::File{std::move(cut.error())});
  const auto filename = encode_filename(release.filename);
  if (!filename) return tl::unexpected(DownloadError::InvalidFilename{});
  // Bounded before a byte is asked for: the announced size is what the server will be held to.
  if (release.size == 0) return tl::unexpected(DownloadError::EmptyRelease{});
  if (release.size > options_.max_download_size)
    return tl::unexpected(DownloadError::TooLarge{release.size, options_.max_download_size});
  const std::string url = fmt::format("{}{}{}", base_url_, product_folder, *filename);
  LOG_INFO(download_target, "Download from {}", url);

  DownloadSink sink(release, *file_, [this](float percent) { set_state(SelfUpdateStatus::Downloading, percent); });
  const auto sent = client_->get(url, sink, stop, options_.download_limits);
  if (sink.error()) return tl::unexpected(*sink.error());
  if (!sent) return tl::unexpected(DownloadError::Http{sent.error()});
  // The transport ends an answer shorter than its content length with an error; this only guards
  // a transport that would not.
  if (sink.received() != release.size) return tl::unexpected(DownloadError::InvalidSize{sink.received(), release.size});
  // Exact text comparison: the digest is written in lower case, so upper-case digits never match.
  if (sink.hex_digest() != release.sha512) return tl::unexpected(DownloadError::VerifyFailed{});
  // A verified file that is not a program of this platform would become a broken executable.
  if (!sink.starts_like_an_executable()) return tl::unexpected(DownloadError::NotExecutable{});
  verified_.emplace(release.sha512, release.size);
  return {};
}

ApplyResult SelfUpdate::apply() {
  if (state().status != SelfUpdateStatus::Downloaded) return ApplyResult::NotOffered;
  // A download that took the file after this one ended (it was waiting for it) is cutting or
  // writing it: never wait for it on this thread, and say why nothing happened.
  std::unique_lock lock(file_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    LOG_WARN(log_target, "The working file is in use by a download; apply it when the download has ended");
    set_apply_blocked();
    return ApplyResult::Busy;
  }
  if (state().status != SelfUpdateStatus::Downloaded) return ApplyResult::NotOffered;
  if (auto replaced = replace_executable(); !replaced) {
    LOG_ERROR(log_target, "Error when replacing binary {}", replaced.error());
    return ApplyResult::Failed;
  }
  set_state(SelfUpdateStatus::Applied);
  return ApplyResult::Applied;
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
