// Limits of a linter's preparation work (health checks and the workspace's
// prepare step): children never run unbounded, so a hanging version command
// or build step cannot hold a session forever.
#pragma once

#include <cstdint>

namespace torvy::cli::lint {

class SessionContext;

// Used when the session sets no time limit of its own.
inline constexpr int64_t kDefaultPreparationTimeoutMs = 600000;

// PreparationTimeoutMs()
//
// The session's time limit when it sets a positive one, else ten minutes;
// ten minutes without a session too.
int64_t PreparationTimeoutMs(const SessionContext* session);

}  // namespace torvy::cli::lint
