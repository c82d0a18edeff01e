/*
 * Checks the steps between the raw words of a command line and a parsed command, and the texts
 * printed when parsing fails. ScanStartup reads the words without a command tree, while
 * SplitCommandLine needs the tree to tell a command's name from an option's value. Its result
 * feeds InvokedCommand and RewriteArguments, which puts configured options in front of the user's
 * own. The later tests build small CLI11 trees of their own to check the init gate, the failure
 * texts and the order of commands.
 */
#include "torvy/cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(ScanStartupTest, PicksRunModeAndLauncherPrompt) {
  struct Case {
    std::vector<std::string_view> args;
    context::RunMode mode;
    bool prompt;
  };
  // Options are skipped in the search for command words, so "daemon --x launch" is the daemon. An
  // empty word is not skipped: in "daemon", "", "launch" it takes the place of the second command
  // word, and the mode stays kClient. Of several answers to the prompt the last one counts: "-n
  // -y" turns the prompt off, "-y -n" leaves it on.
  const std::vector<Case> cases = {
      {{"--verbose", "lsp-proxy"}, context::RunMode::kLspProxy, true},
      {{"daemon", "--x", "launch"}, context::RunMode::kDaemon, true},
      {{"daemon", "start"}, context::RunMode::kClient, true},
      {{"daemon"}, context::RunMode::kClient, true},
      {{"daemon", "", "launch"}, context::RunMode::kClient, true},
      {{"", "lsp-proxy"}, context::RunMode::kClient, true},
      {{"check", "lsp-proxy"}, context::RunMode::kClient, true},
      {{"upgrade", "-n", "-y"}, context::RunMode::kClient, false},
      {{"upgrade", "-y", "-n"}, context::RunMode::kClient, true},
      {{"upgrade", "--yes-to-all"}, context::RunMode::kClient, false},
      // The word right after the program path is never an answer.
      {{"-y", "upgrade"}, context::RunMode::kClient, true},
      {{"upgrade"}, context::RunMode::kClient, true},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since every case shares the same two checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const StartupScan scan = ScanStartup(c.args);
    EXPECT_EQ(scan.mode, c.mode);
    EXPECT_EQ(scan.launcher_prompt, c.prompt);
  }
}

TEST(CommandTextTest, TrimsAndMasksTokens) {
  EXPECT_EQ(CommandText({"check", "--all"}), "check --all");
  EXPECT_EQ(CommandText({}), "");
  // A token is looked for in both spellings, as a word of its own after "--token" and joined by
  // "=". Only its absence is checked, not what stands in its place.
  const std::string text = CommandText({"login", "--token", "s3cr3t", "x"});
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(CommandText({"login", "--token=s3cr3t"}).find("s3cr3t"),
            std::string::npos);
}

// A tree shaped like the program's: options with and without values, nested
// commands and an alias.
class SplitTest : public ::testing::Test {
 protected:
  SplitTest() {
    root_.add_option("--log-file", log_file_);
    root_.add_flag("--ci", ci_);
    // Zero or one value: the split must not take the next word for the value, as it does for
    // "--log-file", which needs one.
    root_.add_option("--bash-complete", word_)->expected(0, 1);
    CLI::App* check = root_.add_subcommand("check");
    check->add_option("--filter", filter_);
    check->alias("lint");
    CLI::App* daemon = root_.add_subcommand("daemon");
    daemon->add_subcommand("launch");
    CLI::App* breakpoint = root_.add_subcommand("breakpoint");
    // A positional that takes many words. It lets the "--" case use command names as plain
    // arguments.
    breakpoint->add_option("command", command_);
    root_.add_subcommand("fmt");
  }

  // Puts the program's name in front, as in a real argument list. This is why "torvy" leads the
  // expected command words of each case.
  SplitArgs Split(std::vector<std::string> args) {
    args.insert(args.begin(), "torvy");
    return SplitCommandLine(args, root_);
  }

