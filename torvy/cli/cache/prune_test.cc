/*
 * Runs Pruner on real files in a temporary directory and checks what is left on disk, the counts
 * and the console text. The fixture builds trees whose modification times are set explicitly
 * around a fixed cutoff, so results do not depend on the clock. Within a test, files are created
 * first and their directories stamped afterwards, because adding an entry resets its directory's
 * time. Unremovable pins a file to provoke a removal error, and FormatBytes is checked apart from
 * the fixture with a table of cases.
 */
#include "torvy/cli/cache/prune.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::cache {
namespace {

namespace fs = std::filesystem;

constexpr FileNanos kSecond = 1'000'000'000;
// A cutoff well in the past, so that the times below are exact.
constexpr FileNanos kCutoff = FileNanos{1'600'000'000} * kSecond;

class PruneTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path(); }

  // A file of `size` bytes whose time is `at`.
  fs::path File(const fs::path& relative, size_t size, FileNanos at) {
    const fs::path path = Root() / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the write is finished before
    // the time is set.
    std::ofstream(path) << std::string(size, 'x');
    SetTime(path, at);
    return path;
  }

  // Also restamps a directory that already exists, which is how tests fix its time after filling
  // it.
  fs::path Dir(const fs::path& relative, FileNanos at) {
    const fs::path path = Root() / relative;
    fs::create_directories(path);
    SetTime(path, at);
    return path;
  }

