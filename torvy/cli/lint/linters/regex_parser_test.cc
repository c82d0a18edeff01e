/*
 * Runs RegexLinter over canned tool output and checks the diagnostics it returns or the exception
 * that ends the parse. Tests fill a ParserRun with a pattern, output and sometimes targets and
 * files, then mostly compare the findings as compact text lines. ParseDiagnostics() is called
 * directly where single findings matter; Parse() of the base class is used where results are split
 * by target. Whether targets are set matters throughout: with none, a reported path needs neither
 * to belong to the run nor to exist.
 */
#include "torvy/cli/lint/linters/regex_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using testing::ParserRun;

// One diagnostic as a compact line: "path:line:col level code message",
// with "!" before the path when it lies outside the repository.
std::string ShowMarked(const Diagnostic& d) {
  // A path outside the repository is shown without its location, so "/nowhere/x.c" comes out as
  // "!." followed by line and column.
  return fmt::format("{}{}:{}:{} {} {} {}",
                     d.file_path.outside_repository ? "!" : "",
                     d.file_path.path.string(), d.line, d.column,
                     LevelWord(d.level), d.diagnostic_name, d.message);
}

// Sets no targets. The tables name files that exist nowhere, which passes only because
// RefuseOtherPaths() returns at once for a run without targets.
std::vector<std::string> Parse(const std::string& pattern,
                               const std::string& output) {
  ParserRun run(OutputType::kRegex);
  run.command.parse_regex = pattern;
  run.result.linter.std_out = output;
  std::vector<std::string> shown;
  for (const Diagnostic& d :
       RegexLinter(run.command).ParseDiagnostics(run.result)) {
    // Holds for every parsed case: the parser copies the finished file path into the trigger path,
    // so the two may never differ here.
    EXPECT_EQ(d.trigger_path, d.file_path);
    shown.push_back(ShowMarked(d));
  }
  return shown;
}

// The line and column groups take any text up to a colon, not just digits. "3x" therefore still
// matches and reaches the number check, where a stricter \d+ would skip the line in silence. There
// is no "code" group, so findings made with this pattern are named "error".
const char kFull[] =
    R"((?P<path>[^:\n]+):(?P<line>[^:\n]+):(?P<col>[^:\n]+): (?P<severity>\w+): (?P<message>[^\n]*))";

// Covers the defaults as well as the captured values: no severity gives high, no code gives
// "error", no or empty message gives "EMPTY-MESSAGE", and no line gives 1:1. Severity is compared
// as a whole word in lower case, so "warn" is not "warning" and ends up high. In "a:+12: 4 :
// error: m" the groups hold "+12" and " 4 ", which read as 12 and 4, while column -3 becomes 0.
TEST(RegexLinterTest, MatchesBecomeDiagnostics) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string output;
    // In the order of the matches in the output; an empty list means that the parse succeeds and
    // finds nothing, not that it throws.
    std::vector<std::string> expected;
  } cases[] = {
      {"every group",
       kFull,
       "a.py:3:7: Warning: unused\nb/c.py:10:1: error: bad\n",
       {"a.py:3:7 medium error unused", "b/c.py:10:1 high error bad"}},
      {"severity words",
       R"((?P<path>\S+) (?P<severity>\S+))",
       "a NOTICE\nb Allow\nc warn\nd info\ne disabled\nf note\ng fatal\n",
       {"a:1:1 note error EMPTY-MESSAGE", "b:1:1 low error EMPTY-MESSAGE",
        "c:1:1 high error EMPTY-MESSAGE", "d:1:1 low error EMPTY-MESSAGE",
        "e:1:1 low error EMPTY-MESSAGE", "f:1:1 note error EMPTY-MESSAGE",
        "g:1:1 high error EMPTY-MESSAGE"}},
      {"no line group: 1:1 even with a column",
       R"((?P<path>\S+) (?P<col>\d+) (?P<code>\S+))",
       "x.sh 5 E1\n",
       {"x.sh:1:1 high E1 EMPTY-MESSAGE"}},
      {"negative line drops the column",
       kFull,
       "a:-4:9: error: m\n",
       {"a:0:0 high error m"}},
      {"column zero or below",
       kFull,
       "a:2:0: error: m\na:2:-3: error: n\n",
       {"a:2:0 high error m", "a:2:0 high error n"}},
      {"plus sign and blanks around numbers",
       kFull,
       "a:+12: 4 : error: m\n",
       {"a:12:4 high error m"}},
      {"bytes that are no UTF-8 keep the rest of the line",
       R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<message>.*))",
       "a.bad:2:1: bad \xFF\xFE bytes end\nb:1:1: \xC3\xA9 fine\n",
       {"a.bad:2:1 high error bad \xEF\xBF\xBD\xEF\xBF\xBD bytes end",
        "b:1:1 high error \xC3\xA9 fine"}},
      {"empty message group",
       R"((?P<path>\w+):(?P<message>\d*))",
       "a:\n",
       {"a:1:1 high error EMPTY-MESSAGE"}},
      {"optional line group that did not take part",
       R"((?P<path>\w+)(?::(?P<line>\d+))?;)",
       "a:4;b;",
       {"a:4:1 high error EMPTY-MESSAGE", "b:1:1 high error EMPTY-MESSAGE"}},
      {"no match", kFull, "nothing here\n", {}},
      {"empty output", kFull, "", {}},
      {"pattern that does not compile", "(?P<path>[a-", "a-b\n", {}},
      // Each search begins where the previous match ended, so "^" matches
      // there and every line is found.
      {"caret after the previous match",
       R"(^(?P<path>\w+)\n)",
       "a\nb\nc\n",
       {"a:1:1 high error EMPTY-MESSAGE", "b:1:1 high error EMPTY-MESSAGE",
        "c:1:1 high error EMPTY-MESSAGE"}},
      {"caret without the line feed finds the first line only",
       R"(^(?P<path>\w+))",
       "a\nb\n",
       {"a:1:1 high error EMPTY-MESSAGE"}},
      {"absolute path outside every root",
       R"((?P<path>\S+))",
       "/nowhere/x.c",
       {"!.:1:1 high error EMPTY-MESSAGE"}},
      {"unnamed groups before and after the named ones",
       R"((\w+)=(?P<path>\w+)(;)?)",
       "k=v;",
       {"v:1:1 high error EMPTY-MESSAGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.pattern, c.output), c.expected);
  }
}

