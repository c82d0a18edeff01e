/*
 * Checks, without any fixture, how entries are split into name, version and hold mark, and which
 * disabled entries are rejected.
 */
#include "torvy/base/version/name_at_version.h"

#include <gtest/gtest.h>

#include <string>

namespace torvy::base {
namespace {

// The rows cover the edge cases: a leading "@" belongs to the name, and "a@1@2" splits once, which
// leaves "1@2" as the version.
TEST(ParseNameAtVersionTest, SplitsNameVersionAndHold) {
  struct {
    std::string entry;
    NameAtVersion expect;
  } specs[] = {
      {"eslint@8.1.0", {"eslint", "8.1.0", false}},
      {"eslint@8.1.0!", {"eslint", "8.1.0", true}},
      {"eslint", {"eslint", "", false}},
      {"@scope/pkg@1.0", {"@scope/pkg", "1.0", false}},
      {"@scope/pkg", {"@scope/pkg", "", false}},
      {"name@", {"name", "", false}},
      // Only a trailing "!" holds; a lone "!" is an empty held version.
      {"name@!", {"name", "", true}},
      {"name!", {"name!", "", false}},
      {"a@1@2", {"a", "1@2", false}},
      {"", {"", "", false}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.entry);
    // Compares all three fields through the defaulted equality operator.
    EXPECT_EQ(ParseNameAtVersion(spec.entry), spec.expect);
  }
}

TEST(CheckDisabledEntryHasNoVersionTest, AnyAtSignFails) {
  // No value means that the entry is acceptable.
  EXPECT_EQ(CheckDisabledEntryHasNoVersion("eslint"), std::nullopt);
  EXPECT_EQ(CheckDisabledEntryHasNoVersion("eslint@8.1.0"),
            "disabled entry 'eslint@8.1.0' should not include a version");
  // A scoped name's leading "@" counts too.
  EXPECT_EQ(CheckDisabledEntryHasNoVersion("@scope/pkg"),
            "disabled entry '@scope/pkg' should not include a version");
}

}  // namespace
}  // namespace torvy::base
