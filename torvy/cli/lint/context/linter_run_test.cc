// Linter::Lint with fake linters: small shell scripts on the session's PATH
// whose exit codes, outputs and behaviour each test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/context/parse_failure_report.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A regex linter named "fake" whose command is `command` (YAML keys of
// one command, indented for the list).
std::string FakeConfig(const std::string& command,
                       const std::string& definition = "") {
  // Both inserts must carry their own YAML indentation: six spaces for keys of the linter, ten for
  // keys of the command. A definition must also end with a newline, because "commands:" follows it
  // directly, while a command needs none, because the next literal starts with one.
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: fake
      files: [python]
)yaml" + definition +
         R"yaml(      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
)yaml" + command +
         R"yaml(
  enabled: [fake]
)yaml";
}

// "line code message" of every diagnostic of every result, in path order.
std::vector<std::string> Findings(const LintResultsMap& results) {
  // Sorting by path lets the tests compare exact lists whatever order the results map has.
  std::map<std::string, std::vector<std::string>> by_path;
  for (const auto& [path, factory] : results) {
    auto* diagnostics =
        dynamic_cast<const DiagnosticsLintResults::Factory*>(factory.get());
    if (diagnostics == nullptr) {
      // Another kind of result becomes a visible entry, so a comparison fails with a readable
      // difference instead of dereferencing null.
      by_path[path.string()].push_back("(not diagnostics)");
      continue;
    }
    // Looking the path up creates its entry even when there are no diagnostics. A clean a.py thus
    // shows as "a.py:" alone, while a path without any result does not show at all.
    std::vector<std::string>& out = by_path[path.string()];
    for (const Diagnostic& d : diagnostics->diagnostics()) {
      // The path printed is the diagnostic's own, not the map's key, so a finding filed under the
      // wrong file is noticed.
      out.push_back(fmt::format("{}:{} {} {}", d.file_path.path.string(),
                                d.line, d.diagnostic_name, d.message));
    }
  }
  std::vector<std::string> all;
  for (auto& [path, findings] : by_path) {
    all.push_back(path + ":");
    all.insert(all.end(), findings.begin(), findings.end());
  }
  return all;
}

// What a failed run reports: the cause's text, and the record's YAML.
struct Failure {
  std::string cause;
  std::string record;
};

// Runs the callback and turns its outcome into text. The placeholders in parentheses and the
// "unwrapped: " prefix keep the other outcomes apart from a properly nested cause, so an exact
// comparison with the expected message also proves the wrapping. The record is filled only for a
// LintActionException.
Failure FailureOf(const std::function<void()>& run) {
  Failure failure;
  try {
    run();
    failure.cause = "(no failure)";
  } catch (const LintActionException& e) {
    YAML::Emitter out;
    e.WriteYaml(out);
    failure.record = out.c_str();
    try {
      // Throws the nested exception into the inner handler. When nothing is nested it simply
      // returns, and the next line records that.
      std::rethrow_if_nested(e);
      failure.cause = "(not nested)";
    } catch (const std::exception& cause) {
      failure.cause = cause.what();
    }
  } catch (const std::exception& e) {
    failure.cause = std::string("unwrapped: ") + e.what();
  }
  return failure;
}

class LinterRunFakeTest : public testing::LinterRunTest {};

struct ExitCodeCase {
  // Pasted after ten spaces of indentation, so only a second line inside the string has to bring
  // its own.
  std::string codes;  // the command's code lists
  int exit_code;
  // "issues", "none" or the failure's text.
  std::string outcome;
};

