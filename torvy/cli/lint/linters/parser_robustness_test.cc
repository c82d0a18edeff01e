// Every parser given garbage, truncated and huge (16 MB) output ends with
// a result or a clear error, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/ansible_lint.h"
#include "torvy/cli/lint/linters/arcanist.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/iwyu.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/lsp_json.h"
#include "torvy/cli/lint/linters/node_tool_parsers.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/linters/python_tool_parsers.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"
#include "torvy/cli/lint/linters/sarif.h"

namespace torvy::cli::lint {
namespace {

using testing::ParserRun;

// Far beyond any buffer or nesting depth a parser could survive by luck,
// yet small enough to parse quickly.
constexpr size_t kHuge = 16 << 20;

// Made afresh for each case, so that only the cases of one table hold
// their copies.
std::string Huge(char c) { return std::string(kHuge, c); }

// The length is passed explicitly because the bytes contain a NUL: built from the pointer alone,
// the string would end after its first two bytes. The "- 1" leaves out the literal's own
// terminator.
std::string Garbage() {
  static const char kBytes[] = "\xff\xfe\x00\x01garbage\x80{[\"\n\r\t";
  return std::string(kBytes, sizeof kBytes - 1);
}

// One output and how parsing it must end. The strings are held by value, so all outputs of a
// table, 16 MB ones included, stay in memory until its Check returns.
struct RobustnessCase {
  std::string name;
  std::string output;
  bool fails;  // else a result
};

// Runs `parse` on each output: an error must be a standard exception with
// a message, a result must come without one.
void Check(std::initializer_list<RobustnessCase> cases,
           const std::function<void(ParserRun&)>& prepare,
           const std::function<LintResultsMap(ParserRun&)>& parse) {
  // Each case gets a new run, so no files, settings or results carry over to the next.
  for (const RobustnessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run;
    // Runs before the output is stored, so whatever `prepare` puts in the two streams is
    // overwritten. A test that needs an empty standard error has to clear it inside `parse`.
    prepare(run);
    run.result.linter.std_out = c.output;
    // Some tools report on standard error.
    run.result.linter.std_err = c.output;
    // A failed expectation does not throw, so a missing error is recorded and the results are
    // still counted. An exception from ResultCount lands in the same handler as one from the
    // parser.
    try {
      LintResultsMap map = parse(run);
      EXPECT_FALSE(c.fails) << "no error";
      for (const auto& [path, factory] : map) (void)factory->ResultCount();
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// For a JSON report the first half leaves the outermost bracket open, so it can't be a complete
// document.
std::string Cut(const std::string& text) {
  return text.substr(0, text.size() / 2);
}

// These parsers read the output as one JSON document, so anything that is not JSON must be an
// error. Whether a valid document without the expected keys is one depends on the parser.
TEST(ParserRobustnessTest, JsonReports) {
  const std::string semgrep =
      R"({"results": [{"check_id": "r", "path": "t.sh", "start": {"line": 1,
          "col": 1}, "extra": {"message": "m"}}]})";
  const std::string shellcheck =
      R"([{"line": 1, "endLine": 1, "column": 1, "endColumn": 2,
           "level": "info", "code": 1, "message": "m", "fix": null}])";
  const std::string stylelint =
      R"([{"warnings": [{"line": 1, "column": 1, "rule": "r", "text": "t"}]}])";
  // A function rather than a string, so the 16 MB are built for the table that uses them and not
  // kept for the whole test.
  const auto padded = [] {
    return R"({"matches": [], "pad": ")" + Huge('x') + "\"}";
  };
  // Valid JSON whose one entry has none of the keys a finding needs.
  const auto padded_array = [] { return "[{\"pad\": \"" + Huge('x') + "\"}]"; };
  const auto prepare = [](ParserRun& run) {
    run.paths = {"t.sh"};
    ParserRun::Write(run.run_root, "t.sh", "#!/bin/sh\n\tls\n");
  };
  // The deep case is some 16 million open brackets: it must end in an exception, not in an
  // exhausted stack. The huge report has no "results" key and still counts as a result.
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(semgrep), true},
         {"whole", semgrep, false},
         {"deep", Huge('['), true},
         {"huge", padded(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return Semgrep(run.command).Parse(run.result); });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(shellcheck), true},
         {"whole", shellcheck, false},
         {"deep", Huge('['), true},
         {"huge", padded_array(), true},  // the comment lacks its keys
         {"huge garbage", Huge('\x80'), true}},
        prepare, [](ParserRun& run) {
          return Shellcheck(run.command).Parse(run.result);
        });
  // The same padded array that fails for Shellcheck passes here: an entry without "warnings" is
  // read as having none.
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(stylelint), true},
         {"whole", stylelint, false},
         {"deep", Huge('['), true},
         {"huge", padded_array(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare, [](ParserRun& run) {
          return Stylelint(run.command).Parse(run.result);
        });
}

