/*
 * Pins the order, replacement and splitting rules of the environment list, then the two
 * conversions into it, from Boost and from the running program.
 */
#include "torvy/base/process/process_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/process/environment.hpp>
#include <cstdlib>

namespace torvy::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(ProcessEnvironmentTest, SetReplacesInPlaceAndAppendsNewNames) {
  ProcessEnvironment env{"A=1", "B=2"};
  env.Set("A", "one");
  env.Set("C", "");
  EXPECT_THAT(env.entries(), ElementsAre("A=one", "B=2", "C="));
}

TEST(ProcessEnvironmentTest, DuplicateNamesInTheListKeepTheLastValue) {
  // The second PATH replaces the value but keeps the first place, so PATH stays ahead of HOME.
  ProcessEnvironment env{"PATH=/a", "HOME=/h", "PATH=/b", "FLAG"};
  EXPECT_THAT(env.entries(), ElementsAre("PATH=/b", "HOME=/h", "FLAG="));
}

TEST(ProcessEnvironmentTest, GetTellsEmptyFromUnset) {
  ProcessEnvironment env{"EMPTY=", "V=x=y"};
  // Optional() matches only when a value is present, so an empty value cannot pass for an unset
  // name.
  EXPECT_THAT(env.Get("EMPTY"), Optional(std::string_view()));
  EXPECT_THAT(env.Get("V"), Optional(std::string_view("x=y")));
  EXPECT_EQ(env.Get("MISSING"), std::nullopt);
  // A name that is a prefix of another is not a match.
  EXPECT_EQ(env.Get("E"), std::nullopt);
}

TEST(ProcessEnvironmentTest, EntryNameAndValueSplitAtTheFirstEquals) {
  // "A=" and "A" split alike; "=x" has an empty name.
  struct {
    std::string_view entry, name, value;
  } cases[] = {
      {"A=b", "A", "b"}, {"A=b=c", "A", "b=c"}, {"A=", "A", ""},
      {"A", "A", ""},    {"=x", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(EnvEntryName(c.entry), c.name);
    EXPECT_EQ(EnvEntryValue(c.entry), c.value);
  }
}

TEST(ProcessEnvironmentTest, ConvertsBoostEnvironmentsInOrder) {
  // Starts empty, not as a copy of the program's variables, hence the size of 2 below.
  boost::process::environment source;
  source["PATH"] = "/bin";
  source["HOME"] = "/home/me";
  const ProcessEnvironment env = ToProcessEnvironment(source);
  EXPECT_EQ(env.size(), 2u);
  EXPECT_THAT(env.Get("PATH"), Optional(std::string_view("/bin")));
  EXPECT_THAT(env.Get("HOME"), Optional(std::string_view("/home/me")));
}

TEST(ProcessEnvironmentTest, ProgramEnvironmentHoldsTheProcessVariables) {
  ASSERT_EQ(setenv("TORVY_PROGRAM_ENV_PROBE", "a=b", 1), 0);
  const ProcessEnvironment env = ProgramEnvironment();
  // The list owns copies of the entries, so the variable can be removed before the checks.
  unsetenv("TORVY_PROGRAM_ENV_PROBE");
  // A value holding "=" is kept whole.
  EXPECT_THAT(env.Get("TORVY_PROGRAM_ENV_PROBE"),
              Optional(std::string_view("a=b")));
  // A string_view made from a null pointer is undefined, so a missing PATH has to stop the test
  // here.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_THAT(env.Get("PATH"), Optional(std::string_view(std::getenv("PATH"))));
}

}  // namespace
}  // namespace torvy::base
