/*
 * Checks the root search, the cache key, the link names and the preparation of the working area on
 * a real file system, inside scratch directories. The tests of TryPreparePaths pass the cache root
 * and the kind of build themselves, so the expected paths can be computed from the same values.
 * The PrepareTorvyspace tests go through the environment instead, because that function looks the
 * cache root up itself. Two tests fork: one to run without root's rights, one to let several
 * processes prepare the same repository at once.
 */
#include "torvy/cli/context/working_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using base::ReleaseType;
using ::testing::HasSubstr;
using testing::ScratchDir;

// Every LinkedDir, in the order of the enum. One test pairs it by index with an array of five stat
// results, so a new enumerator has to be added here and that size and its loop bounds raised too.
constexpr LinkedDir kAllLinked[] = {
    LinkedDir::kOut, LinkedDir::kLogs, LinkedDir::kActions,
    LinkedDir::kNotifications, LinkedDir::kTools};

// Makes the parent directories first, because a stream creates the file but no directory. The
// stream is a temporary, so the text is flushed and the file closed when the statement ends.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Whether no directory from `dir` up to "/" holds a root marker, so that a
// search from `dir` can find nothing.
bool NoMarkerAbove(fs::path dir) {
  for (;; dir = dir.parent_path()) {
    // With an error code, a directory that cannot be examined counts as holding no marker instead
    // of throwing.
    std::error_code error;
    if (fs::exists(dir / ".git", error) || fs::exists(dir / ".torvy", error)) {
      return false;
    }
    // The file-system root is its own parent, which ends the loop: "/a/b" is tried as "/a/b", "/a"
    // and "/".
    if (dir == dir.parent_path()) return true;
  }
}

// Gives each test an existing, empty repository and the path of a cache root beside it. The cache
// root is only named, not created, so a test can see what preparation creates or put something
// else in its place.
class WorkingAreaTest : public ::testing::Test {
 protected:
  WorkingAreaTest()
      : repo_(scratch_.path() / "repo"),
        cache_root_(scratch_.path() / "cache") {
    fs::create_directories(repo_);
  }

  // The cache directory expected for `root`, as in "cache/repos/<32 hex digits>". The key depends
  // on the spelling, so `root` must be written just as it is passed to TryPreparePaths().
  fs::path CacheOf(const fs::path& root,
                   ReleaseType release = ReleaseType::kProd) const {
    return cache_root_ / ReposFolderName(release) / RepoCacheKey(root);
  }
  // Only builds the path; whether a link, another entry or nothing is there is for the test to
  // check.
  fs::path Link(LinkedDir dir, ReleaseType release = ReleaseType::kProd) const {
    return repo_ / ".torvy" / LinkName(dir, release);
  }

  // Must stay declared before the two paths: members are initialised in this order, and both are
  // built from scratch_.path().
  ScratchDir scratch_;
  fs::path repo_;
  fs::path cache_root_;
};

// All cases share one scratch directory, so each keeps to a top folder of its own, "a" to "e";
// otherwise a marker made for one case could be found by another.
TEST_F(WorkingAreaTest, DetectsTheNearestRoot) {
  struct {
    std::string name;
    std::vector<std::string> dirs;   // below the scratch directory
    std::vector<std::string> files;  // below the scratch directory
    std::string start;
    std::string root;
    RepoKind kind;
  } cases[] = {
      {"git directory above",
       {"a/.git", "a/sub/deeper"},
       {},
       "a/sub/deeper",
       "a",
       RepoKind::kGit},
      {"both markers: git wins",
       {"b/.git", "b/.torvy"},
       {},
       "b",
       "b",
       RepoKind::kGit},
      {"nearer torvy wins",
       {"c/.git", "c/sub/.torvy", "c/sub/x"},
       {},
       "c/sub/x",
       "c/sub",
       RepoKind::kTorvy},
      {"git file of a worktree",
       {"d/sub"},
       {"d/.git"},
       "d/sub",
       "d",
       RepoKind::kGit},
      {"torvy file", {"e/sub"}, {"e/.torvy"}, "e/sub", "e", RepoKind::kTorvy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& dir : c.dirs)
      fs::create_directories(scratch_.path() / dir);
    for (const auto& file : c.files) WriteFile(scratch_.path() / file, "x");
    // For "nearer torvy wins" the search finds nothing in c/sub/x and stops at c/sub, before it
    // sees the ".git" in c. The spelling is compared through native() because path equality goes
    // element by element and would let a doubled separator pass.
    RepoTarget target = DetectRepoTarget(scratch_.path() / c.start);
    // Spelt as a leading part of the start directory.
    EXPECT_EQ(target.root.native(), (scratch_.path() / c.root).native());
    EXPECT_EQ(target.kind, c.kind);
  }
}