// The script prints the same finding whatever its exit code, so a difference between the cases can
// come only from the code lists. With success_codes given, an unlisted 5 fails; with only
// error_codes given, an unlisted 7 counts as findings.
TEST_F(LinterRunFakeTest, ExitCodesAreJudgedByTheirLists) {
  const std::string success =
      "no_issues_codes: [0]\n          success_codes: [1, 3]";
  const std::string errors =
      "no_issues_codes: [0, 4]\n          error_codes: [2, 4]";
  const std::vector<ExitCodeCase> cases = {
      {success, 0, "none"},
      {success, 1, "issues"},
      {success, 3, "issues"},
      {success, 5, "fake exited with exit_code=5"},
      // A command that only names its failures: other codes are findings.
      {errors, 7, "issues"},
      {errors, 0, "none"},
      {errors, 2, "fake exited with exit_code=2"},
      // Listed as a failure and as clean: a failure.
      {errors, 4, "fake exited with exit_code=4"},
  };
  Write("a.py", "x = 1\n");
  for (const ExitCodeCase& c : cases) {
    SCOPED_TRACE(c.codes + " / " + std::to_string(c.exit_code));
    Script("fake",
           "echo \"$1:1:1: E1 finding\"\nexit " + std::to_string(c.exit_code));
    // Each case starts a new session, which replaces the linters. That is why Find is called after
    // this line and its reference is not kept from one case to the next.
    Start(FakeConfig("          run: fake ${target}\n          " + c.codes));
    LintAction action = Action(Find("fake"), {"a.py"});
    if (c.outcome == "issues" || c.outcome == "none") {
      const LintResultsMap results = Lint(Find("fake"), action);
      if (c.outcome == "issues") {
        EXPECT_THAT(Findings(results),
                    ElementsAre("a.py:", "a.py:1 E1 finding"));
      } else {
        // The output is not read: the code says there is nothing.
        EXPECT_THAT(Findings(results), ElementsAre("a.py:"));
      }
      // Lint fills in the duration on the caller's action, which is passed by reference.
      EXPECT_GT(action.action_duration, 0);
    } else {
      EXPECT_EQ(FailureOf([&] { Lint(Find("fake"), action); }).cause,
                c.outcome);
    }
  }
}

// The action names a.py twice, but the results are keyed by path, so two entries are expected. The
// script prints nothing; the empty results have to be made from the action's paths.
TEST_F(LinterRunFakeTest, NoIssuesGivesEveryPathAnEmptyResultOnce) {
  Write("a.py", "");
  Write("b.py", "");
  Script("fake", "exit 0");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "no_issues_codes: [0]\n          success_codes: [1]"));
  LintAction action = Action(Find("fake"), {"a.py", "b.py", "a.py"});
  // Set before the run, because the empty results copy the group name from the action, as checked
  // at the end.
  action.file_group_name = "python";
  const LintResultsMap results = Lint(Find("fake"), action);
  EXPECT_THAT(Findings(results), ElementsAre("a.py:", "b.py:"));
  auto* factory = dynamic_cast<const DiagnosticsLintResults::Factory*>(
      results.at(base::RelativePath("a.py")).get());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->base().linter_name, "fake");
  EXPECT_EQ(factory->file_group_name(), "python");
}

// The shell prints a finding and then kills itself with signal 9, which is reported as exit code
// -9. Although success_codes lists -9, the run must fail: a process ended by a signal may have
// written only part of its output.
TEST_F(LinterRunFakeTest, AnAbnormalEndFailsWhateverItsCode) {
  Write("a.py", "");
  Script("fake", "echo \"$1:1:1: E1 finding\"\nkill -9 $$");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1, -9]"));
  LintAction action = Action(Find("fake"), {"a.py"});
  EXPECT_EQ(FailureOf([&] { Lint(Find("fake"), action); }).cause,
            "fake exited with exit_code=-9");
}

// Exit code 9 is in no list. For a single path that would be a LintActionException with a nested
// cause; with batch set, the caller must be able to catch BatchFailureException directly, so this
// test does not go through FailureOf.
TEST_F(LinterRunFakeTest, ABatchThatFailsIsSkippedNotWrapped) {
  Write("a.py", "");
  Write("b.py", "");
  Script("fake", "exit 9");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]"));
  LintAction action = Action(Find("fake"), {"a.py", "b.py"});
  // Action sets batch for more than one path. Without it the test would exercise the single-file
  // failure instead.
  ASSERT_TRUE(action.batch);
  EXPECT_THROW(Lint(Find("fake"), action), BatchFailureException);
}

// The script sleeps for 30 seconds against a limit of 1000 ms, so the run can reach the expected
// message only by being stopped. The message gives the limit in seconds: 1000 ms becomes "1
// seconds".
TEST_F(LinterRunFakeTest, ARunPastItsTimeLimitIsKilled) {
  Write("a.py", "");
  Script("fake", "sleep 30");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]"));
  LintAction action = Action(Find("fake"), {"a.py"});
  action.time_limit_ms = 1000;
  EXPECT_EQ(FailureOf([&] { Lint(Find("fake"), action); }).cause,
            "fake timed out after 1 seconds");
}

