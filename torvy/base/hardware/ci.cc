/*
 * Identifies the CI system from environment variables read through a caller-supplied lookup.
 * Variables that belong to one provider are tried first, in table order; the general ones,
 * BUILD_ID and CI, count only when none of those is set.
 */
#include "torvy/base/hardware/ci.h"

#include <array>
#include <utility>

namespace torvy::base {
namespace {

// Indexed by the enumerator's value, so the order must match CiProvider: kGithubActions is 8 and
// names entry 8.
constexpr std::array<std::string_view, 15> kProviderNames = {
    "kNotDetected",   "kGenericCI", "kAzurePipelines", "kBamboo",
    "kBuildKite",     "kCircleCI",  "kCirrusCI",       "kCodeBuild",
    "kGithubActions", "kGitLabCI",  "kHerokuCI",       "kHudson",
    "kJenkins",       "kTeamCity",  "kTravisCI"};

// Providers recognised by one variable of their own, in the order checked.
constexpr std::array<std::pair<std::string_view, CiProvider>, 11>
    kMarkerVariables = {{
        {"TF_BUILD", CiProvider::kAzurePipelines},
        {"bamboo.buildKey", CiProvider::kBamboo},
        {"BUILDKITE", CiProvider::kBuildKite},
        {"CIRCLECI", CiProvider::kCircleCI},
        {"CIRRUS_CI", CiProvider::kCirrusCI},
        {"CODEBUILD_BUILD_ID", CiProvider::kCodeBuild},
        {"GITHUB_ACTIONS", CiProvider::kGithubActions},
        {"GITLAB_CI", CiProvider::kGitLabCI},
        {"HEROKU_TEST_RUN_ID", CiProvider::kHerokuCI},
        {"TEAMCITY_VERSION", CiProvider::kTeamCity},
        {"TRAVIS", CiProvider::kTravisCI},
    }};

constexpr std::array<std::string_view, 3> kGithubVariables = {
    "GITHUB_RUN_ID", "GITHUB_RUN_NUMBER", "GITHUB_JOB"};

}  // namespace

std::string_view CiProviderName(CiProvider provider) {
  // A negative value becomes a huge index, so the single upper bound check covers it too.
  const auto index = static_cast<size_t>(provider);
  return index < kProviderNames.size() ? kProviderNames[index]
                                       : std::string_view();
}

CiInfo DetectCiProvider(const EnvLookup& lookup) {
  CiInfo info;
  for (const auto& [variable, provider] : kMarkerVariables) {
    // Tests whether the variable exists, not what it holds; an empty value counts.
    if (!lookup(variable)) continue;
    info.provider = provider;
    if (provider == CiProvider::kGithubActions) {
      for (std::string_view name : kGithubVariables) {
        if (auto value = lookup(name)) {
          info.variables.emplace(name, std::move(*value));
        }
      }
    }
    return info;
  }
  // JENKINS_URL and BUILD_TAG are looked at only past this gate; alone they do not indicate CI.
  if (!lookup("BUILD_ID") && !lookup("CI")) return info;
  // Comes before the tag, so a job with JENKINS_URL is Jenkins even if its tag contains "hudson".
  if (lookup("JENKINS_URL")) {
    info.provider = CiProvider::kJenkins;
  } else if (const auto tag = lookup("BUILD_TAG");
             tag && tag->find("hudson") != std::string::npos) {
    info.provider = CiProvider::kHudson;
  } else {
    info.provider = CiProvider::kGenericCI;
  }
  return info;
}

}  // namespace torvy::base
