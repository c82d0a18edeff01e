// The interactive loop against a scripted session: what is shown, what is
// asked, what is applied or discarded, and when the re-check loop stops.
#include "torvy/cli/lint/run/user_check.h"

#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/run/check_session_fake.h"

namespace torvy::cli::lint {
namespace {

using session_testing::ScriptedCheckSession;

using Diagnostic = CheckSession::Diagnostic;

// Every text is built from `name`, so a test can find one diagnostic's output by searching for it.
// For example, name "x" with two options gives "text of x", "x diff 1" and "x diff 2". Each option
// touches only `path`.
Diagnostic LoopDiagnostic(const std::string& name, size_t options = 1,
                          const std::string& path = "a.c",
                          bool formatter = false) {
  Diagnostic diagnostic{.autofixes = {},
                        .diagnostic = "text of " + name,
                        .linter = name,
                        .path = path,
                        .formatter = formatter};
  for (size_t i = 0; i < options; ++i) {
    diagnostic.autofixes.push_back(
        {.paths = {base::RelativePath(path)},
         .diff = name + " diff " + std::to_string(i + 1)});
  }
  return diagnostic;
}

// Runs the loop with `answers` as the input; returns what it printed.
struct LoopRun {
  std::string output;
  UserCheckResult result;
  // Copied from the session once the loop has returned. Entries read like "lint", "apply x 0",
  // "discard x", "queue" or "restore a.c", in the order in which the loop made the calls.
  std::vector<std::string> log;
};

class UserCheckTest : public ::testing::Test {
 protected:
  // Scripts one whole run: the answers go into a temporary file that stands in for the terminal,
  // and the output is collected in another. Color is off, so tests can compare the printed text
  // byte for byte.
  LoopRun RunLoop(ScriptedCheckSession& session, const ClientOptions& options,
                  const std::string& answers, bool json = false) {
    base::File in = base::File::TempFile();
    in.Write(answers);
    // Writing left the position at the end of the file. Without the seek the loop would meet the
    // end of input at once and discard everything it should have asked about.
    in.Seek(0, SEEK_SET);
    base::File out = base::File::TempFile();
    CheckIo io{.in = in, .out = out, .color = 0, .json = json};
    // The reports go into the fixture's directory rather than one local to this call, because
    // tests open a failure's `detail_path` after RunLoop() has returned.
    io.report_dir = reports_.path();
    LoopRun run;
    // The 1 says that something is queued; with 0 the loop runs no pass at all, which is why
    // NothingQueuedRunsNoPass calls UserCheck() itself.
    run.result = UserCheck(io, session, options, 1);
    out.Flush();
    run.output = out.ReadAll();
    run.log = session.log;
    return run;
  }

