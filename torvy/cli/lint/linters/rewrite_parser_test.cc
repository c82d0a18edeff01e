/*
 * Feeds hand-filled action results to Rewrite and PassFail and checks the results map that Parse
 * returns. A ParserRun holds the command, the targets, the captured output and two directories,
 * the run root and the workspace root, into which the tests write their files before parsing.
 * Entries of Rewrite are read back through Whole as a pair of old and new text, those of PassFail
 * as a list of diagnostics. The failure tests pin the exception type, and where the text matters
 * also its exact wording.
 */
#include "torvy/cli/lint/linters/rewrite_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using testing::ParserRun;

// Throws instead of asserting, because gtest's fatal assertions work only in functions returning
// void. The returned reference points into the map, so the map has to outlive it.
const FileOverwriteLintResults::Factory& Whole(const LintResultsMap& map,
                                               const std::string& key) {
  auto it = map.find(base::RelativePath(key));
  if (it == map.end()) throw std::runtime_error("no entry " + key);
  auto* factory =
      dynamic_cast<const FileOverwriteLintResults::Factory*>(it->second.get());
  if (factory == nullptr) throw std::runtime_error("not a whole file " + key);
  return *factory;
}

TEST(RewriteTest, PrintingModePairsTheFileWithTheOutput) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    // False still expects a map entry for the file, but one that counts 0 results.
    bool changed;
  } cases[] = {
      {"reformatted", "int  x;\n", "int x;\n", true},
      {"already formatted", "int x;\n", "int x;\n", false},
      {"final line feed missing from the output", "int x;\n", "int x;", true},
      {"empty file, empty output", "", "", false},
      {"blank file, empty output", "  \n\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run;
    run.command.kind = CommandKind::kFormat;
    run.command.fix_prompt = "Unformatted";
    run.paths = {"f.c"};
    // Targets are relative to the action's directory: f.c in src is written, and looked up in the
    // map, as src/f.c.
    run.SetAction("src", "c");
    run.result.duration = 7;
    ParserRun::Write(run.run_root, "src/f.c", c.input);
    run.result.linter.std_out = c.output;
    LintResultsMap map = Rewrite(run.command).Parse(run.result);
    ASSERT_EQ(map.size(), 1u);
    const auto& factory = Whole(map, "src/f.c");
    EXPECT_EQ(factory.ResultCount(), c.changed ? 1u : 0u);
    // An unchanged file has no pair to compare, so change() is dereferenced only where a change is
    // expected.
    if (c.changed) {
      EXPECT_EQ(factory.change()->first, c.input);
      EXPECT_EQ(factory.change()->second, c.output);
    }
    EXPECT_TRUE(factory.base().is_formatter);
    EXPECT_EQ(factory.base().fix_prompt, "Unformatted");
    EXPECT_EQ(factory.base().duration, 7);
  }
}

TEST(RewriteTest, EmptyOutputForANonBlankFileFails) {
  ParserRun run;
  run.paths = {"f.c"};
  // Ten bytes: two spaces, the six of "int x;", a space and a line feed. Stripping both ends
  // leaves 6, the two sizes the message must report. Standard output is left unset.
  ParserRun::Write(run.run_root, "f.c", "  int x; \n");
  try {
    Rewrite(run.command).Parse(run.result);
    FAIL() << "no exception";
  } catch (const base::ExternalException& e) {
    EXPECT_STREQ(e.what(),
                 "Output of formatter was empty (input size: 10; stripped "
                 "input size: 6)");
  }
}

TEST(RewriteTest, PrintingModeNeedsExactlyOneExistingTarget) {
  ParserRun two;
  // Printed output can be paired with one file only, so a second target breaks the contract.
  two.paths = {"a.c", "b.c"};
  EXPECT_THROW(Rewrite(two.command).Parse(two.result), base::GslException);

  ParserRun gone;
  gone.paths = {"gone.c"};
  // With some output present, the missing target is the only thing left to fail on, not the check
  // for an empty output.
  gone.result.linter.std_out = "x";
  try {
    Rewrite(gone.command).Parse(gone.result);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kNotFound);
  }
}

