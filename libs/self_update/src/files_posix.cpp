// POSIX half of the working file and the executable replacement.
//
// The temporary-files directory is shared between users here, so the working directory must be
// this user's alone: otherwise another user could plant the working file (or a symbolic link in
// its place) and have this process write, or later install, something else.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/log.hpp"
#include "platform.hpp"
#include "self_update/files.hpp"

namespace self_update {

namespace {

FileError last_error(std::string operation, int code = errno) {
  return FileError{std::move(operation), code, std::strerror(code)};
}

int fd_of(NativeHandle handle) noexcept { return static_cast<int>(handle); }

// Closes a descriptor when the scope ends unless it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

tl::expected<void, FileError> write_all(int fd, std::span<const std::uint8_t> bytes, const char* operation) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error(operation));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ---- working file --------------------------------------------------------------------------------

void WorkingFile::close() noexcept {
  // Closing the descriptor also releases its lock.
  if (handle_ != invalid_handle) ::close(fd_of(handle_));
  handle_ = invalid_handle;
}

tl::expected<void, FileError> WorkingFile::truncate() {
  if (::ftruncate(fd_of(handle_), 0) != 0) return tl::unexpected(last_error("truncate"));
  if (::lseek(fd_of(handle_), 0, SEEK_SET) < 0) return tl::unexpected(last_error("seek"));
  return {};
}

tl::expected<void, FileError> WorkingFile::write(std::span<const std::uint8_t> bytes) {
  return write_all(fd_of(handle_), bytes, "write");
}

tl::expected<std::size_t, FileError> WorkingFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::pread(fd_of(handle_), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(last_error("read"));
  }
}

namespace platform {

tl::expected<void, FileError> create_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return tl::unexpected(FileError{"create_directories", ec.value(), ec.message()});
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(last_error("mkdir"));
  return {};
}

tl::expected<std::optional<WorkingFile>, FileError> open_locked(const std::filesystem::path& dir,
                                                                const std::string& name) {
  // The directory: never through a symbolic link, ours, and closed to everyone else.
  Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return tl::unexpected(last_error("open directory"));
  struct stat dir_info {};
  if (::fstat(dir_fd.get(), &dir_info) != 0) return tl::unexpected(last_error("stat directory"));
  if (dir_info.st_uid != ::geteuid())
    return tl::unexpected(FileError{"check directory owner", EPERM, "The working directory belongs to another user"});
  if ((dir_info.st_mode & 077) != 0 && ::fchmod(dir_fd.get(), 0700) != 0)
    return tl::unexpected(last_error("chmod directory"));

  // The file, relative to the checked directory, again never through a symbolic link.
  Descriptor fd(::openat(dir_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(last_error("open"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(last_error("stat"));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return tl::unexpected(FileError{"check file", EPERM, "The working file is not a regular file of this user"});

  // The lock belongs to this open file description: another open of the same file, in this
  // process or another, does not get it while this one lives.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<WorkingFile>();
    if (errno != EINTR) return tl::unexpected(last_error("lock"));
  }
  return std::optional<WorkingFile>(WorkingFile(fd.release(), dir / name));
}

}  // namespace platform

// ---- executable replacement ----------------------------------------------------------------------

tl::expected<std::filesystem::path, FileError> running_executable() {
  std::error_code ec;
  // The kernel's link is already the final path of the file.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(FileError{"read /proc/self/exe", ec.value(), ec.message()});
  return path;
}

namespace {

// ".peltagui.__temp__." for "peltagui"; mkostemp adds six characters.
std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".__temp__.";
}
constexpr std::size_t temporary_suffix_length = 6;

}  // namespace

tl::expected<ExecutableReplacement, FileError> ExecutableReplacement::begin(const std::filesystem::path& target) {
  // Beside the target, so the final rename stays on one file system and is atomic.
  std::string pattern = (target.parent_path() / (temporary_prefix(target) + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error("create temporary file"));
  // Locked while it is written, so that another instance's start-up clean-up
  // (`remove_replaced_executable`) leaves it alone.
  ::flock(fd, LOCK_EX | LOCK_NB);
  return ExecutableReplacement(fd, target, pattern);
}

ExecutableReplacement::~ExecutableReplacement() {
  if (handle_ != invalid_handle) ::close(fd_of(handle_));
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

tl::expected<void, FileError> ExecutableReplacement::write(std::span<const std::uint8_t> bytes) {
  return write_all(fd_of(handle_), bytes, "write temporary file");
}

tl::expected<void, FileError> ExecutableReplacement::commit() {
  const int fd = fd_of(handle_);
  struct stat old_info {};
  if (::stat(target_.c_str(), &old_info) != 0) return tl::unexpected(last_error("stat"));
  // The permission bits of the old file (set-id bits excluded), so the new one runs the same way.
  if (::fchmod(fd, old_info.st_mode & 0777) != 0) return tl::unexpected(last_error("chmod"));
  if (::fsync(fd) != 0) return tl::unexpected(last_error("sync"));
  handle_ = invalid_handle;
  if (::close(fd) != 0) return tl::unexpected(last_error("close"));
  // The old file's name now points at the new file; the running process keeps its old image,
  // which goes away with it.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return tl::unexpected(last_error("rename"));
  committed_ = true;
  if (const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // the rename itself reaches the disk; a failure here changes nothing
    ::close(dir);
  }
  return {};
}

void remove_replaced_executable(const std::filesystem::path& executable) {
  // A replacement cut short (a crash, a power cut) leaves its temporary file beside the
  // executable. One that no process holds locked is such a leftover.
  const std::string prefix = temporary_prefix(executable);
  const std::filesystem::path dir = executable.parent_path().empty() ? "." : executable.parent_path();
  Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + temporary_suffix_length || name.compare(0, prefix.size(), prefix) != 0) continue;
    Descriptor fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // being written right now
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0)
      LOG_INFO("peltagui::update", "Removed the left-over {}", (dir / name).string());
  }
}

}  // namespace self_update
