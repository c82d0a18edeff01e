/*
 * Exercises the runtimes configuration at two stages: the hooks that run while YAML is read, and
 * Validate on the config that results. Failures are compared as complete messages with line and
 * column, so the indentation and line breaks of the YAML literals are part of the expectations.
 * Most Validate tests share one set of definitions and pick results out by index.
 */
#include "torvy/cli/config/runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/version/range.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

namespace runtimes_pb = torvy::cli::runtimes::proto::v1;
using proto::v1::TorvyConfig;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::Parse;
using testing::ParseError;
using testing::ParseErrorOf;

using testing::kHeader;

TEST(RuntimesEnabledNameTest, EntriesNeedARuntimeAndAUsableVersion) {
  struct Case {
    std::string value;
    std::optional<std::string> error;
  };
  // The accepted rows include an upper-case name, a pre-release range and SYSTEM, which passes
  // because exact versions need not be semver. The rejected rows hit each check of
  // ValidateEnabledName at least once.
  const Case cases[] = {
      {"node@18.12.1", std::nullopt},
      {"node@>=18.0.0", std::nullopt},
      {"node@>18.0.0-beta.1", std::nullopt},
      {"NODE@18.12.1", std::nullopt},
      {"git_bash@2.0.0", std::nullopt},
      {"node@SYSTEM", std::nullopt},
      {"node", "'node' missing required version information. (e.g. node@1.0)"},
      {"node@<18.0.0", "Operator must be '=', '>' or '>='"},
      {"node@<=18.0.0", "Operator must be '=', '>' or '>='"},
      {"node@>=18", "Range version '18' must be a valid semver"},
      {"foo@1.0.0", "'foo' is not a supported runtime"},
      {"node@1.0/../../bin",
       "version '1.0/../../bin' may not contain '/', '\\' or NUL, be '.' or "
       "'..', or start with '-'"},
      {"node@1.0\\x",
       "version '1.0\\x' may not contain '/', '\\' or NUL, be '.' or '..', or "
       "start with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Runtimes::ValidateEnabledName(c.value), c.error);
  }
  // Operators that the range parser does not know surface as an exception, unlike '<' and '<=',
  // which it reads and ValidateEnabledName then turns down with a message.
  EXPECT_THROW(Runtimes::ValidateEnabledName("node@^18.0.0"),
               base::RangeVersionException);
  EXPECT_THROW(Runtimes::ValidateEnabledName("node@~18.0.0"),
               base::RangeVersionException);
  // Refused with an exception, whereas "1.0/../../bin" in the table gets as far as the name check
  // and returns an error string.
  EXPECT_THROW(Runtimes::ValidateEnabledName("node@../../bin"),
               base::RangeVersionException);
}

TEST(RuntimesHooksTest, EnabledNamesAreCheckedWhileReading) {
  // Column 27 is where the second entry starts, so the error belongs to the element, not to the
  // list as a whole.
  EXPECT_EQ(ParseError("runtimes:\n  enabled: [node@18.12.1, node]\n"),
            std::string(kHeader) +
                ".torvy/torvy.yaml:2:27: 'node' missing required version "
                "information. (e.g. node@1.0)");
}

TEST(RuntimesHooksTest, ShimsTakeTheShortFormAndRejectOtherNodes) {
  TorvyConfig config = Parse(R"(runtimes:
  definitions:
    - type: node
      shims: [bash, {name: npx, target: npm}]
)");
  const auto& shims = config.runtimes().definitions(0).shims();
  ASSERT_EQ(shims.size(), 2);
  EXPECT_EQ(shims[0].name(), "bash");
  EXPECT_EQ(shims[0].target(), "bash");
  EXPECT_EQ(shims[1].name(), "npx");
  EXPECT_EQ(shims[1].target(), "npm");

  // The first shim is fine and the nested list is not; 4:21 is the bracket that opens the inner
  // list.
  EXPECT_EQ(ParseError(R"(runtimes:
  definitions:
    - type: node
      shims: [bash, [x]]
)"),
            std::string(kHeader) +
                ".torvy/torvy.yaml:4:21: The values in the shims list can "
                "only be either a Map or String");
}

TEST(RuntimesHooksTest, DefaultsNeedAKnownGoodVersion) {
  constexpr char kDoc[] = R"(runtimes:
  definitions:
    - {type: node}
    - {type: python, system_version: required}
    - {type: go, known_good_version: 1.21.0}
)";
  EXPECT_EQ(ParseError(kDoc, /*is_default=*/true),
            std::string(kHeader) +
                ".torvy/torvy.yaml:3:7: 'known_good_version' must be set");
  // The same text read as an ordinary document raises nothing, since only the default handler asks
  // for the known-good version.
  EXPECT_EQ(ParseError(kDoc), "");
}