  CLI::App root_{"", "torvy"};
  // CLI11 keeps references to these fields and writes the parsed values into them, so they have to
  // live as long as the tree is used.
  std::string log_file_, filter_, word_;
  std::vector<std::string> command_;
  bool ci_ = false;
};

TEST_F(SplitTest, CommandWordsComeOutOfTheLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> commands;
    std::vector<std::string> others;
  };
  // Each case lists the typed words, then the two lists they split into. In "--log-file check fmt"
  // the option takes "check" as its value, so "fmt" is the command. With "--log-file=out.log
  // check" the value is already joined, so "check" is free to be the command. Both lists keep the
  // order of the line.
  const std::vector<Case> cases = {
      {{"--ci", "check", "src"}, {"torvy", "check"}, {"--ci", "src"}},
      {{"--log-file", "check"}, {"torvy"}, {"--log-file", "check"}},
      {{"--log-file", "check", "fmt"},
       {"torvy", "fmt"},
       {"--log-file", "check"}},
      {{"--log-file", "out.log", "check"},
       {"torvy", "check"},
       {"--log-file", "out.log"}},
      {{"--log-file=out.log", "check"},
       {"torvy", "check"},
       {"--log-file=out.log"}},
      // A flag and an option with an optional value take no next word.
      {{"--bash-complete", "check"}, {"torvy", "check"}, {"--bash-complete"}},
      // An alias becomes the command's name.
      {{"lint", "--filter", "fmt"}, {"torvy", "check"}, {"--filter", "fmt"}},
      {{"daemon", "--ci", "launch"}, {"torvy", "daemon", "launch"}, {"--ci"}},
      // Only subcommands of the innermost command count.
      {{"fmt", "check"}, {"torvy", "fmt"}, {"check"}},
      // After "--" every word is an argument, even a command's name.
      {{"breakpoint", "--", "fmt", "check"},
       {"torvy", "breakpoint"},
       {"--", "fmt", "check"}},
      {{"--", "check"}, {"torvy"}, {"--", "check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const SplitArgs split = Split(c.args);
    EXPECT_THAT(split.command_words, ElementsAreArray(c.commands));
    EXPECT_THAT(split.other_args, ElementsAreArray(c.others));
  }
}

TEST_F(SplitTest, RewrittenLineParsesWithConfiguredArgumentsBeforeTheRest) {
  // Subcommands inherit this from the root when created after it.
  root_.get_subcommand("check")->fallthrough();
  // "--ci" belongs to the root but stands after "check" in the rewritten line. The parse accepts
  // it there only because "check" falls through to its parent for options it does not know.
  const SplitArgs split = Split({"--ci", "check", "--filter", "x"});
  EXPECT_EQ(InvokedCommand(split), "check");
  ArgumentVector argv(RewriteArguments(split, {"--filter", "y"}));
  // The order is command words, configured options, then the user's other words. Command words
  // come first so that a configured option of "check" is read by "check" and not by the root.
  EXPECT_THAT(argv.words(), ElementsAre("torvy", "check", "--filter", "y",
                                        "--ci", "--filter", "x"));
  // "--filter" now occurs twice, y and then x. CLI11 rejects a repeated single-value option by
  // default; with TakeLast the later one, the user's x, is kept.
  root_.get_subcommand("check")
      ->get_option("--filter")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  try {
    root_.parse(argv.argc(), argv.argv());
  } catch (const CLI::Error& e) {
    FAIL() << e.get_name() << ": " << e.what();
  }
  // The user's value wins over the configured one.
  EXPECT_EQ(filter_, "x");
  EXPECT_TRUE(ci_);
}

// Builds a configuration with one `cli.options` entry for each pair: the command names the entry
// applies to, and its arguments as one unsplit string.
config::proto::v1::TorvyConfig WithEntries(
    std::vector<std::pair<std::vector<std::string>, std::string>> entries) {
  config::proto::v1::TorvyConfig config;
  for (const auto& [commands, args] : entries) {
    auto* entry = config.mutable_cli()->add_options();
    for (const auto& command : commands) entry->add_commands(command);
    entry->set_args(args);
  }
  return config;
}

TEST(CustomOptionsTest, MatchesCommandsWithoutLetterCase) {
  // The names are compared whole: "daemon launch" does not pick up the entry for "daemon". The
  // name "all" fits any command, even an empty one. Matching entries add their words in the order
  // of the configuration, and quotes keep "--log-file=a b" one word.
  const auto config = WithEntries({
      {{"check"}, "--ci --no-progress"},
      {{"all"}, "--color=false"},
      {{"DAEMON LAUNCH", "daemon launch"}, "'--log-file=a b'"},
      {{"daemon"}, "--monitor true"},
  });
  EXPECT_THAT(CustomOptions(config, "check"),
              ElementsAre("--ci", "--no-progress", "--color=false"));
  EXPECT_THAT(CustomOptions(config, "fmt"), ElementsAre("--color=false"));
  EXPECT_THAT(CustomOptions(config, ""), ElementsAre("--color=false"));
  // An entry adds its words once even when two of its names apply.
  EXPECT_THAT(CustomOptions(config, "daemon launch"),
              ElementsAre("--color=false", "--log-file=a b"));
  // The entry applies through "ALL" in capitals, so its arguments are split, and the quote that
  // never closes raises the error.
  EXPECT_THROW(CustomOptions(WithEntries({{{"ALL"}, "'open"}}), "check"),
               std::runtime_error);
}

TEST(DaemonArgsSkipTest, ConsumedByOneRun) {
  struct Case {
    const char* value;
    bool skip;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"true", true},
                        Case{"yes", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    ::setenv("TORVY_DAEMON_ARGS_SKIP", c.value, 1);
    // Reading the variable also sets it to "false", whatever it held, so a skip is not passed on
    // to a later call or a child process. Only "true", in any letter case, asks for the skip.
    EXPECT_EQ(ConsumeDaemonArgsSkip(), c.skip);
    EXPECT_STREQ(std::getenv("TORVY_DAEMON_ARGS_SKIP"), "false");
  }
  ::unsetenv("TORVY_DAEMON_ARGS_SKIP");
  // A variable that is not set must stay so: the call may not create it.
  EXPECT_FALSE(ConsumeDaemonArgsSkip());
  EXPECT_EQ(std::getenv("TORVY_DAEMON_ARGS_SKIP"), nullptr);
}

TEST(RequireInitTest, StopsCommandsOutsideTheExemptList) {
  CLI::App root("", "torvy");
  std::vector<std::string> ran;
  CLI::App* config = root.add_subcommand("config");
  config->add_subcommand("hide")->callback([&] { ran.push_back("hide"); });
  root.add_subcommand("login")->callback([&] { ran.push_back("login"); });
  for (const auto& [args, expected_ran, expected_code, prints] :
       std::vector<std::tuple<std::vector<std::string>,
                              std::vector<std::string>, int, bool>>{
           {{"config", "hide"}, {}, 1, true},
           {{"login"}, {"login"}, 0, false},
       }) {
    SCOPED_TRACE(args.front());
    ran.clear();
    int exit_code = 0;
    std::FILE* out = std::tmpfile();
    // CLI11 runs the root's parse-complete callback before the callbacks of the subcommands, which
    // gives RequireInit the chance to stop the command. It has to do so without an exception
    // leaving parse(), as nothing here catches one.
    root.parse_complete_callback([&] { RequireInit(root, exit_code, out); });
    // The vector overload of parse() takes the words last to first, because CLI11 consumes them
    // from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root.parse(reversed);
    EXPECT_EQ(ran, expected_ran);
    EXPECT_EQ(exit_code, expected_code);
    // The stream was just written to; it has to be repositioned before it may be read.
    std::rewind(out);
    char buffer[256] = {};
    // At most 255 bytes are read, so the message must lie wholly within them to be found.
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, out);
    EXPECT_EQ(
        std::string(buffer, n).find(kRequireInitMessage) != std::string::npos,
        prints);
    std::fclose(out);
  }
}

