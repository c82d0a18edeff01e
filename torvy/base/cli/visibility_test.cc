/*
 * Checks how a level is parsed, that the environment is read once, and what each level lists and
 * lets run. The detail functions are called with explicit levels, since the public getter is fixed
 * after its first call in a process; the getter itself is tested in child processes. Tree builds
 * the same command tree for a given level, and its help text and parse results are compared with
 * the expected ones.
 */
#include "torvy/base/cli/visibility.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "torvy/base/cli/help_formatter.h"
#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

// Besides mixed case, the table holds near misses that fall to kRelease: a longer word, a name
// that already has its k, and a number.
TEST(CliVisibilityTest, ParsesTheVariable) {
  struct Case {
    const char* value;
    CliVisibility level;
  } cases[] = {
      {nullptr, CliVisibility::kExtended},
      {"", CliVisibility::kExtended},
      {"release", CliVisibility::kRelease},
      {"extended", CliVisibility::kExtended},
      {"Preview", CliVisibility::kPreview},
      {"hidden", CliVisibility::kHidden},
      {"hIdDeN", CliVisibility::kHidden},
      {"INTERNAL", CliVisibility::kInternal},
      {"internals", CliVisibility::kRelease},
      {"kHidden", CliVisibility::kRelease},
      {"3", CliVisibility::kRelease},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(detail::ParseCliVisibility(c.value), c.level);
  }
}

// Each case runs in a fresh process, as the level is read once per process.
TEST(CliVisibilityDeathTest, ReadsTheEnvironmentOncePerProcess) {
  // In this style the child starts the test binary anew instead of only forking, so the once_flag
  // in GetCliVisibility is still unused in each case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    CliVisibility level;
  } cases[] = {
      {nullptr, CliVisibility::kExtended},
      {"preview", CliVisibility::kPreview},
      {"INTERNAL", CliVisibility::kInternal},
      {"nonsense", CliVisibility::kRelease},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // The level comes back as the exit code, 0 to 4, and 100 lies outside that range to mark two
    // reads that differ. No case expects kHidden, so a second look at the environment would show
    // up as 100.
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            // The variable may be set in the environment the tests run in, so the unset case has
            // to clear it.
            unsetenv("TORVY_CLI_VISIBILITY");
          } else {
            // The last argument makes setenv replace an inherited value.
            setenv("TORVY_CLI_VISIBILITY", c.value, 1);
          }
          const CliVisibility first = GetCliVisibility();
          // Later changes have no effect.
          setenv("TORVY_CLI_VISIBILITY", "hidden", 1);
          std::exit(first == GetCliVisibility() ? static_cast<int>(first)
                                                : 100);
        },
        ::testing::ExitedWithCode(static_cast<int>(c.level)), "");
  }
}

// A root with one ordinary and one subcommand of each level, and a flag not
// meant for ordinary use.
struct Tree {
  // The formatter is set before any subcommand is added because CLI11 hands the parent's formatter
  // to a subcommand when it is created.
  explicit Tree(CliVisibility current) {
    auto formatter = std::make_shared<CLIFormatter>();
    formatter->label("OPTIONS", "flags");
    formatter->label("SUBCOMMAND", "subcommand");
    formatter->label("SUBCOMMANDS", "subcommands");
    root.formatter(formatter);
    root.add_subcommand("check", "Check files");
    detail::ApplyCliVisibility(root.add_subcommand("ext", "Extended one"),
                               CliVisibility::kExtended, current);
    detail::ApplyCliVisibility(root.add_subcommand("prev", "Preview one"),
                               CliVisibility::kPreview, current);
    detail::ApplyCliVisibility(root.add_subcommand("hid", "Hidden one"),
                               CliVisibility::kHidden, current);
    detail::ApplyCliVisibility(root.add_subcommand("int", "Internal one"),
                               CliVisibility::kInternal, current);
    // The flag is bound to dump_state by reference, so a parse of root writes straight into this
    // Tree.
    detail::ApplyCliVisibility(
        root.add_flag("--dump-state", dump_state, "Dump the state"), current);
  }

