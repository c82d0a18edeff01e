#include "torvy/cli/lint/runner/run_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/linter_hash.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

class RunMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(Root() / "src/a.py", "import os\n");
    Write(Root() / "src/b.py", "x = 1\n");
    Write(Root() / "setup.cfg", "[flake8]\n");
  }
  fs::path Root() const { return dir_.path(); }
  base::AbsolutePath root() const { return base::AbsolutePath(dir_.path()); }

  base::AutoDeleteDir dir_ =
      base::AutoDeleteDir::Create("run-memo-test-", ::testing::TempDir());
};

// A file written just now may change again within the same clock step
// without a trace in its stat: such a run is not kept. The ctime cannot be
// set back, so every fixture here is fresh and a run "started" later.
TEST_F(RunMemoTest, FilesChangedJustBeforeTheRunAreNotTrusted) {
  EXPECT_FALSE(TakeWitnesses(root(), {"src/a.py"}, Now()).has_value());
  timespec later = Now();
  later.tv_sec += 1;
  EXPECT_TRUE(TakeWitnesses(root(), {"src/a.py"}, later).has_value());
}

// A target written just before the run may be kept as doubtful: it never
// holds, watched or not, so the next request looks at it again; anything
// else written then still refuses the run.
TEST_F(RunMemoTest, ADoubtfulWitnessNeverHolds) {
  const auto only = [](std::string accepted) {
    return [accepted](const std::string& path) { return path == accepted; };
  };
  const auto any = [](const std::string&) { return true; };
  const struct {
    const char* name;
    // Stamped ahead of the run's start, as if written within its clock step.
    const char* fresh;
    std::function<bool(const std::string&)> may_doubt;
    bool kept;
  } cases[] = {
      {"no doubt allowed", "src/a.py", {}, false},
      {"the target may be doubted", "src/a.py", only("src/a.py"), true},
      {"another file may be doubted", "src/a.py", only("src/b.py"), false},
      {"a directory is never doubted", "src", any, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timespec later = Now();
    later.tv_sec += 1;
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
    fs::last_write_time(Root() / c.fresh, ahead);
    std::optional<std::vector<MemoWitness>> witnesses =
        TakeWitnesses(root(), {"src/a.py", "setup.cfg"}, later, c.may_doubt);
    ASSERT_EQ(witnesses.has_value(), c.kept);
    if (!witnesses) continue;
    const auto watch_all = [](const std::string&) { return true; };
    EXPECT_FALSE(WitnessesHold(root(), *witnesses, watch_all));
    const auto changed = ChangedWitnesses(root(), *witnesses, 3, watch_all);
    ASSERT_TRUE(changed.has_value());
    ASSERT_EQ(changed->size(), 1u);
    EXPECT_EQ((*changed)[0].first->path, "src/a.py");
    EXPECT_FALSE((*changed)[0].second.doubtful);
  }
}

TEST_F(RunMemoTest, TheDirectoriesOnTheWayAreWitnessedOnce) {
  timespec later = Now();
  later.tv_sec += 1;
  std::optional<std::vector<MemoWitness>> witnesses = TakeWitnesses(
      root(), {"src/a.py", "src/b.py", "missing/c.py", "src/a.py"}, later);
  ASSERT_TRUE(witnesses.has_value());
  std::vector<std::string> paths;
  for (const MemoWitness& witness : *witnesses) {
    paths.push_back(witness.path + (witness.present ? "" : " (absent)"));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"", "missing (absent)",
                                             "missing/c.py (absent)", "src",
                                             "src/a.py", "src/b.py"}));
}

