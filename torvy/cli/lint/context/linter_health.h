// Limits of a linter's preparation work (health checks and the workspace's
// prepare step): children never run unbounded, so a hanging version command
// or build step cannot hold a session forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvy::cli::lint {

class Linter;
class SessionContext;

// Used when the session sets no time limit of its own.
inline constexpr int64_t kDefaultPreparationTimeoutMs = 600000;

// PreparationTimeoutMs()
//
// The session's time limit when it sets a positive one, else ten minutes;
// ten minutes without a session too.
int64_t PreparationTimeoutMs(const SessionContext* session);

// WhyNotInstalledHere()
//
// Why `linter` cannot run on this machine: a tool that Torvy leaves to the
// system is not on the PATH or its version command fails, or an npm package
// has no Node.js and npm to be installed with. The text names the linter
// and how to get it. Nothing when it runs, or when Torvy installs it itself.
// Runs the linter's version command, for at most `timeout_ms`.
std::optional<std::string> WhyNotInstalledHere(const Linter& linter,
                                               int64_t timeout_ms);

}  // namespace torvy::cli::lint
