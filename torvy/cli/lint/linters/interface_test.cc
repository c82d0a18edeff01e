/*
 * Tests the shared parser base classes through small subclasses that stand in for real tools. One
 * hands back canned diagnostics, so that URL filling, the security flag and the split by target
 * can be checked without parsing anything; the other two turn JSON values into diagnostics named
 * after the value's dump. A test fills in a ParserRun (command, targets, output) and then calls
 * Parse(), or ParseDiagnostics() where only the reading of the output matters. The parser keeps
 * its own copy of the command, so changes to run.command have to come before the parser is built.
 */
#include "torvy/cli/lint/linters/interface.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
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
using ::testing::IsEmpty;
using testing::ParserRun;

// Hands back the diagnostics it was given, so the splitting and filling of
// the base class can be watched.
class Canned : public DiagnosticsLinter {
 public:
  Canned(LinterCommand command, std::vector<Diagnostic> diagnostics)
      : DiagnosticsLinter(std::move(command)),
        diagnostics_(std::move(diagnostics)) {}
  // Ignores the run and returns a copy of the list, so what Parse() adds to the diagnostics never
  // reaches the stored ones.
  std::vector<Diagnostic> ParseDiagnostics(const ActionResult&) const override {
    return diagnostics_;
  }

 private:
  std::vector<Diagnostic> diagnostics_;
};

// Without a trigger the file path falls back to "other.txt" and trigger_path stays unset, which is
// the state a split over several targets refuses. With one, both paths name the same file.
Diagnostic Named(const std::string& name,
                 std::optional<std::string> trigger = std::nullopt) {
  Diagnostic d;
  d.diagnostic_name = name;
  d.file_path.path = base::RelativePath(trigger.value_or("other.txt"));
  if (trigger) d.trigger_path = DiagnosticPath{false, *trigger};
  return d;
}

std::vector<std::string> NamesOf(const std::vector<Diagnostic>& diagnostics) {
  std::vector<std::string> names;
  for (const Diagnostic& d : diagnostics) names.push_back(d.diagnostic_name);
  return names;
}