  // Sets access and modification time alike, on a link itself and not on its target. A failed
  // assertion marks the test as failed but returns only from this helper.
  static void SetTime(const fs::path& path, FileNanos at) {
    // Splits nanoseconds into seconds and a remainder: kCutoff - 1 becomes 1599999999 s and
    // 999999999 ns.
    const struct timespec times[2] = {
        {static_cast<time_t>(at / kSecond), static_cast<long>(at % kSecond)},
        {static_cast<time_t>(at / kSecond), static_cast<long>(at % kSecond)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path;
  }

  // Directory sizes depend on the file system, so tests measure them rather than expect a
  // constant.
  static uint64_t DirSize(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    return static_cast<uint64_t>(info.st_size);
  }

  // The console stream of the pruner, read back as text.
  std::string Console() {
    // A stream open for both writing and reading has to be flushed or repositioned between the
    // two.
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    for (int c; (c = std::fgetc(console_)) != EOF;)
      text.push_back(static_cast<char>(c));
    return text;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("prune-test-");
  std::FILE* console_ = std::tmpfile();
};

TEST_F(PruneTest, RemovesWhatIsOlderThanTheCutoffAndKeepsItsParents) {
  const fs::path old_file = File("old.txt", 10, kCutoff - 1);
  const fs::path same_file = File("same.txt", 20, kCutoff);
  const fs::path new_file = File("new.txt", 30, kCutoff + 1);
  // Emptied by the sweep and exactly as old as the cutoff: removed.
  File("emptied/a", 5, kCutoff - kSecond);
  const fs::path emptied = Dir("emptied", kCutoff);
  // A newer file inside keeps its old directory.
  File("kept/b", 7, kCutoff + kSecond);
  const fs::path kept = Dir("kept", kCutoff - kSecond);
  // Emptied, but newer than the cutoff itself.
  File("fresh/c", 3, kCutoff - kSecond);
  const fs::path fresh = Dir("fresh", kCutoff + kSecond);
  // Measured before the sweep, because that is when the pruner reads them and emptying a directory
  // may change its size.
  const uint64_t dir_bytes = DirSize(emptied) + DirSize(kept) + DirSize(fresh);

  Pruner pruner(console_);
  // False because same.txt, new.txt and kept/b stay, and with them the directories `kept` and
  // `fresh`.
  EXPECT_FALSE(pruner.PruneDirectory(Root(), /*dry_run=*/false, kCutoff));

  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(same_file));
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_FALSE(fs::exists(emptied));
  EXPECT_TRUE(fs::exists(kept / "b"));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(fresh / "c"));
  EXPECT_TRUE(fs::exists(Root()));

  ASSERT_EQ(pruner.stats().size(), 1u);
  const PruneStats& stats = pruner.stats()[0];
  EXPECT_EQ(stats.path, Root().string());
  EXPECT_EQ(stats.files_seen, 6u);
  // old.txt, emptied/a and fresh/c go, which gives the 10 + 5 + 3 bytes below. Removed directories
  // add nothing to bytes_removed, though their sizes are part of bytes_seen.
  EXPECT_EQ(stats.files_removed, 3u);
  EXPECT_EQ(stats.bytes_removed, 10u + 5u + 3u);
  EXPECT_EQ(stats.dirs_seen, 3u);
  EXPECT_EQ(stats.dirs_removed, 1u);
  EXPECT_EQ(stats.bytes_seen, 10u + 20u + 30u + 5u + 7u + 3u + dir_bytes);
  EXPECT_EQ(Console(), "");
}

TEST_F(PruneTest, DryRunCountsTheSameAndChangesNothing) {
  File("a/b/c.txt", 4, kCutoff - 1);
  File("d.txt", 6, kCutoff - 1);
  // Creating c.txt gave its new parents the current time, which is past the cutoff and would keep
  // them.
  Dir("a/b", kCutoff - 1);
  Dir("a", kCutoff - 1);

  Pruner dry(console_);
  EXPECT_TRUE(dry.PruneDirectory(Root(), /*dry_run=*/true, kCutoff));
  EXPECT_TRUE(fs::exists(Root() / "a/b/c.txt"));
  EXPECT_TRUE(fs::exists(Root() / "d.txt"));

  // Times are set again: the dry run must not have touched them either.
  Pruner real(console_);
  EXPECT_TRUE(real.PruneDirectory(Root(), /*dry_run=*/false, kCutoff));
  EXPECT_TRUE(fs::is_empty(Root()));

  const PruneStats& a = dry.stats()[0];
  const PruneStats& b = real.stats()[0];
  EXPECT_EQ(a.files_seen, b.files_seen);
  EXPECT_EQ(a.files_removed, b.files_removed);
  EXPECT_EQ(a.bytes_removed, b.bytes_removed);
  EXPECT_EQ(a.dirs_seen, b.dirs_seen);
  // Both `a` and `a/b` count in the dry run although c.txt is still there: emptiness is judged by
  // the result of the recursion, not by looking at the disk.
  EXPECT_EQ(a.dirs_removed, 2u);
  EXPECT_EQ(b.dirs_removed, 2u);
  EXPECT_EQ(b.files_removed, 2u);
}

TEST_F(PruneTest, ReadOnlyDirectoryIsOpenedEmptiedAndRemoved) {
  File("locked/inner.txt", 8, kCutoff - 1);
  const fs::path locked = Dir("locked", kCutoff - 1);
  // Without write permission a user other than root cannot delete inner.txt until the sweep widens
  // the mode. Changing the mode leaves the modification time alone, so the directory stays older
  // than the cutoff.
  fs::permissions(locked, fs::perms(0500), fs::perm_options::replace);

  Pruner dry(console_);
  std::ignore = dry.PruneDirectory(Root(), /*dry_run=*/true, kCutoff);
  EXPECT_EQ(fs::status(locked).permissions(), fs::perms(0500));

  Pruner pruner(console_);
  EXPECT_TRUE(pruner.PruneDirectory(Root(), /*dry_run=*/false, kCutoff));
  EXPECT_FALSE(fs::exists(locked));
}

TEST_F(PruneTest, KeptDirectoryGetsItsPermissionsBack) {
  // The directory is old enough to go, but this newer file keeps it, so the sweep has to undo its
  // change of mode.
  File("locked/inner.txt", 8, kCutoff + 1);
  const fs::path locked = Dir("locked", kCutoff - 1);
  fs::permissions(locked, fs::perms(0500), fs::perm_options::replace);

  Pruner pruner(console_);
  EXPECT_FALSE(pruner.PruneDirectory(Root(), /*dry_run=*/false, kCutoff));
  EXPECT_EQ(fs::status(locked).permissions(), fs::perms(0500));
  EXPECT_TRUE(fs::exists(locked / "inner.txt"));
  // Gives write permission back so that the temporary tree can be deleted.
  fs::permissions(locked, fs::perms(0700), fs::perm_options::replace);
}

TEST_F(PruneTest, LinkToADirectoryIsRemovedAsALink) {
  // Lies outside the swept directory, so keep.txt could only be lost by following the link. It is
  // older than the cutoff and would not survive that.
  const fs::path target = dir_.path() / "target";
  File("target/keep.txt", 1, kCutoff - 1);
  const fs::path swept = Dir("swept", kCutoff - 1);
  fs::create_directory_symlink(target, swept / "link");
  // The link's own time is what the sweep compares. Creating the link made `swept` itself new,
  // which does not matter because the directory passed in is never judged.
  SetTime(swept / "link", kCutoff - 1);

  Pruner pruner(console_);
  EXPECT_TRUE(pruner.PruneDirectory(swept, /*dry_run=*/false, kCutoff));
  EXPECT_FALSE(fs::exists(fs::symlink_status(swept / "link")));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_EQ(pruner.stats()[0].files_removed, 1u);
}

// Keeps `file` from being removed: a read-only directory stops other
// users, only the immutable flag stops root. Undone on destruction.
class Unremovable {
 public:
  explicit Unremovable(const fs::path& file) : file_(file) {
    // Root is not bound by the directory's permission bits, hence the two ways of pinning the
    // file.
    if (::geteuid() != 0) {
      fs::permissions(file.parent_path(), fs::perms(0500),
                      fs::perm_options::replace);
      active_ = true;
      return;
    }
    // Fails where the file system does not support the flag or the process may not set it; the
    // guard then stays inactive and the test is skipped.
    active_ = SetImmutable(true);
  }
  ~Unremovable() {
    if (!active_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms(0700),
                      fs::perm_options::replace);
    } else {
      SetImmutable(false);
    }
  }
  bool active() const { return active_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that only the immutable one changes and the others are
    // written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  fs::path file_;
  bool active_ = false;
};

TEST_F(PruneTest, FileThatCannotBeRemovedIsReportedAndTheSweepGoesOn) {
  const fs::path file = File("shut/file.txt", 2, kCutoff - 1);
  const fs::path shut = Dir("shut", kCutoff - 1);
  // Created after the times are set, since an immutable file refuses new ones. It is destroyed
  // when the test body ends, before the fixture's directory, so the file can be deleted by then.
  Unremovable guard(file);
  if (!guard.active()) GTEST_SKIP() << "the file system cannot pin a file";
  // The swept directory's own bits are never changed, so a read-only one
  // keeps its files.
  Pruner pruner(console_);
  // Sweeps `shut` directly. Reached from Root() it would be a subdirectory, and the sweep would
  // give it owner permissions and delete the file when not run as root.
  EXPECT_FALSE(pruner.PruneDirectory(shut, /*dry_run=*/false, kCutoff));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Console(), "Error removing file " + file.string() + "\n");
  EXPECT_EQ(pruner.stats()[0].files_seen, 1u);
  EXPECT_EQ(pruner.stats()[0].files_removed, 0u);
}

