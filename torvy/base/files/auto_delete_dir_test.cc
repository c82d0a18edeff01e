/*
 * Checks scratch directories against the real file system: their creation, moves and removal, the
 * tests a private root must pass, and the sweep of directories left by dead daemons. Most tests
 * work under a base directory that the fixture owns, so whatever a test leaves there goes with the
 * base. Tests that depend on TMPDIR run their bodies in a child process, because the temporary
 * root is computed once per process. Ownership cases need chown(2), so they take a different form,
 * or are left out, when the tests do not run as root.
 */
#include "torvy/base/files/auto_delete_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/path_utils.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The user that owns the "foreign" fixtures when the tests run as root.
constexpr uid_t kNobody = 65534;

class AutoDeleteDirTest : public ::testing::Test {
 protected:
  // Runs after the test's own directories are destroyed but before base_ is, so directories kept
  // while the switch was on are still removed together with the base.
  void TearDown() override { auto_delete_disabled = false; }

  // Outlives every directory a test makes under it.
  AutoDeleteDir base_ =
      AutoDeleteDir::Create("auto-delete-test-", ::testing::TempDir());
};

// Uses lstat(2), so a symbolic link reports itself and not its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 040700 becomes 0700.
mode_t Mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(AutoDeleteDirTest, CreatesAPrivateDirectoryAndRemovesItsTree) {
  fs::path path;
  std::ofstream(base_.path() / "outside") << "kept";
  {
    AutoDeleteDir dir = AutoDeleteDir::Create("lint-", base_.path());
    path = dir.path();
    EXPECT_EQ(path.parent_path(), base_.path());
    EXPECT_THAT(path.filename().native(), MatchesRegex("lint-[A-Za-z0-9]{6}"));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(Mode(path), 0700u);
    // Nested content makes the removal recursive; a plain rmdir(2) would fail on this tree.
    fs::create_directories(path / "a/b");
    std::ofstream(path / "a/b/file") << "x";
    fs::create_symlink(base_.path() / "outside", path / "link");
  }
  EXPECT_FALSE(fs::exists(path));
  // Links are removed, not their targets.
  EXPECT_TRUE(fs::exists(base_.path() / "outside"));
}

TEST_F(AutoDeleteDirTest, NamesAreUniqueAndTheBaseIsCreated) {
  // Neither x nor x/y exists yet, so the first Create() has to make both levels and the second has
  // to accept them as they are.
  const fs::path nested = base_.path() / "x/y";
  AutoDeleteDir first = AutoDeleteDir::Create("", nested);
  AutoDeleteDir second = AutoDeleteDir::Create("", nested);
  EXPECT_NE(first.path(), second.path());
  EXPECT_THAT(first.path().filename().native(), MatchesRegex("[A-Za-z0-9]{6}"));
  // A prefix is appended, never joined: it cannot escape the base.
  AutoDeleteDir odd = AutoDeleteDir::Create("/", nested);
  // Joining with operator/ would let the absolute "/" replace `nested`, and the parent would then
  // be the file system's root.
  EXPECT_EQ(odd.path().parent_path(), nested);
}

TEST_F(AutoDeleteDirTest, MkdtempFailureThrows) {
  // The slashes in the prefix place the new directory under no/such, which does not exist.
  // Create() makes the base but not directories named by the prefix, so mkdtemp(3) fails with
  // ENOENT, which is 2. The message must match in full.
  EXPECT_THAT(
      [&] { AutoDeleteDir::Create("no/such/dir-", base_.path()); },
      ::testing::ThrowsMessage<std::runtime_error>("mkdtemp(): errno 2"));
}