TEST(RegexLinterTest, CharacterColumnsOfChosenCodesBecomeByteColumns) {
  ParserRun run(OutputType::kRegex);
  run.command.parse_regex =
      R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<code>\w+))";
  run.command.character_column_codes = {"E", "W"};
  // "\xC3\xA9" is one character of two bytes, the emoji one of four.
  ParserRun::Write(run.run_root, "a.py",
                   "s = \"\xC3\xA9\xF0\x9F\x98\x80\";import os\nx");
  // Makes a.py a target, so that the findings pass RefuseOtherPaths() after their columns have
  // been converted.
  run.paths = {base::RelativePath("a.py")};
  run.result.linter.std_out =
      // The semicolon by characters, and just past the line's end; a byte
      // column as it came; off the line.
      "a.py:1:9: E702\na.py:2:2: W292\na.py:1:14: F401\n"
      "a.py:1:99: E501\n";
  std::vector<std::string> shown;
  for (const Diagnostic& d :
       RegexLinter(run.command).ParseDiagnostics(run.result)) {
    shown.push_back(fmt::format("{}:{}:{} {}", d.file_path.path.string(),
                                d.line, d.column, d.diagnostic_name));
  }
  // Checks number and order too: a column that cannot be converted must leave its finding in
  // place, not drop it.
  EXPECT_THAT(shown,
              ::testing::ElementsAre("a.py:1:13 E702", "a.py:2:2 W292",
                                     "a.py:1:14 F401", "a.py:1:99 E501"));
}

