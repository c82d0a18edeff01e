/*
 * Feeds sample tool output to the six parsers and compares the findings as one-line strings. Table
 * tests list CfgCase rows: CfgCheck prepares a new ParserRun for each row, CfgParse stores the
 * output in it and runs the parser, and CfgShow renders what comes back. Failure tests go through
 * CfgError and look at the exception's text. Tests about grouping by file or about issue URLs call
 * Parse instead and look the findings up by their repository-relative path.
 */
#include "torvy/cli/lint/linters/config_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ParserRun;

// "file:line:column level code message", with the trigger path when set.
std::string CfgShow(const Diagnostic& d) {
  // A path outside the repository is marked with "OUT ". An empty message still has its separating
  // blank, so expected strings such as "low X  @app/b.haml" contain two in a row.
  std::string shown = fmt::format(
      "{}{}:{}:{} {} {} {}", d.file_path.outside_repository ? "OUT " : "",
      d.file_path.path.string(), d.line, d.column, LevelWord(d.level),
      d.diagnostic_name, d.message);
  if (d.trigger_path) shown += " @" + d.trigger_path->path.string();
  return shown;
}

struct CfgCase {
  std::string name;
  std::string output;
  // CfgShow lines in the order the parser returns them, empty when the output holds no findings.
  std::vector<std::string> expected;
};

// Replaces the run's std_out and leaves its targets and action alone, so one run can be parsed
// repeatedly with different output. The last output stays in the run for a later Parse.
template <typename Parser>
std::vector<std::string> CfgParse(ParserRun& run, const std::string& output) {
  run.result.linter.std_out = output;
  std::vector<std::string> shown;
  for (const Diagnostic& d : Parser(run.command).ParseDiagnostics(run.result)) {
    shown.push_back(CfgShow(d));
  }
  return shown;
}

// A new run per row keeps one row's targets and output from reaching the next. `prepare` has to
// come before the parse, because parsers read the targets from the run.
template <typename Parser>
void CfgCheck(const std::vector<CfgCase>& cases,
              const std::function<void(ParserRun&)>& prepare) {
  for (const CfgCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run;
    prepare(run);
    EXPECT_EQ(CfgParse<Parser>(run, c.output), c.expected);
  }
}

