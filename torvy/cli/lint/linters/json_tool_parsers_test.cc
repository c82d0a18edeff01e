/*
 * Feeds literal tool reports to the Semgrep, Shellcheck and Stylelint parsers and compares what
 * comes out. A report is put into the run's `std_out`, parsed, and mostly flattened by `Show` into
 * one line per diagnostic; offsets, fixes and trigger paths are checked on the structs. The
 * Shellcheck tests also need a script on disk under `run_root`, since that parser opens each
 * target to turn columns into byte offsets. Two of them go on through the results cursor and
 * compare the rewritten script, one against shellcheck's own patch, which is skipped where the
 * tool is not installed.
 */
#include "torvy/cli/lint/linters/json_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using testing::ParserRun;

// Leaves out ranges, fixes, trigger path and issue URL, so a test that cares about those has to
// check them on the diagnostic itself.
std::string Show(const Diagnostic& d) {
  return fmt::format("{}:{}:{} {} {} {}", d.file_path.path.string(), d.line,
                     d.column, LevelWord(d.level), d.diagnostic_name,
                     d.message);
}

// Keeps the order of the report, and lets the parser's exceptions through to the caller's
// EXPECT_THROW.
template <typename Parser>
std::vector<std::string> ShowAll(ParserRun& run, const std::string& output) {
  // Replaces the earlier report, so one run can be shown several reports in turn.
  run.result.linter.std_out = output;
  std::vector<std::string> shown;
  for (const Diagnostic& d : Parser(run.command).ParseDiagnostics(run.result)) {
    shown.push_back(Show(d));
  }
  return shown;
}

TEST(SemgrepTest, FindingsBecomeHighDiagnostics) {
  struct Case {
    std::string name;
    // In the first case only one trailing newline is dropped, so "two\n\n" becomes "two\n", and a
    // column of 1.9 is cut to 1. In the third, an empty "matches" is present and not null, so
    // "results" is not looked at; its element has no "extra" and would throw if it were.
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"matches",
       R"({"matches": [{"check_id": "r.one", "path": "src/a.py",
           "start": {"line": 3, "col": 5},
           "extra": {"message": "bad\n", "severity": "INFO"}},
          {"check_id": "r.two", "path": "b.py",
           "start": {"line": 1, "col": 1.9},
           "extra": {"message": "two\n\n"}}]})",
       {"src/a.py:3:5 high r.one bad", "b.py:1:1 high r.two two\n"}},
      {"results of current releases",
       R"({"results": [{"check_id": "r", "path": "a.py",
           "start": {"line": 2, "col": 4, "offset": 9},
           "end": {"line": 2, "col": 8}, "extra": {"message": "m"}}],
           "errors": []})",
       {"a.py:2:4 high r m"}},
      {"matches win over results",
       R"({"matches": [], "results": [{"x": 1}]})",
       {}},
      {"no findings", R"({"version": "1.0"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kSemgrep);
    EXPECT_EQ(ShowAll<Semgrep>(run, c.output), c.expected);
  }
}

// The four reports fail in different places: an array where an object is looked up by key, a
// finding without "extra", a "check_id" that is a number, and a "start" without "col". The
// library's type and missing-key errors share the base `json::exception`, which is what is
// expected here.
TEST(SemgrepTest, MalformedReportsFail) {
  for (const std::string output :
       {"[]", R"({"matches": [{"check_id": "r", "path": "a"}]})",
        R"({"matches": [{"check_id": 5, "path": "a", "start": {"line": 1,
           "col": 1}, "extra": {"message": "m"}}]})",
        R"({"results": [{"check_id": "r", "path": "a", "start": {"line": 1},
           "extra": {"message": "m"}}]})"}) {
    SCOPED_TRACE(output);
    ParserRun run(OutputType::kSemgrep);
    EXPECT_THROW(ShowAll<Semgrep>(run, output), json::exception);
  }
}

// A shellcheck comment as the tool writes it.
json Comment(int line, int column, int end_line, int end_column, int code,
             const std::string& level, json fix = nullptr) {
  // A list of pairs that each begin with a string becomes a JSON object. With the default argument
  // "fix" is present but null, which the parser needs: it looks the key up with `at`, so leaving
  // it out is an error and null means no fix.
  return {{"file", "s.sh"},
          {"line", line},
          {"endLine", end_line},
          {"column", column},
          {"endColumn", end_column},
          {"level", level},
          {"code", code},
          {"message", "msg"},
          {"fix", std::move(fix)}};
}

