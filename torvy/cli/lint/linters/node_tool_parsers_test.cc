/*
 * Feeds sample reports to the ESLint and markdownlint parsers and compares the diagnostics with
 * expected text, one line for each. A run fixture sets up a temporary tree, puts the report into
 * the stream its parser reads (standard output for ESLint, standard error for markdownlint) and
 * turns the diagnostics into strings. No tool is started. A relative path in a report starts at
 * the action's directory, while the expected paths start at the run's root. Broken reports must
 * end in an exception, and a failed ESLint exit must carry advice on installing dependencies when
 * its error text points to them.
 */
#include "torvy/cli/lint/linters/node_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using testing::ParserRun;

// The trigger path is shown when `with_trigger`: the per-file results do
// not keep it.
std::string NodeShow(const Diagnostic& d, bool with_trigger = true) {
  // An empty rule name leaves two spaces before the bracket, as in "web/a.js:0:0 high  [fatal]".
  // The expected strings below rely on that gap.
  std::string shown =
      fmt::format("{}:{}:{} {} {} [{}]", d.file_path.path.string(), d.line,
                  d.column, LevelWord(d.level), d.diagnostic_name, d.message);
  if (with_trigger) {
    shown += fmt::format(
        " trigger={}", d.trigger_path ? d.trigger_path->path.string() : "none");
  }
  // Offsets and lengths are in bytes of the file: "fix web/a.js@4+3=';'" replaces bytes 4 to 6. A
  // diagnostic without fixes adds nothing here.
  for (const Autofix& fix : d.autofix_options) {
    for (const Replacement& r : fix.replacements) {
      shown += fmt::format(" fix {}@{}+{}='{}'", r.file_path.path.string(),
                           r.offset, r.length, r.replacement_text);
    }
  }
  return shown;
}

json EslintMessage(const std::string& text, int severity,
                   json extra = json::object()) {
  json m = {{"message", text},
            {"severity", severity},
            {"ruleId", "semi"},
            {"line", 2},
            {"column", 3}};
  // Keys in `extra` win over the defaults: {"ruleId", nullptr} turns "semi" into null, while the
  // line and the column stay.
  m.update(extra);
  return m;
}

// A run whose action sits in "web", so "a.js" in a report must come out as "web/a.js". Both files
// exist with known bytes, since fix ranges are checked against their text.
struct EslintRun : ParserRun {
  EslintRun() : ParserRun(OutputType::kEslint) {
    // Set before SetAction, which copies `paths` into the action.
    paths = {"a.js"};
    SetAction("web", "group");
    // "é" is two bytes at offsets 8 and 9.
    Write(run_root, "web/a.js", "let a=1\n\xc3\xa9=2\n");
    // Eight ASCII bytes: the range 0 to 8 covers the whole file and 0 to 99 ends beyond it.
    Write(run_root, "web/b.js", "let b=2\n");
  }
  // Calls ParseDiagnostics rather than Parse, so the diagnostics are seen in report order, before
  // they are split per file, and still have their trigger path.
  std::vector<std::string> Shown(const json& report) {
    result.linter.std_out = report.dump();
    std::vector<std::string> shown;
    for (const Diagnostic& d : EslintLinter(command).ParseDiagnostics(result)) {
      shown.push_back(NodeShow(d));
    }
    return shown;
  }
};

