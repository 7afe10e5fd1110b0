/*
 * These tests drive SelfUpdate through its life: the check made at start, later checks, the
 * download into a working file, cancelling and closing. A test sets routes on the fixture's server
 * with offer() or server.set(), builds the object with make() or directly, triggers a step and
 * then reads the state, the log, the console text or the file. Check and Download are aliases of
 * one fixture, so they differ in the suite's name only. Routes for the first check have to be set
 * before construction, because the constructor starts that check. The start_ calls run in the
 * background and need a wait before their result is read, while check_for_update() and download()
 * are read straight after they return.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "update_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using self_update::SelfUpdateOptions;
using self_update::SelfUpdateStatus;
using self_update::testing::Route;
using self_update::testing::UpdateFixture;
using self_update::testing::pattern;
using self_update::testing::program;
using self_update::testing::read_file;
using self_update::testing::release_json;
using self_update::testing::release_path;
using self_update::testing::sha512_hex;
using self_update::testing::write_file;

using Check = UpdateFixture;
using Download = UpdateFixture;

TEST_F(Check, EveryStartAsksOnceAndComparesWithTheRunningVersion) {
  offer("0.3.3", "x");
  auto update = make();
  // The whole list is compared, so a second request at start would fail the test as well as a
  // wrong path.
  EXPECT_EQ(server.requested(), std::vector<std::string>{release_path});
  EXPECT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);

  // Running 0.3.2: only a greater version is offered; equal or lower never makes it go back.
  const struct {
    const char* version;
    SelfUpdateStatus status;
  } cases[] = {
      {"0.3.2", SelfUpdateStatus::UpToDate},        {"0.3.1", SelfUpdateStatus::UpToDate},
      {"0.3.2-rc1", SelfUpdateStatus::UpToDate},    {"0.3.3-beta", SelfUpdateStatus::NewerAvailable},
      {"0.3.2+1", SelfUpdateStatus::NewerAvailable}, {"1.0.0", SelfUpdateStatus::NewerAvailable},
      {"0.2.99", SelfUpdateStatus::UpToDate},
  };
  // A pre-release ranks below its own release, so 0.3.2-rc1 is older than 0.3.2 while 0.3.3-beta
  // is newer. Build metadata counts too: 0.3.2+1 is offered over 0.3.2, although plain semver
  // precedence would call them equal.
  for (const auto& c : cases) {
    offer(c.version, "x");
    update->check_for_update();
    EXPECT_EQ(update->state().status, c.status) << c.version;
    ASSERT_TRUE(update->latest().has_value());
    EXPECT_EQ(update->latest()->version, c.version) << "the release is kept in both cases";
  }
  EXPECT_EQ(errors(), 0u);
}

// Each case starts from the release found first and must leave it in place, even where the bad
// answer names a version such as 9.0.0. The failures split into two channels: HTTP errors and bad
// version numbers are logged, unreadable documents are printed to the console.
TEST_F(Check, AFailedCheckKeepsTheEarlierRelease) {
  offer("0.3.3", "x");
  auto update = make();
  ASSERT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);

  const struct {
    const char* name;
    Route answer;
    const char* target;         // of the ERROR line, if any
    const char* logged;         // its text
    const char* console;        // what the console shows, if anything
  } cases[] = {
      {"version without patch", Route{200, release_json("1.0", "f", "d", 1)}, "peltagui::update", "Error processing semver",
       nullptr},
      {"not found", Route{404, "no such release"}, "peltagui::update::download", "Error 404", nullptr},
      {"server error without body", Route{500, ""}, "peltagui::update::download", "Error 500", nullptr},
      {"no build date", Route{200, R"({"version":"9.0.0","filename":"f","sha512":"d","size":1})"}, nullptr, nullptr,
       "MissingField(\"build_date\")\n"},
      {"not JSON", Route{200, "<html>"}, nullptr, nullptr, "Syntax("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    // The log is cleared for each case but the console text keeps growing, so its length is noted
    // here and only what is added later is examined.
    const std::size_t console_before = console_text().size();
    server.set(release_path, c.answer);
    update->check_for_update();
    const std::string printed = console_text().substr(console_before);
    EXPECT_EQ(update->state().status, SelfUpdateStatus::SearchFailed);
    ASSERT_TRUE(update->latest().has_value());
    // The status reports the failed search, while latest() still holds the good release. The two
    // must be read together: a stored release does not mean that the last check succeeded.
    EXPECT_EQ(update->latest()->version, "0.3.3");
    if (c.logged != nullptr) {
      EXPECT_TRUE(log->contains(Level::Error, c.target, c.logged));
      EXPECT_EQ(errors(), 1u);
    } else {
      EXPECT_EQ(errors(), 0u) << "a document that is not a release goes to the console only";
    }
    if (c.console != nullptr)
      EXPECT_EQ(printed.rfind(c.console, 0), 0u) << printed;
    else
      EXPECT_EQ(printed, "");
  }
}

TEST_F(Check, AnUnreachableOrUntrustedServerFailsTheSearch) {
  offer("0.3.3", "x");
  // Each variant starts from the working options and changes one setting, so its error can only
  // come from that change.
  auto unreachable = options();
  unreachable.base_url = "https://127.0.0.1:1/";
  auto untrusted = options();
  untrusted.http.ca_file = self_update::testing::other_ca_file();
  auto plain = options();
  // Uses the same closed port as the first variant. InsecureUrl instead of code 7, libcurl's
  // "could not connect", shows that the scheme is refused before a connection is tried.
  plain.base_url = "http://127.0.0.1:1/";
  const struct {
    const char* name;
    self_update::SelfUpdateOptions options;
    const char* text;
  } cases[] = {
      {"connection refused", unreachable, "Error requesting latest Transport(7, "},
      {"certificate of an unknown authority", untrusted, "Error requesting latest Transport(60, "},
      {"plain HTTP", plain, "Error requesting latest InsecureUrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    auto update = make(c.options);
    EXPECT_EQ(update->state().status, SelfUpdateStatus::SearchFailed);
    // No search has succeeded on this new object, so there is no earlier release to keep.
    EXPECT_FALSE(update->latest().has_value());
    EXPECT_TRUE(log->contains(Level::Error, "peltagui::update::download", c.text));
  }
}

TEST_F(Check, ClosingDoesNotWaitForAHangingServer) {
  server.set(release_path, Route{200, "", Route::Mode::Hold});
  auto file = self_update::prepare_working_file(temp.path());
  ASSERT_TRUE(file.has_value());
  const auto before = std::chrono::steady_clock::now();
  // Built directly and not with make(), after which other tests read a finished check at once;
  // this check must still be running. The working file is moved into the object.
  auto update = std::make_unique<self_update::SelfUpdate>(options(), std::move(*file));
  // Ensures that the request is in flight, so the state below is Searching and the destructor
  // meets a real transfer.
  server.wait_for_hold();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Searching);
  // The destructor has to end the transfer and not wait for it, since the server sends nothing
  // more.
  update.reset();
  // The transfer's own time-out is 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(Download, StreamsVerifiesAndLogs) {
  // program() and not pattern(): the bytes also have to pass the test for an executable, which
  // pattern() bytes fail in a later test.
  const std::string content = program(200'000);
  offer("0.3.3", content, "peltagui 0.3.3.exe");
  auto update = make();
  ASSERT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);
  // Two at once: the second waits for the first, then cuts the file and fetches it all again.
  update->start_download();
  update->start_download();
  update->wait_idle();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
  EXPECT_EQ(update->state().progress, 100.0f);
  // Two hits show that the second download was neither dropped nor merged with the first. The name
  // with a space is looked up decoded here, while the logged address carries it as %20.
  EXPECT_EQ(server.hits("/PeltaGUI/peltagui 0.3.3.exe"), 2);
  // The file equals one copy of the content: had the second run appended to the first, it would be
  // 400,000 bytes long.
  EXPECT_EQ(read_file(update->download_path()), content);
  EXPECT_TRUE(log->contains(Level::Info, "peltagui::update",
                            "Downloading to " + update->download_path().string()));
  EXPECT_TRUE(log->contains(Level::Info, "peltagui::update::download",
                            "Download from " + server.base_url() + "PeltaGUI/peltagui%200.3.3.exe"));
  EXPECT_EQ(errors(), 0u);
}

// Each case breaks one thing about the release, expects its own message, and then repairs the
// server and reuses the same object and working file.
TEST_F(Download, EveryFailureIsLoggedAndARetryStartsFromByteZero) {
  const std::string content = program(100'000);
  // The same digest in capital letters. It is the right value, yet it must be refused, so digests
  // are compared as exact text.
  const std::string upper = [&] {
    std::string d = sha512_hex(content);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  const struct {
    const char* name;
    std::string filename;
    // An empty digest or size lets offer() announce the true one for the content.
    std::optional<std::string> digest;
    std::optional<std::uint64_t> size;
    Route::Mode mode;
    int status;
    std::string text;
    // Only the digest case reaches 100, because a digest can be judged only after the whole body
    // has arrived. The others are refused by name, status or length, with no progress made.
    float progress;  // after the failure
  } cases[] = {
      {"upper-case digest", "a.exe", upper, std::nullopt, Route::Mode::Length, 200, "Error verifying file", 100.0f},
      {"chunked answer", "b.exe", std::nullopt, std::nullopt, Route::Mode::Chunked, 200,
       "No se pudo obtener el tamaño del contenido", 0.0f},
      {"size differs", "c.exe", std::nullopt, 100'001, Route::Mode::Length, 200, "Invalid size 100000 vs 100001", 0.0f},
      {"not found", "d.exe", std::nullopt, std::nullopt, Route::Mode::Length, 404, "InvalidRequest 404", 0.0f},
      {"a name outside the folder", "..", std::nullopt, std::nullopt, Route::Mode::Length, 200, "Invalid file name", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    offer("0.3.3", content, c.filename, c.digest, c.size);
    // Has to follow offer(), which sets up a normal answer for the file; this one replaces it with
    // the status and mode of the case.
    server.set("/PeltaGUI/" + c.filename, Route{c.status, content, c.mode});
    auto update = make();
    // Old content, longer than the release, from an earlier run.
    write_file(update->download_path(), pattern(300'000, 7));
    update->download();
    EXPECT_EQ(update->state().status, self_update::SelfUpdateStatus::DownloadFailed);
    EXPECT_EQ(update->state().progress, c.progress);
    EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", "Error downloading " + c.text)) << c.text;

    // Fixed on the server: the same working file gets the whole release from the first byte.
    offer("0.3.3", content, "fixed.exe");
    // The object still holds the broken release, so it has to search again before download() can
    // see the repaired one.
    update->check_for_update();
    update->download();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
    // Also proves that the file is cut: 100,000 new bytes written over the 300,000 old ones would
    // otherwise leave a tail of 200,000.
    EXPECT_EQ(read_file(update->download_path()), content);
  }
}

TEST_F(Download, NeedsARelease) {
  server.set(release_path, Route{404, ""});
  auto update = make();
  // Drops the error from the first check, so an empty log afterwards means that download() itself
  // said nothing.
  log->clear();
  update->download();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::SearchFailed) << "no release, no change";
  EXPECT_TRUE(log->entries().empty());

  // Without a working file the checks still work and a download says why it cannot start.
  offer("0.3.3", "x");
  // With no working file the object is still usable. Construction returns before the check is
  // over, hence the wait on the next line.
  self_update::SelfUpdate fileless(options(), std::nullopt);
  fileless.wait_idle();
  EXPECT_EQ(fileless.state().status, SelfUpdateStatus::NewerAvailable);
  fileless.download();
  EXPECT_EQ(fileless.state().status, SelfUpdateStatus::DownloadFailed);
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", "Error downloading No working file"));
}

TEST_F(Download, ClosingStopsADownloadUnderWay) {
  offer("0.3.3", "x");
  auto update = make();
  // Can be set after make(), because the check only asks for the release document. The path ends
  // in the file name that offer() uses by default.
  server.set("/PeltaGUI/peltagui-new", Route{200, "", Route::Mode::Hold});
  update->start_download();
  // Without this wait the object could be closed before the transfer had begun, and the test would
  // prove nothing about stopping one.
  server.wait_for_hold();
  const auto before = std::chrono::steady_clock::now();
  update.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(SelfUpdateOptions, TheBuildsSettingsAreTheDefaults) {
  const auto options = self_update::default_options("0.3.2");
  EXPECT_TRUE(self_update::is_https(options.base_url)) << "only an HTTPS release server is accepted";
  EXPECT_FALSE(options.platform_id.empty());
  EXPECT_EQ(options.running_version, "0.3.2");
}

TEST_F(Check, TheReleaseAddressIsMadeOfFixedPieces) {
  server.set(release_path, Route{404, ""});
  auto o = options();
  // The joined address must come out the same with and without the final slash, with neither a
  // missing nor a doubled one.
  o.base_url = server.base_url().substr(0, server.base_url().size() - 1);  // without the final "/"
  auto update = make(o);
  EXPECT_EQ(update->latest_url(), server.base_url() + "PeltaGUI/latest-test-platform");
  EXPECT_EQ(server.requested(), std::vector<std::string>{release_path});
}

// ---- hostile release servers --------------------------------------------------------------------

TEST_F(Check, HostileDocumentsFailTheSearchAndKeepTheEarlierRelease) {
  offer("0.3.3", "x");
  auto update = make();
  ASSERT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);
  const std::string any_digest(128, 'a');
  const struct {
    const char* name;
    std::string document;
    const char* console;  // the start of the reader's text
  } cases[] = {
      {"larger than a release can be", "{\"version\":\"" + std::string(2 << 20, '9') + "\"}", "Syntax(\"answer longer"},
      {"nested a million times", std::string(1'000'000, '['), "Syntax("},
      {"size beyond 64 bits", R"({"version":"9.0.0","filename":"f","sha512":"d","size":18446744073709551616,"build_date":"x"})",
       "InvalidType(\"size\")"},
      {"negative size", R"({"version":"9.0.0","filename":"f","sha512":"d","size":-1,"build_date":"x"})", "InvalidType(\"size\")"},
      {"key twice", R"({"version":"0.0.1","version":"9.0.0","filename":"f","sha512":"d","size":1,"build_date":"x"})",
       "DuplicateField(\"version\")"},
      {"invalid UTF-8", "{\"version\":\"9.0.0\xff\",\"filename\":\"f\",\"sha512\":\"d\",\"size\":1,\"build_date\":\"x\"}",
       "Syntax("},
      {"truncated", R"({"version":"9.0.0","filename":"f")", "Syntax("},
  };
  // The first document holds 2,097,152 digits and is stopped by a length limit, as its message
  // says. A million open brackets must give an ordinary syntax error and not use up the stack.
  // With the version given twice, neither 0.0.1 nor 9.0.0 is taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t console_before = console_text().size();
    server.set(release_path, Route{200, c.document});
    update->check_for_update();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::SearchFailed);
    ASSERT_TRUE(update->latest().has_value());
    EXPECT_EQ(update->latest()->version, "0.3.3");
    EXPECT_EQ(console_text().substr(console_before).rfind(c.console, 0), 0u) << console_text().substr(console_before, 200);
  }
  // A version too long to be real is still only a version: compared, never trusted further.
  server.set(release_path, Route{200, release_json("0.3.2-" + std::string(100'000, 'a'), "../../etc/passwd", any_digest, 1)});
  // The text after the hyphen makes this a pre-release of 0.3.2, which ranks below the running
  // 0.3.2, so the result is UpToDate. The strange file name plays no part in a check.
  update->check_for_update();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::UpToDate);
}

TEST_F(Check, ADripFedServerEndsTheSearchAtItsTimeLimit) {
  // 20 bytes a second is above any low-speed limit; only the total limit ends it.
  server.set(release_path, Route{200, release_json("0.3.3", "f", sha512_hex("x"), 1) + std::string(10'000, ' '),
                                 Route::Mode::Drip, 50ms});
  // The added spaces are valid JSON whitespace, so the document is well formed and only its
  // slowness can fail the search. 10,000 of them at 20 a second give the 500 s named below.
  auto o = options();
  o.check_limits.total = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto update = make(o);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(update->state().status, SelfUpdateStatus::SearchFailed);
  // 28 is libcurl's time-out code, so the search ended by the limit and not by a syntax error in a
  // half-read document.
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update::download", "Error requesting latest Transport(28, "));
  EXPECT_LT(elapsed, 60s) << "the whole document would take 500 s";
  // Read from fresh options, because o was changed for this test.
  EXPECT_EQ(SelfUpdateOptions().check_limits.total, 60s) << "the limit the tool runs with";
}

// A release passes several gates in turn: the announced size, then the digest, then the first
// bytes of the file. The cases show which gate stops each file and whether the network was used
// before that.
TEST_F(Download, RefusesEmptyOversizedAndForeignFilesBeforeDownloaded) {
  const std::string program_bytes = program(2'000);
  const struct {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> size;  // announced; default: the content's
    // The case with 2,000 bytes and a limit of 1,999 lies just one byte over, so it catches a
    // comparison that is off by one.
    std::uint64_t limit;
    const char* text;
    bool fetched;  // whether the file was asked for at all
  } cases[] = {
      {"size 0 with the digest of nothing", "", std::nullopt, 1 << 20, "Empty release", false},
      {"announced size above the limit", program_bytes, std::nullopt, 1'999,
       "Release size 2000 exceeds the limit of 1999 bytes", false},
      {"announced size far above the limit", program_bytes, 1ULL << 62, 1 << 20,
       "Release size 4611686018427387904 exceeds the limit of 1048576 bytes", false},
      {"verified but not an executable", pattern(2'000), std::nullopt, 1 << 20, "Not an executable of this platform", true},
      {"an executable of the other platform",
       std::string(self_update::executable_signature() == "MZ" ? "\x7F" "ELF" : "MZ") + pattern(1'998),
       std::nullopt, 1 << 20, "Not an executable of this platform", true},
      {"shorter than a signature", "\x7F", std::nullopt, 1 << 20, "Not an executable of this platform", true},
  };
  // In the table "\x7F" and "ELF" are separate literals because a hex escape takes every hex digit
  // that follows, and the E would become part of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    offer("0.3.3", c.content, "f.exe", std::nullopt, c.size);
    auto o = options();
    o.max_download_size = c.limit;
    // Were a refused file ever offered, "Aplicar" would replace this stand-in, not the tests.
    o.executable = temp.path() / "installed";
    write_file(o.executable, "old build");
    auto update = make(o);
    // All cases fetch the same path and the server counts on from one to the next, so only the
    // difference belongs to this case.
    const int hits_before = server.hits("/PeltaGUI/f.exe");
    update->download();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::DownloadFailed);
    EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", std::string("Error downloading ") + c.text)) << c.text;
    // Size failures must show no hit, since the announced number alone is enough to refuse. The
    // signature can only be read from the fetched file, so those cases show one.
    EXPECT_EQ(server.hits("/PeltaGUI/f.exe") - hits_before, c.fetched ? 1 : 0);
    // Nothing but a finished download may be applied; after a failure apply() must refuse and
    // leave the installed file with its old bytes.
    EXPECT_EQ(update->apply(), self_update::ApplyResult::NotOffered);
    EXPECT_EQ(read_file(o.executable), "old build");
  }
  EXPECT_EQ(self_update::default_options("0.3.2").max_download_size, 512ULL << 20) << "the build's default";
}

TEST_F(Download, ADripFedBodyEndsAtTheLowSpeedLimit) {
  const std::string content = program(100'000);
  offer("0.3.3", content);
  server.set("/PeltaGUI/peltagui-new", Route{200, content, Route::Mode::Drip, 100ms});
  // Only the low-speed pair is changed: 10 bytes a second against a floor of 1,000 over 1 s.
  auto o = options();
  o.download_limits.low_speed_bytes = 1'000;
  o.download_limits.low_speed_time = 1s;
  auto update = make(o);
  const auto start = std::chrono::steady_clock::now();
  update->download();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the whole file would take 2.7 hours";
  EXPECT_EQ(update->state().status, SelfUpdateStatus::DownloadFailed);
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", "Error downloading Transport(28, "));
  EXPECT_EQ(SelfUpdateOptions().download_limits.low_speed_bytes, 1024u) << "the limit the tool runs with";
}

// The slow answer keeps the first download busy while the second is queued behind it. One cancel
// has to end both, and it must not affect a download started later.
TEST_F(Download, CancelarEndsTheDownloadUnderWayAndThoseWaitingForTheFile) {
  const std::string content = program(50'000);
  offer("0.3.3", content);
  server.set("/PeltaGUI/peltagui-new", Route{200, content, Route::Mode::Drip, 100ms});
  auto update = make();
  update->start_download();
  update->start_download();  // waits for the working file
  // Makes sure that one download has reached the server before the cancel. Without it both might
  // be cancelled before asking, and the count of 1 below would fail.
  server.wait_for_hits("/PeltaGUI/peltagui-new", 1);
  update->cancel_download();
  // A bounded wait, so a cancel that does not work fails the test instead of keeping it busy:
  // 50,000 bytes at 10 a second take 5,000 s.
  ASSERT_TRUE(update->wait_idle_for(60s)) << "the drip would take 80 minutes";
  // A cancelled download ends in the same state as a failed one; only the log tells them apart,
  // with an Info line in place of an error.
  EXPECT_EQ(update->state().status, SelfUpdateStatus::DownloadFailed);
  EXPECT_EQ(server.hits("/PeltaGUI/peltagui-new"), 1) << "the waiting download never asked";
  EXPECT_TRUE(log->contains(Level::Info, "peltagui::update", "Download cancelled"));
  EXPECT_EQ(errors(), 0u) << "a cancel is no error";

  // Only the downloads started before it: the next one runs.
  server.set("/PeltaGUI/peltagui-new", Route{200, content});
  update->start_download();
  update->wait_idle();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
  // The cancelled transfer may have left some bytes in the working file, so the exact match shows
  // that the new download started over.
  EXPECT_EQ(read_file(update->download_path()), content);
}

}  // namespace
