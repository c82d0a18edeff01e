// The watcher on real inotify over temporary git repositories, driven step
// by step (Drain) without its thread, so every report is deterministic.
#include "torvy/cli/lint/monitor/linux_monitor_impl.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Every report as "kind relative-path" ("." for the root).
class WatchRecorder : public MonitorCallbacks {
 public:
  explicit WatchRecorder(std::string root) : root_(std::move(root)) {}

  void OnDirectoryChanged(const std::string& path) override {
    Add("dir", path);
  }
  void OnFileChanged(const std::string& path) override { Add("file", path); }
  // The deletion handlers record a non-fatal failure, so a stray call fails the running test but
  // lets it go on.
  void HandleFileDeletion(const std::string&) override {
    ADD_FAILURE() << "the watcher processes no deletion";
  }
  void HandleDirectoryDeletion(const std::string&) override {
    ADD_FAILURE() << "the watcher processes no deletion";
  }
  // Removing one watched directory can yield both kinds: "deleted a/b" from the parent's watch and
  // "dir-deleted a/b" from the directory's own.
  void OnFileDeleted(const std::string& path) override { Add("deleted", path); }
  void OnDirectoryDeleted(const std::string& path) override {
    Add("dir-deleted", path);
  }

  // The reports since the last call, each once.
  std::set<std::string> Take() {
    // The set folds repeats together. Writing a new file raises a create and a modify event, so
    // "file a/new.sh" may be reported twice; tests comparing this set don't depend on how many
    // events the kernel delivered.
    std::set<std::string> out(reports_.begin(), reports_.end());
    reports_.clear();
    return out;
  }
  // Unlike Take(), this keeps order and repeats and clears nothing. It is a reference into the
  // recorder, so a later report or Take() changes what the caller sees.
  const std::vector<std::string>& reports() const { return reports_; }

 private:
  // The relative path is computed from the text alone, without touching the disk, so it also works
  // for paths that are already deleted. With root "/t/r", a change to "/t/r/a/b" is stored as "dir
  // a/b", and one to the root itself as "dir .".
  void Add(const char* kind, const std::string& path) {
    std::string relative = fs::path(path).lexically_relative(root_).string();
    reports_.push_back(std::string(kind) + " " + relative);
  }

  std::string root_;
  std::vector<std::string> reports_;
};

// Fixture with one committed repository and a recorder. Tests either call Watch() for a watcher
// that has already settled, or Unwatched() when they need to see or control how watching begins.
class WatcherTest : public ::testing::Test {
 protected:
  // The commit gives the repository a HEAD, which the status tests need: they go through
  // GetHeadCommit() and its tree.
  WatcherTest() {
    repo_.Write("README.md", "hello\n");
    repo_.CommitAll("first");
  }

  // Builds the fixture's watcher and brings it to rest without a thread. The app is null, so
  // unless a test supplies its own track_event hook, telemetry names are collected in events_. The
  // start is recorded too: tests that want just later reports call recorder_.Take() first. Calling
  // this again replaces the previous watcher and source control.
  LinuxMonitorImpl& Watch(WatcherHooks hooks = {}) {
    if (!hooks.track_event) {
      hooks.track_event = [this](std::string_view name) {
        events_.emplace_back(name);
      };
    }
    source_control_ =
        std::make_shared<source_control::GitSourceControl>(repo_.root());
    watcher_ = std::make_unique<LinuxMonitorImpl>(nullptr, source_control_,
                                                  &recorder_, std::move(hooks));
    // EXPECT, not ASSERT: the ASSERT macros return without a value and so cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(watcher_->WatchRoot());
    watcher_->Drain();
    return *watcher_;
  }

  // A watcher on the repository as it is now that watches nothing yet.
  std::unique_ptr<LinuxMonitorImpl> Unwatched() {
    // Replaces the fixture's source control but leaves watcher_ unset, so Watched() must not be
    // used with this watcher. The caller owns the result and decides when to call Start() or
    // WatchRoot().
    source_control_ =
        std::make_shared<source_control::GitSourceControl>(repo_.root());
    return std::make_unique<LinuxMonitorImpl>(
        nullptr, source_control_, &recorder_,
        WatcherHooks{.track_event = [](std::string_view) {}});
  }

  // The watched directories relative to the root.
  std::vector<std::string> Watched() const {
    // WatchedPaths() is sorted, and stripping the shared root prefix keeps that order, so tests
    // can compare with a fixed list that starts with ".".
    std::vector<std::string> out;
    for (const std::string& path : watcher_->WatchedPaths()) {
      out.push_back(fs::path(path).lexically_relative(root()).string());
    }
    return out;
  }

