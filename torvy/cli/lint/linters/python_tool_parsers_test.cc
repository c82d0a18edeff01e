/*
 * Feeds literal tool output to the Pylint, Mypy and Bandit parsers and compares the resulting
 * diagnostics, or the exception, with what is expected. ParserRun supplies the command and the
 * result object; PyShowAll() puts the output into it, runs ParseDiagnostics() and renders each
 * finding as one line of text. Tests of the split per file call Parse() instead and look up the
 * map by relative path. PylintMessage() and BanditResult() build one well-formed report entry,
 * which the failure tests then spoil in a single member.
 */
#include "torvy/cli/lint/linters/python_tool_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/help_addresses.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ParserRun;

// Renders "path:line:column level name message", for example "a.py:1:0 low C0114 text".
// trigger_path and outside_repository are not shown, so tests that depend on them inspect the
// diagnostic itself.
std::string PyShow(const Diagnostic& d) {
  return fmt::format("{}:{}:{} {} {} {}", d.file_path.path.string(), d.line,
                     d.column, LevelWord(d.level), d.diagnostic_name,
                     d.message);
}

// Parser cannot be deduced and is named at the call. Both streams are overwritten on every call,
// so a test may reuse one run without standard error from an earlier call leaking in. Exceptions
// pass through to the caller.
template <typename Parser>
std::vector<std::string> PyShowAll(ParserRun& run, const std::string& output,
                                   const std::string& std_err = "") {
  run.result.linter.std_out = output;
  run.result.linter.std_err = std_err;
  std::vector<std::string> shown;
  // The loop keeps the returned vector alive, so it does not matter that the temporary parser may
  // be gone before the first pass.
  for (const Diagnostic& d : Parser(run.command).ParseDiagnostics(run.result)) {
    shown.push_back(PyShow(d));
  }
  return shown;
}

// Runs `parse` and returns the message of what it throws as E; fails the
// test when it throws nothing or something else.
template <typename E, typename F>
std::string PyErrorOf(F&& parse) {
  try {
    parse();
  } catch (const E& e) {
    // This handler must come first: the std::exception one below would otherwise also catch E.
    // Types derived from E are accepted too.
    return e.what();
  } catch (const std::exception& e) {
    // ADD_FAILURE() does not leave the function, so an empty string is still returned; a caller
    // that compares the message then reports a second failure.
    ADD_FAILURE() << "other error: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no error";
  return "";
}

// line and column are json rather than integers so that tests can pass a fraction, a negative
// number or a string. The parser reads type, path, line, column, message and message-id; the other
// members only fill out the entry.
json PylintMessage(const std::string& type, const std::string& path, json line,
                   json column) {
  return {{"type", type},         {"module", "m"},        {"obj", ""},
          {"line", line},         {"column", column},     {"endLine", nullptr},
          {"endColumn", nullptr}, {"path", path},         {"symbol", "s"},
          {"message", "text"},    {"message-id", "C0114"}};
}

// Types match in any letter case. The column 1.9 is truncated to 1, and -1 wraps to
// 18446744073709551615, the largest 64-bit value. The absolute path under the run root comes back
// as pkg/b.py.
TEST(PylintTest, MessagesBecomeDiagnostics) {
  ParserRun run(OutputType::kPylint);
  const json report = {
      PylintMessage("Warning", "pkg/a.py", 3, 4),
      PylintMessage("convention", "a.py", 1, 0),
      PylintMessage("REFACTOR", "a.py", 2, 1.9),
      PylintMessage("info", "a.py", 7, -1),
      PylintMessage("error", (run.run_root / "pkg/b.py").string(), 5, 2),
      PylintMessage("Fatal", "a.py", 0, 0),
  };
  EXPECT_THAT(
      PyShowAll<Pylint>(run, report.dump(4)),
      ElementsAre("pkg/a.py:3:4 medium C0114 text", "a.py:1:0 low C0114 text",
                  "a.py:2:1 low C0114 text",
                  "a.py:7:18446744073709551615 low C0114 text",
                  "pkg/b.py:5:2 high C0114 text", "a.py:0:0 high C0114 text"));
}

TEST(PylintTest, FindingsOfABatchGoToTheirFiles) {
  ParserRun run(OutputType::kPylint);
  run.paths = {"a.py", "b.py"};
  run.result.linter.std_out =
      json::array({PylintMessage("warning", "b.py", 2, 0),
                   PylintMessage("error", "a.py", 1, 0),
                   PylintMessage("error", "b.py", 3, 0)})
          .dump();
  // Parse() groups by file, so the findings of b.py come together although one of a.py stands
  // between them in the report.
  const LintResultsMap map = Pylint(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(DiagnosticsOf(map.at(base::RelativePath("a.py"))).size(), 1u);
  const auto& b = DiagnosticsOf(map.at(base::RelativePath("b.py")));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].line, 2u);
  EXPECT_EQ(b[0].trigger_path->path.string(), "b.py");
}

