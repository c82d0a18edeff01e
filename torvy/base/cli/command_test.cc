/*
 * Drives the handles of command.h through small command lines and compares what ends up in the
 * bound variables, the error text and the help. Simple cases check fixed values, while two tests
 * build the same command once through the handles and once with direct library calls and require
 * equal answers. Argument lists go through Parse, where an empty string stands for a successful
 * parse; the exit code test calls the library itself because it needs the exception object.
 * Options refer to the variables they are bound to, so these variables must outlive the parse.
 */
#include "torvy/base/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace torvy::base {
namespace {

// Parses `args` (after the program name) and returns the library's error
// text, empty when the line parsed.
std::string Parse(CLI::App& app, std::vector<std::string> args) {
  // The library skips the first entry as the program name, so without this the first real argument
  // would be lost. `args` is a copy, and the caller's list stays as it was.
  args.insert(args.begin(), "torvy");
  // These pointers borrow from the strings in `args`, so they are collected after the insert,
  // which may move the strings.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    return error.what();
  }
  return "";
}

// One line binds a string, a number, an optional, a list, two flags and a function, and then each
// target is checked.
TEST(CliCommandTest, BindsEachValueKind) {
  CLI::App app("test");
  CliCommand root(app);
  std::string text;
  int number = 0;
  std::optional<int> maybe;
  std::vector<std::string> words;
  bool flag = false;
  std::string since;
  std::vector<std::string> filters;
  root.add_option("--text", text);
  root.add_option("--number", number);
  root.add_option("--maybe", maybe);
  root.add_flag("--flag", flag, "");
  // A flag bound to a string takes its value with `=`, as in `--since=24h`. A separate word after
  // it would not belong to the flag.
  root.add_flag("--since", since, "");
  // `expected(1)` lets each `--filter` take one argument, the delimiter splits that argument, and
  // `take_all` joins the occurrences. So `x,y` followed by `z` reaches the function as x, y, z.
  root.add_option_function<std::vector<std::string>>(
          "--filter",
          [&filters](const std::vector<std::string>& names) {
            filters.insert(filters.end(), names.begin(), names.end());
          })
      ->expected(1)
      ->delimiter(',')
      ->take_all();
  root.add_option("--word", words)->take_all();

  // The value `-7` also covers a number that begins like a short option: `--number` needs one
  // value and takes it as such.
  ASSERT_EQ(Parse(app, {"--text", "a b", "--number", "-7", "--maybe", "3",
                        "--flag", "--since=24h", "--filter", "x,y", "--filter",
                        "z", "--word", "one", "--word", "two"}),
            "");
  EXPECT_EQ(text, "a b");
  EXPECT_EQ(number, -7);
  // An empty optional compares unequal to 3, so this also proves that a value was set.
  EXPECT_EQ(maybe, 3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(since, "24h");
  EXPECT_THAT(filters, testing::ElementsAre("x", "y", "z"));
  EXPECT_THAT(words, testing::ElementsAre("one", "two"));
}

TEST(CliCommandTest, ChecksAndConversions) {
  struct Case {
    std::string argument;
    std::string error;  // a part of the library's message; empty: accepted
    // Expected `policy` after an accepted line. Lines that do not name `--policy` leave it at 0,
    // and rows with an error do not look at it.
    int converted;
  } cases[] = {
      {"--count=0", "", 0},
      {"--count=-1", "--count", 0},
      {"--jobs=1", "", 0},
      {"--jobs=0", "--jobs", 0},
      {"--scope=cli", "", 0},
      {"--scope=nope", "nope", 0},
      {"--policy=LATEST", "", 2},
      {"--policy=none", "none", 0},
      {"--priority=12", "", 0},
      {"--priority=x12", "Value x12 is not a digit", 0},
  };
  // App and variables are new for every row, so a value converted in one row cannot satisfy the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    CLI::App app("test");
    CliCommand root(app);
    int count = 0;
    uint64_t jobs = 0;
    std::string scope;
    int policy = 0;
    std::string priority;
    root.add_option("--count", count)->check_non_negative();
    // Both bounds are part of the range: 1 is accepted and 0 is refused, with the option's name in
    // the message.
    root.add_option("--jobs", jobs)->check_range(1, 4);
    root.add_option("--scope", scope)->check_member({"cli", "check"});
    // `LATEST` matches `latest` without regard to case, becomes the text `2`, and is then read
    // into the int. `none` is neither a word nor a mapped value and is refused.
    root.add_option("--policy", policy)
        ->transform_checked({{"all", "1"}, {"latest", "2"}},
                            /*ignore_case=*/true);
    root.add_option("--priority", priority)
        ->check({[](std::string& value) -> std::string {
                   // `npos` means that no character other than a digit was found. For `x12` the
                   // search stops at index 0 and the error text is returned.
                   if (value.find_first_not_of("0123456789") ==
                       std::string::npos) {
                     return "";
                   }
                   return "Value " + value + " is not a digit";
                 },
                 "DIGITS"});
    const std::string error = Parse(app, {c.argument});
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(policy, c.converted);
    } else {
      // Just a part of the message is compared, so the library's exact wording around it may
      // differ.
      EXPECT_THAT(error, testing::HasSubstr(c.error));
    }
  }
}

