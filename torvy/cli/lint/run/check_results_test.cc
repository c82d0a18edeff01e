// The pass rule, the JSON results, the failure details and the exit code of
// an interactive run, including the question a failing git hook asks.
#include "torvy/cli/lint/run/check_results.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

// Builds the one issue the tests vary. Only the class and the threshold flag change from call to
// call, so a different verdict comes from those two or from the state around them. Later tests
// search for the fixed linter name and message in the JSON and text output, so changing either
// here means changing those expectations too.
LandingState::FileIssue ResultsIssue(IssueClass issue_class,
                                     bool below_threshold = false) {
  LandingState::FileIssue issue;
  issue.file = base::RelativePath("a.sh");
  issue.line = 3;
  issue.linter = "shellcheck";
  issue.message = "quote this";
  issue.level = Level::kHigh;
  issue.issue_class = issue_class;
  issue.below_threshold = below_threshold;
  return issue;
}

// The rule these cases pin down: an unformatted file, a task failure or a discard fails the run by
// itself. An issue fails it too, unless it is below its threshold, or it is an existing one while
// compare_to_upstream is set.
TEST(CheckResultsTest, PassRule) {
  struct Case {
    std::string name;
    std::function<void(LandingState&)> fill;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"empty", [](LandingState&) {}, true},
      {"unformatted file",
       [](LandingState& s) {
         s.unformatted_files.push_back(ResultsIssue(IssueClass::kUnformatted));
       },
       false},
      {"task failure",
       [](LandingState& s) {
         s.task_failures.push_back({"x", "failed", {}});
       },
       false},
      {"discard",
       [](LandingState& s) {
         s.discards.push_back({base::RelativePath("a.sh"), "shellcheck",
                               DiscardReason::kUnknown});
       },
       false},
      {"new issue against the upstream",
       [](LandingState& s) {
         s.compare_to_upstream = true;
         s.issues.push_back(ResultsIssue(IssueClass::kNew));
       },
       false},
      {"existing issue against the upstream",
       [](LandingState& s) {
         s.compare_to_upstream = true;
         s.issues.push_back(ResultsIssue(IssueClass::kExisting));
       },
       true},
      {"existing issue without the upstream",
       [](LandingState& s) {
         // compare_to_upstream keeps its default here. The same existing issue that passes in the
         // case above then fails, because its class excuses it only in a comparison with the
         // upstream.
         s.issues.push_back(ResultsIssue(IssueClass::kExisting));
       },
       false},
      {"new issue below its threshold",
       [](LandingState& s) {
         s.compare_to_upstream = true;
         s.issues.push_back(ResultsIssue(IssueClass::kNew, true));
       },
       true},
      {"any issue below its threshold without the upstream",
       [](LandingState& s) {
         // Being below the threshold is enough by itself: this is the failing existing issue from
         // before with only the flag added, and it passes without the upstream comparison.
         s.issues.push_back(ResultsIssue(IssueClass::kExisting, true));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, since the fill functions append to lists and would otherwise
    // pile up issues from earlier cases.
    LandingState state;
    c.fill(state);
    EXPECT_EQ(IsPassing(state), c.passes);
  }
}

class CheckResultsIoTest : public ::testing::Test {
 protected:
  // Flushes first, so that text still held in the stream's buffer is part of what the test
  // compares.
  static std::string Read(base::File& file) {
    file.Flush();
    return file.ReadAll();
  }

  // GoogleTest builds a new fixture for each test, so these files start empty in each one. Within
  // a test they are shared by all passes of a loop, which is why the loops below open an output
  // file of their own.
  base::File in_ = base::File::TempFile();
  base::File out_ = base::File::TempFile();
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("results");
};

TEST_F(CheckResultsIoTest, JsonResultsGoWhereTheOutputOptionsSay) {
  LandingState state;
  state.compare_to_upstream = true;
  state.issues.push_back(ResultsIssue(IssueClass::kNew));
  state.task_failures.push_back({"black", "crashed", "/tmp/none.yaml"});

  struct Case {
    std::string name;
    bool json;
    bool with_file;
    bool in_out;
    bool in_file;
  };
  // The JSON has one destination at most. The json flag sends it to the output and leaves the file
  // empty even when one is given; the file gets it only without the flag, and with neither nothing
  // is written.
  for (const Case& c :
       {Case{"json without a file", true, false, true, false},
        Case{"json wins over the file", true, true, true, false},
        Case{"text with a file", false, true, false, true},
        Case{"text alone", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    base::File out = base::File::TempFile();
    base::File file = base::File::TempFile();
    CheckIo io{.in = in_, .out = out, .json = c.json};
    if (c.with_file) io.output_file = &file;
    WriteJsonResults(io, state);
    const std::string on_out = Read(out);
    const std::string in_file = Read(file);
    EXPECT_EQ(!on_out.empty(), c.in_out);
    EXPECT_EQ(!in_file.empty(), c.in_file);
    // Picks the place that should hold the JSON. In the case with no destination this is the empty
    // file text, and the loop moves on before any check of the content.
    const std::string& text = c.in_out ? on_out : in_file;
    if (text.empty()) continue;
    ASSERT_EQ(text.back(), '\n');
    // The first newline must also be the last character, which proves the message takes a single
    // line; indented JSON would have a newline earlier.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "compact: " << text;
    proto::v1::LandingState message;
    // Reading the text back with protobuf's own parser checks names and types together, as by
    // default it refuses a field the message does not define.
    ASSERT_TRUE(
        google::protobuf::util::JsonStringToMessage(text, &message).ok())
        << text;
    ASSERT_EQ(message.issues_size(), 1);
    EXPECT_EQ(message.issues(0).linter(), "shellcheck");
    EXPECT_EQ(message.issues(0).issue_class(), proto::v1::ISSUE_CLASS_NEW);
    EXPECT_TRUE(message.compare_to_upstream());
    ASSERT_EQ(message.task_failures_size(), 1);
    EXPECT_EQ(message.task_failures(0).detail_path(), "/tmp/none.yaml");
    // lowerCamelCase names, defaults left out.
    EXPECT_NE(text.find("\"compareToUpstream\":true"), std::string::npos);
    // Both spellings are searched because the field could show up under its proto name or its JSON
    // name; being false, it should appear under neither.
    EXPECT_EQ(text.find("check_skipped"), std::string::npos);
    EXPECT_EQ(text.find("checkSkipped"), std::string::npos);
  }
}

// Three failures, one block of output: the missing file and the empty path add nothing, not even a
// heading. In the expected text the first of the two final newlines belongs to the file and the
// second to the printer.
TEST_F(CheckResultsIoTest, FailureDetailsPrintExistingFilesAndKeepThem) {
  const auto detail = dir_.path() / "abc12.yaml";
  {
    // The inner block ends this File before the details are printed, so the printer does not
    // depend on a handle still open for writing.
    base::File file = base::File::Open(detail, O_WRONLY | O_CREAT, "wb");
    file.Write("title: boom\n");
  }
  LandingState state;
  state.task_failures = {{"black", "crashed", detail},
                         {"gone", "crashed", dir_.path() / "missing.yaml"},
                         {"none", "crashed", {}}};
  const CheckIo io{.in = in_, .out = out_};
  PrintFailureDetails(io, state);
  EXPECT_EQ(Read(out_), "\n# " + detail.string() + "\ntitle: boom\n\n");
  EXPECT_TRUE(std::filesystem::exists(detail));
}

TEST_F(CheckResultsIoTest, ExitCodesWithoutATerminal) {
  LandingState failing;
  failing.issues.push_back(ResultsIssue(IssueClass::kNew));
  struct Case {
    std::string name;
    const LandingState* state;
    Trigger trigger;
    int code;
  };
  const LandingState passing;
  LandingState skipped;
  skipped.check_skipped = true;
  for (const Case& c : {Case{"passing", &passing, Trigger::kManual, 0},
                        Case{"skipped", &skipped, Trigger::kGitCommit, 0},
                        Case{"failing", &failing, Trigger::kManual, 1},
                        Case{"failing hook without a terminal", &failing,
                             Trigger::kGitPush, 1}}) {
    SCOPED_TRACE(c.name);
    // An answer lies ready although no question is expected. Should one be asked, it would find
    // input instead of waiting, and the search for its text below would report it.
    in_.Write("y\n");
    in_.Seek(0, SEEK_SET);
    base::File out = base::File::TempFile();
    ClientOptions options;
    options.trigger = c.trigger;
    const CheckIo io{.in = in_, .out = out, .color = 0};
    EXPECT_EQ(FinishUserCheck(io, *c.state, 0, options), c.code);
    EXPECT_EQ(Read(out).find("Continue anyway"), std::string::npos);
  }
}

// The counterpart of the failing hook above, with a pseudo-terminal as input. An empty line takes
// the default, yes, and turns the failing check into exit code 0, while "n" keeps it at 1.
TEST_F(CheckResultsIoTest, FailingHookInATerminalAsksToContinue) {
  LandingState failing;
  failing.issues.push_back(ResultsIssue(IssueClass::kNew));
  for (const auto& [answer, code] :
       std::vector<std::pair<std::string, int>>{{"\n", 0}, {"n\n", 1}}) {
    SCOPED_TRACE(answer);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The stream takes over the slave descriptor, so only the master is closed by hand at the end
    // of the pass.
    base::File terminal(::fdopen(slave, "r"), "pty");
    // The answer is sent before the question is asked; the terminal holds the line until it is
    // read, so one thread can play both sides. The newline is needed for the terminal to hand over
    // the line.
    ASSERT_EQ(::write(master, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    base::File out = base::File::TempFile();
    ClientOptions options;
    options.trigger = Trigger::kGitCommit;
    const CheckIo io{.in = terminal, .out = out, .color = 0};
    EXPECT_EQ(FinishUserCheck(io, failing, 1, options), code);
    EXPECT_NE(Read(out).find(
                  "\n→ Changes not currently passing checks. Continue anyway? "
                  "(Y/n): "),
              std::string::npos);
    ::close(master);
  }
}

TEST_F(CheckResultsIoTest, TextResultsFollowTheJsonFile) {
  LandingState state;
  state.compare_to_upstream = true;
  state.issues.push_back(ResultsIssue(IssueClass::kNew));
  base::File file = base::File::TempFile();
  const CheckIo io{
      .in = in_, .out = out_, .color = 0, .json = false, .output_file = &file};
  ClientOptions options;
  EXPECT_EQ(FinishUserCheck(io, state, 1, options), 1);
  const std::string text = Read(out_);
  // rfind with position 0 can only match at the very start, so this checks that the text begins
  // with a newline. The check of the JSON file below uses the same idiom.
  EXPECT_EQ(text.rfind("\n", 0), 0u);
  EXPECT_NE(text.find("quote this"), std::string::npos) << text;
  EXPECT_EQ(text.find("{\""), std::string::npos);
  EXPECT_EQ(Read(file).rfind("{\"issues\"", 0), 0u);
}

}  // namespace
}  // namespace torvy::cli::lint