// The pattern is formatted only when it holds "{}". That is why a lone "{", which the formatter
// would reject, comes back as it is, while "{{raw}}" next to a "{}" is unescaped to "{raw}". A URL
// the diagnostic already carries wins over the pattern, and an empty pattern leaves the URL empty.
TEST(InterfaceTest, IssueUrlsFollowThePattern) {
  struct Case {
    std::string pattern;
    std::string preset;  // the diagnostic's own URL
    std::string expected;
  } cases[] = {
      {"https://x.test/{}", "", "https://x.test/SC1"},
      {"{}", "", "SC1"},
      {"https://x.test/rules", "", "https://x.test/rules"},
      {"", "", ""},
      {"{", "", "{"},
      {"https://x.test/{}", "https://own.test", "https://own.test"},
      {"https://x.test/{}/{{raw}}", "", "https://x.test/SC1/{raw}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ParserRun run;
    run.definition->issue_url_format = c.pattern;
    run.paths = {"a.sh"};
    Diagnostic d = Named("SC1");
    d.issue_url = c.preset;
    LintResultsMap map = Canned(run.command, {d}).Parse(run.result);
    // The sizes are asserted first because the lines below dereference begin() and index the list,
    // which an empty map or list does not allow.
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(DiagnosticsOf(map.begin()->second).size(), 1u);
    EXPECT_EQ(DiagnosticsOf(map.begin()->second)[0].issue_url, c.expected);
  }
}

// The "{}" sends this pattern to the formatter, which cannot mix automatic with numbered
// arguments. The error leaves Parse() as it is instead of producing a diagnostic without a URL.
TEST(InterfaceTest, BrokenIssueUrlPatternFailsTheParse) {
  ParserRun run;
  run.definition->issue_url_format = "https://x.test/{}/{0:d}";
  run.paths = {"a.sh"};
  EXPECT_THROW(Canned(run.command, {Named("SC1")}).Parse(run.result),
               fmt::format_error);
}

// A default-constructed command has no definition to take the pattern from. The message is checked
// for the text of the condition itself, so renaming that member changes what this test must
// expect.
TEST(InterfaceTest, IssueUrlWithoutDefinitionIsAContractFailure) {
  LinterCommand command;
  try {
    Canned(command, {}).FormatIssueUrl("x");
    FAIL() << "no exception";
  } catch (const base::GslException& e) {
    EXPECT_THAT(e.what(), HasSubstr("verb_.linter != nullptr"));
  }
}

// Nothing here overrides ThrowExitCodeError(), so the base class's message is what is seen. "tool"
// is the linter name that ParserRun sets up.
TEST(InterfaceTest, ExitCodeErrorNamesTheLinterAndCode) {
  ParserRun run;
  run.result.linter.exit_code = 3;
  try {
    Canned(run.command, {}).ThrowExitCodeError(run.result);
    FAIL() << "no exception";
  } catch (const base::ExternalException& e) {
    EXPECT_STREQ(e.what(), "tool exited with exit_code=3");
  }
}

// Only an exit code the command lists as a success other than 0 says that
// something was found, whoever printed the report (the tool or its parser
// program); an in-place formatter's findings are its files.
TEST(InterfaceTest, AnUnreadReportFailsOnlyAfterAFindingsCode) {
  // kFails stands for ExternalException and kRefusesBatch for BatchFailureException. The first two
  // rows differ only in the number of targets: the same exit code 1 fails a single file outright
  // but sends a batch back to be linted file by file.
  enum class Ends { kPasses, kFails, kRefusesBatch };
  struct Case {
    std::string name;
    std::vector<int32_t> success_codes;
    int exit_code;
    size_t targets;
    bool parser_program;
    bool formats_in_place;
    Ends ends;
  } cases[] = {
      {"findings code", {0, 1}, 1, 1, false, false, Ends::kFails},
      {"findings code, batch", {0, 1}, 1, 2, false, false, Ends::kRefusesBatch},
      {"clean code", {0, 1}, 0, 1, false, false, Ends::kPasses},
      {"no success codes: any code", {}, 1, 1, false, false, Ends::kPasses},
      {"code accepted but not listed", {0}, 3, 1, false, false, Ends::kPasses},
      {"parser program ran", {0, 1}, 1, 1, true, false, Ends::kFails},
      {"parser program ran, clean code",
       {0, 1},
       0,
       1,
       true,
       false,
       Ends::kPasses},
      {"in-place formatter", {0, 1}, 1, 1, false, true, Ends::kPasses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRun run;
    run.command.success_codes = c.success_codes;
    run.paths = {"a.py", "b.py"};
    // Cuts the two names down to the row's count, so `targets` has to be 1 or 2; a larger value
    // would add empty paths.
    run.paths.resize(c.targets);
    run.result.linter.exit_code = c.exit_code;
    // An engaged `parser` is what tells that a parser program ran. The exit code under test
    // remains the linter's own, set just above, and the two parser rows show that it still
    // decides.
    if (c.parser_program) run.result.parser.emplace();
    if (c.formats_in_place) {
      run.command.kind = CommandKind::kFormat;
      run.command.in_place = true;
    }
    switch (c.ends) {
      case Ends::kPasses:
        EXPECT_NO_THROW(RefuseUnreadReport(run.result, run.command));
        break;
      case Ends::kRefusesBatch:
        EXPECT_THROW(RefuseUnreadReport(run.result, run.command),
                     BatchFailureException);
        break;
      case Ends::kFails:
        try {
          RefuseUnreadReport(run.result, run.command);
          ADD_FAILURE() << "no exception";
        } catch (const base::ExternalException& e) {
          // Comparing with a std::string compares the characters, not the pointer that what()
          // returns. The expected text has exit_code=1 written in, so a new kFails row with
          // another code needs a change here too.
          EXPECT_EQ(e.what(),
                    fmt::format("tool exited with exit_code=1, its code for "
                                "findings, but {}printed none that could be "
                                "read",
                                c.parser_program ? "its parser " : ""));
        }
        break;
    }
  }
}

// The diagnostic starts with the opposite of the command's flag, so the test passes only if
// Parse() overwrites it in both directions, clearing it as well as setting it.
TEST(InterfaceTest, SecurityFlagComesFromTheCommand) {
  for (bool security : {false, true}) {
    ParserRun run;
    run.command.is_security = security;
    run.paths = {"a.sh"};
    Diagnostic d = Named("x");
    d.is_security = !security;
    LintResultsMap map = Canned(run.command, {d}).Parse(run.result);
    EXPECT_EQ(DiagnosticsOf(map.begin()->second).at(0).is_security, security);
  }
}

TEST(InterfaceTest, OneTargetTakesEveryDiagnostic) {
  ParserRun run;
  run.paths = {"a.sh"};
  run.SetAction("sub", "shell files");
  LintResultsMap map =
      Canned(run.command, {Named("untriggered"), Named("elsewhere", "b.sh")})
          .Parse(run.result);
  ASSERT_EQ(map.size(), 1u);
  auto it = map.find(base::RelativePath("sub/a.sh"));
  ASSERT_NE(it, map.end());
  EXPECT_THAT(NamesOf(DiagnosticsOf(it->second)),
              ElementsAre("untriggered", "elsewhere"));
  auto* factory =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(it->second.get());
  EXPECT_EQ(factory->file_group_name(), "shell files");
}

// The diagnostic for c.sh, which is not a target, is dropped without an error. b.sh has no
// findings but still gets a factory with an empty list, so the map has one entry per target. As no
// action is set, the keys have no directory in front and the group name is "N/A".
TEST(InterfaceTest, SeveralTargetsSplitByTriggerPath) {
  ParserRun run;
  run.paths = {"a.sh", "b.sh"};
  run.result.duration = 42;
  // Triggers are resolved like reported paths: relative to the run-from
  // directory.
  LintResultsMap map =
      Canned(run.command, {Named("one", "a.sh"), Named("two", "a.sh"),
                           Named("lost", "c.sh")})
          .Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_THAT(NamesOf(DiagnosticsOf(map.at(base::RelativePath("a.sh")))),
              ElementsAre("one", "two"));
  EXPECT_THAT(DiagnosticsOf(map.at(base::RelativePath("b.sh"))), IsEmpty());
  const ResultsBase& base = map.at(base::RelativePath("b.sh"))->base();
  EXPECT_EQ(base.linter_name, "tool");
  EXPECT_EQ(base.duration, 42);
  EXPECT_FALSE(base.is_formatter);
  auto* factory = dynamic_cast<const DiagnosticsLintResults::Factory*>(
      map.at(base::RelativePath("a.sh")).get());
  EXPECT_EQ(factory->file_group_name(), "N/A");
}

// One missing trigger fails the whole parse, although the first diagnostic could have been placed.
// The message names the diagnostic that lacks the path, not the one before it.
TEST(InterfaceTest, SplitWithoutTriggerPathFails) {
  ParserRun run;
  run.paths = {"a.sh", "b.sh"};
  try {
    Canned(run.command, {Named("one", "a.sh"), Named("SC2086")})
        .Parse(run.result);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "SC2086 can not be split, trigger_path not set on diagnostic");
  }
}

// Even a diagnostic with a trigger path creates no entry of its own: the keys come from the run's
// targets, and here there are none.
TEST(InterfaceTest, NoTargetsGiveAnEmptyMap) {
  ParserRun run;
  EXPECT_THAT(Canned(run.command, {Named("x", "a.sh")}).Parse(run.result),
              IsEmpty());
}

TEST(InterfaceTest, InPlaceFormatterWithoutFindingsComparesTheTwoRoots) {
  ParserRun run;
  run.command.kind = CommandKind::kFormat;
  run.command.in_place = true;
  run.command.fix_prompt = "Unformatted";
  run.command.fix_verb = "Format";
  run.paths = {"old.txt", "new.txt"};
  run.SetAction("d", "text");
  ParserRun::Write(run.run_root, "d/old.txt", "after\n");
  ParserRun::Write(run.workspace_root, "d/old.txt", "before\n");
  ParserRun::Write(run.run_root, "d/new.txt", "created\n");
  LintResultsMap map = Canned(run.command, {}).Parse(run.result);
  ASSERT_EQ(map.size(), 2u);
  // Only the first entry spells out the tuple type, because the element type of the list is
  // deduced from it; the second is converted to that type.
  for (const auto& [key, old_text, new_text] :
       {std::tuple<std::string, std::string, std::string>{
            "d/old.txt", "before\n", "after\n"},
        {"d/new.txt", "", "created\n"}}) {
    SCOPED_TRACE(key);
    auto* factory = dynamic_cast<const FileOverwriteLintResults::Factory*>(
        map.at(base::RelativePath(key)).get());
    ASSERT_NE(factory, nullptr);
    ASSERT_TRUE(factory->change().has_value());
    EXPECT_EQ(factory->change()->first, old_text);
    EXPECT_EQ(factory->change()->second, new_text);
    EXPECT_EQ(factory->base().fix_prompt, "Unformatted");
    EXPECT_EQ(factory->base().fix_verb, "Format");
    EXPECT_TRUE(factory->base().is_formatter);
  }
}

// The counterpart of the created file above: a file absent from the run's tree leaves no formatted
// text to compare, so the read error is passed on instead of being taken as empty content.
TEST(InterfaceTest, InPlaceFormatterMissingItsOutputFails) {
  ParserRun run;
  run.command.kind = CommandKind::kFormat;
  run.command.in_place = true;
  run.paths = {"gone.txt"};
  EXPECT_THROW(Canned(run.command, {}).Parse(run.result), base::ErrnoException);
}

// Iterating over a JSON array yields its elements, so "[1, 2]" becomes two diagnostics named "1"
// and "2".
class Echo : public JsonLinter {
 public:
  using JsonLinter::JsonLinter;
  std::vector<Diagnostic> ParseJsonResult(const nlohmann::json& document,
                                          const ActionResult&) const override {
    std::vector<Diagnostic> out;
    for (const auto& item : document) out.push_back(Named(item.dump()));
    return out;
  }
};

// Makes one diagnostic per document, whatever its type, so the names show which lines were
// accepted and in what order.
class EchoLines : public JsonLinesLinter {
 public:
  using JsonLinesLinter::JsonLinesLinter;
  std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult&) const override {
    std::vector<Diagnostic> out;
    for (const auto& line : lines) out.push_back(Named(line.dump()));
    return out;
  }
};