TEST_F(AutoDeleteDirTest, MovingTransfersOwnership) {
  AutoDeleteDir source = AutoDeleteDir::Create("m-", base_.path());
  const fs::path first = source.path();
  {
    // The inner scope ends the new owner's life while `source` still exists, so the removal
    // checked below can only come from `moved`.
    AutoDeleteDir moved(std::move(source));
    EXPECT_EQ(moved.path(), first);
  }
  EXPECT_FALSE(fs::exists(first));

  AutoDeleteDir target = AutoDeleteDir::Create("t-", base_.path());
  const fs::path replaced = target.path();
  fs::path second;
  {
    AutoDeleteDir other = AutoDeleteDir::Create("o-", base_.path());
    // Recorded before the move, so that the check does not depend on what path() returns for a
    // moved-from object.
    second = other.path();
    target = std::move(other);
    // The directory the target owned before is not leaked.
    EXPECT_FALSE(fs::exists(replaced));
  }
  EXPECT_TRUE(fs::exists(second));  // the moved-from object did not remove it
  // Removes the directory at once, without waiting for the destructor of `target`.
  target.Cleanup();
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(AutoDeleteDirTest, DisabledSwitchKeepsDirectories) {
  // Created while removal is still enabled. That it survives Cleanup() below shows that the switch
  // counts at the time of removal, not of creation.
  AutoDeleteDir created_before = AutoDeleteDir::Create("k-", base_.path());
  const fs::path before = created_before.path();
  fs::path after;
  auto_delete_disabled = true;
  {
    AutoDeleteDir dir = AutoDeleteDir::Create("k-", base_.path());
    after = dir.path();
    std::ofstream(after / "log") << "for debugging";
  }
  created_before.Cleanup();
  EXPECT_TRUE(fs::exists(after / "log"));
  EXPECT_TRUE(fs::exists(before));
}

TEST_F(AutoDeleteDirTest, FailedRemovalIsLoggedThreeTimesNotThrown) {
  // Root may delete anything, so the removal runs as another user then.
  const fs::path base = base_.path();
  // The base was made with mode 0700. The unprivileged child needs search permission on it to
  // reach the directory below.
  fs::permissions(base, fs::perms(0755));
  AutoDeleteDir dir = AutoDeleteDir::Create("stuck-", base);
  fs::create_directory(dir.path() / "locked");
  std::ofstream(dir.path() / "locked/file") << "x";
  // Removing a file needs write permission on the directory that holds it, so mode 0500 on
  // "locked" is what makes the removal fail.
  fs::permissions(dir.path() / "locked", fs::perms(0500));
  // With the tree handed to kNobody, the child can enter the 0700 directory and is stopped by the
  // mode of "locked", not by who owns it.
  if (geteuid() == 0) {
    for (const fs::path& p :
         {dir.path(), dir.path() / "locked", dir.path() / "locked/file"}) {
      ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    }
  }

  // The block runs in a child process, so the changed user and the replaced logger do not reach
  // the other tests. The group is changed before the user, since after setuid() the process may no
  // longer change its group. Exit code 100 means the user could not be changed, 101 that Cleanup()
  // threw, and 102 that the log was not exactly three copies of the expected line.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
          std::exit(100);
        }
        std::ostringstream log;
        auto logger = std::make_shared<spdlog::logger>(
            "capture", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
        logger->set_pattern("%l %! %v");
        spdlog::set_default_logger(logger);
        try {
          dir.Cleanup();
        } catch (...) {
          std::exit(101);
        }
        const std::string text = log.str();
        const std::string line =
            "info CheckErrorCode Error cleaning up auto delete directory: " +
            dir.path().native() + ", message: Permission denied\n";
        std::exit(text == line + line + line ? 0 : 102);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent's `dir` still owns the tree, as the child only worked on its copy of the object.
  // Its destructor needs "locked" to be writable again to remove the file inside.
  fs::permissions(dir.path() / "locked", fs::perms(0700));
}

TEST_F(AutoDeleteDirTest, EnsurePrivateDirectoryCreatesWithMode0700) {
  // With a umask of 077 even a directory requested as 0777 would come out as 0700. Clearing it
  // shows that the function itself sets the mode. The umask belongs to the whole process, so it is
  // restored right after the call.
  const mode_t old_umask = umask(0);
  const fs::path path = base_.path() / "parents/root";
  EnsurePrivateDirectory(path);
  umask(old_umask);
  EXPECT_EQ(Mode(path), 0700u);
  EnsurePrivateDirectory(path);  // an existing private directory is fine
}

TEST_F(AutoDeleteDirTest, EnsurePrivateDirectoryRefusesUnsafeRoots) {
  // The link's target is itself an acceptable root, private and owned by this user, so the case
  // can only be refused for being a link. In the same way "foreign" gets mode 0700 and is wrong in
  // its owner alone.
  const fs::path real = base_.path() / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms(0700));
  fs::create_directory_symlink(real, base_.path() / "link");
  fs::create_directory(base_.path() / "wide");
  fs::permissions(base_.path() / "wide", fs::perms(0755));
  std::ofstream(base_.path() / "file") << "x";
  fs::path foreign = "/";  // owned by root, so foreign unless we are root
  if (geteuid() == 0) {
    foreign = base_.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms(0700));
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
  }

  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {base_.path() / "link", "is a symbolic link; refusing to use it"},
      {base_.path() / "wide",
       "can be entered by other users (mode 755); refusing to use it"},
      {base_.path() / "file", "is not a directory"},
      {foreign, "belongs to user"},
  };
  // Matching a substring leaves room for the user that follows "belongs to user", which depends on
  // who runs the tests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT([&] { EnsurePrivateDirectory(c.path); },
                ::testing::ThrowsMessage<UserException>(HasSubstr(
                    "Temporary directory '" + NormalizePath(c.path).native() +
                    "' " + c.message)));
  }
}

