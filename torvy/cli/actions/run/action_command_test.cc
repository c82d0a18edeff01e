#include "torvy/cli/actions/run/action_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "torvy/base/process/self.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_test_util.h"
#include "torvy/cli/execute.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::WriteText;

constexpr char kConfig[] = R"(actions:
  enabled: [hooked, hooked-shell, two-lines, fed]
  definitions:
    - id: shell
      run: echo out; echo err >&2; echo "$0"; exit 3
    - id: tty-true
      run: test -t 0 && echo terminal || echo none
      interactive: true
    - id: tty-optional
      run: test -t 0 && echo terminal || cat
      interactive: optional
    - id: read-input
      run: cat; echo end
    - id: where
      run: pwd
      run_from: sub
    - id: where-workspace
      run: pwd
      run_from: ${workspace}/sub
    - id: where-root
      run: pwd
    - id: where-unknown
      run: pwd
      run_from: ${nope}/x
    - id: words
      run: printf '%s|' ${@} -- ${target}; X=kept; echo ${X}
    - id: self
      run: torvy --help
    - id: self-glued
      run: torvyish
    - id: unresolvable
      run: echo ${gone} ${missing.key}
    - id: env
      run: env
      environment:
        - name: ACTION_VAR
          value: ${workspace}/a
    - id: hooked
      run: torvy --help ${@} ${target}
      triggers:
        - git_hooks: [pre-commit]
    - id: hooked-shell
      run: torvy --help
      shell: bash
      triggers:
        - git_hooks: [pre-commit]
    - id: two-lines
      run: |-
        torvy --help
        echo second
      triggers:
        - git_hooks: [pre-commit]
    - id: fed
      run: torvy print-config
      triggers:
        - git_hooks: [pre-push]
)";

RunOptions Files(std::vector<fs::path> files) {
  RunOptions options;
  options.files = std::move(files);
  return options;
}

class ActionCommandTest : public testing::RepoFixture {
 protected:
  void SetUp() override {
    SetUpRepo(kConfig);
    fs::create_directories(repo_ / "sub");
    builder_.emplace(*app_,
                     [this](context::AppContext& app, int argc, char** argv) {
                       calls_.emplace_back(argv, argv + argc);
                       entry_input_ = app.in.ReadRemaining();
                       return 7;
                     });
  }

  ExecutionResult Run(const std::string& name,
                      std::vector<std::string> args = {},
                      RunOptions options = {},
                      std::optional<InputFileView> input = {}) {
    const ActionRunContext run =
        MakeRun(name, std::move(args), std::move(options));
    return RunActionCommand(*builder_, run, std::nullopt, input);
  }

  // Records the in-process calls.
  std::vector<std::vector<std::string>> calls_;
  std::string entry_input_;
  std::optional<DagBuilder> builder_;
};

TEST_F(ActionCommandTest, ShellCommandOutputAndExitCode) {
  const ExecutionResult result = Run("shell");
  EXPECT_EQ(result.exit_code, 3);
  // The action id stands as the script's name.
  EXPECT_EQ(result.out, "out\nshell\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_FALSE(result.error_path.has_value());
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(ActionCommandTest, StandardInputWithoutATerminal) {
  // Not interactive: /dev/null.
  EXPECT_EQ(Run("read-input").out, "end\n");
  // Optional: /dev/null as well.
  EXPECT_EQ(Run("tty-optional").out, "");
  // Interactive needs a terminal.
  const ExecutionResult none = Run("tty-true");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Could not resolve stdin for this interactive command");
  EXPECT_EQ(none.out, "");
  // The caller's input wins.
  base::File fed = base::File::TempFile();
  fed.Write("fed\n");
  fed.Seek(0, SEEK_SET);
  EXPECT_EQ(Run("read-input", {}, {}, InputFileView{fed.stream(), "x"}).out,
            "fed\nend\n");
  base::File tty_fed = base::File::TempFile();
  tty_fed.Write("given\n");
  tty_fed.Seek(0, SEEK_SET);
  EXPECT_EQ(Run("tty-true", {}, {}, InputFileView{tty_fed.stream(), ""}).out,
            "none\n");
}

TEST_F(ActionCommandTest, StandardInputOnATerminal) {
  // A child whose standard input and controlling terminal are a pty.
  int result_pipe[2];
  ASSERT_EQ(pipe(result_pipe), 0);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result_pipe[0]);
    std::string report;
    for (const char* name : {"tty-true", "tty-optional"}) {
      report += Run(name).out;
    }
    std::ignore = write(result_pipe[1], report.data(), report.size());
    _exit(0);
  }
  close(result_pipe[1]);
  // Drain the terminal so that the child never blocks on it.
  char buffer[4096];
  while (read(master, buffer, sizeof(buffer)) > 0) {
  }
  std::string report;
  ssize_t n;
  while ((n = read(result_pipe[0], buffer, sizeof(buffer))) > 0) {
    report.append(buffer, static_cast<size_t>(n));
  }
  close(result_pipe[0]);
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(report, "terminal\nterminal\n");
}

