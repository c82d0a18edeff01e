// The fast JSON printer against protobuf's own, which is the reference for
// every case.
#include "torvy/base/protobuf/json.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "torvy/base/protobuf/testdata/test_config.pb.h"

namespace torvy::base {
namespace {

using testdata::AllKinds;

// Also fails the test if protobuf's printer reports an error, so it suits only messages that
// printer accepts.
std::string Reference(const google::protobuf::Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

// UTF-8 of one code point.
std::string Utf8(uint32_t cp) {
  // The lead byte tells the length and each further byte carries six bits: 0xe9 gives c3 a9.
  // Surrogates are not refused here; the caller leaves them out.
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

TEST(MessageToJsonTest, WritesWhatProtobufWritesForEveryKindOfField) {
  AllKinds message;
  // With no field set the wire form is empty and the walk writes only the braces.
  EXPECT_EQ(MessageToJson(message), Reference(message));
  // Negative, so that the sign-extended varint has to be cut back to 32 bits.
  message.set_an_int32(-7);
  // The limits are the longest numbers the printer's text buffer has to hold.
  message.set_an_int64(std::numeric_limits<int64_t>::min());
  message.set_a_uint32(std::numeric_limits<uint32_t>::max());
  message.set_a_uint64(std::numeric_limits<uint64_t>::max());
  message.set_a_sint32(-2);
  message.set_a_sint64(-3);
  message.set_a_fixed32(4);
  message.set_a_fixed64(5);
  message.set_a_sfixed32(-6);
  message.set_a_sfixed64(-8);
  message.set_a_bool(true);
  message.set_a_string(
      "plain \"quoted\" back\\slash <tag> & 'single' / \b\f\n\r\t\x01\x1f\x7f");
  // The length is passed because the text starts with a zero byte, which would otherwise end it at
  // once.
  message.set_a_bytes(std::string("\0\xff\x10 bytes", 9));
  // A zero inside a list has to be written, unlike a plain singular field left at its default.
  message.add_ints(0);
  message.add_ints(-1);
  message.add_strings("");
  message.add_strings("second");
  message.add_children()->set_name("one");
  testdata::Child* child = message.add_children();
  child->set_count(3);
  child->add_tags("t");
  message.add_levels(testdata::LEVEL_HIGH);
  message.add_levels(testdata::LEVEL_UNSPECIFIED);
  // A number the enum does not name.
  message.add_levels(static_cast<testdata::Level>(42));
  // Lengths 0 to 4 go through each remainder of the base64 groups, and "abcd" has a full group
  // followed by a remainder.
  for (const char* blob : {"", "a", "ab", "abc", "abcd"})
    message.add_blobs(blob);
  message.add_bools(false);
  message.set_opt_bool(false);
  message.add_small_numbers(9);
  // Present though empty or zero.
  message.mutable_child();
  message.set_choice_number(0);
  EXPECT_EQ(MessageToJson(message), Reference(message));
}

TEST(MessageToJsonTest, EscapesTheCodePointsProtobufEscapes) {
  AllKinds message;
  std::string text;
  for (uint32_t cp = 1; cp < 0x110000; ++cp) {
    // Surrogates have no valid UTF-8 form and would send the whole string to protobuf's printer,
    // leaving the fast path untested.
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    // Every code point of the first planes, a sample of the others.
    if (cp >= 0x20000 && cp % 97 != 0 && !(cp >= 0xe0000 && cp <= 0xe0080)) {
      // The stretch from 0xe0000 to 0xe0080 is kept whole, since the last entries of the escape
      // list lie there; elsewhere one in 97 is enough.
      continue;
    }
    text += Utf8(cp);
  }
  message.set_a_string(text);
  const std::string mine = MessageToJson(message);
  const std::string reference = Reference(message);
  // Looks for the first difference, so that a failure shows 40 bytes around it and not the whole
  // of two very long texts.
  size_t differ = 0;
  while (differ < mine.size() && differ < reference.size() &&
         mine[differ] == reference[differ]) {
    ++differ;
  }
  EXPECT_EQ(mine.size(), reference.size());
  // If the texts are equal, `differ` is their length, and substr at that position is allowed and
  // gives an empty string.
  EXPECT_EQ(mine.substr(differ, 40), reference.substr(differ, 40))
      << "after " << reference.substr(differ > 40 ? differ - 40 : 0, 40);
}

TEST(MessageToJsonTest, LeavesWhatItDoesNotWriteToProtobuf) {
  // The lambdas capture nothing, so they convert to plain function pointers.
  const struct {
    const char* name;
    void (*fill)(AllKinds&);
  } cases[] = {
      {"double", [](AllKinds& m) { m.set_a_double(0.1); }},
      {"float", [](AllKinds& m) { m.add_doubles(-2.5); }},
      {"map", [](AllKinds& m) { (*m.mutable_labels())["k"] = "v"; }},
      {"not UTF-8", [](AllKinds& m) { m.add_strings("bad \xc3\x28 byte"); }},
      {"overlong", [](AllKinds& m) { m.set_a_string("\xc0\xaf"); }},
      {"nested",
       [](AllKinds& m) { (*m.mutable_child_map())["c"].set_name("n"); }},
  };
  for (const auto& c : cases) {
    AllKinds message;
    // Gives the walk something to write before a refused field with a higher number, so that
    // partial text left behind would show up.
    message.set_a_string("before");
    c.fill(message);
    std::string reference;
    // The status is dropped as MessageToJson drops it: for invalid strings what counts is that
    // both give the same text.
    std::ignore =
        google::protobuf::util::MessageToJsonString(message, &reference);
    EXPECT_EQ(MessageToJson(message), reference) << c.name;
  }
}

// What a message parsed from another schema's bytes keeps beyond its own
// fields, the printer leaves out, wherever the bytes put it.
TEST(MessageToJsonTest, LeavesOutUnknownFieldsAsProtobufDoes) {
  // Lengths are passed to std::string because some of the values contain zero bytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"varint of an unknown number", std::string("\xc0\x3e\x05", 3)},
      {"bytes of an unknown number", std::string("\xc2\x02\x02hi", 5)},
      {"fixed32 of an unknown number",
       std::string("\xcd\x02\x01\x02\x03\x04", 6)},
      {"fixed64 of an unknown number",
       std::string("\xc9\x02\x01\x02\x03\x04\x05\x06\x07\x08", 10)},
      {"the largest number", std::string("\xf8\xff\xff\xff\x0f\x01", 6)},
      {"a known string field as a varint", std::string("\x70\x01", 2)},
      {"a known int field as bytes", std::string("\x1a\x01x", 3)},
      {"a known list as a fixed32", std::string("\x95\x01\x01\x00\x00\x00", 6)},
  };
  for (const auto& c : cases) {
    AllKinds filled;
    filled.set_an_int32(-1);
    filled.set_a_string("text");
    filled.add_ints(2);
    filled.add_ints(3);
    filled.add_children()->set_name("child");
    filled.set_a_sint64(-5);
    AllKinds message;
    // The extra bytes follow a complete serialised message, so the parser meets them after the
    // fields it knows.
    ASSERT_TRUE(message.ParseFromString(filled.SerializeAsString() + c.bytes))
        << c.name;
    // Guards the case itself: had the bytes been taken for a declared field, the comparison below
    // would prove nothing about unknown ones.
    ASSERT_FALSE(message.GetReflection()->GetUnknownFields(message).empty())
        << c.name;
    // An unused number is skipped within the walk. A known number with the wrong wire type is
    // stopped by the order check or by Value, and protobuf's printer takes over.
    EXPECT_EQ(MessageToJson(message), Reference(message)) << c.name;
    // The same inside a nested message.
    AllKinds outer;
    // The bytes are now read against the nested type's own fields.
    ASSERT_TRUE(outer.mutable_child()->ParseFromString(
        filled.children(0).SerializeAsString() + c.bytes))
        << c.name;
    // Once as a singular field and once as a list element, as both reach Message through Value.
    outer.add_children()->CopyFrom(outer.child());
    EXPECT_EQ(MessageToJson(outer), Reference(outer)) << c.name;
  }
}

}  // namespace
}  // namespace torvy::base
