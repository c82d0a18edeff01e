/*
 * Checks the two lookups against descriptors from a generated test schema: enum values by the
 * names users write, and display names by field type. Storing scalars is not exercised here.
 */
#include "torvy/base/protobuf/conversion.h"

#include <gtest/gtest.h>

#include "torvy/base/protobuf/testdata/test_config.pb.h"

namespace torvy::base {
namespace {

// Each row gives an enum, the text to look up and the full name expected. The Mode enum mixes
// MODE_FAST with a bare SLOW: "fast" is found through the prefix and "SLOW" by exact match, but
// "slow" turns into MODE_SLOW, which does not exist.
TEST(FindEnumValue, AcceptsNamesWithAndWithoutThePrefix) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    std::string text;
    const char* expected;  // null: not found
  } cases[] = {
      {testdata::Level_descriptor(), "HIGH", "LEVEL_HIGH"},
      {testdata::Level_descriptor(), "High", "LEVEL_HIGH"},
      {testdata::Level_descriptor(), "high", "LEVEL_HIGH"},
      {testdata::Level_descriptor(), "LEVEL_HIGH", "LEVEL_HIGH"},
      {testdata::Level_descriptor(), "level_high", nullptr},
      {testdata::Level_descriptor(), "OTHER_VALUE", "OTHER_VALUE"},
      // The second lookup always adds the prefix.
      {testdata::Level_descriptor(), "other_value", nullptr},
      {testdata::Level_descriptor(), "", nullptr},
      {testdata::OperatingSystem_descriptor(), "linux",
       "OPERATING_SYSTEM_LINUX"},
      {testdata::Mode_descriptor(), "fast", "MODE_FAST"},
      {testdata::Mode_descriptor(), "slow", nullptr},
      {testdata::Mode_descriptor(), "SLOW", "SLOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* value = FindEnumValue(c.type, c.text);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      // Fatal on null, because the next line reads through the pointer.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->name(), c.expected);
    }
  }
}

TEST(YamlTypeName, NamesOnlyTheTableTypes) {
  const auto* d = testdata::AllKinds::descriptor();
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("an_int32")), "integer");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_uint64")), "integer");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_double")), "float");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_bool")), "boolean");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_bytes")), "binary");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_string")), "string");
  // From here on, the fields have types missing from the table. The answer is an empty name, even
  // for sint32, which holds the same kind of number as int32.
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_sint32")), "");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("a_fixed64")), "");
  EXPECT_EQ(YamlTypeName(d->FindFieldByName("level")), "");
}

}  // namespace
}  // namespace torvy::base
