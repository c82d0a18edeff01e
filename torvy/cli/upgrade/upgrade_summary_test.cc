/*
 * Checks the exact text that the formatters build from an UpgradeState, from the upgrade list and
 * error block down to file type counts and a section header. A typical test fills states by hand,
 * formats them in colour mode 0 and compares the result with a literal. Where mode 1 is run over
 * the same table, its escapes are stripped first, so one literal covers both, and separate
 * assertions spell out the styled bytes. Each test builds its own states, so the tests can run in
 * any order, but a wording change has to be made in several literals.
 */
#include "torvy/cli/upgrade/upgrade_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvy::cli {
namespace {

using ::testing::ElementsAre;

// Escape sequences written as fmt writes them.
constexpr const char* kSumBold = "\x1b[1m";
constexpr const char* kSumGrey = "\x1b[90m";
constexpr const char* kSumGreen = "\x1b[92m";
constexpr const char* kSumYellow = "\x1b[93m";
// Red comes from the normal range (31), while grey, green and yellow come from the bright one (90
// to 93). The comparisons are byte for byte, so 91 would not match.
constexpr const char* kSumRed = "\x1b[31m";
constexpr const char* kSumReset = "\x1b[0m";

// Removes colour sequences only: an escape byte, a bracket, digits or semicolons, then "m". Any
// other control sequence stays in the text and makes the comparison fail. The regex is static so
// that it is compiled once, not for every case.
std::string SumStripEscapes(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}

// One reset closes the run however many codes opened it, so bold and grey can be passed joined as
// a single string.
std::string SumStyled(const char* codes, const std::string& text) {
  return codes + text + kSumReset;
}

// Some of every kind, with a display name, missing versions where they may
// be missing, packages, counts and configuration files.
UpgradeState SumEveryKind() {
  UpgradeState state;
  state.cli_upgrade =
      UpgradeState::UpgradeEntry{.latest = "1.22.0", .current = "1.21.0"};
  // The expected lists have no line for this value, so a formatter that began to print it would
  // fail the comparisons.
  state.launcher_record = "never shown";
  // For black the latest version is present but empty. The list then prints "None → None" and
  // drops the known 23.1.0, while the state dump keeps it as "23.1.0->".
  state.check_upgrades = {
      {"eslint",
       {.linter = {.latest = "9.0.0", .current = "8.57.0"},
        .packages = {{"eslint-plugin-react",
                      {.latest = "7.34.0", .current = "7.33.2"}}}}},
      {"black", {.linter = {.latest = "", .current = "23.1.0"}}},
  };
  state.check_enables = {
      {"markdownlint",
       {.linter = {.latest = "0.39.0"},
        .config_file = "configs/.markdownlint.yaml",
        .file_type_counts = {{"markdown", 2}, {"yaml", 1}}}},
      {"gitleaks",
       {.linter = {},
        .config_name = "gitleaks",
        .file_type_counts = {{"ALL", 12}}}},
  };
  // The display name replaces the key "torvy" in the list, but the state dump goes on using the
  // key.
  state.plugin_upgrades = {{"torvy",
                            {.latest = "v1.7.0",
                             .current = "v1.6.2",
                             .display_name = "torvy-io/plugins"}}};
  // Runtimes may lack either version. The list fills the gaps with the words "current" and
  // "latest", so ruby, with neither, reads "current → latest".
  state.runtime_upgrades = {
      {"node", {.latest = "22.1.0", .current = "18.20.4"}},
      {"python", {.latest = "3.12.3"}},
      {"ruby", {}}};
  state.tool_upgrades = {
      {"gh",
       {.tool = {.latest = "2.50.0", .current = "2.49.0"},
        .packages = {{"gh-dash", {.latest = "4.1.0", .current = "4.0.0"}}}}}};
  state.tool_enables = {{"helm", {.tool = {.latest = "3.15.0"}}}, {"jq", {}}};
  return state;
}

// One row of a table: the state to format and the text expected once escapes are removed. In the
// list test, flag is the last argument of FormatUpgradeList: false gives "found" wording, true
// gives "was upgraded" or "were upgraded".
struct SumTextCase {
  const char* name;
  UpgradeState state;
  bool flag;
  std::string plain;
};

TEST(UpgradeSummaryTest, UpgradeListPlainTexts) {
  std::vector<SumTextCase> cases;
  cases.push_back({"every kind, found", SumEveryKind(), false,
                   "cli upgrade available: 1.21.0 → 1.22.0\n"
                   "\n"
                   "4 linter upgrades found:\n"
                   "\n"
                   "  black None → None\n"
                   "  eslint 8.57.0 → 9.0.0\n"
                   "    eslint-plugin-react 7.33.2 → 7.34.0\n"
                   "  gitleaks new (12 files) (gitleaks)\n"
                   "  markdownlint new → 0.39.0 (2 markdown, 1 yaml file) "
                   "(.markdownlint.yaml)\n"
                   "\n"
                   "1 plugin upgrade found:\n"
                   "\n"
                   "  torvy-io/plugins v1.6.2 → v1.7.0\n"
                   "\n"
                   "3 runtime upgrades found:\n"
                   "\n"
                   "  node 18.20.4 → 22.1.0\n"
                   "  python current → 3.12.3\n"
                   "  ruby current → latest\n"
                   "\n"
                   "3 tool upgrades found:\n"
                   "\n"
                   "  gh 2.49.0 → 2.50.0\n"
                   "    gh-dash 4.0.0 → 4.1.0\n"
                   "  helm new → 3.15.0\n"
                   "  jq new\n"
                   "\n"});
  // Once applied, the file counts disappear and the configuration label becomes "created ...".
  // Versions, order and section counts stay the same as in the case above.
  cases.push_back({"every kind, applied", SumEveryKind(), true,
                   "cli upgraded: 1.21.0 → 1.22.0\n"
                   "\n"
                   "4 linters were upgraded:\n"
                   "\n"
                   "  black None → None\n"
                   "  eslint 8.57.0 → 9.0.0\n"
                   "    eslint-plugin-react 7.33.2 → 7.34.0\n"
                   "  gitleaks new (created gitleaks)\n"
                   "  markdownlint new → 0.39.0 (created .markdownlint.yaml)\n"
                   "\n"
                   "1 plugin was upgraded:\n"
                   "\n"
                   "  torvy-io/plugins v1.6.2 → v1.7.0\n"
                   "\n"
                   "3 runtimes were upgraded:\n"
                   "\n"
                   "  node 18.20.4 → 22.1.0\n"
                   "  python current → 3.12.3\n"
                   "  ruby current → latest\n"
                   "\n"
                   "3 tools were upgraded:\n"
                   "\n"
                   "  gh 2.49.0 → 2.50.0\n"
                   "    gh-dash 4.0.0 → 4.1.0\n"
                   "  helm new → 3.15.0\n"
                   "  jq new\n"
                   "\n"});
  {
    UpgradeState one;
    // With no file counts and no configuration, nothing follows the version, not even empty
    // parentheses.
    one.check_enables = {{"markdownlint", {.linter = {.latest = "0.39.0"}}}};
    cases.push_back(
        {"one linter enable", one, false,
         "1 linter upgrade found:\n\n  markdownlint new → 0.39.0\n\n"});
  }
  {
    // Shown once, as an upgrade, but counted in both maps.
    UpgradeState both;
    both.check_enables = {{"x", {.linter = {.latest = "2"}}}};
    // The heading adds the sizes of the two maps, 1 + 1 = 2, while the lines are made per name.
    // The upgrade entry supplies the line, hence "1 → 2" and not "new → 2".
    both.check_upgrades = {{"x", {.linter = {.latest = "2", .current = "1"}}}};
    cases.push_back({"linter in both maps", both, true,
                     "2 linters were upgraded:\n\n  x 1 → 2\n\n"});
  }
  {
    UpgradeState one;
    // Noun and verb agree with the count of their own section, so one list can hold both "2
    // plugins were" and "1 tool was". Plugins come before tools whatever the order of assignment.
    one.tool_upgrades = {
        {"gh",
         {.tool = {
              .latest = "2", .current = "1", .display_name = "GitHub CLI"}}}};
    one.plugin_upgrades = {{"a", {.latest = "2", .current = "1"}},
                           {"b", {.latest = "4", .current = "3"}}};
    cases.push_back({"singular tool, plural plugins", one, true,
                     "2 plugins were upgraded:\n\n  a 1 → 2\n  b 3 → 4\n\n"
                     "1 tool was upgraded:\n\n  GitHub CLI 1 → 2\n\n"});
  }
  {
    // A state without upgrades gives an empty string, with no heading or blank line, even when
    // errors are present.
    UpgradeState errors_only;
    errors_only.launcher_record = "x";
    errors_only.check_errors = {{"linters", {.error_message = "failed"}}};
    errors_only.cli_error =
        UpgradeState::UpgradeErrorEntry{.error_message = "x"};
    cases.push_back(
        {"errors and launcher are not listed", errors_only, false, ""});
  }
  for (const SumTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatUpgradeList(0, c.state, c.flag), c.plain);
    // Any mode but 1 is plain too; styles only add escape sequences.
    EXPECT_EQ(FormatUpgradeList(2, c.state, c.flag), c.plain);
    EXPECT_EQ(SumStripEscapes(FormatUpgradeList(1, c.state, c.flag)), c.plain);
  }
}

