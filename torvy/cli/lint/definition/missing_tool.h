// Whether a failed linter run failed because its tool is not installed (any
// more), so the caller checks the linter's health before reporting it, and
// how a user installs the tools that Torvy leaves to the system.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace torvy::cli::lint {

// IsMissingToolError()
//
// Sets `missing` when `error`, or any exception nested in it, is a
// base::BinaryNotFoundException or a runtimes::JavaClassNotFoundException.
// Never clears it, so one flag can collect several errors. A nested
// exception that is not a std::exception is not looked at.
void IsMissingToolError(const std::exception& error, bool& missing);

// MissingProgram()
//
// The program named by the innermost base::BinaryNotFoundException in
// `error` or nested in it; empty when there is none.
std::string MissingProgram(const std::exception& error);

// InstallHint()
//
// How a user gets the default plugin's linter `linter` onto this machine,
// such as "apt install shellcheck"; empty for a linter it does not know.
std::string InstallHint(std::string_view linter);

}  // namespace torvy::cli::lint