  fs::path root() const { return repo_.path(); }
  // Creates missing parents and accepts directories that already exist, which lets a test repeat
  // the same call in a loop.
  void Mkdir(const std::string& relative) const {
    fs::create_directories(root() / relative);
  }

  // Members are destroyed in reverse order, so watcher_ goes first, while the recorder, the event
  // list and the repository it refers to still exist. Keep it last.
  source_control::testing::TempRepo repo_;
  WatchRecorder recorder_{repo_.root()};
  std::vector<std::string> events_;
  std::shared_ptr<source_control::GitSourceControl> source_control_;
  std::unique_ptr<LinuxMonitorImpl> watcher_;
};

TEST_F(WatcherTest, WatchesEveryDirectoryButIgnoredOnesAndGitsInternals) {
  repo_.Write(".gitignore", "build/\n");
  Mkdir("src/lib/deep");
  Mkdir("build/sub");
  // Made explicitly, so the list below holds whether or not git init creates this directory.
  Mkdir(".git/info");
  Watch();
  // Git's other directories, such as .git/objects, exist after the commit but must not appear, and
  // neither may build/sub, whose parent is ignored.
  EXPECT_THAT(Watched(), ElementsAreArray({".", ".git", ".git/info", "src",
                                           "src/lib", "src/lib/deep"}));
  // Watching starts with the root reported once; existing files are not.
  EXPECT_THAT(recorder_.reports(), ElementsAreArray({"dir ."}));
}

TEST_F(WatcherTest, ItsFirstScanCanBeAwaitedOnItsThread) {
  Mkdir("a/b/c");
  std::unique_ptr<LinuxMonitorImpl> made = Unwatched();
  LinuxMonitorImpl& watcher = *made;
  watcher.Start();
  // The 30 seconds are a ceiling, not a delay: the call returns as soon as the first scan is over.
  watcher.WaitForFirstScan(std::chrono::seconds(30));
  EXPECT_TRUE(watcher.QuietChangeCount().has_value());
  EXPECT_TRUE(watcher.WatchesAll({"", "a", "a/b", "a/b/c"}));
  watcher.Stop();
  // Watching ended: nothing is known any more, and nobody waits.
  watcher.WaitForFirstScan(std::chrono::seconds(30));
  EXPECT_EQ(watcher.QuietChangeCount(), std::nullopt);
}

// The watcher as the source control's watch, waiting for as long as it
// takes.
class PatientWatch : public source_control::WorkTreeWatch {
 public:
  // Keeps a bare reference. The source control shares ownership of this object, so a test must
  // detach it with SetWorkTreeWatch(nullptr) before the watcher goes away.
  explicit PatientWatch(LinuxMonitorImpl& watcher) : watcher_(watcher) {}
  // Passes nullopt through, so the source control learns when the tree is not known to be quiet.
  std::optional<uint64_t> ChangeCount() override {
    return watcher_.QuietChangeCount();
  }
  bool Watches(const std::vector<std::string>& directories) override {
    return watcher_.WatchesAll(directories);
  }
  void AwaitFirstScan() override {
    watcher_.WaitForFirstScan(std::chrono::seconds(60));
  }

 private:
  LinuxMonitorImpl& watcher_;
};

// The watcher started as the source control's watch, and the untracked
// files of a status of the whole tree taken at once; `kept` is how many
// statuses the source control keeps afterwards.
struct WatchedStatus {
  source_control::PathSet untracked;
  size_t kept = 0;
};
WatchedStatus StatusAsWatchingBegins(
    source_control::GitSourceControl& source_control,
    LinuxMonitorImpl& watcher) {
  // The watch is installed before the thread starts and the status is requested right after, so
  // the status overlaps the first scan. Waiting here for the scan to finish would no longer
  // exercise the two sides using the source control at once.
  source_control.SetWorkTreeWatch(std::make_shared<PatientWatch>(watcher));
  watcher.Start();
  // The scan asks the source control what git ignores while the status
  // waits for it.
  WatchedStatus out;
  // Carries a pointer into `out`, which is how the untracked paths reach the caller.
  source_control::FileStatusSets sets;
  sets.untracked = &out.untracked;
  source_control.GetHeadCommit()->GetTree()->GetStatusFiles(
      {base::RelativePath("")}, {}, sets);
  // The watcher's thread is still running and uses the same source control, so the kept statuses
  // are counted under its mutex.
  std::lock_guard lock(source_control.mutex());
  out.kept = source_control.status_memo().size();
  return out;
}