// For configs expected to resolve; an exception from reading or from Validate escapes and fails
// the calling test.
TorvyConfig Resolve(const std::string& yaml) {
  TorvyConfig config = Parse(yaml);
  Runtimes::Validate(config);
  return config;
}

// Begins with a line break and is indented to continue a `runtimes:` section right after its
// `enabled:` line. Tests address the entries by position (node 0, python 1, go 2, git_bash 3, ruby
// 4), so add new ones at the end.
constexpr char kDefinitions[] = R"(
  definitions:
    - {type: node, known_good_version: 18.12.1}
    - {type: python, known_good_version: 3.10.8}
    - {type: go, version: SYSTEM}
    - {type: git_bash, known_good_version: 2.0.0}
    - {type: ruby, known_good_version: 3.0.0, system_version: required}
)";

TEST(RuntimesValidateTest, RequestsDecideEnabledVersionAndPolicy) {
  struct Case {
    std::string enabled;
    bool node_enabled;
    std::string node_version;
    runtimes_pb::SystemVersion node_policy;
  };
  // The "[]" row still gets a version, the known-good 18.12.1, but its policy stays UNSPECIFIED
  // because policies are filled in only for requested or SYSTEM definitions.
  const Case cases[] = {
      {"[node@18.12.1]", true, "18.12.1", runtimes_pb::SYSTEM_VERSION_IGNORED},
      {"[node@16.0.0, node@20.1.0]", true, "20.1.0",
       runtimes_pb::SYSTEM_VERSION_IGNORED},
      {"[node@>=18.0.0]", true, ">=18.0.0",
       runtimes_pb::SYSTEM_VERSION_ALLOWED},
      {"[node@SYSTEM]", true, ">=0.0.0", runtimes_pb::SYSTEM_VERSION_REQUIRED},
      {"[]", false, "18.12.1", runtimes_pb::SYSTEM_VERSION_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    TorvyConfig config =
        Resolve("runtimes:\n  enabled: " + c.enabled + kDefinitions);
    const auto& d = config.runtimes().definitions();
    EXPECT_EQ(d[0].enabled(), c.node_enabled);
    EXPECT_EQ(d[0].version(), c.node_version);
    EXPECT_EQ(d[0].system_version(), c.node_policy);
    // Unrequested: the known-good version, or the system one.
    EXPECT_FALSE(d[1].enabled());
    EXPECT_EQ(d[1].version(), "3.10.8");
    // Nothing requests go, yet its SYSTEM version is translated, as that step does not depend on
    // being enabled.
    EXPECT_FALSE(d[2].enabled());
    EXPECT_EQ(d[2].version(), ">=0.0.0");
    EXPECT_EQ(d[2].system_version(), runtimes_pb::SYSTEM_VERSION_REQUIRED);
    EXPECT_FALSE(d[3].enabled());
  }
}

// An exact request would set IGNORED on a definition without a policy; ruby says `required`, and
// that must survive while the version still changes to 3.1.0.
TEST(RuntimesValidateTest, AnExplicitPolicyIsKept) {
  TorvyConfig config =
      Resolve(std::string("runtimes:\n  enabled: [ruby@3.1.0]") + kDefinitions);
  const auto& ruby = config.runtimes().definitions(4);
  EXPECT_TRUE(ruby.enabled());
  EXPECT_EQ(ruby.version(), "3.1.0");
  EXPECT_EQ(ruby.system_version(), runtimes_pb::SYSTEM_VERSION_REQUIRED);
}

TEST(RuntimesValidateTest, GitBashNeedsMoreThanTheList) {
  struct Case {
    std::string extra;
    bool enabled;
  };
  const Case cases[] = {
      {"", false},
      {"tools:\n  definitions: [{name: t, enabled: true, runtime: git_bash}]\n",
       true},
      {"actions:\n  definitions: [{id: a, enabled: true, runtime: git_bash}]\n",
       true},
      {"actions:\n  definitions: [{id: a, runtime: git_bash}]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The extra section comes first and ends with its own line feed, so `runtimes:` starts as a
    // new top-level key.
    TorvyConfig config = Resolve(
        c.extra + "runtimes:\n  enabled: [git_bash@2.1.0]" + kDefinitions);
    const auto& git_bash = config.runtimes().definitions(3);
    EXPECT_EQ(git_bash.enabled(), c.enabled);
    // The listed 2.1.0 never takes effect. Even when a tool or action needs git_bash, the request
    // carries no version and the known-good 2.0.0 is used.
    EXPECT_EQ(git_bash.version(), "2.0.0");
  }
}

TEST(RuntimesValidateTest, RuntimesNeededByEnabledDefinitionsAreEnabled) {
  TorvyConfig config = Resolve(R"(lint:
  definitions:
    - {name: black, enabled: true, runtime: python}
    - {name: off, runtime: php}
    - name: custom
      enabled: true
      commands: [{name: lint, parser: {runtime: go}}]
runtimes:
  enabled: [node@20.0.0]
  definitions:
    - {type: node, known_good_version: 18.12.1}
    - {type: python, known_good_version: 3.10.8}
    - {type: php, known_good_version: 8.0.0}
    - {type: go, known_good_version: 1.21.0, version: 1.20.0}
    - {type: rust, known_good_version: 1.70.0, enabled: true}
)");
  // Each entry is enabled by a different route: python by a linter's runtime, go by a command's
  // parser, rust by its own flag. php stays off because the linter naming it is not enabled.
  const auto& d = config.runtimes().definitions();
  EXPECT_TRUE(d[1].enabled());
  EXPECT_EQ(d[1].version(), "3.10.8");
  EXPECT_EQ(d[1].system_version(), runtimes_pb::SYSTEM_VERSION_IGNORED);
  EXPECT_FALSE(d[2].enabled());
  EXPECT_TRUE(d[3].enabled());
  // Being needed asks for no version, so the definition's own 1.20.0 stands and the known-good
  // 1.21.0 is not used.
  EXPECT_EQ(d[3].version(), "1.20.0");
  EXPECT_TRUE(d[4].enabled());
  EXPECT_EQ(d[4].version(), "1.70.0");
  // node is missing because the list names it and php because it is disabled. The pairs come in
  // name order, as the result is a std::map.
  EXPECT_THAT(Runtimes::GetImplicitlyEnabledRuntimes(config),
              ElementsAre(Pair("go", "1.20.0"), Pair("python", "3.10.8"),
                          Pair("rust", "1.70.0")));
}

TEST(RuntimesValidateTest, UnknownEnabledNameIsAnEnumError) {
  TorvyConfig config;
  // Built directly instead of parsed: the YAML hook would refuse this name first, with a different
  // message, and Validate's own lookup would not be reached.
  config.mutable_runtimes()->add_enabled()->set_name("cobol@1.0.0");
  try {
    Runtimes::Validate(config);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "'cobol' is not a valid enum value for this type");
  }
}

TEST(RuntimesValidateTest, RangeOfAnEnabledDefinitionMustBeSemver) {
  TorvyConfig config = Parse(R"(runtimes:
  definitions:
    - {type: node, known_good_version: 18.12.1}
    - {type: python, enabled: true, version: '>=3'}
    - {type: go, shims: [{name: torvy}]}
)");
  // Python requests itself with '>=3', and "3" is not semver. The go definition has a bad shim as
  // well, but the exception for python is thrown before the loop gets there.
  EXPECT_EQ(ParseErrorOf([&] { Runtimes::Validate(config); }),
            std::string(kHeader) +
                ".torvy/torvy.yaml:4:7: Range version '3' is not a valid "
                "semver");
}

TEST(RuntimesValidateTest, ShimsNeedTargetsAndSafeNames) {
  struct Case {
    std::string shims;
    std::string error;
  };
  // The row with two errors expects the reserved name before the missing target, although Validate
  // adds them the other way round.
  const Case cases[] = {
      {"[bash, {name: npx, target: npm}]", ""},
      {"[{name: npx}]",
       ".torvy/torvy.yaml:5:15: shim npx has no target defined"},
      {"[torvy]", ".torvy/torvy.yaml:5:15: shim torvy cannot be named torvy"},
      {"[{name: torvy}]",
       ".torvy/torvy.yaml:5:15: shim torvy cannot be named torvy\n"
       ".torvy/torvy.yaml:5:15: shim torvy has no target defined"},
      {"[{name: ../x, target: node}]",
       ".torvy/torvy.yaml:5:15: shim name '../x' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
      {"[{name: -rf, target: node}]",
       ".torvy/torvy.yaml:5:15: shim name '-rf' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
      {"['..']",
       ".torvy/torvy.yaml:5:15: shim name '..' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shims);
    // The second definition is not looked at once the first one fails.
    TorvyConfig config = Parse(R"(runtimes:
  definitions:
    - type: node
      known_good_version: 18.12.1
      shims: )" + c.shims + R"(
    - {type: go, shims: [{name: nameless}]}
)");
    // Neither definition is enabled, so this also shows that shims are checked regardless of that.
    std::string error = ParseErrorOf([&] { Runtimes::Validate(config); });
    if (c.error.empty()) {
      // With the first definition in order, the loop moves on and the fault planted in the second
      // one surfaces.
      EXPECT_EQ(error, std::string(kHeader) +
                           ".torvy/torvy.yaml:6:26: shim nameless has no "
                           "target defined");
    } else {
      EXPECT_EQ(error, kHeader + c.error);
    }
  }
}

}  // namespace
}  // namespace torvy::cli::config
