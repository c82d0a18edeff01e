/*
 * Runs LintValidator over small YAML documents and compares the whole error text, positions
 * included, with the expected one. The fixture parses the text, validates it against a scratch
 * root directory and cuts off the common header, so an empty string means the configuration was
 * accepted. Most rules are covered by tables that pair a YAML fragment with its message and set
 * the fragment into a fixed document. Expected lines and columns therefore depend on the
 * surrounding text: adding a line to a shared document shifts the positions in each test built on
 * it.
 */
#include "torvy/cli/config/lint_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

using testing::Parse;
using testing::ParseErrorOf;

using testing::kHeader;

// Gives each test a fresh root directory on disk, because ignore paths without wildcards are
// checked for existence below the root.
class LintValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the same path one after another.
    root_ = std::filesystem::temp_directory_path() /
            ("torvy-lint-validator-test-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left if it ended before
    // TearDown.
    std::filesystem::remove_all(root_);
    // The only entry below the root. The ignore tests rely on "vendor" existing and on "missing"
    // not existing.
    std::filesystem::create_directories(root_ / "vendor");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The errors of validating `yaml`, without the header; "" when it passes.
  std::string Validate(const std::string& yaml) {
    // Parsed outside the lambda below, so an exception from parsing is not taken for a validation
    // error. The validator keeps references to both config and root, so these locals have to
    // outlive it.
    proto::v1::TorvyConfig config = Parse(yaml);
    base::AbsolutePath root(root_);
    std::string error = ParseErrorOf([&] {
      LintValidator validator(root, config);
      validator.Validate();
    });
    // sizeof counts the terminating NUL of the array, hence the minus one. This works only while
    // kHeader is an array; for a pointer, sizeof would give the pointer's size. Text that lacks
    // the header is returned whole, so it shows up in the failed comparison.
    if (error.starts_with(kHeader)) return error.substr(sizeof(kHeader) - 1);
    return error;
  }

  std::filesystem::path root_;
};

// Every definition below sits on line 5, column 7.
constexpr char kDefinitionDoc[] = R"(lint:
  files: [{name: python, extensions: [py]}]
  downloads: [{name: dl}]
  definitions:
    - {%s}
)";

std::string DefinitionDoc(const std::string& definition) {
  std::string doc = kDefinitionDoc;
  return doc.replace(doc.find("%s"), 2, definition);
}