TEST_F(WatcherTest, AStatusAsWatchingBeginsIsKept) {
  Mkdir("a/b");
  repo_.Write("a/b/c.txt", "c\n");
  std::unique_ptr<LinuxMonitorImpl> made = Unwatched();
  const WatchedStatus status = StatusAsWatchingBegins(*source_control_, *made);
  // README.md is committed, which leaves c.txt as the one untracked file.
  EXPECT_EQ(status.untracked,
            source_control::PathSet{base::RelativePath("a/b/c.txt")});
  EXPECT_EQ(status.kept, 1u);
  // Detached first: from here on the source control can no longer reach the watcher that is about
  // to stop and be destroyed.
  source_control_->SetWorkTreeWatch(nullptr);
  made->Stop();
}

// Git's status looks at a tracked file wherever it lies, so a status of the
// whole tree is kept only while its directory is watched too.
TEST_F(WatcherTest, WatchesIgnoredDirectoriesThatHoldTrackedFiles) {
  repo_.Write(".gitignore", "logs/\nbuild/\n");
  repo_.Write("logs/runs/.gitkeep", "");
  // Git refuses to add a path under an ignored directory unless forced with -f.
  repo_.Git({"add", "-f", "logs/runs/.gitkeep"});
  repo_.CommitAll("keep the log directory");
  // Neither tracked nor holding anything tracked, so it must stay unwatched even though its parent
  // "logs" is watched.
  Mkdir("logs/old");
  Mkdir("build/sub");
  std::unique_ptr<LinuxMonitorImpl> made = Unwatched();
  LinuxMonitorImpl& watcher = *made;
  // One kept status shows that the tracked file under logs/ did not prevent keeping it, which
  // requires its directory to be watched.
  EXPECT_EQ(StatusAsWatchingBegins(*source_control_, watcher).kept, 1u);
  EXPECT_TRUE(watcher.WatchesAll({"", "logs", "logs/runs"}));
  EXPECT_FALSE(watcher.WatchesAll({"logs/old"}));
  EXPECT_FALSE(watcher.WatchesAll({"build"}));
  source_control_->SetWorkTreeWatch(nullptr);
  watcher.Stop();
}

// One change to the tree, what the watcher reports for it, and what it
// watches afterwards.
struct TreeChange {
  std::string name;
  // Optional preparation, null when not needed. It runs before the watcher exists, so what it does
  // is never reported as a change.
  std::function<void(const fs::path& root, const fs::path& outside)> before;
  std::function<void(const fs::path& root, const fs::path& outside)> change;
  std::set<std::string> reports;
  // Sorted and relative to the root, with ".git/info" left out.
  std::vector<std::string> watched;
};

void WriteText(const fs::path& path, const std::string& text) {
  source_control::testing::WriteFile(path, text);
}

