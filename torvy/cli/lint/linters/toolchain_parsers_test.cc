/*
 * Feeds canned tool output to the parsers for golangci-lint, clippy and terraform validate and
 * compares what comes back, diagnostic by diagnostic or by error text. Each section has a fixture
 * derived from ParserRun that sets the linted path, plus small builders for the tool's JSON where
 * it is bulky. Tables of cases then go through TcParse, which flattens diagnostics to strings, or
 * TcError, which demands an exception. Tests that look at URLs, ranges or fixes call Parse
 * directly and must first set both the output text and read_output_from.
 */
#include "torvy/cli/lint/linters/toolchain_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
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
using ::testing::HasSubstr;
using testing::ParserRun;

// Renders one diagnostic as a line of text, so that a whole result compares with a vector of
// strings. No expected string below starts with "OUT ", so a diagnostic placed outside the
// repository fails its test even when the path text matches.
std::string TcShow(const Diagnostic& d) {
  return fmt::format("{}{}:{}:{} {} {} {}",
                     d.file_path.outside_repository ? "OUT " : "",
                     d.file_path.path.string(), d.line, d.column,
                     LevelWord(d.level), d.diagnostic_name, d.message);
}

// The diagnostics of the single result under `key`, shown.
template <typename Parser>
std::vector<std::string> TcParse(ParserRun& run, const std::string& output,
                                 const std::string& key) {
  // The run is changed through the reference and stays that way, so a test can call Parse again on
  // the same run after replacing only std_out.
  run.result.read_output_from = ReadOutputFrom::kStdout;
  run.result.linter.std_out = output;
  LintResultsMap map = Parser(run.command).Parse(run.result);
  // Parsers answer with one entry even when they find nothing, which is why cases expecting an
  // empty list pass here too. It is EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  EXPECT_EQ(map.size(), 1u);
  std::vector<std::string> shown;
  for (const Diagnostic& d : DiagnosticsOf(map.at(base::RelativePath(key)))) {
    shown.push_back(TcShow(d));
  }
  return shown;
}

// Returns the text of the exception that Parse must throw. Parsing without an exception is itself
// a test failure, so callers that only need some error can compare with an empty substring.
template <typename Parser>
std::string TcError(ParserRun& run, const std::string& output) {
  run.result.read_output_from = ReadOutputFrom::kStdout;
  run.result.linter.std_out = output;
  try {
    (void)Parser(run.command).Parse(run.result);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Needed because the empty string returned below would satisfy HasSubstr(""), and a parser that
  // wrongly accepts the output would go unnoticed.
  ADD_FAILURE() << "no error for " << output;
  return "";
}

// ---- golangci-lint ----

json GoIssue(const std::string& severity, int line, json replacement = nullptr,
             json source = json::array()) {
  // Filename is relative to the directory the tool ran in, here the run root. Tests that need
  // another path or a malformed field overwrite it in the returned object.
  json issue = {{"FromLinter", "errcheck"},
                {"Text", "Error return value is not checked"},
                {"Severity", severity},
                {"SourceLines", std::move(source)},
                {"Pos",
                 {{"Filename", "cmd/main.go"},
                  {"Offset", 10},
                  {"Line", line},
                  {"Column", 2}}},
                {"ExpectNoLint", false}};
  // A null argument leaves the key out of the issue entirely, so the default builds an issue
  // without any Replacement.
  if (!replacement.is_null()) issue["Replacement"] = std::move(replacement);
  return issue;
}

struct GoRun : ParserRun {
  GoRun() : ParserRun(OutputType::kGolangciLint) {
    paths = {"cmd/main.go"};
    definition->issue_url_format = "https://golangci.test/{}";
    // Fix offsets are computed from this text, so changing it shifts the numbers in the
    // replacement test. Its six lines start at bytes 0, 13, 14, 28, 33 and 45, and the file ends
    // at byte 47.
    Write(run_root, "cmd/main.go",
          "package main\n\nfunc main() {\n\tf()\n\tg() // old\n}\n");
  }
};

TEST(GolangCiLintTest, IssuesAndTheReport) {
  // Severity is matched without regard to case, an empty one counts as high, and issues keep the
  // order of the report. An error in the Report block becomes a diagnostic at 0:0 of the linted
  // file, while its warnings produce none.
  const struct {
    std::string name;
    json report;
    std::vector<std::string> expected;
  } cases[] = {
      {"severities",
       {{"Issues",
         {GoIssue("", 4), GoIssue("Warning", 5), GoIssue("INFO", 5),
          GoIssue("error", 3)}}},
       {"cmd/main.go:4:2 high errcheck Error return value is not checked",
        "cmd/main.go:5:2 medium errcheck Error return value is not checked",
        "cmd/main.go:5:2 low errcheck Error return value is not checked",
        "cmd/main.go:3:2 high errcheck Error return value is not checked"}},
      {"no issues", json::parse(R"({"Issues": null})"), {}},
      {"report error",
       json::parse(R"({"Report": {"Warnings": [{"Tag": "runner", "Text": "one"},
                                               {"Text": "two"}],
                                  "Error": "can't load packages"}})"),
       {"cmd/main.go:0:0 high error can't load packages"}},
      {"report warnings only",
       json::parse(R"({"Issues": [], "Report": {"Warnings": [{"Text": "w"}],
                                                "Linters": []}})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoRun run;
    EXPECT_EQ(TcParse<GolangCiLint>(run, c.report.dump(), "cmd/main.go"),
              c.expected);
  }
}

