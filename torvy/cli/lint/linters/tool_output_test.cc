// The default plugin's linters run for real on small fixtures, their output
// read by the parser their definition names, and their fixes applied: what
// a lint run does with each tool, short of choosing the targets.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/definition/lint_testing.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using testing::ParserRun;

std::string ShowDiagnostic(const Diagnostic& d) {
  return fmt::format("{}:{}:{} {} {} {}", d.file_path.path.string(), d.line,
                     d.column, LevelWord(d.level), d.diagnostic_name,
                     d.message);
}

std::vector<std::string> ShowAll(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> shown;
  for (const Diagnostic& d : diagnostics) shown.push_back(ShowDiagnostic(d));
  return shown;
}

// Opened in binary mode, so the bytes come back with no newline translation. A file that cannot be
// opened reads as an empty string.
std::string ReadToolOutput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture shared by the tests. Prepare must come first, because it sets the command, the targets
// and the output source of the ParserRun. The test may then adjust run.paths or the action, and
// Run executes the tool and leaves its outcome in run.result for a parser.
class ToolOutputTest : public testing::LintConfigTest {
 protected:
  // The npm tools that scripts/setup installs run from the PATH too.
  static void SetUpTestSuite() {
    const fs::path bin =
        test_support::SourceDir() / ".cache/npm-tools/node_modules/.bin";
    const char* path = std::getenv("PATH");
    // The last argument replaces an existing PATH, and the npm directory goes first, so its tools
    // win over others of the same name. The change holds for the whole test process.
    setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
  }

  // Enables the default plugin's `linter` and takes its first command into
  // `run`, with the targets `paths` written from `files`.
  void Prepare(ParserRun& run, const std::string& linter,
               const std::vector<std::pair<std::string, std::string>>& files) {
    settings_ = Convert("lint:\n  enabled:\n    - " + linter + "\n");
    definition_ = Find(*settings_, linter);
    // Guards front() below. An ASSERT_* leaves the enclosing function with a plain return, which
    // is why Prepare and Run return void.
    ASSERT_FALSE(definition_->commands.empty());
    run.command = definition_->commands.front();
    for (const auto& [path, text] : files) {
      // Each fixture is written twice: under the run root, and under the workspace root, where
      // some tests apply fixes to a copy that still has the original text.
      ParserRun::Write(run.run_root, path, text);
      ParserRun::Write(run.workspace_root, path, text);
      // Every fixture file becomes a target, even a tool's config file. Tests that write such a
      // file, or one that only has to exist, set run.paths again after Prepare.
      run.paths.emplace_back(path);
    }
    run.result.read_output_from = run.command.read_output_from;
  }

  // Runs the command on the run's targets as the lint run would (one
  // ${target} word per target), and checks that its exit code counts as
  // success.
  void Run(ParserRun& run) {
    std::vector<std::string> words;
    for (const std::string& word : base::SplitShellWords(run.command.run)) {
      // Words without the placeholder pass through once and keep their place. A word with it is
      // repeated: for a.py and pkg/b.py, "${target}" becomes the two words "a.py" and "pkg/b.py".
      if (word.find("${target}") == std::string::npos) {
        words.push_back(word);
        continue;
      }
      for (const base::RelativePath& path : run.paths) {
        std::string expanded = word;
        // 9 is the length of "${target}". The text around it stays, and one occurrence per word is
        // replaced.
        expanded.replace(word.find("${target}"), 9, path.string());
        words.push_back(expanded);
      }
    }
    std::optional<base::File> input;
    // A command that reads standard input gets the first target only. The file is held in an
    // optional outside the block so that it stays open while the tool runs.
    if (run.command.std_in) {
      input = base::File::Open(run.run_root.path() / run.paths.front().path(),
                               O_RDONLY, "rb");
    }
    ASSERT_TRUE(run.RunTool(words, input ? &*input : nullptr))
        << words[0] << " is needed (scripts/setup installs it)";
    // Checked with EXPECT rather than ASSERT, so a wrong exit code prints the tool's output and
    // the test still goes on to its parser checks.
    const auto& codes = run.command.success_codes;
    EXPECT_THAT(codes, Contains(run.result.linter.exit_code))
        << run.result.linter.std_out << run.result.linter.std_err;
  }

  std::unique_ptr<LintSettings> settings_;
  std::shared_ptr<LinterDefinition> definition_;
};