// The cases share one watcher and run in order, because some build on earlier ones: "moved in"
// brings back the file that "moved out" took away, and "a directory removed" deletes the one made
// just before.
TEST_F(WatcherTest, CountsEveryChangeOfTheTreeButGitsOwnLocksAndNamesItsFiles) {
  repo_.Write(".gitignore", "build/\n");
  repo_.Write("src/a.txt", "a\n");
  Mkdir("build");
  LinuxMonitorImpl& watcher = Watch();
  EXPECT_TRUE(watcher.WatchesAll({"", "src", ".git"}));
  // One unwatched directory is enough for false: "src" is watched, the ignored "build" is not.
  EXPECT_FALSE(watcher.WatchesAll({"src", "build"}));
  std::optional<uint64_t> last = watcher.QuietChangeCount();
  ASSERT_TRUE(last.has_value());

  // Beside the repository, so a rename to it leaves the watched tree.
  const fs::path outside = repo_.path().parent_path() / "moved-out.txt";
  using Files = std::optional<std::vector<std::string>>;
  const struct {
    const char* name;
    std::function<void()> change;
    bool counted;
    // What ChangedFiles() says of the change.
    Files files;
  } cases[] = {
      {"mode",
       [&] {
         // A change of mode reaches no callback, but it must still raise the count, since a status
         // can depend on it.
         fs::permissions(root() / "src/a.txt", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       true, Files({"src/a.txt"})},
      {"moved out", [&] { fs::rename(root() / "src/a.txt", outside); }, true,
       Files({"src/a.txt"})},
      {"moved in", [&] { fs::rename(outside, root() / "src/a.txt"); }, true,
       Files({"src/a.txt"})},
      {"written", [&] { WriteText(root() / "README.md", "changed\n"); }, true,
       Files({"README.md"})},
      {"two files",
       [&] {
         // The new file changes first, yet the expected list starts with README.md: the names come
         // back sorted. b.txt is also named once, although creating and filling it raises more
         // than one event.
         WriteText(root() / "src/b.txt", "b\n");
         fs::remove(root() / "README.md");
       },
       true, Files({"README.md", "src/b.txt"})},
      {"a directory made", [&] { Mkdir("src/new"); }, true, std::nullopt},
      {"a directory removed", [&] { fs::remove(root() / "src/new"); }, true,
       std::nullopt},
      {"git's lock",
       [&] {
         // .git itself is watched, so these events do arrive; the watcher must leave them out of
         // the count, or Git's own locking would look like a change to the tree.
         WriteText(root() / ".git/index.lock", "");
         fs::remove(root() / ".git/index.lock");
       },
       false, Files(std::vector<std::string>{})},
      {"ignored directory", [&] { WriteText(root() / "build/out.txt", "x"); },
       false, Files(std::vector<std::string>{})},
  };
  for (const auto& c : cases) {
    c.change();
    if (c.counted) {
      // Not read yet, so not known to be quiet.
      EXPECT_EQ(watcher.QuietChangeCount(), std::nullopt) << c.name;
    }
    // Reads and counts what the change queued. After this nothing waits, so the tree can be quiet
    // again.
    watcher.Drain();
    const std::optional<uint64_t> now = watcher.QuietChangeCount();
    ASSERT_TRUE(now.has_value()) << c.name;
    if (c.counted) {
      EXPECT_GT(*now, *last) << c.name;
    } else {
      EXPECT_EQ(*now, *last) << c.name;
    }
    // The range excludes `last` and includes `now`. For uncounted changes the two are equal, which
    // gives an empty list: nothing changed. nullopt means something else, that the files cannot be
    // named, as for the two directory cases.
    EXPECT_EQ(watcher.ChangedFiles(*last, *now), c.files) << c.name;
    // Moves the start forward, so the next case's range covers its own events alone.
    last = now;
  }
}

TEST_F(WatcherTest, NamesChangedFilesOnlyWhileItRemembersEveryChange) {
  LinuxMonitorImpl& watcher = Watch();
  const std::optional<uint64_t> start = watcher.QuietChangeCount();
  ASSERT_TRUE(start.has_value());
  WriteText(root() / "first.txt", "1\n");
  watcher.Drain();
  const std::optional<uint64_t> after_first = watcher.QuietChangeCount();
  ASSERT_TRUE(after_first.has_value());
  // Creating and writing the file are separate events for the same path, and it is named once.
  EXPECT_EQ(watcher.ChangedFiles(*start, *after_first),
            std::vector<std::string>{"first.txt"});
  // Counts it has not reached yet are not known either.
  EXPECT_EQ(watcher.ChangedFiles(*start, *after_first + 1), std::nullopt);
  // Created before the loop, because changing the mode of a missing file throws.
  WriteText(root() / "second.txt", "2\n");
  watcher.Drain();
  // Alternating, so that the kernel merges no two events into one.
  for (size_t i = 0; i < LinuxMonitorImpl::kChangeLogSize; ++i) {
    // The pattern repeats every four steps: i=0 adds the bit to first.txt, 1 adds it to
    // second.txt, 2 removes it from first.txt, 3 removes it from second.txt. Each step thus
    // changes a mode and follows an event for the other file.
    fs::permissions(
        root() / (i % 2 == 0 ? "first.txt" : "second.txt"),
        fs::perms::owner_exec,
        i % 4 < 2 ? fs::perm_options::add : fs::perm_options::remove);
    // Reads in batches of at most 64 changes, so few events wait in the kernel's queue at a time.
    // The last batch, i=961 to 1023, is read by the Drain() after the loop.
    if (i % 64 == 0) watcher.Drain();
  }
  watcher.Drain();
  const std::optional<uint64_t> end = watcher.QuietChangeCount();
  ASSERT_TRUE(end.has_value());
  // At least 1024 events follow first.txt's, which is as many as the log holds, so those of
  // first.txt have been pushed out and the range from `start` has a gap.
  ASSERT_GE(*end - *after_first, LinuxMonitorImpl::kChangeLogSize);
  EXPECT_EQ(watcher.ChangedFiles(*start, *end), std::nullopt);
  // A range of one event that is still remembered. The last step is i=1023, an odd number, hence
  // second.txt.
  EXPECT_EQ(watcher.ChangedFiles(*end - 1, *end),
            std::vector<std::string>{"second.txt"});
}

TEST_F(WatcherTest, IsNotQuietBeforeEveryDirectoryIsWatched) {
  Mkdir("src");
  std::unique_ptr<LinuxMonitorImpl> made = Unwatched();
  LinuxMonitorImpl& watcher = *made;
  EXPECT_EQ(watcher.QuietChangeCount(), std::nullopt);
  ASSERT_TRUE(watcher.WatchRoot());
  // The root has its watch, but its subdirectories are still queued for the scan, so a change in
  // "src" could go unseen.
  EXPECT_EQ(watcher.QuietChangeCount(), std::nullopt);
  watcher.Drain();
  EXPECT_TRUE(watcher.QuietChangeCount().has_value());
  EXPECT_TRUE(watcher.WatchesAll({"", "src"}));
}

TEST_F(WatcherTest, ReportsChangesAndKeepsWatchesCurrent) {
  // Each case is run in a fresh repository that already contains a/b, with an empty directory
  // outside it to move things from and to.
  const TreeChange cases[] = {
      {"a file created, then modified",
       nullptr,
       [](const fs::path& root, const fs::path&) {
         // Both writes are queued before anything is read; the recorder's set leaves one line for
         // them.
         WriteText(root / "a/new.sh", "echo\n");
         WriteText(root / "a/new.sh", "echo hi\n");
       },
       {"file a/new.sh"},
       {".", ".git", "a", "a/b"}},
      {"a directory created with one inside it",
       nullptr,
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "a/n");
         fs::create_directory(root / "a/n/m");
       },
       // The inner one appeared before its parent's watch: found by the scan.
       {"dir a/n"},
       {".", ".git", "a", "a/b", "a/n", "a/n/m"}},
      {"a tree moved in, its subdirectories already there",
       [](const fs::path&, const fs::path& outside) {
         // Moving the tree in raises an event for "t" alone. The scan must find u and v by itself,
         // and x.sh, which arrived along with them, is not reported as a file.
         fs::create_directories(outside / "t/u/v");
         WriteText(outside / "t/u/v/x.sh", "echo\n");
       },
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(outside / "t", root / "a/t");
       },
       {"dir a/t"},
       {".", ".git", "a", "a/b", "a/t", "a/t/u", "a/t/u/v"}},
      {"a file moved in and one moved out",
       [](const fs::path& root, const fs::path& outside) {
         WriteText(outside / "in.sh", "echo\n");
         WriteText(root / "a/out.sh", "echo\n");
       },
       [](const fs::path& root, const fs::path& outside) {
         // The move in is reported and the move out is not, though the latter would still be
         // counted.
         fs::rename(outside / "in.sh", root / "a/in.sh");
         fs::rename(root / "a/out.sh", outside / "out.sh");
       },
       {"file a/in.sh"},
       {".", ".git", "a", "a/b"}},
      {"a directory deleted",
       nullptr,
       [](const fs::path& root, const fs::path&) {
         // Seen twice, by the watch on "a" as a deleted entry and by the watch on "a/b" as its own
         // deletion.
         fs::remove_all(root / "a/b");
       },
       {"deleted a/b", "dir-deleted a/b"},
       {".", ".git", "a"}},
      {"a directory moved out of the tree",
       nullptr,
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "a", outside / "a");
       },
       // Its own watch sees the move and finds nothing at the old path.
       {"dir a"},
       {".", ".git"}},
      {"a directory moved inside the tree",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "c");
       },
       [](const fs::path& root, const fs::path&) {
         // An inotify watch stays with the directory through a rename, so the paths stored for "a"
         // and "a/b" become stale. Afterwards they must be listed under c/a2, with nothing left at
         // the old place.
         fs::rename(root / "a", root / "c/a2");
       },
       {"dir c/a2"},
       {".", ".git", "c", "c/a2", "c/a2/b"}},
  };
  for (const TreeChange& c : cases) {
    SCOPED_TRACE(c.name);
    source_control::testing::TempRepo repo;
    // The renames need this directory and the repository on the same file system, as a rename
    // cannot cross from one to another.
    base::AutoDeleteDir outside = base::AutoDeleteDir::Create("outside-");
    fs::create_directories(repo.path() / "a/b");
    if (c.before) c.before(repo.path(), outside.path());
    WatchRecorder recorder(repo.root());
    auto source_control =
        std::make_shared<source_control::GitSourceControl>(repo.root());
    // Declared after the recorder it calls, and so destroyed before it.
    LinuxMonitorImpl watcher(nullptr, source_control, &recorder,
                             {.track_event = [](std::string_view) {}});
    ASSERT_TRUE(watcher.WatchRoot());
    watcher.Drain();
    // Discards the report of the root from the start, leaving those of the change.
    recorder.Take();

    c.change(repo.path(), outside.path());
    watcher.Drain();
    EXPECT_EQ(recorder.Take(), c.reports);
    std::vector<std::string> watched;
    for (const std::string& path : watcher.WatchedPaths()) {
      const std::string relative =
          fs::path(path).lexically_relative(repo.path()).string();
      // git init's own layout differs between versions.
      if (relative != ".git/info") watched.push_back(relative);
    }
    EXPECT_THAT(watched, ElementsAreArray(c.watched));
  }
}

