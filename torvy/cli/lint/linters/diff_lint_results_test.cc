/*
 * Tests the way from a printed diff to a preview and to patched files, with real git runs in
 * temporary directories. Rendering cases compare text from which Plain() has removed the colours.
 * Applying cases build a Tree whose files match the old side of kTwoFiles, and they tell refusals
 * apart by the reason in DiscardError. Where a fix is refused, several cases also read the files
 * again to show that nothing was written.
 */
#include "torvy/cli/lint/linters/diff_lint_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ParserRun;

// Terminal styles out, so the layout can be compared.
std::string Plain(std::string text) {
  static const RE2 escape(R"(\x1b\[[0-9;]*m)");
  RE2::GlobalReplace(&text, escape, "");
  return text;
}

std::string ReadDiffFile(const fs::path& path) {
  // A file that can't be opened reads as an empty string, so a comparison with expected text fails
  // instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<DiffLintResults::Factory> MakeFactory(const std::string& path,
                                                      const std::string& diff) {
  ResultsBase base;
  base.linter_name = "gofmt";
  base.is_formatter = true;
  return std::make_shared<DiffLintResults::Factory>(base, path, diff);
}

// The names have no a/ or b/ prefix because ApplyFix() runs git with -p0. Each hunk's old side is
// the whole content Tree writes for that file.
const char kTwoFiles[] =
    "--- a.txt\n"
    "+++ a.txt\n"
    "@@ -1,2 +1,2 @@\n"
    " keep\n"
    "-old a\n"
    "+new a\n"
    "--- b.txt\n"
    "+++ b.txt\n"
    "@@ -1,1 +1,1 @@\n"
    "-old b\n"
    "+new b\n";

TEST(DiffTest, ParseKeepsTheOutputForTheOneTarget) {
  // An empty output still gets an entry under its key; it shows as a count of 0 and a cursor that
  // starts at its end.
  for (const std::string& output : {std::string(), std::string(kTwoFiles)}) {
    ParserRun run(OutputType::kDiff);
    run.command.kind = CommandKind::kFormat;
    run.paths = {"a.txt"};
    run.SetAction("d", "text");
    run.result.duration = 5;
    run.result.linter.std_out = output;
    LintResultsMap map = Diff(run.command).Parse(run.result);
    ASSERT_EQ(map.size(), 1u);
    auto* factory = dynamic_cast<const DiffLintResults::Factory*>(
        map.at(base::RelativePath("d/a.txt")).get());
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->diff(), output);
    EXPECT_EQ(factory->ResultCount(), output.empty() ? 0u : 1u);
    EXPECT_EQ(factory->base().duration, 5);
    EXPECT_TRUE(factory->base().is_formatter);
    EXPECT_EQ(factory->MakeResults(run.run_root, {})->AtEnd(), output.empty());
    const proto::v1::CheckToolResult message = factory->Serialize();
    EXPECT_EQ(message.diff_result().diff(), output);
    EXPECT_EQ(message.diff_result().file(), "d/a.txt");
    EXPECT_EQ(message.diff_result().linter_name(), "tool");
  }
}

TEST(DiffTest, ParseNeedsOneTarget) {
  ParserRun run(OutputType::kDiff);
  run.paths = {"a", "b"};
  EXPECT_THROW(Diff(run.command).Parse(run.result), base::GslException);
}

TEST(DiffTest, RendersHunksWithOldSideNumbers) {
  const std::string diff =
      "diff --git x y\n"
      "index 1..2\n"
      "--- t.go.orig\n"
      "+++ t.go\n"
      "@@ -9,3 +9,4 @@ func f() {\n"
      " a\n"
      "-b\n"
      "+c\n"
      "+d\n"
      " e\n"
      "\\ No newline at end of file\n"
      "@@ -30,1 +31,1 @@\n"
      "-f\n"
      "+g\n"
      "+++ other.go\n"
      "@@ -1 +1 @@\n"
      " h\n";
  EXPECT_EQ(Plain(RenderUnifiedDiff(diff, "t.go")),
            "   9 | a\n"
            "  10 | b\n"
            "     | c\n"
            "     | d\n"
            "  11 | e\n"
            "\n"
            "  30 | f\n"
            "     | g\n"
            "other.go\n"
            "  31 | h\n");
}

TEST(DiffTest, LongPreviewsAreCut) {
  // The two sides of the limit: 52 lines stay whole, while 53 become 50 lines plus the note, 51 in
  // all. The note's blank column is two wide, from 1 + 60 = 61.
  for (int lines : {52, 53}) {
    SCOPED_TRACE(lines);
    std::string diff = "@@ -1,60 +1,60 @@\n";
    for (int i = 0; i < lines; ++i) diff += " x\n";
    const std::string text = Plain(RenderUnifiedDiff(diff, "f"));
    const size_t shown = std::count(text.begin(), text.end(), '\n');
    if (lines == 52) {
      EXPECT_EQ(shown, 52u);
    } else {
      EXPECT_EQ(shown, 51u);
      EXPECT_THAT(text,
                  ::testing::EndsWith(
                      "  50 | x\n     | ...3 additional lines hidden...\n"));
    }
  }
}

TEST(DiffTest, AffectedFilesStayBelowTheRoot) {
  auto factory = MakeFactory("a.txt",
                             "+++ a.txt\t2024-01-01\n+++ sub/b.txt\n"
                             "+++ ../up.txt\n+++ /abs/x\n+++ a.txt\n");
  auto cursor = factory->MakeResults(base::AbsolutePath("/repo"), {});
  EXPECT_THAT(
      cursor->AffectedFiles(),
      ElementsAre(base::RelativePath("a.txt"), base::RelativePath("sub/b.txt"),
                  base::RelativePath("a.txt")));
  EXPECT_THAT(Plain(cursor->IssueText()),
              ::testing::HasSubstr("Incorrect formatting  gofmt"));
}

