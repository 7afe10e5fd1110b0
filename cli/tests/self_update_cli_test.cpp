// `peltagui-cli self-update` run as a script runs it, against the local HTTPS release server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <peltagui/build_settings.hpp>

#include "process.hpp"
#include "test_platform.hpp"
#include "test_server.hpp"
#include "update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using self_update::testing::read_file;
using self_update::testing::release_json;
using self_update::testing::Route;
using self_update::testing::sha512_hex;
using self_update::testing::TempDir;
using self_update::testing::TestServer;

// Each test gets its own HTTPS server and temporary directory. A test publishes a release with
// offer(), runs the built program through cli() and then looks at its output, the files and the
// server's hit counts.
struct SelfUpdateCli : ::testing::Test {
  TestServer server;
  TempDir temp;
  // The working file goes to a temporary directory of this test.
  peltagui::test::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  // The release description has one path per platform, so it must be built from the same platform
  // id as the program under test.
  std::string release = std::string("/PeltaGUI/latest-") + peltagui::build_settings::platform_id;
  // Contents of a real executable, as apply refuses a download that is not one.
  std::string new_build = read_file(UPDATE_PROBE_NEW);

  // Publishes a consistent release: the digest and size in the description are computed from the
  // very content served. The cases that need a mismatch set their routes by hand instead.
  void offer(const std::string& version, const std::string& content, const std::string& filename = "peltagui-next") {
    server.set(release, Route{200, release_json(version, filename, sha512_hex(content), content.size())});
    server.set("/PeltaGUI/" + filename, Route{200, content});
  }

