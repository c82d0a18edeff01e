/*
 * Checks how positions are formatted, compared, stored in a message's unknown fields and read
 * back. Entries are mostly written with the library's own functions and read through the getters.
 * Where a malformed entry is needed, or the raw number of entries matters, the tests go straight
 * to the unknown field set. Failures are compared by their full text, so rewording an error in the
 * library means changing it here too.
 */
#include "torvy/base/protobuf/yaml_position.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "torvy/base/protobuf/testdata/test_config.pb.h"

namespace torvy::base {
namespace {

using testdata::AllKinds;

// Gives direct access to the storage, for counting entries and planting ones that the writers
// would not produce.
google::protobuf::UnknownFieldSet* Unknown(google::protobuf::Message& message) {
  return message.GetReflection()->MutableUnknownFields(&message);
}

TEST(YamlPosition, FormatsAsText) {
  EXPECT_EQ(ToString(YamlPosition("a.yaml", 3, 7)), "a.yaml:3:7");
  EXPECT_EQ(ToString(YamlPosition("", 4, 2)), "4:2");
  // Only a set error makes a position unknown; the values -1 alone still print as numbers.
  EXPECT_EQ(ToString(YamlPosition("", -1, -1)), "-1:-1");
  EXPECT_EQ(ToString(YamlPosition::Error("why")), "error=why");
  // Goes through the fmt::formatter specialization, which must give the same text as ToString.
  EXPECT_EQ(fmt::format("{}", YamlPosition("b", 1, 2)), "b:1:2");
  EXPECT_EQ(
      FormatMessage(YamlPosition(".torvy/torvy.yaml", 12, 5), "bad {}", 1),
      ".torvy/torvy.yaml:12:5: bad 1");
  EXPECT_EQ(FormatMessage(YamlPosition::Error("why"), "bad {}", 1), "bad 1");
}

// The file decides first, so 9:9 in "a" comes before 1:1 in "a.yaml". Lines compare as numbers: 2
// is before 10, while as text "10" would come first.
TEST(YamlPosition, OrdersByFileLineColumnOnly) {
  EXPECT_LT(YamlPosition("a", 9, 9), YamlPosition("a.yaml", 1, 1));
  EXPECT_LT(YamlPosition("a", 2, 9), YamlPosition("a", 10, 1));
  EXPECT_LT(YamlPosition("a", 2, 1), YamlPosition("a", 2, 3));
  YamlPosition with_error("a", 2, 1);
  with_error.error = "x";
  // Equality follows the ordering and ignores the error, so two equal positions may still print
  // differently.
  EXPECT_EQ(with_error, YamlPosition("a", 2, 1));
}

TEST(GetFieldPosition, ReadsTheFirstEntry) {
  AllKinds message;
  AppendFieldPosition(&message, AllKinds::kAStringFieldNumber,
                      YamlPosition("a.yaml", 3, 7));
  AppendFieldPosition(&message, AllKinds::kAStringFieldNumber,
                      YamlPosition("a.yaml", 8, 1));
  // Both entries are kept; the result below depends on which is read, not on one having replaced
  // the other.
  EXPECT_EQ(Unknown(message)->field_count(), 2);
  EXPECT_EQ(ToString(GetFieldPosition(message, AllKinds::kAStringFieldNumber)),
            "a.yaml:3:7");
}

// One message is prepared so that each way of failing is reached by a different field number. A
// varint stands where a group belongs, and a group has one field instead of three.
TEST(GetFieldPosition, ReportsWhyThereIsNone) {
  AllKinds message;
  Unknown(message)->AddVarint(AllKinds::kAnInt32FieldNumber, 5);
  Unknown(message)->AddGroup(AllKinds::kAnInt64FieldNumber)->AddFixed32(1, 2);
  struct Case {
    int number;
    std::string error;
  } cases[] = {
      {999,
       "torvy.base.testdata.AllKinds does not contain a field with tag "
       "number 999"},
      {AllKinds::kIntsFieldNumber,
       "Cannot call GetFieldPosition for repeated field "
       "torvy.base.testdata.AllKinds.ints"},
      {AllKinds::kAStringFieldNumber,
       "Did not find YAML position metadata for field "
       "torvy.base.testdata.AllKinds.a_string"},
      {AllKinds::kAnInt32FieldNumber,
       "Failed to read YAML position metadata, unknown field was TYPE_VARINT"},
      {AllKinds::kAnInt64FieldNumber,
       "Failed to read YAML position metadata, unknown field had 1 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const YamlPosition position = GetFieldPosition(message, c.number);
    ASSERT_TRUE(position.error.has_value());
    EXPECT_EQ(*position.error, c.error);
    EXPECT_EQ(ToString(position), "error=" + c.error);
    EXPECT_EQ(position.file, "???");
    EXPECT_EQ(position.line, -1);
  }
}

// Writes three positions and then two. The single remaining entry shows that the first set was
// removed and not merged with the second.
TEST(GetRepeatedFieldPosition, LatestWriteWins) {
  AllKinds message;
  const auto* ints = AllKinds::descriptor()->FindFieldByName("ints");
  WriteRepeatedPositions(&message,
                         {YamlPosition("a", 1, 1), YamlPosition("a", 2, 1),
                          YamlPosition("a", 3, 1)},
                         ints);
  WriteRepeatedPositions(
      &message, {YamlPosition("b", 5, 3), YamlPosition("b", 6, 3)}, ints);
  EXPECT_EQ(Unknown(message)->field_count(), 1);
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(message, ints->number(), 1)),
            "b:6:3");
  // Index 2 was valid after the first write and must no longer be. Index -1 covers the lower
  // bound.
  for (int index : {2, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(
        ToString(GetRepeatedFieldPosition(message, ints->number(), index)),
        "error=No YAML position metadata for "
        "torvy.base.testdata.AllKinds.ints[" +
            std::to_string(index) + "], only 2 entries");
  }
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                message, AllKinds::kAStringFieldNumber, 0)),
            "error=Cannot call GetRepeatedFieldPosition for singular field "
            "torvy.base.testdata.AllKinds.a_string");
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                message, AllKinds::kStringsFieldNumber, 0)),
            "error=Did not find YAML position metadata for repeated field "
            "torvy.base.testdata.AllKinds.strings");
  // Plants an entry of the wrong type under a number that had none, so the same call now gets past
  // the lookup and fails on the type.
  Unknown(message)->AddFixed64(AllKinds::kStringsFieldNumber, 1);
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(
                message, AllKinds::kStringsFieldNumber, 0)),
            "error=Failed to read YAML position metadata, repeated field "
            "metadata was TYPE_FIXED64");
}

