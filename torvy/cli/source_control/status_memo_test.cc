// A status of the whole tree kept while a watch says nothing changed, on
// real repositories with a watch the test drives.
#include "torvy/cli/source_control/status_memo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

// A watch whose answers the test sets. A write counts as seen once the test raises `count`;
// without that it goes unseen, which is how the tests tell a kept status from a fresh walk.
class TestWatch : public WorkTreeWatch {
 public:
  std::optional<uint64_t> ChangeCount() override { return count; }
  bool Watches(const std::vector<std::string>& directories) override {
    // One unwatched directory refuses the whole list. Names have the form WatchesEveryDirectory
    // passes, so "gen" covers gen/made.txt.
    for (const std::string& directory : directories) {
      if (unwatched.contains(directory)) return false;
    }
    return true;
  }

  std::optional<std::vector<std::string>> ChangedFiles(uint64_t from,
                                                       uint64_t to) override {
    // Records each range asked about, so a test can check that an update starts at the count the
    // status was kept with.
    asked.emplace_back(from, to);
    return changed;
  }

  // No value stands for a watch that cannot tell whether anything changed.
  std::optional<uint64_t> count = 1;
  std::set<std::string> unwatched;
  // No value means the changed files cannot be named; an empty list means that no file changed.
  std::optional<std::vector<std::string>> changed;
  std::vector<std::pair<uint64_t, uint64_t>> asked;
};

// Each test starts from a commit with one file at the root and one in a subdirectory, so the two
// can be watched, named or changed apart.
class StatusMemoTest : public ::testing::Test {
 protected:
  StatusMemoTest() {
    repo_.Write("a.txt", "a\n");
    repo_.Write("gen/made.txt", "m\n");
    repo_.CommitAll("first");
    source_control_ = std::make_shared<GitSourceControl>(repo_.root());
    source_control_->SetWorkTreeWatch(watch_);
  }

  // The added, modified and untracked files of the whole tree against HEAD;
  // with `renames`, the deleted ones too and the renames paired.
  std::pair<RenameMap, std::set<std::string>> Status(bool renames) {
    PathSet added;
    PathSet deleted;
    PathSet modified;
    PathSet untracked;
    RenameMap pairs;
    // The sets left out of `sets` are not asked for; `unmodified` is never among those requested
    // here.
    FileStatusSets sets;
    sets.added = &added;
    sets.modified = &modified;
    sets.untracked = &untracked;
    if (renames) {
      sets.deleted = &deleted;
      sets.renamed_from = &pairs;
    }
    // The empty path as a directory asks for the whole tree, the form of status that is kept.
    source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
        {base::RelativePath("")}, {}, sets);
    std::set<std::string> out;
    // All four sets are merged, so a test sees which files differ but not in which way.
    for (const PathSet* set : {&added, &deleted, &modified, &untracked}) {
      for (const base::RelativePath& path : *set) out.insert(path.string());
    }
    return {pairs, out};
  }
  std::set<std::string> Changed() { return Status(false).second; }
  std::pair<RenameMap, std::set<std::string>> Renames() { return Status(true); }

  testing::TempRepo repo_;
  // Shared with the source control, so a test can change the answers after handing the watch over.
  std::shared_ptr<TestWatch> watch_ = std::make_shared<TestWatch>();
  std::shared_ptr<GitSourceControl> source_control_;
};

// The stale answer is the proof: a walk would have found the write to a.txt at once.
TEST_F(StatusMemoTest, IsKeptUntilTheWatchCountsAChange) {
  EXPECT_EQ(Changed(), std::set<std::string>{});
  // Unseen by the watch: the kept status answers.
  repo_.Write("a.txt", "changed\n");
  EXPECT_EQ(Changed(), std::set<std::string>{});
  // With a new count the kept status is only an earlier one, and as `changed` has no value the
  // whole tree is walked.
  ++*watch_->count;
  EXPECT_EQ(Changed(), std::set<std::string>{"a.txt"});
}

// git rewrites the index when it refreshes file stats, as `git status`
// does: with the same entries, no file's status changed.
TEST_F(StatusMemoTest, AnIndexRewrittenWithTheSameEntriesKeepsTheStatus) {
  EXPECT_EQ(Changed(), std::set<std::string>{});
  // The same entries, their file stats cleared.
  repo_.Git({"read-tree", "HEAD"});
  // Unseen by the watch: the kept status still answers.
  repo_.Write("a.txt", "changed\n");
  // The index's stamp differs but its digest does not, so the entry survives. Had it been dropped,
  // a walk would have reported a.txt here.
  EXPECT_EQ(Changed(), std::set<std::string>{});
  ++*watch_->count;
  EXPECT_EQ(Changed(), std::set<std::string>{"a.txt"});
}