TEST_F(PruneTest, CleanRemovesToolDirectoriesWithTheirLockAndMarker) {
  File("tools/lint/1.0-abc/bin/lint", 100, kCutoff - 1);
  File("tools/lint/1.0-abc.marker", 0, kCutoff - 1);
  File("tools/lint/1.0-abc.lock", 0, kCutoff - 1);
  // A marker whose directory is gone is swept as a file.
  File("tools/lint/0.9-old.marker", 0, kCutoff - 1);

  Pruner pruner(console_);
  EXPECT_TRUE(pruner.CleanToolDirectories(Root() / "tools", /*dry_run=*/false));
  EXPECT_TRUE(fs::is_empty(Root() / "tools"));
  const PruneStats& stats = pruner.stats()[0];
  // The tool's file, its marker, its lock file and the stray marker.
  EXPECT_EQ(stats.files_removed, 4u);
  EXPECT_EQ(stats.files_seen, 4u);
  EXPECT_EQ(stats.bytes_removed, 100u);
  // The directories `lint`, `1.0-abc` and `bin`; `tools` is the swept directory and is not
  // counted. Their current times do not keep them, because cleaning uses kAllTimes as its cutoff.
  EXPECT_EQ(stats.dirs_removed, 3u);
}

TEST_F(PruneTest, PruneTakesOnlyToolsWhoseMarkerIsOld) {
  // The ages are crossed on purpose: `old` has a new file and an old marker, `used` an old file
  // and a new marker. Judging by the files would remove the wrong tool.
  File("tools/lint/old/bin/lint", 10, kCutoff + kSecond);
  File("tools/lint/old.marker", 0, kCutoff - kSecond);
  File("tools/lint/old.lock", 0, kCutoff + kSecond);
  File("tools/lint/used/bin/lint", 10, kCutoff - kSecond);
  File("tools/lint/used.marker", 0, kCutoff + kSecond);
  File("tools/fmt/gone.marker", 0, kCutoff - kSecond);
  File("tools/fmt/gone.lock", 0, kCutoff - kSecond);

  Pruner dry(console_);
  dry.PruneToolDirectories(Root() / "tools", /*dry_run=*/true, kCutoff);
  EXPECT_TRUE(fs::exists(Root() / "tools/lint/old/bin/lint"));
  EXPECT_TRUE(fs::exists(Root() / "tools/fmt/gone.marker"));

  Pruner pruner(console_);
  pruner.PruneToolDirectories(Root() / "tools", /*dry_run=*/false, kCutoff);
  // The marker's age decides, not the age of the files inside.
  EXPECT_FALSE(fs::exists(Root() / "tools/lint/old"));
  EXPECT_FALSE(fs::exists(Root() / "tools/lint/old.marker"));
  EXPECT_FALSE(fs::exists(Root() / "tools/lint/old.lock"));
  EXPECT_TRUE(fs::exists(Root() / "tools/lint/used/bin/lint"));
  EXPECT_TRUE(fs::exists(Root() / "tools/lint/used.marker"));
  // With no tool directory the sweep finds nothing to keep, so the lock file and marker are
  // removed on their own.
  EXPECT_FALSE(fs::exists(Root() / "tools/fmt/gone.marker"));
  EXPECT_FALSE(fs::exists(Root() / "tools/fmt/gone.lock"));
}

TEST(FormatBytesTest, UnitsOfAThousand) {
  // The edges are 999 and 1000, where the unit changes, 1500, whose 1.5 rounds up to 2, and the
  // largest 64-bit value, which reaches only "EB".
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1500, "2 KB"},
      {1234567, "1 MB"},
      {999999999, "1000 MB"},
      {1000000000000ULL, "1 TB"},
      {18446744073709551615ULL, "18 EB"},
  };
  for (const auto& c : cases) {
    // Names the byte count in a failure message, as the cases share one expectation.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatBytes(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace torvy::cli::cache