TEST_F(ActionCommandTest, WorkingDirectory) {
  const std::string sub = (repo_ / "sub").string();
  EXPECT_EQ(Run("where").out, sub + "\n");
  EXPECT_EQ(Run("where-workspace").out, sub + "\n");
  EXPECT_EQ(Run("where-root").out, repo_.string() + "\n");
  EXPECT_THROW(Run("where-unknown"), base::UnknownTokensException);
}

TEST_F(ActionCommandTest, ArgumentsTargetsAndShellVariables) {
  const ExecutionResult result =
      Run("words", {"a b", "c"}, Files({"src/x y.cc", "z.cc"}));
  EXPECT_EQ(result.out, "a b|c|--|src/x y.cc|z.cc|kept\n");
  // Unknown tokens stay for the shell; a token without a value now stops
  // the run.
  EXPECT_THAT(Run("unresolvable").err, HasSubstr("bad substitution"));
  base::TemplateResolver resolver;
  resolver.Add([](std::string_view token) -> base::ReplacerAnswer {
    if (token == "gone") return base::ReplacerResult::kUnavailable;
    return base::ReplacerResult::kNotFound;
  });
  std::optional<InputFileView> input;
  try {
    RunActionCommand(*builder_, MakeRun("unresolvable"), resolver, input);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "Could not template resolve run command for 'unresolvable'");
  }
}

TEST_F(ActionCommandTest, LeadingProgramNameRunsThisExecutable) {
  // The test program stands in for the program here.
  EXPECT_THAT(Run("self").out, HasSubstr("Google Test"));
  // Only the first five characters are replaced.
  EXPECT_THAT(Run("self-glued").err,
              HasSubstr(base::GetSelfExecutablePath().string() + "ish"));
}