// Check stores the output in both streams, so one table form serves the parsers of standard output
// and Markdownlint, which reads standard error.
TEST(ParserRobustnessTest, SarifLspAndNodeToolReports) {
  const std::string sarif =
      R"({"runs": [{"results": [{"message": {"text": "m"}, "locations": [
          {"physicalLocation": {"artifactLocation": {"uri": "t.sh"},
           "region": {"startLine": 1, "endColumn": 3}}}]}]}]})";
  const std::string lsp =
      R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 1,
          "character": 1}}, "severity": "Hint", "message": "m"}])";
  // The range 0 to 2 is measured against the text of t.sh, which is why `prepare` writes that
  // file.
  const std::string eslint =
      R"([{"filePath": "t.sh", "messages": [{"message": "m", "severity": 1,
           "fix": {"range": [0, 2], "text": "x"}}]}])";
  const std::string markdownlint =
      R"([{"fileName": "t.sh", "lineNumber": 1, "ruleDescription": "d"}])";
  const auto padded = [] {
    return "{\"runs\": [], \"pad\": \"" + Huge('x') + "\"}";
  };
  const auto padded_array = [] { return "[{\"pad\": \"" + Huge('x') + "\"}]"; };
  const auto prepare = [](ParserRun& run) {
    run.paths = {"t.sh"};
    ParserRun::Write(run.run_root, "t.sh", "#!/bin/sh\n\tls\n");
  };
  // "deep runs" is valid JSON with 900 closed levels and must give a result, unlike the endless
  // open brackets of "deep". A depth limit set below that would break this case.
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(sarif), true},
         {"whole", sarif, false},
         {"deep", Huge('['), true},
         {"deep runs",
          "{\"runs\": " + std::string(900, '[') + std::string(900, ']') + "}",
          false},
         {"huge", padded(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return SarifURI(run.command).Parse(run.result); });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(lsp), true},
         {"whole", lsp, false},
         {"deep", Huge('['), true},
         {"huge", padded_array(), true},  // no range, no message
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return LspJson(run.command).Parse(run.result); });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(eslint), true},
         {"whole", eslint, false},
         {"deep", Huge('['), true},
         // A file result without messages names no file.
         {"huge", padded_array(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare, [](ParserRun& run) {
          return EslintLinter(run.command).Parse(run.result);
        });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(markdownlint), true},
         {"whole", markdownlint, false},
         {"deep", Huge('['), true},
         {"huge", padded_array(), true},  // no "fileName"
         {"huge garbage", Huge('\x80'), true}},
        prepare, [](ParserRun& run) {
          return Markdownlint(run.command).Parse(run.result);
        });
}

// The smallest concrete parser on top of JsonLinesLinter: it makes one diagnostic from each parsed
// line, so the tests exercise how the base class splits and filters the output.
class JsonLinesOutput : public JsonLinesLinter {
 public:
  using JsonLinesLinter::JsonLinesLinter;
  std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult&) const override {
    std::vector<Diagnostic> out(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // at() throws when "m" is absent or the line is not an object, and get() when the value is
      // not a string, so a readable line of the wrong shape is an error rather than skipped.
      out[i].message = lines[i].at("m").get<std::string>();
    }
    return out;
  }
};

