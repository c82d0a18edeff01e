/*
 * Feeds canned standard error and exit codes to the Shfmt and Taplo parsers and compares what they
 * report. ShfmtRun and TaploRun fill in an action result and call the parser, so neither tool has
 * to be installed. FmtShow() turns each diagnostic into one line, which lets the tables hold plain
 * strings. Failures are told apart by exception type and, for ExternalException, by message.
 */
#include "torvy/cli/lint/linters/format_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ParserRun;

// Gives, for example, "s.sh:3:1 high parse message". With an empty name and message the line ends
// in two spaces, which one taplo case expects.
std::string FmtShow(const Diagnostic& d) {
  return fmt::format("{}:{}:{} {} {} {}", d.file_path.path.string(), d.line,
                     d.column, LevelWord(d.level), d.diagnostic_name,
                     d.message);
}

// Every result of a map as "key: diagnostics".
std::map<std::string, std::vector<std::string>> FmtShowMap(
    const LintResultsMap& map) {
  std::map<std::string, std::vector<std::string>> shown;
  for (const auto& [key, factory] : map) {
    // The key is entered before its diagnostics are read, so a result without any would still
    // show, with an empty list.
    std::vector<std::string>& list = shown[key.string()];
    for (const Diagnostic& d : DiagnosticsOf(factory))
      list.push_back(FmtShow(d));
  }
  return shown;
}

struct ShfmtRun : ParserRun {
  ShfmtRun() : ParserRun(OutputType::kShfmt) {
    definition->name = "shfmt";
    command.kind = CommandKind::kFormat;
    paths = {"s.sh"};
    // The double space and the missing indent make this differ from the output in the exit code 0
    // case, which therefore counts one result.
    Write(run_root, "s.sh", "if true; then\necho  hi\nfi\n");
  }
  LintResultsMap Parse(int exit_code, const std::string& err,
                       const std::string& out = "") {
    result.read_output_from = ReadOutputFrom::kStdout;
    result.linter.exit_code = exit_code;
    result.linter.std_err = err;
    result.linter.std_out = out;
    return Shfmt(command).Parse(result);
  }
};

TEST(ShfmtTest, ExitCodeZeroIsTheFormattedFile) {
  ShfmtRun run;
  LintResultsMap map = run.Parse(0, "", "if true; then\n\techo hi\nfi\n");
  ASSERT_EQ(map.size(), 1u);
  auto* factory = dynamic_cast<const FileOverwriteLintResults::Factory*>(
      map.at(base::RelativePath("s.sh")).get());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->ResultCount(), 1u);
}

