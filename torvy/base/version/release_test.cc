/*
 * Checks how a version maps to a release type and name, what the running build answers, and how
 * the launcher's version is read. The launcher tests share a fixture that starts each with the
 * variable unset and a log capture in place, so a test sets the value it needs and checks both
 * result and log.
 */
#include "torvy/base/version/release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "torvy/base/version/build_version.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

// The 0.0.0 rows mark the edges: only a bare 0.0.0 and an unnumbered 0.0.0-rc get kinds of their
// own, and 0.0.1 is already kProd.
TEST(ReleaseTypeTest, FollowsFromTheVersion) {
  struct {
    std::string version;
    ReleaseType expect;
    std::string name;
  } specs[] = {
      {"1.22.2", ReleaseType::kProd, "prod"},
      {"0.0.1", ReleaseType::kProd, "prod"},
      {"1.23.0-beta.2", ReleaseType::kStaging, "staging"},
      {"0.0.0", ReleaseType::kTest, "test"},
      {"0.0.0-rc", ReleaseType::kDev, "dev"},
      {"0.0.0-rc.1", ReleaseType::kStaging, "staging"},
      {"0.0.0-rc.0", ReleaseType::kStaging, "staging"},
      {"0.0.0-beta", ReleaseType::kStaging, "staging"},
      {"0.0.0-alpha", ReleaseType::kStaging, "staging"},
      {"0.1.0-rc", ReleaseType::kStaging, "staging"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.version);
    ReleaseType type = ReleaseTypeOf(Version::Parse(spec.version));
    EXPECT_EQ(type, spec.expect);
    EXPECT_EQ(ReleaseTypeName(type), spec.name);
  }
}

TEST(ReleaseTypeTest, RunningBuildUsesTheBuildVersion) {
  Version cli = CliVersion();
  // Compared with the build's text, not a literal, so a new build version needs no change here.
  EXPECT_EQ(cli.ToString(), BuildVersionText());
  EXPECT_EQ(GetReleaseType(), ReleaseTypeOf(cli));
  EXPECT_EQ(ReleaseTypeName(), ReleaseTypeName(ReleaseTypeOf(cli)));
}

// Sets or unsets TORVY_LAUNCHER_VERSION for one test, restoring it after.
class LauncherVersionTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariable = "TORVY_LAUNCHER_VERSION";

  LauncherVersionTest() {
    // Copied into a string, because the pointer from getenv() may not survive the unsetenv()
    // below.
    if (const char* value = std::getenv(kVariable)) saved_ = value;
    unsetenv(kVariable);
  }
  ~LauncherVersionTest() override {
    if (saved_) {
      setenv(kVariable, saved_->c_str(), 1);
    } else {
      // A variable that was unset before must end unset, not empty: LauncherVersion() treats the
      // two differently.
      unsetenv(kVariable);
    }
  }

  std::optional<std::string> saved_;
  LogCapture log_;
};

TEST_F(LauncherVersionTest, UnsetIsAbsentAndQuiet) {
  EXPECT_EQ(LauncherVersion(), std::nullopt);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LauncherVersionTest, ParsesAValidVersion) {
  setenv(kVariable, "1.0.3", 1);
  EXPECT_EQ(LauncherVersion(), Version(1, 0, 3));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LauncherVersionTest, UnparsableIsAbsentWithOneWarning) {
  for (std::string value : {"abc", "", "v1.0.3"}) {
    SCOPED_TRACE(value);
    // A fresh capture per value, so the text holds one warning and not those of earlier values.
    LogCapture log;
    setenv(kVariable, value.c_str(), 1);
    EXPECT_EQ(LauncherVersion(), std::nullopt);
    EXPECT_EQ(log.text(),
              "warning LauncherVersion Could not parse the "
              "TORVY_LAUNCHER_VERSION value\n");
  }
}

}  // namespace
}  // namespace torvy::base
