/*
 * Checks the rubocop and brakeman parsers on reports built as JSON values or short literal
 * strings. Offense and Location build rubocop's entries, RubocopRun and BrakemanRun supply the
 * targets, and RbShowAll sets the captured streams, parses them and renders each diagnostic as one
 * line of text. Expected values are therefore plain strings that hold position, level, name,
 * message and byte ranges together. The tests of bad reports instead pin which exception leaves
 * the parser.
 */
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using testing::ParserRun;

// The diagnostic with its ranges: "file:line:col level name message
// [offset+length]...".
std::string RbShow(const Diagnostic& d) {
  // An empty message leaves a space at the end of the line, which the expected strings have to
  // repeat.
  std::string shown =
      fmt::format("{}:{}:{} {} {} {}", d.file_path.path.string(), d.line,
                  d.column, LevelWord(d.level), d.diagnostic_name, d.message);
  for (const Range& r : d.affected_ranges) {
    shown += fmt::format(" [{}+{}]", r.offset, r.length);
  }
  return shown;
}

// Calls ParseDiagnostics and not Parse, so diagnostics arrive in the parser's own order, not yet
// split by file. Both streams are overwritten on every call, so one run can serve several reports.
template <typename Parser>
std::vector<std::string> RbShowAll(ParserRun& run, const std::string& output,
                                   const std::string& std_err = "") {
  run.result.linter.std_out = output;
  run.result.linter.std_err = std_err;
  std::vector<std::string> shown;
  for (const Diagnostic& d : Parser(run.command).ParseDiagnostics(run.result)) {
    shown.push_back(RbShow(d));
  }
  return shown;
}

// The third line starts at byte 17.
const char kRbSource[] = "def f(a)\n  x = 1\n  return a\nend\n";

// A null argument leaves its field out, which exercises the parser's default. The parameters are
// json and not strings so that tests can also pass values of the wrong type.
json Offense(json severity, json cop, json message, json location) {
  json offense = json::object();
  if (!severity.is_null()) offense["severity"] = severity;
  if (!cop.is_null()) offense["cop_name"] = cop;
  if (!message.is_null()) offense["message"] = message;
  if (!location.is_null()) offense["location"] = location;
  return offense;
}

// The last column is inclusive: column 5 with length 4 ends at 5 + 4 - 1 = 8. The parser works
// from the start and the length alone.
json Location(int line, int column, int length) {
  return {{"start_line", line},
          {"start_column", column},
          {"length", length},
          {"last_line", line},
          {"last_column", column + length - 1}};
}

struct RubocopRun : ParserRun {
  RubocopRun() : ParserRun(OutputType::kRubocop) {
    paths = {"lib/t.rb"};
    // The parser opens the source under the run root to turn columns into byte offsets, so the
    // file has to exist there.
    Write(run_root, "lib/t.rb", kRbSource);
  }
};

TEST(RubocopTest, OffensesBecomeDiagnosticsWithRanges) {
  RubocopRun run;
  const json report = {
      {"metadata", {{"rubocop_version", "1.39.0"}}},
      {"files",
       {{{"path", "lib/t.rb"},
         {"offenses",
          {Offense("convention", "Layout/LineLength",
                   "Layout/LineLength: Line is too long.", Location(3, 5, 4)),
           Offense("refactor", nullptr, "n/a: no cop", nullptr),
           Offense("fancy", "X/Y", "X/Y:no space", Location(1, 1, 3)),
           Offense(nullptr, "Lint/Z", nullptr, Location(0, 1, 1)),
           Offense("Warning", "Lint/UselessAssignment", "Useless.",
                   Location(2, 3, 1))}}},
        {{"offenses", {Offense("error", "E", "dropped", nullptr)}}},
        {{"path", "lib/t.rb"}}}},
      {"summary", {{"offense_count", 5}}}};
  EXPECT_THAT(
      RbShowAll<Rubocop>(run, report.dump()),
      ElementsAre(
          "lib/t.rb:3:5 low Layout/LineLength Line is too long. [21+4]",
          "lib/t.rb:0:0 low n/a no cop",
          "lib/t.rb:1:1 high X/Y X/Y:no space [0+3]",
          // Line 0 has no offset: kept without a range.
          "lib/t.rb:0:1 high Lint/Z ",
          "lib/t.rb:2:3 medium Lint/UselessAssignment Useless. [11+1]"));
}