// Every case makes its last change without raising the count, so the expected set can only come
// from a new walk. In the exclude file case a kept status would still list c.txt.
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
         // Staging b.txt adds an entry, so the index's digest changes along with its stamp.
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
    // Neither the watch's settings nor the exclude file is restored by git's reset and clean, so
    // each is put back by hand. Setting the count also ends the missing count of the first case.
    watch_->unwatched.clear();
    repo_.Git({"reset", "-q", "--hard"});
    repo_.Git({"clean", "-q", "-fdx"});
    repo_.Write(".git/info/exclude", "");
    watch_->count = ++count;
    c.before();
    // Gives the memo its chance to keep a status; the result itself is not checked.
    Changed();
    c.unseen_change();
    EXPECT_EQ(Changed(), c.expected);
  }
}

// Cases that expect gen/made.txt are those where patching must give way to a whole walk: no names
// from the watch, an ignore file, or a directory. In the others its absence shows that only the
// named files were looked at.
TEST_F(StatusMemoTest, OnlyTheFilesTheWatchNamesAreLookedAtAgain) {
  using Files = std::optional<std::vector<std::string>>;
  const struct {
    const char* name;
    std::function<void()> before;
    // Seen by the watch, and named by it.
    std::function<void()> change;
    Files named;
    std::set<std::string> expected;
  } cases[] = {
      // gen/made.txt changes unseen in every case: only a whole walk finds it.
      {"a file written",
       [] {},
       [&] { repo_.Write("a.txt", "changed\n"); },
       Files({"a.txt"}),
       {"a.txt"}},
      {"a file made",
       [] {},
       [&] { repo_.Write("new.txt", "n\n"); },
       Files({"new.txt"}),
       {"new.txt"}},
      {"a file written back",
       [&] { repo_.Write("a.txt", "changed\n"); },
       [&] { repo_.Write("a.txt", "a\n"); },
       Files({"a.txt"}),
       {}},
      {"no file changed", [] {}, [] {}, Files(std::vector<std::string>{}), {}},
      {"files the watch cannot name",
       [] {},
       [&] { repo_.Write("a.txt", "changed\n"); },
       std::nullopt,
       {"a.txt", "gen/made.txt"}},
      {"an ignore file",
       [&] { repo_.Write("c.txt", "c\n"); },
       [&] { repo_.Write(".gitignore", "c.txt\n"); },
       Files({".gitignore"}),
       {".gitignore", "gen/made.txt"}},
      {"a directory",
       [] {},
       [&] { repo_.Write("d/e.txt", "e\n"); },
       Files({"d"}),
       {"d/e.txt", "gen/made.txt"}},
  };
  // The count rises twice per case: the first keeps its status at 11 and asks again at 12, so the
  // range recorded is 11 to 12.
  uint64_t count = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.Git({"reset", "-q", "--hard"});
    repo_.Git({"clean", "-q", "-fdx"});
    c.before();
    watch_->count = ++count;
    Changed();
    c.change();
    repo_.Write("gen/made.txt", "unseen\n");
    watch_->changed = c.named;
    // The Changed() call above may have asked about the previous case's status; only the next
    // question is to be checked.
    watch_->asked.clear();
    watch_->count = ++count;
    EXPECT_EQ(Changed(), c.expected);
    EXPECT_EQ(watch_->asked,
              (std::vector<std::pair<uint64_t, uint64_t>>{{count - 1, count}}));
    // What the update found is kept as the status at the new count.
    watch_->changed.reset();
    // The names are withdrawn but the count is the same, so only a kept status can match: in the
    // patched cases a walk would add gen/made.txt.
    EXPECT_EQ(Changed(), c.expected);
  }
}

// Covers the refusal that follows the walk in UpdatedStatus: the earlier status is clean, so
// neither named file is in its sets, and only their new states, deleted and untracked, rule out a
// patch.
TEST_F(StatusMemoTest, ARenamePairedIsAlwaysWalkedAgain) {
  repo_.Write("b.txt", "a file long enough to be paired when it moves\n");
  repo_.CommitAll("second");
  EXPECT_EQ(Renames().second, std::set<std::string>{});
  std::filesystem::rename(repo_.path() / "b.txt", repo_.path() / "moved.txt");
  repo_.Write("gen/made.txt", "unseen\n");
  watch_->changed = std::vector<std::string>{"b.txt", "moved.txt"};
  ++*watch_->count;
  const auto [renames, changed] = Renames();
  EXPECT_EQ(renames, (RenameMap{{base::RelativePath("moved.txt"),
                                 base::RelativePath("b.txt")}}));
  // Not named by the watch, so its presence shows that the whole tree was walked.
  EXPECT_TRUE(changed.contains("gen/made.txt"));
}