TEST_F(WatcherTest, GitignoreEditsRebuildTheWatchesBelow) {
  Mkdir("keep/inner");
  Mkdir("gen/out");
  Watch();
  recorder_.Take();

  repo_.Write(".gitignore", "gen/\n");
  watcher_->Drain();
  EXPECT_THAT(Watched(), ElementsAreArray(
                             {".", ".git", ".git/info", "keep", "keep/inner"}));
  // The ignore file is reported like any other file, and its directory as changed because the
  // watches below were rebuilt.
  EXPECT_EQ(recorder_.Take(),
            (std::set<std::string>{"file .gitignore", "dir ."}));

  // Rules of a subdirectory's own file rebuild only below it.
  repo_.Write("keep/.gitignore", "inner/\n");
  watcher_->Drain();
  EXPECT_THAT(Watched(), ElementsAreArray({".", ".git", ".git/info", "keep"}));
  EXPECT_EQ(recorder_.Take(),
            (std::set<std::string>{"file keep/.gitignore", "dir keep"}));

  // A deleted ignore file is reported as deleted and rescans too.
  fs::remove(root() / ".gitignore");
  watcher_->Drain();
  // "gen" is back because the root's rules are gone, while "keep/inner" stays out: keep/.gitignore
  // still exists and still ignores it.
  EXPECT_THAT(Watched(), ElementsAreArray({".", ".git", ".git/info", "gen",
                                           "gen/out", "keep"}));
  EXPECT_EQ(recorder_.Take(),
            (std::set<std::string>{"deleted .gitignore", "dir ."}));
}

