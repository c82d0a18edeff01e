// Whether a failed linter run failed because its tool is not installed (any
// more), so the caller checks the linter's health before reporting it.
#pragma once

#include <exception>

namespace torvy::cli::lint {

// IsMissingToolError()
//
// Sets `missing` when `error`, or any exception nested in it, is a
// base::BinaryNotFoundException or a runtimes::JavaClassNotFoundException.
// Never clears it, so one flag can collect several errors. A nested
// exception that is not a std::exception is not looked at.
void IsMissingToolError(const std::exception& error, bool& missing);

}  // namespace torvy::cli::lint