// Runs the parser on `output` and returns the error's text; fails the test
// when there is none.
template <typename Parser>
std::string CfgError(ParserRun& run, const std::string& output) {
  try {
    (void)CfgParse<Parser>(run, output);
  } catch (const std::exception& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure without leaving the function, hence the return below. Callers
  // that compare with "" rely on an empty text meaning that nothing was thrown.
  ADD_FAILURE() << "no error for " << output;
  return "";
}

// A single target, as Actionlint refuses any other number.
void CfgOneTarget(ParserRun& run) { run.paths = {"wf/ci.yml"}; }

// The first row names "other.yml" in "filepath", yet both findings are on wf/ci.yml, because the
// parser does not read that member. The progress text yields nothing, and neither does the empty
// array on the last line.
TEST(ActionlintTest, EveryErrorOfEveryLineIsOnTheTarget) {
  // The lone byte FF is no valid UTF-8 and has to arrive as EF BF BD, the replacement character
  // U+FFFD, rather than failing the line.
  CfgCheck<Actionlint>(
      {{"two errors and progress text",
        "checking wf/ci.yml\n"
        R"([{"message": "bad key", "filepath": "other.yml", "line": 3,)"
        R"( "column": 5, "kind": "syntax-check", "snippet": "x"},)"
        R"( {"message": "unknown", "line": 9, "column": 1, "kind": "expression"}])"
        "\n[]\n",
        {"wf/ci.yml:3:5 high syntax-check bad key",
         "wf/ci.yml:9:1 high expression unknown"}},
       {"bytes that are no UTF-8 in a message",
        "[{\"message\": \"bad \xFF bytes end\", \"line\": 2, \"column\": 1, "
        "\"kind\": \"k\"}]\n",
        {"wf/ci.yml:2:1 high k bad \xEF\xBF\xBD bytes end"}},
       {"no lines", "", {}},
       {"only text", "no problems found\n", {}},
       {"missing members", "[{}]", {"wf/ci.yml:0:0 high na EMPTY-MESSAGE"}},
       {"object line visited member by member",
        R"({"a": {"kind": "k", "message": "m"}})",
        {"wf/ci.yml:0:0 high k m"}}},
      CfgOneTarget);
}

// The first output has a good member "a" before the number "b", which shows that an earlier
// finding does not save the line. In the second a line number is given as a string, and in the
// third the element is no object.
TEST(ActionlintTest, MalformedLinesFail) {
  for (const std::string output : {R"({"a": {"kind": "k"}, "b": 3})",
                                   R"([{"line": "3"}])", R"(["just text"])"}) {
    ParserRun run;
    CfgOneTarget(run);
    EXPECT_THAT(CfgError<Actionlint>(run, output), HasSubstr("type")) << output;
  }
}

// The empty output and "[]" hold nothing that could go wrong, so the error can come only from the
// target check. Matching the text of its condition also shows that the check runs before a finding
// is read.
TEST(JsonLinesToolTest, TwoTargetsFailWhateverTheOutput) {
  for (const std::string output : {"", "[]", R"({"type": "T"})"}) {
    ParserRun run;
    run.paths = {"a.proto", "b.proto"};
    EXPECT_THAT(CfgError<Actionlint>(run, output),
                HasSubstr("result.paths.size() == 1"));
    EXPECT_THAT(CfgError<Buf>(run, output),
                HasSubstr("result.paths.size() == 1"));
  }
}

// The deletion is reported at 12:2 but shown as low at 0:0. An empty object takes the target as
// its path and the two placeholder texts, and a finding with "start_line" alone keeps column 0.
TEST(BufTest, FindingsPerLine) {
  CfgCheck<Buf>(
      {{"findings",
        R"({"path":"api/v1/a.proto","start_line":3,"start_column":1,)"
        R"("end_line":3,"end_column":9,"type":"PACKAGE_VERSION_SUFFIX",)"
        R"("message":"Package name should be suffixed."})"
        "\n"
        R"({"path":"api/v1/b.proto","start_line":12,"start_column":2,)"
        R"("type":"FILE_NO_DELETE","message":"deleted"})"
        "\n",
        {"api/v1/a.proto:3:1 high PACKAGE_VERSION_SUFFIX Package name should "
         "be suffixed.",
         "api/v1/b.proto:0:0 low FILE_NO_DELETE deleted"}},
       {"defaults",
        "{}",
        {"api/v1/a.proto:0:0 high code-missing message-missing"}},
       {"lower-case file_no_delete is an ordinary finding",
        R"({"type": "file_no_delete", "start_line": 2})",
        {"api/v1/a.proto:2:0 high file_no_delete message-missing"}}},
      [](ParserRun& run) { run.paths = {"api/v1/a.proto"}; });
}

// The same run is parsed twice. A path below the run root is shortened to api/x.proto, while one
// elsewhere is flagged as outside and its path becomes ".".
TEST(BufTest, AbsolutePathsAreResolvedAgainstTheRunRoot) {
  ParserRun run;
  run.paths = {"a.proto"};
  const std::string inside = (run.run_root / "api" / "x.proto").string();
  EXPECT_THAT(CfgParse<Buf>(run, R"({"path": ")" + inside + R"("})"),
              ElementsAre("api/x.proto:0:0 high code-missing message-missing"));
  EXPECT_THAT(CfgParse<Buf>(run, R"({"path": "/elsewhere/x.proto"})"),
              ElementsAre("OUT .:0:0 high code-missing message-missing"));
}

// An action below the repository root runs buf in its directory: the
// default and the reported paths name the file once.
TEST(BufTest, ActionBelowTheRootCountsItsDirectoryOnce) {
  ParserRun run;
  run.paths = {"v1/a.proto"};
  // From here on the target v1/a.proto is relative to "api". Both it and the reported v1/b.proto
  // must gain "api/" exactly once.
  run.SetAction("api", "proto");
  EXPECT_THAT(
      CfgParse<Buf>(run, "{}\n{\"path\": \"v1/b.proto\"}"),
      ElementsAre("api/v1/a.proto:0:0 high code-missing message-missing",
                  "api/v1/b.proto:0:0 high code-missing message-missing"));
  // CfgParse left its two lines in the run, so Parse reads them again. The key is the path from
  // the repository root, not the v1/a.proto that the tool was given.
  LintResultsMap map = Buf(run.command).Parse(run.result);
  ASSERT_TRUE(map.contains(base::RelativePath("api/v1/a.proto")));
}

// The table calls FormatIssueUrl directly and needs no targets. The part after it goes through
// Parse, to show that a finding's name ends up in its issue_url.
TEST(BufTest, IssueUrlsNameTheRuleInLowerCase) {
  const struct {
    std::string pattern;
    std::string code;
    std::string url;
  } cases[] = {
      {"https://buf.build/docs/lint/rules#{}", "PACKAGE_VERSION_SUFFIX",
       "https://buf.build/docs/lint/rules#package_version_suffix"},
      {"https://x.test/{}.html", "FIELD_LOWER_SNAKE_CASE",
       "https://x.test/field_lower_snake_case.html"},
      {"https://x.test/rules", "ENUM_ZERO", "https://x.test/rules"},
      {"", "ENUM_ZERO", ""},
  };
  for (const auto& c : cases) {
    ParserRun run;
    run.definition->issue_url_format = c.pattern;
    EXPECT_EQ(Buf(run.command).FormatIssueUrl(c.code), c.url) << c.pattern;
  }
  ParserRun run;
  run.paths = {"a.proto"};
  run.definition->issue_url_format = "https://x.test/{}";
  run.result.linter.std_out = R"({"type": "ENUM_ZERO_VALUE_SUFFIX"})";
  LintResultsMap map = Buf(run.command).Parse(run.result);
  EXPECT_EQ(DiagnosticsOf(map.at(base::RelativePath("a.proto")))[0].issue_url,
            "https://x.test/enum_zero_value_suffix");
  // An unclosed brace is malformed for the formatter. Its error must come out of Parse and not be
  // swallowed while the URL is filled in.
  run.definition->issue_url_format = "https://x.test/{";
  EXPECT_THROW((void)Buf(run.command).Parse(run.result), fmt::format_error);
}

// The array is a shape that Actionlint takes, but a buf line is itself the finding, so value()
// fails on it. The other two give a string for a line number and a number for a path.
TEST(BufTest, MalformedFindingsFail) {
  for (const std::string output :
       {R"([{"type": "T"}])", R"({"start_line": "3"})", R"({"path": 7})"}) {
    ParserRun run;
    run.paths = {"a.proto"};
    EXPECT_THAT(CfgError<Buf>(run, output), HasSubstr("type")) << output;
  }
}

void CfgDockerfile(ParserRun& run) { run.paths = {"Dockerfile"}; }

// "Error" and "STYLE" check that case is ignored, and "elsewhere" that the reported file is not
// used. A null document counts as one without findings.
TEST(HadolintTest, FindingsAreOnTheTarget) {
  CfgCheck<Hadolint>(
      {{"levels",
        R"([{"line": 3, "code": "DL3008", "message": "Pin versions",)"
        R"( "column": 1, "file": "elsewhere", "level": "warning"},)"
        R"( {"line": 1, "code": "DL3006", "message": "Tag", "column": 2,)"
        R"( "level": "Error"},)"
        R"( {"line": 5, "code": "SC2086", "message": "Quote", "column": 7,)"
        R"( "level": "info"},)"
        R"( {"line": 6, "code": "DL4000", "message": "Maintainer",)"
        R"( "column": 1, "level": "STYLE"}])",
        {"Dockerfile:3:1 medium DL3008 Pin versions",
         "Dockerfile:1:2 high DL3006 Tag", "Dockerfile:5:7 low SC2086 Quote",
         "Dockerfile:6:1 low DL4000 Maintainer"}},
       {"none", "[]", {}},
       {"null", "null", {}}},
      CfgDockerfile);
}

// Empty output is an error here, whereas Actionlint accepts it: one whole document is expected,
// and nothing at all does not parse. A missing member is recognised by its key in the error text,
// as with "column".
TEST(HadolintTest, BadReportsFail) {
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"", "parse error"},
      {R"([{"line": 1, "code": "X", "message": "m", "column": 1,)"
       R"( "level": "ignore"}])",
       "Unexpected level:'ignore' reported from linter."},
      {R"([{"line": 1, "code": "X", "message": "m", "level": "error"}])",
       "column"},
      {R"([{"line": "1", "code": "X", "message": "m", "column": 1,)"
       R"( "level": "error"}])",
       "type must be number"},
      {"[3]", "cannot use at()"},
  };
  for (const auto& c : cases) {
    ParserRun run;
    CfgDockerfile(run);
    EXPECT_THAT(CfgError<Hadolint>(run, c.output), HasSubstr(c.error))
        << c.output;
  }
  // "[]" is a valid report with no findings, so the number of targets is the only thing that can
  // fail.
  ParserRun two;
  two.paths = {"Dockerfile", "b/Dockerfile"};
  EXPECT_THAT(CfgError<Hadolint>(two, "[]"),
              HasSubstr("result.paths.size() == 1"));
}