TEST_F(LinterRunFakeTest, AnActionWithoutTimeLimitGetsTheLinters) {
  Write("a.py", "");
  Script("fake", "sleep 30");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]",
                 "      run_timeout: 1s\n"));
  LintAction action = Action(Find("fake"), {"a.py"});
  // Action fills in 60'000 ms, which would hide the definition's run_timeout. Zero stands for no
  // limit of the action's own, so the 1s from the definition applies.
  action.time_limit_ms = 0;
  EXPECT_EQ(FailureOf([&] { Lint(Find("fake"), action); }).cause,
            "fake timed out after 1 seconds");
}

TEST_F(LinterRunFakeTest, CancellingFromAnotherThreadEndsTheRun) {
  Write("a.py", "");
  // The script creates this file as its first step, which tells the other thread that the process
  // is really running.
  const fs::path started = scratch_.path() / "started";
  Script("fake", "touch '" + started.string() + "'\nsleep 30");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]"));
  auto handler = std::make_shared<base::ProcessCancellationHandler>();
  std::thread canceller([&] {
    // Cancelling before the marker exists could hit the handler before there is a process, and the
    // test would no longer cover ending a live one.
    while (!fs::exists(started)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    handler->Cancel();
  });
  LintAction action = Action(Find("fake"), {"a.py"});
  // Stays empty when Lint returns without a cancellation, so the comparison at the end fails in
  // that case too.
  std::string text;
  try {
    Lint(Find("fake"), action, handler);
  } catch (const LintCancellationException& e) {
    text = e.what();
  }
  // The thread uses the local handler and path by reference, so it must have ended before they go
  // out of scope.
  canceller.join();
  EXPECT_EQ(text, "fake cancelled");
}

TEST_F(LinterRunFakeTest, OutputWrittenToTheTemporaryFileIsParsed) {
  Write("a.py", "");
  // Following the order in the run template, $1 is the temporary file and $2 the target. Nothing
  // goes to stdout, so the finding can only have been read from the file.
  Script("fake", "echo \"$2:4:2: W4 from file\" > \"$1\"\nexit 1");
  Start(
      FakeConfig("          run: fake ${tmpfile} ${target}\n          "
                 "success_codes: [0, 1]\n          "
                 "read_output_from: tmp_file"));
  LintAction action = Action(Find("fake"), {"a.py"});
  EXPECT_THAT(Findings(Lint(Find("fake"), action)),
              ElementsAre("a.py:", "a.py:4 W4 from file"));
}

// Read empty, the missing file holds no findings; after the exit code for
// findings that is a failure, for the findings went elsewhere.
TEST_F(LinterRunFakeTest, AMissingTemporaryFileIsWarnedAboutAndReadEmpty) {
  Write("a.py", "");
  // The same missing file is tried with both accepted codes: after 0 the result is empty, after 1
  // the run fails. The finding on stdout must not be picked up in place of the file.
  for (const int code : {0, 1}) {
    SCOPED_TRACE(code);
    Script("fake",
           "echo \"$2:4:2: W4 on stdout\"\nexit " + std::to_string(code));
    Start(
        FakeConfig("          run: fake ${tmpfile} ${target}\n          "
                   "success_codes: [0, 1]\n          "
                   "read_output_from: tmp_file"));
    LintAction action = Action(Find("fake"), {"a.py"});
    // Capture starts before Lint, so the warning is seen in both cases, including the one that
    // throws.
    source_control::testing::LogCapture log;
    if (code == 0) {
      EXPECT_THAT(Findings(Lint(Find("fake"), action)), ElementsAre("a.py:"));
    } else {
      EXPECT_THROW(Lint(Find("fake"), action), LintActionException);
    }
    EXPECT_THAT(log.text(),
                HasSubstr("tmpfile was expected but not generated."));
  }
}

TEST_F(LinterRunFakeTest, TheTargetCanBeStandardInput) {
  Write("a.py", "a.py:2:1: E2 read from stdin\n");
  // The target is still passed as an argument with std_in; if it is not, the script exits with the
  // unlisted code 9 and the run fails.
  Script("fake", "test \"$1\" = a.py || exit 9\ncat\nexit 1");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]\n          std_in: true"));
  LintAction action = Action(Find("fake"), {"a.py"});
  EXPECT_THAT(Findings(Lint(Find("fake"), action)),
              ElementsAre("a.py:", "a.py:2 E2 read from stdin"));
}