TEST_F(ToolOutputTest, Flake8FindingsSplitPerFile) {
  ParserRun run;
  Prepare(run, "flake8",
          {{"a.py", "import os\nx=1\n"},
           {"pkg/b.py", "def f( ):\n  pass\n"},
           {"c.py", "y = 2\n"}});
  Run(run);
  LintResultsMap map = RegexLinter(run.command).Parse(run.result);
  // Three targets give three entries: c.py has no findings but still has a result, which is
  // checked to be empty at the end.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_THAT(ShowAll(DiagnosticsOf(map.at(base::RelativePath("a.py")))),
              ElementsAre("a.py:1:1 high F401 'os' imported but unused",
                          "a.py:2:2 high E225 missing whitespace around "
                          "operator"));
  const std::vector<Diagnostic>& b =
      DiagnosticsOf(map.at(base::RelativePath("pkg/b.py")));
  EXPECT_THAT(ShowAll(b),
              ElementsAre("pkg/b.py:1:7 high E201 whitespace after '('",
                          "pkg/b.py:2:3 high E111 indentation is not a "
                          "multiple of 4"));
  // The link is built from the diagnostic's name, here E201.
  EXPECT_EQ(b[0].issue_url, "https://www.flake8rules.com/rules/E201.html");
  EXPECT_TRUE(DiagnosticsOf(map.at(base::RelativePath("c.py"))).empty());
}

// The columns point into "b:   [1,2 ]": the last of the extra spaces is column 5, the 2 after the
// comma is column 9 and the space before the bracket is column 10. The second file starts with
// "---", so it has no document-start finding, and its parse error is filed under the name
// "syntax".
TEST_F(ToolOutputTest, YamllintLevelsAndRules) {
  ParserRun run;
  Prepare(run, "yamllint",
          {{"a.yaml", "a: 1\nb:   [1,2 ]\n"}, {"b.yaml", "---\nx: y: z\n"}});
  Run(run);
  LintResultsMap map = RegexLinter(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(
      ShowAll(DiagnosticsOf(map.at(base::RelativePath("a.yaml")))),
      ElementsAre(
          "a.yaml:1:1 medium document-start missing document start \"---\"",
          "a.yaml:2:5 high colons too many spaces after colon",
          "a.yaml:2:9 high commas too few spaces after comma",
          "a.yaml:2:10 high brackets too many spaces inside brackets"));
  EXPECT_THAT(ShowAll(DiagnosticsOf(map.at(base::RelativePath("b.yaml")))),
              ElementsAre("b.yaml:2:5 high syntax syntax error: mapping "
                          "values are not allowed here"));
}

TEST_F(ToolOutputTest, BlackRewritesSeveralFilesInOneRun) {
  ParserRun run;
  // The project's settings are found from the files' common directory.
  Prepare(
      run, "black",
      {{"pyproject.toml", "[tool.black]\nskip-string-normalization = true\n"},
       {"src/m.py", "x = {  'a':37,'b':42}\n"},
       {"src/ok.py", "y = 1\n"}});
  // pyproject.toml has to lie in the tree but must not be formatted itself, so the targets are
  // narrowed to the two sources.
  run.paths = {base::RelativePath("src/m.py"), base::RelativePath("src/ok.py")};
  run.SetAction("", "python");
  Run(run);
  LintResultsMap map = Rewrite(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  auto* changed = dynamic_cast<const FileOverwriteLintResults::Factory*>(
      map.at(base::RelativePath("src/m.py")).get());
  auto* kept = dynamic_cast<const FileOverwriteLintResults::Factory*>(
      map.at(base::RelativePath("src/ok.py")).get());
  ASSERT_NE(changed, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(changed->change());
  // The single quotes show that the project's settings were read: with its defaults black would
  // have turned them into double quotes.
  EXPECT_EQ(changed->change()->second, "x = {'a': 37, 'b': 42}\n");
  // A file that black leaves alone still has an entry in the map, with no change in it.
  EXPECT_FALSE(kept->change());
  auto cursor =
      changed->MakeResults(run.workspace_root, fs::file_time_type::max());
  // The fix goes to the workspace copy, which Prepare filled with the unformatted text.
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadToolOutput(run.workspace_root.path() / "src/m.py"),
            "x = {'a': 37, 'b': 42}\n");
}

TEST_F(ToolOutputTest, BlackFailsOnSyntaxErrors) {
  ParserRun run;
  Prepare(run, "black", {{"bad.py", "def f(:\n"}, {"good.py", "x = 1\n"}});
  // The targets are expanded by hand, because Run would report the failing exit code that this
  // test expects.
  std::vector<std::string> words;
  for (const std::string& word : base::SplitShellWords(run.command.run)) {
    if (word != "${target}") {
      words.push_back(word);
      continue;
    }
    words.push_back("bad.py");
    words.push_back("good.py");
  }
  // RunTool succeeds once the tool has run, whatever its exit code. One unparsable file is enough
  // to make black's exit code a failure for both.
  ASSERT_TRUE(run.RunTool(words));
  // Judged a failure before any parse: the batch is then run file by file.
  EXPECT_THAT(run.command.success_codes,
              ::testing::Not(Contains(run.result.linter.exit_code)));
  // Running file by file is a fallback only for a command that takes several files at once, so the
  // definition must be marked as a batch.
  EXPECT_TRUE(run.command.batch);
}

TEST_F(ToolOutputTest, IsortSortsSeveralFilesWithTheTreesFirstPartyPackages) {
  ParserRun run;
  Prepare(run, "isort",
          {{"mypkg/__init__.py", ""},
           {"mypkg/core.py", "import sys\nimport os\n"},
           {"tests/t.py", "import pytest\nfrom mypkg import core\n"}});
  // The empty __init__.py only marks mypkg as a package in the tree and is not a target.
  run.paths = {base::RelativePath("mypkg/core.py"),
               base::RelativePath("tests/t.py")};
  run.SetAction("", "python");
  Run(run);
  LintResultsMap map = Rewrite(run.command).Parse(run.result);
  // Gives the new text of a file, or "(unchanged)" so that a missing change shows up in the
  // comparison. It uses EXPECT because ASSERT_* cannot be used in a function that returns a value.
  auto formatted = [&map](const std::string& path) -> std::string {
    auto* factory = dynamic_cast<const FileOverwriteLintResults::Factory*>(
        map.at(base::RelativePath(path)).get());
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr || !factory->change()) return "(unchanged)";
    return factory->change()->second;
  };
  EXPECT_EQ(formatted("mypkg/core.py"), "import os\nimport sys\n");
  // The added blank line is the point: isort separates third-party from first-party imports. Had
  // mypkg been taken for third-party, both lines would share a section.
  EXPECT_EQ(formatted("tests/t.py"),
            "import pytest\n\nfrom mypkg import core\n");
}

TEST_F(ToolOutputTest, GofmtDiffAppliesToTheFile) {
  ParserRun run;
  const std::string source = "package main\nfunc main( ) {\n\tx:=1\n_ = x\n}\n";
  Prepare(run, "gofmt", {{"cmd/t.go", source}});
  Run(run);
  LintResultsMap map = Diff(run.command).Parse(run.result);
  auto* factory = dynamic_cast<const DiffLintResults::Factory*>(
      map.at(base::RelativePath("cmd/t.go")).get());
  ASSERT_NE(factory, nullptr);
  // The header must name the file by its path from the root, since the diff is later applied
  // there.
  EXPECT_THAT(factory->diff(), ::testing::HasSubstr("+++ cmd/t.go\n"));
  auto cursor =
      factory->MakeResults(run.workspace_root, fs::file_time_type::max());
  EXPECT_THAT(cursor->AffectedFiles(),
              ElementsAre(base::RelativePath("cmd/t.go")));
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadToolOutput(run.workspace_root.path() / "cmd/t.go"),
            "package main\n\nfunc main() {\n\tx := 1\n\t_ = x\n}\n");
  // gofmt names the old side of its diff with an .orig suffix. Applying the diff must not leave a
  // file of that name behind.
  EXPECT_FALSE(fs::exists(run.workspace_root.path() / "cmd/t.go.orig"));

  // A formatted file gives no diff, yet the parser must still return an entry for it: begin() is
  // dereferenced below.
  ParserRun formatted;
  Prepare(formatted, "gofmt", {{"ok.go", "package main\n"}});
  Run(formatted);
  EXPECT_EQ(Diff(formatted.command)
                .Parse(formatted.result)
                .begin()
                ->second->ResultCount(),
            0u);
}