// Lines that are not JSON are skipped, so garbage gives a result and the truncated output keeps
// its first line. The deep line is different: its 5000 brackets are closed, which makes it a
// document, and it must end in an error.
TEST(ParserRobustnessTest, JsonLines) {
  Check(
      {{"garbage", Garbage(), false},
       {"truncated", "{\"m\": \"a\"}\n{\"m\": ", false},
       // Unclosed, so not a document: skipped like plain text.
       {"deep open line", "{\"m\": \"a\"}\n" + Huge('['), false},
       {"deep line", std::string(5000, '[') + std::string(5000, ']'), true},
       {"huge line", "{\"m\": \"" + Huge('x') + "\"}", false},
       {"huge garbage", Huge('\x80'), false}},
      [](ParserRun& run) { run.paths = {"a"}; },
      [](ParserRun& run) {
        return JsonLinesOutput(run.command).Parse(run.result);
      });
}

// Text that does not match the pattern is skipped: of "a.py:1:1: E1 m" followed by "a.py:2" just
// the first line is read. What does match must also convert.
TEST(ParserRobustnessTest, TextLines) {
  const auto prepare = [](ParserRun& run) {
    run.paths = {"a.py", "b.py"};
    run.command.parse_regex =
        R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<code>[A-Z]+\d+) (?P<message>[^\n]*))";
  };
  // The line number has about a million digits. It matches \d+ but fits no integer, so it must be
  // reported as an error and not cut down to some other line.
  Check({{"garbage", Garbage(), false},
         {"truncated", "a.py:1:1: E1 m\na.py:2", false},
         {"huge message", "a.py:1:1: E1 " + Huge('x') + "\n", false},
         {"huge line number", "a.py:" + std::string(1 << 20, '9') + ":1: E1 m",
          true},
         {"huge garbage", Huge('\x80'), false}},
        prepare, [](ParserRun& run) {
          return RegexLinter(run.command).Parse(run.result);
        });
  // With exit code 1 the output itself is the finding, so even garbage gives a result. Output of
  // nothing but spaces leaves nothing to show and is an error.
  Check(
      {{"garbage", Garbage(), false},
       {"huge", Huge('x'), false},
       {"blank", std::string(1 << 20, ' '), true}},
      [](ParserRun& run) {
        run.paths = {"a.py"};
        // Check does not set the exit code, so it has to come from here.
        run.result.linter.exit_code = 1;
      },
      [](ParserRun& run) { return PassFail(run.command).Parse(run.result); });
}

// The parsers that skip what they cannot read: after an exit code that
// says "findings", reading none is a failure, and reading one is not.
TEST(ParserRobustnessTest, AFindingsCodeWithNothingReadFails) {
  using Parse = std::function<LintResultsMap(ParserRun&)>;
  // The settings a parser needs are made inside its lambda, because this test has its own loop and
  // no `prepare` step.
  const Parse regex = [](ParserRun& run) {
    run.command.parse_regex =
        R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<message>[^\n]*))";
    return RegexLinter(run.command).Parse(run.result);
  };
  const Parse json_lines = [](ParserRun& run) {
    return JsonLinesOutput(run.command).Parse(run.result);
  };
  const Parse mypy = [](ParserRun& run) {
    return Mypy(run.command).Parse(run.result);
  };
  const Parse lsp = [](ParserRun& run) {
    return LspJson(run.command).Parse(run.result);
  };
  // `fails` applies to exit code 1 alone; with exit code 0 every output in the table must be
  // accepted.
  struct Case {
    std::string name;
    Parse parse;
    std::string output;
    bool fails;
  } cases[] = {
      {"regex, unreadable", regex, "Traceback: a.py line 1\n", true},
      {"regex, empty", regex, "", true},
      {"regex, one read", regex, "a.py:1:1: m\n", false},
      {"json lines, unreadable", json_lines, "not json\n", true},
      {"json lines, one read", json_lines, "{\"m\": \"a\"}\n", false},
      {"mypy, unreadable", mypy, "mypy: bad config\n", true},
      // Read, though it says nothing of its own.
      {"mypy, a definition note", mypy, "a.py:1: note: \"f\" defined here\n",
       false},
      {"lsp json, empty", lsp, "", true},
      {"lsp json, an empty list", lsp, "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same output is tried with both codes, which shows that the code makes the difference:
    // "not json" passes with 0 and throws with 1.
    for (const int exit_code : {0, 1}) {
      ParserRun run;
      // With 1 among the success codes, the code is no error in itself. A throw then comes from
      // having read nothing.
      run.command.success_codes = {0, 1};
      run.paths = {"a.py"};
      run.result.linter.std_out = c.output;
      run.result.linter.exit_code = exit_code;
      if (c.fails && exit_code == 1) {
        // The exact type matters here, which is why Check, content with any standard exception, is
        // not used.
        EXPECT_THROW(c.parse(run), base::ExternalException);
      } else {
        EXPECT_NO_THROW(c.parse(run)) << exit_code;
      }
    }
  }
}

