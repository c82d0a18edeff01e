/*
 * Checks the generated shell text in two ways: against exact strings, and by running it in the
 * real shells and comparing what arrives. For the second way ShellsTestRun() writes a script to a
 * private directory, runs the shell on it without the user's configuration and returns its output.
 * The exact comparisons need no shell installed. Elvish's output is only compared as text and
 * never run.
 */
#include "torvy/cli/shell/shells.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/process/execute.h"

namespace torvy::cli::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Values no shell may expand, substitute or split.
const char* const kShellsTestHostile[] = {
    "two  spaces",    "double\"quote",
    "single'quote",   "$(echo sub)",
    "`echo back`",    "bang!bang",
    "trailing\\",     "$HOME ${PATH}",
    "back\\slash\\n", "",
    "tab\there",      "a:b::c",
};

// The exit status of `command -v` is 0 when the program is found. The name enters the command line
// unquoted, so only plain fixed names may be passed.
bool ShellsTestHave(const char* program) {
  return std::system(
             (std::string("command -v ") + program + " >/dev/null").c_str()) ==
         0;
}

// Runs `script` with the shell `program` non-interactively; its output.
std::string ShellsTestRun(const std::string& program,
                          const std::vector<std::string>& flags,
                          const std::string& script) {
  // Under the test's own TMPDIR, never the user's shared /tmp.
  std::string dir_template =
      (fs::temp_directory_path() / "shells-test-XXXXXX").native();
  // mkdtemp() writes the final name over the X's in place, hence the writable string. Every call
  // gets a directory of its own, so parallel runs do not collide.
  const fs::path dir = mkdtemp(dir_template.data());
  const fs::path file = dir / "script";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the shell starts.
  std::ofstream(file) << script;
  std::vector<std::string> command = {program};
  command.insert(command.end(), flags.begin(), flags.end());
  // The script goes in as a file after the flags, as in "bash --norc DIR/script", so no further
  // layer of quoting comes between the text and the shell.
  command.push_back(file.native());
  base::ExecuteOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  base::ExecutionResult result = base::Execute(command, options);
  fs::remove_all(dir);
  // A fatal assertion cannot be used in a function that returns a value, so after a failure the
  // output is still handed back and compared. The directory is already removed by then.
  EXPECT_EQ(result.exit_code, 0) << result.std_err;
  return result.std_out;
}

TEST(ShellsTest, HookTextsKeepTheirShapeAndPlaceholders) {
  const ShellSet shells;
  struct {
    const Shell* shell;
    // The exact size of the hook text: any edit to a script, even of blanks, has to be matched
    // here. For tcsh no size is fixed, only the placeholder is looked for.
    size_t bytes;
    size_t placeholders;
  } cases[] = {{&shells.bash, 354, 2},
               {&shells.zsh, 458, 2},
               {&shells.elvish, 347, 1},
               {&shells.fish, 824, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell->name());
    const std::string text = c.shell->HookScript();
    EXPECT_EQ(text.size(), c.bytes);
    size_t count = 0;
    for (size_t at = text.find("{torvy}"); at != std::string::npos;
         at = text.find("{torvy}", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.placeholders);
    EXPECT_THAT(text, HasSubstr("TORVY_SHELL_HOOKS_LOADED"));
  }
  // tcsh names the running executable too, not a fixed install location.
  EXPECT_THAT(shells.tcsh.HookScript(), HasSubstr("{torvy}"));
  EXPECT_THAT(shells.tcsh.HookScript(),
              ::testing::Not(HasSubstr("/usr/local/bin")));
}

// Apart from Elvish, which sorts by name, each case has at most one change, because the map's
// order is not fixed. PATH becomes a list in fish and tcsh, but the lower-case "path" is an
// ordinary name and keeps "/a:/b" as one word.
TEST(ShellsTest, StatementsForFixedChanges) {
  const ShellSet shells;
  const VariableChanges set_path = {{"PATH", "/a:/b"}};
  const VariableChanges unset = {{"X", std::nullopt}};
  EXPECT_EQ(shells.bash.ExportStatements(set_path), "export PATH=\"/a:/b\";");
  EXPECT_EQ(shells.zsh.ExportStatements(unset), "unset X;");
  EXPECT_EQ(shells.fish.ExportStatements(set_path),
            "set -x -g PATH '/a' '/b' ;");
  EXPECT_EQ(shells.fish.ExportStatements(unset), "set -e -g X;");
  EXPECT_EQ(shells.fish.ExportStatements({{"path", "/a:/b"}}),
            "set -x -g path '/a:/b';");
  EXPECT_EQ(shells.tcsh.ExportStatements(set_path),
            "set path = ( '/a' '/b' );");
  EXPECT_EQ(shells.tcsh.ExportStatements({{"PATH", ""}}), "set path = ( '' );");
  EXPECT_EQ(shells.tcsh.ExportStatements({{"PATH", std::nullopt}}),
            "unsetenv PATH;");
  EXPECT_EQ(shells.tcsh.ExportStatements({{"path", ":x"}}),
            "setenv path ':x';");
  EXPECT_EQ(shells.elvish.ExportStatements(
                {{"B", "2"}, {"A", std::nullopt}, {"C", "ü\"\\"}}),
            R"({"A":"","B":"2","C":"ü\"\\"})");
  for (const Shell* shell : shells.shells_) {
    // Without changes the statement shells yield nothing to evaluate, while Elvish still gets a
    // JSON value.
    EXPECT_EQ(shell->ExportStatements({}),
              shell == &shells.elvish ? "null" : "");
  }
}

