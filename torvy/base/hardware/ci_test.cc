/*
 * Runs the CI detection against small maps in place of the real environment, so the results do not
 * depend on the machine that runs the tests. LookupIn() turns such a map into the lookup that
 * DetectCiProvider() expects. One table covers the choice of provider, and separate tests cover
 * the GitHub variables that are copied and the provider names.
 */
#include "torvy/base/hardware/ci.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace torvy::base {
namespace {

using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Vars = std::map<std::string, std::string, std::less<>>;

// The lookup holds a reference, so `vars` must outlive it. The map's std::less<> lets find() take
// the string_view without building a std::string.
EnvLookup LookupIn(const Vars& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DetectCiProviderTest, RecognisesEachProvider) {
  struct Case {
    const char* name;
    Vars vars;
    CiProvider expected;
  };
  // Besides one row per provider, the rows pin the precedence. BUILD_TAG without CI or BUILD_ID
  // detects nothing, an empty JENKINS_URL still beats a hudson tag, and the tag is searched
  // anywhere in its text but with case: "jenkins-hudson-job-1" matches, "Hudson-1" does not and
  // falls back to generic.
  const Case cases[] = {
      {"nothing set", {}, CiProvider::kNotDetected},
      {"unrelated variables",
       {{"HOME", "/root"}, {"BUILD_TAG", "hudson"}},
       CiProvider::kNotDetected},
      {"azure", {{"TF_BUILD", "True"}}, CiProvider::kAzurePipelines},
      {"bamboo", {{"bamboo.buildKey", "K-1"}}, CiProvider::kBamboo},
      {"buildkite", {{"BUILDKITE", "true"}}, CiProvider::kBuildKite},
      {"circle", {{"CIRCLECI", "true"}}, CiProvider::kCircleCI},
      {"cirrus", {{"CIRRUS_CI", "true"}}, CiProvider::kCirrusCI},
      {"codebuild", {{"CODEBUILD_BUILD_ID", "b:1"}}, CiProvider::kCodeBuild},
      {"github", {{"GITHUB_ACTIONS", "true"}}, CiProvider::kGithubActions},
      {"gitlab", {{"GITLAB_CI", "true"}}, CiProvider::kGitLabCI},
      {"heroku", {{"HEROKU_TEST_RUN_ID", "1"}}, CiProvider::kHerokuCI},
      {"teamcity", {{"TEAMCITY_VERSION", "2023"}}, CiProvider::kTeamCity},
      {"travis", {{"TRAVIS", "true"}}, CiProvider::kTravisCI},
      {"an empty value counts as set", {{"TRAVIS", ""}}, CiProvider::kTravisCI},
      {"generic by CI", {{"CI", "true"}}, CiProvider::kGenericCI},
      {"generic by BUILD_ID", {{"BUILD_ID", "7"}}, CiProvider::kGenericCI},
      {"jenkins",
       {{"CI", "1"}, {"JENKINS_URL", "http://j"}},
       CiProvider::kJenkins},
      {"jenkins wins over hudson tag",
       {{"BUILD_ID", "1"}, {"JENKINS_URL", ""}, {"BUILD_TAG", "hudson-1"}},
       CiProvider::kJenkins},
      {"hudson",
       {{"CI", "1"}, {"BUILD_TAG", "jenkins-hudson-job-1"}},
       CiProvider::kHudson},
      {"tag without hudson",
       {{"CI", "1"}, {"BUILD_TAG", "Hudson-1"}},
       CiProvider::kGenericCI},
      {"github with CI",
       {{"CI", "true"}, {"GITHUB_ACTIONS", "true"}},
       CiProvider::kGithubActions},
      {"azure wins over everything",
       {{"TF_BUILD", "1"}, {"GITHUB_ACTIONS", "1"}, {"TRAVIS", "1"}},
       CiProvider::kAzurePipelines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CiInfo info = DetectCiProvider(LookupIn(c.vars));
    EXPECT_EQ(info.provider, c.expected);
    // The GitHub rows are left out here, since the next test checks what is copied for them; other
    // providers must leave the map empty.
    if (c.expected != CiProvider::kGithubActions) {
      EXPECT_THAT(info.variables, IsEmpty());
    }
  }
}

TEST(DetectCiProviderTest, CopiesGithubRunVariablesThatAreSet) {
  // Variables that are not set get no entry at all, not an empty one.
  const Vars job_only = {{"GITHUB_ACTIONS", "true"}, {"GITHUB_JOB", "lint"}};
  EXPECT_THAT(DetectCiProvider(LookupIn(job_only)).variables,
              UnorderedElementsAre(Pair("GITHUB_JOB", "lint")));

  const Vars all = {{"GITHUB_ACTIONS", "true"},
                    {"GITHUB_RUN_ID", "123"},
                    {"GITHUB_RUN_NUMBER", "4"},
                    {"GITHUB_JOB", "lint"},
                    {"GITHUB_TOKEN", "never copied"}};
  // The matcher wants exactly these three entries, so a copied GITHUB_TOKEN would fail the test.
  // This guards against copying everything with the GITHUB_ prefix.
  EXPECT_THAT(DetectCiProvider(LookupIn(all)).variables,
              UnorderedElementsAre(Pair("GITHUB_RUN_ID", "123"),
                                   Pair("GITHUB_RUN_NUMBER", "4"),
                                   Pair("GITHUB_JOB", "lint")));

  // Run variables of GitHub mean nothing under another provider.
  const Vars travis = {{"TRAVIS", "true"}, {"GITHUB_RUN_ID", "123"}};
  EXPECT_THAT(DetectCiProvider(LookupIn(travis)).variables, IsEmpty());
}

TEST(CiProviderNameTest, IsTheEnumeratorName) {
  EXPECT_EQ(CiProviderName(CiProvider::kNotDetected), "kNotDetected");
  EXPECT_EQ(CiProviderName(CiProvider::kGenericCI), "kGenericCI");
  EXPECT_EQ(CiProviderName(CiProvider::kGithubActions), "kGithubActions");
  EXPECT_EQ(CiProviderName(CiProvider::kGitLabCI), "kGitLabCI");
  EXPECT_EQ(CiProviderName(CiProvider::kHudson), "kHudson");
  EXPECT_EQ(CiProviderName(CiProvider::kTravisCI), "kTravisCI");
  // 15 is one past the last enumerator, kTravisCI = 14, and so the first index outside the name
  // table. A provider added to the enum and the table makes this value valid, and the line has to
  // move with it.
  EXPECT_EQ(CiProviderName(static_cast<CiProvider>(15)), "");
}

}  // namespace
}  // namespace torvy::base
