// The template keys of a linter's commands and of one lint action, and how
// the command line is built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/lint/context/action_template_resolver.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_templates.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Three kinds of linter: sys has no download, pinned has one and is enabled at version 1.2.3, and
// cc takes its arguments from the compile commands database. The download's host lies in the
// reserved .invalid domain, so the tests using this text cannot depend on fetching it.
constexpr char kKeysConfig[] = R"(version: 0.1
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

// Adds to the shared run fixture a way to expand a single template text as a lint run would,
// without starting a tool.
class LinterCommandTest : public testing::LinterRunTest {
 protected:
  // `text` resolved as one run of `linter` over `action` would; "(dropped)"
  // when a key drops it.
  std::string Resolve(const Linter& linter, LintAction& action,
                      const std::string& text) {
    ActionContext context;
    context.action = &action;
    base::TemplateResolver resolver =
        linter.GetTemplateResolver(session_->environment_);
    // The action's keys are added on top of the linter's. Where both know a key, the action's
    // value is the one seen: `${cachedir}` becomes sys-current here, but plain sys when only the
    // linter's resolver is used.
    resolver.Add(ActionBasedTemplateResolver(*execution_, workspace_,
                                             linter.definition(), context));
    std::set<std::string> used;
    recorded_ = context.recorded_values;
    std::optional<std::string> value = resolver.Resolve(text, used);
    // Resolving writes into the context, so the values are copied again afterwards. The earlier
    // copy is what remains in recorded_ if Resolve throws.
    recorded_ = context.recorded_values;
    return value.value_or("(dropped)");
  }

  // Deliberately different from repo_, so a test can tell whether `${workspace}` came from the
  // action or from the linter's default, the repository.
  const base::AbsolutePath workspace_{scratch_.path() / "workspace"};
  std::map<std::string, std::string> recorded_;
};

// Runs each key through Resolve and compares the full text. A key that is known but has no value
// drops the text, which is how `${linter}` behaves for sys, whereas an unknown key throws.
TEST_F(LinterCommandTest, KeysOfTheLinterAndTheAction) {
  Start(kKeysConfig);
  const fs::path results = app_->paths->results_dir;
  LintAction action = Action(Find("sys"), {"a.py"});
  LintAction upstream = Action(Find("sys"), {"a.py"});
  // The two actions differ only in this flag, and it alone moves `${cachedir}` from sys-current to
  // sys-upstream.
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
  // Expanding `${cachedir}` also creates the directory, so a tool can write there at once.
  // Expanding `${shared_cachedir}` only names its directory, hence sys must still be absent.
  EXPECT_TRUE(fs::is_directory(results / "sys-current"));
  EXPECT_TRUE(fs::is_directory(results / "sys-upstream"));
  EXPECT_FALSE(fs::exists(results / "sys"));
}

// Each spelling is a near miss of a real key, in letter case or in separator, such as upstream_ref
// for upstream-ref. These must throw rather than drop the text, so that a typing mistake in a
// configuration is noticed.
TEST_F(LinterCommandTest, KeysAreExact) {
  Start(kKeysConfig);
  LintAction action = Action(Find("sys"), {"a.py"});
  for (const std::string key :
       {"TMPDIR", "tmp_dir", "upstream_ref", "cache-dir", "Workspace"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(Resolve(Find("sys"), action, "${" + key + "}"),
                 base::UnknownTokensException);
  }
}

// Uses the linter's resolver alone. Without an action there is no current or upstream side to
// separate and no workspace of its own, so the keys give the shared results directory and the
// repository.
TEST_F(LinterCommandTest, WithoutAnActionCachedirIsTheLinters) {
  Start(kKeysConfig);
  base::TemplateResolver resolver =
      Find("sys").GetTemplateResolver(session_->environment_);
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("${cachedir}", used),
            (app_->paths->results_dir / "sys").string());
  EXPECT_EQ(resolver.Resolve("${workspace}", used), repo_.string());
}

// The linter flake8 is enabled without being defined in the configuration, so its definition comes
// from a plugin. There `${plugin}` is the directory holding plugin.yaml, and `${cwd}` is the
// definition's own directory below it.
TEST_F(LinterCommandTest, APluginsLinterKnowsItsPluginDirectory) {
  Start("version: 0.1\nlint:\n  enabled: [flake8]\n");
  const Linter& flake8 = Find("flake8");
  LintAction action = Action(flake8, {"a.py"});
  const std::string plugin = Resolve(flake8, action, "${plugin}");
  EXPECT_TRUE(fs::is_regular_file(fs::path(plugin) / "plugin.yaml")) << plugin;
  EXPECT_EQ(
      Resolve(flake8, action, "${cwd}"),
      (fs::path(plugin) / flake8.definition().autogenerated_definition_path)
          .lexically_normal()
          .string());
  // A linter of the repository's own configuration has no plugin.
  Start(kKeysConfig);
  // Start has loaded another configuration, so the linter is looked up again and gets a new action
  // instead of reusing those from flake8.
  LintAction own = Action(Find("sys"), {"a.py"});
  EXPECT_THROW(Resolve(Find("sys"), own, "${plugin}"),
               base::UnknownTokensException);
}