  // Counts occurrences that do not overlap, since each search resumes behind the previous match.
  // The needle must not be empty: the position would then never advance and the loop would not
  // end.
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  base::AutoDeleteDir reports_ = base::AutoDeleteDir::Create("reports");
};

// Each case gives its diagnostics on the first pass only and feeds all answers in advance. An
// answer that is refused must consume its line and ask again, so "maybe\nY\n" still ends in "apply
// x 0".
TEST_F(UserCheckTest, PromptAnswersDecideEachDiagnostic) {
  struct Case {
    std::string name;
    std::vector<Diagnostic> diagnostics;
    std::string answers;
    // The complete log up to, but not including, the first "queue", so an unexpected extra
    // decision fails the case as much as a missing one.
    std::vector<std::string> expected_log;
    // Fragments that must each occur somewhere in the output; their order and whatever is printed
    // between them are not checked.
    std::vector<std::string> expected_output;
  };
  // The user counts options from 1 while the log counts them from 0, so the answer "2" is logged
  // as "apply x 1". Upper-case answers (Y, N, NONE) are there to show that case does not matter.
  // With two options, 0 and 3 get the range message, "q" gets the message about entering a number,
  // and only "N" decides.
  const std::vector<Case> cases = {
      {"enter applies",
       {LoopDiagnostic("x")},
       "\n",
       {"lint", "apply x 0"},
       {"AUTOFIXES", "text of x", "x diff 1", "→ Apply autofix (Y/n/all/none)",
        "Autofix applied."}},
      {"n discards with a line",
       {LoopDiagnostic("x", 1, "a.c", true)},
       "n\n",
       {"lint", "discard x"},
       {"Apply formatting", "Formatting discarded."}},
      {"a bad answer asks again",
       {LoopDiagnostic("x")},
       "maybe\nY\n",
       {"lint", "apply x 0"},
       {"Please answer y/n/all/none or press enter to accept the default (y)"}},
      {"all applies the rest without asking",
       {LoopDiagnostic("x"), LoopDiagnostic("y"),
        LoopDiagnostic("z", 1, "b.c")},
       "all\n",
       {"lint", "apply x 0", "apply y 0", "apply z 0"},
       {"text of z"}},
      {"none discards the rest with the line",
       {LoopDiagnostic("x"), LoopDiagnostic("y")},
       "NONE\n",
       {"lint", "discard x", "discard y"},
       {"Autofix discarded."}},
      {"a number picks an option",
       {LoopDiagnostic("x", 2)},
       "2\n",
       {"lint", "apply x 1"},
       {" Option #1\nx diff 1\n Option #2\nx diff 2\n",
        "→ Apply autofix (1-2 or n to discard): "}},
      {"out of range and unparsable numbers ask again",
       {LoopDiagnostic("x", 2)},
       "0\n3\nq\nN\n",
       {"lint", "discard x"},
       {"  Please choose value between 1 and 2 (inclusive)\n\n",
        "  Please enter the autofix number to apply (1-2) or n to discard\n\n",
        "Autofix discarded."}},
      {"an ended input applies nothing",
       {LoopDiagnostic("x", 2), LoopDiagnostic("y")},
       "",
       {"lint", "discard x", "discard y"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCheckSession session;
    // Later passes find nothing, so the loop ends whether or not the first pass applied a fix.
    // Capturing `c` by reference works because the case outlives the session of its own iteration.
    session.pass_diagnostics = [&c](int pass) {
      return pass == 1 ? c.diagnostics : std::vector<Diagnostic>();
    };
    const LoopRun run = RunLoop(session, ClientOptions(), c.answers);
    std::vector<std::string> log = run.log;
    // Whatever follows the decisions of the first pass.
    std::vector<std::string> decisions;
    // A case that applies a fix goes on to a re-check and a case that only discards does not.
    // Cutting at "queue" lets both kinds share one form of expectation.
    for (const std::string& entry : log) {
      if (entry == "queue") break;
      decisions.push_back(entry);
    }
    EXPECT_EQ(decisions, c.expected_log);
    for (const std::string& text : c.expected_output) {
      EXPECT_NE(run.output.find(text), std::string::npos)
          << text << "\n--- in ---\n"
          << run.output;
    }
  }
}

// The input holds a single answer for two passes with findings. If "all" were forgotten between
// passes, the second prompt would meet the end of input and p2 would be discarded instead of
// applied.
TEST_F(UserCheckTest, AllCarriesOverToLaterPasses) {
  ScriptedCheckSession session;
  session.pass_diagnostics = [](int pass) {
    if (pass > 2) return std::vector<Diagnostic>();
    return std::vector<Diagnostic>{LoopDiagnostic("p" + std::to_string(pass))};
  };
  const LoopRun run = RunLoop(session, ClientOptions(), "all\n");
  // The first two passes apply something and so lead to another one; the third finds nothing and
  // ends the loop. That makes three "lint" entries, two re-check messages and one prompt.
  EXPECT_EQ(run.log,
            (std::vector<std::string>{"lint", "apply p1 0", "queue", "lint",
                                      "apply p2 0", "queue", "lint", "queue"}));
  EXPECT_EQ(Count(run.output, "→ Apply autofix"), 1u) << run.output;
  EXPECT_EQ(Count(run.output, "Re-checking autofixed files...\n\n"), 2u);
}

// Once the details are hidden, the rest is discarded in one call; a checked
// snapshot's findings are still walked, as each may be reported as not
// applicable.
TEST_F(UserCheckTest, NoFixShowsFiveDiagnosticsThenHides) {
  using Filter = CheckSession::PromptFilter;
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "work tree");
    ScriptedCheckSession session;
    session.pass_diagnostics = [](int pass) {
      std::vector<Diagnostic> diagnostics;
      if (pass == 1) {
        for (int i = 1; i <= 7; ++i) {
          diagnostics.push_back(LoopDiagnostic("d" + std::to_string(i)));
        }
      }
      return diagnostics;
    };
    ClientOptions options;
    // Skipping all fixes means that nothing is asked, so the empty input is never the reason for a
    // discard here.
    options.autofix_mode = AutofixMode::kSkipAll;
    options.index = index;
    const LoopRun run = RunLoop(session, options, "");
    for (int i = 1; i <= 7; ++i) {
      SCOPED_TRACE(i);
      // Compares two truth values: the text must be present for d1 to d5 and must be absent for d6
      // and d7. A plain search for the first five would miss a limit that is too high.
      EXPECT_EQ(
          run.output.find("text of d" + std::to_string(i)) != std::string::npos,
          i <= 5);
      // Hidden diagnostics must still be decided: d6 and d7 are discarded like the others although
      // their text was never shown.
      EXPECT_NE(std::find(run.log.begin(), run.log.end(),
                          "discard d" + std::to_string(i)),
                run.log.end());
    }
    EXPECT_EQ(Count(run.output,
                    "...Hiding additional autofix details (use "
                    "--diff=full to print all autofixes)...\n\n"),
              1u);
    // Discards in this mode are silent, and no prompt arrow appears.
    EXPECT_EQ(run.output.find("discarded"), std::string::npos);
    EXPECT_EQ(run.output.find("→"), std::string::npos);
    // d1 to d6 are fetched one by one; d6 hides the details.
    std::vector<Filter> filters(6, Filter::kWithAutofix);
    // With the index all seven diagnostics are fetched singly and one more call finds the end, so
    // 6 + 2 = 8 calls. For the work tree a seventh call with kNone discards what is left, which is
    // d7.
    if (index) {
      filters.insert(filters.end(), 2, Filter::kWithAutofix);
    } else {
      filters.push_back(Filter::kNone);
    }
    EXPECT_EQ(session.filters, filters);
  }
}

// x and y both change a.c, which must give one "Auto-fixed" line and not two. The formatter's file
// gets the word "Formatted" instead.
TEST_F(UserCheckTest, FixAnnouncesEachFileOncePerPassWithCompactDiffs) {
  ScriptedCheckSession session;
  session.pass_diagnostics = [](int pass) {
    if (pass != 1) return std::vector<Diagnostic>();
    return std::vector<Diagnostic>{
        LoopDiagnostic("x", 1, "a.c"), LoopDiagnostic("y", 1, "a.c"),
        LoopDiagnostic("f", 1, "b.c", true), LoopDiagnostic("two", 2, "c.c")};
  };
  ClientOptions options;
  options.autofix_mode = AutofixMode::kApplyAll;
  const LoopRun run = RunLoop(session, options, "");
  // The whole output is compared, so this also proves that no diagnostic text, diff or prompt is
  // printed, and that c.c is not mentioned.
  EXPECT_EQ(run.output,
            " ✔ Auto-fixed a.c\n"
            " ✔ Formatted b.c\n"
            "\n"
            "Re-checking autofixed files...\n\n");
  // A diagnostic with two options needs a choice, and applying all fixes does not make one: it is
  // discarded, here without a word in the output.
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), "discard two"),
            run.log.end());
}