// Trailing text after a complete document, a comment, a cut-off object, a stray byte and empty
// output all count as parse errors. The failing rows go through Parse() to show that the error
// also passes the base class unchanged.
TEST(InterfaceTest, JsonOutputMustBeOneDocument) {
  struct Case {
    std::string output;
    bool parses;
  } cases[] = {
      {"[1, 2]", true},          {"", false},        {"[1, 2] [3]", false},
      {"[1, /* c */ 2]", false}, {"{\"a\":", false}, {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ParserRun run;
    run.paths = {"a"};
    run.result.linter.std_out = c.output;
    if (c.parses) {
      EXPECT_THAT(NamesOf(Echo(run.command).ParseDiagnostics(run.result)),
                  ElementsAre("1", "2"));
    } else {
      EXPECT_THROW(Echo(run.command).Parse(run.result),
                   nlohmann::json::parse_error);
    }
  }
}

// Documents are recognised one line at a time. In the last row the object is broken over two
// lines, neither of which is JSON on its own, so only "3" is left. Empty output gives an empty
// list here.
TEST(InterfaceTest, JsonLinesSkipWhatIsNotADocument) {
  struct Case {
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain text\n{\"a\":1}\n\n[2]", {"{\"a\":1}", "[2]"}},
      // A carriage return stays in its line, as JSON white space.
      {"{\"a\":1}\r\n[2]\n", {"{\"a\":1}", "[2]"}},
      {"", {}},
      {"{\"a\":\n1}\n3\n", {"3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ParserRun run;
    run.result.linter.std_out = c.output;
    EXPECT_EQ(NamesOf(EchoLines(run.command).ParseDiagnostics(run.result)),
              c.expected);
  }
}

// Both streams hold a valid document, so reading the wrong one would show up as the name "1" and
// not as a parse error.
TEST(InterfaceTest, OutputFromStandardErrorWhenAsked) {
  ParserRun run;
  run.result.read_output_from = ReadOutputFrom::kStderr;
  run.result.linter.std_out = "[1]";
  run.result.linter.std_err = "[7]";
  EXPECT_THAT(NamesOf(Echo(run.command).ParseDiagnostics(run.result)),
              ElementsAre("7"));
}

}  // namespace
}  // namespace torvy::cli::lint
