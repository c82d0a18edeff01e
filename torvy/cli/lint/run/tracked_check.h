// The usage event of a check or fmt run: what ran, on how many files, with
// which outcome.
#pragma once

#include <cstdint>

#include "torvy/cli/analytics/analytics.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

struct ClientOptions;
struct LandingState;

// ToPropertyMap()
//
// The properties of the event: the options, the landing state's linters,
// files, failures and issues, the configured linter versions, the exit code
// and, for CI runs, the committer of HEAD.
analytics::PropertyMap ToPropertyMap(context::AppContext& context,
                                     const ClientOptions& options,
                                     const LandingState& landing_state,
                                     int64_t duration_ms, int exit_code);

}  // namespace torvy::cli::lint