TEST(ShfmtTest, FirstSyntaxErrorOfEachFile) {
  // In the first case the second error is dropped because the file already has an entry. "noise"
  // doesn't match and is passed over, and the message keeps its own colon. Each of the two bad
  // bytes becomes one U+FFFD. "<standard input>" is replaced by s.sh, the run's one target.
  const struct {
    std::string name;
    std::string err;
    std::map<std::string, std::vector<std::string>> expected;
  } cases[] = {
      {"two errors in one file",
       "s.sh:3:1: \"fi\" can only be used to end an if\n"
       "s.sh:7:2: reached EOF without closing quote\n",
       {{"s.sh",
         {"s.sh:3:1 high parse \"fi\" can only be used to end an if"}}}},
      {"two files",
       "a/x.sh:1:5: a message\nnoise\nb.sh:2:1: other: with colon\n",
       {{"a/x.sh", {"a/x.sh:1:5 high parse a message"}},
        {"b.sh", {"b.sh:2:1 high parse other: with colon"}}}},
      {"bytes that are no UTF-8",
       "s.sh:3:1: bad \xFF\xFE bytes end\n",
       {{"s.sh",
         {"s.sh:3:1 high parse bad \xEF\xBF\xBD\xEF\xBF\xBD bytes end"}}}},
      {"standard input is the target",
       "<standard input>:4:9: unclosed here-document\n",
       {{"s.sh", {"s.sh:4:9 high parse unclosed here-document"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShfmtRun run;
    EXPECT_EQ(FmtShowMap(run.Parse(1, c.err)), c.expected);
  }
}

TEST(ShfmtTest, ExitCodeOneWithoutAnErrorLineFails) {
  // With nothing on standard error the exit code is reported. The usage text has no error line, so
  // it is quoted whole with its line feed. The third line does match, but its number doesn't fit
  // in 64 bits, and Decimal() throws instead of wrapping.
  const struct {
    std::string err;
    std::string message;
  } cases[] = {
      {"", "shfmt exited with exit_code=1"},
      {"usage: shfmt [flags] [path ...]\n",
       "shfmt error: 'usage: shfmt [flags] [path ...]\n'"},
      {"s.sh:99999999999999999999999:1: huge\n", "out of range"},
  };
  for (const auto& c : cases) {
    ShfmtRun run;
    try {
      (void)run.Parse(1, c.err);
      ADD_FAILURE() << "no error for " << c.err;
    } catch (const base::ExternalException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

struct TaploRun : ParserRun {
  TaploRun() : ParserRun(OutputType::kTaplo) { paths = {"conf/a.toml"}; }
  std::vector<std::string> Parse(int exit_code, const std::string& err) {
    result.read_output_from = ReadOutputFrom::kStdout;
    // Taplo reads standard error only, so this text must not show up in any result.
    result.linter.std_out = "ignored";
    result.linter.exit_code = exit_code;
    result.linter.std_err = err;
    std::vector<std::string> shown;
    for (const Diagnostic& d : Taplo(command).ParseDiagnostics(result)) {
      shown.push_back(FmtShow(d));
    }
    return shown;
  }
};

TEST(TaploTest, HeadlinesAndPlaces) {
  // A headline stays in force until the next one, so both places of the second case carry
  // "conflicting keys". A place before any headline has an empty name and message. The INFO line
  // contains "error: " but doesn't begin with it, so it sets no headline.
  const struct {
    std::string name;
    std::string err;
    std::vector<std::string> expected;
  } cases[] = {
      {"one error",
       "error: expected value\n  ┌─ conf/a.toml:3:5\n  │\n3 │ a =\n",
       {"conf/a.toml:3:5 high error expected value"}},
      {"two places, then a new headline",
       "error: conflicting keys\n  ┌─ conf/a.toml:1:1\n"
       "  = other here conf/a.toml:4:2\n"
       "error: invalid table\n  ┌─ b.toml:7:3\n",
       {"conf/a.toml:1:1 high error conflicting keys",
        "conf/a.toml:4:2 high error conflicting keys",
        "b.toml:7:3 high error invalid table"}},
      {"place before any headline",
       " at conf/a.toml:2:2\n",
       {"conf/a.toml:2:2 high  "}},
      {"headline must be the whole line",
       " INFO taplo: error: not a headline\nerror: real\n x conf/a.toml:1:2\n",
       {"conf/a.toml:1:2 high error real"}},
      {"bytes that are no UTF-8",
       "error: bad \xFF bytes end\n  \xE2\x94\x8C\xE2\x94\x80 b.toml:7:3\n",
       {"b.toml:7:3 high error bad \xEF\xBF\xBD bytes end"}},
      {"headline without place", "error: nothing to point at\n", {}},
      {"clean", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaploRun run;
    // Exit code 0 lets the cases without diagnostics return an empty list; with 1 they would
    // throw.
    EXPECT_EQ(run.Parse(0, c.err), c.expected);
  }
}

TEST(TaploTest, ExitCodeOneNeedsADiagnostic) {
  // The second text has a headline but no place, and a headline alone makes no diagnostic. With a
  // single target the error is ExternalException, not BatchFailureException.
  for (const std::string err : {"", "error: operation failed\n"}) {
    TaploRun run;
    try {
      (void)run.Parse(1, err);
      ADD_FAILURE() << "no error for " << err;
    } catch (const base::ExternalException& e) {
      EXPECT_STREQ(e.what(), "Exit code was 1 but no diagnostics were found");
    }
  }
  TaploRun run;
  EXPECT_THAT(run.Parse(1, "error: x\n ┌─ conf/a.toml:1:1\n"),
              ElementsAre("conf/a.toml:1:1 high error x"));
}

TEST(TaploTest, ARunOfSeveralFilesNamesEachWhole) {
  TaploRun run;
  // "c.toml" is also the tail of "my dir/b c.toml". The pattern cuts that name at its last space
  // and finds "c.toml"; the longer target fits the text before the position and replaces it, and
  // the shorter one can't take it back.
  run.paths = {"conf/a.toml", "my dir/b c.toml", "c.toml"};
  const std::string root = run.run_root.string();
  const std::string err =
      " INFO taplo:lint_files:collect_files: found files total=3\n"
      "error: conflicting keys\n  \u250c\u2500 " +
      root +
      "/my dir/b c.toml:3:1\n  \u2502\n3 \u2502 a = 3\n"
      "ERROR taplo:lint_files: invalid file error=semantic errors found\n"
      "error: invalid TOML\n  \u250c\u2500 " +
      root +
      "/conf/a.toml:2:5\n"
      "ERROR taplo:lint_files: invalid file error=syntax errors found\n";
  // Two "invalid file" lines against two files with places pass. The third such line added below
  // makes 3 against 2, and the run is refused.
  EXPECT_THAT(run.Parse(1, err),
              ElementsAre("my dir/b c.toml:3:1 high error conflicting keys",
                          "conf/a.toml:2:5 high error invalid TOML"));
  // A file called invalid with no place in it (not UTF-8) would pass in the
  // run of several: each is linted alone.
  EXPECT_THROW(run.Parse(1, err + "ERROR taplo:lint_files: invalid file "
                                  "error=invalid utf-8 sequence\n"),
               BatchFailureException);
  // The same lack of diagnostics gives ExternalException for a single target; here there are
  // three.
  EXPECT_THROW(run.Parse(1, "ERROR operation failed\n"), BatchFailureException);
}

}  // namespace
}  // namespace torvy::cli::lint