// Equal start and end make an insertion of length 0. The parser does not read "precedence" or
// "insertionPoint"; they are there because a replacement may carry more keys than are used.
json ReplacementJson(int line, int column, int end_line, int end_column,
                     const std::string& text) {
  return {{"line", line},
          {"column", column},
          {"endLine", end_line},
          {"endColumn", end_column},
          {"replacement", text},
          {"precedence", 7},
          {"insertionPoint", "afterEnd"}};
}

// "#!/bin/sh\n" then a line that begins with a tab.
const char kEchoScript[] = "#!/bin/sh\n\techo $1\n";

struct ShellcheckRun : ParserRun {
  ShellcheckRun() : ParserRun(OutputType::kShellcheck) {
    paths = {"s.sh"};
    Write(run_root, "s.sh", kEchoScript);
  }
  // Goes through `Parse`, which files the diagnostics by path, and takes those of s.sh; a comment
  // on another file would not be seen here.
  std::vector<Diagnostic> Parse(const json& report) {
    result.linter.std_out = report.dump();
    LintResultsMap map = Shellcheck(command).Parse(result);
    return DiagnosticsOf(map.at(base::RelativePath("s.sh")));
  }
};

TEST(ShellcheckTest, TabExpandedColumnsBecomeBytes) {
  ShellcheckRun run;
  // "$1" is at tab-expanded column 14: byte 7 of the line, offset 16.
  json quote = {ReplacementJson(2, 14, 2, 14, "\""),
                ReplacementJson(2, 16, 2, 16, "\"")};
  // The tab fills columns 1 to 8, "echo" 9 to 12 and the space 13, so columns 14 to 16 cover the
  // two bytes of "$1". The second comment spells its level with a capital, which the parser lowers
  // before comparing.
  std::vector<Diagnostic> diagnostics = run.Parse(json::array(
      {Comment(2, 14, 2, 16, 2086, "info", {{"replacements", quote}}),
       Comment(2, 9, 2, 13, 1, "Warning")}));
  ASSERT_EQ(diagnostics.size(), 2u);
  const Diagnostic& d = diagnostics[0];
  EXPECT_EQ(Show(d), "s.sh:2:7 low SC2086 msg");
  ASSERT_EQ(d.affected_ranges.size(), 1u);
  EXPECT_EQ(d.affected_ranges[0].offset, 16u);
  EXPECT_EQ(d.affected_ranges[0].length, 2u);
  ASSERT_EQ(d.autofix_options.size(), 1u);
  ASSERT_EQ(d.autofix_options[0].replacements.size(), 2u);
  EXPECT_EQ(d.autofix_options[0].replacements[0].offset, 16u);
  EXPECT_EQ(d.autofix_options[0].replacements[0].length, 0u);
  // Both insertions are offsets into the unchanged file: the closing quote stays at 18 and is not
  // moved by the opening one.
  EXPECT_EQ(d.autofix_options[0].replacements[1].offset, 18u);
  EXPECT_EQ(d.issue_url, "");
  // Column 9 is the first character after the tab.
  EXPECT_EQ(Show(diagnostics[1]), "s.sh:2:2 medium SC1 msg");
  EXPECT_EQ(diagnostics[1].affected_ranges[0].offset, 11u);
}

// The fix goes through the results cursor into the file.
TEST(ShellcheckTest, FixOnALineWithATabApplies) {
  ShellcheckRun run;
  json quote = {ReplacementJson(2, 14, 2, 14, "\""),
                ReplacementJson(2, 16, 2, 16, "\"")};
  // Sets the output by hand instead of calling `run.Parse`, because the cursor is made from the
  // map's entry and not from the bare diagnostics.
  run.result.linter.std_out = json::array({Comment(2, 14, 2, 16, 2086, "info",
                                                   {{"replacements", quote}})})
                                  .dump();
  LintResultsMap map = Shellcheck(run.command).Parse(run.result);
  auto cursor =
      map.at(base::RelativePath("s.sh"))
          ->MakeResults(run.run_root, std::filesystem::file_time_type::max());
  ASSERT_FALSE(cursor->AtEnd());
  // Both quotes belong to one autofix option, so a single call has to insert the two of them.
  cursor->ApplyFix(0);
  std::ifstream in(run.run_root.path() / "s.sh");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "#!/bin/sh\n\techo \"$1\"\n");
}

