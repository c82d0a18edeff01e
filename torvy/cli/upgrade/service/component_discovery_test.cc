#include "torvy/cli/upgrade/service/component_discovery.h"

#include <gtest/gtest.h>

namespace torvy::cli {
namespace {

TEST(IsNewerRelease, ComparesVersionsByOrderAndOtherRefsByText) {
  struct {
    const char* tag;
    const char* ref;
    bool newer;
  } cases[] = {
      {"v1.3.0", "v1.2.0", true},
      // An older release is no upgrade, whatever its text.
      {"v1.2.0", "v1.10.0", false},
      {"v1.2.0", "v1.2.0", false},
      // The same release written with and without the "v".
      {"v1.2.0", "1.2.0", false},
      {"1.2.1", "v1.2.0", true},
      // A release after its own pre-release.
      {"v1.2.0", "v1.2.0-rc.1", true},
      // A branch or commit in use: any other release is offered.
      {"v1.2.0", "main", true},
      {"main", "main", false},
      {"v1.2.0", "0a1b2c3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " over " + c.ref);
    EXPECT_EQ(IsNewerRelease(c.tag, c.ref), c.newer);
  }
}

}  // namespace
}  // namespace torvy::cli