// A directory holding a.txt and b.txt, as a git repository or not.
struct Tree {
  explicit Tree(bool git) {
    ParserRun::Write(root, "a.txt", "keep\nold a\n");
    ParserRun::Write(root, "b.txt", "old b\n");
    if (git) {
      base::ExecuteOptions options;
      options.run_from = root.string();
      EXPECT_EQ(base::Execute({"git", "init", "-q"}, options).exit_code, 0);
    }
  }
  // Members are initialized in this order and before the constructor body, so root can use dir and
  // the body can write below root.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("diff-test-");
  base::AbsolutePath root{dir.path() / "root"};
};

TEST(DiffTest, ApplyWritesEveryFileOfTheDiff) {
  for (bool git : {true, false}) {
    SCOPED_TRACE(git ? "git repository" : "plain directory");
    Tree tree(git);
    // No file time is later than max(), so the check for changed files can't refuse the fix here.
    auto cursor = MakeFactory("a.txt", kTwoFiles)
                      ->MakeResults(tree.root, fs::file_time_type::max());
    cursor->ApplyFix(0);
    EXPECT_TRUE(cursor->AtEnd());
    EXPECT_EQ(ReadDiffFile(tree.root.path() / "a.txt"), "keep\nnew a\n");
    EXPECT_EQ(ReadDiffFile(tree.root.path() / "b.txt"), "new b\n");
  }
}

TEST(DiffTest, FailingSecondHunkLeavesBothFilesUnchanged) {
  Tree tree(false);
  std::string diff = kTwoFiles;
  // "-other" is as long as "-old b", and the line count of the hunk stays right, so the diff is
  // well formed but doesn't fit b.txt. The a.txt hunk does fit; a.txt stays unchanged because git
  // patched only a copy.
  diff.replace(diff.find("-old b"), 6, "-other");
  auto cursor = MakeFactory("a.txt", diff)
                    ->MakeResults(tree.root, fs::file_time_type::max());
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kPatchFailed);
  }
  EXPECT_FALSE(cursor->AtEnd());
  EXPECT_EQ(ReadDiffFile(tree.root.path() / "a.txt"), "keep\nold a\n");
  EXPECT_EQ(ReadDiffFile(tree.root.path() / "b.txt"), "old b\n");
}

TEST(DiffTest, UnsafeDiffsAreRefusedBeforeGitRuns) {
  // NamedFiles() stops the first four: by the root, by "..", by following the link, and by the
  // "rename to" line. The fifth passes it, since /dev/null is ignored and new.txt lies inside; it
  // is refused at git's run or at the comparison of file sets after it.
  struct Case {
    std::string name;
    std::string diff;
  } cases[] = {
      {"absolute", "--- /tmp/x\n+++ /tmp/x\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"climbs out", "--- ../x\n+++ ../x\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"through a link", "--- out/x\n+++ out/x\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"renamed out",
       "diff --git a/a.txt b/a.txt\nrename from a.txt\n"
       "rename to ../a.txt\n"},
      {"creates a file", "--- /dev/null\n+++ new.txt\n@@ -0,0 +1,1 @@\n+n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(false);
    base::AutoDeleteDir outside = base::AutoDeleteDir::Create("diff-out-");
    // The content equals the removed line of the hunks, so a diff let through the link would apply
    // and turn it into "b".
    ParserRun::Write(base::AbsolutePath(outside.path()), "x", "a\n");
    fs::create_directory_symlink(outside.path(), tree.root.path() / "out");
    auto cursor = MakeFactory("a.txt", c.diff)
                      ->MakeResults(tree.root, fs::file_time_type::max());
    try {
      cursor->ApplyFix(0);
      ADD_FAILURE() << "no exception";
    } catch (const DiscardError& e) {
      EXPECT_EQ(e.reason(), DiscardReason::kPatchFailed);
    }
    EXPECT_EQ(ReadDiffFile(outside.path() / "x"), "a\n");
    EXPECT_FALSE(fs::exists(tree.root.path() / "new.txt"));
  }
}

TEST(DiffTest, ApplyChecksEveryNamedFile) {
  Tree tree(false);
  // b.txt changed after the result was made.
  const auto since = fs::last_write_time(tree.root.path() / "a.txt");
  fs::last_write_time(tree.root.path() / "b.txt",
                      since + std::chrono::seconds(5));
  // a.txt has exactly the time `since`, which isn't later and passes. The reason therefore comes
  // from b.txt, although the result belongs to a.txt.
  auto cursor = MakeFactory("a.txt", kTwoFiles)->MakeResults(tree.root, since);
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kModified);
  }
  EXPECT_EQ(ReadDiffFile(tree.root.path() / "a.txt"), "keep\nold a\n");
}

TEST(DiffTest, ApplyContracts) {
  Tree tree(false);
  auto empty = MakeFactory("a.txt", "")->MakeResults(tree.root, {});
  EXPECT_THROW(empty->ApplyFix(0), base::GslException);
  auto cursor = MakeFactory("a.txt", kTwoFiles)
                    ->MakeResults(tree.root, fs::file_time_type::max());
  // The failed precondition leaves the cursor as it was, so it can be used again below.
  EXPECT_THROW(cursor->ApplyFix(1), base::GslException);
  // The reason shows that the target is checked before the patch: a missing file that got as far
  // as the copying would be skipped there and end as kPatchFailed.
  fs::remove(tree.root.path() / "a.txt");
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kNotFound);
  }
}

}  // namespace
}  // namespace torvy::cli::lint