TEST(PylintTest, CrashesAndMissingModules) {
  // The module name is searched for anywhere in standard error, so it is found on the third line
  // here.
  const std::string module_line =
      "Traceback (most recent call last):\n  File \"x.py\"\n"
      "ModuleNotFoundError: No module named 'requests'\n";
  struct Case {
    std::string name;
    std::string output;
    std::string std_err;
    bool user_error;  // else external or a parse error
    // Compared as a substring for user errors and in full for external ones. The text "parse
    // error" is a marker: only the exception type is checked then.
    std::string message;
  } cases[] = {
      {"traceback", "Traceback (most recent call last):\n  File x\n", "", false,
       "Pylint crashed unexpectedly (found traceback)."},
      {"traceback with a missing module",
       "Traceback (most recent call last):\n  File x\n", module_line, true,
       "Pylint execution failed due to missing module: requests. See " +
           std::string(kPythonPackagesDocsAddress) +
           " for instructions on how to install additional packages to your "
           "Python environment."},
      {"ast crash",
       "Exception on node <Call l.3 at 0x7f> in file '/src/a.py'\nmore", "",
       false, "Pylint crashed unexpectedly (AST issue)."},
      {"not json", "************* Module a\n", "", false, "parse error"},
      {"not json with a missing module", "************* Module a\n",
       module_line, true, "missing module: requests."},
      {"empty output with a missing module", "", module_line, true,
       "missing module: requests."},
  };
  // A missing module wins over each kind of failure, because ReadJson() throws the crash errors
  // inside the same try block whose handler looks at standard error. The AST pattern is matched
  // against the first line alone, so the "more" after it does no harm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kPylint);
    // Wrapped in a lambda so that the exception is thrown inside PyErrorOf() and not while its
    // argument is evaluated.
    const auto parse = [&] { PyShowAll<Pylint>(run, c.output, c.std_err); };
    if (c.user_error) {
      EXPECT_THAT(PyErrorOf<base::UserException>(parse), HasSubstr(c.message));
    } else if (c.message == "parse error") {
      // The returned message is dropped because its wording belongs to the JSON library; a wrong
      // type still fails the test inside PyErrorOf().
      PyErrorOf<json::parse_error>(parse);
    } else {
      EXPECT_EQ(PyErrorOf<base::ExternalException>(parse), c.message);
    }
  }
}

// Only the first line decides, but the message quotes the entire output, including its final line
// feed before the closing quote.
TEST(PylintTest, FilteredOutputIsQuotedWhole) {
  ParserRun run(OutputType::kPylint);
  const std::string output = "[Filtered]\nsecond line\n";
  EXPECT_EQ(PyErrorOf<base::ExternalException>(
                [&] { PyShowAll<Pylint>(run, output); }),
            "Pylint is returning '[Filtered]\nsecond line\n' instead of "
            "actually returning issues. Please let us know at " +
                std::string(kSupportAddress) + " if this happens.");
}

// "[]" parses, so the handler that searches standard error never runs and the module line there
// has no effect.
TEST(PylintTest, CleanOutputNeverLooksAtStandardError) {
  ParserRun run(OutputType::kPylint);
  EXPECT_THAT(
      PyShowAll<Pylint>(run, "[]\n",
                        "ModuleNotFoundError: No module named 'requests'\n"),
      ElementsAre());
}

// These failures arise in ParseJsonResult(), after the JSON has been read, so they are not turned
// into the user error for a missing module.
TEST(PylintTest, BadMessagesFail) {
  ParserRun run(OutputType::kPylint);
  // The message shows the lowercased word, "note" for "Note".
  EXPECT_EQ(PyErrorOf<std::runtime_error>([&] {
              PyShowAll<Pylint>(
                  run,
                  json::array({PylintMessage("Note", "a.py", 1, 1)}).dump());
            }),
            "Unknown level type note");
  json missing = PylintMessage("error", "a.py", 1, 1);
  missing.erase("message-id");
  EXPECT_THROW(PyShowAll<Pylint>(run, json::array({missing}).dump()),
               json::out_of_range);
  json mistyped = PylintMessage("error", "a.py", "1", 1);
  EXPECT_THROW(PyShowAll<Pylint>(run, json::array({mistyped}).dump()),
               json::type_error);
  // The array itself is valid, but its element is a number, and at("type") on anything but an
  // object is a type error.
  EXPECT_THROW(PyShowAll<Pylint>(run, "[5]"), json::type_error);
}

