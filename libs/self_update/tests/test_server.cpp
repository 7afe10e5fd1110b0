/*
 * Runs a scripted HTTP or HTTPS server on a loopback port, and adds helpers for temporary
 * directories, child processes, files, digests and release descriptions. One catch-all handler
 * runs on the server's threads: it records the request, looks up its route and answers in that
 * route's mode, while the test's thread sets routes and waits for requests. Both sides share the
 * tables, counters and closing flag under one mutex, with one condition variable announcing
 * changes. Shutdown raises the flag first, so that waiting handlers end before the server thread
 * is joined.
 */
#include "test_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace self_update::testing {

std::string test_ca_file() { return PELTAGUI_TEST_CERT_DIR "/ca.pem"; }
std::string other_ca_file() { return PELTAGUI_TEST_CERT_DIR "/other_ca.pem"; }

namespace {
const char* certificate_of(Identity identity) {
  switch (identity) {
    case Identity::Valid: return PELTAGUI_TEST_CERT_DIR "/server.pem";
    case Identity::Expired: return PELTAGUI_TEST_CERT_DIR "/expired.pem";
    case Identity::OtherHost: return PELTAGUI_TEST_CERT_DIR "/other_host.pem";
  }
  return "";
}
}  // namespace

TestServer::TestServer(bool tls) : TestServer(tls ? std::optional<Identity>(Identity::Valid) : std::nullopt) {}

// The explicit optional selects the private constructor; a bare Identity would make this one
// delegate to itself.
TestServer::TestServer(Identity identity) : TestServer(std::optional<Identity>(identity)) {}

TestServer::TestServer(std::optional<Identity> identity) : tls_(identity.has_value()) {
  if (identity)
    server_ = std::make_unique<httplib::SSLServer>(certificate_of(*identity), PELTAGUI_TEST_CERT_DIR "/server.key");
  else
    server_ = std::make_unique<httplib::Server>();
  // The pattern matches every path and the route is looked up per request, so a test can add or
  // replace routes while the server runs.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::unique_lock lock(mutex_);
      // Recorded before the lookup, so paths without a route, answered with 404, count as well.
      requested_.push_back(request.path);
      ++hits_[request.path];
      changed_.notify_all();
      const auto it = routes_.find(request.path);
      if (it == routes_.end()) {
        response.status = 404;
        return;
      }
      // A copy, so the answer can be built without the lock and a later set() does not change it.
      route = it->second;
      if (route.mode == Route::Mode::Hold) {
        ++held_;
        changed_.notify_all();
        // Waiting releases the mutex, so other requests and the test can go on meanwhile.
        changed_.wait(lock, [this] { return closing_; });
        response.status = 503;
        return;
      }
    }
    response.status = route.status;
    if (route.mode == Route::Mode::Redirect) {
      response.set_redirect(route.body, 302);
    } else if (route.mode == Route::Mode::Drip) {
      // The provider runs after this handler has returned, so it shares ownership of the body
      // instead of referring to the local route.
      auto body = std::make_shared<std::string>(std::move(route.body));
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [this, body, interval = route.interval](std::size_t offset, std::size_t,
                                                                            httplib::DataSink& sink) {
                                      // One byte per turn; the pause ends at once when the server goes.
                                      std::unique_lock lock(mutex_);
                                      // True means the server is closing, and returning false then
                                      // aborts the transfer. A plain timeout gives false and lets
                                      // the next byte go out.
                                      if (changed_.wait_for(lock, interval, [this] { return closing_; })) return false;
                                      lock.unlock();
                                      return sink.write(body->data() + offset, 1);
                                    });
    } else if (route.mode == Route::Mode::Chunked) {
      auto body = std::make_shared<std::string>(std::move(route.body));
      response.set_chunked_content_provider("application/octet-stream",
                                            [body](std::size_t offset, httplib::DataSink& sink) {
                                              // In pieces of 1000 bytes.
                                              if (offset < body->size()) {
                                                // A body of 2500 bytes goes out as 1000, 1000 and
                                                // 500; the call at offset 2500 then ends the
                                                // response.
                                                const std::size_t n = std::min<std::size_t>(1000, body->size() - offset);
                                                sink.write(body->data() + offset, n);
                                              } else {
                                                sink.done();
                                              }
                                              return true;
                                            });
    } else {
      response.set_content(route.body, "application/octet-stream");
    }
  });
  // Binding here rather than in the thread means the port is known before the constructor returns,
  // so base_url() can be used at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket listens from here on; connections wait in its queue until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestServer::~TestServer() {
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // stop() only works once the accept loop runs; cpp-httplib offers no event for that.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

int TestServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> TestServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void TestServer::wait_for_hold() {
  std::unique_lock lock(mutex_);
  // held_ is never lowered, so once one request has been held, later calls return at once.
  changed_.wait(lock, [this] { return held_ > 0; });
}

void TestServer::wait_for_hits(const std::string& path, int count) {
  std::unique_lock lock(mutex_);
  // Counts from the server's start, not from this call, and has no time limit.
  changed_.wait(lock, [&] {
    const auto it = hits_.find(path);
    return it != hits_.end() && it->second >= count;
  });
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "peltagui_test_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away write permission, without which the entries could not be removed.
  // The error code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

Child::Child(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding a copy of in[1], it
  // would never see its own input end. The dup2 actions below make descriptors 0 and 1 without
  // that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is used as a path and not searched for in PATH, so argv must start with the program's
  // path.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

Child::~Child() {
  // Closing the input comes first, since a child that reads until end of input would otherwise
  // keep wait() blocked forever.
  close_input();
  wait();
  if (output_ >= 0) ::close(output_);
}

// Bytes read past the line end stay in pending_: after reading "old\nne" it returns "old" and
// keeps "ne" for the next call. An empty line also returns an empty string, just like the end of
// the output.
std::string Child::read_line() {
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char buffer[256];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    // At the end or on a read error, an unterminated last line is handed out once.
    if (n <= 0) return std::exchange(pending_, std::string());
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Child::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int Child::wait() {
  // The child can be reaped only once, so a second call returns -1 instead of the earlier status.
  if (pid_ < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is tried again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string sha512_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits per byte plus the terminating zero that sodium_bin2hex writes: 64 bytes need 129
  // characters, of which 128 are returned.
  char hex[crypto_hash_sha512_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha512_BYTES * 2);
}

std::string release_json(const std::string& version, const std::string& filename, const std::string& sha512,
                         std::uint64_t size, const std::string& build_date) {
  // The size is written as a JSON number, the other fields as strings.
  return nlohmann::json{{"version", version}, {"filename", filename}, {"sha512", sha512}, {"size", size},
                        {"build_date", build_date}}
      .dump();
}

}  // namespace self_update::testing