TEST_F(ToolOutputTest, ClangFormatRewritesSeveralFilesInOneRun) {
  ParserRun run;
  // Each file takes the style of the nearest .clang-format above it.
  Prepare(run, "clang-format",
          {{".clang-format", "BasedOnStyle: Google\n"},
           {"lib/.clang-format",
            "BasedOnStyle: LLVM\nIndentWidth: 8\n"
            "AllowShortFunctionsOnASingleLine: None\n"},
           {"main.cc", "int  main( ){return 0;}\n"},
           {"lib/one.cc", "int one( ){return 1;}\n"},
           {"ok.cc", "int ok() { return 0; }\n"}});
  run.paths = {base::RelativePath("main.cc"), base::RelativePath("lib/one.cc"),
               base::RelativePath("ok.cc")};
  run.SetAction("", "c++-source");
  Run(run);
  LintResultsMap map = Rewrite(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 3u);
  // A missing or wrongly typed result fails the test and then reads as no change, so the pointer
  // is never dereferenced when null.
  auto change_of = [&map](const char* path) {
    auto* factory = dynamic_cast<const FileOverwriteLintResults::Factory*>(
        map.at(base::RelativePath(path)).get());
    EXPECT_NE(factory, nullptr) << path;
    return factory != nullptr ? factory->change() : std::nullopt;
  };
  ASSERT_TRUE(change_of("main.cc"));
  // Google style keeps a short function on one line. The file in lib is broken up and indented by
  // 8 instead, so each expected text can come only from its own style.
  EXPECT_EQ(change_of("main.cc")->second, "int main() { return 0; }\n");
  ASSERT_TRUE(change_of("lib/one.cc"));
  EXPECT_EQ(change_of("lib/one.cc")->second,
            "int one() {\n        return 1;\n}\n");
  EXPECT_FALSE(change_of("ok.cc"));
}