// Columns and lengths count characters: "é" and the emoji take 2 and 4
// bytes.
TEST(RubocopTest, CharacterColumnsBecomeByteOffsets) {
  RubocopRun run;
  ParserRun::Write(run.run_root, "lib/t.rb",
                   "x = \"\xC3\xA9\xF0\x9F\x98\x80\" ;\n");
  const json report = {{"files",
                        {{{"path", "lib/t.rb"},
                          {"offenses",
                           {Offense("convention", "Style/StringLiterals",
                                    "quotes", Location(1, 5, 4)),
                            Offense("convention", "Layout/SpaceBeforeSemicolon",
                                    "space", Location(1, 9, 1))}}}}}};
  // Column 9 is the space before the semicolon. Eight characters precede it, but the two longer
  // ones make that 12 bytes, so the range starts at 12 and the shown column becomes 13.
  EXPECT_THAT(
      RbShowAll<Rubocop>(run, report.dump()),
      ElementsAre(
          "lib/t.rb:1:5 low Style/StringLiterals quotes [4+8]",
          "lib/t.rb:1:13 low Layout/SpaceBeforeSemicolon space [12+1]"));
}

// An offense of a file that does not exist leaves the others standing.
TEST(RubocopTest, AnOffenseOfAMissingFileKeepsTheOthers) {
  RubocopRun run;
  const json report = {
      {"files",
       {{{"path", "gone.rb"},
         {"offenses", {Offense("warning", "W", "m", Location(1, 1, 1))}}},
        {{"path", "lib/t.rb"},
         {"offenses", {Offense("warning", "V", "n", Location(2, 3, 1))}}}}}};
  // The offense of the missing file moves to "." as a note without a position and names the file
  // in its message. The order of the report is kept.
  EXPECT_THAT(RbShowAll<Rubocop>(run, report.dump()),
              ElementsAre(".:0:0 note W m (reported for gone.rb, which does "
                          "not exist)",
                          "lib/t.rb:2:3 medium V n [11+1]"));
}

