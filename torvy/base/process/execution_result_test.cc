/*
 * Checks the text forms of commands and results: a shell line to run again, a YAML document, a
 * flat map of strings, and the messages and details of the exceptions. Most tests change a few
 * fields of the shared sample command and compare what comes out. YAML is parsed back before it is
 * checked, so the tests pin the values a reader gets and not how the emitter quotes them. One test
 * also runs a rendered line in a real shell, which has to find `sh` and `cat`.
 */
#include "torvy/base/process/execution_result.h"

#include <absl/container/flat_hash_map.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sample has no stdin path and leaves both optional file lists unset, so a test that needs
// them sets them itself. `binary` differs from the first word of `command`, which shows that
// rendered lines use `tool` and not the resolved path. Several expected strings below spell out
// these values and must change with them.
ExecutionCommand FixCommand() {
  ExecutionCommand command;
  command.command = {"tool", "--fix", "a", "b"};
  command.binary = "/bin/tool";
  command.args = {"--fix", "a", "b"};
  command.env = ProcessEnvironment{"PATH=/bin"};
  command.run_from = "/repo";
  // In microseconds: 90,000,000 / 1,000,000 = 90 seconds, which the tests read back as "1m30s".
  command.timeout = 90'000'000;
  return command;
}

// Emits `write` into a map and reads the document back.
template <typename Write>
YAML::Node EmitMap(Write write) {
  // The map is opened and closed here, so `write` must add only complete key and value pairs. An
  // odd count or a map of its own would leave the emitter in a bad state, which the check below
  // reports with the emitter's own error text.
  YAML::Emitter out;
  out << YAML::BeginMap;
  write(out);
  out << YAML::EndMap;
  EXPECT_TRUE(out.good()) << out.GetLastError();
  return YAML::Load(out.c_str());
}

TEST(ExitStatusNameTest, NamesTheFourValuesAndNothingElse) {
  EXPECT_EQ(ExitStatusName(ExitStatus::kExited), "kExited");
  EXPECT_EQ(ExitStatusName(ExitStatus::kTimeout), "kTimeout");
  EXPECT_EQ(ExitStatusName(ExitStatus::kAbnormal), "kAbnormal");
  EXPECT_EQ(ExitStatusName(ExitStatus::kCancelled), "kCancelled");
  // Casts make values without an enumerator, one above the named ones and one below; both have to
  // give an empty name.
  EXPECT_EQ(ExitStatusName(static_cast<ExitStatus>(4)), "");
  EXPECT_EQ(ExitStatusName(static_cast<ExitStatus>(-1)), "");
}