// A fix of a checked snapshot whose file the work tree changed: shown with
// a line that says why, never asked about and never applied, also with
// --fix; nothing is left to re-check.
TEST_F(UserCheckTest, FixesThatAreNotApplicableAreOnlyShown) {
  struct Case {
    AutofixMode mode;
    bool index;
    // The prompt case has a "y" waiting in its input, so a loop that asked after all would apply
    // the fix and show up in the log.
    std::string answers;
    // The complete output. The prompting mode shows the details before the reason, whereas
    // applying all with compact diffs prints the reason alone. The wording says "commit" or
    // "index" depending on `index`.
    std::string expected;
  } cases[] = {
      {AutofixMode::kPromptUser, false, "y\n",
       "  AUTOFIXES  \n\ntext of x\nx diff 1\n"
       "  Autofix not applicable: the work tree differs from the checked "
       "commit in a.c.\n\n"},
      {AutofixMode::kApplyAll, true, "",
       "  Autofix not applicable: the work tree differs from the checked "
       "index in a.c.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedCheckSession session;
    session.pass_diagnostics = [](int pass) {
      if (pass != 1) return std::vector<Diagnostic>();
      Diagnostic diagnostic = LoopDiagnostic("x");
      diagnostic.not_applicable = true;
      return std::vector<Diagnostic>{diagnostic};
    };
    ClientOptions options;
    options.autofix_mode = c.mode;
    options.index = c.index;
    const LoopRun run = RunLoop(session, options, c.answers);
    EXPECT_EQ(run.output, c.expected);
    // A single "lint": the re-check depends on something having been applied, not on diagnostics
    // having been found.
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"lint", "discard x", "queue"}));
  }
}