// A definition yields at most one error here, even when it breaks several rules, so the order of
// the checks is part of the expected behavior. Moving a check in the validator can change which
// message a row gets.
TEST_F(LintValidatorTest, DefinitionRulesGiveTheFirstFailingRuleOnly) {
  // The smallest set of fields, besides the name, that passes. Rows append it so that the field
  // under test is the only possible cause of an error.
  constexpr char kOk[] = "type: pass_fail, command: [c], success_codes: [0, 1]";
  struct Case {
    std::string definition;
    std::string error;  // "" when it passes
  };
  // Has to be a std::string: the rows write a literal + ok, and two character arrays cannot be
  // added.
  const std::string ok = kOk;
  // Some rows pin down finer points. Success codes compare as a set: [1, 0] passes for pass_fail,
  // [0] and [0, 1, 2] do not. A formatter fails only with an explicit disable_upstream: false,
  // while hold_the_line: false needs an explicit true. 'ALL' counts as a file type without being
  // declared. issue_url_format is tried with one argument that accepts "d", so '{0:d}' passes and
  // a second placeholder fails. The run_when hint repeats the list in the order it was written.
  const Case cases[] = {
      {"name: d, " + ok, ""},
      {"name: 'a b', " + ok,
       "[a b] linter name may only contain A-Z, a-z, 0-9, -, and _"},
      {"name: pkg.sub_linter, " + ok, ""},
      // Missing type and command as well: only the codes are reported.
      {"name: d", "[d] success_codes or error_codes must be set"},
      {"name: d, type: pass_fail, command: [c], success_codes: [0, 1], "
       "error_codes: [2]",
       "[d] cannot set both success_codes and error_codes"},
      {"name: d, formatter: true, disable_upstream: false, " + ok,
       "[d] formatters do not support running on upstream"},
      {"name: d, formatter: true, " + ok, ""},
      {"name: d, command: [c], success_codes: [0, 1]", "[d] type must be set"},
      {"name: d, type: pass_fail, success_codes: [0, 1]",
       "[d] command must be set"},
      {"name: d, hold_the_line: false, " + ok,
       "[d] has disabled hold-the-line and must have disable_upstream set to "
       "true"},
      {"name: d, hold_the_line: false, disable_upstream: true, " + ok, ""},
      {"name: d, std_in: true, in_place: true, " + ok,
       "[d] stdin and in_place may not both be true"},
      {"name: d, type: pass_fail, command: [c], success_codes: [1, 0]", ""},
      {"name: d, type: pass_fail, command: [c], success_codes: [0]",
       "[d] has type pass_fail and must have success_codes equal to [0, 1]"},
      {"name: d, type: pass_fail, command: [c], success_codes: [0, 1, 2]",
       "[d] has type pass_fail and must have success_codes equal to [0, 1]"},
      {"name: d, files: [python, cobol, java], " + ok,
       "[d] 'cobol' is not a supported file type"},
      {"name: d, files: [ALL, python], " + ok, ""},
      {"name: d, run_linter_from: root_file, " + ok,
       "[d] has 'run_linter_from: root_file' and must have "
       "'run_from_root_target' set"},
      {"name: d, run_linter_from: root_file, run_from_root_file: x, " + ok, ""},
      {"name: d, run_linter_from: root_directory, run_from_root_file: x, " + ok,
       "[d] has 'run_linter_from: root_directory' and must have "
       "'run_from_root_target' set"},
      {"name: d, is_manual: true, run_when: [ci], " + ok,
       "[d] sets both 'run_when' and 'is_manual'; remove 'is_manual: true' and "
       "use '{run_when: [ci, cli]}' instead"},
      {"name: d, is_manual: true, run_when: [cli, ci], " + ok,
       "[d] sets both 'run_when' and 'is_manual'; remove 'is_manual: true' and "
       "use '{run_when: [cli, ci]}' instead"},
      {"name: d, issue_url_format: 'https://x.invalid/{}', " + ok, ""},
      {"name: d, issue_url_format: 'https://x.invalid/{}/{:d}', " + ok,
       "[d] using issue_url_format for formatting results in an error: "
       "argument not found"},
      {"name: d, issue_url_format: 'https://x.invalid/{0:d}', " + ok, ""},
      {"name: d, run_timeout: 10m, " + ok, ""},
      {"name: d, run_timeout: ten minutes, " + ok,
       "[d] has an invalid duration for run_timeout: ten minutes"},
      {"name: d, run_timeout: -5s, " + ok,
       "[d] has a negative duration for run_timeout: -5s"},
      {"name: d, download: dl, " + ok, ""},
      {"name: d, download: nope, " + ok,
       "[d] references unknown download: nope"},
      {"name: d, suggest_if: config_present, " + ok,
       "[d] has suggest_if 'config_present' but has no affects_cache or "
       "direct_configs"},
      {"name: d, suggest_if: config_present, direct_configs: [.d], " + ok, ""},
      // With commands only the command clash and later rows apply.
      {"name: d, command: [c], commands: [{name: x, output: pass_fail, run: r, "
       "success_codes: [0, 1]}]",
       "[d] command and commands cannot both be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    std::string expected;
    if (!c.error.empty()) expected = ".torvy/torvy.yaml:5:7: " + c.error;
    EXPECT_EQ(Validate(DefinitionDoc(c.definition)), expected);
  }
}

// The same principle one level down: each command stops at its first broken rule, and its message
// carries the linter's name followed by the command's.
TEST_F(LintValidatorTest, CommandRulesGiveTheFirstFailingRuleOfEachCommand) {
  constexpr char kOk[] = "output: pass_fail, run: r, success_codes: [0, 1]";
  const std::string ok = kOk;
  struct Case {
    std::string command;
    std::string error;
  };
  // In the regex rows the C++ literal "\\d" becomes \d, which single-quoted YAML passes on
  // unchanged. A pattern has to compile before its groups are looked at, so the unclosed one is
  // called badly formed although it names 'path'. An empty fix_prompt counts as not set. With
  // run_linter_from: root_file and run_from together, the clash is reported rather than the
  // missing root target.
  const Case cases[] = {
      {"name: fix, " + ok, ""},
      {"name: fix, output: pass_fail, run: r",
       "success_codes or error_codes must be set"},
      {"name: fix, output: pass_fail, run: r, success_codes: [0, 1], "
       "error_codes: [2]",
       "cannot set both success_codes and error_codes"},
      {"name: fix, run: r, success_codes: [0, 1]", "output must be set"},
      {"name: fix, parse_regex: '(?P<path>.*)', " + ok,
       "parse_regex can only be set for output_type 'regex'"},
      {"name: fix, character_column_codes: [E], " + ok,
       "character_column_codes can only be set for output_type 'regex'"},
      {"name: fix, output: regex, run: r, success_codes: [0]",
       "parse_regex must be set for output_type 'regex'"},
      {"name: fix, output: regex, run: r, success_codes: [0], parse_regex: "
       "'(?P<path>.*'",
       "parse_regex must be well-formatted"},
      {"name: fix, output: regex, run: r, success_codes: [0], parse_regex: "
       "'(?P<file>.*):(?P<line>\\d+)'",
       "parse_regex must contain a named 'path' capture group"},
      {"name: fix, output: regex, run: r, success_codes: [0], parse_regex: "
       "'(?P<path>.*):(?P<line>\\d+)'",
       ""},
      {"name: fix, output: pass_fail, success_codes: [0, 1]",
       "run must be set"},
      {"name: fix, output: pass_fail, run: r, success_codes: [0]",
       "has type pass_fail and must have success_codes equal to [0, 1]"},
      {"name: fix, run_linter_from: root_directory, " + ok,
       "has 'run_linter_from: root_directory' and must have "
       "'run_from_root_target' set"},
      {"name: fix, run_linter_from: root_file, run_from: sub, " + ok,
       "'run_linter_from' and 'run_from' may not both be set"},
      {"name: fix, run_from: sub, " + ok, ""},
      {"name: fix, std_in: true, in_place: true, " + ok,
       "stdin and in_place may not both be true"},
      {"name: fix, cache_ttl: 1h30m, " + ok, ""},
      {"name: fix, cache_ttl: soon, " + ok,
       "has an invalid duration for cache_ttl: soon"},
      {"name: fix, cache_ttl: -1h, " + ok,
       "has a negative duration for cache_ttl: -1h"},
      {"name: fix, in_place: true, sandbox_type: expanded, " + ok,
       "sandbox_type must be 'copy_targets' if in_place is true"},
      {"name: fix, in_place: true, sandbox_type: copy_targets, " + ok, ""},
      {"name: fix, files: [ALL, cobol], " + ok,
       "'cobol' is not a supported file type"},
      {"name: fix, fix_verb: fix, " + ok,
       "fix terms 'fix_verb' and 'fix_prompt' must both be set"},
      {"name: fix, fix_verb: fix, fix_prompt: Fix it, " + ok, ""},
      {"name: fix, fix_verb: fix, fix_prompt: '', " + ok,
       "fix terms 'fix_verb' and 'fix_prompt' must both be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string doc = DefinitionDoc("name: ruff");
    doc.replace(doc.find("{name: ruff}"), 12,
                "name: ruff\n      commands:\n        - {" + ok +
                    "}\n        - {" + c.command + "}");
    std::string expected;
    if (!c.error.empty()) {
      expected = ".torvy/torvy.yaml:8:11: [ruff] [fix] " + c.error;
    }
    EXPECT_EQ(Validate(doc), expected);
  }
}

// The clash between command and commands ends the checks of the definition's own fields but not
// those of its commands. Commands are independent of each other too: the third is still reported
// after the first fails, and the valid one between them adds nothing.
TEST_F(LintValidatorTest, CommandsAreCheckedEvenWhenTheDefinitionFails) {
  EXPECT_EQ(Validate(R"(lint:
  definitions:
    - name: ruff
      command: [ruff]
      commands:
        - {name: fix, output: pass_fail, success_codes: [0, 1]}
        - {name: ok, output: pass_fail, run: r, success_codes: [0, 1]}
        - {name: lint, output: regex, run: r, success_codes: [0]}
)"),
            ".torvy/torvy.yaml:3:7: [ruff] command and commands cannot both "
            "be set\n"
            ".torvy/torvy.yaml:6:11: [ruff] [fix] run must be set\n"
            ".torvy/torvy.yaml:8:11: [ruff] [lint] parse_regex must be set "
            "for output_type 'regex'");
}

// The section is optional, so a configuration without it gives no error.
TEST_F(LintValidatorTest, AbsentLintSectionPasses) {
  EXPECT_EQ(Validate("version: '0.1'\n"), "");
}

TEST_F(LintValidatorTest, SharedConfigRegexNeedsExactlyOneGroup) {
  struct Case {
    std::string regex;
    bool ok;
  };
  // Covers one, zero and two groups. An empty regex has zero groups, and one that does not compile
  // gets the same message as a wrong count instead of an error of its own.
  const Case cases[] = {
      {R"(config-(\d+)\.json)", true},
      {R"(config\.json)", false},
      {"(a)(b)", false},
      {"", false},
      {"(unclosed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regex);
    std::string expected;
    if (!c.ok) {
      // Points at the shared_configs entry, not at its regex, and quotes the regex as written.
      expected =
          ".torvy/torvy.yaml:3:7: Merged config regex for file 'f.json' must "
          "have exactly one capturing group (offender: '" +
          c.regex + "')";
    }
    EXPECT_EQ(Validate("lint:\n  shared_configs:\n    - file: f.json\n"
                       "      regex: '" +
                       c.regex + "'\n"),
              expected);
  }
}

// A linter that references nothing, one with a package, and one deprecated.
constexpr char kLinters[] = R"(lint:
  definitions:
    - {name: plain, type: pass_fail, command: [c], success_codes: [0, 1]}
    - {name: packaged, package: p, type: pass_fail, command: [c], success_codes: [0, 1]}
    - {name: old, deprecated: old is gone; use plain, type: pass_fail, command: [c], success_codes: [0, 1]}
)";

// Covers splitting an entry into name and version, looking up the name, and deciding whether a
// version is allowed for that linter.
TEST_F(LintValidatorTest, EnabledEntriesNameUsableLinters) {
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"plain", ""},
      {"plain@SYSTEM", ""},
      {"plain@8.0.0",
       "'plain' should not be enabled with a version; it does not reference "
       "a download, package, or tool"},
      {"packaged@1.0.0", ""},
      {"ghost@1.0.0", "'ghost' is not a supported linter"},
      {"''", "Linter name cannot be empty"},
      // A leading "@" belongs to a scoped name.
      {"'@scope/x@1.0.0'", "'@scope/x' is not a supported linter"},
      {"old", "old is gone; use plain"},
      {"'packaged@-rf'",
       "version '-rf' may not contain '/', '\\' or NUL, be '.' or '..', or "
       "start with '-'"},
      {"'packaged@../x'",
       "version '../x' may not contain '/', '\\' or NUL, be '.' or '..', or "
       "start with '-'"},
      {"'packaged@..'",
       "version '..' may not contain '/', '\\' or NUL, be '.' or '..', or "
       "start with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string expected;
    if (!c.error.empty()) expected = ".torvy/torvy.yaml:7:7: " + c.error;
    EXPECT_EQ(
        Validate(std::string(kLinters) + "  enabled:\n    - " + c.entry + "\n"),
        expected);
  }
}

TEST_F(LintValidatorTest, ListsOfLinterNamesAreLookedUp) {
  EXPECT_EQ(Validate(std::string(kLinters) +
                     R"(  do_not_recommend_linters: [ALL, plain, ghost]
  threshold:
    - linters: [torvy, ALL, plain, nope]
  landing_mode:
    - linters: [ALL, torvy]
  triggers:
    - {linters: [ALL, ghost, old], files: [a], targets: [b]}
)"),
            ".torvy/torvy.yaml:6:42: 'ghost' is not a supported linter\n"
            ".torvy/torvy.yaml:8:36: 'nope' is not a supported linter\n"
            ".torvy/torvy.yaml:10:22: 'torvy' is not a supported linter\n"
            ".torvy/torvy.yaml:12:23: 'ghost' is not a supported linter\n"
            ".torvy/torvy.yaml:12:30: old is gone; use plain");
}

TEST_F(LintValidatorTest, IgnorePathsMustExistOrBeValidPatterns) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"vendor", ""},
      {"!vendor", ""},
      {"''", ""},
      {"'!'", ""},
      {"'**/generated/**'", ""},
      {"'src/*.py'", ""},
      {"'/tmp/**'",
       "'/tmp/**' is not a valid pattern. Cannot begin with '/'. Must be a "
       "relative path."},
      {"'src/**.py'",
       "'src/**.py' is not a valid pattern. ** must be isolated in a path "
       "segment."},
      {"'a//*.c'", "'a//*.c' is not a valid pattern. '//' is invalid syntax"},
      {"'./*.c'", "'./*.c' is not a valid pattern. '.' is invalid syntax"},
      {"'src/../*.c'",
       "'src/../*.c' is not a valid pattern. '..' is invalid syntax"},
      {"'!src/?.c/'",
       "'src/?.c/' is not a valid pattern. '//' is invalid "
       "syntax"},
      {"missing/file.txt", "'missing/file.txt' does not exist"},
      {"'!missing'", "'missing' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected;
    if (!c.error.empty()) expected = ".torvy/torvy.yaml:9:11: " + c.error;
    EXPECT_EQ(Validate(std::string(kLinters) +
                       "  ignore:\n    - linters: [plain]\n      paths:\n"
                       "        - " +
                       c.path + "\n"),
              expected);
  }
}