// In a.js "é" is unit 8 but bytes 8 and 9, so later offsets are one higher in bytes: the range 9
// to 10 becomes offset 10, length 1, and 7 to 9, which takes in "é", becomes offset 7, length 3. A
// range that is inverted or ends beyond the file loses its fix, but the diagnostic stays.
TEST(EslintTest, MessagesBecomeDiagnostics) {
  struct Case {
    std::string name;
    json report;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", json::array(), {}},
      {"no messages", {{{"filePath", "a.js"}}}, {}},
      {"levels, null rule and missing position",
       {{{"filePath", "a.js"},
         {"messages",
          {EslintMessage("warn", 1),
           EslintMessage("err", 2, {{"ruleId", nullptr}}),
           json{{"message", "fatal"}, {"severity", 2}, {"fatal", true}}}}}},
       {"web/a.js:2:3 medium semi [warn] trigger=web/a.js",
        "web/a.js:2:3 high  [err] trigger=web/a.js",
        "web/a.js:0:0 high  [fatal] trigger=web/a.js"}},
      {"ignore notices",
       {{{"filePath", "a.js"},
         {"messages",
          {EslintMessage("File ignored because of a matching ignore pattern. "
                         "Use \"--no-ignore\" to override.",
                         1),
           EslintMessage("File ignored by default.", 1)}}}},
       {}},
      {"relative and absolute paths",
       {{{"filePath", "b.js"}, {"messages", {EslintMessage("m", 2)}}},
        {{"filePath", "PLACEHOLDER"}, {"messages", {EslintMessage("m", 2)}}}},
       {"web/b.js:2:3 high semi [m] trigger=web/b.js",
        "web/a.js:2:3 high semi [m] trigger=web/a.js"}},
      // Ranges index UTF-16 units: "é" is one of them.
      {"fixes before, over and after a non-ASCII character",
       {{{"filePath", "a.js"},
         {"messages",
          {EslintMessage("before", 2,
                         {{"fix", {{"range", {4, 7}}, {"text", ";"}}}}),
           EslintMessage("reaching", 2,
                         {{"fix", {{"range", {7, 9}}, {"text", "x"}}}}),
           EslintMessage("after", 2,
                         {{"fix", {{"range", {9, 10}}, {"text", ":"}}}}),
           EslintMessage("inverted", 2,
                         {{"fix", {{"range", {5, 4}}, {"text", "x"}}}}),
           EslintMessage("insert", 2,
                         {{"fix", {{"range", {0, 0}}, {"text", "// "}}}})}}},
        {{"filePath", "b.js"},
         {"messages",
          {EslintMessage("whole", 2,
                         {{"fix", {{"range", {0, 8}}, {"text", ""}}}}),
           EslintMessage("beyond", 2,
                         {{"fix", {{"range", {0, 99}}, {"text", ""}}}})}}}},
       {"web/a.js:2:3 high semi [before] trigger=web/a.js fix web/a.js@4+3=';'",
        "web/a.js:2:3 high semi [reaching] trigger=web/a.js fix "
        "web/a.js@7+3='x'",
        "web/a.js:2:3 high semi [after] trigger=web/a.js fix web/a.js@10+1=':'",
        "web/a.js:2:3 high semi [inverted] trigger=web/a.js",
        "web/a.js:2:3 high semi [insert] trigger=web/a.js fix web/a.js@0+0='// "
        "'",
        "web/b.js:2:3 high semi [whole] trigger=web/b.js fix web/b.js@0+8=''",
        "web/b.js:2:3 high semi [beyond] trigger=web/b.js"}},
  };
  // Not const, because the loop below writes into the report.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EslintRun run;
    for (json& file : c.report) {
      if (file.value("filePath", "") == "PLACEHOLDER") {
        // The absolute path is known only once the run has made its temporary directory, so the
        // table holds a placeholder until then.
        file["filePath"] = (run.run_root / "web/a.js").string();
      }
    }
    EXPECT_EQ(run.Shown(c.report), c.expected);
  }
}

// The reports are valid JSON of the wrong shape: an entry that is no object, a missing "filePath",
// "message" or "severity", a range of one number, a fix without text, and a line given as a
// string. None may be skipped quietly.
TEST(EslintTest, MalformedReportsFail) {
  for (const json& report : std::vector<json>{
           json{"not a file result"},
           json{{{"messages", {EslintMessage("m", 1)}}}},
           json{{{"filePath", "a.js"}, {"messages", {{{"severity", 1}}}}}},
           json{{{"filePath", "a.js"}, {"messages", {{{"message", "m"}}}}}},
           json{{{"filePath", "a.js"},
                 {"messages",
                  {EslintMessage("m", 1,
                                 {{"fix", {{"range", {1}}, {"text", ""}}}})}}}},
           json{{{"filePath", "a.js"},
                 {"messages",
                  {EslintMessage("m", 1, {{"fix", {{"range", {1, 2}}}}})}}}},
           json{{{"filePath", "a.js"},
                 {"messages", {EslintMessage("m", 1, {{"line", "2"}})}}}},
       }) {
    SCOPED_TRACE(report.dump());
    EslintRun run;
    EXPECT_THROW(run.Shown(report), json::exception);
  }
  // The report is well formed, but its fix refers to a file that is not in the tree. The error
  // need not come from the JSON library, so any standard exception will do.
  EslintRun run;
  EXPECT_THROW(
      run.Shown(
          {{{"filePath", "gone.js"},
            {"messages",
             {EslintMessage("m", 1,
                            {{"fix", {{"range", {0, 1}}, {"text", ""}}}})}}}}),
      std::exception);
}