// Parsed configuration is kept in protobuf's binary form between runs.
TEST(YamlPosition, PositionsSurviveTheWireFormat) {
  AllKinds message;
  const auto* ints = AllKinds::descriptor()->FindFieldByName("ints");
  message.set_a_string("s");
  AppendFieldPosition(&message, AllKinds::kAStringFieldNumber,
                      YamlPosition("a.yaml", 3, 7));
  WriteRepeatedPositions(
      &message, {YamlPosition("b.yaml", 5, 3), YamlPosition("b.yaml", 6, 3)},
      ints);
  AllKinds parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  EXPECT_EQ(ToString(GetFieldPosition(parsed, AllKinds::kAStringFieldNumber)),
            "a.yaml:3:7");
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(parsed, ints->number(), 0)),
            "b.yaml:5:3");
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(parsed, ints->number(), 1)),
            "b.yaml:6:3");
}

TEST(WriteRepeatedPositions, UnknownPositionBecomesAnEmptyGroup) {
  AllKinds message;
  const auto* ints = AllKinds::descriptor()->FindFieldByName("ints");
  WriteRepeatedPositions(
      &message, {YamlPosition::Error("x"), YamlPosition("a", 1, 2)}, ints);
  // The first field(0) is the outer group of ints, the second the group of element 0, which exists
  // but has no content.
  EXPECT_EQ(Unknown(message)->field(0).group().field(0).group().field_count(),
            0);
  // The empty group still takes up index 0, so the known position is found at index 1. Leaving the
  // group out would shift it to 0.
  EXPECT_EQ(ToString(GetRepeatedFieldPosition(message, ints->number(), 1)),
            "a:1:2");
  EXPECT_TRUE(GetRepeatedFieldPosition(message, ints->number(), 0).error);
}

// The first call finds neither a known position nor an earlier entry and writes nothing. The
// second has a known position, which is enough to create the entry.
TEST(StoreRepeatedPositions, LeavesMessagesWithoutPositionsAlone) {
  AllKinds message;
  const auto* ints = AllKinds::descriptor()->FindFieldByName("ints");
  StoreRepeatedPositions(&message, {YamlPosition::Error("x")}, ints);
  EXPECT_EQ(Unknown(message)->field_count(), 0);
  StoreRepeatedPositions(&message, {YamlPosition("a", 1, 1)}, ints);
  EXPECT_EQ(Unknown(message)->field_count(), 1);
}

// The entry is written by the same function as field positions, which does not check the number
// against the descriptor. Line and column 0 are returned as stored, since reading applies no range
// check.
TEST(GetMessagePosition, ReadsTheDocumentEntry) {
  AllKinds message;
  EXPECT_EQ(ToString(GetMessagePosition(message)),
            "error=Did not find YAML position metadata for message");
  AppendFieldPosition(&message, kDocumentPositionNumber,
                      YamlPosition("user.yaml", 0, 0));
  EXPECT_EQ(ToString(GetMessagePosition(message)), "user.yaml:0:0");
}

}  // namespace
}  // namespace torvy::base