TEST_F(StatusMemoTest, KeepsEachKindOfStatusApart) {
  repo_.Write("new.txt", "n\n");
  EXPECT_EQ(Changed(), std::set<std::string>{"new.txt"});
  // Without untracked files asked for, another status is walked.
  PathSet modified;
  FileStatusSets sets;
  sets.modified = &modified;
  // The count is not raised, so an answer kept for the other kind of status would lack this
  // change.
  repo_.Write("a.txt", "changed\n");
  source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
      {base::RelativePath("")}, {}, sets);
  EXPECT_EQ(modified, PathSet{base::RelativePath("a.txt")});
  // A status of some paths is always walked.
  PathSet some;
  // Points to a fresh set, so what the previous call found cannot satisfy the check.
  sets.modified = &some;
  source_control_->GetHeadCommit()->GetTree()->GetStatusFiles(
      {}, {base::RelativePath("a.txt")}, sets);
  EXPECT_EQ(some, PathSet{base::RelativePath("a.txt")});
}

TEST(StatusMemoEntries, TheOldestGoesWhenFull) {
  StatusMemo memo;
  auto outcome = std::make_shared<StatusOutcome>();
  // Runs once more than the capacity: with room for 4, keys 0 to 4 are kept and key 0 is pushed
  // out.
  for (size_t i = 0; i <= StatusMemo::kCapacity; ++i) {
    // Without stamps there are no files to compare, so the key and the count alone decide what
    // Find returns.
    memo.Keep(StatusKey{.tree = std::to_string(i)}, 7, {}, outcome, "");
  }
  EXPECT_EQ(memo.Find(StatusKey{.tree = "0"}, 7, {}).current, nullptr);
  EXPECT_EQ(memo.Find(StatusKey{.tree = "0"}, 7, {}).earlier, nullptr);
  EXPECT_EQ(memo.Find(StatusKey{.tree = "1"}, 7, {}).current, outcome);
  // Asked at a later count, it is what the status was then.
  StatusMemo::Lookup later = memo.Find(StatusKey{.tree = "2"}, 8, {});
  EXPECT_EQ(later.current, nullptr);
  EXPECT_EQ(later.earlier, outcome);
  EXPECT_EQ(later.earlier_count, 7u);
  // Asking at a later count did not drop the entry or change its own count.
  EXPECT_EQ(memo.Find(StatusKey{.tree = "2"}, 7, {}).current, outcome);
}

// A status still held elsewhere (a session reading it) is never changed
// under it: only one that nothing else holds is updated where it is.
TEST(UpdatedStatus, ChangesTheEarlierStatusOnlyWhenNothingElseHoldsIt) {
  // Reports every path it is given as modified, without reading the disk.
  const auto walk = [](const std::vector<base::RelativePath>& paths,
                       StatusOutcome& now) {
    for (const base::RelativePath& path : paths) now.modified.insert(path);
  };
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "alone");
    auto earlier = std::make_shared<StatusOutcome>();
    earlier->unmodified.insert(base::RelativePath("a.txt"));
    earlier->unmodified.insert(base::RelativePath("b.txt"));
    // When held, this second owner brings the use count to 2, which makes UpdatedStatus copy.
    std::shared_ptr<const StatusOutcome> reader =
        held ? earlier : std::shared_ptr<const StatusOutcome>();
    // Kept for comparison, because `earlier` gives up its pointer in the call below.
    const StatusOutcome* const at = earlier.get();
    // Nothing exists under this root, so lstat fails and a.txt is not taken for a directory.
    std::shared_ptr<StatusOutcome> updated =
        UpdatedStatus(std::move(earlier), StatusKey{.unmodified = true},
                      {"a.txt"}, "/nonexistent", walk);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->modified, PathSet{base::RelativePath("a.txt")});
    EXPECT_EQ(updated->unmodified, PathSet{base::RelativePath("b.txt")});
    if (held) {
      EXPECT_NE(updated.get(), at);
      EXPECT_EQ(reader->modified, PathSet{});
      EXPECT_EQ(reader->unmodified, (PathSet{base::RelativePath("a.txt"),
                                             base::RelativePath("b.txt")}));
    } else {
      // The same address shows that the outcome was updated in place.
      EXPECT_EQ(updated.get(), at);
    }
  }
}

}  // namespace
}  // namespace torvy::cli::source_control