TEST_F(LinterRunFakeTest, StandardInputWithTwoTargetsFailsBeforeAnyProcess) {
  Write("a.py", "");
  Write("b.py", "");
  // The script would create this file, so its absence shows that the check on the number of paths
  // came before the process was started.
  const fs::path ran = scratch_.path() / "ran";
  Script("fake", "touch '" + ran.string() + "'");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]\n          std_in: true"));
  LintAction action = Action(Find("fake"), {"a.py", "b.py"});
  EXPECT_THAT(FailureOf([&] { Lint(Find("fake"), action); }).cause,
              HasSubstr("action.paths.size() == 1"));
  EXPECT_FALSE(fs::exists(ran));
}

struct ParserCase {
  std::string read_output_from;
  std::string linter_body;  // writes "path line code" somewhere
};

TEST_F(LinterRunFakeTest, AParserProgramReadsTheChosenOutput) {
  // The parser turns "path line code" into findings, naming the linter's
  // exit code it was given.
  Script("parse-fake",
         "while read f l c; do echo \"$f:$l:1: $c exit $1\"; done");
  // Each body sends the real line to the chosen output and noise to another one. For "a.py 3 P3"
  // and exit code 1 the parser prints "a.py:3:1: P3 exit 1"; a parser fed the noise would print no
  // line number, which the regex cannot match.
  const std::vector<ParserCase> cases = {
      {"stdout", "echo \"$2 3 P3\"\necho noise >&2"},
      {"stderr", "echo \"$2 3 P3\" >&2\necho noise"},
      {"tmp_file", "echo \"$2 3 P3\" > \"$1\"\necho noise"},
  };
  Write("a.py", "");
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.read_output_from);
    Script("fake", c.linter_body + "\nexit 1");
    // ${tmpfile} is passed even when it is not read, so that $2 is the target in each of the three
    // scripts.
    Start(
        FakeConfig("          run: fake ${tmpfile} ${target}\n          "
                   "success_codes: [0, 1]\n          read_output_from: " +
                   c.read_output_from +
                   "\n          parser:\n            run: parse-fake "
                   "${exit_code}"));
    LintAction action = Action(Find("fake"), {"a.py"});
    EXPECT_THAT(Findings(Lint(Find("fake"), action)),
                ElementsAre("a.py:", "a.py:3 P3 exit 1"));
  }
}

TEST_F(LinterRunFakeTest, AFailingParserNamesItsOwnExitCode) {
  Write("a.py", "");
  Write("b.py", "");
  // The parser drains its input before it exits, so the failure seen is its exit code and not a
  // broken pipe while the output is being written to it.
  Script("parse-fake", "cat >/dev/null\nexit 4");
  Script("fake", "echo out\nexit 1");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]\n          parser:\n"
                 "            run: parse-fake"));
  // A batch too: the parser's failure is not the batch's.
  LintAction action = Action(Find("fake"), {"a.py", "b.py"});
  // Guards the point of the test: with batch set, a failure of the linter itself would surface as
  // BatchFailureException, while this one must still be wrapped with the parser's message.
  ASSERT_TRUE(action.batch);
  EXPECT_EQ(FailureOf([&] { Lint(Find("fake"), action); }).cause,
            "fake parser exited with exit_code=4");
}

TEST_F(LinterRunFakeTest, TheParserDoesNotRunWhenThereIsNothingToParse) {
  Write("a.py", "");
  // Created only if the parser runs. Exit code 0 is in no_issues_codes, so the empty result must
  // be produced without it.
  const fs::path ran = scratch_.path() / "ran";
  Script("parse-fake", "touch '" + ran.string() + "'");
  Script("fake", "exit 0");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "no_issues_codes: [0]\n          success_codes: [1]\n"
                 "          parser:\n            run: parse-fake"));
  LintAction action = Action(Find("fake"), {"a.py"});
  EXPECT_THAT(Findings(Lint(Find("fake"), action)), ElementsAre("a.py:"));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(LinterRunFakeTest, ReportsNameEnvironmentVariablesButNeverShowValues) {
  Write("a.py", "");
  // Both exits are failures, but their codes differ: 9 means the variable did not reach the child,
  // 5 that it did. The expected cause therefore proves the value was passed before the record is
  // searched for it.
  Script("fake", "test -n \"$TORVY_TEST_SECRET\" || exit 9\nexit 5");
  Start(FakeConfig("          run: fake ${target}\n          "
                   "success_codes: [0, 1]"),
        /*write_reports=*/true);
  // Must follow Start, which replaces the session together with its environment.
  session_->environment_.Set("TORVY_TEST_SECRET", "hunter2-secret-value");
  LintAction action = Action(Find("fake"), {"a.py"});
  const Failure failure = FailureOf([&] { Lint(Find("fake"), action); });
  EXPECT_EQ(failure.cause, "fake exited with exit_code=5");
  // The child had the value; the record names the variable only.
  EXPECT_THAT(failure.record, HasSubstr("TORVY_TEST_SECRET"));
  EXPECT_THAT(failure.record, Not(HasSubstr("hunter2-secret-value")));
}