// The tool ran in images/base and was given plain "Dockerfile", so the finding has to be filed
// under the joined path.
TEST(HadolintTest, ActionBelowTheRootCountsItsDirectoryOnce) {
  ParserRun run;
  run.paths = {"Dockerfile"};
  run.SetAction("images/base", "docker");
  run.result.linter.std_out =
      R"([{"line": 2, "code": "DL3007", "message": "latest", "column": 1,)"
      R"( "level": "warning"}])";
  LintResultsMap map = Hadolint(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 1u);
  const std::vector<Diagnostic>& found =
      DiagnosticsOf(map.at(base::RelativePath("images/base/Dockerfile")));
  // Fatal on purpose: found[0] below must not be reached with an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(CfgShow(found[0]),
            "images/base/Dockerfile:2:1 medium DL3007 latest");
}

// "fatal" is no listed severity and comes out high. Its message starts with another linter's name
// than "linter_name" gives, so nothing is cut off.
TEST(HamlLintTest, OffensesPerFile) {
  // The entry without "path" and the bare 5 are skipped, and app/c.haml without "offenses" adds
  // nothing. A list at the top level also has no findings, even though it contains an object with
  // "files".
  CfgCheck<HamlLint>(
      {{"two files",
        R"({"metadata": {}, "files": [)"
        R"({"path": "app/a.haml", "offenses": [)"
        R"({"severity": "warning", "message": "LineLength: Line is too long.",)"
        R"( "location": {"line": 4}, "linter_name": "LineLength"},)"
        R"({"severity": "fatal", "message": "SpaceInsideHashAttributes: x",)"
        R"( "location": {}, "linter_name": "LineLength"},)"
        R"({"message": "m"}]},)"
        R"({"path": "app/b.haml", "offenses": [)"
        R"({"severity": "Convention", "message": "RuboCop: Style",)"
        R"( "linter_name": "RuboCop", "location": {"line": 2}},)"
        R"({"severity": "refactor", "linter_name": "X"},)"
        R"({"severity": "INFO", "linter_name": "Y", "message": "Y:no blank"}]},)"
        R"({"offenses": []}, 5,)"
        R"({"path": "app/c.haml"}]})",
        {"app/a.haml:4:0 medium LineLength Line is too long. @app/a.haml",
         "app/a.haml:0:0 high LineLength SpaceInsideHashAttributes: x "
         "@app/a.haml",
         "app/a.haml:0:0 high n/a m @app/a.haml",
         "app/b.haml:2:0 low RuboCop Style @app/b.haml",
         "app/b.haml:0:0 low X  @app/b.haml",
         "app/b.haml:0:0 low Y Y:no blank @app/b.haml"}},
       {"top level list", R"([{"files": []}])", {}},
       {"no files", R"({"metadata": {}})", {}}},
      [](ParserRun& run) {
        run.paths = {"app/a.haml", "app/b.haml"};
      });
}

