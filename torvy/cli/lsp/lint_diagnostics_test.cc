/*
 * Runs the conversion of lint results against real files in a temporary directory and a server
 * state without an editor behind it. Most tests build a landing state by hand, pass it through the
 * fixture's Aggregate(), and then look at the returned diagnostics, at the tracked documents, or
 * at both. Expected ranges follow from the small texts the fixture writes, so changing those texts
 * changes the numbers in the assertions. The last test calls RecordFailures() directly and checks
 * how the failure lock and repeated calls affect the stored records.
 */
#include "torvy/cli/lsp/lint_diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {
namespace {

namespace fs = std::filesystem;
using lint::IssueClass;
using lint::Level;
using Issue = lint::LandingState::FileIssue;
using testing::LogCapture;

class LintDiagnosticsTest : public ::testing::Test {
 protected:
  // canonical() resolves symlinks in the temporary path, so root_ has one fixed spelling for
  // building URIs. The start time lies an hour ahead because files changed after it are refused,
  // and tests go on writing files once the constructor is done.
  LintDiagnosticsTest()
      : dir_(base::AutoDeleteDir::Create("lsp-results-")),
        root_(fs::canonical(dir_.path())),
        state_(root_, nullptr),
        start_(fs::file_time_type::clock::now() + std::chrono::hours(1)) {
    Write("a.sh", "echo $x\nls\n");
    Write("b.sh", "one\ntwo\nthree\n");
  }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).path().parent_path());
    std::ofstream((root_ / path).path(), std::ios::binary) << text;
  }
  std::string Uri(const std::string& path) {
    return PathToUri(root_, base::RelativePath(path));
  }

  // Uses a fixed results_time of 10, so tests place documents before or after these results by
  // giving them smaller or larger times. The ignore edit maker stays null.
  bool Aggregate(const lint::LandingState& landing,
                 AggregatedDiagnostics& out) {
    SubmissionResults submission{.state = state_,
                                 .files = files_,
                                 .queued = queued_,
                                 .results_time = 10,
                                 .start_time = start_};
    return AggregateDiagnosticsByFile(submission, out, landing);
  }

  static Issue MakeIssue(std::string file, uint64_t line, uint64_t column,
                         std::string linter = "shellcheck") {
    Issue issue;
    issue.file = base::RelativePath(file);
    issue.target_path = base::RelativePath(file);
    issue.line = line;
    issue.column = column;
    issue.linter = std::move(linter);
    issue.message = "finding";
    issue.code = "SC2086";
    issue.level = Level::kMedium;
    issue.issue_class = IssueClass::kNew;
    return issue;
  }

  // Members are initialized in this order: root_ needs dir_, and state_ needs root_. Destruction
  // runs backwards, so the directory goes last.
  base::AutoDeleteDir dir_;
  base::AbsolutePath root_;
  LanguageServerState state_;
  FileCache files_;
  // Files that may get a document without being listed in changed_files.
  std::set<std::string> queued_{"a.sh", "b.sh"};
  fs::file_time_type start_;
};

TEST_F(LintDiagnosticsTest, IssuesBecomeDiagnostics) {
  lint::LandingState landing;
  Issue plain = MakeIssue("a.sh", 1, 6);
  plain.issue_url = "https://example.com/SC2086";
  // No level has to come out as severity 1, not as the mildest.
  plain.level = Level::kNone;
  Issue ranged = MakeIssue("b.sh", 0, 0);
  ranged.level = Level::kNote;
  ranged.issue_class = IssueClass::kExisting;
  // In "one\ntwo\nthree\n" the lines start at offsets 0, 4 and 8, so each range opens one line.
  for (uint64_t offset : {0, 4, 8}) {
    ranged.ranges.push_back({.offset = offset, .file_path = {}, .length = 3});
  }
  lint::Autofix fix{.message = "quote it", .replacements = {}};
  // Offset 5 and length 2 cover "$x" in "echo $x", the same place the issue's column 6 points to.
  fix.replacements.push_back({.file_path = {.outside_repository = false,
                                            .path = base::RelativePath("a.sh")},
                              .length = 2,
                              .offset = 5,
                              .replacement_text = "\"$x\""});
  // gone.sh is never written. It serves twice: here as the target of an edit, and below as the
  // file of an issue.
  fix.replacements.push_back(
      {.file_path = {.outside_repository = false,
                     .path = base::RelativePath("gone.sh")},
       .length = 1,
       .offset = 0,
       .replacement_text = "x"});
  plain.autofix_options = {fix};
  // Fixed issues are skipped, which is why the list for a.sh is expected to hold one entry and not
  // two.
  Issue fixed = MakeIssue("a.sh", 2, 1);
  fixed.issue_class = IssueClass::kFixed;
  Issue missing = MakeIssue("gone.sh", 1, 1);
  landing.issues = {plain, ranged, fixed, missing};

  LogCapture log;
  AggregatedDiagnostics out;
  EXPECT_TRUE(Aggregate(landing, out));
  const std::vector<Diagnostic>& a =
      out.diagnostics.at(Uri("a.sh")).at("shellcheck").at("a.sh");
  ASSERT_EQ(a.size(), 1u);
  // Column 6 counts from 1 and becomes character 5; the end is widened to 7, where the line ends.
  EXPECT_EQ(a[0].range, (Range{{0, 5}, {0, 7}}));
  EXPECT_EQ(a[0].severity, 1u);
  EXPECT_EQ(a[0].code, "SC2086");
  EXPECT_EQ(a[0].source, "shellcheck");
  EXPECT_EQ(a[0].codeDescription,
            CodeDescription{"https://example.com/SC2086"});
  EXPECT_EQ(a[0].data.issueClass, 1);
  EXPECT_FALSE(a[0].data.wholeFile);
  ASSERT_EQ(a[0].data.allAutofixes.size(), 1u);
  const EditsByUri& changes = a[0].data.allAutofixes[0].changes;
  EXPECT_EQ(changes.at(Uri("a.sh")),
            (std::vector<TextEdit>{{{{0, 5}, {0, 7}}, "\"$x\""}}));
  // An edit of a file that cannot be read: the file's list stays empty.
  EXPECT_TRUE(changes.at(Uri("gone.sh")).empty());

  const std::vector<Diagnostic>& b =
      out.diagnostics.at(Uri("b.sh")).at("shellcheck").at("b.sh");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].range, (Range{{0, 0}, {0, 3}}));
  EXPECT_EQ(b[1].range, (Range{{1, 0}, {1, 3}}));
  // The range stops after "thr": one that comes with a length is kept as given and not stretched
  // over the five letters of "three".
  EXPECT_EQ(b[2].range, (Range{{2, 0}, {2, 3}}));
  EXPECT_EQ(b[0].severity, 3u);
  EXPECT_EQ(b[0].data.issueClass, 2);
  EXPECT_FALSE(b[0].codeDescription);
  // An issue in an unreadable file leaves no entry at all, unlike an edit, which leaves an empty
  // list.
  EXPECT_FALSE(out.diagnostics.contains(Uri("gone.sh")));
}