TEST_F(WatcherTest, SymbolicLinksNeitherLoopNorLeaveTheTree) {
  base::AutoDeleteDir outside = base::AutoDeleteDir::Create("outside-");
  fs::create_directories(outside.path() / "far/away");
  Mkdir("a/b");
  // Link targets are resolved from the link's own directory, a/b, so "../.." is the root.
  // Following it would lead to a/b/up/a/b/up and so on without end.
  fs::create_directory_symlink("../..", root() / "a/b/up");   // to the root
  fs::create_directory_symlink("..", root() / "a/b/parent");  // to a
  fs::create_directory_symlink(outside.path(), root() / "a/out");
  fs::create_directory_symlink("a/b", root() / "alias");  // inside
  Watch();
  // No path through a link is listed: "alias" leads to a/b, which is watched by its real path, and
  // "a/out" leads outside the tree.
  EXPECT_THAT(Watched(),
              ElementsAreArray({".", ".git", ".git/info", "a", "a/b"}));

  // Events inside a directory reached two ways carry its real path.
  WriteText(root() / "a/b/x.sh", "echo\n");
  watcher_->Drain();
  EXPECT_THAT(recorder_.Take(), testing::Contains("file a/b/x.sh"));

  // Dropping every watch walks the parent relation, which must be a tree.
  watcher_->HandleOverflow();
  watcher_->Drain();
  EXPECT_THAT(Watched(),
              ElementsAreArray({".", ".git", ".git/info", "a", "a/b"}));
}

TEST_F(WatcherTest, OverflowRescansAtMostOncePerHour) {
  Mkdir("a/b");
  // The hook captures this variable by reference, so adding to it moves the watcher's clock
  // without any waiting.
  auto now = std::chrono::steady_clock::now();
  source_control::testing::LogCapture log;
  Watch({.now = [&now] { return now; }});
  const std::vector<std::string> before = Watched();
  recorder_.Take();

  // The first overflow rescans at once, although no time has passed since watching began.
  watcher_->HandleOverflow();
  // Every watch below the root is dropped, then rebuilt by the scan.
  EXPECT_THAT(Watched(), ElementsAreArray({"."}));
  watcher_->Drain();
  EXPECT_EQ(Watched(), before);
  EXPECT_EQ(recorder_.Take(), std::set<std::string>{"dir ."});

  // 600 seconds after the rescan, which is under the limit of 3600, so nothing is reported and the
  // watches stay as they are.
  now += std::chrono::minutes(10);
  watcher_->HandleOverflow();
  watcher_->Drain();
  EXPECT_THAT(recorder_.Take(), IsEmpty());
  EXPECT_EQ(Watched(), before);

  // Now 61 minutes, or 3660 seconds, after the rescan, but 51 after the ignored overflow.
  // Rescanning here shows that the interval runs from the last rescan: an ignored overflow must
  // not extend it.
  now += std::chrono::minutes(51);
  watcher_->HandleOverflow();
  watcher_->Drain();
  EXPECT_EQ(recorder_.Take(), std::set<std::string>{"dir ."});

  EXPECT_THAT(events_, ElementsAreArray({"inotify-overflow-not-rate-limited",
                                         "inotify-overflow-rate-limited",
                                         "inotify-overflow-not-rate-limited"}));
  EXPECT_THAT(
      log.text(),
      HasSubstr("info inotify queue overflow detected, rescanning root"));
  EXPECT_THAT(log.text(),
              HasSubstr("info inotify queue overflow detected, but last "
                        "overflow was 600 seconds ago, ignoring"));
}