// The offense is an empty object, so the expected line shows all the defaults: high, "n/a", no
// message and position 0:0.
TEST(HamlLintTest, AbsolutePathIsResolvedNotRefused) {
  ParserRun run;
  run.paths = {"app/a.haml"};
  const std::string file = (run.run_root / "app" / "a.haml").string();
  EXPECT_THAT(CfgParse<HamlLint>(run, R"({"files": [{"path": ")" + file +
                                          R"(", "offenses": [{}]}]})"),
              ElementsAre("app/a.haml:0:0 high n/a  @app/a.haml"));
}

TEST(HamlLintTest, MalformedOffensesFail) {
  for (const std::string output :
       {R"({"files": [{"path": "a.haml", "offenses": [3]}]})",
        R"({"files": [{"path": "a.haml", "offenses": [{"linter_name": 3}]}]})",
        R"({"files": [{"path": "a.haml", "offenses": [{"location": 3}]}]})",
        R"({"files": [{"path": 3}]})"}) {
    ParserRun run;
    run.paths = {"a.haml"};
    // The wording is left open, since the errors come from different accesses. CfgError returns ""
    // when nothing is thrown, so any text will do.
    EXPECT_NE(CfgError<HamlLint>(run, output), "") << output;
  }
}

TEST(BuildifierTest, WarningsPerFile) {
  CfgCheck<Buildifier>(
      {{"two files",
        R"({"success": false, "files": [)"
        R"({"filename": "pkg/BUILD", "formatted": true, "valid": true,)"
        R"( "warnings": [{"start": {"line": 3, "column": 1}, "end": {},)"
        R"( "category": "load", "actionable": true, "autoFixable": true,)"
        R"( "message": "Loaded symbol is unused.",)"
        R"( "url": "https://example.test/load"}]},)"
        R"({"filename": "lib.bzl", "warnings": [{"start": {"line": 3.0,)"
        R"( "column": 2}, "category": "c", "url": "u", "message": "m"}]},)"
        R"({"filename": "ok/BUILD", "warnings": []}]})",
        {"pkg/BUILD:3:1 high load Loaded symbol is unused. @pkg/BUILD",
         "lib.bzl:3:2 high c m @lib.bzl"}},
       {"no files member", R"({"success": true})", {}},
       {"null", "null", {}},
       {"no filename",
        R"({"files": [{"warnings": [{"start": {"line": 1,)"
        R"( "column": 1}, "category": "c", "url": "u",)"
        R"( "message": "m"}]}]})",
        {".:1:1 high c m @."}}},
      [](ParserRun& run) {
        run.paths = {"pkg/BUILD", "lib.bzl"};
      });
}