// The two enumerations differ in kind and in underlying type, scoped over unsigned and unscoped
// over int, so both number types go through the handle's enumeration binding.
enum class Level : unsigned { kLow = 1, kHigh = 7 };
enum Policy : int { kAll = 1, kLatest = 2 };

// An enumeration goes through its number: the result, the shown default and
// the errors are those of the library's own binding of it.
TEST(CliCommandTest, EnumerationsParseAsTheLibraryBindsThem) {
  const std::map<std::string, Policy> words = {{"all", kAll},
                                               {"latest", kLatest}};
  // The starting values are the higher ones, so a line that sets `kLow` or `kAll` visibly changes
  // the result.
  struct Result {
    std::string error;
    std::string help;
    Level level = Level::kHigh;
    Policy policy = kLatest;
  };
  // Builds the command one way or the other, with the same names, texts and order, since the help
  // texts are compared whole. The options refer to members of `result`, which therefore stays in
  // place until the parse is done.
  auto run = [&words](bool through_handles, std::vector<std::string> args) {
    CLI::App app("test");
    Result result;
    if (through_handles) {
      CliCommand root(app);
      // The default is captured at this call, so the help shows 7, the number of `kHigh`, whatever
      // is parsed later.
      root.add_option("--level", result.level, "the level")
          ->capture_default_str();
      root.add_option("--policy", result.policy, "the policy")
          ->transform_checked(words, /*ignore_case=*/true);
    } else {
      app.add_option("--level", result.level, "the level")
          ->capture_default_str();
      app.add_option("--policy", result.policy, "the policy")
          ->transform(CLI::CheckedTransformer(words, CLI::ignore_case));
    }
    // Taken before the parse, so the help describes a command that no argument has touched yet.
    result.help = app.help();
    result.error = Parse(app, std::move(args));
    return result;
  };
  // `ALL` becomes 1 through the word list, `2` is accepted because it is already one of the mapped
  // numbers, and `3` is neither. The `--level` lines cover a valid number, a negative one for an
  // unsigned type, a non-number and an empty value.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--level", "1"},
      {"--level=-1"},
      {"--level", "x"},
      {"--level="},
      {"--policy", "ALL"},
      {"--policy", "2"},
      {"--policy", "3"},
      {"--policy", "none"},
  };
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    // The library's own answer is the expectation, so a new case needs just another entry in
    // `lines`.
    const Result expected = run(false, line);
    const Result actual = run(true, line);
    EXPECT_EQ(actual.error, expected.error);
    EXPECT_EQ(actual.help, expected.help);
    EXPECT_EQ(actual.level, expected.level);
    EXPECT_EQ(actual.policy, expected.policy);
  }
}

