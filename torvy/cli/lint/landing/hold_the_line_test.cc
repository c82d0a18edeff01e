/*
 * Checks how a hold-the-line comparison classes lint findings as new, existing, fixed or
 * unspecified, and how it treats formatter results and files that are gone. A test writes source
 * texts into an upstream and a current directory, fills two in-memory result maps with made-up
 * findings, runs the comparison and compares the outcome with short strings. No linter runs, so
 * the texts and the findings are independent inputs that a test has to keep consistent itself. The
 * options point at the fixture's own containers, so a test can change a container between two runs
 * and the next run sees it.
 */
#include "torvy/cli/lint/landing/hold_the_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

struct HeldIssue {
  // 1-based; 0 stands for a finding that has no position in a file.
  uint64_t line = 0;
  std::string code;
  std::string file = "a.py";
};

// Builds one linter's result from short issue records. Message and level are the same for each
// finding, so tests tell findings apart by code, line and file. An empty list gives a result that
// exists but reports nothing, which is not the same as having no result.
std::shared_ptr<const LintResultsFactory> Diagnostics(
    const std::string& linter, const std::vector<HeldIssue>& issues) {
  std::vector<Diagnostic> diagnostics;
  for (const HeldIssue& issue : issues) {
    Diagnostic d;
    d.line = issue.line;
    // A finding without a line gets no column either; the others all sit at column 1.
    d.column = issue.line == 0 ? 0 : 1;
    d.diagnostic_name = issue.code;
    d.message = "m";
    d.level = Level::kMedium;
    d.file_path = DiagnosticPath{false, issue.file};
    diagnostics.push_back(std::move(d));
  }
  ResultsBase base;
  base.linter_name = linter;
  return std::make_shared<DiagnosticsLintResults::Factory>(
      base, "file", std::move(diagnostics));
}

// Accepts a null factory too, which one test uses for an upstream entry that carries no result.
LintResult Result(std::shared_ptr<const LintResultsFactory> factory) {
  LintResult result;
  result.factory = std::move(factory);
  return result;
}

// The path here is the linted path, which may differ from the file a finding names. Key equality
// uses only the joined name and the path, so upstream and current entries pair up when both are
// built with the same arguments: "lint" and "a.py" give the name "lint:check".
HtlResultKey ResultKey(const std::string& linter, const std::string& path) {
  return HtlResultKey{linter, "check", linter + ":check", path};
}

class HoldTheLineTest : public ::testing::Test {
 protected:
  // Both roots are created up front, so a test that writes to only one tree still compares two
  // directories that exist.
  HoldTheLineTest() {
    std::filesystem::create_directories(upstream_root_.path());
    std::filesystem::create_directories(current_root_.path());
    // Each linter the tests report under needs an entry here; a finding whose linter has none
    // makes the run throw.
    thresholds_ = {
        {"lint", Level::kNote}, {"other", Level::kNote}, {"fmt", Level::kNote}};
    // "other" and "fmt" are left out on purpose: their findings are not held against the upstream.
    htl_linters_ = {"torvy", "lint"};
    // The options keep addresses, not copies, so these containers must live as long as the options
    // do. As members of one fixture they do.
    options_.thresholds = &thresholds_;
    options_.hold_the_line_linters = &htl_linters_;
    options_.excluded_input_paths = &excluded_;
    options_.compare_to_upstream = true;
  }

  static void Write(const base::AbsolutePath& root, const std::string& path,
                    const std::string& text) {
    // An output stream does not create missing directories, so the parents must come first.
    std::filesystem::create_directories((root / path).path().parent_path());
    // Binary mode keeps "\n" as one byte on any platform. The stream is a temporary that closes at
    // the end of the statement, so the text is on disk before a run reads it.
    std::ofstream((root / path).path(), std::ios::binary) << text;
  }

