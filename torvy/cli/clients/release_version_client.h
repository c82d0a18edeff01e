// The backend's release-version service over the backend API client, and
// the release runner that the program's lookups go through.
//
//   GetReleaseRunner runner = clients::MakeReleaseRunner(context);
//   std::optional<std::string> tag = TryGetLatestVersion(url, runner);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "torvy/cli/releases/release_lookup.h"

namespace torvy::base {
class AuthManager;
}  // namespace torvy::base

namespace torvy::cli::clients {

// MakeReleaseVersionService()
//
// GetLatestKnownVersion and GetLatestValidatedVersions as backend calls with
// the user's tokens, each renewing the access token once on
// UNAUTHENTICATED. `context` must outlive the service.
std::shared_ptr<ReleaseVersionService> MakeReleaseVersionService(
    base::AuthManager& context);

// UnansweredLookupNotice()
//
// The user's notice when a lookup of this process went on without the
// backend's answer since `since`: it did not answer in time, then or a
// short while before (such a backend is not asked again for a minute).
// Empty when none did.
std::optional<std::string> UnansweredLookupNotice(
    std::chrono::steady_clock::time_point since);

// MakeReleaseRunner()
//
// A runner asking the backend first and `code_host` after, with `context`'s
// plugins ref and telemetry setting, and the process's feature flags.
GetReleaseRunner MakeReleaseRunner(base::AuthManager& context,
                                   CodeHostOptions code_host = {});

}  // namespace torvy::cli::clients