TEST_F(AutoDeleteDirTest, OpenToOthersNamesTheFirstDirectoryOthersCanWriteTo) {
  // What lies above the fixture is whatever the test runs under.
  const std::optional<fs::path> above = OpenToOthers(base_.path());
  // Sets the mode in a second step because the umask would trim the one given at creation; 0777
  // would become 0755 under a umask of 022.
  auto make = [&](const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode);
    return path;
  };
  const fs::path closed = make(base_.path() / "closed", fs::perms(0755));
  const fs::path sticky = make(base_.path() / "sticky", fs::perms(01777));
  const fs::path inside = make(sticky / "mine", fs::perms(0700));
  const fs::path wide = make(base_.path() / "wide", fs::perms(0777));
  fs::create_directory_symlink(inside, base_.path() / "link");
  // The search starts at the path itself and goes on to its parents: "mine" is closed, so the
  // answer is its parent "sticky", even if a directory further up is open too. A link is judged by
  // where it leads, the sticky bit does not make a directory closed, and a missing path is
  // reported as itself. `above` is the answer when everything from the path up to the base is
  // closed.
  const struct {
    fs::path path;
    std::optional<fs::path> open;
  } cases[] = {
      {closed, above},
      {sticky, sticky},
      {inside, sticky},
      {wide, wide},
      {base_.path() / "link", sticky},
      {base_.path() / "missing", base_.path() / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenToOthers(c.path), c.open);
  }
  if (geteuid() == 0) {
    // Mode 0700 is no protection here, since the owner is another user and can write to the
    // directory.
    const fs::path foreign = make(base_.path() / "foreign", fs::perms(0700));
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(OpenToOthers(foreign), foreign);
    const fs::path shared = make(base_.path() / "shared", fs::perms(0770));
    ASSERT_EQ(chown(shared.c_str(), 0, kNobody), 0);
    EXPECT_EQ(OpenToOthers(shared), shared);
    // Root's group is its own (as a user's own group is, with a umask of
    // 002): writable by it lets no one else in.
    const fs::path own = make(base_.path() / "own-group", fs::perms(0770));
    ASSERT_EQ(chown(own.c_str(), 0, 0), 0);
    EXPECT_EQ(OpenToOthers(own), above);
  }
}

TEST(TempRootTest, PerUserDirectoryInTheSystemTemporaryDirectory) {
  const fs::path& root = GetTempRoot();
  EXPECT_EQ(root,
            fs::temp_directory_path() / ("torvy-" + std::to_string(geteuid())));
  EXPECT_EQ(&GetTempRoot(), &root);  // computed once
}

// The root is computed once per process, so these run in a fresh process,
// and their scratch directory is made without AutoDeleteDir, which would
// compute the root before the test sets TMPDIR.
class TempRootDeathTest : public ::testing::Test {
 protected:
  // In the "threadsafe" style the child runs the test program anew and repeats the test up to the
  // EXPECT_EXIT, so it starts with no computed root. SetUp() runs there as well, which gives the
  // child a tmp_ of its own.
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // mkdtemp(3) overwrites the six X characters in place, so it needs a writable buffer, and
    // `pattern` holds the final name afterwards.
    std::string pattern = ::testing::TempDir() + "temp-root-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    GTEST_FLAG_SET(death_test_style, style_);
  }

  // Runs `body` in the child and exits with its code, removing the child's
  // own scratch directory first: exit() skips the fixture's destructor.
  template <typename Body>
  void ExitWith(Body body) {
    // Stays 100 when the body throws, so an unexpected exception fails the check for exit code 0.
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    fs::remove_all(tmp_);
    std::exit(code);
  }

  std::string style_;
  fs::path tmp_;
};

