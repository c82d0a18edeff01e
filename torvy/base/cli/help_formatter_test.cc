#include "torvy/base/cli/help_formatter.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace torvy::base {
namespace {

// A root command with the program's formatter and labels installed before
// any subcommand is added, as the command-line entry does.
std::unique_ptr<CLI::App> MakeRoot(std::string description = "") {
  auto root = std::make_unique<CLI::App>(std::move(description), "torvy");
  auto formatter = std::make_shared<CLIFormatter>();
  formatter->label("OPTIONS", "flags");
  formatter->label("SUBCOMMAND", "subcommand");
  formatter->label("SUBCOMMANDS", "subcommands");
  formatter->label("Positionals", "args");
  root->formatter(formatter);
  return root;
}

// A small tree with the features the layout has to handle: inherited and
// root-only option groups, a hidden option, a long-only option with a
// multi-line description, a long left column, positionals, aliases,
// subcommand groups differing only in case and a hidden subcommand.
class HelpTreeTest : public ::testing::Test {
 protected:
  HelpTreeTest() : root_(MakeRoot("Checks and formats code.")) {
    root_->add_flag("-v,--verbose", verbose_, "Print more");
    root_->add_option("--config", config_,
                      "Configuration file,\nread before the others");
    root_->add_flag("--trace-internals", trace_, "Never listed")->group("");
    root_->add_option("--log-level", log_level_, "How much to log")
        ->group("Logging");

    check_ = root_->add_subcommand("check", "Check the changed files");
    check_->add_flag("-a,--all", all_, "Check every file");
    check_->add_flag("--fix,--apply-fixes", fix_, "Apply the fixes");
    check_->add_option("-o,--output-file-for-results", output_,
                       "Write the results as JSON");
    check_->add_option("--filter", filter_, "Only these linters")
        ->group("Filtering");
    check_->add_option("paths", paths_, "Files to check");

    root_->add_subcommand("fmt", "Format the changed files")->alias("format");
    root_->add_subcommand("init", "Set up the repository")->group("Setup");
    root_->add_subcommand("secret", "Never listed")->group("");
    root_->add_subcommand("deinit", "Remove the set-up")->group("SETUP");
  }

