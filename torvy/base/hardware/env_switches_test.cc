/*
 * Checks switch parsing, variable copying and the WSL test against small tables of inputs. Most
 * switch cases pass a map-backed lookup and a chosen release type, so they depend neither on the
 * shell that runs them nor on the kind of build. One test goes through the real process
 * environment to cover GetEnv and the short ReadEnvEnum. The flavour tests write version texts
 * into a temporary directory of their own, which is removed after each test.
 */
#include "torvy/base/hardware/env_switches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/process/environment.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The returned lookup refers to `vars` without copying it, so the map must outlive the lookup. The
// callers pass maps held in their case tables, which live until the test ends. The transparent
// std::less<> of Vars lets find() take the string_view as it is.
EnvLookup VarsLookup(const Vars& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReadEnvEnumTest, ReadsVariableThenFallbackThenDefault) {
  struct Case {
    const char* name;
    Vars vars;
    const char* variable;
    std::optional<std::string_view> fallback;
    bool release_default;
    ReleaseType release;
    TelemetryMode expected;
  };
  // The last five cases find nothing in the environment and differ in `release_default` and
  // `release`: without the default the result is OFF even for a prod build, with it the release
  // type decides, and staging counts as PROD.
  const Case cases[] = {
      {"lower-case off",
       {{"TORVY_TELEMETRY", "off"}},
       "TORVY_TELEMETRY",
       {},
       true,
       ReleaseType::kProd,
       TelemetryMode::OFF},
      {"mixed case prod",
       {{"TORVY_TELEMETRY", "pRoD"}},
       "TORVY_TELEMETRY",
       {},
       false,
       ReleaseType::kTest,
       TelemetryMode::PROD},
      {"fallback used when unset",
       {{"TORVY_TELEMETRY", "dev"}},
       "TORVY_SENTRY",
       "TORVY_TELEMETRY",
       true,
       ReleaseType::kProd,
       TelemetryMode::DEV},
      {"variable wins over fallback",
       {{"TORVY_MIXPANEL", "OFF"}, {"TORVY_TELEMETRY", "DEV"}},
       "TORVY_MIXPANEL",
       "TORVY_TELEMETRY",
       true,
       ReleaseType::kProd,
       TelemetryMode::OFF},
      {"unset without release default",
       {},
       "TORVY_TELEMETRY",
       {},
       false,
       ReleaseType::kProd,
       TelemetryMode::OFF},
      {"unset in a test build",
       {},
       "TORVY_TELEMETRY",
       {},
       true,
       ReleaseType::kTest,
       TelemetryMode::OFF},
      {"unset in a dev build",
       {},
       "TORVY_SEGMENT",
       "TORVY_TELEMETRY",
       true,
       ReleaseType::kDev,
       TelemetryMode::DEV},
      {"unset in a staging build",
       {},
       "TORVY_TELEMETRY",
       {},
       true,
       ReleaseType::kStaging,
       TelemetryMode::PROD},
      {"unset in a prod build",
       {},
       "TORVY_TELEMETRY",
       {},
       true,
       ReleaseType::kProd,
       TelemetryMode::PROD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadEnvEnum(c.release_default, c.variable, c.fallback,
                          VarsLookup(c.vars), c.release),
              c.expected);
  }
}