// A pattern is configured as well, so the test tells the two sources apart: the URL in the report
// must survive Parse and not be replaced by one built from "load".
TEST(BuildifierTest, TheWarningsUrlIsKept) {
  ParserRun run;
  run.paths = {"BUILD"};
  run.definition->issue_url_format = "https://other.test/{}";
  run.result.linter.std_out =
      R"({"files": [{"filename": "BUILD", "warnings": [{"start": {"line": 1,)"
      R"( "column": 1}, "category": "load", "url": "https://x.test/load",)"
      R"( "message": "m"}]}]})";
  LintResultsMap map = Buildifier(run.command).Parse(run.result);
  EXPECT_EQ(DiagnosticsOf(map.at(base::RelativePath("BUILD")))[0].issue_url,
            "https://x.test/load");
}

TEST(BuildifierTest, MalformedReportsFail) {
  // Has every member the parser reads except "message". Closed as it is, it tests the missing
  // member; with "message": 5 added, it tests the wrong type.
  const std::string warning =
      R"("start": {"line": 1, "column": 1}, "category": "c", "url": "u")";
  for (const std::string& output :
       {std::string("[1]"), std::string(R"({"files": [3]})"),
        std::string(R"({"files": [{"filename": "BUILD"}]})"),
        R"({"files": [{"filename": "BUILD", "warnings": [{)" + warning +
            "}]}]}",
        R"({"files": [{"filename": "BUILD", "warnings": [{)" + warning +
            R"(, "message": 5}]}]})",
        std::string(R"({"files": [{"filename": "BUILD", "warnings": [{"start":)"
                    R"( {"line": "1", "column": 1}, "category": "c", "url":)"
                    R"( "u", "message": "m"}]}]})")}) {
    ParserRun run;
    run.paths = {"BUILD"};
    EXPECT_NE(CfgError<Buildifier>(run, output), "") << output;
  }
}