TEST(GolangCiLintTest, IssueUrlAndPathsRelativeToTheRunDirectory) {
  // With "cmd" as the run directory, the linted path "main.go" has to come back as "cmd/main.go".
  // The file name "./sub/../main.go" normalizes to the same path, while "../../elsewhere.go"
  // climbs above the run root.
  GoRun run;
  run.paths = {"main.go"};
  run.SetAction("cmd", "go");
  json issue = GoIssue("error", 4);
  issue["Pos"]["Filename"] = "./sub/../main.go";
  json outside = GoIssue("error", 1);
  outside["Pos"]["Filename"] = "../../elsewhere.go";
  json report = {{"Issues", {issue, outside}}};
  EXPECT_THAT(
      TcParse<GolangCiLint>(run, report.dump(), "cmd/main.go"),
      ElementsAre("cmd/main.go:4:2 high errcheck Error return value is not "
                  "checked"));  // the outside one is dropped
  // Only the output changes here; TcParse has already switched this run to read standard output.
  // The URL is the format from GoRun with the linter's name, errcheck, filled in.
  run.result.linter.std_out = json{{"Issues", {issue}}}.dump();
  LintResultsMap map = GolangCiLint(run.command).Parse(run.result);
  EXPECT_EQ(
      DiagnosticsOf(map.at(base::RelativePath("cmd/main.go")))[0].issue_url,
      "https://golangci.test/errcheck");
}

TEST(GolangCiLintTest, ReplacementsReplaceWholeLines) {
  const struct {
    std::string name;
    json issue;
    uint64_t offset, length;
    std::string text;
    size_t fixes;
  } cases[] = {
      // Line 4 starts at byte 28; "\tf()" and "\tg() // old" are 4 and 11
      // bytes, each with its line feed.
      {"two lines by one",
       GoIssue("error", 4, {{"NewLines", {"\tfix()"}}},
               {"\tf()", "\tg() // old"}),
       28, 17, "\tfix()\n", 1},
      {"deletion", GoIssue("error", 5, {{"Inline", nullptr}}, {"\tg() // old"}),
       33, 12, "", 1},
      {"null replacement", GoIssue("error", 5, nullptr, {"x"}), 0, 0, "", 0},
      {"end of the file", GoIssue("error", 7, {{"NewLines", {"// end"}}}), 47,
       0, "// end\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoRun run;
    run.result.linter.std_out = json{{"Issues", {c.issue}}}.dump();
    run.result.read_output_from = ReadOutputFrom::kStdout;
    LintResultsMap map = GolangCiLint(run.command).Parse(run.result);
    const Diagnostic& d =
        DiagnosticsOf(map.at(base::RelativePath("cmd/main.go"))).at(0);
    ASSERT_EQ(d.autofix_options.size(), c.fixes);
    // The offset, length and text of a case without a fix are fillers, and there is no replacement
    // to compare them with.
    if (c.fixes == 0) continue;
    ASSERT_EQ(d.autofix_options[0].replacements.size(), 1u);
    const Replacement& r = d.autofix_options[0].replacements[0];
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.replacement_text, c.text);
    EXPECT_EQ(r.file_path.path.string(), "cmd/main.go");
  }
}