// A tree this large is looked at on several threads: every file and
// directory on the way is witnessed once, in order, and one fresh file
// still refuses the run or is the one doubted.
TEST_F(RunMemoTest, ALargeTreeIsWitnessedWhole) {
  constexpr int kFiles = 2400;
  std::vector<std::string> files;
  std::set<std::string> expected = {"", "big"};
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = "big/d" + std::to_string(i % 24);
    files.push_back(dir + "/f" + std::to_string(i) + ".py");
    Write(Root() / files.back(), "x = 1\n");
    expected.insert(dir);
    expected.insert(files.back());
  }
  timespec later = Now();
  later.tv_sec += 1;
  std::optional<std::vector<MemoWitness>> witnesses =
      TakeWitnesses(root(), files, later);
  ASSERT_TRUE(witnesses.has_value());
  std::vector<std::string> paths;
  for (const MemoWitness& witness : *witnesses) {
    EXPECT_TRUE(witness.present) << witness.path;
    EXPECT_FALSE(witness.doubtful) << witness.path;
    paths.push_back(witness.path);
  }
  EXPECT_EQ(paths, std::vector<std::string>(expected.begin(), expected.end()));

  const std::string fresh = files[1234];
  fs::last_write_time(Root() / fresh,
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(TakeWitnesses(root(), files, later).has_value());
  witnesses = TakeWitnesses(root(), files, later, [&](const std::string& path) {
    return path == fresh;
  });
  ASSERT_TRUE(witnesses.has_value());
  for (const MemoWitness& witness : *witnesses) {
    EXPECT_EQ(witness.doubtful, witness.path == fresh) << witness.path;
  }
}

