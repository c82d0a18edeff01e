// The template keys of a linter's commands and of one lint action, and how
// the command line is built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/lint/action_template_resolver.h"
#include "torvy/cli/lint/lint_exceptions.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/lint/linter_run_testing.h"
#include "torvy/cli/lint/linter_templates.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Resolves template texts against real linters from one small config and compares the results,
// then runs one linter that is expected to fail. The config has a linter without a download, one
// with a pinned download and one that queries compile commands, because keys and runs behave
// differently for each. Start() comes first in the tests that look up linters, since Find() and
// Action() work on the session it sets up.
constexpr char kConfig[] = R"(version: 0.1
lint:
  downloads:
    - name: pinned-dl
      downloads:
        - url: https://example.invalid/pinned-${version}.tar.gz
  definitions:
    - name: sys
      files: [python]
      commands:
        - {name: lint, output: pass_fail, run: "sys ${target}", success_codes: [0, 1]}
    - name: pinned
      files: [python]
      download: pinned-dl
      commands:
        - {name: lint, output: pass_fail, run: "pinned ${target}", success_codes: [0, 1]}
    - name: cc
      files: [python]
      query_compile_commands: true
      commands:
        - {name: lint, output: pass_fail, run: "cc ${compile_command}", success_codes: [0, 1]}
  enabled: [sys, pinned@1.2.3, cc]
)";

class LinterCommandTest : public testing::LinterRunTest {
 protected:
  // `text` resolved as one run of `linter` over `action` would; "(dropped)"
  // when a key drops it.
  std::string Resolve(const Linter& linter, LintAction& action,
                      const std::string& text) {
    // A new context for each call, so values recorded by one resolution do not leak into the next.
    ActionContext context;
    context.action = &action;
    base::TemplateResolver resolver =
        linter.GetTemplateResolver(session_->environment_);
    // Adds the action's keys on top of the linter's own; the test without an action shows what the
    // linter's resolver gives alone.
    resolver.Add(ActionBasedTemplateResolver(*execution_, workspace_,
                                             linter.definition(), context));
    std::set<std::string> used;
    // Copied before resolving as well, so recorded_ does not keep an earlier call's values when
    // Resolve() throws.
    recorded_ = context.recorded_values;
    std::optional<std::string> value = resolver.Resolve(text, used);
    recorded_ = context.recorded_values;
    return value.value_or("(dropped)");
  }

  // Differs from repo_, so a test can tell whether ${workspace} came from the action or from the
  // linter.
  const base::AbsolutePath workspace_{scratch_.path() / "workspace"};
  std::map<std::string, std::string> recorded_;
};

TEST_F(LinterCommandTest, KeysOfTheLinterAndTheAction) {
  Start(kConfig);
  const fs::path results = app_->paths->results_dir;
  LintAction action = Action(Find("sys"), {"a.py"});
  LintAction upstream = Action(Find("sys"), {"a.py"});
  // Only this flag separates the two actions, and it alone moves ${cachedir} from "sys-current" to
  // "sys-upstream".
  upstream.upstream = true;
  const struct {
    std::string linter;
    LintAction* action;
    std::string text;
    std::string expected;
  } cases[] = {
      // A system linter has no installation directory of ours.
      {"sys", &action, "${linter}/bin/x", "(dropped)"},
      {"pinned", &action, "${linter}/bin/x",
       Find("pinned").install_dir().string() + "/bin/x"},
      {"sys", &action, "${cachedir}", (results / "sys-current").string()},
      {"sys", &upstream, "${cachedir}", (results / "sys-upstream").string()},
      {"sys", &action, "${shared_cachedir}", (results / "sys").string()},
      {"sys", &action, "${workspace}", workspace_.string()},
      {"sys", &action, "${upstream-ref}", "main"},
      {"sys", &action, "${env.HOME}", (scratch_.path() / "home").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linter + " " + c.text);
    EXPECT_EQ(Resolve(Find(c.linter), *c.action, c.text), c.expected);
  }
  // Resolving ${cachedir} creates the directory, while ${shared_cachedir} only names one, so "sys"
  // must not exist.
  EXPECT_TRUE(fs::is_directory(results / "sys-current"));
  EXPECT_TRUE(fs::is_directory(results / "sys-upstream"));
  EXPECT_FALSE(fs::exists(results / "sys"));
}

// Near misses in case, hyphen or underscore have to throw. That differs from a known key without a
// value, which drops the text, as ${linter} does for "sys".
TEST_F(LinterCommandTest, KeysAreExact) {
  Start(kConfig);
  LintAction action = Action(Find("sys"), {"a.py"});
  for (const std::string key :
       {"TMPDIR", "tmp_dir", "upstream_ref", "cache-dir", "Workspace"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(Resolve(Find("sys"), action, "${" + key + "}"),
                 base::UnknownTokensException);
  }
}

TEST_F(LinterCommandTest, WithoutAnActionCachedirIsTheLinters) {
  Start(kConfig);
  base::TemplateResolver resolver =
      Find("sys").GetTemplateResolver(session_->environment_);
  std::set<std::string> used;
  // With no action there is no current or upstream side, so the path has no suffix.
  EXPECT_EQ(resolver.Resolve("${cachedir}", used),
            (app_->paths->results_dir / "sys").string());
  // Without the action's keys the workspace is the repository itself.
  EXPECT_EQ(resolver.Resolve("${workspace}", used), repo_.string());
}

// Each Resolve() call has its own context, yet both names land in the directory that ${tmpdir}
// gives.
TEST_F(LinterCommandTest, TemporaryFilesAreFreshNamesInOneDirectory) {
  Start(kConfig);
  LintAction action = Action(Find("sys"), {"a.py"});
  const std::string first = Resolve(Find("sys"), action, "${tmpfile}");
  const std::string second = Resolve(Find("sys"), action, "${tmpfile}");
  EXPECT_NE(first, second);
  // The recorded value belongs to the latest resolution, not to the first.
  EXPECT_EQ(recorded_["tmpfile"], second);
  const fs::path dir = Resolve(Find("sys"), action, "${tmpdir}");
  EXPECT_EQ(fs::path(first).parent_path(), dir);
  EXPECT_EQ(fs::path(second).parent_path(), dir);
  EXPECT_EQ(fs::path(first).filename().string().size(), 12u);
  EXPECT_TRUE(fs::is_directory(dir));
  // Only the directory is created; the key yields a name, and the file is left for the command to
  // write.
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(LinterCommandTest, TheExitCodeKey) {
  base::TemplateResolver resolver;
  // Needs neither a session nor an action. A negative code keeps its sign in the text.
  resolver.Add(ExitCodeReplacer(-3));
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("code=${exit_code}", used), "code=-3");
  EXPECT_THROW(resolver.Resolve("${exit-code}", used),
               base::UnknownTokensException);
}

TEST_F(LinterCommandTest, CompileCommandsAreNotAvailableYet) {
  // The script exits with 0, which the config lists as a success code, so the expected failure
  // cannot come from the exit code.
  Script("cc", "exit 0");
  Start(kConfig);
  LintAction action = Action(Find("cc"), {"a.c"});
  try {
    Lint(Find("cc"), action);
    FAIL() << "no failure";
  } catch (const LintActionException& e) {
    try {
      // The outer exception reports the failed action and carries the reason nested inside, so it
      // has to be rethrown to read its text.
      std::rethrow_if_nested(e);
    } catch (const base::UserException& cause) {
      EXPECT_STREQ(cause.what(),
                   "Compile commands are not supported yet (linter cc)");
    }
  }
}

}  // namespace
}  // namespace torvy::cli::lint