// Every expansion of `${tmpfile}` gives a new 12-character name, while `${tmpdir}` stays the same
// for the action and is the parent of them all.
TEST_F(LinterCommandTest, TemporaryFilesAreFreshNamesInOneDirectory) {
  Start(kKeysConfig);
  LintAction action = Action(Find("sys"), {"a.py"});
  const std::string first = Resolve(Find("sys"), action, "${tmpfile}");
  const std::string second = Resolve(Find("sys"), action, "${tmpfile}");
  EXPECT_NE(first, second);
  // The record keeps one value per key, so after two expansions it holds the later name.
  EXPECT_EQ(recorded_["tmpfile"], second);
  const fs::path dir = Resolve(Find("sys"), action, "${tmpdir}");
  EXPECT_EQ(fs::path(first).parent_path(), dir);
  EXPECT_EQ(fs::path(second).parent_path(), dir);
  EXPECT_EQ(fs::path(first).filename().string().size(), 12u);
  EXPECT_TRUE(fs::is_directory(dir));
  // Only the directory is created. The file itself is left for the tool to write, so the name must
  // not exist yet.
  EXPECT_FALSE(fs::exists(first));
}

// Puts a marker variable and a PATH into the session, then builds the child's environment for a
// system linter, a pinned linter and a pinned linter's output parser. The last two differ only in
// PATH.
TEST_F(LinterCommandTest, HowMuchOfTheSessionsEnvironmentAChildSees) {
  Start(kKeysConfig);
  session_->environment_.Set("TORVY_TEST_SESSION", "visible");
  session_->environment_.Set("PATH", "/session/bin");
  const struct {
    std::string linter;
    bool parser;
    std::optional<std::string> session_variable;
    std::string path;
  } cases[] = {
      // The system's copy sees the whole session.
      {"sys", false, "visible", "/session/bin"},
      // A pinned installation starts from nothing.
      {"pinned", false, std::nullopt, ""},
      // An output parser always finds the session's programs.
      {"pinned", true, std::nullopt, "/session/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linter + (c.parser ? " parser" : ""));
    const Linter& linter = Find(c.linter);
    const base::TemplateResolver resolver =
        linter.GetTemplateResolver(session_->environment_);
    const base::ProcessEnvironment env = linter.BuildEnvironment(
        session_->environment_, resolver, linter.runtime(), c.parser);
    // For pinned the variable must be unset, which std::nullopt tells apart from an empty value.
    // Its PATH, by contrast, is present but empty when the tool itself runs.
    EXPECT_EQ(env.Get("TORVY_TEST_SESSION"), c.session_variable);
    EXPECT_EQ(env.Get("PATH"), c.path);
    // HOME is the same in all three cases, so even a pinned tool that starts from nothing finds a
    // home directory.
    EXPECT_EQ(env.Get("HOME"), (scratch_.path() / "home").string());
  }
}

TEST_F(LinterCommandTest, TheExitCodeKey) {
  base::TemplateResolver resolver;
  // A negative code shows that the sign survives the expansion.
  resolver.Add(ExitCodeReplacer(-3));
  std::set<std::string> used;
  EXPECT_EQ(resolver.Resolve("code=${exit_code}", used), "code=-3");
  EXPECT_THROW(resolver.Resolve("${exit-code}", used),
               base::UnknownTokensException);
}

// The run's database gives the command of each target, after its query.
TEST_F(LinterCommandTest, CompileCommandsComeFromTheDatabase) {
  const fs::path args = scratch_.path() / "cc-args";
  // The script stands in for the tool and writes each argument it receives on a line of its own,
  // so the file shows exactly how the command was split.
  Script("cc", "printf '%s\\n' \"$@\" > '" + args.string() + "'");
  Start(kKeysConfig);
  LintAction action = Action(Find("cc"), {"a.c"});
  try {
    Lint(Find("cc"), action);
    FAIL() << "no failure";
  } catch (const LintActionException& e) {
    try {
      // The outer exception only says that the action failed, and the cause is nested inside it.
      // Without a nested exception this call simply returns, and the FAIL below catches that case.
      std::rethrow_if_nested(e);
      FAIL() << "nothing nested";
    } catch (const CompileCommandException& cause) {
      EXPECT_STREQ(cause.what(), "No compile commands found for file a.c");
    }
  }

  Write("compile_commands.json",
        "[{\"directory\": \"" + repo_.string() +
            "\", \"file\": \"a.c\", \"command\": \"gcc -DX -c a.c -o a.o\"}]");
  // The order matters: the database file is written first, Query then loads the command for a.c,
  // and only then can the same action that failed before run.
  execution_->compile_commands_database_->Query({"a.c"});
  Lint(Find("cc"), action);
  // From `gcc -DX -c a.c -o a.o` the compiler's name and the `-o a.o` pair are gone, which leaves
  // three arguments for the tool.
  EXPECT_EQ(base::ReadRegularFile(args), "-DX\n-c\na.c\n");
}

}  // namespace
// A tool handed a database directory infers the command of a file the
// database lacks from the others, as it does run by hand on the
// repository's database: that file's run gets every command. A tool that
// takes the command itself cannot run such a file.
TEST_F(LinterCommandTest,
       AFileTheDatabaseLacksGetsTheWholeDatabaseToInferFrom) {
  // The tidy script is called as `tidy -p <dir> <target>`, so its second argument is the database
  // directory. It copies the database found there to this file, because the test wants to see what
  // the tool was given.
  const fs::path written = scratch_.path() / "written";
  Script("tidy",
         "cat \"$2/compile_commands.json\" > '" + written.string() + "'");
  Script("cc", "true");
  Start(R"(version: 0.1
lint:
  definitions:
    - name: tidy
      files: [python]
      query_compile_commands: true
      commands:
        - {name: lint, output: pass_fail, run: "tidy -p ${compile_commands_dir} ${target}", success_codes: [0, 1]}
    - name: cc
      files: [python]
      query_compile_commands: true
      commands:
        - {name: lint, output: pass_fail, run: "cc ${compile_command}", success_codes: [0, 1]}
  enabled: [tidy, cc]
)");
  // Lints one file and returns the message of the nested CompileCommandException, or "(ran)" when
  // none was caught. This lets the table below state success and failure as plain strings.
  auto no_command = [&](const std::string& linter, const std::string& file) {
    LintAction action = Action(Find(linter), {file});
    try {
      Lint(Find(linter), action);
    } catch (const LintActionException& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const CompileCommandException& cause) {
        return std::string(cause.what());
      }
    }
    return std::string("(ran)");
  };
  // Nothing to infer from: the plain failure, as for a command-taking tool.
  EXPECT_EQ(no_command("tidy", "b.py"),
            "No compile commands found for file b.py");

  // The database knows a.py and c.py but not b.py, which makes b.py the file whose command has to
  // be inferred.
  Write("compile_commands.json",
        "[{\"directory\": \"" + repo_.string() +
            "\", \"file\": \"a.py\", \"command\": \"gcc -DA -c a.py\"},"
            " {\"directory\": \"" +
            repo_.string() +
            "\", \"file\": \"c.py\", \"command\": \"gcc -DC -c c.py\"}]");
  // Asks for a.py and b.py only. That c.py still turns up in the directory written for b.py shows
  // that the whole database is handed over, not just the queried files.
  execution_->compile_commands_database_->Query({"a.py", "b.py"});
  const struct {
    std::string linter;
    std::string file;
    std::string failure;
    std::vector<std::string> files_written;
  } cases[] = {
      {"tidy", "a.py", "(ran)", {"a.py"}},
      {"tidy", "b.py", "(ran)", {"a.py", "c.py"}},
      {"cc", "b.py", "No compile commands found for file b.py", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linter + " " + c.file);
    // Removes the copy left by the previous case, so a run that never reached the script cannot
    // pass on old contents.
    fs::remove(written);
    EXPECT_EQ(no_command(c.linter, c.file), c.failure);
    // The cc script writes nothing, so there is no file to parse for that case.
    if (c.files_written.empty()) continue;
    std::vector<std::string> files;
    for (const auto& entry :
         nlohmann::json::parse(base::ReadRegularFile(written))) {
      // Keeps only the last path component, so the comparison does not depend on which directory
      // the entries name.
      files.push_back(
          fs::path(entry.at("file").get<std::string>()).filename().string());
    }
    EXPECT_EQ(files, c.files_written);
  }
}

}  // namespace torvy::cli::lint