  // Points the command at the test server and trusts the test authority; extra arguments go at the
  // end. Tests about those two options call run_program directly.
  peltagui::test::ProgramOutcome cli(const std::string& command, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"self-update", command, "--base-url", server.base_url(), "--ca-file",
                                  self_update::testing::test_ca_file()};
    args.insert(args.end(), more.begin(), more.end());
    return peltagui::test::run_program(PELTAGUI_CLI_PATH, args);
  }

  // Gives apply a copy of the old probe to replace, so the built probe itself stays as it is for
  // other tests.
  fs::path installed() {
    const fs::path path = temp.path() / "install" / "peltagui";
    fs::create_directories(path.parent_path());
    fs::copy_file(UPDATE_PROBE_OLD, path, fs::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(SelfUpdateCli, CheckPrintsTheReleaseAndHowItCompares) {
  // One release above, one below and one equal to the running version; the equal one must count as
  // up to date.
  const struct {
    const char* version;
    const char* verdict;
  } cases[] = {{"99.0.0", "Newer than the running version"}, {"0.0.1", "Up to date"}, {PROJECT_VERSION_TEXT, "Up to date"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    offer(c.version, new_build);
    const auto run = cli("check");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Compares the whole of stdout, so an added line or a changed order fails as well.
    EXPECT_EQ(run.out, fmt::format("Release version: {}\nRunning version: {}\n{}\n", c.version, PROJECT_VERSION_TEXT,
                                   c.verdict));
  }
  EXPECT_EQ(server.hits("/PeltaGUI/peltagui-next"), 0) << "a check downloads nothing";
}

TEST_F(SelfUpdateCli, DownloadShowsItsProgressAndTheVerifiedFile) {
  offer("99.0.0", new_build);
  const auto run = cli("download");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Downloading 100%\n"));
  // The working file has a fixed name below TMPDIR, whatever file name the release announces
  // ("peltagui-next" here).
  const fs::path working = temp.path() / "peltagui" / "peltagui_download";
  EXPECT_THAT(run.out, HasSubstr(fmt::format("Verified {} ({} bytes, SHA-512 {})\n", working.string(), new_build.size(),
                                             sha512_hex(new_build))));
  // The file has to remain after the command has ended, with exactly the bytes served.
  EXPECT_EQ(read_file(working), new_build);
}

TEST_F(SelfUpdateCli, ApplyReplacesTheTarget) {
  const fs::path target = installed();
  offer("99.0.0", new_build);
  const auto run = cli("apply", {"--target", target.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Applied to " + target.string() + "\n"));
  EXPECT_EQ(read_file(target), new_build);
  // Running the target shows more than equal bytes: the replaced file must still be executable.
  self_update::testing::Child child({target.string()});
  EXPECT_EQ(child.read_line(), "new");

  // Nothing newer: nothing replaced.
  offer("0.0.1", "x");
  // The single byte offered is no executable, so success here means that the version comparison
  // ended the command before the content mattered.
  const auto again = cli("apply", {"--target", target.string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("Up to date"));
  EXPECT_THAT(again.out, Not(HasSubstr("Applied")));
}

TEST_F(SelfUpdateCli, HostileServersFailAndLeaveTheTargetAlone) {
  const fs::path target = installed();
  // The reference for every case below. They share one target, so a case that changed it would
  // make the later ones fail too.
  const std::string old_build = read_file(target);
  // Speaks plain HTTP; it is the destination of the redirect case.
  TestServer plain(false);
  const struct {
    const char* name;
    // A function, not a prepared route, because the cases reuse the same paths: each sets its
    // routes just before its own run.
    std::function<void()> serve;
    const char* logged;
  } cases[] = {
      {"not an executable", [&] { offer("99.0.0", std::string(4'000, 'x')); }, "Not an executable of this platform"},
      {"empty release", [&] { offer("99.0.0", ""); }, "Empty release"},
      {"oversized announced size",
       [&] {
         // 1 << 40 is the 1099511627776 of the expected message, against a limit of 512 MiB. No
         // route exists for the file "big", as the announced size alone must be enough to refuse.
         server.set(release, Route{200, release_json("99.0.0", "big", sha512_hex("x"), 1ULL << 40)});
       },
       "Release size 1099511627776 exceeds the limit of 536870912 bytes"},
      {"redirect to plain HTTP",
       [&] {
         // The release itself is valid and the plain server holds the right bytes, so only the
         // change of protocol can make this case fail.
         offer("99.0.0", new_build);
         plain.set("/PeltaGUI/peltagui-next", Route{200, new_build});
         server.set("/PeltaGUI/peltagui-next", Route{302, plain.base_url() + "PeltaGUI/peltagui-next", Route::Mode::Redirect});
       },
       "Error downloading Transport(1, "},
      {"digest mismatch",
       [&] {
         // 128 hex digits are the proper length of a SHA-512 and the size is right, which leaves
         // the comparison of the digests as the only thing that can fail.
         server.set(release, Route{200, release_json("99.0.0", "peltagui-next", std::string(128, '0'), new_build.size())});
         server.set("/PeltaGUI/peltagui-next", Route{200, new_build});
       },
       "Error verifying file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    const auto run = cli("apply", {"--target", target.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr(c.logged));
    EXPECT_THAT(run.out, Not(HasSubstr("Applied")));
    EXPECT_EQ(read_file(target), old_build);
  }
  // The redirect must be refused before the plain server is asked, not after its answer.
  EXPECT_EQ(plain.hits("/PeltaGUI/peltagui-next"), 0);
}

TEST_F(SelfUpdateCli, OnlyAVerifiedHttpsServerIsAsked) {
  offer("99.0.0", new_build);
  // Without the test authority the server is a stranger.
  const auto stranger = peltagui::test::run_program(
      PELTAGUI_CLI_PATH, {"self-update", "check", "--base-url", server.base_url()});
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_THAT(stranger.err, HasSubstr("Error requesting latest Transport(60, "));

  // Here the test authority is given, so trusting the issuer must not be enough: validity period
  // and host name have to fit as well.
  for (const auto identity : {self_update::testing::Identity::Expired, self_update::testing::Identity::OtherHost}) {
    TestServer shown(identity);
    shown.set(release, Route{200, release_json("99.0.0", "f", sha512_hex("x"), 1)});
    const auto run = peltagui::test::run_program(
        PELTAGUI_CLI_PATH,
        {"self-update", "check", "--base-url", shown.base_url(), "--ca-file", self_update::testing::test_ca_file()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("Transport(60, "));
    EXPECT_EQ(run.out, "");
  }

  // Mistakes in the arguments themselves, which exit with 2, while the refused certificates above
  // exit with 1.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {
      {{"self-update", "check", "--base-url", "http://127.0.0.1:1/"}, "--base-url must be an https:// address"},
      {{"self-update", "check", "--ca-file", "/nonexistent/ca.pem"}, "no such file"},
      {{"self-update", "apply", "--target", "/nonexistent/peltagui"}, "no such executable"},
      {{"self-update"}, ""},
  };
  for (const auto& u : usage) {
    // Not through cli(), which would add a valid base URL and CA file of its own.
    const auto run = peltagui::test::run_program(PELTAGUI_CLI_PATH, u.args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(u.says));
  }
  // The count covers the whole test: the first command did connect to this server, but rejected
  // its certificate before it sent a request.
  EXPECT_EQ(server.hits(release), 0) << "refused before any request";
}

}  // namespace