TEST_F(WatcherTest, WatchLimitWarnsOnceAndKeepsTheWatchesItHas) {
  repo_.Write(".gitignore", "ignored/\n");
  for (const char* dir : {"a/a1", "a/a2", "b/b1/b2", "c", "ignored/x"}) {
    Mkdir(dir);
  }
  // Successful watches so far. After four, the hook fails with ENOSPC, the error
  // inotify_add_watch(2) gives at the user's watch limit, so the test needs no change to the
  // machine's settings.
  int granted = 0;
  source_control::testing::LogCapture log;
  Watch({.add_watch = [&granted](int fd, const char* path, uint32_t mask) {
    if (granted == 4) {
      errno = ENOSPC;
      return -1;
    }
    ++granted;
    return ::inotify_add_watch(fd, path, mask);
  }});
  EXPECT_EQ(Watched().size(), 4u);
  // Ten directories would be watched (the root, .git, .git/info, a, a/a1,
  // a/a2, b, b/b1, b/b1/b2 and c), whichever four got a watch.
  const size_t unwatched = watcher_->unwatched_directories();
  // 10 wanted minus 4 granted. Directories below an unwatched one count too, while ignored/ and
  // ignored/x do not.
  EXPECT_EQ(unwatched, 6u);
  // Changes there go unseen, so the tree never counts as quiet.
  EXPECT_EQ(watcher_->QuietChangeCount(), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(log.text(),
              HasSubstr("reached: 6 directories of this repository are not "
                        "watched"));

  // New directories stay unwatched without a second warning; files in the
  // watched ones are still reported.
  recorder_.Take();
  Mkdir("d");
  WriteText(root() / "README.md", "changed\n");
  watcher_->Drain();
  // The root got the first of the four watches, in WatchRoot(), so its entries are still seen: "d"
  // is reported although it gets no watch itself.
  EXPECT_EQ(recorder_.Take(),
            (std::set<std::string>{"dir d", "file README.md"}));
  EXPECT_EQ(watcher_->unwatched_directories(), unwatched + 1);
  const std::string text = log.text();
  // The first and last occurrence are at the same position, so the warning was not repeated for
  // "d".
  EXPECT_EQ(text.find("watch limit ("), text.rfind("watch limit ("));
}

TEST_F(WatcherTest, AddWatchFailuresSkipOneDirectoryAndWatchingGoesOn) {
  const struct {
    int error;
    // ENOENT and ENOTDIR mean the directory vanished or was replaced before it could be watched,
    // which is normal in a changing tree and stays silent. EACCES is logged.
    bool logged;
  } cases[] = {{ENOENT, false}, {ENOTDIR, false}, {EACCES, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Mkdir("bad/below");
    Mkdir("good");
    source_control::testing::LogCapture log;
    const std::string bad = (root() / "bad").string();
    // Fails for this one path and passes the others on to the real call. The comparison is by
    // content, as `bad` is a std::string.
    Watch({.add_watch = [&](int fd, const char* path, uint32_t mask) {
      if (path == bad) {
        errno = c.error;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    }});
    // "bad/below" is missing as well: a directory that could not be watched is not searched for
    // subdirectories.
    EXPECT_THAT(Watched(),
                ElementsAreArray({".", ".git", ".git/info", "good"}));
    EXPECT_EQ(
        log.text().find("inotify_add_watch() failed") != std::string::npos,
        c.logged);
    recorder_.Take();
    // From the second round on the file already exists, so this is a modification, reported the
    // same way as a creation.
    WriteText(root() / "good/x.sh", "echo\n");
    watcher_->Drain();
    EXPECT_THAT(recorder_.Take(), testing::Contains("file good/x.sh"));
  }
}

TEST_F(WatcherTest, EventsOfARemovedWatchAreIgnored) {
  Mkdir("gone/sub");
  Watch();
  recorder_.Take();
  // Both changes are queued before any is read: the ignore file's event,
  // handled first, drops the watch whose events follow.
  repo_.Write(".gitignore", "gone/\n");
  WriteText(root() / "gone/sub/x.sh", "echo\n");
  watcher_->Drain();
  // Other reports, such as that of the ignore file, are allowed; the file under the dropped watch
  // is not.
  EXPECT_THAT(recorder_.Take(),
              testing::Not(testing::Contains("file gone/sub/x.sh")));
}

TEST(LargeTreeWatcherTest, WatchesATreeOfTwentyThousandDirectories) {
  // Memory-backed when the machine has it: deleting 20,000 directories
  // from a disk takes longer than watching them.
  std::error_code error;
  // The overload with an error code makes a missing /dev/shm count as false where the other would
  // throw. It must also be writable to be used.
  const bool shm =
      fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0;
  base::AutoDeleteDir dir =
      shm ? base::AutoDeleteDir::Create("torvy-watch-", "/dev/shm")
          : base::AutoDeleteDir::Create("torvy-watch-");
  const fs::path root = dir.path();
  source_control::testing::Git(root, {"init", "-q", "-b", "main"});
  // 200 parents with 100 children each: 20,000 leaves, plus the parents created on the way.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 100; ++j) {
      fs::create_directories(root / fmt::format("d{}/e{}", i, j));
    }
  }
  fs::create_directories(root / ".git/info");
  WatchRecorder recorder(root.string());
  LinuxMonitorImpl watcher(
      nullptr,
      std::make_shared<source_control::GitSourceControl>(root.string()),
      &recorder, {.track_event = [](std::string_view) {}});
  ASSERT_TRUE(watcher.WatchRoot());
  watcher.Drain();
  // The root, .git, .git/info, 200 and 20,000.
  EXPECT_EQ(watcher.WatchedPaths().size(), 20'203u);
  // Needs a machine whose fs.inotify.max_user_watches leaves room for all 20,203; with a lower
  // limit the test fails.
  EXPECT_EQ(watcher.unwatched_directories(), 0u);
  recorder.Take();
  // In the last directory created, to show that the far end of the tree is live.
  source_control::testing::WriteFile(root / "d199/e99/last.sh", "echo\n");
  watcher.Drain();
  EXPECT_THAT(recorder.Take(), testing::Contains("file d199/e99/last.sh"));
}

TEST_F(WatcherTest, ThreadReportsUntilStopped) {
  Mkdir("a");
  source_control_ =
      std::make_shared<source_control::GitSourceControl>(repo_.root());
  // Reports arrive on the watcher's thread here, so the recorder adds a mutex shared with the
  // test, which must hold it while reading reports(), and a condition variable to wake the waiting
  // test.
  struct Waiting : WatchRecorder {
    using WatchRecorder::WatchRecorder;
    void OnFileChanged(const std::string& path) override {
      std::lock_guard lock(mutex);
      WatchRecorder::OnFileChanged(path);
      changed.notify_all();
    }
    void OnDirectoryChanged(const std::string& path) override {
      std::lock_guard lock(mutex);
      WatchRecorder::OnDirectoryChanged(path);
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
  } recorder(repo_.root());
  LinuxMonitorImpl watcher(nullptr, source_control_, &recorder);
  watcher.Start();
  // Written until seen: the thread may still be adding the watch of "a".
  std::unique_lock lock(recorder.mutex);
  for (int i = 0; i < 600; ++i) {
    // Released while writing, so that the watcher's thread is not held up in a callback.
    lock.unlock();
    WriteText(root() / "a/x.sh", "echo\n");
    lock.lock();
    // Waiting releases the mutex too. Each round lasts at most 100 ms before the file is written
    // again, so 600 rounds give up after about a minute.
    if (recorder.changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
          return std::find(recorder.reports().begin(), recorder.reports().end(),
                           "file a/x.sh") != recorder.reports().end();
        })) {
      break;
    }
  }
  EXPECT_THAT(recorder.reports(), testing::Contains("file a/x.sh"));
  // The root is reported before any event is handled, so it comes first even with a thread.
  EXPECT_EQ(recorder.reports().front(), "dir .");
  // Stop() joins the thread, which may be inside a callback waiting for this mutex; holding it any
  // longer could deadlock.
  lock.unlock();
  watcher.SetDestroying();
  watcher.Stop();
  // The second call checks that stopping twice is harmless.
  watcher.Stop();
}

}  // namespace
}  // namespace torvy::cli::lint
