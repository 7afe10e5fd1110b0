#include <gtest/gtest.h>

#include <filesystem>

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
  fs::path folder = temp.path() / "install";
  fs::path executable = folder / "peltagui";
  std::string new_build = read_file(UPDATE_PROBE_NEW);

  void SetUp() override {
    fs::create_directories(folder);
    fs::copy_file(UPDATE_PROBE_OLD, executable);
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    offer("0.3.3", new_build);
  }

  std::unique_ptr<self_update::SelfUpdate> downloaded() {
    auto o = options();
    o.executable = executable;
    auto update = make(o);
    update->download();
    EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
    return update;
  }

  std::string run_installed() {
    Child child({executable.string()});
    return child.read_line();
  }

  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(Apply, TheNewBuildRunsFromTheNextStartAndTheOldFileIsGone) {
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
  changed[changed.size() / 2] ^= 0x55;
  write_file(update->download_path(), changed);

  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded) << "Aplicar stays offered";
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update",
                            "Error when replacing binary The downloaded file changed since it was verified"));
  EXPECT_EQ(run_installed(), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"peltagui"});
}

TEST_F(Apply, AWorkingFileSwappedByNameDoesNotMatter) {
  auto update = downloaded();
  // A new file under the working file's name: the copy is read through the held, locked handle.
  const fs::path swapped = update->download_path().string() + ".swap";
  write_file(swapped, "#!/bin/sh\necho swapped\n");
  fs::rename(swapped, update->download_path());

  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
}

TEST_F(Apply, AFailedReplacementIsLoggedAndCanBeRepeated) {
  auto update = downloaded();
  fs::rename(executable, folder / "moved");
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Downloaded);
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::update", "Error when replacing binary No such file or directory"));

  fs::rename(folder / "moved", executable);
  update->apply();
  EXPECT_EQ(update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(run_installed(), "new");
}

TEST(RunningExecutable, IsTheFinalPathOfThisProcessFile) {
  const auto path = self_update::running_executable();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(fs::canonical(*path), *path);
  EXPECT_EQ(path->filename(), "self_update_tests");
}

}  // namespace