TEST_F(LintValidatorTest, IgnoreWithoutLintersStillChecksItsPaths) {
  // The entry's own error does not hide those of its paths: the first entry gives one at 7:7 and
  // another at 7:23 for 'missing'. An entry with linters but no paths gets the same message as the
  // reverse.
  EXPECT_EQ(Validate(std::string(kLinters) + R"(  ignore:
    - paths: [vendor, missing]
    - linters: [plain]
)"),
            ".torvy/torvy.yaml:7:7: ignore must specify both linters and "
            "paths\n"
            ".torvy/torvy.yaml:7:23: 'missing' does not exist\n"
            ".torvy/torvy.yaml:8:7: ignore must specify both linters and "
            "paths");
}

TEST_F(LintValidatorTest, TriggersNeedLintersSourcesAndTargets) {
  // Unlike a definition, a trigger reports each rule it breaks, so the empty one gives three
  // errors at the same position, and their order is part of the expected text. The last trigger
  // shows that regexes alone are enough as a source.
  EXPECT_EQ(Validate(std::string(kLinters) + R"(  triggers:
    - {linters: [plain], files: [a], targets: [b]}
    - {linters: [plain]}
    - {}
    - {linters: [plain], regexes: [x], targets: [b]}
)"),
            ".torvy/torvy.yaml:8:7: trigger must define files, regexes, or "
            "paths\n"
            ".torvy/torvy.yaml:8:7: trigger must define targets to lint\n"
            ".torvy/torvy.yaml:9:7: trigger must define files, regexes, or "
            "paths\n"
            ".torvy/torvy.yaml:9:7: trigger must define targets to lint\n"
            ".torvy/torvy.yaml:9:7: trigger must list the linters it will run");
}

