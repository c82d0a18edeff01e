#include "torvy/base/strings/convert.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <string>

namespace torvy::base {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

TEST(ToProtoStructTest, EveryAlternative) {
  PropertyMap properties;
  properties["bool"] = true;
  properties["number"] = 1.5;
  properties["text"] = std::string("hello");
  properties["bools"] = std::vector<bool>{true, false, true};
  properties["numbers"] = std::vector<double>{1.5, 2};
  properties["texts"] = std::vector<std::string>{"a", "b"};
  properties["no_texts"] = std::vector<std::string>{};

  Struct out;
  ToProtoStruct(*out.mutable_fields(), properties);
  const auto& f = out.fields();
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f.at("bool").kind_case(), Value::kBoolValue);
  EXPECT_TRUE(f.at("bool").bool_value());
  EXPECT_EQ(f.at("number").number_value(), 1.5);
  EXPECT_EQ(f.at("text").string_value(), "hello");

  const auto& bools = f.at("bools").list_value().values();
  ASSERT_EQ(bools.size(), 3);
  EXPECT_EQ(bools[1].kind_case(), Value::kBoolValue);
  EXPECT_TRUE(bools[0].bool_value());
  EXPECT_FALSE(bools[1].bool_value());
  EXPECT_TRUE(bools[2].bool_value());

  const auto& numbers = f.at("numbers").list_value().values();
  ASSERT_EQ(numbers.size(), 2);
  EXPECT_EQ(numbers[0].kind_case(), Value::kNumberValue);
  EXPECT_EQ(numbers[0].number_value(), 1.5);
  EXPECT_EQ(numbers[1].number_value(), 2.0);

  const auto& texts = f.at("texts").list_value().values();
  ASSERT_EQ(texts.size(), 2);
  EXPECT_EQ(texts[0].string_value(), "a");
  EXPECT_EQ(texts[1].string_value(), "b");

  EXPECT_EQ(f.at("no_texts").kind_case(), Value::kListValue);
  EXPECT_EQ(f.at("no_texts").list_value().values_size(), 0);
}

TEST(ToProtoStructTest, ReplacesExistingEntriesAndKeepsOthers) {
  Struct out;
  (*out.mutable_fields())["kept"].set_string_value("old");
  (*out.mutable_fields())["replaced"].mutable_list_value()->add_values();
  ToProtoStruct(*out.mutable_fields(), {{"replaced", false}});
  EXPECT_EQ(out.fields().at("kept").string_value(), "old");
  EXPECT_EQ(out.fields().at("replaced").kind_case(), Value::kBoolValue);
  EXPECT_FALSE(out.fields().at("replaced").bool_value());
}

}  // namespace
}  // namespace torvy::base
