// Landing-state issues for a configuration that does not parse, so a check
// still ends with a landing state that shows where the configuration broke.
#pragma once

#include "torvy/cli/lint/landing/landing_state.h"

namespace torvy::base {
struct YamlError;
}  // namespace torvy::base

namespace torvy::cli::lint {

// MakeConfigErrorIssue()
//
// A high-level "config-error" issue of linter "torvy" at the error's file,
// line and column. An error in a file outside the repository (the user's
// file in the cache, a plugin's) or at an unknown position is put on "."
// with its position at the start of the message; a negative line or column
// becomes 0.
LandingState::FileIssue MakeConfigErrorIssue(const base::YamlError& error);

}  // namespace torvy::cli::lint