// One bad match discards the good ones before it, as in the case where the third line is "3x". A
// path group that captures nothing counts as no path, so both path cases give the same message.
// The 20-digit line number exceeds the int64_t maximum of 9223372036854775807 and is reported like
// text that is no number.
TEST(RegexLinterTest, BadMatchesFailTheWholeParse) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string output;
    std::string message;
    // Tells the two exception types apart: a match without a path is blamed on the user's pattern,
    // a malformed number on the tool.
    bool user_error;  // else an error of the tool's output
  } cases[] = {
      {"empty path group", R"((?P<path>\w*):(?P<line>\d+))", ":3\n",
       "No matching capture group for 'path' for 'tool' command 'lint'", true},
      {"no path group at all", R"((?P<line>\d+))", "3\n",
       "No matching capture group for 'path' for 'tool' command 'lint'", true},
      {"letter in the line, third match", kFull,
       "a:1:1: error: m\na:2:1: error: m\na:3x:1: error: m\n",
       "Diagnostic provided '3x' where a line number was expected", false},
      {"column not a number", kFull, "a:1:one: error: m\n",
       "Diagnostic provided 'one' where a col number was expected", false},
      {"line beyond 64 bits", kFull, "a:99999999999999999999:1: error: m\n",
       "Diagnostic provided '99999999999999999999' where a line number was "
       "expected",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Parse(c.pattern, c.output);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_TRUE(c.user_error);
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    } catch (const base::ExternalException& e) {
      EXPECT_FALSE(c.user_error);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Without a run-from directory a reported path stays relative, and one
// that climbs out cannot be a repository path.
TEST(RegexLinterTest, PathThatClimbsOutFails) {
  // The exception that MakeDiagnosticPath() raises for "../x" is caught and thrown again as a
  // UserException that quotes the captured text.
  ParserRun run(OutputType::kRegex);
  run.command.parse_regex = R"((?P<path>\S+))";
  run.result.linter.invocation.run_from.clear();
  // The first path is valid, so the error has to come from the second match.
  run.result.linter.std_out = "ok.c ../x";
  try {
    RegexLinter(run.command).ParseDiagnostics(run.result);
    FAIL() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(
                              "Invalid value captured for 'path'. Got '../x', "
                              "error: "));
  }
}

// One name may be given to several groups, as long as only one of them
// captures text in a match.
TEST(RegexLinterTest, NameGivenTwice) {
  // In each match only one side of the alternation takes part; the other group is empty and is
  // skipped by Groups::Get().
  EXPECT_EQ(Parse(R"((?P<path>a)|(?P<path>b))", "a b"),
            (std::vector<std::string>{"a:1:1 high error EMPTY-MESSAGE",
                                      "b:1:1 high error EMPTY-MESSAGE"}));
  try {
    // Here both groups capture text in the same match, "aa" and "b". They are looked up in
    // ascending group number, which fixes their order in the message.
    Parse(R"((?P<path>a+)(?P<path>b))", "xaab");
    FAIL() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "Two regex matches found for path: aa and b");
  }
}

TEST(RegexLinterTest, EmptyPatternIsAContractFailure) {
  // RE2 accepts an empty pattern, so re.ok() would not stop it as it does a broken one; the
  // PRECONDITION has to.
  EXPECT_THROW(Parse("", "a"), base::GslException);
}

// No output is set either: a run whose stream is unspecified must fail, not pass as a run without
// findings.
TEST(RegexLinterTest, UnspecifiedOutputStreamFails) {
  ParserRun run(OutputType::kRegex);
  run.command.parse_regex = kFull;
  run.result.read_output_from = static_cast<ReadOutputFrom>(0);
  EXPECT_THROW(RegexLinter(run.command).ParseDiagnostics(run.result),
               base::ExternalException);
}

