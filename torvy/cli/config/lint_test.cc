#include "torvy/cli/config/lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

namespace lint_pb = torvy::cli::lint::proto::v1;
namespace tools_pb = torvy::cli::tools::proto::v1;
using proto::v1::TorvyConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Parse;
using testing::ParseErrorOf;

// The text is placed under a `lint:` line, so callers must indent their top keys by two spaces.
lint_pb::LintConfig ParseLint(const std::string& yaml) {
  return Parse("lint:\n" + yaml).lint();
}

// Names keep their version suffix, which lets a test see which layer's version won.
std::vector<std::string> Names(const lint_pb::LintConfig& lint) {
  std::vector<std::string> names;
  for (const auto& entry : lint.enabled()) names.push_back(entry.name());
  return names;
}

std::vector<std::string> Disabled(const lint_pb::LintConfig& lint) {
  return {lint.disabled().begin(), lint.disabled().end()};
}

// The replaced entry stays at index 1 and keeps the lower layer's packages, since the higher entry
// names none.
TEST(LintMergeTest, HigherVersionReplacesTheEntryInItsPlace) {
  auto lower = ParseLint(R"(  enabled:
    - black@1.0.0
    - eslint@8.50.0: {packages: [eslint-plugin-react]}
    - ruff@0.1.0
)");
  auto higher = ParseLint("  enabled: [eslint@8.57.0]\n");
  Lint::MergeEnabledAndDisabled(lower, higher);
  EXPECT_THAT(Names(lower),
              ElementsAre("black@1.0.0", "eslint@8.57.0", "ruff@0.1.0"));
  EXPECT_THAT(lower.enabled(1).packages(), ElementsAre("eslint-plugin-react"));
}

// `eslint` moves to the disabled list and `black` to the enabled one. `mypy` is disabled in both
// layers and must appear once, in its old place.
TEST(LintMergeTest, DisablingRemovesAndEnablingMovesBetweenLists) {
  auto lower = ParseLint(
      "  enabled: [eslint@8.50.0, ruff]\n"
      "  disabled: [black, mypy]\n");
  auto higher = ParseLint(
      "  enabled: [black@22.0.0]\n"
      "  disabled: [eslint, mypy]\n");
  Lint::MergeEnabledAndDisabled(lower, higher);
  EXPECT_THAT(Names(lower), ElementsAre("ruff", "black@22.0.0"));
  EXPECT_THAT(Disabled(lower), ElementsAre("mypy", "eslint"));

  // The definition of a linter disabled this way ends disabled only.
  TorvyConfig config = Parse(R"(lint:
  definitions: [{name: eslint}, {name: ruff}, {name: black}]
)");
  // The merged lists are swapped into a config that has just definitions, which joins the merge
  // result to the next step.
  config.mutable_lint()->mutable_enabled()->Swap(lower.mutable_enabled());
  config.mutable_lint()->mutable_disabled()->Swap(lower.mutable_disabled());
  Lint::CheckEnabledAndDisabled(config);
  const auto& eslint = config.lint().definitions(0);
  EXPECT_TRUE(eslint.disabled());
  // The flag must stay unset, not merely read as false.
  EXPECT_FALSE(eslint.has_enabled());
  EXPECT_TRUE(config.lint().definitions(1).enabled());
  EXPECT_TRUE(config.lint().definitions(2).enabled());
}

// Of the two `ruff` entries in the lower layer the later one survives, in the later place. New
// names are sorted, so `black` precedes `yamllint` although written after it.
TEST(LintMergeTest, NewEntriesAreAppendedInKeyOrder) {
  auto lower = ParseLint("  enabled: [ruff@0.1.0, mypy, ruff@0.2.0]\n");
  auto higher = ParseLint(
      "  enabled: [yamllint, black]\n"
      "  disabled: [zlint, alint]\n");
  Lint::MergeEnabledAndDisabled(lower, higher);
  EXPECT_THAT(Names(lower),
              ElementsAre("mypy", "ruff@0.2.0", "black", "yamllint"));
  EXPECT_THAT(Disabled(lower), ElementsAre("alint", "zlint"));
}

