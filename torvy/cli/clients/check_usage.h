// The usage event a lint session sends to the backend when it ends: whether
// to send it, and the call itself.
#pragma once

namespace torvy::base {
class FeatureFlags;
}  // namespace torvy::base

namespace torvy::repo::proto::v1 {
class Repo;
}  // namespace torvy::repo::proto::v1

namespace torvy::services::edge::proto::v1 {
class TrackCheckUsageEventRequest;
}  // namespace torvy::services::edge::proto::v1

namespace torvy::cli::clients {

class EdgeClient;

// ShouldTrackCheckUsage()
//
// True only for a repository with host, owner and name, a feature-flag
// client that turns "enableCliUsageTracking2" on (off by default) and a
// session that has finished a lint run. Without a flag client (telemetry
// off, or it failed to start) logs "LD client failed initialization".
bool ShouldTrackCheckUsage(const repo::proto::v1::Repo& repo,
                           base::FeatureFlags* flags, bool finished_run);

// SendCheckUsageEvent()
//
// Calls TrackCheckUsageEvent with a 10-second deadline per attempt (one
// renewal of the access token on UNAUTHENTICATED) and logs the outcome.
// Returns whether the call succeeded; never throws for a failed call.
bool SendCheckUsageEvent(
    EdgeClient& client,
    const services::edge::proto::v1::TrackCheckUsageEventRequest& request);

}  // namespace torvy::cli::clients