TEST_F(ActionCommandTest, EnvironmentIsComposedFromScratch) {
  env_.Set("TORVY_TELEMETRY", "off");
  env_.Set("GITHUB_TOKEN", "t0ken");
  env_.Set("ASAN_SYMBOLIZER_PATH", "bin/llvm-symbolizer");
  env_.Set("TSAN_SYMBOLIZER_PATH", "/opt/tsan-symbolizer");
  env_.Set("USER", "someone");
  const std::string temp = (scratch_.path() / "temp").string();
  env_.Set("TMPDIR", temp);
  env_.Set("LC_ACTION_TEST", "not passed");
  env_.Set("UNRELATED_ACTION_TEST", "not passed");
  const ExecutionResult result = Run("env");
  std::map<std::string, std::string> vars;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(vars["TORVY_TELEMETRY"], "off");
  EXPECT_EQ(vars["GITHUB_TOKEN"], "t0ken");
  EXPECT_EQ(vars["ASAN_SYMBOLIZER_PATH"],
            (fs::current_path() / "bin/llvm-symbolizer").string());
  EXPECT_EQ(vars["TSAN_SYMBOLIZER_PATH"], "/opt/tsan-symbolizer");
  EXPECT_EQ(vars["USER"], "someone");
  EXPECT_EQ(vars["TMPDIR"], temp);
  EXPECT_EQ(vars["HOME"], (scratch_.path() / "home").string());
  EXPECT_EQ(vars["PATH"], std::getenv("PATH"));
  EXPECT_EQ(vars["ACTION_VAR"], repo_.string() + "/a");
  EXPECT_FALSE(vars.contains("LC_ACTION_TEST"));
  EXPECT_FALSE(vars.contains("UNRELATED_ACTION_TEST"));
  // Besides those: what the shell sets itself and what every child gets
  // (the program's own variables, proxies, SSH, and the sanitizers' options
  // that sanitizer builds run their tests with).
  const std::set<std::string> expected = {"TORVY_TELEMETRY",
                                          "GITHUB_TOKEN",
                                          "ASAN_SYMBOLIZER_PATH",
                                          "TSAN_SYMBOLIZER_PATH",
                                          "USER",
                                          "HOME",
                                          "PATH",
                                          "TMPDIR",
                                          "TMP",
                                          "TEMP",
                                          "TEMPDIR",
                                          "ACTION_VAR",
                                          "PWD",
                                          "SHLVL",
                                          "_",
                                          "ASAN_OPTIONS",
                                          "LSAN_OPTIONS",
                                          "TSAN_OPTIONS",
                                          "UBSAN_OPTIONS"};
  for (const auto& [name, value] : vars) {
    if (expected.contains(name) || name.starts_with("TORVY_") ||
        name.find("_proxy") != std::string::npos ||
        name.find("_PROXY") != std::string::npos || name.starts_with("SSH_")) {
      continue;
    }
    ADD_FAILURE() << "unexpected variable " << name;
  }
}

TEST_F(ActionCommandTest, ProgramCommandOfAHookRunsInProcess) {
  base::File fed = base::File::TempFile();
  fed.Write("hook input\n");
  fed.Seek(0, SEEK_SET);
  const ExecutionResult result =
      Run("hooked.git_hook.pre-commit", {"a b"}, Files({"x.cc", "y z.cc"}),
          InputFileView{fed.stream(), "input"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.out, "");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_THAT(calls_[0],
              ElementsAre("torvy", "--help", "a b", "x.cc", "y z.cc"));
  // The command read the run's input through the application.
  EXPECT_EQ(entry_input_, "hook input\n");
  // ... and the application has its own input back.
  EXPECT_EQ(app_->in.stream(), stdin);

  // No args: the word disappears.
  calls_.clear();
  Run("hooked.git_hook.pre-commit");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_THAT(calls_[0], ElementsAre("torvy", "--help"));
}

TEST_F(ActionCommandTest, OtherProgramCommandsRunThroughTheShell) {
  // Without a hook trigger: through the shell, with this executable.
  const ExecutionResult manual = Run("hooked");
  EXPECT_EQ(manual.exit_code, 0);
  EXPECT_THAT(manual.out, HasSubstr("Google Test"));
  // With a shell of its own, or followed by a second line, a hook's command
  // goes to the shell as well; a hook's output is not captured.
  for (const std::string name :
       {"hooked-shell.git_hook.pre-commit", "two-lines.git_hook.pre-commit"}) {
    SCOPED_TRACE(name);
    const ExecutionResult result = Run(name);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(ActionCommandTest, InProcessRunOfTheRealEntry) {
  DagBuilder builder(
      *app_, [](context::AppContext& app, int argc, char** argv) {
        return cli::Execute(app, argc, argv, /*full_options=*/false);
      });
  base::File fed = base::File::TempFile();
  std::optional<InputFileView> input = InputFileView{fed.stream(), ""};
  const ActionRunContext run = MakeRun("fed.git_hook.pre-push");
  const ExecutionResult result =
      RunActionCommand(builder, run, std::nullopt, input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  // The nested run printed the merged configuration, this action included.
  EXPECT_THAT(Printed(), HasSubstr("run: torvy print-config"));
}

}  // namespace
}  // namespace torvy::cli::actions
