/*
 * Runs the health check, the prepare step and the input hash of a linter against real child
 * processes, mostly a small shell script whose first argument picks its behaviour. The first
 * fixture writes a configuration with three tools, builds a context from it and keeps a linter
 * definition and command as fields; a test edits those fields and then makes a new linter from
 * them. The prepare fixture adds a git repository and a session that carries the environment and
 * the time limit. The last fixture takes linters by name from the shipped definitions, so its
 * health test needs their real programs on the machine.
 */
#include "torvy/cli/lint/context/linter_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "torvy/base/download/field_hasher.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_factory.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using tools::HealthCheckResult;
using S = tools::HealthCheckStatus;

// "fake version" prints a version, "fake silent" prints nothing, "fake exit
// N" exits with N, "fake hang" never ends, "fake pwd" prints where it runs
// into the file its second word names.
constexpr char kFake[] = R"(#!/bin/sh
case "$1" in
  version) echo "fake version 1.2.3";;
  silent) ;;
  exit) exit "$2";;
  hang) exec sleep 600;;
  pwd) pwd > "$2";;
esac
)";

void WriteProgram(const fs::path& path, const char* text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
  // to start a program that is still open for writing.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

// command_ points at definition_, so both have to stay in the fixture for as long as a linter made
// from them is in use.
class LinterHealthTest : public testing::LintContextTest {
 protected:
  LinterHealthTest() {
    // The tools differ in their checks: good prints "fake version 1.2.3", which its pattern
    // matches, broken exits with 3, and unchecked declares none. The script is put into their
    // install directories by hand below, so the download address need not lead anywhere.
    WriteConfig(
        "downloads:\n"
        "  - name: helper-dl\n"
        "    downloads: [{url: 'https://example.invalid/helper-${version}'}]\n"
        "tools:\n"
        "  definitions:\n"
        "    - name: good\n"
        "      known_good_version: 1.0.0\n"
        "      shims: [good]\n"
        "      download: helper-dl\n"
        "      health_checks: [{command: 'fake version', parse_regex: "
        "'version (.*)'}]\n"
        "    - name: broken\n"
        "      known_good_version: 1.0.0\n"
        "      shims: [broken]\n"
        "      download: helper-dl\n"
        "      health_checks: [{command: 'fake exit 3', parse_regex: "
        "'(.*)'}]\n"
        "    - name: unchecked\n"
        "      known_good_version: 1.0.0\n"
        "      shims: [unchecked]\n"
        "      download: helper-dl\n"
        "  enabled: [good@1.0.0, broken@1.0.0, unchecked@1.0.0]\n");
    context_ = Build();
    for (const char* name : {"good", "broken", "unchecked"}) {
      // EXPECT with a null check stands in for ASSERT, which returns from the enclosing function
      // and so does not compile in a constructor.
      const tools::Tool* tool = context_->torvy_context()->FindTool(name);
      EXPECT_NE(tool, nullptr) << name;
      if (tool != nullptr) WriteProgram(tool->GetInstallDir() / "fake", kFake);
    }
    WriteProgram(bin_ / "fake", kFake);
    // The script's directory comes first, so "fake" means this copy. The system directories are
    // there for sleep, which the hang case starts by name.
    environment_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
    environment_.Set("HOME", (scratch_.path() / "home").string());
    definition_.name = "fake";
    definition_.enabled = true;
    command_.output = OutputType::kPassFail;
    command_.run = "fake ${target}";
    command_.linter = &definition_;
  }

  // Makes a new linter per call. Tests set definition_ and command_ first and call this
  // afterwards.
  std::unique_ptr<Linter> Make() { return CreateLinter(*context_, command_); }

  // The default limit of a minute is far above what the script needs, so a slow machine does not
  // turn a result into a timeout.
  HealthCheckResult Check(int64_t timeout_ms = 60000) {
    return Make()->HealthCheck(environment_, timeout_ms);
  }

  std::unique_ptr<LintContext> context_;
  const fs::path bin_ = scratch_.path() / "bin";
  base::ProcessEnvironment environment_;
  LinterDefinition definition_;
  LinterCommand command_;
};

// definition_.tools stays empty here, so the version command alone decides. A bad exit code or a
// missing program asks for a repair, while a command line that cannot be resolved is a plain
// failure, since installing again would not change it.
TEST_F(LinterHealthTest, VersionCommandOutcomes) {
  // Start of the message when the check ends in an exception it has no own wording for; the text
  // of that exception follows.
  const std::string unexpected =
      "Unexpected exception thrown while running HealthCheck ";
  struct Case {
    std::string run;
    std::string regex;
    S status;
    std::string message;
  } cases[] = {
      {"", "", S::kNotSupported, "Linter does not support HealthCheck"},
      {"fake version", "version ${semver}", S::kHealthy, ""},
      // A version that cannot be read is not a broken installation.
      {"fake silent", "version ${semver}", S::kHealthy, ""},
      {"fake exit 3", "${semver}", S::kRepairRequired,
       "version command did not return 0 exit code. tooling install repair "
       "required"},
      {"missing-fake --version", "${semver}", S::kRepairRequired,
       "Binary not found. Next check run may repair installation"},
      {"fake ${nope}", "${semver}", S::kFailed,
       "Health check failed. Token 'nope' could not be resolved for input"},
      {"fake ${a}${b}", "${semver}", S::kFailed,
       "Health check failed. Tokens 'a,b' could not be resolved for input"},
      // A system linter's own directory resolves to nothing.
      {"${linter}/bin/fake", "${semver}", S::kFailed,
       unexpected + "Could not expand arg0 ${linter}/bin/fake"},
  };
  for (const Case& c : cases) {
    // The pattern comes first and the command second, the reverse of their order in Case.
    definition_.version_command = {c.regex, c.run};
    const HealthCheckResult result = Check();
    EXPECT_EQ(result.status, c.status) << c.run << ": " << result.message;
    EXPECT_EQ(result.message, c.message) << c.run;
  }
}

TEST_F(LinterHealthTest, ToolsAreCheckedBeforeTheVersionCommand) {
  // A version command that would ask for a repair: reached only when no
  // tool has checks.
  definition_.version_command = {"${semver}", "fake exit 3"};
  // The version command exits with 3, so kHealthy for good proves that it was not reached. The two
  // rows with broken show that one failing tool decides the result on either side of a healthy
  // one.
  struct Case {
    std::vector<std::string> tools;
    S status;
  } cases[] = {
      {{"good"}, S::kHealthy},
      {{"unchecked", "good"}, S::kHealthy},
      {{"broken", "good"}, S::kRepairRequired},
      {{"good", "broken"}, S::kRepairRequired},
      {{"unchecked"}, S::kRepairRequired},
  };
  for (const Case& c : cases) {
    definition_.tools = c.tools;
    const HealthCheckResult result = Check();
    EXPECT_EQ(result.status, c.status)
        << fmt::format("{}", fmt::join(c.tools, ",")) << ": " << result.message;
  }
  // With neither a tool check nor a version command there is nothing to run, which is reported as
  // not supported and not as healthy.
  definition_.tools = {"unchecked"};
  definition_.version_command = {};
  EXPECT_EQ(Check().status, S::kNotSupported);
}

TEST_F(LinterHealthTest, AHangingVersionCommandIsKilledAndFails) {
  // The script replaces itself with sleep through exec, so killing the child ends the sleep too
  // and leaves no orphan running for ten minutes.
  definition_.version_command = {"${semver}", "fake hang"};
  const HealthCheckResult result = Check(/*timeout_ms=*/300);
  // A timeout counts as kFailed and not as kRepairRequired: it does not show that the installation
  // is broken.
  EXPECT_EQ(result.status, S::kFailed);
  EXPECT_EQ(result.message,
            "Unexpected exception thrown while running HealthCheck 'fake "
            "hang' did not finish within 300 ms");
}

TEST_F(LinterHealthTest, CancellationEndsTheCheckAsCancelled) {
  // The version command and a tool's check alike.
  for (bool through_tool : {false, true}) {
    // The version command is set in both passes. In the second one the check of good runs in its
    // place, and although "fake version" would end by itself at once, the cancellation must still
    // win.
    definition_.version_command = {"${semver}", "fake hang"};
    definition_.tools.clear();
    if (through_tool) definition_.tools = {"good"};
    auto linter = Make();
    auto cancellation = std::make_shared<base::ProcessCancellationHandler>();
    // Cancelled before the child starts: it is killed right after.
    cancellation->Cancel();
    try {
      // Cancellation has to leave as an exception. Were it folded into a kFailed result like other
      // errors, the call would return and reach the failure below.
      linter->HealthCheck(environment_, /*timeout_ms=*/0, cancellation);
      ADD_FAILURE() << "not cancelled, through tool: " << through_tool;
    } catch (const LintCancellationException& e) {
      EXPECT_STREQ(e.what(), "fake cancelled");
    }
  }
}

// Prepare takes neither an environment nor a time limit as arguments, unlike HealthCheck, so this
// fixture supplies both through a session.
class LinterPrepareTest : public LinterHealthTest {
 protected:
  LinterPrepareTest() {
    base::Execute({"git", "init", "-q", repo_.string()}, {});
    fs::create_directories(repo_ / "sub");
  }

  // An execution whose session has `timeout_ms` as its time limit.
  std::shared_ptr<ExecutionContext> Execution(
      std::optional<int64_t> timeout_ms) {
    SessionOptions options;
    options.skip_upstream = true;
    options.action_timeout = timeout_ms;
    // The session gets a context of its own from a second Build(), while the execution is created
    // on context_, the one Make() uses too.
    auto session = std::make_shared<SessionContext>(
        App(), std::shared_ptr<LintContext>(Build()), options);
    // Without this the session would keep its own PATH, and "fake" would not be looked up in bin_.
    session->environment_ = environment_;
    return ExecutionContext::Create(*context_, {}, repo_.string(), session, "",
                                    false, 1);
  }
};

TEST_F(LinterPrepareTest, RunsInTheWorkspaceDirectory) {
  const fs::path out = scratch_.path() / "pwd.txt";
  command_.prepare_run = "fake pwd " + out.string();
  auto execution = Execution(std::nullopt);
  // Removes the file after reading it, so the second read cannot pass on what the first run left
  // behind.
  auto read = [&] {
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    fs::remove(out);
    return line;
  };
  Make()->Prepare(*execution, std::nullopt);
  // Both sides are resolved because the temporary directory may itself be reached through a link,
  // and pwd may print either form.
  EXPECT_EQ(fs::canonical(read()), fs::canonical(repo_));
  Make()->Prepare(*execution, base::RelativePath("sub"));
  EXPECT_EQ(fs::canonical(read()), fs::canonical(repo_ / "sub"));
}

TEST_F(LinterPrepareTest, Failures) {
  auto execution = Execution(/*timeout_ms=*/300);
  struct Case {
    std::string prepare_run;
    std::string cause;
  } cases[] = {
      {"fake exit 4", "'fake exit 4' exited with exit_code=4"},
      {"fake hang", "'fake hang' did not finish within 300 ms"},
  };
  for (const Case& c : cases) {
    command_.prepare_run = c.prepare_run;
    try {
      Make()->Prepare(*execution, std::nullopt);
      ADD_FAILURE() << c.prepare_run << " did not fail";
    } catch (const base::ExternalException& e) {
      // The outer exception names the linter, and the reason travels nested inside it.
      EXPECT_STREQ(e.what(), "Failed to prepare fake");
      try {
        // Throws the nested exception when there is one and otherwise simply returns, so the next
        // line is reached just when the cause was lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "nothing nested";
      } catch (const base::ExecutionException& cause) {
        EXPECT_NE(std::string(cause.what()).find(c.cause), std::string::npos)
            << cause.what();
      }
    }
  }
  // A missing program is found missing before anything runs.
  command_.prepare_run = "missing-fake";
  // The exception arrives as itself, not wrapped in "Failed to prepare fake".
  EXPECT_THROW(Make()->Prepare(*execution, std::nullopt),
               base::BinaryNotFoundException);
}

TEST_F(LinterPrepareTest, NothingToPrepareStartsNothing) {
  // An entry that cannot resolve would fail any start.
  definition_.environment = {{"X", "${nope}", {}, false}};
  command_.prepare_run = "";
  Make()->Prepare(*Execution(std::nullopt), std::nullopt);
  // The counterpart of the call above: with a command to run, the same entry does throw, which
  // shows that the empty command was what kept it from being resolved.
  command_.prepare_run = "fake version";
  EXPECT_THROW(Make()->Prepare(*Execution(std::nullopt), std::nullopt),
               base::UnknownTokensException);
}

TEST_F(LinterPrepareTest, CancellationIsNotAFailedPreparation) {
  command_.prepare_run = "fake hang";
  // No time limit, so the cancellation is what must end the child.
  auto execution = Execution(std::nullopt);
  auto cancellation = std::make_shared<base::ProcessCancellationHandler>();
  // The delay normally lets the child start first, which covers cancelling a running program; the
  // health check test cancels before the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellation->Cancel();
  });
  EXPECT_THROW(Make()->Prepare(*execution, std::nullopt, cancellation),
               LintCancellationException);
  // EXPECT_THROW catches whatever is thrown, so this line is reached even when the expectation
  // fails. Destroying a thread that was not joined would end the whole test program.
  canceller.join();
}