TEST_F(ToolOutputTest, ShellcheckFixesLinesWithTabs) {
  ParserRun run;
  Prepare(run, "shellcheck", {{"run.sh", "#!/bin/sh\n\techo $1\n"}});
  Run(run);
  LintResultsMap map = Shellcheck(run.command).Parse(run.result);
  const std::vector<Diagnostic>& diagnostics =
      DiagnosticsOf(map.at(base::RelativePath("run.sh")));
  // The tab counts as one column: tab 1, echo 2 to 5, space 6, $1 at 7. The quotes added by the
  // fix below show that the offsets are right too.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_THAT(ShowDiagnostic(diagnostics[0]),
              ::testing::StartsWith("run.sh:2:7 low SC2086 Double quote"));
  EXPECT_EQ(diagnostics[0].issue_url, "https://www.shellcheck.net/wiki/SC2086");
  auto cursor = map.at(base::RelativePath("run.sh"))
                    ->MakeResults(run.run_root, fs::file_time_type::max());
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadToolOutput(run.run_root.path() / "run.sh"),
            "#!/bin/sh\n\techo \"$1\"\n");
}

TEST_F(ToolOutputTest, ShellcheckReadsEachCommentAgainstItsFile) {
  ParserRun run;
  // The same finding at other columns in each file: a comment read against
  // the wrong file lands on the wrong column or off its line.
  Prepare(run, "shellcheck",
          {{"a.sh", "#!/bin/sh\n\techo $1\n"},
           {"dir/b.sh", "#!/bin/sh\nx=1; echo $x $1\n"}});
  run.SetAction("", "shell");
  Run(run);
  LintResultsMap map = Shellcheck(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(ShowAll(DiagnosticsOf(map.at(base::RelativePath("a.sh")))),
              ElementsAre(::testing::StartsWith("a.sh:2:7 low SC2086")));
  const std::vector<Diagnostic>& b =
      DiagnosticsOf(map.at(base::RelativePath("dir/b.sh")));
  // In "x=1; echo $x $1" the $1 starts at column 14. The $x before it gives no finding, as its
  // value is known to be a plain 1.
  EXPECT_THAT(ShowAll(b),
              ElementsAre(::testing::StartsWith("dir/b.sh:2:14 low SC2086")));
  auto cursor = map.at(base::RelativePath("dir/b.sh"))
                    ->MakeResults(run.run_root, fs::file_time_type::max());
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadToolOutput(run.run_root.path() / "dir/b.sh"),
            "#!/bin/sh\nx=1; echo $x \"$1\"\n");
}

TEST_F(ToolOutputTest, StylelintWarningsOfOneFile) {
  ParserRun run;
  Prepare(run, "stylelint",
          {{".stylelintrc.json",
            R"({"rules": {"color-no-invalid-hex": true,
                          "property-no-unknown": true}})"},
           {"site/a.css", "a {\n  color: #ggg;\n}\n\nb { colr: red; }\n"}});
  // The config file written beside the stylesheet is not a target. It turns on just two rules, so
  // the list of warnings below is complete.
  run.paths = {"site/a.css"};
  Run(run);
  LintResultsMap map = Stylelint(run.command).Parse(run.result);
  const std::vector<Diagnostic>& diagnostics =
      DiagnosticsOf(map.at(base::RelativePath("site/a.css")));
  // The rule becomes the diagnostic's name, and the message ends without the "(rule)" suffix that
  // stylelint puts there.
  EXPECT_THAT(ShowAll(diagnostics),
              ElementsAre("site/a.css:2:10 high color-no-invalid-hex Invalid "
                          "hex color \"#ggg\"",
                          "site/a.css:5:5 high property-no-unknown Unknown "
                          "property \"colr\""));
  EXPECT_EQ(diagnostics[0].issue_url,
            "https://stylelint.io/user-guide/rules/color-no-invalid-hex");
}

}  // namespace
}  // namespace torvy::cli::lint