// The calls of the check command line: requirements between options, an
// optional value, checks on paths, a conversion without a description and a
// removed option answer as the library's own calls do.
TEST(CliCommandTest, RequirementsAndPathChecksAnswerAsTheLibrary) {
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / "command_test_dir";
  // Succeeds as well when the directory is left from an earlier run.
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "file").string();
  // The temporary stream closes at the end of this statement, so the file exists before the first
  // path check.
  std::ofstream(file) << "x";
  const std::map<std::string, Level> words = {{"low", Level::kLow},
                                              {"high", Level::kHigh}};
  struct Result {
    std::string error;
    std::string help;
    // No line passes 7, so a value that was overwritten can be told from one left alone.
    uint64_t annotate = 7;
    Level level = Level::kHigh;
    std::vector<std::string> given;
  };
  auto run = [&words](bool through_handles, std::vector<std::string> args) {
    CLI::App app("test");
    Result result;
    std::string token;
    std::string series;
    bool upload = false;
    bool fix = false;
    std::string file_value;
    std::string dir_value = "unset";
    if (through_handles) {
      CliCommand root(app);
      // The handle is kept because `needs` below takes it as the required option.
      CliOption token_option =
          root.add_option("--token", token, "")->envname("COMMAND_TEST_TOKEN");
      // One requirement each: the library orders several by address.
      root.add_option("--series", series, "")->needs(token_option);
      root.add_flag("--upload", upload, "upload")->needs(token_option);
      // The value may be left out: both `--annotate` and `--annotate 12` fit this count.
      root.add_option("--annotate", result.annotate, "")
          ->expected(0, 1)
          ->check_non_negative();
      root.add_option("--level", result.level, "the level")
          ->transform_checked(words, /*ignore_case=*/true,
                              /*described=*/false);
      root.add_option("--file", file_value, "")->check_existing_file();
      root.add_option("--dir", dir_value, "")->check_existing_directory();
      // The flag is added and removed at once, so the line `--fix` meets a command that no longer
      // knows it.
      EXPECT_TRUE(root.remove_option(root.add_flag("--fix", fix, "fix")));
      result.help = app.help();
      result.error = Parse(app, std::move(args));
      for (const CliOption& option : root.get_options()) {
        // An option with an environment name can get its count from the environment instead of the
        // line, so `--token` is left out of `given`.
        if (option.count() > 0 && option.get_envname().empty()) {
          result.given.push_back(option.get()->get_name());
        }
      }
    } else {
      CLI::Option* token_option =
          app.add_option("--token", token, "")->envname("COMMAND_TEST_TOKEN");
      app.add_option("--series", series, "")->needs(token_option);
      app.add_flag("--upload", upload, "upload")->needs(token_option);
      app.add_option("--annotate", result.annotate, "")
          ->expected(0, 1)
          ->check(CLI::NonNegativeNumber);
      // Clearing the validator's description is the direct counterpart of passing `described` as
      // false.
      app.add_option("--level", result.level, "the level")
          ->transform(
              CLI::CheckedTransformer(words, CLI::ignore_case).description(""));
      app.add_option("--file", file_value, "")->check(CLI::ExistingFile);
      app.add_option("--dir", dir_value, "")->check(CLI::ExistingDirectory);
      EXPECT_TRUE(app.remove_option(app.add_flag("--fix", fix, "fix")));
      result.help = app.help();
      result.error = Parse(app, std::move(args));
      for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0 && option->get_envname().empty()) {
          result.given.push_back(option->get_name());
        }
      }
    }
    return result;
  };
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--upload"},
      {"--upload", "--token", "t"},
      {"--series", "s"},
      {"--upload", "--token", "t", "--series", "s"},
      {"--annotate"},
      {"--annotate", "12"},
      {"--annotate=-1"},
      {"--level", "LOW"},
      {"--level", "medium"},
      {"--file", file},
      {"--file", dir.string()},
      {"--file", file + ".missing"},
      {"--dir", dir.string()},
      {"--dir", file},
      {"--fix"},
  };
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const Result expected = run(false, line);
    const Result actual = run(true, line);
    EXPECT_EQ(actual.error, expected.error);
    EXPECT_EQ(actual.help, expected.help);
    EXPECT_EQ(actual.annotate, expected.annotate);
    EXPECT_EQ(actual.level, expected.level);
    EXPECT_EQ(actual.given, expected.given);
  }
}

TEST(CliCommandTest, CallbacksSeeTheChosenSubcommand) {
  CLI::App app("test");
  CliCommand root(app);
  CliCommand parent = root.add_subcommand("parent", "");
  CliCommand child = parent.add_subcommand("child", "");
  std::vector<std::string> ran;
  // The callbacks are set on two levels and of two kinds so that their relative order shows up in
  // `ran`.
  child->final_callback([&ran] { ran.push_back("child"); });
  // The handle is captured by value. It holds just a pointer, so the copy still refers to the
  // command inside `app`.
  parent->callback([&ran, parent] {
    ran.push_back(parent.get_subcommands().empty() ? "parent alone"
                                                   : "parent of one");
  });
  CliOption repeat = child->add_flag_callback(
      "--again", [&ran] { ran.push_back("again"); }, "");

  ASSERT_EQ(Parse(app, {"parent", "child", "--again", "--again"}), "");
  EXPECT_EQ(repeat.count(), 2u);
  // The flag was given twice and counts 2, yet its callback ran once. It comes first, then the
  // chosen subcommand, then its parent, which sees the child among its chosen subcommands.
  EXPECT_THAT(ran, testing::ElementsAre("again", "child", "parent of one"));
}

TEST(CliCommandTest, EndsTheParseWithTheGivenExitCode) {
  struct Case {
    bool success;
    int exit_code;
  } cases[] = {{true, 0}, {false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    CLI::App app("test");
    CliCommand root(app);
    bool after = false;
    // Runs when `stop` has finished its own part of the line. Both calls throw, so the second is
    // reached just for the row with exit code 3.
    root.add_subcommand("stop", "")->parse_complete_callback([&c] {
      if (c.success) ThrowCliSuccess("Stopped");
      ThrowCliRuntimeError(c.exit_code);
    });
    root.add_flag("--after", after, "");
    std::ostringstream out;
    std::ostringstream err;
    // Matches no row, so a parse that ends without an exception fails the check below.
    int code = -1;
    try {
      // This overload splits the text itself; `false` says that it does not begin with the program
      // name.
      app.parse("stop --after", false);
    } catch (const CLI::ParseError& error) {
      // `exit` turns the exception into a process exit code and writes any message to the two
      // streams, which are captured to show that nothing is printed.
      code = app.exit(error, out, err);
    }
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(out.str() + err.str(), "");
    // The exception leaves the parse before `--after` is applied to its variable.
    EXPECT_FALSE(after);
  }
}

}  // namespace
}  // namespace torvy::base