TEST_F(TempRootDeathTest, MissingSystemTemporaryDirectoryFails) {
  const std::string missing = (tmp_ / "missing").native();
  EXPECT_EXIT(ExitWith([&] {
                // Must come before the first GetTempRoot() in this process, as a later change
                // would have no effect on the computed root.
                setenv("TMPDIR", missing.c_str(), 1);
                try {
                  GetTempRoot();
                } catch (const SituationException& e) {
                  // The variable the directory came from, and the cause.
                  const std::string text = e.what();
                  return text.find("from TMPDIR") != std::string::npos &&
                                 text.find(missing) != std::string::npos &&
                                 text.find("No such file") != std::string::npos
                             ? 0
                             : 2;
                }
                return 1;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(TempRootDeathTest, DefaultBaseIsTheCheckedRoot) {
  const fs::path tmpdir = tmp_;
  const std::string root_name = "torvy-" + std::to_string(geteuid());
  EXPECT_EXIT(ExitWith([&] {
                setenv("TMPDIR", tmpdir.c_str(), 1);
                const fs::path root = GetTempRoot();
                if (root != tmpdir / root_name) return 1;
                {
                  AutoDeleteDir dir = AutoDeleteDir::Create("x-");
                  // Each check returns its own code, so the reported exit status tells which one
                  // failed.
                  if (dir.path().parent_path() != root) return 2;
                }
                if (Mode(root) != 0700) return 3;
                // A root swapped for a link to someone else's directory is
                // refused.
                fs::remove(root);
                fs::create_directory(tmpdir / "elsewhere");
                fs::create_directory_symlink(tmpdir / "elsewhere", root);
                try {
                  // The path of the root is already computed, yet its state must be checked again
                  // on this call for the link to be noticed.
                  AutoDeleteDir::Create("x-");
                } catch (const UserException&) {
                  return 0;
                }
                return 4;
              }),
              ::testing::ExitedWithCode(0), "");
}

// A killed daemon's lock can outlive it for a moment, in a child that was
// starting when it died; the next daemon waits for that copy to go. A live
// daemon's directory stays.
TEST_F(TempRootDeathTest, ScratchOfADeadOwnerIsSweptOnceItsLockGoes) {
  const fs::path tmpdir = tmp_;
  EXPECT_EXIT(ExitWith([&] {
                setenv("TMPDIR", tmpdir.c_str(), 1);
                const fs::path root = GetTempRoot();
                // held() creates a single level only, so the root has to exist first.
                EnsurePrivateDirectory(root);
                // A child that exits at once and is waited for yields the number of a process that
                // has ended.
                const pid_t dead = fork();
                if (dead == 0) _exit(0);
                waitpid(dead, nullptr, 0);
                // Each directory's lock, held by an open file of its own.
                auto held = [&](const char* name, pid_t owner) {
                  fs::create_directory(root / name);
                  const int fd = ::open((root / name / "lock").c_str(),
                                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                  const std::string pid = std::to_string(owner);
                  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
                      ::write(fd, pid.data(), pid.size()) < 0) {
                    std::exit(10);
                  }
                  return fd;
                };
                const int lingering = held("daemon-dead", dead);
                // The parent is alive, as it waits for this child. The descriptor is deliberately
                // not kept: it stays open, and the lock held, until the process exits.
                held("daemon-live", getppid());
                // Lets go of the dead owner's lock only after 300 ms, so that ClaimScratchRoot()
                // normally meets it still held and has to wait.
                std::thread release([&] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  ::close(lingering);
                });
                const fs::path mine = ClaimScratchRoot();
                // Joined before any return, because destroying a thread that is still joinable
                // ends the process.
                release.join();
                if (fs::exists(root / "daemon-dead")) return 1;
                if (!fs::exists(root / "daemon-live/lock")) return 2;
                if (mine.parent_path() != root || !fs::exists(mine / "lock")) {
                  return 3;
                }
                std::ifstream lock(mine / "lock");
                // Remains 0, which matches no running test, if the lock file holds no number.
                pid_t recorded = 0;
                lock >> recorded;
                return recorded == getpid() ? 0 : 4;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvy::base