TEST(UpgradeSummaryTest, UpgradeListStyledTexts) {
  UpgradeState state;
  state.cli_upgrade =
      UpgradeState::UpgradeEntry{.latest = "1.22.0", .current = "1.21.0"};
  // Here latest is unset rather than empty, and the list still prints "None → None", so both forms
  // count as having no version.
  state.check_upgrades = {{"black", {.linter = {.current = "23.1.0"}}}};
  state.check_enables = {{"markdownlint",
                          {.linter = {.latest = "0.39.0"},
                           .config_file = ".markdownlint.yaml",
                           .file_type_counts = {{"markdown", 2}}}}};
  const std::string grey_bold = std::string(kSumBold) + kSumGrey;
  // Spaces and line breaks are part of the contract too: the space after 1.21.0 and the newline
  // after 1.22.0 lie inside the coloured runs, while the arrows are unstyled. Moving one across a
  // reset looks the same on a terminal but fails here.
  EXPECT_EQ(FormatUpgradeList(1, state, false),
            SumStyled(kSumBold, "cli upgrade available: ") +
                SumStyled(grey_bold.c_str(), "1.21.0 ") + "→ " +
                SumStyled(kSumGreen, "1.22.0\n") + SumStyled(kSumGrey, "\n") +
                SumStyled(kSumBold, "2 linter upgrades found:\n\n") +
                "  black " + SumStyled(kSumGrey, "None") + " → " +
                SumStyled(kSumGrey, "None") + "\n" + "  markdownlint " +
                SumStyled(kSumYellow, "new") + " → " +
                SumStyled(kSumGreen, "0.39.0") +
                SumStyled(kSumGrey, " (2 markdown files)") +
                SumStyled(kSumGrey, " (.markdownlint.yaml)") + "\n\n");
}