// Rewrite takes the whole output as the file's new text, so there is no malformed input for it.
// Diff also accepts text that holds no complete hunk.
TEST(ParserRobustnessTest, WholeFilesAndDiffs) {
  const auto prepare = [](ParserRun& run) {
    run.paths = {"f.go"};
    ParserRun::Write(run.run_root, "f.go", "package main\n");
  };
  Check({{"garbage", Garbage(), false},
         {"truncated", "package ma", false},
         {"huge", Huge('x'), false}},
        prepare,
        [](ParserRun& run) { return Rewrite(run.command).Parse(run.result); });
  Check({{"garbage", Garbage(), false},
         {"truncated", "--- f.go\n+++ f.go\n@@ -1,2 +1,2 @@\n-pack", false},
         {"huge diff line", "+" + Huge('x'), false}},
        prepare, [](ParserRun& run) {
          LintResultsMap map = Diff(run.command).Parse(run.result);
          // Goes beyond parsing: the results are made, their files listed and their fixes
          // rendered, all inside Check's try block, so an error that shows up only when a partial
          // diff is used fails the case too.
          for (const auto& [path, factory] : map) {
            auto cursor = factory->MakeResults(run.run_root, {});
            (void)cursor->AffectedFiles();
            (void)cursor->RenderFixes();
          }
          return map;
        });
}

// Pylint, Bandit and Brakeman need a valid JSON document, Mypy reads line by line and skips the
// rest, and Rubocop falls back to standard error.
TEST(ParserRobustnessTest, PythonAndRubyToolReports) {
  const std::string pylint =
      R"([{"type": "warning", "path": "a.py", "message-id": "W1",
           "message": "m", "line": 1, "column": 0}])";
  const std::string bandit =
      R"({"results": [{"issue_severity": "LOW", "filename": "a.py",
          "test_id": "B1", "issue_text": "t", "line_number": 1}]})";
  const std::string rubocop =
      R"({"files": [{"path": "a.py", "offenses": [{"severity": "warning",
          "location": {"start_line": 1, "start_column": 1, "length": 1}}]}]})";
  const std::string brakeman =
      R"({"scan_info": {"app_path": "."}, "warnings": [{"file": "a.py"}]})";
  const auto padded_array = [] { return "[{\"pad\": \"" + Huge('x') + "\"}]"; };
  // Holds empty "results" and "files" lists, so one text serves Bandit and Rubocop. Brakeman finds
  // no "warnings" key in it and still gives a result.
  const auto padded = [] {
    return R"({"results": [], "files": [], "pad": ")" + Huge('x') + "\"}";
  };
  const auto prepare = [](ParserRun& run) {
    run.paths = {"a.py"};
    ParserRun::Write(run.run_root, "a.py", "import os\n");
  };
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(pylint), true},
         {"whole", pylint, false},
         {"deep", Huge('['), true},
         {"huge", padded_array(), true},  // the message lacks its keys
         {"huge garbage", Huge('\x80'), true},
         {"huge traceback", "Traceback (most recent call last):\n" + Huge('x'),
          true}},
        prepare,
        [](ParserRun& run) { return Pylint(run.command).Parse(run.result); });
  // Mypy's lines are plain text, so a cut line is passed over and the one before it kept. The huge
  // line puts a million colons before an ending that looks like a finding, which is hard on a
  // parser that searches for separators.
  Check(
      {{"garbage", Garbage(), false},
       {"truncated", "a.py:1:1: error: m  [c]\na.py:2:", false},
       {"whole", "a.py:1:1: error: m  [c]\na.py:1:1: note: n\n", false},
       {"huge message", "a.py:1:1: note: " + Huge('x') + "\n", false},
       {"huge garbage", Huge('\x80'), false},
       {"huge line", std::string(1 << 20, ':') + "1:1: error: m  [c]", false}},
      prepare,
      [](ParserRun& run) { return Mypy(run.command).Parse(run.result); });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(bandit), true},
         {"whole", bandit, false},
         {"deep", Huge('['), true},
         {"huge", padded(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return Bandit(run.command).Parse(run.result); });
  // Output that is not a report is not rubocop's; its standard error (here
  // the same text) is the issue.
  Check({{"garbage", Garbage(), false},
         {"truncated", Cut(rubocop), false},
         {"deep", Huge('['), false},
         {"huge", padded(), false},
         {"huge garbage", Huge('\x80'), false}},
        prepare,
        [](ParserRun& run) { return Rubocop(run.command).Parse(run.result); });
  // Here the report itself is under test, so standard error must be empty. 2000 nested levels are
  // expected to fail although the brackets are closed.
  Check(
      {{"whole", rubocop, false},
       {"deep report",
        "{\"files\": " + std::string(2000, '[') + std::string(2000, ']') + "}",
        true}},
      prepare, [](ParserRun& run) {
        // Cleared here and not in `prepare`, since Check fills standard error after `prepare` has
        // run.
        run.result.linter.std_err.clear();
        return Rubocop(run.command).Parse(run.result);
      });
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(brakeman), true},
         {"whole", brakeman, false},
         {"deep", Huge('['), true},
         {"huge", padded(), false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return Brakeman(run.command).Parse(run.result); });
}

