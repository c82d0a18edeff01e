/*
 * Gives literal ansible-lint text to the parser and compares the resulting diagnostics, flattened
 * to one string each, with expected lists. A shared fixture holds a run on one file; the tests
 * cover good lines, the action directory, and output that must throw.
 */
#include "torvy/cli/lint/linters/ansible_lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using testing::ParserRun;

// A run on `site.yml` alone, as Parse demands exactly one path. The URL format lets the tests see
// the rule name arrive in the issue link.
struct AnsibleRun : ParserRun {
  AnsibleRun() : ParserRun(OutputType::kAnsibleLint) {
    paths = {"site.yml"};
    definition->issue_url_format = "https://ansible.test/{}";
  }

  // "file:line:col level code message url" per diagnostic of the one entry.
  std::vector<std::string> Shown(const std::string& output) {
    result.linter.std_out = output;
    // The parser is built anew from `command` on each call, so a test may change the command
    // first.
    const LintResultsMap map = Ansible(command).Parse(result);
    EXPECT_EQ(map.size(), 1u);
    std::vector<std::string> shown;
    // `at` throws if the entry is keyed by anything but the action directory joined with the run's
    // path, so the key is checked along the way.
    for (const Diagnostic& d :
         DiagnosticsOf(map.at(ActionDirectory(result) / paths.front()))) {
      shown.push_back(fmt::format(
          "{}:{}:{} {} {} {} {}", d.file_path.path.string(), d.line, d.column,
          LevelWord(d.level), d.diagnostic_name, d.message, d.issue_url));
      EXPECT_FALSE(d.trigger_path.has_value());
    }
    return shown;
  }
};

// The byte FF can't occur in UTF-8 and comes back as EF BF BD, the replacement character, with the
// rest of the message intact.
TEST(AnsibleTest, LinesBecomeDiagnostics) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty output", "", {}},
      {"the documented example",
       "roles/web/tasks/main.yml:12: [risky-file-permissions] [VERY_HIGH] "
       "File permissions unset\n",
       {"roles/web/tasks/main.yml:12:1 high risky-file-permissions File "
        "permissions unset https://ansible.test/risky-file-permissions"}},
      {"every severity; a path with colons",
       "a:b.yml:3: [x] [LOW] m\nsite.yml:1: [y] [VERY_LOW] m\n"
       "site.yml:2: [z] [MEDIUM] m\nsite.yml:4: [w] [HIGH] m\n",
       {"a:b.yml:3:1 low x m https://ansible.test/x",
        "site.yml:1:1 low y m https://ansible.test/y",
        "site.yml:2:1 medium z m https://ansible.test/z",
        "site.yml:4:1 high w m https://ansible.test/w"}},
      {"bytes that are no UTF-8",
       "site.yml:2: [z] [MEDIUM] bad \xFF bytes end\n",
       {"site.yml:2:1 medium z bad \xEF\xBF\xBD bytes end "
        "https://ansible.test/z"}},
      {"outside the repository: dropped by the results",
       "/etc/ansible/x.yml:1: [x] [LOW] m\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsibleRun run;
    // Levels are expected to follow the severity words even for a security command.
    run.command.is_security = true;
    EXPECT_EQ(run.Shown(c.output), c.expected);
  }
}

// The directory must show up twice: in the map key that Shown looks up, and in front of the path
// printed by the tool.
TEST(AnsibleTest, ActionDirectoryKeysTheResult) {
  AnsibleRun run;
  run.SetAction("deploy", "yaml");
  const std::vector<std::string> shown =
      run.Shown("site.yml:7: [name] [LOW] Name it\n");
  EXPECT_EQ(shown,
            std::vector<std::string>{"deploy/site.yml:7:1 low name Name it "
                                     "https://ansible.test/name"});
}

// In turn: a last line without its line feed, a blank line between good ones, a severity in lower
// case, and a line without brackets. Lines keep their line feed, so it appears in the messages
// too.
TEST(AnsibleTest, BadOutputFails) {
  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {"site.yml:1: [x] [LOW] m",
       "Unable to parse line in ansible-lint format: "
       "site.yml:1: [x] [LOW] m"},
      {"site.yml:1: [x] [LOW] m\n\nsite.yml:2: [x] [LOW] m\n",
       "Unable to parse line in ansible-lint format: \n"},
      {"site.yml:1: [x] [low] m\n",
       "Unable to parse level for ansible-lint: low"},
      {"site.yml:1:5: x\n",
       "Unable to parse line in ansible-lint format: "
       "site.yml:1:5: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    AnsibleRun run;
    try {
      run.Shown(c.output);
      // Reached only if Shown returned, which would mean that the bad output was accepted.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  AnsibleRun huge;
  // The number matches the pattern's digits but exceeds 64 bits, so std::stoull throws.
  // std::out_of_range is no std::runtime_error, hence a check apart from the table.
  EXPECT_THROW(huge.Shown("site.yml:99999999999999999999999: [x] [LOW] m\n"),
               std::out_of_range);
  AnsibleRun two;
  two.paths.push_back(base::RelativePath("b.yml"));
  // Empty output would parse, so only the path count can cause this error.
  EXPECT_THROW(two.Shown(""), base::GslException);
}

}  // namespace
}  // namespace torvy::cli::lint