// Breaks a rule in the definitions, in the enabled list and in a trigger. No failing step may end
// the validation early, and the errors come out sorted by position, joined by newlines.
TEST_F(LintValidatorTest, EveryStepReportsInOneException) {
  EXPECT_EQ(Validate(R"(lint:
  definitions:
    - {name: bad}
    - {name: plain, type: pass_fail, command: [c], success_codes: [0, 1]}
  enabled: [plain@1.0.0, ghost]
  triggers:
    - {linters: [plain], files: [a]}
)"),
            ".torvy/torvy.yaml:3:7: [bad] success_codes or error_codes must "
            "be set\n"
            ".torvy/torvy.yaml:5:13: 'plain' should not be enabled with a "
            "version; it does not reference a download, package, or tool\n"
            ".torvy/torvy.yaml:5:26: 'ghost' is not a supported linter\n"
            ".torvy/torvy.yaml:7:7: trigger must define targets to lint");
}

TEST_F(LintValidatorTest, MainToolTakesTheVersionOfItsFirstLinter) {
  struct Case {
    std::string enabled;
    std::string error;
  };
  const Case cases[] = {
      {"[a@1.0.0, b@2.0.0]",
       ".torvy/torvy.yaml:8:7: [b] main_tool [shared] is enabled with a "
       "different version from the linter"},
      {"[a@1.0.0, b@1.0.0]", ""},
      {"[a@1.0.0]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    EXPECT_EQ(Validate(R"(tools:
  definitions: [{name: shared}]
lint:
  enabled: )" + c.enabled +
                       R"(
  definitions:
    - {name: a, main_tool: shared, tools: [shared], type: pass_fail, command: [c], success_codes: [0, 1]}
    - {name: other, type: pass_fail, command: [c], success_codes: [0, 1]}
    - {name: b, main_tool: shared, tools: [shared], type: pass_fail, command: [c], success_codes: [0, 1]}
)"),
              c.error);
  }
}