// In the second case the message names the clashing linters in sorted order and leaves out
// `black`, which is just enabled.
TEST(LintMergeTest, OneLayerMayNotEnableAndDisableALinter) {
  struct Case {
    std::string higher;
    std::string message;
  };
  const Case cases[] = {
      {"  enabled: [eslint@8.0.0]\n  disabled: [eslint]\n",
       "eslint cannot be both enabled and disabled"},
      {"  enabled: [ruff, eslint@8.0.0, black]\n  disabled: [ruff, eslint]\n",
       "eslint, ruff cannot be both enabled and disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.higher);
    auto lower = ParseLint("  enabled: [mypy]\n");
    auto higher = ParseLint(c.higher);
    std::string error =
        ParseErrorOf([&] { Lint::MergeEnabledAndDisabled(lower, higher); });
    // Start and end are matched separately, leaving open whatever text stands between them.
    EXPECT_THAT(error, ::testing::EndsWith(c.message));
    EXPECT_THAT(error, ::testing::StartsWith(
                           "Errors occurred while parsing .torvy/torvy.yaml"));
    // A refused merge must leave the lower layer's enabled list as it was.
    EXPECT_THAT(Names(lower), ElementsAre("mypy"));
  }
}

// Returns an empty string when nothing is thrown. Exceptions other than UserException pass through
// and fail the test.
std::string CheckError(TorvyConfig& config) {
  try {
    Lint::CheckEnabledAndDisabled(config);
  } catch (const base::UserException& e) {
    return e.what();
  }
  return "";
}

// The first part looks for clashes between lists and written flags. A written `enabled: false`
// beats the list, so that case gives no error. The second part looks at the flags themselves.
TEST(LintCheckTest, ListsSetOnlyWhatTheLayersLeftUnset) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"  enabled: [a]\n  disabled: [b]\n"
       "  definitions: [{name: a}, {name: b}, {name: c}]\n",
       ""},
      {"  disabled: [a]\n  definitions: [{name: a, enabled: true}]\n",
       "'a' is listed as both enabled and disabled"},
      {"  enabled: [a]\n  definitions: [{name: a, disabled: true}]\n",
       "'a' is listed as both enabled and disabled"},
      {"  enabled: [a]\n  definitions: [{name: a, enabled: false}]\n", ""},
      {"  definitions: [{name: a, enabled: true, disabled: true}]\n",
       "'a' is listed as both enabled and disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TorvyConfig config = Parse("lint:\n" + c.yaml);
    EXPECT_EQ(CheckError(config), c.error);
  }

  TorvyConfig config = Parse(R"(lint:
  enabled: [a@1.0.0]
  disabled: [b]
  definitions: [{name: a}, {name: b}, {name: c}, {name: d, enabled: false}]
)");
  EXPECT_EQ(CheckError(config), "");
  const auto& d = config.lint().definitions();
  EXPECT_TRUE(d[0].enabled());
  EXPECT_FALSE(d[0].has_disabled());
  EXPECT_TRUE(d[1].disabled());
  EXPECT_FALSE(d[1].has_enabled());
  // `c` is in neither list, so neither flag may be written.
  EXPECT_FALSE(d[2].has_enabled() || d[2].has_disabled());
  // A written false must stay distinguishable from an unset flag.
  EXPECT_TRUE(d[3].has_enabled());
  EXPECT_FALSE(d[3].enabled());
}

TEST(LintCheckTest, OlderLintersKeyMustBeEmpty) {
  TorvyConfig config;
  // Added straight to the message, so no parse step can touch the entry before the check sees it.
  config.mutable_lint()->add_linters()->set_name("a");
  EXPECT_EQ(CheckError(config),
            "Linters is deprecated. Should be empty after OnParsed");
}

TEST(LintCheckTest, MissingSectionIsCreated) {
  TorvyConfig config;
  EXPECT_EQ(CheckError(config), "");
  // The section appears because the check takes a mutable reference to it, even with nothing to
  // resolve.
  EXPECT_TRUE(config.has_lint());
}

TEST(LintCheckTest, MainToolJoinsToolsAndIsFoundAmongThem) {
  TorvyConfig config = Parse(R"(lint:
  definitions:
    - {name: ruff, tools: [ruff]}
    - {name: black, main_tool: black, tools: [isort]}
    - {name: isort, main_tool: isort, tools: [isort, x]}
    - {name: pylint, tools: [astroid]}
)");
  Lint::CheckEnabledAndDisabled(config);
  // Comparing the serialized state after one and two runs would expose a main tool appended twice.
  TorvyConfig once = config;
  Lint::CheckEnabledAndDisabled(config);
  EXPECT_EQ(config.SerializeAsString(), once.SerializeAsString());
  const auto& d = config.lint().definitions();
  EXPECT_EQ(d[0].main_tool(), "ruff");
  EXPECT_THAT(d[1].tools(), ElementsAre("isort", "black"));
  EXPECT_THAT(d[2].tools(), ElementsAre("isort", "x"));
  // `astroid` does not share the linter's name, so no main tool is chosen.
  EXPECT_FALSE(d[3].has_main_tool());
}

