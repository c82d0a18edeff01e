// The runfiles directory of the program: RUNFILES_DIR when set, else the
// directory beside the executable named after it with ".runfiles" added.
// Fixed before main() runs, and exported as RUNFILES_DIR to every child.
//
// Example:
//
//   context.runfiles = RunfilesDir();
//   context.torvy_runfiles = TorvyRunfilesDir();
#pragma once

#include <optional>
#include <string>

namespace torvy::cli::sentry {

// RunfilesDir()
//
// The runfiles directory; it need not exist.
const std::string& RunfilesDir();

// TorvyRunfilesDir()
//
// The main repository's directory inside it, "<runfiles>/torvy".
const std::string& TorvyRunfilesDir();

namespace internal {

// LocateRunfiles() without its effects: the runfiles directory for the
// arguments and environment block a start-up initialiser receives, or
// nothing when neither names one.
std::optional<std::string> FindRunfilesDir(int argc, char** argv, char** envp);

}  // namespace internal

}  // namespace torvy::cli::sentry
