#pragma once

// A local HTTPS release server for the tests: cpp-httplib on 127.0.0.1 with the certificate of the
// test authority made at build time. Routes are set per test; each can answer with a content
// length, in chunks (no length), with a status code, or hold the request until the server goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace self_update::testing {

// Files made by make_test_certs.sh.
std::string test_ca_file();        // the authority that signed the server's certificate
std::string other_ca_file();       // an authority that signed nothing

struct Route {
  int status = 200;
  std::string body;
  // Length: the body with its length. Chunked: without a length. Hold: nothing until the server
  // goes. Drip: the length, then one byte every `interval`. Redirect: 302 to `body`.
  enum class Mode { Length, Chunked, Hold, Drip, Redirect } mode = Mode::Length;
  std::chrono::milliseconds interval{0};
};

// The certificate the HTTPS server shows.
enum class Identity {
  Valid,      // signed by the test authority for 127.0.0.1
  Expired,    // the same, expired in 2020
  OtherHost,  // signed by the test authority for example.org only
};

class TestServer {
 public:
  // HTTPS by default; `tls = false` gives a plain HTTP server.
  explicit TestServer(bool tls = true);
  explicit TestServer(Identity identity);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "https://127.0.0.1:<port>/"
  [[nodiscard]] std::string base_url() const;
  void set(const std::string& path, Route route);
  // Requests that reached `path` so far.
  [[nodiscard]] int hits(const std::string& path) const;
  // Every path requested so far, in order.
  [[nodiscard]] std::vector<std::string> requested() const;
  // Waits until a request is held by a `Hold` route.
  void wait_for_hold();
  // Waits until `path` was asked for `count` times.
  void wait_for_hits(const std::string& path, int count);

 private:
  explicit TestServer(std::optional<Identity> identity);

  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requested_;
  int held_ = 0;
  bool closing_ = false;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with pipes on its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // closes its input and waits for it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output without the line end; empty at the end of the output.
  std::string read_line();
  void close_input();
  // Its exit status (-1 when it did not exit normally).
  int wait();

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// SHA-512 of `bytes` as 128 lower-case hexadecimal digits.
std::string sha512_hex(const std::string& bytes);

// A release description in the object form.
std::string release_json(const std::string& version, const std::string& filename, const std::string& sha512,
                         std::uint64_t size, const std::string& build_date = "2024-05-17");

}  // namespace self_update::testing
