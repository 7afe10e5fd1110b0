/*
 * Checks how self_update::prepare_working_file picks, locks and protects the working file under a
 * root directory, and how the returned WorkingFile reads, writes and truncates. Each test builds a
 * root of its own with TempDir, so names and locks of one test do not reach another. Competition
 * for a name is played out twice: with several holders inside this process, and with child
 * processes that run the holder program. The later tests plant links, foreign owners or a plain
 * file in the way and expect an error instead of a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "logging/log.hpp"
#include "self_update/files.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using self_update::prepare_working_file;
using self_update::WorkingFile;
using self_update::testing::Child;
using self_update::testing::read_file;
using self_update::testing::TempDir;
using self_update::testing::write_file;

// EXPECT_TRUE only records a failure and goes on, so the throw is what keeps the empty result from
// being dereferenced. The file is moved out, and with it the hold on the name.
WorkingFile prepared(const fs::path& root) {
  auto file = prepare_working_file(root);
  EXPECT_TRUE(file.has_value()) << (file ? "" : debug_string(file.error()));
  if (!file) throw std::runtime_error("no working file");
  return std::move(*file);
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
// target. The mask drops the file type and keeps the permission bits, so a directory compares
// equal to plain 0700.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(WorkingFile, EachHolderGetsANameOfItsOwn) {
  TempDir temp;
  const fs::path dir = temp.path() / "peltagui";
  // Separate opens of one file hold separate locks, exactly as separate instances would.
  auto first = std::make_unique<WorkingFile>(prepared(temp.path()));
  const WorkingFile second = prepared(temp.path());
  const WorkingFile third = prepared(temp.path());
  EXPECT_EQ(first->path(), dir / "peltagui_download");
  EXPECT_EQ(second.path(), dir / "peltagui_download_1");
  EXPECT_EQ(third.path(), dir / "peltagui_download_2");
  // The first name is free again once its holder is gone.
  first.reset();
  EXPECT_EQ(prepared(temp.path()).path(), dir / "peltagui_download");
}

TEST(WorkingFile, OtherRunningInstancesTakeTheLowerNames) {
  TempDir temp;
  const fs::path dir = temp.path() / "peltagui";
  {
    Child one({WORKING_FILE_HOLDER, temp.path().string()});
    // The holder prints the name after it has the file, so reading the line also waits until the
    // first name is taken. Starting the second child earlier would make the order of names a race.
    EXPECT_EQ(one.read_line(), "peltagui_download");
    Child two({WORKING_FILE_HOLDER, temp.path().string()});
    EXPECT_EQ(two.read_line(), "peltagui_download_1");
    EXPECT_EQ(prepared(temp.path()).path(), dir / "peltagui_download_2");
    one.close_input();
    // Closing the input ends the holder's read loop; waiting for the exit makes sure its lock is
    // gone before the name is tried again.
    EXPECT_EQ(one.wait(), 0);
    // Ended instances leave no lock behind; the second one still holds its own.
    EXPECT_EQ(prepared(temp.path()).path(), dir / "peltagui_download");
  }
  Child three({WORKING_FILE_HOLDER, temp.path().string()});
  EXPECT_EQ(three.read_line(), "peltagui_download");
}

TEST(WorkingFile, AnOldFileIsReusedAndCutOnlyOnDemand) {
  TempDir temp;
  fs::create_directories(temp.path() / "peltagui");
  write_file(temp.path() / "peltagui" / "peltagui_download", "old content");
  WorkingFile file = prepared(temp.path());
  EXPECT_EQ(read_file(file.path()), "old content");
  ASSERT_TRUE(file.truncate().has_value());
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_TRUE(file.write(bytes).has_value());
  EXPECT_EQ(read_file(file.path()), "new");
  std::uint8_t back[8] = {};
  const auto n = file.read_at(1, back);
  ASSERT_TRUE(n.has_value());
  // The file holds the three bytes "new"; reading from offset 1 into eight bytes of room gives the
  // two that remain, 'e' and 'w'.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(back[0], 'e');
}

TEST(WorkingFile, TheDirectoryIsThisUsersAlone) {
  TempDir temp;
  const fs::path dir = temp.path() / "peltagui";
  {
    const WorkingFile file = prepared(temp.path());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file.path()) & 077, 0u);
  }
  // An existing directory of ours that others could write into is closed first.
  fs::permissions(dir, fs::perms::all);
  { const WorkingFile file = prepared(temp.path()); }
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(WorkingFile, NothingIsOpenedThroughASymbolicLink) {
  TempDir temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(log);

  // A planted directory link.
  const fs::path root_a = temp.path() / "a";
  fs::create_directories(root_a);
  fs::create_directory_symlink(elsewhere, root_a / "peltagui");
  const auto through_dir = prepare_working_file(root_a);
  ASSERT_FALSE(through_dir.has_value());
  // Opening a link without following it reports ELOOP, or ENOTDIR where a directory is demanded,
  // so both count as a refusal.
  EXPECT_TRUE(through_dir.error().code == ELOOP || through_dir.error().code == ENOTDIR)
      << debug_string(through_dir.error());

  // A planted file link, pointing at a file the user cares about.
  const fs::path root_b = temp.path() / "b";
  fs::create_directories(root_b / "peltagui");
  write_file(elsewhere / "precious", "keep me");
  fs::create_symlink(elsewhere / "precious", root_b / "peltagui" / "peltagui_download");
  const auto through_file = prepare_working_file(root_b);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().code, ELOOP);
  EXPECT_EQ(read_file(elsewhere / "precious"), "keep me");
  EXPECT_FALSE(fs::exists(elsewhere / "peltagui_download")) << "nothing was created through the directory link";
}

TEST(WorkingFile, ADirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  TempDir temp;
  const fs::path dir = temp.path() / "peltagui";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const auto file = prepare_working_file(temp.path());
  ASSERT_FALSE(file.has_value());
  // Root passes the permission bits, so the refusal has to come from comparing the owner. The
  // operation text shows that this step failed and not a later one.
  EXPECT_EQ(file.error().operation, "check directory owner");
  EXPECT_FALSE(fs::exists(dir / "peltagui_download"));
}

TEST(WorkingFile, AFailedDirectoryCreationIsLoggedAndOpeningStillTried) {
  TempDir temp;
  // A regular file serves as the root, so no directory can be created below it.
  const fs::path not_a_dir = temp.path() / "file";
  write_file(not_a_dir, "x");
  const auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(log);
  const auto file = prepare_working_file(not_a_dir);
  EXPECT_FALSE(file.has_value());
  EXPECT_TRUE(log->contains(logging::Level::Error, "peltagui::update", "Error creating temp dir "));
}

}  // namespace