// Notes are collected by path, line and column and appended after the errors, and the stable sort
// then keeps an error ahead of the note at its position. Within a group the texts keep output
// order, so "three" joins "one. two" even though a note from column 9 stands between them.
TEST(MypyTest, ErrorsAndGroupedNotes) {
  // The less obvious cases: in "x:12/a.py:3" the text after "x:" is not all digits, so only the
  // pattern without a column fits and the path stays whole. Carriage returns are erased before the
  // split, so a lone one fuses two lines and the greedy path group takes everything up to the last
  // position. Each invalid byte becomes the three bytes EF BF BD.
  struct Case {
    std::string name;
    std::string output;
    // Empty for output that holds only definition notes: they still count as read lines, so the
    // report is not treated as unread. Line numbers sort as numbers, which puts a.py:9 before
    // a.py:10.
    std::vector<std::string> expected;
  } cases[] = {
      {"error with its notes",
       "a.py:3:5: error: Incompatible types  [assignment]\n"
       "a.py:3:5: note: Expected int\n"
       "a.py:3:5: note: Got str\n"
       "Found 1 error in 1 file (checked 1 source file)\n",
       {"a.py:3:5 high assignment Incompatible types",
        "a.py:3:5 note note Expected int. Got str"}},
      {"three notes at one position, one elsewhere on the line",
       "a.py:2:1: note: one\na.py:2:1: note: two\na.py:2:9: note: other\n"
       "a.py:2:1: note: three\n",
       {"a.py:2:1 note note one. two. three", "a.py:2:9 note note other"}},
      {"definition notes are dropped",
       "b.py:10:1: note: \"f\" defined here\n"
       "b.py:11:1: note: see \"g\" defined here too\n",
       {}},
      {"success summary", "Success: no issues found in 1 source file\n", {}},
      // One space: the bracket is the message's own.
      {"one space before the code",
       "a.py:1:1: error: Name \"x\" is not defined [name-defined]\n",
       {"a.py:1:1 high error Name \"x\" is not defined [name-defined]"}},
      {"no code",
       "a.py:1:1: error: Unused \"type: ignore\" comment\n",
       {"a.py:1:1 high error Unused \"type: ignore\" comment"}},
      {"no column",
       "a.py:12: error: \"Generator\" expects 3 type arguments  [type-arg]\n"
       "a.py:12: note: See the docs\n",
       {"a.py:12:0 high type-arg \"Generator\" expects 3 type arguments",
        "a.py:12:0 note note See the docs"}},
      {"neither column nor code",
       "a.py:7: error: Unused \"type: ignore\" comment\n",
       {"a.py:7:0 high error Unused \"type: ignore\" comment"}},
      {"a path with a colon and digits",
       "x:12/a.py:3: error: m  [c]\n",
       {"x:12/a.py:3:0 high c m"}},
      {"carriage returns and line feeds",
       "a.py:1:1: error: one  [c1]\r\na.py:2:1: error: two  [c2]\r\n",
       {"a.py:1:1 high c1 one", "a.py:2:1 high c2 two"}},
      {"a lone carriage return joins two lines",
       "a.py:1:1: error: one  [c1]\ra.py:2:1: error: two  [c2]",
       {"a.py:1:1: error: one  [c1]a.py:2:1 high c2 two"}},
      {"sorted by path, line, column",
       "b.py:1:1: error: m  [c]\na.py:9:2: error: m  [c]\n"
       "a.py:9:1: error: m  [c]\na.py:10:1: error: m  [c]\n",
       {"a.py:9:1 high c m", "a.py:9:2 high c m", "a.py:10:1 high c m",
        "b.py:1:1 high c m"}},
      {"bytes that are no UTF-8",
       "a.py:1:1: error: bad \xFF\xFE bytes end  [c]\n",
       {"a.py:1:1 high c bad \xEF\xBF\xBD\xEF\xBF\xBD bytes end"}},
      {"a line number beyond 64 bits",
       "a.py:99999999999999999999999:1: error: m  [c]\n",
       {"a.py:18446744073709551615:1 high c m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run(OutputType::kMypy);
    EXPECT_EQ(PyShowAll<Mypy>(run, c.output), c.expected);
  }
}

TEST(MypyTest, PathsResolveAndSplitPerFile) {
  ParserRun run(OutputType::kMypy);
  run.paths = {"a.py", "pkg/b.py"};
  // The first path is absolute and must be resolved against the run root to land under pkg/b.py in
  // the map.
  run.result.linter.std_out =
      (run.run_root / "pkg/b.py").string() +
      ":4:2: error: Missing return  [return]\n"
      "a.py:1:1: note: By default the bodies are not checked  "
      "[annotation-unchecked]\n";
  const LintResultsMap map = Mypy(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(
      DiagnosticsOf(map.at(base::RelativePath("pkg/b.py"))),
      ElementsAre(::testing::Field(&Diagnostic::diagnostic_name, "return")));
  const auto& a = DiagnosticsOf(map.at(base::RelativePath("a.py")));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].level, Level::kNote);
  // The note patterns capture no code, so the bracketed "annotation-unchecked" stays in the
  // message and the name is "note" regardless.
  EXPECT_EQ(a[0].diagnostic_name, "note");
}

TEST(MypyTest, PathsOutsideTheRepositoryAreMarked) {
  ParserRun run(OutputType::kMypy);
  run.paths = {"a.py"};
  run.result.linter.std_out =
      "../x.py:1:1: error: m  [c]\n/usr/lib/y.py:2:1: error: m  [c]\n";
  const std::vector<Diagnostic> diagnostics =
      Mypy(run.command).ParseDiagnostics(run.result);
  // Stops the test here on a wrong count; with an empty vector the loop below would pass without
  // checking anything.
  ASSERT_EQ(diagnostics.size(), 2u);
  for (const Diagnostic& d : diagnostics) {
    EXPECT_TRUE(d.file_path.outside_repository) << d.file_path.path.string();
  }
}

// The confidence is HIGH in every entry, so an expected "low" or "medium" shows that the level
// comes from issue_severity. line is json so that a test can pass a string.
json BanditResult(const std::string& severity, const std::string& file,
                  json line) {
  return {{"code", "5 eval(x)\n"},       {"filename", file},
          {"issue_confidence", "HIGH"},  {"issue_severity", severity},
          {"issue_text", "Use of eval"}, {"line_number", line},
          {"line_range", {5}},           {"more_info", "https://x"},
          {"test_id", "B307"},           {"test_name", "blacklist"}};
}

TEST(BanditTest, ResultsBecomeDiagnostics) {
  ParserRun run(OutputType::kBandit);
  const json report = {
      {"errors", json::array()},
      {"results",
       {BanditResult("HIGH", "a.py", 5), BanditResult("Medium", "a.py", 2),
        BanditResult("low", (run.run_root / "lib/c.py").string(), 9)}}};
  EXPECT_THAT(PyShowAll<Bandit>(run, report.dump()),
              ElementsAre("a.py:5:0 high B307 Use of eval",
                          "a.py:2:0 medium B307 Use of eval",
                          "lib/c.py:9:0 low B307 Use of eval"));
}

TEST(BanditTest, TwoFilesGiveTwoEntries) {
  ParserRun run(OutputType::kBandit);
  run.paths = {"a.py", "b.py"};
  run.result.linter.std_out =
      json{{"results",
            {BanditResult("HIGH", "b.py", 1), BanditResult("LOW", "a.py", 2)}}}
          .dump();
  const LintResultsMap map = Bandit(run.command).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  // The report lists b.py first, so a finding filed under the wrong name would show up in the path
  // comparison.
  for (const char* file : {"a.py", "b.py"}) {
    const auto& diagnostics = DiagnosticsOf(map.at(base::RelativePath(file)));
    ASSERT_EQ(diagnostics.size(), 1u) << file;
    EXPECT_EQ(diagnostics[0].file_path.path.string(), file);
  }
}

TEST(BanditTest, BadReportsFail) {
  ParserRun run(OutputType::kBandit);
  EXPECT_EQ(
      PyErrorOf<std::runtime_error>([&] {
        PyShowAll<Bandit>(
            run,
            json{{"results", {BanditResult("UNDEFINED", "a.py", 1)}}}.dump());
      }),
      "Unknown level type undefined");
  // A report without "results" is an error, not a clean run.
  EXPECT_THROW(PyShowAll<Bandit>(run, R"({"errors": []})"), json::out_of_range);
  json missing = BanditResult("LOW", "a.py", 1);
  missing.erase("test_id");
  EXPECT_THROW(PyShowAll<Bandit>(run, json{{"results", {missing}}}.dump()),
               json::out_of_range);
  EXPECT_THROW(
      PyShowAll<Bandit>(
          run, json{{"results", {BanditResult("LOW", "a.py", "1")}}}.dump()),
      json::type_error);
  // An empty array is a clean report for pylint but not here: the top level must be an object
  // before "results" can be looked up.
  EXPECT_THROW(PyShowAll<Bandit>(run, "[]"), json::type_error);
  // Malformed text keeps the JSON library's own exception type; the translation by ReadJson()
  // belongs to Pylint alone.
  EXPECT_THROW(PyShowAll<Bandit>(run, "{\"results\": [} "), json::parse_error);
}

}  // namespace
}  // namespace torvy::cli::lint