TEST_F(WorkingAreaTest, NoMarkerGivesTheStartDirectory) {
  // The scratch directory may itself lie below somebody's repository, and then the search rightly
  // finds that one.
  if (!NoMarkerAbove(repo_)) GTEST_SKIP() << "a marker lies above " << repo_;
  RepoTarget target = DetectRepoTarget(repo_);
  EXPECT_EQ(target.root, repo_);
  EXPECT_EQ(target.kind, RepoKind::kNone);
}

TEST(RepoCacheKeyTest, IsTheShortBlake3OfTheTextAsSpelt) {
  // BLAKE3("abc"), first 16 bytes.
  EXPECT_EQ(RepoCacheKey("abc"), "6437b3ac38465133ffb63b75273a8db5");
  EXPECT_EQ(RepoCacheKey("/home/u/repo"), RepoCacheKey("/home/u/repo"));
  // A trailing slash or a "/./" leads to the same directory, but the hashed text differs and so
  // does the key. Callers must therefore spell a root the same way each time to reach the same
  // cache.
  EXPECT_NE(RepoCacheKey("/home/u/repo"), RepoCacheKey("/home/u/repo/"));
  EXPECT_NE(RepoCacheKey("/home/u/repo"), RepoCacheKey("/home/u/./repo"));
  // regex_match has to cover the whole string, so this also proves the length: 16 bytes at two
  // digits each.
  EXPECT_TRUE(std::regex_match(RepoCacheKey("/home/u/repo"),
                               std::regex("[0-9a-f]{32}")));
}

