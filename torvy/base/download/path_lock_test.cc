/*
 * Checks the locks and completion markers on real directories, with competing threads, a forked
 * process and files that refuse deletion. Most tests prepare a directory with or without its
 * marker, construct a DirectoryMarker, and look at what it locked, emptied or left alone. Inner
 * blocks and optionals end a marker's life at a chosen point, because its lock is released only on
 * destruction. The last tests use ScopedPathLock directly and check that its registry entry goes
 * away with the lock.
 */
#include "torvy/base/download/path_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DirectoryMarkerTest : public ::testing::Test {
 protected:
  fs::path Marker(const fs::path& dir) { return dir.string() + ".marker"; }

  AutoDeleteDir tmp_ = AutoDeleteDir::Create("marker_test");
  // The fixture creates neither "tool" nor "1.0"; a test that needs them beforehand creates them,
  // otherwise the DirectoryMarker constructor does.
  const fs::path dir_ = tmp_.path() / "tool" / "1.0";
};

TEST_F(DirectoryMarkerTest, IncompleteDirectoryIsEmptiedAndLocked) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "partial") << "half";
  // A read-only tree must still go.
  fs::permissions(dir_ / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  // Without write permission on "sub" an ordinary user cannot unlink "partial", so emptying works
  // only because RemoveTree() restores the owner's permissions first.
  DirectoryMarker marker(dir_);
  ASSERT_TRUE(marker.HoldsLock());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(Marker(dir_)));
  marker.WriteMarker();
  EXPECT_TRUE(fs::exists(Marker(dir_)));
  // The marker carries no data; its existence is the whole signal.
  EXPECT_EQ(fs::file_size(Marker(dir_)), 0u);
}

TEST_F(DirectoryMarkerTest, CompleteDirectoryIsUsedAsItIs) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "tool") << "installed";
  std::ofstream(Marker(dir_)).flush();
  const auto old_time =
      fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(Marker(dir_), old_time);
  DirectoryMarker marker(dir_);
  EXPECT_FALSE(marker.HoldsLock());
  EXPECT_TRUE(fs::exists(dir_ / "tool"));
  // A refreshed marker is about five hours newer than old_time, an untouched one equal to it. The
  // four-hour bound separates the two with an hour to spare.
  EXPECT_GT(fs::last_write_time(Marker(dir_)),
            old_time + std::chrono::hours(4));
  // No lock was taken, so no lock file was made.
  EXPECT_FALSE(fs::exists(dir_.string() + ".lock"));
  // Removed so that a wrongly written marker would show. HoldsLock() was settled at construction
  // and stays false although the marker is now gone.
  fs::remove(Marker(dir_));
  marker.WriteMarker();  // found complete: writes nothing
  EXPECT_FALSE(fs::exists(Marker(dir_)));
}

TEST_F(DirectoryMarkerTest, RelativeDirectoryIsNeverEmptied) {
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  fs::create_directories("rel");
  std::ofstream("rel/keep") << "mine";
  {
    DirectoryMarker marker("rel");
    EXPECT_TRUE(marker.HoldsLock());
  }
  // Checked through the absolute path, which does not depend on the working directory.
  EXPECT_TRUE(fs::exists(tmp_.path() / "rel" / "keep"));
  // The working directory belongs to the whole process, so later tests would inherit it.
  fs::current_path(cwd);
}

TEST_F(DirectoryMarkerTest, DeleteMarkerAndContents) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "tool") << "installed";
  std::ofstream(Marker(dir_)).flush();
  LogCapture log;
  spdlog::set_level(spdlog::level::debug);
  {
    DirectoryMarker marker(dir_);
    marker.DeleteMarkerAndContents();
    // Deletion takes the lock that construction did not need and keeps it, so nobody else can
    // install here until the block ends.
    EXPECT_TRUE(marker.HoldsLock());
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(Marker(dir_)));
  EXPECT_THAT(log.text(),
              HasSubstr(fmt::format("Deleted marker and contents at path '{}'",
                                    dir_.string())));
  // Holding the lock already, it deletes nothing more.
  DirectoryMarker fresh(dir_);
  // Written after construction, since `fresh` found no marker and emptied the directory. It holds
  // the lock, so the call below returns at once.
  std::ofstream(dir_ / "new") << "x";
  fresh.DeleteMarkerAndContents();
  EXPECT_TRUE(fs::exists(dir_ / "new"));
}

// Makes a file undeletable even for root while it lives; false where the
// file system or the process cannot.
class Immutable {
 public:
  explicit Immutable(const fs::path& file) : file_(file) {
    set_ = SetFlag(true);
  }
  // The flag must be cleared before the fixture removes its temporary directory, which would
  // otherwise fail on this file too.
  ~Immutable() {
    if (set_) SetFlag(false);
  }
  bool set() const { return set_; }