// Error texts about a module, config, plugin or parser that was not found lead to a suggestion
// chosen by the lock files in the run's directory. With both lock files npm wins, and with neither
// the text names both commands.
TEST(EslintTest, DependencyErrorsSuggestAnInstall) {
  struct Case {
    std::string name;
    std::string std_err;
    std::vector<std::string> lock_files;
    std::string suggestion;  // empty: no details
  } cases[] = {
      {"module with npm",
       "Error: Cannot find module 'x'",
       {"package-lock.json"},
       "Eslint could not resolve dependencies; try running `npm install`"},
      {"config with yarn",
       "ESLint couldn't find the config \"x\" to extend from.",
       {"yarn.lock"},
       "Eslint could not resolve dependencies; try running `yarn install`"},
      {"plugin with both",
       "ESLint couldn't find the plugin \"p\".",
       {"yarn.lock", "package-lock.json"},
       "Eslint could not resolve dependencies; try running `npm install`"},
      {"parser with neither",
       "Failed to load parser '@x/parser'",
       {},
       "Eslint could not resolve dependencies; try running `npm install`, "
       "`yarn install`, or your equivalent thereof"},
      {"another failure",
       "Oops! Something went wrong!",
       {"package-lock.json"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetAction is not called, so the tool's directory is `run_root` itself, where the lock files
    // are written.
    ParserRun run(OutputType::kEslint);
    for (const std::string& lock : c.lock_files) {
      ParserRun::Write(run.run_root, lock, "{}");
    }
    run.result.linter.std_err = c.std_err;
    run.result.linter.exit_code = 2;
    // Two layers are checked: the outer exception holds the suggestion in its details, and the
    // nested one names the exit code.
    try {
      EslintLinter(run.command).ThrowExitCodeError(run.result);
      ADD_FAILURE() << "returned";
    } catch (const base::TorvyException& e) {
      if (c.suggestion.empty()) {
        // An unrelated failure must still throw, but without the "suggestion" key.
        EXPECT_FALSE(e.details()["suggestion"].IsDefined());
      } else {
        EXPECT_EQ(e.details()["suggestion"].as<std::string>(), c.suggestion);
      }
      try {
        // Does nothing when no exception is nested, so reaching the next line means the cause was
        // lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const base::ExternalException& cause) {
        EXPECT_STREQ(cause.what(), "eslint exited with exit_code=2");
      }
    }
  }
}

// A run whose action sits in "docs". The Markdown files are not written to disk, as these findings
// are parsed without them.
struct MarkdownlintRun : ParserRun {
  MarkdownlintRun() : ParserRun(OutputType::kMarkdownlint) {
    paths = {"a.md", "b.md"};
    SetAction("docs", "group");
  }
  LintResultsMap Parse(const std::string& std_err) {
    result.linter.std_err = std_err;
    return Markdownlint(command).Parse(result);
  }
  // Shows the findings of one file. The lookup needs an entry for `file`, so a listed path must
  // have one even when nothing was found in it.
  std::vector<std::string> Shown(const std::string& std_err,
                                 const std::string& file = "docs/a.md") {
    std::vector<std::string> shown;
    // Kept: the diagnostics live in the parsed results.
    const LintResultsMap parsed = Parse(std_err);
    for (const Diagnostic& d :
         DiagnosticsOf(parsed.at(base::RelativePath(file)))) {
      shown.push_back(NodeShow(d, /*with_trigger=*/false));
    }
    return shown;
  }
};

// The first number of "errorRange" is the column and the second a length, so the default {1, 5}
// shows up as column 1.
json Finding(const std::string& file, int line, json names) {
  return {{"fileName", file},
          {"lineNumber", line},
          {"ruleNames", std::move(names)},
          {"ruleDescription", "Line length"},
          {"ruleInformation", "https://example.invalid/md013"},
          {"errorRange", {1, 5}}};
}

// Names made of "MD" and digits are kept and joined with commas, and aliases are dropped: "MD001",
// "MD003", "heading" gives "MD001,MD003", while "no-md", "M" and "md9" leave an empty name. The
// finding for other.md, which is not among the run's paths, must not disturb the other two files.
TEST(MarkdownlintTest, FindingsAreSplitPerFile) {
  MarkdownlintRun run;
  const std::string absolute = (run.run_root / "docs/b.md").string();
  const json report = {Finding("a.md", 7, {"MD013", "line-length"}),
                       Finding(absolute, 2, {"MD001", "MD003", "heading"}),
                       Finding("a.md", 1, {"no-md", "M", "md9"}),
                       Finding("other.md", 3, {"MD047"})};
  EXPECT_EQ(run.Shown(report.dump()),
            (std::vector<std::string>{"docs/a.md:7:1 low MD013 [Line length]",
                                      "docs/a.md:1:1 low  [Line length]"}));
  EXPECT_EQ(
      run.Shown(report.dump(), "docs/b.md"),
      std::vector<std::string>{"docs/b.md:2:1 low MD001,MD003 [Line length]"});
  // Without "ruleNames" the name is empty too.
  json bare = Finding("a.md", 4, nullptr);
  bare.erase("ruleNames");
  // The braces wrap the finding in an array of one, the form a report has.
  EXPECT_EQ(run.Shown(json{bare}.dump()),
            std::vector<std::string>{"docs/a.md:4:1 low  [Line length]"});
}

TEST(MarkdownlintTest, FindingsOfOneRuleOnOneLineStayApart) {
  MarkdownlintRun run;
  json first = Finding("a.md", 3, {"MD033", "no-inline-html"});
  first["ruleDescription"] = "Inline HTML";
  first["errorDetail"] = "Element: b";
  // Null counts as absent: no "[Context: ...]" is added. `second` is copied from this finding and
  // takes the null with it.
  first["errorContext"] = nullptr;
  first["errorRange"] = {3, 3};
  json second = first;
  second["errorDetail"] = "Element: i";
  second["errorRange"] = {16, 3};
  json whole_line = Finding("a.md", 5, {"MD009"});
  whole_line["errorDetail"] = "Expected: 0; Actual: 2";
  whole_line["errorContext"] = "x  ";
  // Without a range the column is 0, which stands for the line as a whole.
  whole_line["errorRange"] = nullptr;
  EXPECT_EQ(run.Shown(json{first, second, whole_line}.dump()),
            (std::vector<std::string>{
                "docs/a.md:3:3 low MD033 [Inline HTML [Element: b]]",
                "docs/a.md:3:16 low MD033 [Inline HTML [Element: i]]",
                "docs/a.md:5:0 low MD009 [Line length [Expected: 0; Actual: 2] "
                "[Context: \"x  \"]]"}));
}

// The finding on standard output must not appear, and an empty standard error means no findings
// rather than a malformed report.
TEST(MarkdownlintTest, OnlyStandardErrorIsRead) {
  MarkdownlintRun run;
  run.result.linter.std_out = json{Finding("a.md", 1, {"MD013"})}.dump();
  EXPECT_TRUE(run.Shown("").empty());
}

// "ruleNames" may be left out, as shown above, but a string in place of the list is an error, as
// is a missing or wrongly typed file name, line number or description.
TEST(MarkdownlintTest, MalformedReportsFail) {
  for (const std::string report :
       {"not json", "[1]", R"([{"lineNumber": 1, "ruleDescription": "d"}])",
        R"([{"fileName": 3, "lineNumber": 1, "ruleDescription": "d"}])",
        R"([{"fileName": "a.md", "lineNumber": "1", "ruleDescription": "d"}])",
        R"([{"fileName": "a.md", "lineNumber": 1}])",
        R"([{"fileName": "a.md", "lineNumber": 1, "ruleDescription": "d",
             "ruleNames": "MD001"}])"}) {
    SCOPED_TRACE(report);
    MarkdownlintRun run;
    EXPECT_THROW(run.Parse(report), json::exception);
  }
}

// "../../x.md" starts in "docs" and climbs one level past the run's root, and "/elsewhere/a.md"
// was never below it. Both are dropped without an error, while an absolute path inside the root is
// made relative and kept.
TEST(MarkdownlintTest, PathsOutsideTheRepositoryAreDropped) {
  MarkdownlintRun run;
  const json report = {
      Finding("../../x.md", 1, {"MD001"}),
      Finding("/elsewhere/a.md", 2, {"MD001"}),
      Finding(run.run_root.string() + "/docs/a.md", 3, {"MD001"})};
  EXPECT_EQ(run.Shown(report.dump()),
            std::vector<std::string>{"docs/a.md:3:1 low MD001 [Line length]"});
}

}  // namespace
}  // namespace torvy::cli::lint