TEST_F(RunMemoTest, AnyChangeToWhatTheRunReadIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool unchanged = false;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      // Logs written below a linked directory are no input of any result.
      {"a file added in a linked directory's target",
       [](const fs::path& root) { Write(root / "logs/new.log", "\n"); }, true},
      // Same size and the old modification time: only the change time says.
      {"same-size edit with its mtime put back",
       [](const fs::path& root) {
         const fs::file_time_type before =
             fs::last_write_time(root / "src/a.py");
         Write(root / "src/a.py", "import re\n");
         fs::last_write_time(root / "src/a.py", before);
       }},
      {"a new configuration file beside a target",
       [](const fs::path& root) { Write(root / "src/.flake8", "[flake8]\n"); }},
      {"a read file that appears",
       [](const fs::path& root) { Write(root / "missing/c.py", "\n"); }},
      {"a read file removed",
       [](const fs::path& root) { fs::remove(root / "setup.cfg"); }},
      {"made executable",
       [](const fs::path& root) {
         fs::permissions(root / "src/b.py", fs::perms::owner_exec,
                         fs::perm_options::add);
       }},
      {"a linked file's target edited",
       [](const fs::path& root) { Write(root / "real.py", "y = 22\n"); }},
      {"a link led elsewhere",
       [](const fs::path& root) {
         fs::remove(root / "link.py");
         fs::create_symlink("src/b.py", root / "link.py");
       }},
      {"replaced by another file",
       [](const fs::path& root) {
         Write(root / "src/b.new", "x = 1\n");
         fs::rename(root / "src/b.new", root / "src/b.py");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoWitness> witnessed[2];
    SetUp();
    fs::remove_all(Root() / "missing");
    fs::remove(Root() / "src/.flake8");
    fs::remove_all(Root() / "logs");
    fs::remove(Root() / "link.py");
    fs::remove(Root() / "linked-logs");
    Write(Root() / "real.py", "y = 2\n");
    Write(Root() / "logs/old.log", "\n");
    fs::create_symlink("real.py", Root() / "link.py");
    fs::create_directory_symlink("logs", Root() / "linked-logs");
    timespec later = Now();
    later.tv_sec += 1;
    const std::vector<std::string> read = {"src/a.py",  "src/b.py",
                                           "setup.cfg", "missing/c.py",
                                           "link.py",   "linked-logs"};
    // Taken by their own stats, and the same paths as a walk of the tree
    // found them: either way every change is seen.
    std::vector<WalkedEntry> walked;
    for (const std::string& path : read) {
      WalkedEntry& entry = walked.emplace_back();
      entry.path = path;
      const std::string full = (Root() / path).string();
      if (::lstat(full.c_str(), &entry.own) != 0) {
        walked.pop_back();
        continue;
      }
      if (::stat(full.c_str(), &entry.target) != 0) entry.target = entry.own;
    }
    EXPECT_FALSE(TakeWitnesses(root(), {}, Now(), {}, &walked).has_value())
        << "a walk of files written just now";
    for (const bool by_walk : {false, true}) {
      SCOPED_TRACE(by_walk ? "walked" : "stated");
      std::optional<std::vector<MemoWitness>> witnesses =
          by_walk ? TakeWitnesses(root(), {"missing/c.py"}, later, {}, &walked)
                  : TakeWitnesses(root(), read, later);
      ASSERT_TRUE(witnesses.has_value());
      ASSERT_TRUE(WitnessesHold(root(), *witnesses));
      witnessed[by_walk] = std::move(*witnesses);
    }
    // Past the clock step of the fixture's own writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(Root());
    for (const bool by_walk : {false, true}) {
      SCOPED_TRACE(by_walk ? "walked" : "stated");
      const std::vector<MemoWitness>& witnesses = witnessed[by_walk];
      EXPECT_EQ(WitnessesHold(root(), witnesses), c.unchanged);
      const auto changed =
          ChangedWitnesses(root(), witnesses, witnesses.size());
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(changed->empty(), c.unchanged);
    }
  }
}

// A user's settings file lies outside the tree, by its absolute path: it
// is looked at itself, watched or not, and its directory (a home, which
// changes all the time) is no witness.
TEST_F(RunMemoTest, AFileOutsideTheTreeIsItsOwnWitness) {
  const base::AutoDeleteDir home =
      base::AutoDeleteDir::Create("run-memo-home-", ::testing::TempDir());
  const std::string present = (home.path() / ".shellcheckrc").string();
  const std::string absent = (home.path() / ".config/shellcheckrc").string();
  const struct {
    const char* name;
    std::function<void()> change;
    // The witness that no longer holds; none: empty.
    std::string changed;
  } cases[] = {
      {"another file of the home", [&] { Write(home.path() / "notes", "\n"); },
       ""},
      {"the settings file removed", [&] { fs::remove(present); }, present},
      {"the settings file edited", [&] { Write(present, "disable=SC2034\n"); },
       present},
      {"a missing settings file written",
       [&] { Write(absent, "disable=SC2086\n"); }, absent},
  };
  const auto watch_all = [](const std::string&) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / "notes");
    fs::remove_all(home.path() / ".config");
    Write(present, "disable=SC2086\n");
    timespec later = Now();
    later.tv_sec += 1;
    std::optional<std::vector<MemoWitness>> witnesses =
        TakeWitnesses(root(), {"src/a.py", present, absent}, later);
    ASSERT_TRUE(witnesses.has_value());
    std::vector<std::string> paths;
    for (const MemoWitness& witness : *witnesses) {
      paths.push_back(witness.path + (witness.present ? "" : " (absent)"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"", absent + " (absent)",
                                               present, "src", "src/a.py"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    EXPECT_EQ(WitnessesHold(root(), *witnesses, watch_all), c.changed.empty());
    const auto changed =
        ChangedWitnesses(root(), *witnesses, witnesses->size(), watch_all);
    ASSERT_TRUE(changed.has_value());
    std::vector<std::string> seen;
    for (const auto& [before, now] : *changed) seen.push_back(before->path);
    EXPECT_EQ(seen, c.changed.empty() ? std::vector<std::string>()
                                      : std::vector<std::string>{c.changed});
  }
}

// A run on top of a memo lints what changed: each changed witness comes
// with its stat now, in the memo's order, and too many make none.
TEST_F(RunMemoTest, ChangedWitnessesNameEachChangeWithItsStatNow) {
  timespec later = Now();
  later.tv_sec += 1;
  std::optional<std::vector<MemoWitness>> witnesses =
      TakeWitnesses(root(), {"src/a.py", "src/b.py", "setup.cfg"}, later);
  ASSERT_TRUE(witnesses.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(Root() / "src/a.py", "import os, re\n");
  fs::remove(Root() / "setup.cfg");

  const auto changed = ChangedWitnesses(root(), *witnesses, 3);
  ASSERT_TRUE(changed.has_value());
  std::vector<std::string> seen;
  for (const auto& [before, now] : *changed) {
    seen.push_back(before->path + " " +
                   (!now.present        ? "gone"
                    : S_ISDIR(now.mode) ? "directory"
                                        : std::to_string(now.size)));
  }
  // The root lost a file; src kept its entries.
  EXPECT_EQ(seen, (std::vector<std::string>{" directory", "setup.cfg gone",
                                            "src/a.py 14"}));
  EXPECT_FALSE(ChangedWitnesses(root(), *witnesses, 2).has_value());
  // What the watcher saw no change in is not looked at.
  const auto unwatched = ChangedWitnesses(
      root(), *witnesses, 3,
      [](const std::string& directory) { return directory == "src"; });
  ASSERT_TRUE(unwatched.has_value());
  ASSERT_EQ(unwatched->size(), 2u);
  EXPECT_EQ((*unwatched)[1].first->path, "setup.cfg");
}

// What a file watcher saw no change in since the run began is taken as it
// was; links and directories it does not watch are still looked at.
TEST_F(RunMemoTest, WhatTheWatcherSawNoChangeInIsNotLookedAt) {
  const auto same_size_edit = [](const fs::path& root) {
    const fs::file_time_type before = fs::last_write_time(root / "src/a.py");
    Write(root / "src/a.py", "import re\n");
    fs::last_write_time(root / "src/a.py", before);
  };
  const struct {
    const char* name;
    std::set<std::string> watched;
    std::function<void(const fs::path&)> change;
    bool holds;
  } cases[] = {
      {"an edit in a watched directory", {"", "src"}, same_size_edit, true},
      {"an edit in a directory not watched", {""}, same_size_edit, false},
      {"a linked file's target edited",
       {"", "src"},
       [](const fs::path& root) { Write(root / "real.py", "y = 22\n"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(Root() / "link.py");
    Write(Root() / "real.py", "y = 2\n");
    fs::create_symlink("real.py", Root() / "link.py");
    timespec later = Now();
    later.tv_sec += 1;
    std::optional<std::vector<MemoWitness>> witnesses =
        TakeWitnesses(root(), {"src/a.py", "setup.cfg", "link.py"}, later);
    ASSERT_TRUE(witnesses.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(Root());
    EXPECT_EQ(WitnessesHold(root(), *witnesses,
                            [&](const std::string& directory) {
                              return c.watched.contains(directory);
                            }),
              c.holds);
    // Without a watcher every witness is looked at.
    EXPECT_FALSE(WitnessesHold(root(), *witnesses));
  }
}

TEST(RunMemosTest, AMemoServesOnlyTheSameRequestOnTheSameFiles) {
  RunMemos memos;
  const std::vector<base::RelativePath> files = {base::RelativePath("a.py")};
  EXPECT_EQ(memos.Find("key", nullptr, files), nullptr);
  auto memo = std::make_shared<RunMemo>();
  memo->key = "key";
  memo->to_lint = files;
  memos.Put(memo);
  EXPECT_EQ(memos.Find("key", nullptr, files), memo);
  EXPECT_EQ(memos.Find("other", nullptr, files), nullptr);
  EXPECT_EQ(memos.Find("key", nullptr, {}), nullptr);
  EXPECT_EQ(
      memos.Find("key", reinterpret_cast<const LintContext*>(&memos), files),
      nullptr);
  // The next run's memo takes its place.
  auto next = std::make_shared<RunMemo>();
  next->key = "next";
  memos.Put(next);
  EXPECT_EQ(memos.Find("key", nullptr, files), nullptr);
  EXPECT_EQ(memos.Find("next", nullptr, {}), next);
}

TEST(RunMemosTest, AMemoIsKnownToHoldAtTheLastCountItWasFoundToHoldAt) {
  RunMemos memos;
  auto memo = std::make_shared<RunMemo>();
  memo->change_count = 4;
  memos.Put(memo);
  EXPECT_EQ(memos.ChangeCount(*memo), 4u);
  memos.Recount(*memo, 9);
  EXPECT_EQ(memos.ChangeCount(*memo), 9u);
  // Only of the memo kept: a replaced one's count is no longer known.
  auto next = std::make_shared<RunMemo>();
  memos.Put(next);
  memos.Recount(*memo, 12);
  EXPECT_EQ(memos.ChangeCount(*memo), std::nullopt);
  EXPECT_EQ(memos.ChangeCount(*next), std::nullopt);
  memos.Recount(*next, 13);
  EXPECT_EQ(memos.ChangeCount(*next), 13u);
}

}  // namespace
}  // namespace torvy::cli::lint