// A version that an entry must have is read so that its absence throws std::bad_optional_access
// instead of printing a placeholder. For an upgraded linter, current is needed once latest holds a
// version; with latest missing, the list prints None and does not throw.
TEST(UpgradeSummaryTest, MissingRequiredVersionIsAContractFailure) {
  struct Case {
    const char* name;
    std::function<void(UpgradeState&)> make;
  };
  const Case cases[] = {
      {"program without current",
       [](UpgradeState& s) {
         s.cli_upgrade = UpgradeState::UpgradeEntry{.latest = "2"};
       }},
      {"plugin without latest",
       [](UpgradeState& s) {
         s.plugin_upgrades = {{"p", {.current = "1"}}};
       }},
      {"upgraded linter with a version but no current",
       [](UpgradeState& s) {
         s.check_upgrades = {{"l", {.linter = {.latest = "2"}}}};
       }},
      {"linter package without current",
       [](UpgradeState& s) {
         s.check_upgrades = {{"l",
                              {.linter = {.latest = "2", .current = "1"},
                               .packages = {{"pkg", {.latest = "2"}}}}}};
       }},
      {"tool upgrade without latest",
       [](UpgradeState& s) {
         s.tool_upgrades = {{"t", {.tool = {.current = "1"}}}};
       }},
  };
  // Each case starts from an empty state, so the one entry that make adds is the only possible
  // cause of the throw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeState state;
    c.make(state);
    EXPECT_THROW(static_cast<void>(FormatUpgradeList(0, state, false)),
                 std::bad_optional_access);
    // The summary must let the exception through, in styled mode as well, and not turn it into an
    // error line.
    EXPECT_THROW(static_cast<void>(PrintUpgradeSummary(1, state)),
                 std::bad_optional_access);
  }
}