TEST(GolangCiLintTest, BadReportsFail) {
  json wrong_type = GoIssue("error", 1);
  wrong_type["Pos"]["Line"] = "1";
  json missing = GoIssue("error", 1);
  missing.erase("FromLinter");
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"", "parse error"},
      {"[]", "cannot use value()"},
      {json{{"Issues", {missing}}}.dump(), "FromLinter"},
      {json{{"Issues", {wrong_type}}}.dump(), "type must be number"},
      {json{{"Issues", {GoIssue("error", 9, {{"NewLines", {"x"}}})}}}.dump(),
       ""},  // beyond the end of the file
      {json{{"Issues", {GoIssue("error", 0, {{"NewLines", {"x"}}})}}}.dump(),
       ""},
      {json{{"Issues", {GoIssue("error", 1, "text")}}}.dump(),
       "cannot use value()"},
      {R"({"Report": {"Warnings": [{"Tag": "x"}]}})", "Text"},
  };
  for (const auto& c : cases) {
    GoRun run;
    EXPECT_THAT(TcError<GolangCiLint>(run, c.output), HasSubstr(c.error))
        << c.output;
  }
  // The parser files its result under the single linted path, so two paths are refused before an
  // otherwise harmless "{}" can count as a clean run.
  GoRun two;
  two.paths = {"a.go", "b.go"};
  EXPECT_THAT(TcError<GolangCiLint>(two, "{}"),
              HasSubstr("result.paths.size() == 1"));
}

TEST(GolangCiLintTest, AFixOnAFileThatIsGoneIsDiscarded) {
  GoRun run;
  std::filesystem::remove(run.run_root.path() / "cmd/main.go");
  run.result.read_output_from = ReadOutputFrom::kStdout;
  run.result.linter.std_out =
      json{{"Issues", {GoIssue("error", 1, {{"NewLines", {"x"}}})}}}.dump();
  EXPECT_THROW((void)GolangCiLint(run.command).Parse(run.result), DiscardError);
}

// ---- clippy ----

// A span of src/lib.rs.
json RustSpan(int start, int end, const std::string& file = "src/lib.rs") {
  // The line and column are fixed at 2:5, which is why most expected strings below contain ":2:5".
  // The byte range need not fit the file: the tests use ranges beyond the 14 bytes of lib.rs, and
  // a src/other.rs that no test creates.
  return {{"file_name", file},
          {"byte_start", start},
          {"byte_end", end},
          {"line_start", 2},
          {"line_end", 2},
          {"column_start", 5},
          {"column_end", 9},
          {"is_primary", true},
          {"label", nullptr},
          {"suggested_replacement", nullptr},
          {"suggestion_applicability", nullptr}};
}

// Builds one line of cargo's JSON stream. A null code stays null, as for a message with no lint or
// error number; otherwise the name is wrapped in an object. The spans are passed through
// unchecked, so tests can hand in null, an object or a string.
json RustMessage(const std::string& level, json code, json spans,
                 json children = json::array()) {
  return {{"reason", "compiler-message"},
          {"package_id", "demo 0.1.0"},
          {"message",
           {{"message", "a finding"},
            {"code", code.is_null()
                         ? json(nullptr)
                         : json{{"code", code}, {"explanation", nullptr}}},
            {"level", level},
            {"spans", std::move(spans)},
            {"children", std::move(children)},
            {"rendered", "warning: ..."}}}};
}

// Builds a child message whose span carries replacement text. The file is a parameter of its own
// because a suggestion may edit a different file from the one the message is about.
json RustSuggestion(int start, int end, const std::string& text,
                    const std::string& applicability,
                    const std::string& file = "src/lib.rs") {
  json span = RustSpan(start, end, file);
  span["suggested_replacement"] = text;
  span["suggestion_applicability"] = applicability;
  return {{"message", "try"},
          {"level", "help"},
          {"spans", {span}},
          {"children", json::array()}};
}

// The clippy output is read line by line, so each message has to be dumped without indentation and
// closed by a line feed.
std::string RustLines(const std::vector<json>& lines) {
  std::string text;
  for (const json& line : lines) text += line.dump() + "\n";
  return text;
}