TEST(FormatParseFailureTest, ValidationErrorsAreFailureLines) {
  CLI::App root("", "torvy");
  // The whole text is compared, so a validation error is one styled line without the hint about
  // "--help". The error for unknown words ends with that hint.
  EXPECT_EQ(FormatParseFailure(root, CLI::ValidationError("--x", "bad")),
            "\x1b[1m\x1b[31m✖ Invalid argument for --x: bad\x1b[0m\n");
  EXPECT_THAT(FormatParseFailure(root, CLI::ExtrasError({"--nope"})),
              ::testing::EndsWith("\nRun with --help for more information.\n"));
}

TEST(FormatParseFailureTest, AMistypedCommandGetsTheNearestListedOne) {
  struct Case {
    std::vector<std::string> words;
    std::string hint;  // empty: none
  };
  for (const Case& c : std::vector<Case>{
           {{"chek"}, "Did you mean 'check'?"},
           {{"cache", "clen"}, "Did you mean 'clean'?"},
           // Nothing near, an option, and a hidden command are not offered.
           {{"zzzzzz"}, ""},
           {{"--chek"}, ""},
           {{"secre"}, ""},
       }) {
    SCOPED_TRACE(c.words.front());
    CLI::App root("", "torvy");
    root.add_subcommand("check", "check");
    root.add_subcommand("cache", "cache")->add_subcommand("clean", "clean");
    // An empty group name hides a command from CLI11's help, so "secre", one letter short of it,
    // must bring no suggestion.
    root.add_subcommand("secret", "")->group("");
    std::vector<std::string> args(c.words.rbegin(), c.words.rend());
    try {
      root.parse(args);
      // The parse must throw in each case, or there would be no error to format.
      FAIL() << "parsed";
    } catch (const CLI::ParseError& error) {
      // The suggestion comes from the command the parse had reached: for "cache clen" the
      // candidates are the subcommands of "cache", which gives "clean".
      const std::string text = FormatParseFailure(root, error, 0);
      EXPECT_THAT(text, ::testing::StartsWith("The following argument"));
      if (c.hint.empty()) {
        EXPECT_EQ(text.find("Did you mean"), std::string::npos) << text;
      } else {
        EXPECT_THAT(text, ::testing::HasSubstr(c.hint + "\nRun with"));
      }
    }
  }
}