// The arguments are pasted in without escaping, so they must not hold quotes or backslashes. Start
// is 4:3 and End is 4:9, so a parser that read the wrong end would show column 9.
std::string CfnMatch(const std::string& level, const std::string& file) {
  return R"({"Filename": ")" + file + R"(", "Level": ")" + level +
         R"(", "Location": {"End": {"ColumnNumber": 9, "LineNumber": 4},)"
         R"( "Start": {"ColumnNumber": 3, "LineNumber": 4}, "Path": []},)"
         R"( "Message": "Property is bad", "Rule": {"Id": "E3002",)"
         R"( "Description": "d", "ShortDescription": "s", "Source": "u"}})";
}

// The three spellings "Warning", "error" and "INFO" check that case is ignored. For the path
// outside the repository the trigger path is "." too, because it is copied from the file path.
TEST(CfnlintTest, MatchesWithLevels) {
  CfgCheck<Cfnlint>(
      {{"levels",
        "[" + CfnMatch("Warning", "stack/a.yaml") + "," +
            CfnMatch("error", "b.json") + "," + CfnMatch("INFO", "b.json") +
            "]",
        {"stack/a.yaml:4:3 medium E3002 Property is bad @stack/a.yaml",
         "b.json:4:3 high E3002 Property is bad @b.json",
         "b.json:4:3 low E3002 Property is bad @b.json"}},
       {"none", "[]", {}},
       // Resolved like any other name: outside the repository, it is
       // dropped with its result instead of failing the run.
       {"outside",
        "[" + CfnMatch("error", "../x.yaml") + "]",
        {"OUT .:4:3 high E3002 Property is bad @."}}},
      [](ParserRun& run) {
        run.paths = {"stack/a.yaml", "b.json"};
      });
}

// The second match has a valid level and file name, so parsing gets as far as "Rule" and the error
// names that key. The first expects the lowered word, not the spelling in the report.
TEST(CfnlintTest, BadMatchesFail) {
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"[" + CfnMatch("Informational", "a.yaml") + "]",
       "Unknown level type informational"},
      {R"([{"Level": "error", "Filename": "a.yaml"}])", "Rule"},
      {"[3]", "cannot use at()"},
  };
  for (const auto& c : cases) {
    ParserRun run;
    run.paths = {"a.yaml"};
    EXPECT_THAT(CfgError<Cfnlint>(run, c.output), HasSubstr(c.error))
        << c.output;
  }
}

// Several targets are split by the file each match names.
TEST(CfnlintTest, ResultsSplitPerTarget) {
  ParserRun run;
  run.paths = {"a.yaml", "b.yaml"};
  // One match names its file relative to the run and the other by absolute path. Both must be
  // filed under repository-relative keys.
  const std::string absolute = (run.run_root / "b.yaml").string();
  run.result.linter.std_out = "[" + CfnMatch("error", "a.yaml") + "," +
                              CfnMatch("warning", absolute) + "]";
  LintResultsMap map = Cfnlint(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(DiagnosticsOf(map.at(base::RelativePath("a.yaml"))),
              ::testing::SizeIs(1));
  const std::vector<Diagnostic>& b =
      DiagnosticsOf(map.at(base::RelativePath("b.yaml")));
  ASSERT_EQ(b.size(), 1u);
  // Only the match for b.yaml is a warning, so medium proves that the findings were not swapped
  // between the files.
  EXPECT_EQ(b[0].level, Level::kMedium);
}

}  // namespace
}  // namespace torvy::cli::lint