TEST_F(LintValidatorTest, ToolsMustBeDefinedAndAgreeOnTheVersion) {
  struct Case {
    std::string lint_enabled;
    std::string runtime;
    std::string error;
  };
  // Points at the name inside the tools list, not at the definition: column 49 is eslint and
  // column 57 is ghost.
  constexpr char kMismatch[] =
      ".torvy/torvy.yaml:9:49: [eslint] tool [eslint] is enabled with a "
      "different version from the linter";
  constexpr char kUndefined[] =
      ".torvy/torvy.yaml:9:57: [eslint] tool [ghost] is not defined";
  // The tool is enabled at 8.50.0, so 8.57.0 conflicts while SYSTEM or no version skips the
  // comparison. The version "node" skips it too, but requires a node runtime, here supplied by the
  // main tool, and forbids extra packages. The undefined ghost is reported in each row, which
  // shows that the other errors do not stop the tool checks. Errors at 9:7 belong to the
  // definition and sort before it.
  const Case cases[] = {
      {"eslint@8.57.0", "unspecified",
       std::string(kMismatch) + "\n" + kUndefined},
      {"eslint@8.50.0", "unspecified", kUndefined},
      {"eslint@SYSTEM", "unspecified", kUndefined},
      {"eslint", "unspecified", kUndefined},
      {"eslint@node", "node", kUndefined},
      {"eslint@node", "unspecified",
       ".torvy/torvy.yaml:9:7: [eslint]: Only linters with node runtime or "
       "node runtime main_tool can be enabled at 'node_modules'\n" +
           std::string(kUndefined)},
      {"{eslint@node: {packages: [react]}}", "node",
       ".torvy/torvy.yaml:9:7: [eslint]: Linters enabled at 'node_modules' "
       "cannot have additional packages\n" +
           std::string(kUndefined)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lint_enabled + " " + c.runtime);
    EXPECT_EQ(Validate(R"(tools:
  enabled: [eslint@8.50.0]
  definitions:
    - {name: eslint, runtime: )" +
                       c.runtime + R"(}
lint:
  enabled:
    - )" + c.lint_enabled +
                       R"(
  definitions:
    - {name: eslint, main_tool: eslint, tools: [eslint, ghost], package: eslint, type: pass_fail, command: [c], success_codes: [0, 1]}
)"),
              c.error);
  }
}

// The counterpart of the node rows above: there is no main_tool and no tools section, so the
// linter's own runtime has to satisfy the rule.
TEST_F(LintValidatorTest, NodeRuntimeOfTheLinterItselfIsEnough) {
  EXPECT_EQ(Validate(R"(lint:
  enabled: [eslint@node]
  definitions:
    - {name: eslint, runtime: node, package: eslint, type: pass_fail, command: [c], success_codes: [0, 1]}
)"),
            "");
}

}  // namespace
}  // namespace torvy::cli::config
