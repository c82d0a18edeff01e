// Which of the supported shells the user runs: the one that SHELL names,
// else the command of the parent process as `ps` reports it.
#pragma once

#include <exception>
#include <string_view>

#include "torvy/cli/shell/shells.h"

namespace torvy::cli::shell {

// No supported shell was recognised.
class NotDetected : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Could not detect shell";
  }
};

// FindShellByName()
//
// The first shell of `shells`, in set order, whose name occurs anywhere in
// `text` (so "-zsh" and "/usr/bin/zsh" match); null when none does.
const Shell* FindShellByName(const ShellSet& shells, std::string_view text);

// ShellOfPsOutput()
//
// The shell that the first process line of `ps` output runs: the command
// column is found from the header ("COMMAND", else "CMD") and cut at the
// first space. Throws std::runtime_error "Could not parse ps command column
// from '...'" without a header, and NotDetected for another command.
const Shell* ShellOfPsOutput(const ShellSet& shells, std::string_view output);

// DetectShell()
//
// The shell that SHELL names (from its first "/" on), else the one that
// runs the parent process (`ps PPID`). Never null. Throws NotDetected, and
// std::runtime_error when `ps` fails or prints no command column.
const Shell* DetectShell(const ShellSet& shells);

}  // namespace torvy::cli::shell