TEST(ReadEnvEnumTest, BadValueNamesTheVariableThatWasRead) {
  struct Case {
    const char* name;
    Vars vars;
    const char* variable;
    std::optional<std::string_view> fallback;
    std::string message;
  };
  // The first value ends in a space. It is upper-cased to "PROD ", which equals none of the three
  // words, because the parser does not trim.
  const Case cases[] = {
      {"a bad value is not repeated",
       {{"TORVY_TELEMETRY", "Prod "}},
       "TORVY_TELEMETRY",
       {},
       "Failed to parse value for envvar: TORVY_TELEMETRY. Must be one of "
       "{`PROD`, `DEV`, `OFF`}"},
      // Set but empty does not fall back.
      {"empty value",
       {{"TORVY_SEGMENT", ""}, {"TORVY_TELEMETRY", "dev"}},
       "TORVY_SEGMENT",
       "TORVY_TELEMETRY",
       "Failed to parse value for envvar: TORVY_SEGMENT. Must be one of "
       "{`PROD`, `DEV`, `OFF`}"},
      {"bad fallback",
       {{"TORVY_TELEMETRY", "staging"}},
       "TORVY_SENTRY",
       "TORVY_TELEMETRY",
       "Failed to parse value for envvar: TORVY_TELEMETRY. Must be one of "
       "{`PROD`, `DEV`, `OFF`}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ReadEnvEnum(true, c.variable, c.fallback, VarsLookup(c.vars),
                  ReleaseType::kProd);
      // Reached only when the call returns normally. ADD_FAILURE records the failure without
      // throwing, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const UserException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ReadEnvEnumTest, ReadsTheProcessEnvironment) {
  // The real environment is shared by the whole process, so the test uses a name of its own and
  // clears it both before the first check and at the end.
  constexpr const char* kName = "TORVY_ENV_SWITCHES_TEST_SWITCH";
  ::unsetenv(kName);
  EXPECT_EQ(GetEnv(kName), std::nullopt);
  EXPECT_EQ(ReadEnvEnum(false, kName), TelemetryMode::OFF);

  ::setenv(kName, "", 1);
  // Unset and empty must stay distinct here: nullopt leads to the default, "" leads to the
  // exception below.
  EXPECT_EQ(GetEnv(kName), "");
  EXPECT_THROW(ReadEnvEnum(false, kName), UserException);

  ::setenv(kName, "Dev", 1);
  EXPECT_EQ(ReadEnvEnum(false, kName), TelemetryMode::DEV);
  ::unsetenv(kName);
}

// Lists entries in the environment's own order, so that a comparison shows whether an entry was
// replaced in place or added at the end.
std::vector<std::string> EntriesOf(const boost::process::environment& env) {
  std::vector<std::string> entries;
  for (const auto& entry : env) {
    entries.push_back(entry.get_name() + "=" + entry.to_string());
  }
  return entries;
}

TEST(FilterEnvironmentTest, CopiesListedVariablesThatExist) {
  boost::process::environment source;
  source["A"] = "new";
  source["EMPTY"] = "";
  source["SECRET"] = "not listed";
  boost::process::environment destination;
  destination["A"] = "old";
  destination["D"] = "kept";

  FilterEnvironment(source, destination, {"A", "MISSING", "EMPTY"});

  // A replaced in place, EMPTY appended (set, though empty), nothing else.
  EXPECT_THAT(EntriesOf(destination),
              ::testing::ElementsAre("A=new", "D=kept", "EMPTY="));
}

// Gives each test a fresh directory, so that no version file is left over from another test.
class LinuxFlavorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvy-flavor-XXXXXX")
            .string();
    // mkdtemp overwrites the six X characters in the buffer it is given, so it needs a writable
    // string, and `dir_` can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& text) {
    const std::filesystem::path path = dir_ / "version";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // caller can read the path. Opening truncates, so a second Write replaces the earlier text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(LinuxFlavorTest, RecognisesWslInAnyCase) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The third text holds only "wsl" and the fourth only "MICROSOFT", so each half of the pattern
  // is needed on its own.
  const Case cases[] = {
      {"Linux version 5.15.90.1-microsoft-standard-WSL2 (gcc 11.2.0)\n",
       "WSL2"},
      {"Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)\n",
       "WSL2"},
      {"Linux version 6.1.0 wsl build\n", "WSL2"},
      {"LINUX VERSION 6.1.0 MICROSOFT\n", "WSL2"},
      {"Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\n",
       "Linux"},
      {"", "Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetLinuxFlavor(Write(c.text)), c.expected);
  }
}

TEST_F(LinuxFlavorTest, MissingFileIsLinux) {
  EXPECT_EQ(GetLinuxFlavor(dir_ / "no-such-file"), "Linux");
}

}  // namespace
}  // namespace torvy::base