 private:
  bool SetFlag(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the current flags first so that the others survive the change. If the read fails, the
    // && below skips the write, and the zero in `flags` never replaces the real ones.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  fs::path file_;
  bool set_ = false;
};

TEST_F(DirectoryMarkerTest, InterruptedDeletionLeavesNoMarker) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "stuck") << "x";
  std::ofstream(Marker(dir_)).flush();
  {
    const Immutable stuck(dir_ / "stuck");
    // Setting the flag takes a privilege and file system support that a test machine may lack.
    if (!stuck.set()) GTEST_SKIP() << "cannot make files immutable here";
    DirectoryMarker marker(dir_);
    // The marker is removed before the directory, so by the time the immutable file stops the
    // deletion the marker is already gone.
    EXPECT_THROW(marker.DeleteMarkerAndContents(), fs::filesystem_error);
    // The directory is half gone; it must not count as complete.
    EXPECT_FALSE(fs::exists(Marker(dir_)));
  }
  // The flag was cleared at the end of the block, so this constructor can empty what the
  // interrupted deletion left.
  DirectoryMarker again(dir_);
  EXPECT_TRUE(again.HoldsLock());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DirectoryMarkerTest, DirectoryThatCannotBeEmptiedIsRefused) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "stuck") << "old install";
  {
    const Immutable stuck(dir_ / "stuck");
    if (!stuck.set()) GTEST_SKIP() << "cannot make files immutable here";
    try {
      DirectoryMarker marker(dir_);
      ADD_FAILURE() << "installing into leftovers";
    } catch (const UserException& e) {
      // All three attempts fail on the immutable file, and the last one turns the error into this
      // UserException.
      EXPECT_THAT(e.what(), HasSubstr("Could not empty " + dir_.string()));
    }
    // The lock went with the failed constructor.
    EXPECT_FALSE(ScopedPathLock::IsRegistered(dir_));
  }
  DirectoryMarker marker(dir_);
  EXPECT_TRUE(marker.HoldsLock());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DirectoryMarkerTest, MarkerIsNotWrittenWhenContentCannotBeFlushed) {
  DirectoryMarker marker(dir_);
  ASSERT_TRUE(marker.HoldsLock());
  // Opening the missing directory for the flush fails before the marker is created. Its parent
  // still exists, so a marker written without that flush would have succeeded.
  fs::remove_all(dir_);
  EXPECT_THROW(marker.WriteMarker(), ErrnoException);
  EXPECT_FALSE(fs::exists(Marker(dir_)));
}

TEST_F(DirectoryMarkerTest, SecondThreadWaitsAndFindsItComplete) {
  std::atomic<bool> installed = false;
  // Held in an optional so that reset() can release the lock while the test goes on.
  std::optional<DirectoryMarker> first(std::in_place, dir_);
  ASSERT_TRUE(first->HoldsLock());
  std::ofstream(dir_ / "tool") << "installed";
  // Starts as true so that the final check fails unless the thread stored false. It needs no
  // atomic because it is read only after join().
  bool second_held = true;
  std::thread second([&] {
    DirectoryMarker marker(dir_);
    second_held = marker.HoldsLock();
    EXPECT_TRUE(installed);
  });
  // Gives the second thread time to reach the lock. The outcome does not hinge on it: a late
  // thread finds the marker at its first look.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Set before the marker is written, so whoever sees the marker also sees this as true.
  installed = true;
  first->WriteMarker();
  first.reset();
  second.join();
  EXPECT_FALSE(second_held);
  EXPECT_TRUE(fs::exists(dir_ / "tool"));
}

TEST_F(DirectoryMarkerTest, SecondProcessWaitsAndFindsItComplete) {
  // Forked before anything is locked: a child inherits the state of the
  // parent's in-process mutexes but not the thread holding them.
  int ready[2];
  // The pipe keeps the child from trying the lock until the parent holds it.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor destroys the
  // fixture, which would delete the directory under the parent.
  if (child == 0) {
    ::close(ready[1]);
    char byte;
    // Exit codes tell the parent what went wrong: 1 the child got the lock, 2 the tool was
    // missing, 3 an exception, 4 no byte from the pipe. A later finding replaces an earlier one.
    int code = ::read(ready[0], &byte, 1) == 1 ? 0 : 4;
    try {
      DirectoryMarker marker(dir_);
      if (marker.HoldsLock()) code = 1;
      if (!fs::exists(dir_ / "tool")) code = 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  ::close(ready[0]);
  std::optional<DirectoryMarker> first(std::in_place, dir_);
  ASSERT_TRUE(first->HoldsLock());
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  ::close(ready[1]);
  std::ofstream(dir_ / "tool") << "installed";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  // Still blocked on the lock.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  first->WriteMarker();
  first.reset();
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ScopedPathLockTest, RegistryEntryLivesWithTheLocks) {
  AutoDeleteDir tmp = AutoDeleteDir::Create("lock_test");
  const fs::path path = tmp.path() / "thing";
  {
    ScopedPathLock lock(path);
    EXPECT_TRUE(ScopedPathLock::IsRegistered(path));
    EXPECT_TRUE(fs::exists(path.string() + ".lock"));
  }
  EXPECT_FALSE(ScopedPathLock::IsRegistered(path));
  // The lock file outlasts the lock; only the in-process entry is dropped.
  EXPECT_TRUE(fs::exists(path.string() + ".lock"));
}

TEST(ScopedPathLockTest, ExcludesThreads) {
  AutoDeleteDir tmp = AutoDeleteDir::Create("lock_test");
  const fs::path path = tmp.path() / "thing";
  int inside = 0;
  int most_inside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        ScopedPathLock lock(path);
        // Both counters are plain ints guarded by the lock alone. Were two threads inside at once,
        // `inside` could reach 2 and most_inside would keep it.
        most_inside = std::max(most_inside, ++inside);
        // Invites the other threads to run while the lock is held, which makes a missing exclusion
        // likelier to show.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(ScopedPathLock::IsRegistered(path));
}

TEST(ScopedPathLockTest, UnopenableLockFileThrows) {
  // Opening creates the lock file but not its missing parents. By then the path is registered, so
  // the constructor has to take the entry out again before rethrowing, which the next line checks.
  EXPECT_THROW(ScopedPathLock("/nonexistent-dir/for/sure/x"), ErrnoException);
  EXPECT_FALSE(ScopedPathLock::IsRegistered("/nonexistent-dir/for/sure/x"));
}

}  // namespace
}  // namespace torvy::base