// The directory in the cache keeps its plain name in each build; only the link and the folder of
// caches change. kTest and kStaging are checked to count as released builds, not as development
// ones.
TEST(NamesTest, DevelopmentBuildsUseTheirOwnNames) {
  struct {
    LinkedDir dir;
    std::string_view released;
    std::string_view dev;
  } cases[] = {
      {LinkedDir::kOut, "out", "dev-out"},
      {LinkedDir::kLogs, "logs", "dev-logs"},
      {LinkedDir::kActions, "actions", "dev-actions"},
      {LinkedDir::kNotifications, "notifications", "dev-notifications"},
      {LinkedDir::kTools, "tools", "dev-tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.released);
    EXPECT_EQ(CacheDirName(c.dir), c.released);
    EXPECT_EQ(LinkName(c.dir, ReleaseType::kProd), c.released);
    EXPECT_EQ(LinkName(c.dir, ReleaseType::kTest), c.released);
    EXPECT_EQ(LinkName(c.dir, ReleaseType::kDev), c.dev);
  }
  EXPECT_EQ(ReposFolderName(ReleaseType::kStaging), "repos");
  EXPECT_EQ(ReposFolderName(ReleaseType::kDev), "repos-dev");
}

TEST_F(WorkingAreaTest, GitRepositoryWithoutSettingsGetsNoLinks) {
  fs::create_directory(repo_ / ".git");
  auto paths = TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
  ASSERT_NE(paths, nullptr);
  const fs::path cache = CacheOf(repo_);
  for (const char* dir : {"out", "actions", "notifications", "tools"}) {
    EXPECT_TRUE(fs::is_directory(cache / dir)) << dir;
  }
  // Only named: the logs directory is made by whoever writes a log.
  EXPECT_FALSE(fs::exists(cache / "logs"));
  // Preparation must not bring ".torvy" into being as a side effect. The settings paths below
  // still point into it, so a path in Paths is no promise that the entry exists.
  EXPECT_FALSE(fs::exists(repo_ / ".torvy"));

  EXPECT_EQ(paths->repo_root, repo_);
  EXPECT_EQ(paths->settings_dir, repo_ / ".torvy");
  EXPECT_EQ(paths->repo_cache_dir, cache);
  EXPECT_EQ(paths->logs_dir, cache / "logs");
  EXPECT_EQ(paths->tools_dir, cache / "tools");
  EXPECT_EQ(paths->out_dir, cache / "out");
  EXPECT_EQ(paths->results_dir, cache / "results");
  EXPECT_EQ(paths->prompts_dir, cache / "prompts");
  EXPECT_EQ(paths->configs_dir, repo_ / ".torvy" / "configs");
  EXPECT_EQ(paths->config_dir, repo_ / ".torvy" / "config");
  EXPECT_EQ(paths->server_lock_file, cache / "server.lock");
  EXPECT_EQ(paths->server_pid_file, cache / "server.pid");
  EXPECT_EQ(paths->connect_lock_file, cache / "connect.lock");
  EXPECT_EQ(paths->server_socket_file, cache / "server.socket");
  EXPECT_EQ(paths->server_port_file, cache / "server.port");
  EXPECT_EQ(paths->server_port_lock_file, cache / "server.port.lock");
  EXPECT_EQ(paths->server_token_file, cache / "server.token");
  EXPECT_FALSE(paths->temp_dir.empty());
  // Without links the run reaches these in the cache.
  EXPECT_EQ(paths->repo_out_dir, cache / "out");
  EXPECT_EQ(paths->actions_dir, cache / "actions");
  EXPECT_EQ(paths->notifications_dir, cache / "notifications");
  // This includes kLogs, whose directory was not created: resolving gives the place to use,
  // whether or not it exists yet.
  for (LinkedDir dir : kAllLinked) {
    EXPECT_EQ(ResolveLinkedDir(*paths, dir, ReleaseType::kProd),
              cache / CacheDirName(dir));
  }
}

TEST_F(WorkingAreaTest, SettingsDirectoryGetsLinksAndASecondRunKeepsThem) {
  fs::create_directory(repo_ / ".torvy");
  auto paths = TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
  ASSERT_NE(paths, nullptr);
  const fs::path cache = CacheOf(repo_);
  // Holds the state of the links themselves after the first run, to tell a kept link from one that
  // was removed and made again with the same target.
  struct stat before[5];
  for (size_t i = 0; i < 5; ++i) {
    LinkedDir dir = kAllLinked[i];
    SCOPED_TRACE(CacheDirName(dir));
    ASSERT_TRUE(fs::is_symlink(Link(dir)));
    EXPECT_EQ(fs::read_symlink(Link(dir)), cache / CacheDirName(dir));
    // The logs directory is not among those that preparation creates, so its link may lead to
    // nothing yet; the link must be chosen all the same.
    EXPECT_EQ(ResolveLinkedDir(*paths, dir, ReleaseType::kProd), Link(dir));
    ASSERT_EQ(lstat(Link(dir).c_str(), &before[i]), 0);
  }
  EXPECT_EQ(paths->tools_dir, cache / "tools");  // never the link
  // out_dir and repo_out_dir reach one directory by two routes: the first names the cache, the
  // second goes through the link when there is one.
  EXPECT_EQ(paths->out_dir, cache / "out");
  EXPECT_EQ(paths->repo_out_dir, Link(LinkedDir::kOut));
  EXPECT_EQ(paths->actions_dir, Link(LinkedDir::kActions));
  EXPECT_EQ(paths->notifications_dir, Link(LinkedDir::kNotifications));

  // Capturing starts after the first run, so the log holds the second run's warnings alone.
  // Finding its own links in place must be silent.
  base::LogCapture log;
  ASSERT_NE(TryPreparePaths(repo_, cache_root_, ReleaseType::kProd), nullptr);
  EXPECT_THAT(testing::Warnings(log.text()), ::testing::IsEmpty());
  for (size_t i = 0; i < 5; ++i) {
    struct stat after;
    // lstat() reads the link; stat() would follow it and compare the cache directory's inode,
    // which stays the same even if the link is replaced.
    ASSERT_EQ(lstat(Link(kAllLinked[i]).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before[i].st_ino) << "link was replaced";
  }
}

TEST_F(WorkingAreaTest, DevelopmentBuildLeavesReleasedLinksAlone) {
  fs::create_directory(repo_ / ".torvy");
  // The released build goes first, so that its links are already there to be disturbed. Afterwards
  // ".torvy" holds both sets, for example "out" into "repos" and "dev-out" into "repos-dev", under
  // the same key.
  ASSERT_NE(TryPreparePaths(repo_, cache_root_, ReleaseType::kProd), nullptr);
  auto dev = TryPreparePaths(repo_, cache_root_, ReleaseType::kDev);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->repo_cache_dir, CacheOf(repo_, ReleaseType::kDev));
  EXPECT_EQ(dev->repo_cache_dir.parent_path().filename(), "repos-dev");
  for (LinkedDir dir : kAllLinked) {
    SCOPED_TRACE(CacheDirName(dir));
    EXPECT_EQ(fs::read_symlink(Link(dir, ReleaseType::kDev)),
              CacheOf(repo_, ReleaseType::kDev) / CacheDirName(dir));
    EXPECT_EQ(fs::read_symlink(Link(dir)), CacheOf(repo_) / CacheDirName(dir));
  }
}

// Regression: a real directory where a link belongs used to be deleted with
// everything in it.
TEST_F(WorkingAreaTest, RealDirectoryWithContentIsKeptAndTheCacheUsed) {
  for (LinkedDir dir : kAllLinked) {
    SCOPED_TRACE(CacheDirName(dir));
    // A new repository for each directory, so that just one name is blocked at a time and exactly
    // one warning can be expected.
    ScratchDir scratch;
    const fs::path repo = scratch.path() / "repo";
    // CacheDirName() serves as the link's name here because the two are equal in a released build.
    const fs::path own = repo / ".torvy" / CacheDirName(dir);
    WriteFile(own / "mine.txt", "keep me");

    base::LogCapture log;
    auto paths =
        TryPreparePaths(repo, scratch.path() / "cache", ReleaseType::kProd);
    ASSERT_NE(paths, nullptr);
    EXPECT_FALSE(fs::is_symlink(own));
    std::ifstream in(own / "mine.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep me");
    auto warnings = testing::Warnings(log.text());
    // One warning, and it must name the blocked path, so that the user can tell which entry is in
    // the way.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(own.string()));
    EXPECT_EQ(ResolveLinkedDir(*paths, dir, ReleaseType::kProd),
              paths->repo_cache_dir / CacheDirName(dir));
    // The other links are made all the same.
    for (LinkedDir other : kAllLinked) {
      if (other == dir) continue;
      EXPECT_TRUE(fs::is_symlink(repo / ".torvy" / CacheDirName(other)));
    }
  }
}

// Only links into a repository cache are the program's; a committed link,
// an empty directory or a file is never removed nor followed.
TEST_F(WorkingAreaTest, OnlyLinksIntoACacheAreReplaced) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  WriteFile(elsewhere / "theirs.txt", "untouched");
  // Has the form of a repository cache, "repos/<32 hex digits>/tools", but under another cache
  // root, and it is never created. The link to it must be replaced although its target does not
  // exist.
  const fs::path old_cache =
      scratch_.path() / "old" / "repos" / std::string(32, 'a') / "tools";
  // Being empty matters: a plain remove would succeed on it, where a directory with content would
  // make it fail.
  fs::create_directories(repo_ / ".torvy" / "actions");  // empty
  fs::create_directory_symlink(old_cache, Link(LinkedDir::kTools));
  fs::create_directory_symlink(elsewhere, Link(LinkedDir::kOut));
  // A relative target is resolved from the directory that holds the link, so from repo/.torvy this
  // reaches the same `elsewhere` as the absolute link above.
  fs::create_directory_symlink("../../elsewhere", Link(LinkedDir::kLogs));
  // The folder and the key look right, but the last part is "x" and not the name of a linked
  // directory, so this link has to be kept.
  fs::create_symlink(scratch_.path() / "repos" / std::string(32, 'b') / "x",
                     Link(LinkedDir::kNotifications));

  base::LogCapture log;
  auto paths = TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(fs::read_symlink(Link(LinkedDir::kTools)),
            CacheOf(repo_) / "tools");
  // symlink_status() does not follow links, so a link to a directory put in its place would fail
  // here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(Link(LinkedDir::kActions))));
  EXPECT_EQ(fs::read_symlink(Link(LinkedDir::kOut)), elsewhere);
  EXPECT_EQ(fs::read_symlink(Link(LinkedDir::kLogs)), "../../elsewhere");
  EXPECT_EQ(fs::read_symlink(Link(LinkedDir::kNotifications)),
            scratch_.path() / "repos" / std::string(32, 'b') / "x");
  // One warning for each entry that was kept: actions, out, logs and notifications. Replacing the
  // old tools link is normal work and is not reported.
  EXPECT_EQ(testing::Warnings(log.text()).size(), 4u) << log.text();
  for (LinkedDir dir : {LinkedDir::kActions, LinkedDir::kOut, LinkedDir::kLogs,
                        LinkedDir::kNotifications}) {
    SCOPED_TRACE(CacheDirName(dir));
    EXPECT_EQ(ResolveLinkedDir(*paths, dir, ReleaseType::kProd),
              CacheOf(repo_) / CacheDirName(dir));
  }
  // Must agree with ResolveLinkedDir(): through the kept link, output would land in `elsewhere`.
  EXPECT_EQ(paths->repo_out_dir, CacheOf(repo_) / "out");
  // Nothing was written through the foreign links.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere),
                          fs::directory_iterator()),
            1);
}