  // Starts from an empty result each time, so one test can run the comparison repeatedly. The
  // diagnostic sets returned point into results that the fixture's maps keep alive; do not replace
  // those entries while a result is in use.
  HoldTheLineResult Run() {
    HoldTheLineResult out;
    ComputeHoldTheLine(out, upstream_root_, upstream_, current_root_, current_,
                       options_);
    return out;
  }

  // "class:code@line" of every issue.
  static std::vector<std::string> Classes(const HoldTheLineResult& result) {
    // The file is not part of the string, so tests with several files rely on differing codes or
    // lines to tell findings apart.
    std::vector<std::string> out;
    for (const auto& issue : result.landing_state.issues) {
      out.push_back(fmt::format("{}:{}@{}", static_cast<int>(issue.issue_class),
                                issue.code, issue.line));
    }
    return out;
  }

  // Must stay declared before the two roots: members are initialized in declaration order, and
  // both roots read its path.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("htl-test");
  base::AbsolutePath upstream_root_ =
      base::AbsolutePath(dir_.path()) / "upstream";
  base::AbsolutePath current_root_ =
      base::AbsolutePath(dir_.path()) / "current";
  absl::flat_hash_map<std::string, Level> thresholds_;
  absl::flat_hash_set<std::string> htl_linters_;
  absl::flat_hash_set<std::string> excluded_;
  HoldTheLineOptions options_;
  HtlResults upstream_;
  HtlResults current_;
};

// Classes as numbers in the expectations: 0 unspecified, 1 new,
// 2 existing, 3 fixed.
TEST_F(HoldTheLineTest, AnnotationDiffClassifiesInBothModes) {
  // a.py: code inserted above an old issue, a new issue on an untouched
  // line, and a deleted line whose issue is fixed.
  Write(upstream_root_, "a.py", "import os\nx = 1\ny = 2\n");
  Write(current_root_, "a.py", "z = 0\nx = 1\ny = 2\n");
  // F401 sits on the replaced line and comes out fixed. E1 is on an unchanged line and is reported
  // in both trees, so it is existing.
  upstream_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{1, "F401"}, {2, "E1"}}));
  current_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{2, "E1"}, {3, "F821"}}));
  for (HoldTheLineMode mode :
       {HoldTheLineMode::kLine, HoldTheLineMode::kWord}) {
    SCOPED_TRACE(static_cast<int>(mode));
    options_.mode = mode;
    HoldTheLineResult result = Run();
    EXPECT_THAT(Classes(result),
                UnorderedElementsAre("3:F401@1", "2:E1@2", "1:F821@3"));
    // The sets hold current findings only. The fixed F401 has no current counterpart, so three
    // issues yield one entry in each set.
    EXPECT_EQ(result.existing_diagnostics.size(), 1u);
    EXPECT_EQ(result.new_diagnostics.size(), 1u);
    EXPECT_TRUE(result.landing_state.compare_to_upstream);
    for (const auto& issue : result.landing_state.issues) {
      EXPECT_EQ(issue.linter, "lint");
      EXPECT_EQ(issue.target_path.string(), "a.py");
      EXPECT_EQ(issue.level, Level::kMedium);
    }
  }
}

TEST_F(HoldTheLineTest, SourceDiffWithoutUpstreamResult) {
  // No upstream result, or one of another kind: the plain texts decide.
  Write(upstream_root_, "b.py", "a\nb\n");
  Write(current_root_, "b.py", "a\nb\nc\n");
  Write(upstream_root_, "c.py", "a\n");
  Write(current_root_, "c.py", "a\nb\n");
  current_[ResultKey("lint", "b.py")] =
      Result(Diagnostics("lint", {{2, "X", "b.py"}, {3, "Y", "b.py"}}));
  upstream_[ResultKey("lint", "c.py")] =
      Result(std::make_shared<FileOverwriteLintResults::Factory>(
          ResultsBase{}, "a", "a", "c.py"));
  current_[ResultKey("lint", "c.py")] =
      Result(Diagnostics("lint", {{1, "X", "c.py"}, {2, "Y", "c.py"}}));
  upstream_[ResultKey("lint", "d.py")] = Result(nullptr);
  Write(current_root_, "d.py", "q\n");
  current_[ResultKey("lint", "d.py")] =
      Result(Diagnostics("lint", {{1, "Z", "d.py"}}));
  for (HoldTheLineMode mode :
       {HoldTheLineMode::kLine, HoldTheLineMode::kWord}) {
    SCOPED_TRACE(static_cast<int>(mode));
    options_.mode = mode;
    EXPECT_THAT(Classes(Run()), UnorderedElementsAre("2:X@2", "1:Y@3", "2:X@1",
                                                     "1:Y@2", "1:Z@1"));
  }
}