// Every fix of a cursor over `factory`, the first option of each finding.
void ApplyEveryFix(const std::shared_ptr<LintResultsFactory>& factory,
                   const base::AbsolutePath& root) {
  auto cursor =
      factory->MakeResults(root, std::filesystem::file_time_type::max());
  // `Next` is called only for findings without a fix. The loop therefore relies on `ApplyFix`
  // moving the cursor past the finding it has fixed.
  while (!cursor->AtEnd()) {
    if (cursor->RenderFixes().empty()) {
      cursor->Next();
    } else {
      cursor->ApplyFix(0);
    }
  }
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the real tool: a tab, "é" and an emoji before each finding, and the
// fixed file is what shellcheck's own diff makes of it.
TEST(ShellcheckTest, FixesAfterWideCharactersMatchTheToolsOwnDiff) {
  const std::string script =
      "#!/bin/sh\n"
      "\tcat $x | grep \xC3\xA9$x\n"
      "\tx\t\xF0\x9F\x98\x80 \xC3\xA9\techo $y \xC3\xA9 $z\n";
  ShellcheckRun run;
  // Two copies of the same script: the parser reads the one in `run_root` and the cursor fixes it,
  // while the one in `workspace_root` is patched with shellcheck's own diff.
  ParserRun::Write(run.run_root, "s.sh", script);
  ParserRun::Write(run.workspace_root, "s.sh", script);
  if (!run.RunTool({"shellcheck", "-f", "json", "s.sh"})) {
    GTEST_SKIP() << "shellcheck is not installed";
  }
  base::ExecuteOptions options;
  options.run_from = run.workspace_root.string();
  // The exit code is that of `patch`, the last command of the pipe, so shellcheck's nonzero exit
  // on findings does not matter. The UTF-8 locale lets shellcheck handle the wide characters.
  const base::ExecutionResult patched = base::Execute(
      {"sh", "-c", "LANG=C.UTF-8 shellcheck -f diff s.sh | patch -s -p1"},
      options);
  ASSERT_EQ(patched.exit_code, 0);
  const std::string expected = ReadText(run.workspace_root.path() / "s.sh");
  // Without a change from the patch, the final comparison would also hold if no fix were applied
  // at all.
  ASSERT_NE(expected, script);

  LintResultsMap map = Shellcheck(run.command).Parse(run.result);
  const std::vector<Diagnostic>& found =
      DiagnosticsOf(map.at(base::RelativePath("s.sh")));
  // The shown columns count bytes: "$x" after "é" is column 18 of its line.
  EXPECT_THAT(found,
              ::testing::Contains(::testing::Field(&Diagnostic::column, 18u)));
  ApplyEveryFix(map.at(base::RelativePath("s.sh")), run.run_root);
  EXPECT_EQ(ReadText(run.run_root.path() / "s.sh"), expected);
}

TEST(ShellcheckTest, LevelsAndFixes) {
  struct Case {
    std::string level;
    Level expected;
  } cases[] = {{"error", Level::kHigh},
               {"warning", Level::kMedium},
               {"WARNING", Level::kMedium},
               {"info", Level::kLow},
               {"style", Level::kLow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ShellcheckRun run;
    // The fix is an object without "replacements", so it is not null and yet has nothing to apply;
    // no empty option may be offered for it.
    std::vector<Diagnostic> d = run.Parse(
        json::array({Comment(1, 1, 1, 3, 2148, c.level, {{"other", 1}})}));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].level, c.expected);
    EXPECT_TRUE(d[0].autofix_options.empty());  // no replacements
  }
}