TEST_F(WorkingAreaTest, SettingsLinkLeavingTheRepositoryIsRefused) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  // Resolved from the repository, "../outside" is the directory beside it. TryPreparePaths() must
  // throw before it makes a link, which the emptiness check further down confirms.
  fs::create_directory_symlink("../outside", repo_ / ".torvy");
  try {
    TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
    FAIL() << "a .torvy link leaving the repository was followed";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(), HasSubstr("outside the repository"));
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // One that stays inside is followed.
  fs::remove(repo_ / ".torvy");
  fs::create_directories(repo_ / "settings");
  fs::create_directory_symlink("settings", repo_ / ".torvy");
  ASSERT_NE(TryPreparePaths(repo_, cache_root_, ReleaseType::kProd), nullptr);
  // Looked up through the real directory, which shows that the links were made where the inner
  // link leads.
  EXPECT_TRUE(fs::is_symlink(repo_ / "settings" / "out"));
}

TEST_F(WorkingAreaTest, UncreatableCacheIsAnErrorNamingTheDirectory) {
  // With a file where the cache root belongs, no directory can be made below it. The message is
  // expected to name the directory that was wanted, not the file that blocks it.
  WriteFile(cache_root_, "a file, not a directory");
  try {
    TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
    FAIL() << "no error";
  } catch (const config::CacheDirException& e) {
    EXPECT_THAT(e.what(), HasSubstr((CacheOf(repo_) / "out").string() +
                                    " cannot be created"));
    EXPECT_THAT(e.what(), HasSubstr("TORVY_CACHE"));
  }
}

