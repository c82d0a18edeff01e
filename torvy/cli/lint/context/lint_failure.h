// What a failed linter run turns into: a broken installation is checked,
// cleared for the next run to repair and reported as such; other failures
// point at where to report them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

namespace torvy::base {
class ProcessEnvironment;
struct ProcessCancellationHandler;
}  // namespace torvy::base

namespace torvy::cli::lint {

class Linter;

// HandleLintFailure()
//
// Never returns. When `error` (or one nested in it) says the linter's
// program or Java class is missing and the linter's health check, run from
// `environment` within `timeout_ms`, finds it broken: removes its download,
// its installed packages and its tools' installations, then throws
// base::ExternalException with the check's message. Otherwise throws
// std::runtime_error "Please report this issue to {}" with `error` nested
// when the definition has a plugin_url, else rethrows `error`.
[[noreturn]] void HandleLintFailure(
    const Linter& linter, const base::ProcessEnvironment& environment,
    int64_t timeout_ms, std::exception_ptr error,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation = nullptr);

}  // namespace torvy::cli::lint