// Through the base class: two targets split by the path each match names.
TEST(RegexLinterTest, BatchRunsSplitByReportedPath) {
  // No line names a.py, yet it must get an entry with no diagnostics, so that a file without
  // findings is still in the map.
  ParserRun run(OutputType::kRegex);
  run.command.parse_regex = kFull;
  run.paths = {"a.py", "b.py"};
  run.result.linter.std_out = "b.py:1:1: error: one\nb.py:3:1: error: two\n";
  LintResultsMap map = RegexLinter(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(DiagnosticsOf(map.at(base::RelativePath("a.py"))).empty());
  EXPECT_EQ(DiagnosticsOf(map.at(base::RelativePath("b.py"))).size(), 2u);
}

// A line that begins with a target's name names that target, the longest
// when several fit, whatever bytes of it the pattern's path group stops at.
TEST(RegexLinterTest, AReportedPathIsTheTargetThatBeginsItsLine) {
  // For "g:c.py" the parser matches against "g_c.py", which the path group reads whole, then puts
  // the real name back because offset and length agree with the recorded target. In the last case
  // the byte \xE9 is printed as the three bytes of U+FFFD, but the finding must carry the original
  // byte.
  struct Case {
    std::string name;
    std::vector<base::RelativePath> targets;
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"a colon",
       {"g:c.py", "b.py"},
       "g:c.py:1:1: error: one\nb.py:2:1: error: two\n",
       {"g:c.py:1:1 high error one", "b.py:2:1 high error two"}},
      {"the longest of two",
       {"a:b", "a:b:c.py"},
       "a:b:c.py:3:1: error: long\na:b:4:1: error: short\n",
       {"a:b:c.py:3:1 high error long", "a:b:4:1 high error short"}},
      {"a space and a comma, in a subdirectory",
       {"d/x y,z.py"},
       "d/x y,z.py:5:2: warning: spaced\n",
       {"d/x y,z.py:5:2 medium error spaced"}},
      {"bytes that are no UTF-8",
       {"caf\xE9:1.py"},
       "caf\xE9:1.py:1:1: error: latin\n",
       {"caf\xE9:1.py:1:1 high error latin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kRegex);
    run.command.parse_regex = kFull;
    // None of these files is written: a finding for a target is accepted before Exists() is asked.
    run.paths = c.targets;
    run.result.linter.std_out = c.output;
    std::vector<std::string> shown;
    for (const Diagnostic& d :
         RegexLinter(run.command).ParseDiagnostics(run.result)) {
      shown.push_back(ShowMarked(d));
    }
    EXPECT_EQ(shown, c.expected);
  }
}

// A finding for a path that is no target cannot be told as any target's:
// a batch is refused so that each file runs alone, and a run of one keeps
// it only for a file that exists, such as a header the target includes.
TEST(RegexLinterTest, AFindingForNoTargetIsNeverDropped) {
  // kKept returns the finding, kFails throws ExternalException, and kRefusesBatch throws
  // BatchFailureException.
  enum class Ends { kKept, kFails, kRefusesBatch };
  struct Case {
    std::string name;
    std::vector<base::RelativePath> targets;
    std::string output;
    Ends ends;
  } cases[] = {
      {"missing, alone", {"a.py"}, "c.py:1:1: E1 gone\n", Ends::kFails},
      {"missing, batch",
       {"a.py", "b.py"},
       "c.py:1:1: E1 gone\n",
       Ends::kRefusesBatch},
      {"existing, alone", {"a.py"}, "inc.h:1:1: E1 there\n", Ends::kKept},
      {"existing, batch",
       {"a.py", "b.py"},
       "inc.h:1:1: E1 there\n",
       Ends::kRefusesBatch},
      {"outside the repository, alone",
       {"a.py"},
       "/usr/include/x.h:1:1: E1 system\n",
       Ends::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kRegex);
    run.command.parse_regex =
        R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<code>\w+) (?P<message>.*))";
    // Columns by characters read the finding's file first.
    run.command.character_column_codes = {"E"};
    run.paths = c.targets;
    // Both targets exist in every case. inc.h exists but is never a target, and c.py is never
    // written.
    ParserRun::Write(run.run_root, "a.py", "x\n");
    ParserRun::Write(run.run_root, "b.py", "x\n");
    ParserRun::Write(run.run_root, "inc.h", "x\n");
    // Every code begins with "E", so the missing c.py is looked for during column conversion
    // first. That step must leave the column alone and not throw, or RefuseOtherPaths() would not
    // get to decide the outcome.
    run.result.linter.std_out = c.output;
    const RegexLinter parser(run.command);
    switch (c.ends) {
      case Ends::kKept:
        EXPECT_EQ(parser.ParseDiagnostics(run.result).size(), 1u);
        break;
      case Ends::kRefusesBatch:
        EXPECT_THROW(parser.ParseDiagnostics(run.result),
                     BatchFailureException);
        break;
      case Ends::kFails:
        try {
          parser.ParseDiagnostics(run.result);
          ADD_FAILURE() << "no exception";
        } catch (const base::ExternalException& e) {
          // "tool" is the linter's name, which the message prefers to the command's.
          EXPECT_STREQ(e.what(),
                       "tool reported a finding for 'c.py', which is no "
                       "target of its run and does not exist");
        }
        break;
    }
  }
}

// A line-by-line report cannot carry a name that holds a line feed.
TEST(RegexLinterTest, ANameWithALineFeedIsRefused) {
  // The path group stops at a line feed, so this output would be read as a finding for "line.py".
  // With two targets the batch is refused, so that the other file can still be linted.
  ParserRun batch(OutputType::kRegex);
  batch.command.parse_regex = kFull;
  batch.paths = {"a.py", "new\nline.py"};
  batch.result.linter.std_out = "new\nline.py:1:1: error: unused\n";
  EXPECT_THROW(RegexLinter(batch.command).Parse(batch.result),
               BatchFailureException);

  ParserRun alone(OutputType::kRegex);
  alone.command.parse_regex = kFull;
  alone.paths = {"new\nline.py"};
  alone.result.linter.std_out = "new\nline.py:1:1: error: unused\n";
  try {
    RegexLinter(alone.command).Parse(alone.result);
    ADD_FAILURE() << "no exception";
  } catch (const base::ExternalException& e) {
    // The expected text holds a backslash and an "n", not a line feed: the message must show the
    // name escaped.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'new\\nline.py'"));
  }
  // Nothing printed: nothing to lose.
  alone.result.linter.std_out = " \n";
  // White space alone counts as no output, so the same name is accepted and still gets its entry.
  EXPECT_TRUE(DiagnosticsOf(RegexLinter(alone.command)
                                .Parse(alone.result)
                                .at(base::RelativePath("new\nline.py")))
                  .empty());
}

}  // namespace
}  // namespace torvy::cli::lint