TEST_F(WorkingAreaTest, CacheDirectoriesArePrivate) {
  ASSERT_NE(TryPreparePaths(repo_, cache_root_, ReleaseType::kProd), nullptr);
  // Climbs from "out" over the key and "repos" to the cache root, so each of the four levels that
  // preparation created is checked. It stops at the scratch directory, which was there before.
  for (fs::path dir = CacheOf(repo_) / "out"; dir != scratch_.path();
       dir = dir.parent_path()) {
    SCOPED_TRACE(dir.string());
    // The mask leaves just the nine read, write and search bits; a set-group-ID bit inherited from
    // the parent directory must not fail the test.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
              fs::perms::owner_all);
  }
}

// Runs `body` in a child process, as an unprivileged user when this one is
// root (root ignores permission bits), and returns its exit status.
template <typename Body>
int RunInChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once the user ID is given up, the process may no longer
    // change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(90);
    }
    // _exit() ends the child here, without the exit handlers and static destructors inherited from
    // the test program and without returning into the test.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 99 stands for a child that did not exit by itself, for instance after a signal, and 90 above
  // for rights that could not be dropped. A body should return neither; the one below uses 0 to 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(WorkingAreaTest, ReadOnlySettingsDirectoryFallsBackToTheCache) {
  fs::create_directory(repo_ / ".torvy");
  // Made before the fork and handed over when the child will change its user, so that creating the
  // cache works and only ".torvy" refuses writes.
  fs::create_directory(cache_root_);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(cache_root_.c_str(), 65534, 65534), 0);
  }
  // Reading and searching stay allowed, so ".torvy" can be examined and counts as a directory;
  // creating an entry in it is what fails.
  fs::permissions(repo_ / ".torvy", fs::perms(0555));

  // Only the exit status comes back from the child. A failed expectation would be recorded in the
  // child's copy of memory and lost, so each outcome has its own number.
  int status = RunInChild([&] {
    base::LogCapture log;
    auto paths = TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
    if (paths == nullptr) return 1;
    if (testing::Warnings(log.text()).size() != 5) return 2;
    for (LinkedDir dir : kAllLinked) {
      if (ResolveLinkedDir(*paths, dir, ReleaseType::kProd) !=
          paths->repo_cache_dir / CacheDirName(dir)) {
        return 3;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: no paths, 2: not one warning per link, "
                          "3: a link path was used";
  for (LinkedDir dir : kAllLinked) EXPECT_FALSE(fs::exists(Link(dir)));
}

TEST_F(WorkingAreaTest, ConcurrentPreparationsAgree) {
  fs::create_directory(repo_ / ".torvy");
  constexpr int kProcesses = 8;
  constexpr int kRounds = 20;
  // The starting gate: nothing is ever written to the pipe, and read() returns at end of file once
  // no process holds the write end any more.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child inherits a copy of the write end. One that kept it open would wait for itself
      // and hold up the others too.
      close(go[1]);
      char byte;
      // Start together, when the parent closes the pipe.
      std::ignore = read(go[0], &byte, 1);
      // Links are mostly created in the first round; the later ones check that links made by
      // another process are accepted and stay usable.
      for (int round = 0; round < kRounds; ++round) {
        auto paths = TryPreparePaths(repo_, cache_root_, ReleaseType::kProd);
        if (paths == nullptr) _exit(1);
        // Whatever the race, the directory given out must be usable.
        if (!fs::is_directory(
                ResolveLinkedDir(*paths, LinkedDir::kOut, ReleaseType::kProd)))
          _exit(2);
      }
      // Without this the child would carry on with the loop and fork children of its own.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The processes all compute the same targets, so the outcome must not depend on which of them
  // made a link.
  for (LinkedDir dir : kAllLinked) {
    EXPECT_EQ(fs::read_symlink(Link(dir)), CacheOf(repo_) / CacheDirName(dir));
  }
}

class PrepareTorvyspaceTest : public WorkingAreaTest {
 protected:
  // PrepareTorvyspace() takes no cache root as an argument, so the fixture's own is passed in
  // through the environment.
  PrepareTorvyspaceTest() { env_.Set("TORVY_CACHE", cache_root_.string()); }
  testing::EnvOverride env_;
};

TEST_F(PrepareTorvyspaceTest, SearchesFromTheStartDirectory) {
  fs::create_directories(repo_ / ".git");
  fs::create_directories(repo_ / "src" / "lib");
  Torvyspace space = PrepareTorvyspace({.start_dir = repo_ / "src" / "lib",
                                        .mode = RunMode::kDaemon,
                                        .kind = RepoKind::kNone});
  EXPECT_EQ(space.kind, RepoKind::kGit);
  EXPECT_EQ(space.mode, RunMode::kDaemon);
  ASSERT_NE(space.paths, nullptr);
  EXPECT_EQ(space.paths->repo_root, repo_);
  // Goes up past the key and the folder of caches without naming the folder, because "repos" or
  // "repos-dev" depends on the build that runs the test.
  EXPECT_EQ(space.paths->repo_cache_dir.parent_path().parent_path(),
            cache_root_);
}

// The repository is empty, so a search would give kNone or some root further up. The given kind
// must come back unchanged and the cache must be created all the same.
TEST_F(PrepareTorvyspaceTest, GivenKindNeedsNoMarker) {
  Torvyspace space = PrepareTorvyspace(
      {.start_dir = repo_, .mode = RunMode::kClient, .kind = RepoKind::kTorvy});
  EXPECT_EQ(space.kind, RepoKind::kTorvy);
  ASSERT_NE(space.paths, nullptr);
  EXPECT_EQ(space.paths->repo_root, repo_);
  EXPECT_TRUE(fs::is_directory(space.paths->repo_cache_dir / "out"));
}

TEST_F(PrepareTorvyspaceTest, NoRootCreatesNothingAndNeedsNoCacheRoot) {
  if (!NoMarkerAbove(repo_)) GTEST_SKIP() << "a marker lies above " << repo_;
  for (const char* name :
       {"TORVY_CACHE", "XDG_CACHE_HOME", "HOME", "TEST_TMPDIR"}) {
    // With all of these unset, looking up the cache root throws, as the next test shows. Getting a
    // result here therefore proves that the lookup was skipped.
    env_.Set(name, std::nullopt);
  }
  Torvyspace space = PrepareTorvyspace({.start_dir = repo_});
  EXPECT_EQ(space.kind, RepoKind::kNone);
  EXPECT_EQ(space.paths, nullptr);
  EXPECT_FALSE(fs::exists(cache_root_));
}

TEST_F(PrepareTorvyspaceTest, MissingCacheRootSettingPassesThrough) {
  // The counterpart of the test above: the environment is the same, but now a root is found, so
  // the lookup takes place and its exception must reach the caller.
  fs::create_directories(repo_ / ".git");
  for (const char* name :
       {"TORVY_CACHE", "XDG_CACHE_HOME", "HOME", "TEST_TMPDIR"}) {
    env_.Set(name, std::nullopt);
  }
  EXPECT_THROW(PrepareTorvyspace({.start_dir = repo_}), base::UserException);
}

}  // namespace
}  // namespace torvy::cli::context
