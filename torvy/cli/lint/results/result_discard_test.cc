/*
 * Exercises each discard check against real files in a temporary directory that every test gets
 * afresh. Checks that depend on permissions run in a forked child without root rights, which
 * reports its outcome through the exit code. The other tests call the checks directly and turn a
 * thrown DiscardError into a plain reason to compare.
 */
#include "torvy/cli/lint/results/result_discard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The reason a check throws, or nothing when it passes.
std::optional<DiscardReason> DiscardReasonOf(
    const std::function<void()>& check) {
  // Other exceptions pass through on purpose, so a filesystem_error is not mistaken for a check
  // that passed.
  try {
    check();
  } catch (const DiscardError& e) {
    return e.reason();
  }
  return std::nullopt;
}

// Lets another user reach `path`: the per-test temporary directories above it
// are private to this user, so each of them gets search permission for others.
void OpenAncestorsForDiscard(const std::filesystem::path& path) {
  for (std::filesystem::path dir = path.parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st {};
    // Directories of other users are left alone, since changing their mode is up to their owner;
    // system directories are normally among them.
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    // The mask drops the file type bits and keeps the rest of the mode, so 0700 becomes 0701:
    // others may pass through but not list.
    if ((st.st_mode & S_IXOTH) == 0)
      chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

class ResultDiscardTest : public ::testing::Test {
 protected:
  ResultDiscardTest() {
    // Searchable by everyone, so an unprivileged child can reach the files.
    fs::permissions(dir_.path(), fs::perms(0755));
    OpenAncestorsForDiscard(dir_.path());
    std::ofstream(file_) << "content\n";
  }

  // Runs the checks as an unprivileged user when this one is root (root
  // passes W_OK everywhere); the exit code is the reason + 10, or 0.
  static int ReasonInChild(const std::function<void()>& check) {
    // A separate process is needed because dropping root cannot be undone, and the later tests
    // still need the rights they started with.
    const pid_t pid = fork();
    if (pid == 0) {
      // The group has to change first: once the user id is dropped, the process may no longer
      // change its group. Exit code 90 marks a failed drop.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(90);
      }
      try {
        const auto reason = DiscardReasonOf(check);
        // Adding 10 keeps kUnknown, which is 0, apart from a pass. _exit skips destructors, so the
        // child does not delete the directory the parent is still using.
        _exit(reason ? 10 + static_cast<int>(*reason) : 0);
      } catch (...) {
        _exit(97);  // never let the child go on running other tests
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit normally, for instance one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

  // Declared before file_, whose initialiser reads it.
  base::AutoDeleteDir dir_ =
      base::AutoDeleteDir::Create("discard-test", fs::temp_directory_path());
  fs::path file_ = dir_.path() / "a.txt";
};

TEST_F(ResultDiscardTest, MissingFilesAreNotFoundForEveryCheck) {
  // The link itself exists, but the checks follow links, so its absent target decides.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  const fs::path cases[] = {
      dir_.path() / "deleted",
      file_ / "child",  // a parent component that is a regular file
      dir_.path() / "dangling",
  };
  const auto now = fs::file_time_type::clock::now();
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetDiscardReason(path), DiscardReason::kNotFound);
    EXPECT_EQ(DiscardReasonOf([&] { ThrowIfDiscarded(path); }),
              DiscardReason::kNotFound);
    EXPECT_EQ(DiscardReasonOf([&] { ThrowIfModifiedSince(path, now); }),
              DiscardReason::kNotFound);
    EXPECT_EQ(DiscardReasonOf([&] { SizeIfNotModifiedSince(path, now); }),
              DiscardReason::kNotFound);
    EXPECT_EQ(DiscardReasonOf([&] { ThrowIfNotWritable(path); }),
              DiscardReason::kNotFound);
  }
}

TEST_F(ResultDiscardTest, MessageNamesPathAndReason) {
  const fs::path path = dir_.path() / "deleted";
  try {
    ThrowIfDiscarded(path);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(std::string(e.what()), "Lint result discarded: path=" +
                                         path.string() + " reason=kNotFound");
    EXPECT_EQ(e.path(), path.string());
  }
  // The enumeration has a fixed underlying type, so casting 9 is valid; it has no name and leaves
  // the reason blank.
  EXPECT_EQ(std::string(DiscardError("p", DiscardReason(9)).what()),
            "Lint result discarded: path=p reason=");
}

TEST_F(ResultDiscardTest, ExistingEntriesPass) {
  EXPECT_EQ(GetDiscardReason(file_), std::nullopt);
  EXPECT_EQ(GetDiscardReason(dir_.path()), std::nullopt);
  EXPECT_NO_THROW(ThrowIfDiscarded(dir_.path()));
  EXPECT_NO_THROW(ThrowIfNotWritable(file_));
}

TEST_F(ResultDiscardTest, ModifiedAfterTheTime) {
  const auto written = fs::last_write_time(file_);
  // One tick of the file clock, the smallest step that makes the file count as written later.
  const auto before = written - fs::file_time_type::duration(1);
  EXPECT_EQ(DiscardReasonOf([&] { ThrowIfModifiedSince(file_, written); }),
            std::nullopt);
  EXPECT_EQ(DiscardReasonOf([&] { ThrowIfModifiedSince(file_, before); }),
            DiscardReason::kModified);
  // To the nanosecond as the standard library reads the time.
  EXPECT_EQ(SizeIfNotModifiedSince(file_, written), 8u);
  EXPECT_EQ(DiscardReasonOf([&] { SizeIfNotModifiedSince(file_, before); }),
            DiscardReason::kModified);
}

TEST_F(ResultDiscardTest, OnlyARegularFileHasASizeForFixes) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Taken after both entries exist, so neither counts as modified and the failure must come from
  // the file type.
  const auto now = fs::file_time_type::clock::now();
  for (const fs::path& path : {dir_.path(), fifo}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(std::ignore = fs::file_size(path), fs::filesystem_error);
    EXPECT_THROW(SizeIfNotModifiedSince(path, now), fs::filesystem_error);
  }
}

TEST_F(ResultDiscardTest, ReadOnlyFileFailsOnlyTheWritableCheck) {
  fs::permissions(file_, fs::perms(0444));
  const auto written = fs::last_write_time(file_);
  EXPECT_EQ(ReasonInChild([&] { ThrowIfDiscarded(file_); }), 0);
  EXPECT_EQ(ReasonInChild([&] { ThrowIfModifiedSince(file_, written); }), 0);
  // kReadOnly is 3, so the expected exit code is 13.
  EXPECT_EQ(ReasonInChild([&] { ThrowIfNotWritable(file_); }),
            10 + static_cast<int>(DiscardReason::kReadOnly));
  // Write permission for everyone is needed, as the child of a root run is neither owner nor in
  // the group.
  fs::permissions(file_, fs::perms(0666));
  EXPECT_EQ(ReasonInChild([&] { ThrowIfNotWritable(file_); }), 0);
}

TEST_F(ResultDiscardTest, UnsearchableDirectoryIsAnErrorNotADiscard) {
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms(0));
  const int status = ReasonInChild([&] {
    try {
      GetDiscardReason(locked / "a.txt");
    } catch (const fs::filesystem_error&) {
      // Exits with 1, a code ReasonInChild does not use itself. If the query returned normally,
      // even with a reason, the child would exit with 0.
      _exit(1);
    }
  });
  // Restored before the expectation, so that the temporary directory can be removed whatever the
  // outcome.
  fs::permissions(locked, fs::perms(0700));
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace torvy::cli::lint