// The check has to come first: it turns list entries into `enabled` flags and fills in
// `main_tool`, both of which the tool step reads.
TorvyConfig EnableTools(const std::string& yaml) {
  TorvyConfig config = Parse(yaml);
  Lint::CheckEnabledAndDisabled(config);
  Lint::EnableLinterTools(config);
  return config;
}

// `ruff` without a version must give its tool the version `SYSTEM`, not the tool's known good
// 0.1.0.
TEST(LintEnableToolsTest, MainToolTakesTheLinterVersionAndPackages) {
  struct Case {
    std::string entry;
    std::string version;
  };
  const Case cases[] = {{"ruff@0.2.0", "0.2.0"}, {"ruff", "SYSTEM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TorvyConfig config = EnableTools(R"(lint:
  enabled:
    - )" + c.entry + R"(: {packages: [own]}
  definitions:
    - name: ruff
      tools: [ruff, isort]
      extra_packages: [plugin@1.0.0, plain, marked@1.0!]
tools:
  definitions:
    - {name: ruff, known_good_version: 0.1.0}
    - {name: isort, known_good_version: 5.0.0}
    - {name: unused, known_good_version: 1.0.0}
)");
    const auto& ruff = config.tools().definitions(0);
    EXPECT_TRUE(ruff.enabled());
    EXPECT_EQ(ruff.version(), c.version);
    EXPECT_EQ(ruff.enabled_status(), tools_pb::ENABLED_STATUS_IMPLICIT_MAIN);
    // The entry's own packages come first, then the definition's. Just the versioned package
    // without a mark gains a `!`.
    EXPECT_THAT(ruff.extra_packages(),
                ElementsAre("own", "plugin@1.0.0!", "plain", "marked@1.0!"));
    const auto& isort = config.tools().definitions(1);
    EXPECT_TRUE(isort.enabled());
    EXPECT_EQ(isort.version(), "5.0.0");
    EXPECT_EQ(isort.enabled_status(),
              tools_pb::ENABLED_STATUS_IMPLICIT_DEPENDENCY);
    // Packages go to the main tool alone, not to dependencies.
    EXPECT_THAT(isort.extra_packages(), IsEmpty());
    EXPECT_FALSE(config.tools().definitions(2).has_enabled());
  }
}

// `ruff` and `isort` are listed under `tools`, so their definitions stay unset even though the
// linter asks for 0.2.0. `black` names no tool, so its package lands nowhere.
TEST(LintEnableToolsTest, ExplicitToolsKeepTheirOwnSettings) {
  TorvyConfig config = EnableTools(R"(lint:
  enabled: [ruff@0.2.0, black]
  disabled: [mypy]
  definitions:
    - {name: ruff, tools: [ruff, isort]}
    - {name: mypy, tools: [mypy, typeshed]}
    - {name: black, extra_packages: [x@1.0.0]}
tools:
  enabled: [ruff@0.3.0, isort@4.0.0]
  definitions:
    - {name: ruff, known_good_version: 0.1.0, extra_packages: [mine]}
    - {name: isort, known_good_version: 5.0.0}
    - {name: mypy, known_good_version: 1.0.0}
    - {name: typeshed, known_good_version: 1.0.0}
)");
  const auto& tools = config.tools().definitions();
  EXPECT_FALSE(tools[0].has_enabled());
  EXPECT_EQ(tools[0].version(), "");
  EXPECT_THAT(tools[0].extra_packages(), ElementsAre("mine"));
  EXPECT_FALSE(tools[1].has_enabled());
  EXPECT_EQ(tools[1].version(), "");
  // A disabled linter enables nothing.
  EXPECT_FALSE(tools[2].has_enabled());
  EXPECT_FALSE(tools[3].has_enabled());
}

TEST(LintEnableToolsTest, RunningAgainAddsNoPackagesTwice) {
  TorvyConfig config = EnableTools(R"(lint:
  enabled: [ruff@0.2.0]
  definitions:
    - {name: ruff, tools: [ruff], extra_packages: [plugin@1.0.0]}
)");
  // Tools without a definition are skipped, not created, so the definition is added by hand before
  // the two further runs.
  EXPECT_EQ(config.tools().definitions_size(), 0);
  config.mutable_tools()->add_definitions()->set_name("ruff");
  Lint::EnableLinterTools(config);
  Lint::EnableLinterTools(config);
  EXPECT_THAT(config.tools().definitions(0).extra_packages(),
              ElementsAre("plugin@1.0.0!"));
}

}  // namespace
}  // namespace torvy::cli::config