  std::unique_ptr<CLI::App> root_;
  CLI::App* check_ = nullptr;
  bool verbose_ = false, trace_ = false, all_ = false, fix_ = false;
  std::string config_, log_level_, output_, filter_;
  std::vector<std::string> paths_;
};

TEST_F(HelpTreeTest, RootPage) {
  EXPECT_EQ(root_->help(),
            "Checks and formats code.\n"
            "\n"
            "usage\n"
            "  torvy [flags] [subcommand]\n"
            "\n"
            "flags\n"
            "  -h, --help                  Print this help message and exit\n"
            "  -v, --verbose               Print more\n"
            "      --config                Configuration file,\n"
            "                              read before the others\n"
            "\n"
            "logging\n"
            "      --log-level             How much to log\n"
            "\n"
            "subcommands\n"
            "  check                       Check the changed files\n"
            "  fmt, format                 Format the changed files\n"
            "\n"
            "setup\n"
            "  init                        Set up the repository\n"
            "  deinit                      Remove the set-up\n"
            "\n");
}

TEST_F(HelpTreeTest, SubcommandPageListsInheritedOptions) {
  // The subcommand's own options of a group come first, then the parent's;
  // the root's help flag is not listed a second time, and the group only
  // the root uses follows the subcommand's groups.
  EXPECT_EQ(check_->help("torvy"),
            "Check the changed files\n"
            "\n"
            "usage\n"
            "  torvy check [flags] [paths...]\n"
            "\n"
            "args\n"
            "  paths                       Files to check\n"
            "\n"
            "flags\n"
            "  -h, --help                  Print this help message and exit\n"
            "  -a, --all                   Check every file\n"
            "      --fix,--apply-fixes     Apply the fixes\n"
            "  -o, --output-file-for-results\n"
            "                              Write the results as JSON\n"
            "  -v, --verbose               Print more\n"
            "      --config                Configuration file,\n"
            "                              read before the others\n"
            "\n"
            "filtering\n"
            "      --filter                Only these linters\n"
            "\n"
            "logging\n"
            "      --log-level             How much to log\n"
            "\n");
}

TEST_F(HelpTreeTest, HelpFlagPrintsTheSelectedSubcommandsPage) {
  try {
    root_->parse("check --help", false);
    FAIL() << "expected a help request";
  } catch (const CLI::CallForHelp& help) {
    std::ostringstream out, err;
    EXPECT_EQ(root_->exit(help, out, err), 0);
    EXPECT_EQ(out.str(), check_->help("torvy"));
  }
}

TEST_F(HelpTreeTest, ExpandedPageShowsEachSubcommandInFull) {
  // Each subcommand's page is written in the library's compact form, without
  // its help flag; hidden entries stay hidden.
  EXPECT_EQ(root_->help("", CLI::AppFormatMode::All),
            "Checks and formats code.\n"
            "\n"
            "usage\n"
            "  torvy [flags] [subcommand]\n"
            "\n"
            "flags\n"
            "  -h, --help                  Print this help message and exit\n"
            "  -v, --verbose               Print more\n"
            "      --config                Configuration file,\n"
            "                              read before the others\n"
            "\n"
            "logging\n"
            "      --log-level             How much to log\n"
            "\n"
            "subcommands\n"
            "check\n"
            "  Check the changed files\n"
            "  \n"
            "  args\n"
            "    paths                       Files to check\n"
            "  flags\n"
            "    -a, --all                   Check every file\n"
            "        --fix,--apply-fixes     Apply the fixes\n"
            "    -o, --output-file-for-results\n"
            "                                Write the results as JSON\n"
            "  \n"
            "  filtering\n"
            "        --filter                Only these linters\n"
            "\n"
            "fmt, format\n"
            "  Format the changed files\n"
            "\n"
            "\n"
            "setup\n"
            "init\n"
            "  Set up the repository\n"
            "\n"
            "deinit\n"
            "  Remove the set-up\n"
            "\n"
            "\n");
}

TEST(HelpFormatterTest, DescriptionNotes) {
  struct Case {
    std::string name;
    std::size_t min, max;
    bool required;
    std::string description;
  } cases[] = {
      {"none", 0, 0, false, "Run"},
      {"exactly one", 1, 1, false,
       "Run \n[exactly 1 of the following options is required]"},
      {"exactly two", 2, 2, false,
       "Run \n[exactly 2 options from the following list are required]"},
      {"between", 1, 3, false,
       "Run \n[between 1 and 3 of the follow options are required]"},
      {"at most", 0, 2, false,
       "Run \n[at most 2 of the following options are allowed]"},
      {"at least", 2, 0, false,
       "Run \n[at least 2 of the following options are required]"},
      {"required command", 0, 0, true, "Run required "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = MakeRoot();
    CLI::App* run = root->add_subcommand("run", "Run");
    run->require_option(c.min, c.max);
    run->required(c.required);
    EXPECT_EQ(run->help("torvy"),
              c.description +
                  "\n\nusage\n  torvy run [flags]\n\nflags\n"
                  "  -h, --help                  Print this help message and "
                  "exit\n\n");
  }
}

TEST(HelpFormatterTest, PageWithoutDescriptionBeginsWithUsage) {
  auto root = MakeRoot();
  root->set_help_flag();
  root->add_option("target")->description("What to build")->required();
  root->add_option("--jobs,-j")->description("Parallel jobs");
  EXPECT_EQ(root->help(),
            "usage\n"
            "  torvy [flags] target\n"
            "\n"
            "args\n"
            "  target                      What to build\n"
            "\n"
            "flags\n"
            "  -j, --jobs                  Parallel jobs\n"
            "\n");
}

TEST(HelpFormatterTest, GroupHeadings) {
  struct Case {
    std::string group;
    std::string heading;
  } cases[] = {
      {"Options", "flags"},
      {"OPTIONS", "options"},
      {"Output Format", "output format"},
      {"Größe", "größe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    auto root = MakeRoot();
    root->set_help_flag();
    bool json = false;
    root->add_flag("--json", json, "Write JSON")->group(c.group);
    EXPECT_EQ(root->help(), "usage\n  torvy [flags]\n\n" + c.heading +
                                "\n      --json                  Write JSON"
                                "\n\n");
  }
}

TEST(HelpFormatterTest, HiddenOptionStillShowsFlagsInUsage) {
  auto root = MakeRoot();
  root->set_help_flag();
  bool secret = false;
  root->add_flag("--secret", secret, "Never listed")->group("");
  EXPECT_EQ(root->help(), "usage\n  torvy [flags]\n\n");
}

TEST(HelpFormatterTest, SubcommandMarker) {
  struct Case {
    std::string name;
    bool named_subcommand;
    bool disabled;
    std::size_t min, max;
    std::string usage;
  } cases[] = {
      {"optional", true, false, 0, 1, "torvy [subcommand]"},
      {"required one", true, false, 1, 1, "torvy subcommand"},
      {"several allowed", true, false, 0, 3, "torvy [subcommands]"},
      {"several required", true, false, 2, 3, "torvy subcommand"},
      {"only disabled", true, true, 0, 1, "torvy"},
      {"only an option group", false, false, 0, 1, "torvy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = MakeRoot();
    root->set_help_flag();
    if (c.named_subcommand) {
      root->add_subcommand("run", "Run")->disabled(c.disabled);
    } else {
      root->add_option_group("Extra");
    }
    root->require_subcommand(c.min, c.max);
    EXPECT_EQ(root->help().substr(0, root->help().find('\n', 8)),
              "usage\n  " + c.usage);
  }
}

}  // namespace
}  // namespace torvy::base
