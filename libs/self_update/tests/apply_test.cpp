/*
 * Takes an installed executable through download and replacement, using real probe programs that
 * print which build they are. The Apply fixture installs the old build in a temporary folder and
 * lets the server offer the new one; its tests then call apply() and judge by the status, by what
 * the installed file prints when started, and by what is left in the folder. GatedClient holds
 * download requests back, so that a test can fix the order of two competing downloads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using logging::Level;
using self_update::SelfUpdateStatus;
using self_update::testing::Child;
using self_update::testing::read_file;
using self_update::testing::UpdateFixture;
using self_update::testing::write_file;

// An installed copy of the old build in a folder of its own; the server offers the new build.
struct Apply : UpdateFixture {
  // Members are initialised in declaration order, so `folder` has to stay above `executable`.
  fs::path folder = temp.path() / "install";
  fs::path executable = folder / "peltagui";
  std::string new_build = read_file(UPDATE_PROBE_NEW);

  void SetUp() override {
    fs::create_directories(folder);
    fs::copy_file(UPDATE_PROBE_OLD, executable);
    // Mode 0750, so the permission check after an update would notice a replacement that got some
    // common default such as 0755.
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    offer("0.3.3", new_build);
  }

  // Sets `executable` because an empty one makes replace_executable target the running test
  // program. download() works on the calling thread, so the status is final when it returns.
  std::unique_ptr<self_update::SelfUpdate> downloaded() {
    auto o = options();
    o.executable = executable;
    auto update = make(o);
    update->download();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
    return update;
  }

  // Starts a new process from the path, so the answer tells which build is on disk now, whatever
  // older instances still run.
  std::string run_installed() {
    Child child({executable.string()});
    return child.read_line();
  }

  // The directory is listed in no particular order; sort the names before comparing more than one.
  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(Apply, TheNewBuildRunsFromTheNextStartAndTheOldFileIsGone) {
  // Started before the update and kept waiting on its input, so the file is replaced while a
  // process is executing it.
  Child running({executable.string(), "wait"});
  ASSERT_EQ(running.read_line(), "old");
  const auto mode_before = fs::status(executable).permissions();

  auto update = downloaded();
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
  EXPECT_EQ(read_file(executable), new_build);
  EXPECT_EQ(fs::status(executable).permissions(), mode_before);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui"}) << "no temporary or old file stays behind";

  // The instance that was running keeps its old code until it ends.
  running.close_input();
  EXPECT_EQ(running.read_line(), "old");
  EXPECT_EQ(running.wait(), 0);

  // Applied stays applied: a second click does nothing.
  log->clear();
  // apply() returns NotOffered for any status but `Downloaded`, before it logs anything, hence the
  // empty log.
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(Apply, OnlyAVerifiedDownloadIsApplied) {
  auto o = options();
  o.executable = executable;
  auto update = make(o);
  ASSERT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::NewerAvailable);
  EXPECT_EQ(run_installed(), "old");

  // A failed download leaves nothing to apply either.
  offer("0.3.3", new_build, "peltagui-new", std::string(128, '0'));
  // download() uses the release stored by the last check, so the changed offer has no effect until
  // this runs.
  update->check_for_update();
  update->download();
  ASSERT_EQ(update->state().status, SelfUpdateStatus::DownloadFailed);
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::DownloadFailed);
  EXPECT_EQ(run_installed(), "old");
}

TEST_F(Apply, AWorkingFileChangedAfterTheDownloadIsRefused) {
  auto update = downloaded();
  // Someone writes into the working file between the download and the click.
  std::string changed = read_file(update->download_path());
  // XOR with a nonzero value is sure to change the byte while the length stays the same, so the
  // size comparison passes and the digest has to catch it.
  changed[changed.size() / 2] ^= 0x55;
  write_file(update->download_path(), changed);

  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded) << "Aplicar stays offered";
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update",
                            "Error when replacing binary The downloaded file changed since it was verified"));
  EXPECT_EQ(run_installed(), "old");
  // The digest is known after all bytes have been copied, so the temporary copy exists by then and
  // has to disappear without a commit.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui"});
}

TEST_F(Apply, AWorkingFileSwappedByNameDoesNotMatter) {
  auto update = downloaded();
  // A new file under the working file's name: the copy is read through the held, locked handle.
  const fs::path swapped = update->download_path().string() + ".swap";
  write_file(swapped, "#!/bin/sh\necho swapped\n");
  fs::rename(swapped, update->download_path());

  // Had apply() opened the path again, the digest would not match and the status would stay
  // `Downloaded`.
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
}

TEST_F(Apply, AFailedReplacementIsLoggedAndCanBeRepeated) {
  auto update = downloaded();
  // With the target gone, resolving its path fails before a replacement is begun.
  fs::rename(executable, folder / "moved");
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", "Error when replacing binary No such file or directory"));

  fs::rename(folder / "moved", executable);
  // A failed apply() keeps both the status and the verified digest, so no second download is
  // needed.
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
}

TEST_F(Apply, NothingMovesTheStatusOutOfApplied) {
  auto update = downloaded();
  ASSERT_EQ(update->apply(), self_update::ApplyResult::Applied);
  const int fetched = server.hits("/PeltaGUI/peltagui-new");

  // A newer release appears: the search still asks, but the status and the release shown stay.
  offer("0.4.0", new_build);
  // check_for_update leaves before storing the release once the status is `Applied`, which is why
  // latest() still names 0.3.3 below.
  update->check_for_update();
  update->download();
  update->start_download();
  update->wait_idle();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(update->latest()->version, "0.3.3");
  EXPECT_EQ(server.hits("/PeltaGUI/peltagui-new"), fetched) << "nothing is downloaded over the applied file";
  EXPECT_EQ(run_installed(), "new");
}

// Passes every request to the real client; each request of the download waits at the door until
// the test opens it for that request's number (1, 2, ...).
class GatedClient final : public self_update::HttpClient {
 public:
  GatedClient(std::shared_ptr<self_update::HttpClient> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  using HttpClient::get;
  tl::expected<void, self_update::HttpError> get(const std::string& url, self_update::ResponseSink& sink,
                                                 std::stop_token stop, const self_update::TransferLimits& limits) override {
    if (url.ends_with(path_)) {
      std::unique_lock lock(mutex_);
      const int number = ++asked_;
      changed_.notify_all();
      // Holds request 2 while `opened_` is 1. The wait does not look at `stop`, so every held
      // request has to be opened before its SelfUpdate is destroyed, as the destructor joins the
      // threads.
      changed_.wait(lock, [&] { return opened_ >= number; });
    }
    return inner_->get(url, sink, std::move(stop), limits);
  }
  void wait_until_asked(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ >= count; });
  }
  // Sets the highest number let through, so open(2) admits requests 1 and 2.
  void open(int number) {
    std::lock_guard lock(mutex_);
    opened_ = number;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<self_update::HttpClient> inner_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  int opened_ = 0;
};

TEST_F(Apply, AplicarWhileAWaitingDownloadHoldsTheFileSaysSoAndWaitsForNothing) {
  auto o = options();
  o.executable = executable;
  const auto gate = std::make_shared<GatedClient>(self_update::make_curl_client(o.http), "/PeltaGUI/peltagui-new");
  o.client = gate;
  // Filled from the download threads too, hence the mutex. These three are declared before
  // `update` so that they outlive its threads.
  std::vector<SelfUpdateStatus> seen;
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  o.on_change = [&](const self_update::SelfUpdateState& state) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(state.status);
    seen_changed.notify_all();
  };
  auto update = make(o);
  // Two clicks on "Descargar": both report `Downloading`, the second then waits for the file.
  update->start_download();
  update->start_download();
  gate->wait_until_asked(1);
  {
    std::unique_lock lock(seen_mutex);
    // Progress reports also carry `Downloading`, but none can come while request 1 is held, so two
    // entries mean both clicks have reported. A late report from the second would replace
    // `Downloaded` and turn the expected Busy into NotOffered.
    seen_changed.wait(lock, [&] { return std::count(seen.begin(), seen.end(), SelfUpdateStatus::Downloading) >= 2; });
  }
  // The first ends (`Downloaded`); the second takes the file and is held at its request.
  gate->open(1);
  gate->wait_until_asked(2);
  ASSERT_EQ(update->state().status, SelfUpdateStatus::Downloaded);

  // Request 2 is opened further down on this same thread, so an apply() that waited for the file
  // would hang here.
  EXPECT_EQ(update->apply(), self_update::ApplyResult::Busy);
  EXPECT_TRUE(update->state().apply_blocked) << "the panel says why nothing happened";
  EXPECT_TRUE(log->contains(Level::Warn, "peltagui::update", "The working file is in use by a download"));
  EXPECT_EQ(run_installed(), "old");

  gate->open(2);
  update->wait_idle();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
  // The second download's progress moved the status from `Downloaded` to `Downloading`, and
  // set_state clears the flag on such a change.
  EXPECT_FALSE(update->state().apply_blocked) << "cleared once the status moved on";
  EXPECT_EQ(update->apply(), self_update::ApplyResult::Applied);
  EXPECT_EQ(run_installed(), "new");
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.back(), SelfUpdateStatus::Applied);
}

TEST_F(Apply, ALeftOverTemporaryFileIsRemovedAtTheNextStart) {
  // What a replacement cut short by a crash leaves, and what must stay.
  write_file(folder / ".peltagui.__temp__.a1B2c3", "half a build");
  write_file(folder / ".peltagui.__temp__.toolong", "not ours");
  write_file(folder / ".other.__temp__.a1B2c3", "another program's");
  // Its ending has six characters like that of the real leftover, whereas `toolong` has seven;
  // being a link is what sets it apart.
  fs::create_symlink(executable, folder / ".peltagui.__temp__.link00");
  // Kept alive until the end of the test, so its temporary file is still in use during the
  // clean-up.
  auto in_progress = self_update::ExecutableReplacement::begin(executable);
  ASSERT_TRUE(in_progress.has_value());
  const auto writing = in_progress->temporary_path().filename().string();

  self_update::remove_replaced_executable(executable);
  auto entries = folder_entries();
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected{".other.__temp__.a1B2c3", ".peltagui.__temp__.link00", ".peltagui.__temp__.toolong",
                                    writing, "peltagui"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected) << "only the unlocked leftover goes";
  EXPECT_TRUE(log->contains(Level::Info, "peltagui::update", "Removed the left-over"));
  EXPECT_EQ(run_installed(), "old");
}

TEST(RunningExecutable, IsTheFinalPathOfThisProcessFile) {
  const auto path = self_update::running_executable();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  // Being equal to its canonical form means that no symbolic link or ".." is left in the path.
  EXPECT_EQ(fs::canonical(*path), *path);
  // Tied to the name of the test program; renaming that target means changing this too.
  EXPECT_EQ(path->filename(), "self_update_tests");
}

}  // namespace