TEST(ShellsTest, TwoEntriesAreTwoStatementsWithNothingBetween) {
  const Bash bash;
  // Either order is right, since the hash map does not promise one.
  const std::string text =
      bash.ExportStatements({{"A", "1"}, {"B", std::nullopt}});
  EXPECT_TRUE(text == "export A=\"1\";unset B;" ||
              text == "unset B;export A=\"1\";")
      << text;
}

// Each shell, given the statements for hostile values, ends up with the
// values unchanged in its environment.
TEST(ShellsTest, ValuesStayLiteralInEveryShell) {
  const ShellSet shells;
  struct {
    const Shell* shell;
    std::vector<std::string> flags;
    std::string program;
    std::string print;  // prints variable V
  } cases[] = {
      {&shells.bash, {"--norc"}, "bash", "printf '%s' \"$V\""},
      {&shells.zsh, {"-f"}, "zsh", "printf '%s' \"$V\""},
      {&shells.fish, {"--no-config"}, "fish", "printf '%s' \"$V\""},
      {&shells.tcsh, {"-f"}, "tcsh", "printenv V"},
  };
  for (const auto& c : cases) {
    if (!ShellsTestHave(c.program.c_str())) {
      // A missing shell fails the test instead of being passed over, so the quoting cannot go
      // unchecked unnoticed. The two tests after this one skip shells that are not installed.
      ADD_FAILURE() << c.program << " is not installed (scripts/setup)";
      continue;
    }
    for (const char* value : kShellsTestHostile) {
      // tcsh's printenv adds a line end; its eval also takes no "" value
      // apart from the rest.
      SCOPED_TRACE(c.program + " with " + value);
      // Each value gets a new shell process, so nothing is left over from the value before it.
      const std::string statements = c.shell->ExportStatements({{"V", value}});
      std::string out =
          ShellsTestRun(c.program, c.flags, statements + "\n" + c.print + "\n");
      // Takes off exactly one line end, the one that printenv added. For the empty value the
      // output is just that line end, and the empty string remains.
      if (c.program == "tcsh" && !out.empty() && out.back() == '\n') {
        out.pop_back();
      }
      EXPECT_EQ(out, value) << statements;
    }
  }
}

TEST(ShellsTest, PathPiecesReachFishAndTcshAsAList) {
  const ShellSet shells;
  // Three pieces with a blank, a quote and a "!" among them, each of which would break the list if
  // left unquoted.
  const std::string value = "/with space:/it's!:/last";
  if (ShellsTestHave("fish")) {
    // One output line per list element shows that fish got three elements and not one string with
    // colons. PATH now names no usable directory, which does no harm because printf is built into
    // fish.
    EXPECT_EQ(ShellsTestRun("fish", {"--no-config"},
                            shells.fish.ExportStatements({{"PATH", value}}) +
                                "\nprintf '%s\\n' $PATH\n"),
              "/with space\n/it's!\n/last\n");
  }
  if (ShellsTestHave("tcsh")) {
    // Only the `path` list is assigned, so finding the joined value in PATH shows that tcsh passed
    // it on. printenv is a tcsh builtin and needs no PATH to be found.
    EXPECT_EQ(ShellsTestRun("tcsh", {"-f"},
                            shells.tcsh.ExportStatements({{"PATH", value}}) +
                                "\nprintenv PATH\n"),
              value + "\n");
  }
}

TEST(ShellsTest, HookScriptQuotesTheExecutablePath) {
  const ShellSet shells;
  // Has a blank, a single quote and a "$", so that every quoting style has something to do: bash
  // escapes the "$" inside double quotes, while fish writes it's as it\'s inside single ones.
  const fs::path executable = "/opt/my tools/it's/tor$vy";
  for (const Shell* shell : shells.shells_) {
    SCOPED_TRACE(shell->name());
    const std::string text = RenderHookScript(*shell, executable);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("{torvy}")));
    // The path has to appear in exactly the form that QuoteWord() gives, not merely somewhere in
    // the text.
    EXPECT_THAT(text, HasSubstr(shell->QuoteWord(executable.native())));
  }
  // The quoted word is the path again when the shell reads it back.
  struct {
    const Shell* shell;
    const char* program;
    std::vector<std::string> flags;
  } readers[] = {{&shells.bash, "bash", {"--norc"}},
                 {&shells.fish, "fish", {"--no-config"}}};
  for (const auto& r : readers) {
    // Without the shell only this reading back is left out; the text checks above have already run
    // for all five.
    if (!ShellsTestHave(r.program)) continue;
    EXPECT_EQ(ShellsTestRun(r.program, r.flags,
                            "printf '%s' " +
                                r.shell->QuoteWord(executable.native()) + "\n"),
              executable.native());
  }
}

// The expected texts include the line break in front, which separates the line from whatever the
// start-up file ends with. In the Elvish case the quote in the path is doubled: it's becomes
// it''s.
TEST(ShellsTest, SourceLines) {
  const ShellSet shells;
  EXPECT_EQ(shells.bash.SourceLine("/c/shell-hooks/bash.rc"),
            "\ntest -f \"/c/shell-hooks/bash.rc\" && source "
            "\"/c/shell-hooks/bash.rc\";\n");
  EXPECT_EQ(shells.elvish.SourceLine("/c/it's/elvish.rc"),
            "\neval (slurp < '/c/it''s/elvish.rc');\n");
  EXPECT_EQ(shells.fish.StartupFile(),
            fs::path(".config/fish/conf.d/torvy.fish"));
  EXPECT_EQ(shells.elvish.StartupFile(), fs::path(".config/elvish/rc.elv"));
  EXPECT_EQ(shells.tcsh.StartupFile(), fs::path(".tcshrc"));
}

}  // namespace
}  // namespace torvy::cli::shell