TEST_F(HoldTheLineTest, LinterThatDoesNotHoldTheLine) {
  Write(upstream_root_, "a.py", "a\n");
  Write(current_root_, "a.py", "a\n");
  upstream_[ResultKey("other", "a.py")] =
      Result(Diagnostics("other", {{1, "X"}}));
  current_[ResultKey("other", "a.py")] =
      Result(Diagnostics("other", {{1, "X"}}));
  // Text and finding are identical in both trees, yet X is new because this linter is not held to
  // the upstream. The upstream finding does not appear as fixed either.
  EXPECT_THAT(Classes(Run()), ElementsAre("1:X@1"));
  options_.compare_to_upstream = false;
  HoldTheLineResult result = Run();
  EXPECT_THAT(Classes(result), ElementsAre("0:X@1"));
  // Unspecified findings are collected with the new ones.
  EXPECT_EQ(result.new_diagnostics.size(), 1u);
}

TEST_F(HoldTheLineTest, WithoutUpstreamEverythingIsUnspecified) {
  Write(current_root_, "a.py", "a\nb\n");
  Write(current_root_, "b.py", "a\n");
  // Would make X existing if the trees were compared; here it must have no effect, neither on X
  // nor as a fixed issue.
  upstream_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{1, "X"}}));
  current_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{1, "X"}, {2, "Y"}}));
  current_[ResultKey("lint", "b.py")] =
      Result(Diagnostics("lint", {{1, "Z", "b.py"}}));
  options_.compare_to_upstream = false;
  HoldTheLineResult result = Run();
  EXPECT_THAT(Classes(result), UnorderedElementsAre("0:X@1", "0:Y@2", "0:Z@1"));
  EXPECT_THAT(result.existing_diagnostics, IsEmpty());
  EXPECT_EQ(result.new_diagnostics.size(), 3u);
  EXPECT_FALSE(result.landing_state.compare_to_upstream);
}

