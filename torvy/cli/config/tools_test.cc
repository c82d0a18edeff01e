/*
 * Feeds small YAML texts through the parser and checks each stage of the tools section: the hooks
 * that run while reading, the choice of definitions, validation, and the merge of two layers. The
 * stages are called separately, so validation tests write "enabled: true" into a definition by
 * hand where PostMerge would have set it. Expected errors include line and column, which ties them
 * to the exact layout of the YAML: adding a space or a line to an input moves the numbers.
 */
#include "torvy/cli/config/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

namespace tools_pb = torvy::cli::tools::proto::v1;
using proto::v1::TorvyConfig;
using ::testing::ElementsAre;
using testing::Parse;
using testing::ParseError;
using testing::ParseErrorOf;

using testing::kHeader;

// Parses and then resolves the enabled entries. Nothing is validated, so definitions can be as
// short as {name: gh}.
TorvyConfig PostMerge(const std::string& yaml) {
  TorvyConfig config = Parse(yaml);
  Tools::PostMerge(config);
  return config;
}

TEST(ToolsHooksTest, NamesAndDisabledEntriesAreCheckedWhileReading) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // An empty error means that the text must parse. Columns point at the offending value: in "
  // definitions: [{name: python}]" the word python starts at column 24. git-bash passes because it
  // is not treated as a runtime type name, while Node and RUNTIME_TYPE_GO are, so the check covers
  // more spellings than the lower-case one.
  const Case cases[] = {
      {"tools:\n  definitions: [{name: git-bash}]\n", ""},
      {"tools:\n  definitions: [{name: python}]\n",
       ".torvy/torvy.yaml:2:24: tool 'python' cannot share a name with the "
       "'python' runtime"},
      {"tools:\n  definitions: [{name: Node}]\n",
       ".torvy/torvy.yaml:2:24: tool 'Node' cannot share a name with the "
       "'Node' runtime"},
      {"tools:\n  definitions: [{name: RUNTIME_TYPE_GO}]\n",
       ".torvy/torvy.yaml:2:24: tool 'RUNTIME_TYPE_GO' cannot share a name "
       "with the 'RUNTIME_TYPE_GO' runtime"},
      {"tools:\n  definitions: [{name: ../evil}]\n",
       ".torvy/torvy.yaml:2:24: tool name '../evil' may not contain '/', '\\' "
       "or NUL, be '.' or '..', or start with '-'"},
      {"tools:\n  definitions: [{name: '..'}]\n",
       ".torvy/torvy.yaml:2:24: tool name '..' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
      {"tools:\n  definitions: [{name: -x}]\n",
       ".torvy/torvy.yaml:2:24: tool name '-x' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
      {"tools:\n  definitions: [{name: 'a\\b'}]\n",
       ".torvy/torvy.yaml:2:24: tool name 'a\\b' may not contain '/', '\\' or "
       "NUL, be '.' or '..', or start with '-'"},
      {"tools:\n  disabled: [tfsec@1.0]\n",
       ".torvy/torvy.yaml:2:14: disabled entry 'tfsec@1.0' should not include "
       "a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(ParseError(c.yaml), c.error.empty() ? "" : kHeader + c.error);
  }
}

// Begins with a line break so that it can directly follow "enabled: [...]", and its two-space
// indent makes definitions a sibling of that key. The ranges '>=1.0.0' and '>=2.0.0' overlap on
// purpose, so that order decides between them; the last definition accepts any version.
constexpr char kTfsec[] = R"(
  definitions:
    - {name: tfsec, version_constraint: '<1.0.0', known_good_version: 0.9.0}
    - {name: tfsec, version_constraint: '>=1.0.0', known_good_version: 1.0.0}
    - {name: tfsec, version_constraint: '>=2.0.0', known_good_version: 2.0.0}
    - {name: tfsec, known_good_version: 3.0.0}
)";

TEST(ToolsPostMergeTest, EachEntryEnablesTheFirstMatchingDefinition) {
  struct Case {
    std::string entry;
    int enabled_index;  // -1: none
    std::string version;
  };
  // 2.1.0 satisfies definitions 1 and 2 and must take 1, the earlier one. "latest" and a missing
  // version cannot be compared with a range, so they fall through to definition 3. The trailing
  // "!" is not part of the stored version.
  const Case cases[] = {
      {"tfsec@0.5.0", 0, "0.5.0"},   {"tfsec@1.28.1", 1, "1.28.1"},
      {"tfsec@2.1.0", 1, "2.1.0"},   {"tfsec@1.28.1!", 1, "1.28.1"},
      {"tfsec@latest", 3, "latest"}, {"tfsec", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TorvyConfig config =
        PostMerge("tools:\n  enabled: [" + c.entry + "]" + kTfsec);
    for (int i = 0; i < config.tools().definitions_size(); ++i) {
      SCOPED_TRACE(i);
      const auto& tool = config.tools().definitions(i);
      if (i == c.enabled_index) {
        EXPECT_TRUE(tool.enabled());
        EXPECT_EQ(tool.version(), c.version);
        EXPECT_EQ(tool.enabled_status(), tools_pb::ENABLED_STATUS_EXPLICIT);
      } else {
        // Checks presence, not just the value: a definition that was passed over must stay unset,
        // which differs from one switched off by the disabled list.
        EXPECT_FALSE(tool.has_enabled());
        EXPECT_EQ(tool.version(), "");
        EXPECT_EQ(tool.enabled_status(), tools_pb::ENABLED_STATUS_UNSPECIFIED);
      }
    }
  }
}

TEST(ToolsPostMergeTest, PackagesAndDisabledEntries) {
  // gh has two entries and two definitions, to show what happens to the surplus of each. The
  // disabled list also names gh, isort and tfsec, which tells a used-up entry apart from a tool
  // that has no entry at all.
  TorvyConfig config = PostMerge(R"(tools:
  enabled:
    - gh@2.0.0
    - gh@3.0.0: {packages: [late]}
    - black@23.1.0: {packages: [first, second]}
  disabled: [gh, isort, tfsec]
  definitions:
    - {name: gh}
    - {name: gh}
    - {name: black, extra_packages: [black@23.1.0, plain, marked@1.0!]}
    - {name: isort}
    - {name: tfsec, version_constraint: '>=9.0.0'}
)");
  const auto& d = config.tools().definitions();
  // The first gh entry supplies the version, but it has no packages, so those come from the second
  // entry.
  EXPECT_EQ(d[0].version(), "2.0.0");
  EXPECT_THAT(d[0].extra_packages(), ElementsAre("late"));
  // The entry is used up; the second gh falls to the disabled list.
  EXPECT_TRUE(d[1].has_enabled());
  EXPECT_FALSE(d[1].enabled());
  EXPECT_EQ(d[1].enabled_status(), tools_pb::ENABLED_STATUS_DISABLED);
  // Only the definition's own versioned packages gain a "!". The entry's packages follow them in
  // their given order.
  EXPECT_THAT(
      d[2].extra_packages(),
      ElementsAre("black@23.1.0!", "plain", "marked@1.0!", "first", "second"));
  EXPECT_EQ(d[3].enabled_status(), tools_pb::ENABLED_STATUS_DISABLED);
  // No entry names tfsec, so its constraint is never consulted and the disabled list alone
  // decides.
  EXPECT_EQ(d[4].enabled_status(), tools_pb::ENABLED_STATUS_DISABLED);
}

TEST(ToolsPostMergeTest, UnreadableConstraintThrows) {
  // The range reader wants full versions: ">=2" does not read either.
  TorvyConfig config = Parse(R"(tools:
  enabled: [x@1.0.0]
  definitions: [{name: x, version_constraint: '>>banana'}]
)");
  EXPECT_THROW(Tools::PostMerge(config), std::invalid_argument);
  // The same config can be used again because the first call threw before it changed the
  // definition.
  config.mutable_tools()->mutable_definitions(0)->set_version_constraint(">=2");
  EXPECT_THROW(Tools::PostMerge(config), std::invalid_argument);
}

TEST(ToolsPostMergeTest, MissingSectionIsCreated) {
  // A default message has no tools section, so its presence afterwards comes from PostMerge alone.
  TorvyConfig config;
  Tools::PostMerge(config);
  EXPECT_TRUE(config.has_tools());
}

// Returns the error text without its header, or "" when validation passes. Only Validate runs
// under ParseErrorOf; the parse happens before it, outside that capture.
std::string ValidateTools(const std::string& yaml) {
  TorvyConfig config = Parse(yaml);
  std::string error = ParseErrorOf([&] { Tools::Validate(config); });
  // sizeof counts the terminating NUL, hence the minus one. This works only while kHeader is a
  // char array; for a pointer it would give the pointer's size.
  if (error.starts_with(kHeader)) return error.substr(sizeof(kHeader) - 1);
  return error;
}

TEST(ToolsValidateTest, DefinitionRules) {
  // The fields that a valid definition needs besides its name; the failing cases each leave out or
  // spoil one or more of them.
  constexpr char kOk[] = "package: p, known_good_version: 1.0.0, shims: [s]";
  const std::string ok = kOk;
  struct Case {
    std::string definition;  // on line 4, column 7
    std::string error;
  };
  // Definitions are spliced into a flow map, so each case is a plain list of fields. The gh case
  // with extra_packages sets no package and still gets the "both" message, because extra packages
  // count as a package source.
  const Case cases[] = {
      {"name: t, " + ok, ""},
      {"name: t, download: gh, known_good_version: 1.0.0, shims: [s]", ""},
      {"name: t, known_good_version: latest, package: p, shims: [s]", ""},
      {"name: t, known_good_version: 1.0.0, shims: [s]",
       "[t] Tool has neither download nor package defined."},
      {"name: gh, download: gh, extra_packages: [x], known_good_version: "
       "1.0.0, shims: [s]",
       "[gh] Tool has both download and package defined."},
      {"name: t, download: gh, package: p, known_good_version: 1.0.0, shims: "
       "[s]",
       "[t] Tool has both download and package defined."},
      {"name: black, package: black, shims: [s]",
       "[black] Tool has no known_good_version defined."},
      {"name: t, version_constraint: '>=1.0.0', known_good_version: latest, "
       "package: p, shims: [s]",
       "[t] known_good_version must be semver if using version_constraint: "
       "'latest'"},
      {"name: t, version_constraint: '>=2.0.0', known_good_version: 1.9.0, "
       "package: p, shims: [s]",
       "[t] Tool known_good_version 1.9.0 does not satisfy version constraint "
       ">=2.0.0"},
      {"name: t, download: nope, known_good_version: 1.0.0, shims: [s]",
       "[t] download nope is not defined"},
      {"name: t, package: p, known_good_version: 1.0.0", "[t] shims is empty"},
      // One definition can give several messages.
      // One position: the exception orders them by text.
      {"name: t, download: nope",
       "[t] Tool has no known_good_version defined.\n"
       ".torvy/torvy.yaml:4:7: [t] download nope is not defined\n"
       ".torvy/torvy.yaml:4:7: [t] shims is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    std::string expected;
    // Prefixes only the first message. A case with several messages has to spell out the position
    // of the later ones itself.
    if (!c.error.empty()) expected = ".torvy/torvy.yaml:4:7: " + c.error;
    EXPECT_EQ(ValidateTools("downloads: [{name: gh}]\ntools:\n  definitions:\n"
                            "    - {" +
                            c.definition + "}\n"),
              expected);
  }
}

TEST(ToolsValidateTest, ShimsDuplicatesAndDownloads) {
  // Messages come back sorted by line and column as numbers, 9:92 before 12:7, not in the order of
  // the checks. The npm clash is reported at 5:30, the first shim of the python list. u may list
  // node because it is not enabled. The t with '>=1.0.0' is no duplicate constraint, but it is a
  // second enabled t. Plain shims such as node pass the target check, while {name: x} fails it.
  EXPECT_EQ(ValidateTools(R"(downloads: [{name: gh}, {name: gh}]
runtimes:
  definitions:
    - {type: node, shims: [node, npm]}
    - {type: python, shims: [pip, npm]}
tools:
  downloads: [{name: a}, {name: b}]
  definitions:
    - {name: t, enabled: true, package: p, known_good_version: 1.0.0, shims: [node, torvy, {name: x}]}
    - {name: u, package: p, known_good_version: 1.0.0, shims: [node]}
    - {name: t, enabled: true, package: p, known_good_version: 1.0.0, version_constraint: '>=1.0.0', shims: [y]}
    - {name: t, package: p, known_good_version: 1.0.0, shims: [z]}
    - {name: v, enabled: true, version: ../x, package: p, known_good_version: 1.0.0, shims: [{name: ../w, target: w}]}
)"),
            ".torvy/torvy.yaml:0:0: [gh] gh is defined more than once\n"
            ".torvy/torvy.yaml:0:0: [t] t is enabled more than once\n"
            ".torvy/torvy.yaml:5:30: [python] shim npm is defined more than "
            "once\n"
            ".torvy/torvy.yaml:9:79: [t] shim node is already defined in an "
            "enabled tool\n"
            ".torvy/torvy.yaml:9:85: [t] shim torvy cannot be named torvy\n"
            ".torvy/torvy.yaml:9:92: [t] shim x has no target defined\n"
            ".torvy/torvy.yaml:12:7: [t] t is defined multiple times with "
            "duplicate version constraint: ''\n"
            ".torvy/torvy.yaml:13:7: [v] version '../x' may not contain '/', "
            "'\\' or NUL, be '.' or '..', or start with '-'\n"
            ".torvy/torvy.yaml:13:94: [v] shim name '../w' may not contain "
            "'/', '\\' or NUL, be '.' or '..', or start with '-'\n"
            // No position: printed as the bare message, last.
            "tools.downloads is deprecated - use global downloads instead");
}

TEST(ToolsValidateTest, DisablingARuntimeFreesItsShims) {
  // The runtime and the tool both claim the shim node, which would clash if the runtime were not
  // disabled. The disabled entry itself is valid because a defined runtime counts as a known name.
  EXPECT_EQ(ValidateTools(R"(runtimes:
  definitions:
    - {type: node, shims: [node]}
tools:
  disabled: [node]
  definitions:
    - {name: t, enabled: true, package: p, known_good_version: 1.0.0, shims: [node]}
)"),
            "");
}

TEST(ToolsValidateTest, ListRules) {
  EXPECT_EQ(ValidateTools(R"(runtimes:
  enabled: [python@3.10.8]
  definitions:
    - {type: node}
    - {type: python}
    - {type: git_bash}
tools:
  enabled: [node@18.0.0, t@1.0.0, u, ghost@1.0.0]
  runtimes: [node, python, git_bash, rust]
  disabled: [node, t, nothing]
  definitions:
    - {name: t, enabled: true, package: p, known_good_version: 1.0.0, shims: [t]}
    - {name: u, enabled: true, package: p, known_good_version: 1.0.0, shims: [u]}
)"),
            ".torvy/torvy.yaml:8:13: [node] node is enabled but no tool "
            "definition has a matching version constraint\n"
            ".torvy/torvy.yaml:8:13: [node] to enable runtime shims, use "
            "tools.runtimes\n"
            ".torvy/torvy.yaml:8:35: [u] u is enabled but has no version "
            "defined\n"
            ".torvy/torvy.yaml:8:38: [ghost] ghost is enabled but no tool "
            "definition has a matching version constraint\n"
            ".torvy/torvy.yaml:9:14: [node] node is enabled but not enabled in "
            "runtimes\n"
            ".torvy/torvy.yaml:9:28: [git_bash] git_bash is enabled but not "
            "defined\n"
            ".torvy/torvy.yaml:9:38: [rust] rust is enabled but not defined\n"
            ".torvy/torvy.yaml:10:23: [nothing] nothing is disabled but not "
            "defined");
}

TEST(ToolsValidateTest, AbsentSectionPasses) {
  // Reading an absent section yields an empty default message, so the loops over its lists do
  // nothing.
  EXPECT_EQ(ValidateTools("version: '0.1'\n"), "");
}

TEST(ToolsMergeTest, ListsAreMergedIntoTheLayer) {
  // auto makes a copy, so the message outlives the parsed config and can be modified; the merge
  // writes to both of its arguments.
  auto composite = Parse(R"(tools:
  enabled: [gh@1.0.0, jq@1.6.0]
  runtimes: [node]
  disabled: [yq]
)")
                       .tools();
  auto layer = Parse(R"(tools:
  enabled: [gh@2.0.0, yq@4.0.0]
  runtimes: [python]
  disabled: [jq]
)")
                   .tools();
  // Each name tests one rule: gh is in both layers and takes the newer layer's 2.0.0, jq is
  // enabled below and disabled above and so drops out, and yq is the reverse, so it leaves the
  // disabled list.
  Tools::MergeEnabledAndDisabled(composite, layer);
  std::vector<std::string> enabled, runtimes;
  for (const auto& e : layer.enabled()) enabled.push_back(e.name());
  for (const auto& e : layer.runtimes()) runtimes.push_back(e.name());
  EXPECT_THAT(enabled, ElementsAre("gh@2.0.0", "yq@4.0.0"));
  EXPECT_THAT(runtimes, ElementsAre("node", "python"));
  EXPECT_THAT(layer.disabled(), ElementsAre("jq"));

  auto conflict = Parse(R"(tools:
  enabled: [gh@2.0.0]
  disabled: [gh]
)")
                      .tools();
  // Only the end of the text is compared, so the test does not depend on what is printed before
  // the message.
  EXPECT_THAT(ParseErrorOf(
                  [&] { Tools::MergeEnabledAndDisabled(composite, conflict); }),
              ::testing::EndsWith("gh cannot be both enabled and disabled"));
}

}  // namespace
}  // namespace torvy::cli::config