// Seven diagnostics are two more than the five after which details are otherwise hidden, so a
// limit that still held with full diffs would show.
TEST_F(UserCheckTest, FixWithFullDiffsDetailsEverything) {
  ScriptedCheckSession session;
  session.pass_diagnostics = [](int pass) {
    std::vector<Diagnostic> diagnostics;
    if (pass != 1) return diagnostics;
    for (int i = 1; i <= 7; ++i) {
      diagnostics.push_back(LoopDiagnostic("d" + std::to_string(i)));
    }
    diagnostics.push_back(LoopDiagnostic("two", 2, "c.c"));
    return diagnostics;
  };
  ClientOptions options;
  options.autofix_mode = AutofixMode::kApplyAll;
  options.diff_mode = DiffMode::kFull;
  const LoopRun run = RunLoop(session, options, "");
  EXPECT_EQ(run.output.find("Hiding"), std::string::npos);
  EXPECT_NE(run.output.find("text of d7\nd7 diff 1\n ✔ Auto-fixed a.c\n\n"),
            std::string::npos)
      << run.output;
  // All seven fixes are in a.c. With full diffs each fix closes its own details with a line,
  // unlike the compact form, where a file is named once per pass.
  EXPECT_EQ(Count(run.output, " ✔ Auto-fixed a.c\n\n"), 7u);
  // Its details were shown, so its discard is announced.
  EXPECT_NE(run.output.find(" Option #2\ntwo diff 2\n  Autofix discarded.\n\n"),
            std::string::npos)
      << run.output;
}

// Both cases keep the default mode, which prompts. What rules the prompt out is that the user
// would have to decide on a diff that was not shown.
TEST_F(UserCheckTest, NothingIsOfferedWithoutDetails) {
  struct Case {
    std::string name;
    DiffMode diff;
    bool json;
  };
  for (const Case& c : {Case{"diff none", DiffMode::kNone, false},
                        Case{"json output", DiffMode::kCompact, true}}) {
    SCOPED_TRACE(c.name);
    ScriptedCheckSession session;
    session.pass_diagnostics = [](int pass) {
      if (pass != 1) return std::vector<Diagnostic>();
      return std::vector<Diagnostic>{LoopDiagnostic("x"),
                                     LoopDiagnostic("y", 2)};
    };
    ClientOptions options;
    options.diff_mode = c.diff;
    // "y" and "1" would apply x and the first option of y if they were read as answers; the log
    // shows both discarded instead.
    const LoopRun run = RunLoop(session, options, "y\n1\n", c.json);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.log, (std::vector<std::string>{"lint", "discard x",
                                                 "discard y", "queue"}));
    // Nothing is answered: the session discards every finding in one call
    // instead of one call per finding.
    EXPECT_EQ(session.filters, std::vector<CheckSession::PromptFilter>{
                                   CheckSession::PromptFilter::kNone});
  }
}

TEST_F(UserCheckTest, FirstPassCountsCheckedFilesAndKeepsTheHint) {
  ScriptedCheckSession session;
  session.pass_diagnostics = [](int pass) {
    return pass == 1 ? std::vector<Diagnostic>{LoopDiagnostic("x")}
                     : std::vector<Diagnostic>();
  };
  LintAction action;
  action.paths = {base::RelativePath("a.c"), base::RelativePath("b.c")};
  // The same action twice gives four mentions of two files. The expected count is 2, so a file
  // checked by several actions counts once.
  session.state.lint_actions = {action, action};
  session.state.show_new_user_hint = true;
  ClientOptions options;
  options.autofix_mode = AutofixMode::kApplyAll;
  const LoopRun run = RunLoop(session, options, "");
  EXPECT_EQ(run.result.checked_file_count, 2u);
  // The applied fix causes a second pass, so this checks that the hint is still in the final state
  // after a re-check.
  EXPECT_TRUE(run.result.state.show_new_user_hint);
  EXPECT_TRUE(run.result.state.task_failures.empty());
}