TEST_F(LinterPrepareTest, TheKeyFollowsTheSystemProgram) {
  auto execution = Execution(std::nullopt);
  // A new hasher and a new linter per call, so nothing remembered from an earlier call can hide a
  // change on disk or in the definition.
  auto key = [&] {
    base::FieldHasher hasher;
    Make()->HashInputs(*execution, base::AbsolutePath(repo_), hasher,
                       base::RelativePath("a.py"), {});
    return hasher.Finish16();
  };
  const auto first = key();
  EXPECT_EQ(key(), first);
  // An upgrade of the system's copy keeps its path.
  std::ofstream(bin_ / "fake", std::ios::app) << "# 1.2.4\n";
  const auto upgraded = key();
  EXPECT_NE(upgraded, first);
  // Another copy earlier on PATH.
  WriteProgram(scratch_.path() / "bin0" / "fake", kFake);
  // The execution reads its session's environment, so changing it there is enough and no new
  // execution is needed.
  execution->session_->environment_.Set(
      "PATH", (scratch_.path() / "bin0").string() + ":" + bin_.string());
  // The copy in bin0 has the text that the first key was computed from, so the comparison is with
  // the upgraded key. Whether equal programs at two paths share a key is left open.
  EXPECT_NE(key(), upgraded);

  // A linter of compile commands has no key without its file's command.
  definition_.query_compile_commands = true;
  EXPECT_THROW(key(), CompileCommandException);
}

