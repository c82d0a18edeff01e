// Detection of the continuous-integration system the program runs in, from
// the variables each system sets. Telemetry reports it, and some commands
// behave differently in CI.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <string>
#include <string_view>

#include "torvy/base/hardware/env_switches.h"

namespace torvy::base {

// The enumerator names are also the providers' texts in telemetry.
enum class CiProvider {
  kNotDetected = 0,
  kGenericCI = 1,
  kAzurePipelines = 2,
  kBamboo = 3,
  kBuildKite = 4,
  kCircleCI = 5,
  kCirrusCI = 6,
  kCodeBuild = 7,
  kGithubActions = 8,
  kGitLabCI = 9,
  kHerokuCI = 10,
  kHudson = 11,
  kJenkins = 12,
  kTeamCity = 13,
  kTravisCI = 14,
};

struct CiInfo {
  CiProvider provider = CiProvider::kNotDetected;
  // For GitHub Actions only: those of GITHUB_RUN_ID, GITHUB_RUN_NUMBER and
  // GITHUB_JOB that are set.
  absl::flat_hash_map<std::string, std::string> variables;
};

// CiProviderName()
//
// The enumerator's name, e.g. "kGithubActions"; empty for an unknown value.
std::string_view CiProviderName(CiProvider provider);

// DetectCiProvider()
//
// Recognises the CI system by the variables that `lookup` finds set, whatever
// their values; the first provider in a fixed order wins, so a GitHub Actions
// job that also sets CI is GitHub Actions. Callers pass GetEnv.
CiInfo DetectCiProvider(const EnvLookup& lookup);

}  // namespace torvy::base