TEST_F(LintDiagnosticsTest, WholeFileFindings) {
  struct Case {
    std::string name;
    uint64_t line;
    uint64_t column;
    bool whole_file;
    Range range;
  } cases[] = {
      {"line 1, column 1 is a place", 1, 1, false, {{0, 0}, {0, 7}}},
      {"no position", 0, 0, true, {{0, 0}, {0, 7}}},
      {"outside the file", 9, 1, true, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lint::LandingState landing;
    landing.issues = {MakeIssue("a.sh", c.line, c.column)};
    // A new `out` for each case keeps the diagnostics apart, although state_ and its documents
    // carry over from one case to the next.
    AggregatedDiagnostics out;
    Aggregate(landing, out);
    const Diagnostic& d =
        out.diagnostics.at(Uri("a.sh")).at("shellcheck").at("a.sh")[0];
    EXPECT_EQ(d.data.wholeFile, c.whole_file);
    EXPECT_EQ(d.range, c.range);
  }
}

TEST_F(LintDiagnosticsTest, UnformattedFiles) {
  Write("empty.sh", "");
  // Being queued lets the storing step consider a document for this file too; the assertions below
  // read only `out`.
  queued_.insert("empty.sh");
  lint::LandingState landing;
  Issue entry = MakeIssue("b.sh", 0, 0, "shfmt");
  entry.issue_class = IssueClass::kUnformatted;
  Issue empty = entry;
  empty.file = empty.target_path = base::RelativePath("empty.sh");
  landing.unformatted_files = {entry, empty};
  AggregatedDiagnostics out;
  EXPECT_TRUE(Aggregate(landing, out));
  const Diagnostic& d =
      out.diagnostics.at(Uri("b.sh")).at("shfmt").at("b.sh")[0];
  EXPECT_EQ(d.message, "Incorrect formatting");
  // MakeIssue() sets kMedium, which would give 2 for an ordinary issue; an unformatted file is
  // reported as 1 whatever its level.
  EXPECT_EQ(d.severity, 1u);
  EXPECT_EQ(d.range, (Range{{0, 0}, {0, 3}}));
  EXPECT_TRUE(d.data.provideAutoformatFix);
  EXPECT_TRUE(d.data.wholeFile);
  EXPECT_EQ(d.data.issueClass, 4);
  // An empty file has no first line to cover, so the range stays at its zero default instead of
  // the file being skipped.
  EXPECT_EQ(
      out.diagnostics.at(Uri("empty.sh")).at("shfmt").at("empty.sh")[0].range,
      Range{});
}

TEST_F(LintDiagnosticsTest, NewResultsSupersedeAndReachTheDocuments) {
  Write(".torvy/torvy.yaml", "version: 0.1\n");
  Write("elsewhere.sh", "x\n");
  Write("changed.sh", "y\n");
  // Only changed.sh is listed. The configuration file and elsewhere.sh are neither changed nor
  // queued, so just the special case for the former can give it a document.
  state_.changed_files = {"changed.sh"};
  // Waits for these results and holds an older finding of shellcheck on a.sh.
  FileState waiting(Uri("b.sh"), "b.sh", nullptr);
  // Its time is not after the results_time of 10, so the document counts as waiting for these
  // results.
  waiting.open_state = OpenState::kResultsReceived;
  waiting.submission_status = ResultsReceived{5, 0};
  Diagnostic old;
  old.message = "old";
  waiting.diagnostics["shellcheck"]["a.sh"] = {old};
  // Same path but another linter, whose action is upstream below, so this entry has to survive the
  // clearing.
  waiting.diagnostics["other"]["a.sh"] = {old};
  // Handed to a newer submission: left alone.
  FileState newer(Uri("a.sh"), "a.sh", nullptr);
  newer.open_state = OpenState::kSubmitted;
  // 20 is after 10, so the clearing passes this document by although its linter and path match.
  newer.submission_status = Submitted{20};
  newer.diagnostics["shellcheck"]["a.sh"] = {old};
  state_.documents.emplace(Uri("b.sh"), std::move(waiting));
  state_.documents.emplace(Uri("a.sh"), std::move(newer));

  lint::LandingState landing;
  lint::LintAction current;
  current.linter = "shellcheck";
  current.paths = {base::RelativePath("a.sh")};
  lint::LintAction upstream = current;
  upstream.linter = "other";
  upstream.upstream = true;
  landing.lint_actions = {current, upstream};
  // None of the issues is in b.sh or a.sh, so what happens to those two documents comes from the
  // clearing alone.
  landing.issues = {MakeIssue(".torvy/torvy.yaml", 1, 1, "torvy"),
                    MakeIssue("elsewhere.sh", 1, 1),
                    MakeIssue("changed.sh", 1, 1)};
  AggregatedDiagnostics out;
  EXPECT_TRUE(Aggregate(landing, out));

  const FileState& b = state_.documents.at(Uri("b.sh"));
  EXPECT_FALSE(b.diagnostics.at("shellcheck").contains("a.sh"));
  EXPECT_EQ(b.diagnostics.at("other").at("a.sh").size(), 1u);
  EXPECT_FALSE(b.published);
  EXPECT_EQ(state_.documents.at(Uri("a.sh"))
                .diagnostics.at("shellcheck")
                .at("a.sh")
                .size(),
            1u);
  // Documents made for the configuration file and a changed file; none for
  // a file neither queued nor changed.
  for (const char* path : {".torvy/torvy.yaml", "changed.sh"}) {
    SCOPED_TRACE(path);
    const FileState& made = state_.documents.at(Uri(path));
    // The document is created as kSubmitted, so this state shows that the results were stored in
    // it.
    EXPECT_EQ(made.open_state, OpenState::kResultsReceived);
    EXPECT_EQ(FlattenDiagnostics(made.diagnostics).size(), 1u);
    EXPECT_FALSE(made.published);
  }
  // The text is read from disk when the document is made.
  EXPECT_EQ(state_.documents.at(Uri("changed.sh")).text, "y\n");
  EXPECT_FALSE(state_.documents.contains(Uri("elsewhere.sh")));
}

TEST_F(LintDiagnosticsTest, RecordFailures) {
  // Both failures share a name and so end in one list. The space in the second path checks the
  // escaping to %20.
  std::vector<lint::LandingState::TaskFailure> failures = {
      {.name = "shellcheck",
       .message = "exit 3",
       .detail_path = "/cache/out.log"},
      {.name = "shellcheck",
       .message = "exit 4",
       .detail_path = "/cache/out 2.log"}};
  // A record already published and handed out, so that the later calls can show both whether it is
  // left alone and whether it becomes due again.
  state_.failures["shellcheck"] = {
      .failures = {}, .recorded_at = 1, .published_at = 5, .handed_out = true};
  state_.failure_lock = true;
  std::unordered_map<std::string, std::vector<FailureEntry>> out;
  // True even under the lock: `out` is filled and the result reports the failures, while the
  // stored record stays as it was.
  EXPECT_TRUE(RecordFailures(state_, out, failures, 10));
  EXPECT_EQ(
      out.at("shellcheck"),
      (std::vector<FailureEntry>{{"file:///cache/out.log", "exit 3"},
                                 {"file:///cache/out%202.log", "exit 4"}}));
  // Cleared by the editor since this submission started: nothing stored.
  EXPECT_TRUE(state_.failures.at("shellcheck").failures.empty());

  state_.failure_lock = false;
  // RecordFailures() appends to `out`, so without this the record would receive four failures
  // instead of two.
  out.clear();
  EXPECT_TRUE(RecordFailures(state_, out, failures, 10));
  const FailureRecord& record = state_.failures.at("shellcheck");
  EXPECT_EQ(record.failures.size(), 2u);
  EXPECT_EQ(record.recorded_at, 10);
  EXPECT_FALSE(record.handed_out);
  // The replaced record is due although the earlier one had been handed out.
  EXPECT_EQ(CollectDueUpdates(state_).size(), 1u);
  out.clear();
  // With no failures and an empty `out` there is nothing to store, and the result is false.
  EXPECT_FALSE(RecordFailures(state_, out, {}, 11));
}

}  // namespace
}  // namespace torvy::cli::lsp