TEST_F(HoldTheLineTest, AFileTheUpstreamLacksHasOnlyNewFindings) {
  // Upstream states of the file; the current file is one empty line with
  // an issue on it. Where the upstream has no such file (none, or a
  // directory) the change adds it, and the empty line is no old one.
  struct {
    std::string name;
    std::function<void(const base::AbsolutePath&)> make;
    std::string expect;
  } cases[] = {
      {"missing", [](const base::AbsolutePath&) {}, "1:X@1"},
      {"directory",
       [](const base::AbsolutePath& p) {
         std::filesystem::create_directories(p.path());
       },
       "1:X@1"},
      {"empty file", [](const base::AbsolutePath& p) { Write(p, "", ""); },
       "2:X@1"},
      {"other text", [](const base::AbsolutePath& p) { Write(p, "", "x\n"); },
       "1:X@1"},
  };
  // The upstream result map stays empty, so only the state of the upstream file decides the class.
  Write(current_root_, "a.py", "\n");
  current_[ResultKey("lint", "a.py")] = Result(Diagnostics("lint", {{1, "X"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and a directory left by one would block the file the next one
    // writes.
    std::filesystem::remove_all(upstream_root_.path() / "a.py");
    c.make(upstream_root_ / "a.py");
    EXPECT_THAT(Classes(Run()), ElementsAre(c.expect));
  }
}

// A tree this large is looked at on several threads; what went is still
// told per result, and nothing else is lost.
TEST_F(HoldTheLineTest, InALargeTreeEachResultOfAGoneFileIsDiscarded) {
  constexpr int kFiles = 2500;
  // One odd and one even index: file 7 has one result and file 2000 has two, so three discards are
  // expected.
  const std::set<int> gone = {7, 2000};
  size_t kept = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("d{}/f{}.py", i % 10, i);
    current_[ResultKey("lint", path)] =
        Result(Diagnostics("lint", {{1, "X", path}}));
    // Half the files have a second linter's findings as well.
    if (i % 2 == 0) {
      current_[ResultKey("other", path)] =
          Result(Diagnostics("other", {{1, "Y", path}}));
    }
    // The results are recorded before this skip, so a gone file has findings but no text on disk.
    if (gone.contains(i)) continue;
    Write(current_root_, path, "x = 1\n");
    // Each result holds one finding, so this counts expected issues: 2500 + 1250 results less the
    // 3 of the gone files is 3747.
    kept += i % 2 == 0 ? 2 : 1;
  }
  HoldTheLineResult result = Run();
  std::vector<std::string> discards;
  for (const auto& discard : result.landing_state.discards) {
    EXPECT_EQ(discard.reason, DiscardReason::kNotFound);
    discards.push_back(discard.file_path.string() + " " + discard.linter_name);
  }
  EXPECT_THAT(discards, UnorderedElementsAre("d7/f7.py lint:check",
                                             "d0/f2000.py lint:check",
                                             "d0/f2000.py other:check"));
  EXPECT_EQ(result.landing_state.issues.size(), kept);
}

TEST_F(HoldTheLineTest, GoneFileIsDiscardedButItsFormatterResultCounts) {
  // Prompt and verb end up in the issue's message, joined as "<prompt>, <verb> by running 'torvy
  // fmt'".
  ResultsBase base;
  base.linter_name = "fmt";
  base.fix_prompt = "Unformatted file";
  base.fix_verb = "format";
  // gone.py is written to neither tree. The diagnostics result needs the file and is discarded,
  // while the formatter result carries both texts itself.
  current_[ResultKey("lint", "gone.py")] =
      Result(Diagnostics("lint", {{1, "X", "gone.py"}}));
  current_[ResultKey("fmt", "gone.py")] =
      Result(std::make_shared<FileOverwriteLintResults::Factory>(
          base, "a  =1\n", "a = 1\n", "gone.py"));
  HoldTheLineResult result = Run();
  EXPECT_THAT(result.landing_state.issues, IsEmpty());
  // An assertion that stops the test, since the lines below index the first element.
  ASSERT_EQ(result.landing_state.discards.size(), 1u);
  EXPECT_EQ(result.landing_state.discards[0].file_path.string(), "gone.py");
  EXPECT_EQ(result.landing_state.discards[0].linter_name, "lint:check");
  EXPECT_EQ(result.landing_state.discards[0].reason, DiscardReason::kNotFound);
  ASSERT_EQ(result.landing_state.unformatted_files.size(), 1u);
  const auto& issue = result.landing_state.unformatted_files[0];
  EXPECT_EQ(issue.file.string(), "gone.py");
  EXPECT_EQ(issue.target_path.string(), "gone.py");
  EXPECT_EQ(issue.line, 1u);
  EXPECT_EQ(issue.column, 1u);
  EXPECT_EQ(issue.level, Level::kHigh);
  EXPECT_EQ(issue.linter, "fmt");
  EXPECT_EQ(issue.issue_class, IssueClass::kUnformatted);
  EXPECT_EQ(issue.message, "Unformatted file, format by running 'torvy fmt'");
}

TEST_F(HoldTheLineTest, UnformattedFilesOnlyWhenTheFormatterChangesThem) {
  // Prompt and verb stay unset, so the message checked at the end shows the default wording.
  ResultsBase base;
  base.linter_name = "fmt";
  // Both texts are equal, so the rewrite changes nothing and the file counts as formatted.
  current_[ResultKey("fmt", "same.py")] =
      Result(std::make_shared<FileOverwriteLintResults::Factory>(
          base, "a\n", "a\n", "same.py"));
  current_[ResultKey("fmt", "nodiff.py")] =
      Result(std::make_shared<DiffLintResults::Factory>(base, "nodiff.py", ""));
  // Header lines without a hunk are enough for a diff result to count as a change.
  current_[ResultKey("fmt", "diff.py")] =
      Result(std::make_shared<DiffLintResults::Factory>(base, "diff.py",
                                                        "--- a\n+++ b\n"));
  HoldTheLineResult result = Run();
  ASSERT_EQ(result.landing_state.unformatted_files.size(), 1u);
  EXPECT_EQ(result.landing_state.unformatted_files[0].file.string(), "diff.py");
  EXPECT_EQ(result.landing_state.unformatted_files[0].message,
            "Incorrect formatting, autoformat by running 'torvy fmt'");
}

TEST_F(HoldTheLineTest, NewIncludeInputsAreNotComparedByText) {
  // A header the current run's include scan found for the first time: its
  // findings are not judged by a text diff, unless it is excluded.
  Write(upstream_root_, "a.c", "int a;\n");
  Write(current_root_, "a.c", "int a;\n");
  Write(upstream_root_, "inc.h", "old\n");
  Write(current_root_, "inc.h", "new\n");
  // Lists no known inputs, which is what makes inc.h an input first seen by the current run.
  upstream_[ResultKey("lint", "a.c")] = Result(Diagnostics("lint", {}));
  // The result belongs to a.c, but its finding lies in the header that a.c pulled in.
  LintResult current = Result(Diagnostics("lint", {{1, "X", "inc.h"}}));
  current.known_inputs["inc.h"] = LinterInputType::kIncludeScan;
  current_[ResultKey("lint", "a.c")] = current;
  // The header's only line changed, so a text diff would say new; as a new include input it is
  // existing instead.
  EXPECT_THAT(Classes(Run()), ElementsAre("2:X@1"));
  // Once excluded, the header no longer counts as a new include input, the text diff applies and
  // the same finding becomes new.
  excluded_.insert("inc.h");
  EXPECT_THAT(Classes(Run()), ElementsAre("1:X@1"));
}

TEST_F(HoldTheLineTest, LinterWithoutThresholdThrows) {
  Write(current_root_, "a.py", "a\n");
  current_[ResultKey("lint", "a.py")] = Result(Diagnostics("lint", {{1, "X"}}));
  // The finding stays in place, because the lookup that throws is made for a linter that has
  // findings.
  thresholds_.erase("lint");
  try {
    Run();
    // Reached only if the run returns normally; the test then fails instead of passing silently.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to lookup threshold level for linter lint");
  }
}

TEST_F(HoldTheLineTest, FindingsWithoutFileCompareByCode) {
  // A run not tied to one file reports at "."; with no upstream result its
  // findings are compared with the upstream's findings there by code.
  Write(upstream_root_, "a.py", "a\n");
  Write(current_root_, "a.py", "a\n");
  // Stored under a.py although the finding itself names ".", so the linted path and the finding's
  // path differ.
  upstream_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{0, "SAME", "."}}));
  // Matches the upstream entry under the same key, so SAME is existing.
  current_[ResultKey("lint", "a.py")] =
      Result(Diagnostics("lint", {{0, "SAME", "."}}));
  // There is no upstream entry for ".", so NEW is checked against the codes the upstream reports
  // there. That is only SAME, so NEW is new.
  current_[ResultKey("lint", ".")] =
      Result(Diagnostics("lint", {{0, "NEW", "."}}));
  // The upstream finding lent to that comparison is still there: it must
  // not come out fixed.
  EXPECT_THAT(Classes(Run()), UnorderedElementsAre("2:SAME@0", "1:NEW@0"));
}

}  // namespace
}  // namespace torvy::cli::lint