TEST(RenderCommandLineTest, RendersARerunnableShellLine) {
  // The defaults leave a part out, so a case names just the parts it is about; `{}` skips the
  // environment when only the paths matter.
  auto make = [](std::vector<std::string> words, ProcessEnvironment env = {},
                 std::string stdin_path = "", std::string run_from = "") {
    ExecutionCommand command;
    command.command = std::move(words);
    command.env = std::move(env);
    command.stdin_path = std::move(stdin_path);
    command.run_from = std::move(run_from);
    return command;
  };
  // Each part of a line appears only when its field is set: `cd` with a directory, `env -i` with
  // an environment, `cat ... |` with a stdin path. A single quote inside a quoted word closes the
  // quotes, adds `"'"` and opens them again, so /i'n becomes '/i'"'"'n'. A dotted name such as
  // bamboo.buildKey is no shell variable, so it gets an empty value in place of a reference.
  struct {
    const char* name;
    ExecutionCommand command;
    std::string expected;
  } cases[] = {
      {"directory and environment", FixCommand(),
       R"((cd /repo; env -i PATH="$PATH" tool --fix a b))"},
      {"bare command", make({"git", "status"}), "git status"},
      // Words, the directory and the stdin path are quoted alike.
      {"quoting", make({"tool", "a b"}, {}, "/tmp/in put", "/my repo"),
       "(cd '/my repo'; cat '/tmp/in put' | tool 'a b')"},
      {"quotes in paths", make({"t"}, {}, "/i'n", "/r;$x"),
       R"((cd '/r;$x'; cat '/i'"'"'n' | t))"},
      // Without env the first word could read as an assignment.
      {"assignment-like first word", make({"A=b", "c=d"}), "'A=b' c=d"},
      {"assignment-like word after env",
       make({"A=b"}, ProcessEnvironment{"X=1"}), R"(env -i X="$X" A=b)"},
      {"name the shell cannot expand",
       make({"t"}, ProcessEnvironment{"bamboo.buildKey=k"}),
       "env -i bamboo.buildKey= t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderCommandLine(c.command), c.expected);
  }
}

TEST(RenderCommandLineTest, ShellRerunsTheLineFromAwkwardPaths) {
  const AutoDeleteDir dir = AutoDeleteDir::Create("rerun");
  ExecutionCommand command;
  // `pwd` reports the directory and `cat` copies stdin, so one output proves that both paths
  // survived quoting. Without an environment the line has no `env -i`, and the commands are found
  // through the PATH of the test.
  command.command = {"sh", "-c", "pwd; cat"};
  command.run_from = (dir.path() / "r;un $HOME 'x'").native();
  command.stdin_path = (dir.path() / "in put; `false`").native();
  std::filesystem::create_directory(command.run_from);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // shell opens the file.
  std::ofstream(command.stdin_path) << "hello\n";

  FILE* shell = popen(RenderCommandLine(command).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string output;
  char buffer[256];
  // `fread` adds no terminating null, so the count decides how much of the buffer is appended. A
  // count of 0 ends the loop.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) {
    output.append(buffer, n);
  }
  // Waits for the shell as well; a failed `cd` would give a nonzero status here.
  EXPECT_EQ(pclose(shell), 0);
  EXPECT_EQ(output, command.run_from + "\nhello\n");
}

TEST(RenderCommandLineTest, NeverShowsEnvironmentValues) {
  ExecutionCommand command;
  command.command = {"tool"};
  command.env = ProcessEnvironment{"TORVY_TOKEN=s3cr3t", "A=x y"};
  const std::string line = RenderCommandLine(command);
  // A reference to the variable of the same name stands for each value, so the person who runs the
  // line supplies the values from their own shell. The space in "x y" therefore needs no special
  // quoting.
  EXPECT_EQ(line, R"(env -i TORVY_TOKEN="$TORVY_TOKEN" A="$A" tool)");
  EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
}

TEST(ExecutionResultTest, ToStringWritesCommandAndOutcome) {
  ExecutionResult result;
  result.invocation = FixCommand();
  // One optional list is set and the other left unset, to show both outcomes: a sequence, and no
  // key at all.
  result.invocation.affects_cache = std::vector<std::string>{"a.cfg"};
  result.exit_status = ExitStatus::kCancelled;
  result.exit_code = 9;
  result.std_err = "boom\n";
  const YAML::Node doc =
      EmitMap([&](YAML::Emitter& out) { result.ToString(out); });

  // Literal blocks read back with their final line break.
  EXPECT_EQ(doc["command"].as<std::string>(), "tool --fix a b\n");
  EXPECT_EQ(doc["stdin_path"].as<std::string>(), "(none)");
  EXPECT_EQ(doc["run_from"].as<std::string>(), "/repo");
  EXPECT_EQ(doc["timeout"].as<std::string>(), "1m30s");
  EXPECT_EQ(doc["rerun"].as<std::string>(), RenderCommandLine(FixCommand()));
  ASSERT_TRUE(doc["affects_cache"].IsSequence());
  EXPECT_EQ(doc["affects_cache"][0].as<std::string>(), "a.cfg");
  EXPECT_FALSE(doc["direct_configs"]);
  // The YAML form has its own lower-case words; ExitStatusName() would give "kCancelled".
  EXPECT_EQ(doc["exit_status"].as<std::string>(), "cancelled");
  EXPECT_EQ(doc["exit_code"].as<int>(), 9);
  EXPECT_EQ(doc["stdout"].as<std::string>(), "(none)");
  EXPECT_EQ(doc["stderr"].as<std::string>(), "boom\n");
}

TEST(ExecutionResultTest, OutputsThatStartWithSpacesReadBack) {
  // taplo's log lines start with a space; a block would take the first
  // line's indentation for the block's and break the document at the next.
  for (const std::string text :
       {" INFO found\nERROR bad\n", "\n\n  indented\nnot\n", "plain\n  x\n",
        "\tTab\n"}) {
    SCOPED_TRACE(text);
    ExecutionResult result;
    result.invocation = FixCommand();
    result.std_out = text;
    result.std_err = text;
    const YAML::Node doc =
        EmitMap([&](YAML::Emitter& out) { result.ToString(out); });
    // The comparison is exact, so the two empty lines that open the second text and the final line
    // breaks have to survive too.
    EXPECT_EQ(doc["stdout"].as<std::string>(), text);
    EXPECT_EQ(doc["stderr"].as<std::string>(), text);
  }
}

TEST(ExecutionResultTest, EmitCommandWritesKeysInOrder) {
  ExecutionCommand command = FixCommand();
  command.stdin_path = "/tmp/in";
  command.timeout = 0;
  // Set but empty, which is not the same as unset: `direct_configs` still gets its key, while
  // `affects_cache` is missing from the list below.
  command.direct_configs = std::vector<std::string>{};
  const YAML::Node doc = EmitMap(
      [&](YAML::Emitter& out) { ExecutionResult::EmitCommand(command, out); });
  std::vector<std::string> keys;
  // Lookup by key would hide the order, so the keys are collected by iteration, which follows the
  // document.
  for (const auto& entry : doc) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("command", "stdin_path", "run_from",
                                     "timeout", "rerun", "direct_configs"));
  EXPECT_EQ(doc["stdin_path"].as<std::string>(), "/tmp/in\n");
  EXPECT_EQ(doc["timeout"].as<std::string>(), "0");
}

TEST(ExecutionResultTest, OutOfRangeStatusRendersEmpty) {
  ExecutionResult result;
  result.exit_status = static_cast<ExitStatus>(7);
  const YAML::Node doc =
      EmitMap([&](YAML::Emitter& out) { result.ToString(out); });
  // as() throws for a missing key, so this also shows that the key is still written.
  EXPECT_EQ(doc["exit_status"].as<std::string>(), "");
}

TEST(ExecutionResultTest, DebugStringAddsTextsAndKeepsExistingKeys) {
  ExecutionResult result;
  result.invocation = FixCommand();
  // Set() appends the new name after PATH, hence the order of the names in the "env" text below.
  result.invocation.env.Set("TORVY_TOKEN", "s3cr3t");
  result.invocation.direct_configs = std::vector<std::string>{"x", "y"};
  result.exit_status = ExitStatus::kAbnormal;
  result.exit_code = -15;
  result.std_err = "err";

  absl::flat_hash_map<std::string, std::string> map = {{"command", "mine"}};
  result.DebugString(map);

  EXPECT_EQ(map["command"], "mine");
  EXPECT_EQ(map["stdin_path"], "");
  EXPECT_EQ(map["run_from"], "/repo");
  EXPECT_EQ(map["timeout"], "1m30s");
  EXPECT_EQ(map["env"], "PATH\nTORVY_TOKEN\n");
  // Asked with contains() because operator[] would insert the missing key.
  EXPECT_FALSE(map.contains("affects_cache"));
  EXPECT_EQ(map["direct_configs"], "x,y");
  EXPECT_EQ(map["exit_status"], "abnormal");
  EXPECT_EQ(map["exit_code"], "-15");
  // Unlike the YAML form, empty output stays empty here.
  EXPECT_EQ(map["stdout"], "");
  EXPECT_EQ(map["stderr"], "err");
  for (const auto& [key, value] : map) {
    EXPECT_THAT(value, Not(HasSubstr("s3cr3t"))) << key;
  }
}

TEST(ExecutionResultTest, CopiesAreDeep) {
  ExecutionResult result;
  result.invocation = FixCommand();
  ExecutionResult copy = result;
  copy.invocation.env.Set("PATH", "/other");
  copy.invocation.command[0] = "other";
  EXPECT_EQ(result.invocation.env.Get("PATH"), "/bin");
  EXPECT_EQ(result.invocation.command[0], "tool");
}

TEST(ExecutionExceptionTest, CarriesTheResultAsYaml) {
  ExecutionResult result;
  result.invocation = FixCommand();
  result.exit_code = 3;
  result.std_out = "out\n";
  const ExecutionException error(result);
  EXPECT_STREQ(error.what(), "ExecutionException");
  EXPECT_EQ(error.result().exit_code, 3);

  YAML::Emitter out;
  // WriteYaml() opens its own map, so EmitMap() is not used; ToString() writes only the pairs.
  error.WriteYaml(out);
  const YAML::Node doc = YAML::Load(out.c_str());
  // The test sets no status, so this is the default one.
  EXPECT_EQ(doc["exit_status"].as<std::string>(), "exited");
  EXPECT_EQ(doc["exit_code"].as<int>(), 3);
  EXPECT_EQ(doc["stdout"].as<std::string>(), "out\n");
}

TEST(ProcessExceptionTest, NamesTheCommandLine) {
  const ProcessException error(FixCommand());
  EXPECT_EQ(
      std::string(error.what()),
      R"(Process failure: (cd /repo; env -i PATH="$PATH" tool --fix a b))");
  EXPECT_EQ(error.command().binary, "/bin/tool");

  YAML::Emitter out;
  error.WriteYaml(out);
  const YAML::Node doc = YAML::Load(out.c_str());
  EXPECT_EQ(doc["command"].as<std::string>(), "tool --fix a b\n");
  // The process gave no result, so only the command is described.
  EXPECT_FALSE(doc["exit_code"]);
}

TEST(BinaryNotFoundExceptionTest, DetailsNameBinaryAndSearchedDirectories) {
  const BinaryNotFoundException error("tool", {"/a", "/b"});
  EXPECT_EQ(error.binary(), "tool");
  const YAML::Node& details = error.details();
  EXPECT_EQ(details["message"].as<std::string>(),
            "Unable to find binary in PATH");
  EXPECT_EQ(details["binary"].as<std::string>(), "tool");
  // Stops the test here on a wrong size, before the index below is used.
  ASSERT_EQ(details["PATH"].size(), 2u);
  EXPECT_EQ(details["PATH"][1].as<std::string>(), "/b");
  EXPECT_THAT(error.what(), HasSubstr("Unable to find binary in PATH"));

  const BinaryNotFoundException no_path("tool", {});
  // With no directories searched, the key still holds a sequence, just an empty one.
  EXPECT_TRUE(no_path.details()["PATH"].IsSequence());
  EXPECT_EQ(no_path.details()["PATH"].size(), 0u);
}

}  // namespace
}  // namespace torvy::base