// A crate "demo" below the run root, keyed by its directory.
struct RustRun : ParserRun {
  RustRun() : ParserRun(OutputType::kClippy) {
    paths = {"demo"};
    definition->issue_url_format = "https://clippy.test/#{}";
    // File names in the messages are resolved against the directory holding Cargo.lock. With the
    // lock in demo, "src/lib.rs" comes out as "demo/src/lib.rs".
    Write(run_root, "demo/Cargo.lock", "version = 3\n");
    Write(run_root, "demo/src/lib.rs", "pub fn f() {}\n");
    result.linter.invocation.run_from = (run_root / "demo").string();
  }
};

TEST(ClippyTest, MessagesBecomeDiagnostics) {
  const std::string finished =
      R"({"reason": "build-finished", "success": true})";
  // Lines that are not compiler messages are skipped. The "clippy::" prefix is dropped from names,
  // but "a::b::c" stays whole, and a missing code becomes "compiler". eq_op is high although its
  // level is "warning", so the lint name can outrank the level. A note without spans is dropped
  // quietly, whereas BadOutputFails shows that a note with a span is an error: spans are looked at
  // before the level.
  const struct {
    std::string name;
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing but other lines",
       "   Compiling demo\n" + json{{"reason", "compiler-artifact"}}.dump() +
           "\n" + finished,
       {}},
      {"levels and codes",
       RustLines({RustMessage("warning", "clippy::needless_return",
                              {RustSpan(10, 20)}),
                  RustMessage("warning", "clippy::eq_op", {RustSpan(10, 20)}),
                  RustMessage("Error", nullptr, {RustSpan(1, 2)}),
                  RustMessage("deny", "E0308", {RustSpan(1, 2)}),
                  RustMessage("allow", "a::b::c", {RustSpan(1, 2)})}),
       {"demo/src/lib.rs:2:5 medium needless_return a finding",
        "demo/src/lib.rs:2:5 high eq_op a finding",
        "demo/src/lib.rs:2:5 high compiler a finding",
        "demo/src/lib.rs:2:5 high E0308 a finding",
        "demo/src/lib.rs:2:5 low a::b::c a finding"}},
      {"without spans or outside the tree",
       RustLines({RustMessage("note", nullptr, json::array()),
                  RustMessage("warning", "unused", json::object()),
                  RustMessage("warning", "unused", nullptr),
                  RustMessage("warning", "unused",
                              {RustSpan(1, 2, "/usr/lib/rustlib/src/x.rs")}),
                  RustMessage("warning", "unused",
                              {RustSpan(1, 2, "../../../x.rs")})}),
       {}},
      {"missing start position",
       [] {
         // Only the start line and column are erased, and both fall back to 1. The file name has
         // to stay, since a span without one is an error.
         json m = RustMessage("warning", "x", {RustSpan(1, 2)});
         m["message"]["spans"][0].erase("line_start");
         m["message"]["spans"][0].erase("column_start");
         return m.dump();
       }(),
       {"demo/src/lib.rs:1:1 medium x a finding"}},
      {"message block missing", R"({"reason": "compiler-message"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RustRun run;
    EXPECT_EQ(TcParse<Clippy>(run, c.output, "demo"), c.expected);
  }
}

TEST(ClippyTest, SpansAndMachineApplicableSuggestions) {
  RustRun run;
  // Two spans of the message become two affected ranges, and lengths come from end minus start: 10
  // to 20 gives 10, and 100 to 104 gives 4. Of the three children only the one marked
  // MachineApplicable turns into a fix; "MaybeIncorrect" and the child without spans add nothing.
  const json message = RustMessage(
      "warning", "clippy::needless_return",
      {RustSpan(10, 20), RustSpan(3, 4, "src/other.rs")},
      {RustSuggestion(100, 104, "x", "MachineApplicable", "src/other.rs"),
       RustSuggestion(1, 2, "y", "MaybeIncorrect"),
       {{"message", "note"}, {"spans", json::array()}}});
  run.result.read_output_from = ReadOutputFrom::kStdout;
  run.result.linter.std_out = message.dump();
  LintResultsMap map = Clippy(run.command).Parse(run.result);
  const Diagnostic& d = DiagnosticsOf(map.at(base::RelativePath("demo"))).at(0);
  EXPECT_EQ(d.issue_url, "https://clippy.test/#needless_return");
  ASSERT_EQ(d.affected_ranges.size(), 2u);
  EXPECT_EQ(d.affected_ranges[0].file_path.path.string(), "demo/src/lib.rs");
  EXPECT_EQ(d.affected_ranges[0].offset, 10u);
  EXPECT_EQ(d.affected_ranges[0].length, 10u);
  EXPECT_EQ(d.affected_ranges[1].file_path.path.string(), "demo/src/other.rs");
  ASSERT_EQ(d.autofix_options.size(), 1u);
  ASSERT_EQ(d.autofix_options[0].replacements.size(), 1u);
  const Replacement& r = d.autofix_options[0].replacements[0];
  // The suggestion's own file, not the message's.
  EXPECT_EQ(r.file_path.path.string(), "demo/src/other.rs");
  EXPECT_EQ(r.offset, 100u);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.replacement_text, "x");
}