// The summary joins the applied form of the list with the applying form of the error block.
// "Already up to date" appears only when both are empty, and a launcher record alone does not
// count as a change.
TEST(UpgradeSummaryTest, SummaryAfterApplying) {
  UpgradeState launcher_only;
  launcher_only.launcher_record = "#!/bin/bash";
  UpgradeState errors_only;
  errors_only.check_errors = {{"linters", {.error_message = "failed"}}};
  UpgradeState both;
  both.plugin_upgrades = {{"p", {.latest = "2", .current = "1"}}};
  // The list already ends with a blank line, so the error heading follows it directly with no
  // separator added.
  both.tool_errors = {{"t", {.error_message = "checksum mismatch"}}};
  UpgradeState cli_error_only;
  cli_error_only.cli_error = UpgradeState::UpgradeErrorEntry{
      .error_message = "Failed to upgrade torvy."};

  std::vector<SumTextCase> cases;
  cases.push_back({"nothing", {}, false, "Already up to date\n"});
  cases.push_back(
      {"only a launcher", launcher_only, false, "Already up to date\n"});
  cases.push_back({"only errors", errors_only, false,
                   "Errors applying upgrades:\nlinters: failed\n"});
  cases.push_back({"upgrades and a tool error", both, false,
                   "1 plugin was upgraded:\n\n  p 1 → 2\n\n"
                   "Errors applying upgrades:\nt: checksum mismatch\n"});
  cases.push_back(
      {"only the program's error", cli_error_only, false,
       "Errors applying upgrades:\ncli: Failed to upgrade torvy.\n"});
  for (const SumTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintUpgradeSummary(0, c.state), c.plain);
    EXPECT_EQ(SumStripEscapes(PrintUpgradeSummary(1, c.state)), c.plain);
  }
  EXPECT_EQ(PrintUpgradeSummary(1, UpgradeState()),
            SumStyled(kSumGreen, "Already up to date\n"));
}