TEST(RewriteTest, InPlaceModeReadsBothRootsAndIgnoresTheOutput) {
  ParserRun run;
  run.command.in_place = true;
  run.command.kind = CommandKind::kFormat;
  // a.txt is named twice on purpose: the two mentions must end up as one entry, which makes the
  // map's size 2 and not 3.
  run.paths = {"a.txt", "new.txt", "a.txt"};
  run.SetAction("d", "text");
  run.result.read_output_from = static_cast<ReadOutputFrom>(0);
  ParserRun::Write(run.run_root, "d/a.txt", "after\n");
  // The same relative path holds different text in each root: the run root has the formatted file,
  // the workspace root the text before it. Swapping the roots would reverse the pair checked
  // below.
  ParserRun::Write(run.workspace_root, "d/a.txt", "before\n");
  ParserRun::Write(run.run_root, "d/new.txt", "made\n");
  LintResultsMap map = Rewrite(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(Whole(map, "d/a.txt").change()->first, "before\n");
  EXPECT_EQ(Whole(map, "d/a.txt").change()->second, "after\n");
  // Missing from the workspace: the whole content is new.
  EXPECT_EQ(Whole(map, "d/new.txt").change()->first, "");
  EXPECT_EQ(Whole(map, "d/new.txt").change()->second, "made\n");
}

TEST(RewriteTest, InPlaceModeFailsWhenTheFormattedFileIsMissing) {
  ParserRun run;
  run.command.in_place = true;
  // Nothing is written to either root. A file absent from the workspace alone counts as new, but
  // without the formatted file there is no result to show, so parsing throws.
  run.paths = {"gone.txt"};
  run.SetAction(".", "text");
  EXPECT_THROW(Rewrite(run.command).Parse(run.result), base::ErrnoException);
}

TEST(PassFailTest, ExitCodeDecides) {
  struct Case {
    std::string name;
    int exit_code;
    std::string output;
    // Doubles as the mark of a passing case. No failing case can expect an empty message, since
    // blank output with a failing code throws, as FailureNeedsAMessage checks.
    std::string message;  // of the one diagnostic; "" for none
  } cases[] = {
      {"pass without output", 0, "", ""},
      {"pass with output", 0, "all good\n", ""},
      {"fail", 1, "\n  bad file\n", "bad file"},
      {"fail over three lines", 1, " one\ntwo\nthree\n\n", "one\ntwo\nthree"},
      {"other failing code", 3, "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kPassFail);
    run.paths = {"f.txt"};
    run.result.duration = 9;
    run.result.linter.exit_code = c.exit_code;
    run.result.linter.std_out = c.output;
    LintResultsMap map = PassFail(run.command).Parse(run.result);
    ASSERT_EQ(map.size(), 1u);
    const auto& factory = map.at(base::RelativePath("f.txt"));
    const std::vector<Diagnostic>& diagnostics = DiagnosticsOf(factory);
    if (c.message.empty()) {
      EXPECT_TRUE(diagnostics.empty());
      // A passing entry does not carry the run's duration of 9; only a failing one does.
      EXPECT_EQ(factory->base().duration, 0);
      continue;
    }
    ASSERT_EQ(diagnostics.size(), 1u);
    const Diagnostic& d = diagnostics[0];
    EXPECT_EQ(d.message, c.message);
    // Line and column 0 mean the issue belongs to the file as a whole.
    EXPECT_EQ(d.line, 0u);
    EXPECT_EQ(d.column, 0u);
    EXPECT_EQ(d.diagnostic_name, "error");
    EXPECT_EQ(d.level, Level::kHigh);
    EXPECT_EQ(d.file_path.path, base::RelativePath("f.txt"));
    EXPECT_EQ(factory->base().duration, 9);
    EXPECT_EQ(factory->base().linter_name, "tool");
  }
}

TEST(PassFailTest, FailureNeedsAMessage) {
  for (const std::string output : {"", " \n\t\r\n"}) {
    ParserRun run(OutputType::kPassFail);
    run.paths = {"f.txt"};
    run.result.linter.exit_code = 1;
    run.result.linter.std_out = output;
    try {
      PassFail(run.command).Parse(run.result);
      // ADD_FAILURE lets the loop go on to the second output, where FAIL would leave the test.
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_STREQ(e.what(),
                   "A pass/fail linter must emit an error message to stdout "
                   "when it returns exit code 1");
    }
  }
}

TEST(PassFailTest, MessageFromStandardErrorAndGroupFromTheAction) {
  ParserRun run(OutputType::kPassFail);
  run.paths = {"f.txt"};
  run.SetAction(".", "texts");
  // Standard output stays unset, so the message can come only from the stream selected here.
  run.result.read_output_from = ReadOutputFrom::kStderr;
  run.result.linter.exit_code = 1;
  run.result.linter.std_err = "broken\n";
  LintResultsMap map = PassFail(run.command).Parse(run.result);
  // The group name is read from the concrete diagnostics factory, so the entry is cast first; a
  // null result would mean another kind of entry.
  auto* factory = dynamic_cast<const DiagnosticsLintResults::Factory*>(
      map.at(base::RelativePath("f.txt")).get());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->file_group_name(), "texts");
  ASSERT_EQ(factory->diagnostics().size(), 1u);
  EXPECT_EQ(factory->diagnostics()[0].message, "broken");
}

TEST(PassFailTest, TwoTargetsAreAContractFailure) {
  // Exit code 0 is included to show that the limit of one target holds for a passing run too.
  for (int exit_code : {0, 1}) {
    ParserRun run(OutputType::kPassFail);
    run.paths = {"a", "b"};
    run.result.linter.exit_code = exit_code;
    EXPECT_THROW(PassFail(run.command).Parse(run.result), base::GslException);
  }
}

}  // namespace
}  // namespace torvy::cli::lint