TEST(ShellcheckTest, BadReportsFail) {
  struct Case {
    std::string name;
    json report;
    // The expected word is "fatal" for a level of "Fatal", since it is lowered before it goes into
    // the message.
    std::string message;  // "" when only the type matters
  } cases[] = {
      {"unknown level", json::array({Comment(1, 1, 1, 2, 1, "Fatal")}),
       "Unknown level type fatal"},
      {"column inside the tab", json::array({Comment(2, 5, 2, 9, 1, "info")}),
       ""},
      {"line beyond the file", json::array({Comment(9, 1, 9, 2, 1, "info")}),
       ""},
      {"line zero", json::array({Comment(0, 1, 1, 2, 1, "info")}), ""},
      {"range backwards", json::array({Comment(2, 14, 2, 9, 1, "info")}), ""},
      {"replacement off its line",
       json::array(
           {Comment(1, 1, 1, 2, 1, "info",
                    {{"replacements", {ReplacementJson(1, 80, 1, 80, "x")}}})}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellcheckRun run;
    try {
      run.Parse(c.report);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range&) {
      EXPECT_EQ(c.message, "");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Missing keys are the library's errors.
  ShellcheckRun run;
  json comment = Comment(1, 1, 1, 2, 1, "info");
  comment.erase("fix");
  EXPECT_THROW(run.Parse(json::array({comment})), json::out_of_range);
}

TEST(ShellcheckTest, EveryTargetMustExist) {
  // A vanished target of a batch discards the run, even one with nothing
  // reported.
  ShellcheckRun two;
  // t.sh is never written. The report is empty, so the error can only come from the check of all
  // targets that runs before the comments are read.
  two.paths.push_back("t.sh");
  EXPECT_THROW(two.Parse(json::array()), DiscardError);
  ShellcheckRun gone;
  std::filesystem::remove(gone.run_root.path() / "s.sh");
  EXPECT_THROW(gone.Parse(json::array()), DiscardError);
}

TEST(StylelintTest, WarningsOfEachFile) {
  ParserRun run(OutputType::kStylelint);
  run.paths = {"site/a.css", "b c.css", "clean.css"};
  // Sources with this prefix are absolute and must come out relative to the run root; "b c.css" is
  // relative already and has a space. The suffix is cut only when the whole text ends in lowercase
  // letters or hyphens in brackets: "(Rule2)" has a capital and a digit, and "(r)" followed by a
  // second line is not at the end.
  const std::string root = run.run_root.string();
  const std::string output = R"js([{"source": ")js" + root +
                             R"js(/site/a.css", "warnings": [
      {"line": 2, "column": 3, "rule": "color-no-invalid-hex",
       "severity": "warning",
       "text": "Unexpected invalid hex color \"#ggg\" (color-no-invalid-hex)"},
      {"line": 4, "column": 1, "rule": "r", "severity": "error",
       "text": "Kept (Rule2)"},
      {"line": 5, "column": 1, "rule": "r", "text": "Kept (r)\nmore"}]},
    {"source": ")js" + root + R"js(/clean.css", "warnings": []},
    {"source": "b c.css", "warnings": [
      {"line": 6, "column": 7, "rule": "r", "text": "No suffix"}]}])js";
  EXPECT_THAT(ShowAll<Stylelint>(run, output),
              ElementsAre("site/a.css:2:3 high color-no-invalid-hex "
                          "Unexpected invalid hex color \"#ggg\"",
                          "site/a.css:4:1 high r Kept (Rule2)",
                          "site/a.css:5:1 high r Kept (r)\nmore",
                          "b c.css:6:7 high r No suffix"));
  // Each finding is told apart by its file when the run is split.
  const std::vector<Diagnostic> diagnostics =
      Stylelint(run.command).ParseDiagnostics(run.result);
  for (const Diagnostic& d : diagnostics) {
    ASSERT_TRUE(d.trigger_path.has_value());
    EXPECT_EQ(*d.trigger_path, d.file_path);
  }
  // There are still three targets here, yet a result without a source is accepted, because empty
  // warnings are skipped before the source is looked at.
  EXPECT_TRUE(ShowAll<Stylelint>(run, R"([{"warnings": []}])").empty());
  // A lone target's result may leave its source out.
  run.paths = {"site/a.css"};
  EXPECT_THAT(ShowAll<Stylelint>(run, R"([{"warnings": [{"line": 1,
                  "column": 2, "rule": "r", "text": "t"}]}])"),
              ElementsAre("site/a.css:1:2 high r t"));
}

TEST(StylelintTest, OtherDocumentsFail) {
  // An empty array, an element that is no object and a document that is no array all give the same
  // message.
  for (const std::string output : {"[]", "[5]", "{}"}) {
    SCOPED_TRACE(output);
    ParserRun run(OutputType::kStylelint);
    run.paths = {"a.css"};
    try {
      ShowAll<Stylelint>(run, output);
      ADD_FAILURE() << "no exception";
    } catch (const base::ExternalException& e) {
      EXPECT_STREQ(e.what(),
                   "Stylelint is expected to return a JSON array of file "
                   "results");
    }
  }
  const std::string nameless =
      R"([{"warnings": [{"line": 1, "column": 1, "rule": "r", "text": "t"}]}])";
  // No paths are set on this run, so taking the first target as the nameless result's file throws.
  ParserRun run(OutputType::kStylelint);
  EXPECT_THROW(ShowAll<Stylelint>(run, nameless), std::out_of_range);
  // Of several targets, none can be told to be the one.
  run.paths = {"a.css", "b.css"};
  EXPECT_THROW(ShowAll<Stylelint>(run, nameless), BatchFailureException);
}

}  // namespace
}  // namespace torvy::cli::lint
