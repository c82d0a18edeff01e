/*
 * Checks how a daemon's reported status is matched against a caller's requirements and how both
 * are put into text, on structs built by hand, so no daemon has to run.
 */
#include "torvy/cli/process/connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvy::cli::process {
namespace {

TEST(DaemonRequirementsTest, MetByTheSameVersionAndAnyAskedMonitor) {
  struct Case {
    DaemonStatus status;
    // No value accepts a daemon with or without a monitor, true needs one, and false needs a
    // daemon without one, so a status of true fails against false.
    std::optional<bool> monitor;
    bool met;
  } cases[] = {
      {{"1700000000123456789", true}, std::nullopt, true},
      {{"1700000000123456789", false}, std::nullopt, true},
      {{"1700000000123456789", true}, true, true},
      {{"1700000000123456789", true}, false, false},
      {{"1700000000123456789", false}, true, false},
      // Another build of the program, byte for byte.
      {{"1700000000123456788", true}, std::nullopt, false},
      {{"1700000000123456789 ", true}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDaemonStatus(c.status));
    const DaemonRequirements requirements{.version = "1700000000123456789",
                                          .monitor = c.monitor};
    EXPECT_EQ(Meets(c.status, requirements), c.met);
  }
}

TEST(DaemonRequirementsTest, Texts) {
  EXPECT_EQ(FormatDaemonStatus({"1.2.3", true}), "version:1.2.3 monitor:true");
  EXPECT_EQ(FormatDaemonStatus({"1.2.3", false}),
            "version:1.2.3 monitor:false");
  struct Case {
    std::optional<bool> monitor;
    std::string text;
  } cases[] = {{std::nullopt, "version:v monitor: optional"},
               {true, "version:v monitor: required"},
               {false, "version:v monitor: disabled"}};
  for (const Case& c : cases) {
    // A requirement's text has a space after "monitor:" and a word for each of the three states,
    // while a status has no space and prints true or false.
    EXPECT_EQ(FormatDaemonRequirements({.version = "v", .monitor = c.monitor}),
              c.text);
  }
}

}  // namespace
}  // namespace torvy::cli::process