// Iwyu skips or tolerates what it can't use, while Ansible and Arcanist reject output that doesn't
// have their form.
TEST(ParserRobustnessTest, IncludeAnsibleAndArcanistReports) {
  const auto prepare = [](ParserRun& run) {
    run.paths = {"a.cc"};
    ParserRun::Write(run.run_root, "a.cc", "#include <a>\nint x;\n");
  };
  Check({{"garbage", Garbage(), false},
         {"truncated", "a.cc should remove these lines:\n- #include <a>  // li",
          false},
         {"whole",
          "a.cc should remove these lines:\n- #include <a>  // lines 1-1\n"
          "a.cc should add these lines:\n#include <b>\n",
          false},
         {"wrong lines",
          "a.cc should remove these lines:\n- <a>  // lines 9-99\n", false},
         {"huge line numbers",
          "a.cc should remove these lines:\n- <a>  // lines 1-" +
              std::string(1000, '9') + "\n",
          false},
         {"huge garbage", Huge('\x80'), false},
         {"huge additions",
          "a.cc should add these lines:\n" +
              [] {
                // Built in a lambda called on the spot, so the table can hold the text directly.
                // The names run from h0 to h199999, so no two additions are alike.
                std::string text;
                for (int i = 0; i < 200000; ++i) {
                  text += "#include <h" + std::to_string(i) + ">\n";
                }
                return text;
              }(),
          false}},
        prepare,
        [](ParserRun& run) { return Iwyu(run.command).Parse(run.result); });
  // One unreadable line spoils the whole output: the truncated case starts with a complete finding
  // and must still fail because of "a.cc:2: [x".
  Check({{"garbage", Garbage(), true},
         {"truncated", "a.cc:1: [x] [LOW] m\na.cc:2: [x", true},
         {"whole", "a.cc:1: [x] [LOW] m\n", false},
         {"huge message", "a.cc:1: [x] [LOW] " + Huge('m') + "\n", false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return Ansible(run.command).Parse(run.result); });
  const std::string arcanist =
      R"([{"Severity": "autofix", "Line": 2, "Char": 1, "OriginalText": "int",
          "ReplacementText": "long"}])";
  // An entry with nothing but a description is enough for a result; the other keys may be absent.
  Check({{"garbage", Garbage(), true},
         {"truncated", Cut(arcanist), true},
         {"whole", arcanist, false},
         {"deep", Huge('['), true},
         {"huge", "[{\"Description\": \"" + Huge('x') + "\"}]", false},
         {"huge garbage", Huge('\x80'), true}},
        prepare,
        [](ParserRun& run) { return Arcanist(run.command).Parse(run.result); });
}

}  // namespace
}  // namespace torvy::cli::lint