// Exit code 101 alone cannot be told from a run that never got as far as linting, so without any
// diagnostic it is reported as a failure. The same code together with a compile error is an
// ordinary result.
TEST(ClippyTest, ExitCode101NeedsADiagnostic) {
  RustRun run;
  run.result.linter.exit_code = 101;
  EXPECT_EQ(TcError<Clippy>(run, "error: could not find `Cargo.toml`\n"),
            "clippy exited with exit_code=101");
  RustRun found;
  found.result.linter.exit_code = 101;
  EXPECT_THAT(TcParse<Clippy>(
                  found, RustMessage("error", "E0425", {RustSpan(1, 2)}).dump(),
                  "demo"),
              ::testing::SizeIs(1));
}

TEST(ClippyTest, CargoLockIsSearchedUpwardsToTheRunRoot) {
  RustRun nested;
  // This directory has no lock of its own, so the search climbs from demo/crates/inner to demo.
  // The result is still keyed by the linted path and not by the place of the lock.
  nested.paths = {"demo/crates/inner"};
  ParserRun::Write(nested.run_root, "demo/crates/inner/src/lib.rs", "\n");
  // The workspace's lock names files relative to the workspace.
  EXPECT_THAT(
      TcParse<Clippy>(nested,
                      RustMessage("warning", "x",
                                  {RustSpan(0, 1, "crates/inner/src/lib.rs")})
                          .dump(),
                      "demo/crates/inner"),
      ElementsAre("demo/crates/inner/src/lib.rs:2:5 medium x a finding"));

  for (const std::string output : {"", "{\"reason\": \"x\"}"}) {
    ParserRun run(OutputType::kClippy);
    run.paths = {"demo"};
    // This lock lies under the workspace root instead of the run root, and finding it would be
    // wrong. The error is expected for empty output as well, so the lock is required even when
    // there is nothing to resolve.
    ParserRun::Write(run.workspace_root, "demo/Cargo.lock", "");
    EXPECT_EQ(TcError<Clippy>(run, output),
              fmt::format("Unable to find Cargo.lock for demo in any parent "
                          "directory of {}",
                          (run.run_root / "demo").string()));
  }
}

// One bad line fails the whole parse, even after a good one. An empty file_name counts as missing,
// and a span from 5 to 2 is refused instead of giving a negative length.
TEST(ClippyTest, BadOutputFails) {
  const std::string good =
      RustMessage("warning", "x", {RustSpan(1, 2)}).dump() + "\n";
  json no_file = RustMessage("warning", "x", {RustSpan(1, 2)});
  no_file["message"]["spans"][0]["file_name"] = "";
  json backwards = RustMessage("warning", "x", {RustSpan(5, 2)});
  json bad_replacement =
      RustMessage("warning", "x", {RustSpan(1, 2)},
                  {RustSuggestion(1, 2, "y", "MachineApplicable")});
  // The builder takes only strings, so the wrong type is put in afterwards. The suggestion is
  // MachineApplicable, which makes the parser read the replacement text.
  bad_replacement["message"]["children"][0]["spans"][0]
                 ["suggested_replacement"] = 5;
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {good + "[1]", "Unable to parse issue as provided by tool [1]"},
      {good + R"({"reason": "build-finished"})",
       "Clippy did not report success/failure of compilation"},
      {RustMessage("note", "x", {RustSpan(1, 2)}).dump(),
       "Unexpected severity:'note' reported from linter."},
      {no_file.dump(), "Malformed span value. Missing file_name"},
      {RustMessage("warning", "x", "spans").dump(), "type"},
      {backwards.dump(), "span ends before it starts"},
      {bad_replacement.dump(), "type must be string"},
  };
  for (const auto& c : cases) {
    RustRun run;
    EXPECT_THAT(TcError<Clippy>(run, c.output), HasSubstr(c.error)) << c.output;
  }
}