// No process runs here. The report is made directly from a hand-filled record, for one enabled
// linter and one that is defined but not enabled; the second gets "is-disabled" in its tag.
TEST_F(LinterRunFakeTest, ErrorTrackingGetsTagsAndVariableNamesOnly) {
  Start(R"(version: 0.1
lint:
  definitions:
    - name: fake
      files: [python]
      commands:
        - {name: lint, output: pass_fail, run: "fake ${target}", success_codes: [0, 1]}
    - name: off
      files: [python]
      commands:
        - {name: lint, output: pass_fail, run: "off ${target}", success_codes: [0, 1]}
  enabled: [fake]
)");
  const base::AbsolutePath root(repo_);
  const struct {
    std::string linter;
    bool upstream;
    ActionOrigin origin;
    std::string linter_tag;
    std::string trigger;
  } cases[] = {
      {"fake", true, ActionOrigin::kMonitor, "fake@", "monitor"},
      {"off", false, ActionOrigin::kOnDemand, "off@is-disabled", "on_demand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linter);
    LintAction action = Action(Find(c.linter), {"a.py"});
    action.upstream = c.upstream;
    action.origin = c.origin;
    ActionResult record(root, root, root, action.paths);
    // The record gets a variable with a recognisable value, so the checks below can look for its
    // name and for the value separately.
    record.linter.invocation.env = base::ProcessEnvironment{
        "TORVY_TEST_SECRET=hunter2-secret-value", "PATH=/bin"};
    const ParseFailureReport report =
        MakeParseFailureReport(Find(c.linter), *execution_, action, record);
    using sentry::SentryTag;
    EXPECT_EQ(report.tags.at(SentryTag::kLinter), c.linter_tag);
    EXPECT_EQ(report.tags.at(SentryTag::kSessionType), "cli");
    EXPECT_EQ(report.tags.at(SentryTag::kTrigger), c.trigger);
    EXPECT_EQ(report.tags.at(SentryTag::kUpstream),
              c.upstream ? "true" : "false");
    EXPECT_FALSE(report.tags.contains(SentryTag::kRuntime));
    const auto& details = report.contexts.at(sentry::SentryContext::kReport);
    EXPECT_THAT(details.at("env"), HasSubstr("TORVY_TEST_SECRET"));
    // The value could leak through a field other than "env", so each detail of the report context
    // is searched.
    for (const auto& [key, value] : details) {
      EXPECT_THAT(value, Not(HasSubstr("hunter2-secret-value"))) << key;
    }
  }
}

TEST_F(LinterRunFakeTest, ARunWritesItsReportWhenAsked) {
  Write("a.py", "");
  Write(".flake", "");
  // The link exists but its target does not, so a check that follows links would take this
  // configuration for missing, just like absent.cfg.
  fs::create_symlink("missing-target", repo_ / "dangling.cfg");
  Script("fake", "echo \"$1:1:1: E1 finding\"\nexit 1");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]",
                 "      direct_configs: [dangling.cfg, absent.cfg, .flake]\n"),
      /*write_reports=*/true);
  session_->environment_.Set("TORVY_TEST_SECRET", "hunter2-secret-value");
  LintAction action = Action(Find("fake"), {"a.py"});
  Lint(Find("fake"), action);
  // Stops the test here when there is no report, because the next step dereferences it.
  ASSERT_TRUE(action.report.has_value());
  std::ifstream in(action.report->path());
  std::stringstream text;
  text << in.rdbuf();
  // The title joins the origin, linter, command and path. Action leaves the origin at its default,
  // which shows as "on-demand".
  EXPECT_THAT(text.str(), HasSubstr("Check [[on-demand] [fake:lint:a.py"));
  EXPECT_THAT(text.str(), HasSubstr("TORVY_TEST_SECRET"));
  EXPECT_THAT(text.str(), Not(HasSubstr("hunter2-secret-value")));
  // A dangling link still names a configuration; a missing name does not.
  const YAML::Node report = YAML::Load(text.str());
  EXPECT_THAT(YAML::Dump(report), HasSubstr("dangling.cfg"));
  EXPECT_THAT(YAML::Dump(report), Not(HasSubstr("absent.cfg")));
}