class DefaultPluginHealthTest : public testing::LinterRunTest {};

TEST_F(DefaultPluginHealthTest,
       InstalledLintersAreHealthyMissingOnesNeedRepair) {
  const std::vector<std::string> linters = {
      "flake8",       "yamllint",   "black",    "gofmt",
      "clang-format", "shellcheck", "stylelint"};
  Start(fmt::format("version: 0.1\nlint:\n  enabled: [{}]\n",
                    fmt::join(linters, ", ")));
  // A copy, so the changes to PATH below do not reach the session.
  base::ProcessEnvironment env = session_->environment_;
  // The npm tools that scripts/setup installs, then the session's PATH.
  env.Set("PATH",
          (test_support::SourceDir() / ".cache/npm-tools/node_modules/.bin")
                  .string() +
              ":" + std::string(env.Get("PATH").value_or("")));
  for (const std::string& name : linters) {
    // One capture per linter, so the line logged for one cannot satisfy the next. The log is
    // needed because kHealthy alone proves little: a version that cannot be read is healthy as
    // well.
    base::LogCapture log;
    const HealthCheckResult result = Find(name).HealthCheck(env, 60000);
    EXPECT_EQ(result.status, S::kHealthy) << name << ": " << result.message;
    EXPECT_EQ(result.message, "") << name;
    // The definition's pattern finds the version in the real output.
    EXPECT_NE(log.text().find(name + " parsed version "), std::string::npos)
        << log.text();
  }
  // Nothing on PATH: every one of them needs installing again.
  env.Set("PATH", bin_.string());
  for (const std::string& name : linters) {
    const HealthCheckResult result = Find(name).HealthCheck(env, 60000);
    EXPECT_EQ(result.status, S::kRepairRequired) << name;
    EXPECT_EQ(result.message,
              "Binary not found. Next check run may repair installation")
        << name;
  }
}

TEST_F(DefaultPluginHealthTest, IssueLinksOfTheDefinitions) {
  Start("version: 0.1\nlint:\n  enabled: [flake8, shellcheck, black]\n");
  struct Case {
    std::string linter;
    std::string code;
    std::string url;
  } cases[] = {
      {"flake8", "E225", "https://www.flake8rules.com/rules/E225.html"},
      {"shellcheck", "SC2086", "https://www.shellcheck.net/wiki/SC2086"},
      // No pattern: no link.
      {"black", "E1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.linter).FormatIssueUrl(c.code), c.url) << c.linter;
  }
}

}  // namespace
}  // namespace torvy::cli::lint