TEST(RubocopTest, StandardErrorBecomesTheFirstIssue) {
  const json report = {
      {"files",
       {{{"path", "lib/t.rb"},
         {"offenses", {Offense("warning", "W", "m", nullptr)}}}}}};
  struct Case {
    std::string name;
    std::string output;
    std::string std_err;
    // The text of standard error is expected untrimmed, with its final line feed, and ahead of the
    // report's own offenses. A stack trace with nothing on standard error gives no diagnostics and
    // does not throw.
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing at all", "", "", {}},
      {"only a warning",
       "",
       "Warning: obsolete parameter\n",
       {"lib/t.rb:0:0 high internal Warning: obsolete parameter\n"}},
      {"a report and a warning",
       report.dump(),
       "careful\n",
       {"lib/t.rb:0:0 high internal careful\n", "lib/t.rb:0:0 medium W m"}},
      {"a stack trace instead of the report",
       "/usr/lib/ruby/x.rb:1:in `f': boom (RuntimeError)\n",
       "boom\n",
       {"lib/t.rb:0:0 high internal boom\n"}},
      {"a stack trace alone", "{not json", "", {}},
      {"no files", R"({"summary": {}})", "", {}},
      {"not an object", "[1, 2]", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RubocopRun run;
    EXPECT_EQ(RbShowAll<Rubocop>(run, c.output, c.std_err), c.expected);
  }
}

TEST(RubocopTest, BatchesSplitPerFileAndAbsolutePathsResolve) {
  RubocopRun run;
  run.paths = {"lib/t.rb", "u.rb"};
  ParserRun::Write(run.run_root, "u.rb", "x\n");
  // One path is absolute and must come back relative to the run root; the other file is listed
  // with no offenses.
  const json report = {
      {"files",
       {{{"path", (run.run_root / "u.rb").string()},
         {"offenses", {Offense("warning", "W", "m", Location(1, 1, 1))}}},
        {{"path", "lib/t.rb"}, {"offenses", json::array()}}}}};
  run.result.linter.std_out = report.dump();
  // Parse is used here because the split by file is what the test is about: a target without
  // offenses still gets an entry, with an empty list.
  const LintResultsMap map = Rubocop(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(DiagnosticsOf(map.at(base::RelativePath("lib/t.rb"))),
              ElementsAre());
  const auto& u = DiagnosticsOf(map.at(base::RelativePath("u.rb")));
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(RbShow(u[0]), "u.rb:1:1 medium W m [0+1]");
}

TEST(RubocopTest, BadReportsFail) {
  RubocopRun run;
  // Wraps one offense in an otherwise valid report, so a failure can come only from the offense
  // itself.
  const auto with = [](json offense) {
    return json{{"files", {{{"path", "lib/t.rb"}, {"offenses", {offense}}}}}}
        .dump();
  };
  // A severity that is a number is not converted, and one such field fails the whole report
  // instead of dropping a single offense.
  EXPECT_THROW(RbShowAll<Rubocop>(run, with(Offense(5, "W", "m", nullptr))),
               json::type_error);
  // An offense that is a bare number has no fields to look up, so the first lookup throws.
  EXPECT_THROW(RbShowAll<Rubocop>(run, with(json(7))), json::type_error);
  EXPECT_THROW(
      RbShowAll<Rubocop>(run, with(Offense("warning", "W", "m", "1:1"))),
      json::type_error);
  // A number written as a string is refused, not parsed.
  EXPECT_THROW(RbShowAll<Rubocop>(run, with(Offense("warning", "W", "m",
                                                    {{"start_line", "3"}}))),
               json::type_error);
}

struct BrakemanRun : ParserRun {
  // No file is written, as the brakeman parser reads none; Gemfile serves as the place for
  // warnings without a file.
  BrakemanRun() : ParserRun(OutputType::kBrakeman) { paths = {"Gemfile"}; }
};

TEST(BrakemanTest, WarningsRelativeToTheApplication) {
  BrakemanRun run;
  const json report = {
      {"scan_info", {{"app_path", (run.run_root / "app").string()}}},
      {"warnings",
       {{{"warning_type", "SQL Injection"},
         {"check_name", "SQL"},
         {"message", "Possible SQL injection"},
         {"file", "models/user.rb"},
         {"line", 12},
         {"link", "https://brakemanscanner.org/docs/warning_types/sql"},
         {"confidence", "High"}},
        {{"check_name", "EOLRails"}, {"line", nullptr}},
        json::object()}}};
  run.result.linter.std_out = report.dump();
  const std::vector<Diagnostic> diagnostics =
      Brakeman(run.command).ParseDiagnostics(run.result);
  std::vector<std::string> shown;
  for (const Diagnostic& d : diagnostics) {
    // RbShow leaves the address out, so it is appended to check both a given link and the
    // fallback.
    shown.push_back(RbShow(d) + " " + d.issue_url);
  }
  EXPECT_THAT(
      shown,
      ElementsAre("app/models/user.rb:12:1 medium SQL Possible SQL injection "
                  "https://brakemanscanner.org/docs/warning_types/sql",
                  "Gemfile:1:1 medium EOLRails 'message' not provided by "
                  "brakeman https://brakemanscanner.org",
                  "Gemfile:1:1 medium unspecified 'message' not provided by "
                  "brakeman https://brakemanscanner.org"));
}

TEST(BrakemanTest, ReportsWithoutWarningsAndBadReports) {
  // A report that is no object, or has no "warnings", counts as a run without findings, just like
  // an empty list.
  for (const std::string output :
       {"[]", "{}", R"({"errors": []})", R"({"warnings": []})"}) {
    SCOPED_TRACE(output);
    BrakemanRun run;
    EXPECT_THAT(RbShowAll<Brakeman>(run, output), ElementsAre());
  }
  BrakemanRun run;
  // A file needs the application's directory.
  EXPECT_THROW(RbShowAll<Brakeman>(run, R"({"warnings": [{"file": "a.rb"}]})"),
               json::type_error);
  // "scan_info" is read before the loop, so a wrong type there throws even when there are no
  // warnings.
  EXPECT_THROW(RbShowAll<Brakeman>(run, R"({"scan_info": 3, "warnings": []})"),
               json::type_error);
  EXPECT_THROW(RbShowAll<Brakeman>(run, R"({"warnings": [5]})"),
               json::type_error);
  // Unlike rubocop's parser, this one does not tolerate output that is not JSON.
  EXPECT_THROW(RbShowAll<Brakeman>(run, "not json"), json::parse_error);
  // "{}" was accepted above with one target, so the second target alone causes this failure.
  run.paths = {"a", "b"};
  EXPECT_THROW(RbShowAll<Brakeman>(run, "{}"), base::GslException);
}

}  // namespace
}  // namespace torvy::cli::lint
