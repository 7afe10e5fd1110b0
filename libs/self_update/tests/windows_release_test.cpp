// The self-update of the Windows build: the libcurl client over Schannel against the local release
// server (release_server.py, started beside Wine by the tests' fixture on this machine's loopback),
// and the replacement of a running executable.

#include <windows.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <peltagui/build_settings.hpp>

#include "logging/log.hpp"
#include "process.hpp"
#include "self_update/files.hpp"
#include "self_update/http.hpp"
#include "self_update/self_update.hpp"
#include "test_platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using self_update::HttpError;
using self_update::HttpOptions;
using self_update::SelfUpdateStatus;

const fs::path certs = PELTAGUI_TEST_CERT_DIR;
const fs::path state_dir = RELEASE_SERVER_STATE_DIR;
constexpr const char* platform = "test-platform";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha512_hex(const std::string& bytes) {
  unsigned char sum[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha512_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

// The server's listeners ("valid", "expired", "other_host", "plain") and the folder it serves.
struct ReleaseServer {
  nlohmann::json state = nlohmann::json::parse(read_file(state_dir / "ports.json"));
  fs::path root = state["root"].get<std::string>();

  // By name: curl's Schannel backend matches the host against the certificate's DNS names only
  // (the test certificate also names 127.0.0.1, which it does not read).
  [[nodiscard]] std::string url(const std::string& listener, const char* scheme = "https") const {
    return std::string(scheme) + "://localhost:" + std::to_string(state["ports"][listener].get<int>()) + "/";
  }
  // The release description of `platform` and its file, as the release server publishes them.
  void offer(const std::string& version, const std::string& content, const std::string& filename = "peltagui-new",
             const std::string& platform_id = platform) const {
    write_file(root / "PeltaGUI" / filename, content);
    write_file(root / "PeltaGUI" / ("latest-" + platform_id),
               nlohmann::json{{"version", version}, {"filename", filename}, {"sha512", sha512_hex(content)},
                              {"size", content.size()}, {"build_date", "2024-05-17"}}
                   .dump());
  }
  // How many requests reached a listener so far (a refused handshake sends none).
  [[nodiscard]] int requests(const std::string& listener) const {
    std::istringstream log(read_file(state_dir / "requests.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.rfind(listener + " ", 0) == 0 ? 1 : 0;
    return n;
  }
};

struct Recorder final : self_update::ResponseSink {
  bool on_head(const self_update::ResponseHead&) override {
    ++heads;
    return true;
  }
  bool on_body(std::span<const std::uint8_t> block) override {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  }
  int heads = 0;
  std::string body;
};

int transport_code(const tl::expected<void, HttpError>& result) {
  if (result || !result.error().is<HttpError::Transport>()) return -1;
  return std::get<HttpError::Transport>(result.error().value).code;
}

std::string ca(const char* name) { return (certs / name).string(); }

TEST(SchannelClient, RefusesWhatItCannotVerifyAndPlainHttp) {
  const ReleaseServer server;
  server.offer("0.3.3", "MZ release");
  const std::string path = std::string("PeltaGUI/latest-") + platform;
  Recorder trusted;
  const auto verified =
      self_update::make_curl_client(HttpOptions{30s, ca("ca.pem")})->get(server.url("valid") + path, trusted, {});
  ASSERT_TRUE(verified.has_value()) << "the test authority verifies the server: " << fmt::format("{}", verified.error());
  EXPECT_EQ(trusted.heads, 1);
  EXPECT_NE(trusted.body.find("\"0.3.3\""), std::string::npos);

  const struct {
    const char* name;
    const char* listener;
    HttpOptions options;
  } refused[] = {
      {"a foreign authority", "valid", HttpOptions{30s, ca("other_ca.pem")}},
      // Not the system's store alone: Wine's Schannel does not verify the server by itself (it
      // accepts an expired certificate of an unknown authority for another host), Windows' does.
      {"an expired certificate", "expired", HttpOptions{30s, ca("ca.pem")}},
      {"a certificate of another host", "other_host", HttpOptions{30s, ca("ca.pem")}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const int before = server.requests(c.listener);
    Recorder sink;
    const auto result = self_update::make_curl_client(c.options)->get(server.url(c.listener) + path, sink, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(transport_code(result) == 60 || transport_code(result) == 35) << fmt::format("{}", result.error());
    EXPECT_EQ(sink.heads, 0);
    EXPECT_EQ(server.requests(c.listener), before) << "no request is sent before the server is verified";
  }

  Recorder plain;
  const auto insecure =
      self_update::make_curl_client(HttpOptions{30s, ca("ca.pem")})->get(server.url("plain", "http") + path, plain, {});
  ASSERT_FALSE(insecure.has_value());
  EXPECT_TRUE(insecure.error().is<HttpError::InsecureUrl>());
  EXPECT_EQ(server.requests("plain"), 0) << "nothing is sent over plain HTTP";
}

// What `--ca-file` promises: the authority is trusted besides the system's store, never instead of
// it: the store's root certificates and the file are verified against together.
TEST(SchannelClient, AnExtraAuthorityIsTrustedBesidesTheSystemStore) {
  const ReleaseServer server;
  server.offer("0.3.3", "MZ release");
  const std::string url = server.url("valid") + "PeltaGUI/latest-" + platform;

  Recorder extra;
  EXPECT_TRUE(self_update::make_curl_client(HttpOptions{30s, {}, ca("ca.pem")})->get(url, extra, {}).has_value());
  EXPECT_EQ(extra.heads, 1);
  EXPECT_NE(extra.body.find("\"0.3.3\""), std::string::npos);

  Recorder foreign;
  const auto refused = self_update::make_curl_client(HttpOptions{30s, {}, ca("other_ca.pem")})->get(url, foreign, {});
  EXPECT_TRUE(transport_code(refused) == 60 || transport_code(refused) == 35) << fmt::format("{}", refused.error());
  EXPECT_EQ(foreign.heads, 0);

  Recorder missing;
  EXPECT_EQ(transport_code(self_update::make_curl_client(HttpOptions{30s, {}, ca("none.pem")})->get(url, missing, {})), 77)
      << "a missing file fails, it never falls back to the store alone";

  // The command line's option, as a site with its own release server uses it; the command asks for
  // its own platform's release.
  server.offer("0.3.3", "MZ release", "peltagui-new", peltagui::build_settings::platform_id);
  const auto check = peltagui::test::run_program(
      PELTAGUI_CLI_PATH, {"self-update", "check", "--base-url", server.url("valid"), "--ca-file", ca("ca.pem")});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("Release version: "), std::string::npos) << check.out;
  const auto stranger = peltagui::test::run_program(
      PELTAGUI_CLI_PATH, {"self-update", "check", "--base-url", server.url("valid"), "--ca-file", ca("other_ca.pem")});
  EXPECT_EQ(stranger.exit_code, 1) << stranger.out;
}

// ---- the replacement of a running executable ----------------------------------------------------

// A program started with its standard input and output on pipes, left running until `finish`.
class Running {
 public:
  explicit Running(const fs::path& program) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write_, &inherit, 0) || !CreatePipe(&out_read_, &out_write, &inherit, 0))
      throw std::runtime_error("pipe failed");
    SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    std::wstring command = L"\"" + program.wstring() + L"\" wait";
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) throw std::runtime_error("cannot start " + program.string());
    CloseHandle(process_.hThread);
  }
  ~Running() {
    if (in_write_ != nullptr) CloseHandle(in_write_);
    WaitForSingleObject(process_.hProcess, 60'000);
    CloseHandle(process_.hProcess);
    CloseHandle(out_read_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(out_read_, &c, 1, &n, nullptr) && n == 1 && c != '\n')
      if (c != '\r') line += c;
    return line;
  }
  // Closes its standard input: it prints its build once more and ends.
  std::string finish() {
    CloseHandle(in_write_);
    in_write_ = nullptr;
    return read_line();
  }

 private:
  HANDLE in_write_ = nullptr;
  HANDLE out_read_ = nullptr;
  PROCESS_INFORMATION process_{};
};

// An installed copy of the old build in a folder of its own; the release server offers the new one.
struct Replace : ::testing::Test {
  peltagui::test::TempDir temp{"peltagui_replace"};
  fs::path folder = temp.path() / "install";
  fs::path executable = folder / "peltagui.exe";
  std::string new_build = read_file(UPDATE_PROBE_NEW);
  ReleaseServer server;
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{log};

  void SetUp() override {
    fs::create_directories(folder);
    fs::copy_file(UPDATE_PROBE_OLD, executable);
    server.offer("0.3.3", new_build, "peltagui-" + std::to_string(peltagui::test::process_id()) + ".exe");
  }
  void TearDown() override { self_update::set_between_moves_hook_for_tests(nullptr); }

  // Downloaded and verified over Schannel, ready to apply to the installed copy.
  std::unique_ptr<self_update::SelfUpdate> downloaded() {
    self_update::SelfUpdateOptions o;
    o.base_url = server.url("valid");
    o.platform_id = platform;
    o.running_version = "0.3.2";
    o.http = HttpOptions{30s, ca("ca.pem")};
    o.executable = executable;
    auto file = self_update::prepare_working_file(temp.path() / "work");
    EXPECT_TRUE(file.has_value());
    auto update = std::make_unique<self_update::SelfUpdate>(
        std::move(o), file ? std::optional<self_update::WorkingFile>(std::move(*file)) : std::nullopt);
    update->wait_idle();
    update->download();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
    return update;
  }

  // The first line the installed program prints.
  std::string run_installed() {
    const auto out = peltagui::test::run_program(executable.string(), {}).out;
    return out.substr(0, out.find_first_of("\r\n"));
  }

  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Replace, TheNewBuildRunsFromTheNextStartWhileTheOldOneRunsOn) {
  Running running(executable);
  ASSERT_EQ(running.read_line(), "old");
  auto update = downloaded();
  EXPECT_EQ(update->apply(), self_update::ApplyResult::Applied);
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
  EXPECT_TRUE(read_file(executable) == new_build) << "the installed file is the new build";
  // The running image cannot be deleted: it waits beside the new file for the next start.
  EXPECT_EQ(running.finish(), "old") << "the instance that was running keeps its code until it ends";
  // The old image stays in use until the system has let go of the ended process, which under
  // Wine comes a moment after its exit: the next start's clean-up is tried until then, bounded.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    self_update::remove_replaced_executable(executable);
    if (folder_entries().size() == 1) break;
    Sleep(100);
  } while (std::chrono::steady_clock::now() < by);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui.exe"}) << "no temporary or old file stays behind";
}

TEST_F(Replace, AFailureBetweenTheTwoMovesLeavesTheOldBuildUnderItsName) {
  Running running(executable);
  ASSERT_EQ(running.read_line(), "old");
  auto update = downloaded();
  self_update::set_between_moves_hook_for_tests([]() -> unsigned long { return ERROR_DISK_FULL; });
  EXPECT_EQ(update->apply(), self_update::ApplyResult::Failed);
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded) << "Aplicar stays offered";
  EXPECT_EQ(run_installed(), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui.exe"});
  EXPECT_EQ(running.finish(), "old");

  // Once the disk has room again the same download applies.
  self_update::set_between_moves_hook_for_tests(nullptr);
  EXPECT_EQ(update->apply(), self_update::ApplyResult::Applied);
  EXPECT_EQ(run_installed(), "new");
}

// A replacement cut short between its moves (the process ended there) left only the old file,
// moved aside. The next start of the update puts it back under its name before anything else.
TEST_F(Replace, AReplacementCutShortBetweenItsMovesIsUndoneAtTheNextStart) {
  const fs::path relocated = executable.string() + ".__relocated__.exe";
  fs::rename(executable, relocated);
  self_update::remove_replaced_executable(executable);
  EXPECT_EQ(run_installed(), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui.exe"});

  // The same through the command line, whose apply names its target; the cut replacement's
  // temporary file goes too.
  fs::rename(executable, relocated);
  write_file(folder / ("peltagui.exe." + std::to_string(peltagui::test::process_id() + 1) + ".__temp__.exe"),
             new_build.substr(0, new_build.size() / 2));
  server.offer("99.0.0", new_build, "peltagui-cli-" + std::to_string(peltagui::test::process_id()) + ".exe",
               peltagui::build_settings::platform_id);
  const auto apply = peltagui::test::run_program(
      PELTAGUI_CLI_PATH, {"self-update", "apply", "--target", executable.string(), "--base-url", server.url("valid"),
                          "--ca-file", ca("ca.pem")});
  EXPECT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(run_installed(), "new") << apply.out;
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui.exe"});
}

}  // namespace
