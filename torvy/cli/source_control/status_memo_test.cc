// A status of the whole tree kept while a watch says nothing changed, on
// real repositories with a watch the test drives.
#include "torvy/cli/source_control/status_memo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

class TestWatch : public WorkTreeWatch {
 public:
  std::optional<uint64_t> ChangeCount() override { return count; }
  bool Watches(const std::vector<std::string>& directories) override {
    for (const std::string& directory : directories) {
      if (unwatched.contains(directory)) return false;
    }
    return true;
  }

  std::optional<uint64_t> count = 1;
  std::set<std::string> unwatched;
};

class StatusMemoTest : public ::testing::Test {
 protected:
  StatusMemoTest() {
    repo_.Write("a.txt", "a\n");
    repo_.Write("gen/made.txt", "m\n");
    repo_.CommitAll("first");
    source_control_ = std::make_shared<GitSourceControl>(repo_.root());
    source_control_->SetWorkTreeWatch(watch_);
  }

  // The added, modified and untracked files of the whole tree against HEAD.
  std::set<std::string> Changed() {
    PathSet added;
    PathSet modified;
    PathSet untracked;
    FileStatusSets sets;
    sets.added = &added;
    sets.modified = &modified;
    sets.untracked = &untracked;
    source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
        {base::RelativePath("")}, {}, sets);
    std::set<std::string> out;
    for (const PathSet* set : {&added, &modified, &untracked}) {
      for (const base::RelativePath& path : *set) out.insert(path.string());
    }
    return out;
  }

  testing::TempRepo repo_;
  std::shared_ptr<TestWatch> watch_ = std::make_shared<TestWatch>();
  std::shared_ptr<GitSourceControl> source_control_;
};

TEST_F(StatusMemoTest, IsKeptUntilTheWatchCountsAChange) {
  EXPECT_EQ(Changed(), std::set<std::string>{});
  // Unseen by the watch: the kept status answers.
  repo_.Write("a.txt", "changed\n");
  EXPECT_EQ(Changed(), std::set<std::string>{});
  ++*watch_->count;
  EXPECT_EQ(Changed(), std::set<std::string>{"a.txt"});
}

TEST_F(StatusMemoTest, WalksEachTimeWhenKeepingIsUnsafe) {
  const struct {
    const char* name;
    std::function<void()> before;
    std::function<void()> unseen_change;
    std::set<std::string> expected;
  } cases[] = {
      {"the watch does not know",
       [&] { watch_->count.reset(); },
       [&] { repo_.Write("a.txt", "changed\n"); },
       {"a.txt"}},
      {"a tracked file in an unwatched directory",
       [&] { watch_->unwatched = {"gen"}; },
       [&] { repo_.Write("gen/made.txt", "changed\n"); },
       {"gen/made.txt"}},
      {"the index rewritten",
       [] {},
       [&] {
         repo_.Write("b.txt", "b\n");
         repo_.Git({"add", "b.txt"});
       },
       {"b.txt"}},
      {"git's exclude file",
       [&] { repo_.Write("c.txt", "c\n"); },
       [&] { repo_.Write(".git/info/exclude", "c.txt\n"); },
       {}},
  };
  uint64_t count = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch_->unwatched.clear();
    repo_.Git({"reset", "-q", "--hard"});
    repo_.Git({"clean", "-q", "-fdx"});
    repo_.Write(".git/info/exclude", "");
    watch_->count = ++count;
    c.before();
    Changed();
    c.unseen_change();
    EXPECT_EQ(Changed(), c.expected);
  }
}

TEST_F(StatusMemoTest, KeepsEachKindOfStatusApart) {
  repo_.Write("new.txt", "n\n");
  EXPECT_EQ(Changed(), std::set<std::string>{"new.txt"});
  // Without untracked files asked for, another status is walked.
  PathSet modified;
  FileStatusSets sets;
  sets.modified = &modified;
  repo_.Write("a.txt", "changed\n");
  source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
      {base::RelativePath("")}, {}, sets);
  EXPECT_EQ(modified, PathSet{base::RelativePath("a.txt")});
  // A status of some paths is always walked.
  PathSet some;
  sets.modified = &some;
  source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
      {}, {base::RelativePath("a.txt")}, sets);
  EXPECT_EQ(some, PathSet{base::RelativePath("a.txt")});
}

TEST(StatusMemoEntries, TheOldestGoesWhenFull) {
  StatusMemo memo;
  auto outcome = std::make_shared<StatusOutcome>();
  for (size_t i = 0; i <= StatusMemo::kCapacity; ++i) {
    memo.Keep(StatusKey{.tree = std::to_string(i)}, 7, {}, outcome);
  }
  EXPECT_EQ(memo.Find(StatusKey{.tree = "0"}, 7), nullptr);
  EXPECT_EQ(memo.Find(StatusKey{.tree = "1"}, 7), outcome);
  // Asked at another count, the entry is dropped for good.
  EXPECT_EQ(memo.Find(StatusKey{.tree = "2"}, 8), nullptr);
  EXPECT_EQ(memo.Find(StatusKey{.tree = "2"}, 7), nullptr);
}

}  // namespace
}  // namespace torvy::cli::source_control