TEST_F(UserCheckTest, FileRewrittenEveryPassStopsAfterTenPasses) {
  ScriptedCheckSession session;
  // Two formatters that undo each other's change on every pass.
  session.pass_diagnostics = [](int) {
    return std::vector<Diagnostic>{LoopDiagnostic("fmt-a", 1, "a.c", true),
                                   LoopDiagnostic("fmt-b", 1, "a.c", true),
                                   LoopDiagnostic("ok", 1, "b.c", true)};
  };
  ClientOptions options;
  options.autofix_mode = AutofixMode::kApplyAll;
  const LoopRun run = RunLoop(session, options, "");
  // Ten passes that fix, then one that reads the restored files.
  EXPECT_EQ(session.passes, static_cast<int>(kMaxAutofixIterations) + 1);
  // The message stands between passes that fix: ten of those have nine gaps, and the final pass
  // over the restored files is not announced.
  EXPECT_EQ(Count(run.output, "Re-checking autofixed files..."),
            kMaxAutofixIterations - 1);
  // b.c was fixed as often, so both files are restored, and the results
  // are those of the files as restored: nothing is applied after that.
  const auto restore = std::find(run.log.begin(), run.log.end(), "restore a.c");
  ASSERT_NE(restore, run.log.end());
  EXPECT_EQ(std::vector<std::string>(restore, run.log.end()),
            (std::vector<std::string>{"restore a.c", "restore b.c", "lint",
                                      "discard fmt-a", "discard fmt-b",
                                      "discard ok"}));
  // Neither file is said to be formatted: both are as they were.
  EXPECT_EQ(run.output.find("Formatted"), std::string::npos) << run.output;

  const auto& failures = run.result.state.task_failures;
  // Stops the test here on a wrong count, since the lines below index the vector directly. There
  // is one failure per linter and file: two for a.c and one for b.c.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].name, "fmt-a");
  EXPECT_EQ(failures[1].name, "fmt-b");
  EXPECT_EQ(failures[0].message, "a.c check loop aborted");
  EXPECT_EQ(failures[2].message, "b.c check loop aborted");
  // Two linters fail on the same file, so a report name built from the file alone would make one
  // report overwrite the other.
  EXPECT_NE(failures[0].detail_path, failures[1].detail_path);
  for (const auto& failure : failures) {
    base::File report = base::File::Open(failure.detail_path, O_RDONLY, "rb");
    const std::string text = report.ReadAll();
    EXPECT_NE(text.find("Check loop aborted after 10 iterations"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Unable to resolve autofixes from incompatible "
                        "linters."),
              std::string::npos)
        << text;
  }
  // One notice covers the whole abort, however many files and linters were involved.
  EXPECT_EQ(run.result.state.notices.size(), 1u);
}

TEST_F(UserCheckTest, JsonOutputAppliesWithFixAndPrintsNoLoopText) {
  ScriptedCheckSession session;
  session.pass_diagnostics = [](int pass) {
    // Findings on two passes, both fixed, and a clean third pass: the loop itself must run as
    // usual, with only its text suppressed.
    return pass <= 2 ? std::vector<Diagnostic>{LoopDiagnostic("x")}
                     : std::vector<Diagnostic>();
  };
  ClientOptions options;
  options.autofix_mode = AutofixMode::kApplyAll;
  const LoopRun run = RunLoop(session, options, "", /*json=*/true);
  EXPECT_EQ(session.passes, 3);
  // Blank lines are tolerated and any other character fails. An empty output passes too, as the
  // search then finds nothing.
  EXPECT_EQ(run.output.find_first_not_of('\n'), std::string::npos)
      << run.output;
}

TEST_F(UserCheckTest, NothingQueuedRunsNoPass) {
  ScriptedCheckSession session;
  base::File in = base::File::TempFile();
  base::File out = base::File::TempFile();
  const CheckIo io{.in = in, .out = out, .color = 0};
  const UserCheckResult result = UserCheck(io, session, ClientOptions(), 0);
  // No "lint" and no "queue": the session is only told to finish. The result must still be a
  // usable empty state that is not marked as skipped.
  EXPECT_EQ(session.log, std::vector<std::string>{"finish"});
  EXPECT_FALSE(result.state.check_skipped);
  EXPECT_TRUE(result.state.issues.empty());
}

}  // namespace
}  // namespace torvy::cli::lint