  CLI::App root{"", "torvy"};
  bool dump_state = false;
};

TEST(CliVisibilityTest, ListsAndEnablesByLevel) {
  // Each level adds one subcommand section to those of the level before it. The flag section has
  // no level of its own and appears with the hidden subcommands.
  struct Case {
    CliVisibility current;
    bool extended, preview, hidden, internal;  // subcommand sections listed
    bool hidden_flags;
  } cases[] = {
      {CliVisibility::kRelease, false, false, false, false, false},
      {CliVisibility::kExtended, true, false, false, false, false},
      {CliVisibility::kPreview, true, true, false, false, false},
      {CliVisibility::kHidden, true, true, true, false, true},
      {CliVisibility::kInternal, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.current));
    Tree tree(c.current);
    const std::string help = tree.root.help();
    auto listed = [&](const std::string& section) {
      return help.find(section) != std::string::npos;
    };
    // The leading newline matters: without it "subcommands" would also match the end of "extended
    // subcommands".
    EXPECT_TRUE(listed("\nsubcommands\n  check"));
    EXPECT_EQ(listed("\nextended subcommands\n  ext "), c.extended) << help;
    EXPECT_EQ(listed("\npreview subcommands\n  prev "), c.preview) << help;
    EXPECT_EQ(listed("\nhidden subcommands\n  hid "), c.hidden) << help;
    EXPECT_EQ(listed("\ninternal subcommands\n  int "), c.internal) << help;
    EXPECT_EQ(listed("\nhidden flags\n      --dump-state "), c.hidden_flags)
        << help;

    // Unlisted subcommands below internal still run.
    tree.root.parse("hid", /*program_name_included=*/false);
    // An empty group affects only the help, so this holds even at kRelease.
    EXPECT_TRUE(tree.root.got_subcommand("hid"));

    // CLI11 clears the results of an earlier parse when the same app is parsed again, so one tree
    // serves all the parses here.
    if (c.internal) {
      tree.root.parse("int", /*program_name_included=*/false);
      EXPECT_TRUE(tree.root.got_subcommand("int"));
    } else {
      // The parser does not match a disabled subcommand, so its name is left over as an unexpected
      // argument; that is why the error is ExtrasError.
      EXPECT_THROW(tree.root.parse("int", /*program_name_included=*/false),
                   CLI::ExtrasError);
    }

    // Hidden or not, the flag takes an explicit value.
    tree.root.parse("--dump-state=true", /*program_name_included=*/false);
    // dump_state starts as false, so only the value after the equals sign can have made it true.
    EXPECT_TRUE(tree.dump_state);
  }
}

// Compares the whole page at the one level that lists everything. This pins what the searches
// above leave open: the order of the sections, the column of the descriptions and the blank line
// at the end.
TEST(CliVisibilityTest, FullPageAtInternalLevel) {
  Tree tree(CliVisibility::kInternal);
  EXPECT_EQ(tree.root.help(),
            "usage\n"
            "  torvy [flags] [subcommand]\n"
            "\n"
            "flags\n"
            "  -h, --help                  Print this help message and exit\n"
            "\n"
            "hidden flags\n"
            "      --dump-state            Dump the state\n"
            "\n"
            "subcommands\n"
            "  check                       Check files\n"
            "\n"
            "extended subcommands\n"
            "  ext                         Extended one\n"
            "\n"
            "preview subcommands\n"
            "  prev                        Preview one\n"
            "\n"
            "hidden subcommands\n"
            "  hid                         Hidden one\n"
            "\n"
            "internal subcommands\n"
            "  int                         Internal one\n"
            "\n");
}

// The current level is the highest one, so the exception can come only from the level argument. An
// ordinary subcommand is simply left without a call, like "check" in Tree.
TEST(CliVisibilityTest, ReleaseLevelIsNotASubcommandLevel) {
  CLI::App root{"", "torvy"};
  EXPECT_THROW(detail::ApplyCliVisibility(root.add_subcommand("x"),
                                          CliVisibility::kRelease,
                                          CliVisibility::kInternal),
               GslException);
}

}  // namespace
}  // namespace torvy::base