// ---- terraform validate ----

struct TfRun : ParserRun {
  // No files are written, so these tests also show that the parser gets by without reading the
  // sources named in the report.
  TfRun() : ParserRun(OutputType::kTerraformValidate) { paths = {"infra"}; }
};

TEST(TerraformValidateTest, DiagnosticsOfTheReport) {
  const json located = {{"severity", "warning"},
                        {"summary", "Deprecated attribute"},
                        {"detail", "Use x instead."},
                        {"range",
                         {{"filename", "infra/main.tf"},
                          {"start", {{"line", 3}, {"column", 5}, {"byte", 40}}},
                          {"end", {{"line", 3}, {"column", 9}}}}}};
  // Missing fields get defaults: severity becomes high, the position 0:0, and the texts
  // "summary-missing" and "detail-missing". An entry without a range is placed at ".", but one
  // with an empty range at the linted path, "infra". Version 1.7 passes although 1.0 is the
  // highest named in the error, as does 0.9.
  const struct {
    std::string name;
    json report;
    std::vector<std::string> expected;
  } cases[] = {
      {"located and bare",
       {{"format_version", "1.0"},
        {"valid", false},
        {"diagnostics",
         {located,
          {{"severity", "error"}},
          {{"range", {{"filename", "infra/b.tf"}}}, {"summary", "s"}},
          {{"range", json::object()}}}}},
       {"infra/main.tf:3:5 medium Deprecated attribute Use x instead.",
        ".:0:0 high summary-missing detail-missing",
        "infra/b.tf:0:0 high s detail-missing",
        "infra:0:0 high summary-missing detail-missing"}},
      {"empty",
       {{"format_version", "1.7"}, {"diagnostics", json::array()}},
       {}},
      {"null", {{"format_version", "0.9"}, {"diagnostics", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TfRun run;
    EXPECT_EQ(TcParse<TerraformValidate>(run, c.report.dump(), "infra"),
              c.expected);
  }
  // An absolute file name below the run root must come out relative to it, like the relative names
  // above.
  TfRun absolute;
  const json report = {
      {"format_version", "1.0"},
      {"diagnostics",
       {{{"range",
          {{"filename", (absolute.run_root / "infra/c.tf").string()}}}}}}};
  EXPECT_THAT(
      TcParse<TerraformValidate>(absolute, report.dump(), "infra"),
      ElementsAre("infra/c.tf:0:0 high summary-missing detail-missing"));
}

TEST(TerraformValidateTest, FormatVersionsAndBadReports) {
  // The version is a json value and not a string, so that a case can pass the number 1.0 and check
  // that it is refused for its type.
  const auto with_version = [](const json& version) {
    return json{{"format_version", version}, {"diagnostics", json::array()}}
        .dump();
  };
  const auto with_entry = [](const json& entry) {
    return json{{"format_version", "1.0"},
                {"diagnostics", json::array({entry})}}
        .dump();
  };
  // A version must be exactly two numbers around a dot, with no prefix, no trailing space and no
  // number too large to hold. Unlike the other two parsers, this one takes severities
  // case-sensitively, so "Error" is refused. A diagnostics key that is null is accepted above, but
  // leaving it out is an error.
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {with_version("2.0"),
       "Torvy does not understand format version 2.0; the highest we "
       "understand is 1.0"},
      {with_version("1"), "Invalid format version: '1'"},
      {with_version("v1.0"), "Invalid format version: 'v1.0'"},
      {with_version("1.0 "), "Invalid format version: '1.0 '"},
      {with_version("99999999999999999999.0"), "Invalid format version"},
      {with_version(1.0), "type must be string"},
      {R"({"diagnostics": []})", "format_version"},
      {R"({"format_version": "1.0"})", "diagnostics"},
      {"[]", "cannot use at()"},
      {with_entry({{"severity", "Error"}}),
       "Unexpected severity:'Error' reported from linter."},
      {with_entry(3), "cannot use value()"},
      {with_entry({{"range", 3}}), "cannot use value()"},
      {with_entry({{"range", {{"start", 3}}}}), "cannot use value()"},
  };
  for (const auto& c : cases) {
    TfRun run;
    EXPECT_THAT(TcError<TerraformValidate>(run, c.output), HasSubstr(c.error))
        << c.output;
  }
}

}  // namespace
}  // namespace torvy::cli::lint