// Error lines get a leading space when program, linter and plugin errors together number more than
// one. Runtime and tool errors are printed but left out of that number: one program and one plugin
// error give the space, one runtime and one tool error do not.
TEST(UpgradeSummaryTest, ErrorBlock) {
  const UpgradeState::UpgradeErrorEntry offline{.error_message = "offline"};
  struct Case {
    const char* name;
    UpgradeState state;
    bool applying;
    std::string plain;
  };
  std::vector<Case> cases;
  {
    UpgradeState s;
    s.check_errors = {{"ruff", {.error_message = "no versions"}}};
    cases.push_back({"one linter error: no prefix", s, false,
                     "Errors getting upgrades:\nruff: no versions\n"});
  }
  {
    UpgradeState s;
    s.cli_error = offline;
    // The error block names a plugin by its display name, whereas the state dump prints the key
    // "broken" for the same entry.
    s.plugin_errors = {
        {"broken",
         {.error_message = "no release", .display_name = "acme/broken"}}};
    cases.push_back({"program and plugin errors: one blank before each", s,
                     true,
                     "Errors applying upgrades:\n cli: offline\n"
                     " acme/broken: no release\n"});
  }
  {
    UpgradeState s;
    s.runtime_errors = {{"go", {.error_message = "unknown"}}};
    s.tool_errors = {{"helm", {.error_message = "checksum"}}};
    cases.push_back(
        {"runtime and tool errors do not count for the prefix", s, false,
         "Errors getting upgrades:\ngo: unknown\nhelm: checksum\n"});
  }
  {
    UpgradeState s;
    // Names and assignments run against the expected order on purpose: sorting all errors by name
    // would put a-tool first, yet it must come last because kinds are ordered before names.
    s.tool_errors = {{"a-tool", {.error_message = "t"}}};
    s.runtime_errors = {{"b-runtime", {.error_message = "r"}}};
    s.plugin_errors = {{"c-plugin", {.error_message = "p"}}};
    s.check_errors = {{"linters", {.error_message = "l2"}},
                      {"d-linter", {.error_message = "l1"}}};
    s.cli_error = offline;
    cases.push_back(
        {"kinds in fixed order, names in order within", s, true,
         "Errors applying upgrades:\n cli: offline\n d-linter: l1\n"
         " linters: l2\n c-plugin: p\n b-runtime: r\n a-tool: t\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatUpgradeErrors(0, c.state, c.applying), c.plain);
    EXPECT_EQ(SumStripEscapes(FormatUpgradeErrors(1, c.state, c.applying)),
              c.plain);
  }
  UpgradeState s;
  s.check_errors = {{"ruff", {.error_message = "no versions"}}};
  // The heading is bold and red, the entry only red, and each newline sits before the reset.
  EXPECT_EQ(FormatUpgradeErrors(1, s, false),
            SumStyled((std::string(kSumBold) + kSumRed).c_str(),
                      "Errors getting upgrades:\n") +
                SumStyled(kSumRed, "ruff: no versions\n"));
}

// The dump has no colour mode and prints both headings even for an empty state. An unset version
// reads "no version", while an empty one prints as nothing, which tells black's empty latest apart
// from jq's unset one.
TEST(UpgradeSummaryTest, PlainStateDump) {
  EXPECT_EQ(FormatUpgradeState({}), "Upgrades:\nErrors:\n");

  UpgradeState state = SumEveryKind();
  state.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "offline"};
  state.check_errors = {{"ruff", {.error_message = "no versions"}}};
  state.plugin_errors = {
      {"broken",
       {.error_message = "no release", .display_name = "acme/broken"}}};
  state.runtime_errors = {{"go", {.error_message = "unknown"}}};
  state.tool_errors = {{"helm", {.error_message = "not listed"}}};
  // Within linters and tools, enables come before upgrades, unlike the merged list. Packages, the
  // program's own upgrade and the tool error have no line in this text.
  EXPECT_EQ(FormatUpgradeState(state),
            "Upgrades:\n"
            "Linter Enable gitleaks: no version\n"
            "Linter Enable markdownlint: 0.39.0\n"
            "Linter Upgrade black: 23.1.0->\n"
            "Linter Upgrade eslint: 8.57.0->9.0.0\n"
            "Tool Enable helm: 3.15.0\n"
            "Tool Enable jq: no version\n"
            "Tool Upgrade gh: 2.49.0->2.50.0\n"
            "Plugin Upgrade torvy: v1.6.2->v1.7.0\n"
            "Runtime Upgrade node: 18.20.4->22.1.0\n"
            "Runtime Upgrade python: no version->3.12.3\n"
            "Runtime Upgrade ruby: no version->no version\n"
            "Errors:\n"
            "Linter Error ruff: no versions\n"
            "Plugin Error broken: no release\n"
            "Runtime Error go: unknown\n"
            "Cli Error: offline\n");
}

// Counts are printed in name order, and the noun appears once, after the last item, agreeing with
// that item's count alone. So 1 a and 3 b end in "files", while 2 markdown and 1 yaml end in
// "file".
TEST(UpgradeSummaryTest, FileTypeCounts) {
  struct Case {
    const char* name;
    UpgradeState::Map<uint64_t> counts;
    std::string plain;
  };
  const Case cases[] = {
      {"last item carries the noun",
       {{"yaml", 1}, {"markdown", 2}},
       " (2 markdown, 1 yaml file)"},
      {"in the number of the last count",
       {{"a", 1}, {"b", 3}},
       " (1 a, 3 b files)"},
      {"ALL has no type name", {{"ALL", 12}}, " (12 files)"},
      {"ALL of one", {{"ALL", 1}}, " (1 file)"},
      {"zero is plural", {{"go", 0}}, " (0 go files)"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream plain;
    // Text already in the stream must survive, which shows that the function appends; with no
    // counts it writes nothing at all.
    plain << "x";
    PrintFileTypeCounts(0, plain, c.counts);
    EXPECT_EQ(plain.str(), "x" + c.plain);
  }
  std::ostringstream styled;
  PrintFileTypeCounts(1, styled, {{"ALL", 1}});
  EXPECT_EQ(styled.str(), SumStyled(kSumGrey, " (1 file)"));
}

// A label is absent only when the entry has neither file nor name. A path ending in a slash still
// counts as a file and gives an empty label, which differs from std::nullopt.
TEST(UpgradeSummaryTest, LinterConfigLabelsAndFiles) {
  struct Case {
    const char* name;
    UpgradeState::LinterUpgradeEntry entry;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"file name of the file", {.config_file = "a/b/.x.yaml"}, ".x.yaml"},
      {"file wins over name",
       {.config_file = ".x.yaml", .config_name = "x"},
       ".x.yaml"},
      {"name without file", {.config_name = "x"}, "x"},
      {"neither", {}, std::nullopt},
      {"directory has an empty file name", {.config_file = "configs/"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinterConfigLabel(c.entry), c.label);
  }

  UpgradeState state;
  state.check_upgrades = {{"b", {.config_file = "up/b.yaml"}},
                          {"a", {.config_file = "up/a.yaml"}},
                          {"same", {.config_file = "same-up.yaml"}}};
  // Files of enabled linters come first, then those of upgraded ones, each group in name order.
  // The key "same" is in both maps and both of its files are kept, while "named" has no file and
  // adds nothing.
  state.check_enables = {{"z", {.config_file = "en/z.yaml"}},
                         {"named", {.config_name = "no file"}},
                         {"same", {.config_file = "same-en.yaml"}}};
  std::vector<std::string> files;
  for (const base::RelativePath& file : GetLinterConfigFiles(state)) {
    files.push_back(file.string());
  }
  EXPECT_THAT(files, ElementsAre("same-en.yaml", "en/z.yaml", "up/a.yaml",
                                 "up/b.yaml", "same-up.yaml"));

  // An absolute path cannot be returned as a relative one, so the whole call throws, even though
  // the upgrade entries left in the state are valid.
  state.check_enables = {{"abs", {.config_file = "/etc/passwd"}}};
  EXPECT_THROW(static_cast<void>(GetLinterConfigFiles(state)),
               std::runtime_error);
}

// Mode 2 prints no header at all here, whereas FormatUpgradeList treats it as plain text.
TEST(UpgradeSummaryTest, NewComponentsHeader) {
  struct Case {
    int color;
    std::string expected;
  };
  const Case cases[] = {
      {0, "3 new linters detected:\n\n"},
      {1, SumStyled(kSumBold, "3 new linters detected:\n\n")},
      {2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    char* data = nullptr;
    size_t size = 0;
    // The memory stream stands in for a terminal or file. Its buffer and size are reliable only
    // after a flush or close, so fclose must come before the comparison, and the buffer then
    // belongs to the caller, who frees it.
    std::FILE* stream = open_memstream(&data, &size);
    ASSERT_NE(stream, nullptr);
    PrintNewComponentsHeader(c.color, stream, upgrade_style::kHeading, 3,
                             "linters");
    std::fclose(stream);
    EXPECT_EQ(std::string(data, size), c.expected);
    std::free(data);
  }
}

}  // namespace
}  // namespace torvy::cli