TEST(OrderTopLevelCommandsTest, LateRegistrationsTakeTheirPlace) {
  CLI::App root("", "torvy");
  // A family registered after the others, as one that arrives later would
  // be, and a command the order does not know.
  for (const char* name : {"deinit", "probe", "check", "cache", "init"}) {
    root.add_subcommand(name, "");
  }
  // An option group is an unnamed subcommand; it stays ahead.
  root.add_option_group("flags group");
  OrderTopLevelCommands(root);
  std::vector<std::string> names;
  // The empty filter returns all subcommands, unnamed ones too. The overload without an argument
  // would return only those seen in a parse, here none.
  for (const CLI::App* command : root.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  // "probe" is not in the known order, so it goes behind all known commands, even "deinit".
  EXPECT_THAT(names,
              ElementsAre("", "init", "check", "cache", "deinit", "probe"));
  // Lookups by name still find the moved commands.
  EXPECT_EQ(root.get_subcommand("cache")->get_name(), "cache");
}

TEST(OrderTopLevelCommandsTest, NamesEachCommandOnce) {
  const std::vector<std::string_view>& order = TopLevelCommandOrder();
  // A set drops duplicates, so equal sizes prove that no name is listed twice.
  std::set<std::string_view> unique(order.begin(), order.end());
  EXPECT_EQ(unique.size(), order.size());
  EXPECT_EQ(order.front(), "init");
  EXPECT_EQ(order.back(), "deinit");
}

}  // namespace
}  // namespace torvy::cli