// Start leaves write_reports false unless asked, and a run that succeeds must then leave the
// action's report unset.
TEST_F(LinterRunFakeTest, WithoutReportsTheActionHasNone) {
  Write("a.py", "");
  Script("fake", "exit 0");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]"));
  LintAction action = Action(Find("fake"), {"a.py"});
  Lint(Find("fake"), action);
  EXPECT_FALSE(action.report.has_value());
}

TEST_F(LinterRunFakeTest, TheChildSeesTheDefinitionsEnvironment) {
  Write("a.py", "");
  // The variable is printed as the finding's message, which carries the child's view of its
  // environment back to the test. ${workspace} must have been expanded to the repository's path by
  // then; the sub directory need not exist.
  Script("fake", "echo \"$1:1:1: E1 $FAKE_WHERE\"\nexit 1");
  Start(
      FakeConfig("          run: fake ${target}\n          "
                 "success_codes: [0, 1]",
                 "      environment:\n"
                 "        - name: FAKE_WHERE\n"
                 "          value: ${workspace}/sub\n"));
  LintAction action = Action(Find("fake"), {"a.py"});
  EXPECT_THAT(Findings(Lint(Find("fake"), action)),
              ElementsAre("a.py:", "a.py:1 E1 " + repo_.string() + "/sub"));
}

// Covers two failures that happen before any linter process runs: a program that is not on the
// PATH, and a template key that does not exist. Both must arrive nested in a LintActionException
// like a bad exit code.
TEST_F(LinterRunFakeTest, TemplateAndStartErrorsCarryTheRunsRecord) {
  Write("a.py", "");
  Start(
      FakeConfig("          run: not-installed-anywhere ${target}\n"
                 "          success_codes: [0, 1]"));
  LintAction action = Action(Find("fake"), {"a.py"});
  Failure failure = FailureOf([&] { Lint(Find("fake"), action); });
  EXPECT_THAT(failure.cause, HasSubstr("not-installed-anywhere"));
  EXPECT_THAT(failure.record, HasSubstr("linter"));

  Start(
      FakeConfig("          run: fake ${nosuchkey}\n"
                 "          success_codes: [0, 1]"));
  // With a working script in place, the unknown key is the only thing left that can fail.
  Script("fake", "exit 0");
  // Find is called again because the second Start replaced the linters; the action itself can be
  // reused.
  failure = FailureOf([&] { Lint(Find("fake"), action); });
  EXPECT_THAT(failure.cause, HasSubstr("nosuchkey"));
}

TEST_F(LinterRunFakeTest, MalformedOutputOfAParserPassesOnWrapped) {
  Write("a.sh", "");
  // Exit code 1 is accepted here, so the text goes on to the shellcheck output parser, which
  // expects JSON. The failure then comes from parsing and not from the exit code.
  Script("fake", "echo 'not json'\nexit 1");
  Start(R"(version: 0.1
lint:
  definitions:
    - name: fake
      files: [shell]
      commands:
        - name: lint
          output: shellcheck
          run: fake ${target}
          success_codes: [0, 1]
  enabled: [fake]
)");
  LintAction action = Action(Find("fake"), {"a.sh"});
  const Failure failure = FailureOf([&] { Lint(Find("fake"), action); });
  EXPECT_THAT(failure.cause, HasSubstr("parse error"));
  // The record keeps the output that could not be parsed, so that a reader of the failure can see
  // what the tool printed.
  EXPECT_THAT(failure.record, HasSubstr("not json"));
}

}  // namespace
}  // namespace torvy::cli::lint
