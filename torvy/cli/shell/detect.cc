/*
 * Finds the user's shell, first from SHELL and then from the name of the parent process as `ps`
 * prints it. Both ways end in the same search for a known shell name within a text. An unknown
 * shell gives NotDetected, while a failing or unreadable `ps` gives a runtime_error, so callers
 * can tell the two apart.
 */
#include "torvy/cli/shell/detect.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "torvy/base/process/execute.h"

namespace torvy::cli::shell {

// A name may match anywhere in the text, so when one shell's name is part of another's, the order
// of the set decides.
const Shell* FindShellByName(const ShellSet& shells, std::string_view text) {
  for (const Shell* shell : shells.shells_) {
    if (text.find(shell->name()) != std::string_view::npos) return shell;
  }
  return nullptr;
}

// The header gives the column where the command starts: "PID CMD" gives 4, so "42  zsh -l" yields
// "zsh -l", cut at the blank to "zsh". Just one process line is examined. A header alone means
// NotDetected.
const Shell* ShellOfPsOutput(const ShellSet& shells, std::string_view output) {
  size_t column = std::string_view::npos;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view()
                                           : output.substr(end + 1);
    if (column == std::string_view::npos) {
      column = line.find("COMMAND");
      if (column == std::string_view::npos) column = line.find("CMD");
      continue;
    }
    // The first process line after the header.
    std::string_view command = line.substr(column);  // may throw out_of_range
    command = command.substr(0, command.find(' '));
    if (const Shell* shell = FindShellByName(shells, command)) return shell;
    throw NotDetected();
  }
  if (column == std::string_view::npos) {
    // The last read found nothing: at the end of the output it is empty.
    throw std::runtime_error(fmt::format(
        "Could not parse ps command column from '{}'", std::string_view()));
  }
  throw NotDetected();
}

const Shell* DetectShell(const ShellSet& shells) {
  if (const char* value = std::getenv("SHELL")) {
    std::string_view text(value);
    // Anything before the first slash is dropped; a value without one is searched whole.
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) text = text.substr(slash);
    if (const Shell* shell = FindShellByName(shells, text)) return shell;
  }
  // The parent is taken to be the shell that started this program; a wrapper in between would be
  // examined instead.
  const std::string pid = std::to_string(getppid());
  base::ExecuteOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  const base::ExecutionResult result = base::Execute({"ps", pid}, options);
  if (result.exit_status != base::ExitStatus::kExited ||
      result.exit_code != 0) {
    throw std::runtime_error(
        fmt::format("Running command `ps {}` failed with exit code:{}", pid,
                    result.exit_code));
  }
  return ShellOfPsOutput(shells, result.std_out);
}

}  // namespace torvy::cli::shell
