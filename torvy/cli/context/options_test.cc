/*
 * Checks how a command line becomes an Options value by running real CLI11 parses inside the test
 * process. Most tests go through ParseOptions, which registers the options, parses and, for a
 * top-level run, completes them, in that order; ParseError turns a rejected command line into its
 * message. The fixture unsets the two environment variables that could change the results, and
 * afterwards resets the process-wide switch that a debug run turns on. The tests of duration
 * checking and conversion call those functions directly and need neither parser nor fixture.
 */
#include "torvy/cli/context/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Registers the options on a fresh root command, parses `args` and, for a
// top-level run, completes the options, keeping the notices in `notices`.
Options ParseOptions(const std::vector<std::string>& args,
                     bool top_level = true, std::string* notices = nullptr) {
  Options options;
  // Declared after `options`, so the parser is destroyed first and never outlives the object it
  // was set up on.
  CLI::App app{"torvy"};
  options.SetupCli(&app, top_level);
  // CLI11 takes the first entry as the program name. The other pointers borrow from `args`, which
  // outlives the parse.
  std::vector<const char*> argv = {"torvy"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  // Throws CLI::ParseError on bad input, so completion is skipped and the error reaches ParseError
  // or EXPECT_THROW.
  app.parse(static_cast<int>(argv.size()), argv.data());
  if (top_level) {
    // The temporary file takes the notices in place of a terminal. It must be rewound between
    // writing and reading, as both share one position; at most 256 bytes are read back.
    std::FILE* stream = std::tmpfile();
    options.CompleteAfterParse(app, stream);
    std::rewind(stream);
    char buffer[256];
    size_t n = std::fread(buffer, 1, sizeof buffer, stream);
    // The buffer has no terminating zero, hence the length. Assigning replaces old text, so a test
    // can pass the same string to several runs.
    if (notices != nullptr) notices->assign(buffer, n);
    std::fclose(stream);
  }
  return options;
}

// The message of the parse error `args` cause, or "" when they parse.
std::string ParseError(const std::vector<std::string>& args) {
  // Other exception types are not caught here and fail the calling test.
  try {
    ParseOptions(args);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  return "";
}

class OptionsTest : public ::testing::Test {
 protected:
  // Unset rather than emptied, so that settings in the developer's shell cannot change the
  // defaults under test.
  OptionsTest() {
    for (const char* name : {"TORVY_LOG_LEVEL", "TORVY_CLI_COLOR"}) {
      env_.Set(name, std::nullopt);
    }
  }
  // A run with --debug sets this global to true; without the reset it would carry over into later
  // tests of the same process.
  ~OptionsTest() override { base::auto_delete_disabled.store(false); }

  testing::EnvOverride env_;
};

TEST_F(OptionsTest, Defaults) {
  std::string notices;
  Options options = ParseOptions({}, true, &notices);
  EXPECT_EQ(options.output, OutputType::kText);
  EXPECT_FALSE(options.output_file);
  EXPECT_EQ(options.output_file_handle, nullptr);
  EXPECT_FALSE(options.no_progress);
  EXPECT_FALSE(options.ci_progress);
  EXPECT_FALSE(options.debug);
  EXPECT_EQ(options.log_level, spdlog::level::err);
  EXPECT_TRUE(options.color);
  EXPECT_FALSE(options.action_timeout);
  EXPECT_EQ(notices, "");
}

TEST_F(OptionsTest, OutputWordsIgnoreCase) {
  for (const char* word : {"JSON", "Json", "json"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseOptions({"-o", word}).output, OutputType::kJson);
  }
  EXPECT_EQ(ParseOptions({"--output", "Text"}).output, OutputType::kText);
  EXPECT_THAT(ParseError({"--output", "xml"}),
              HasSubstr("xml is not one of {json | text}"));
  // Only the words: not the enumeration's numbers either.
  EXPECT_NE(ParseError({"--output", "1"}), "");
}

TEST_F(OptionsTest, LogLevel) {
  // The rows fix the precedence: --log-level beats TORVY_LOG_LEVEL, which beats --debug, which
  // beats the default of err. With --debug and "info" in the environment the level is info, not
  // debug.
  struct {
    std::vector<std::string> args;
    std::optional<std::string> env;
    spdlog::level::level_enum expected;
  } cases[] = {
      {{"--log-level", "WARN"}, std::nullopt, spdlog::level::warn},
      {{}, std::nullopt, spdlog::level::err},
      {{"--debug"}, std::nullopt, spdlog::level::debug},
      {{"--debug"}, "info", spdlog::level::info},
      {{"--log-level", "off"}, "trace", spdlog::level::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.env.value_or("-"));
    testing::EnvOverride env;
    // Must come before the parse, since the variable is read within ParseOptions.
    env.Set("TORVY_LOG_LEVEL", c.env);
    EXPECT_EQ(ParseOptions(c.args).log_level, c.expected);
  }
  EXPECT_NE(ParseError({"--log-level", "verbose"}), "");
}

TEST(ValidateDurationTest, AcceptsNonNegativeDurations) {
  // An empty `error` means the value is valid. "0" and "inf" pass without a unit, while a bare "5"
  // does not; "-inf" is reported as negative, not as unparsable.
  struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"2h45m", ""},
      {"0", ""},
      {"inf", ""},
      {"1.5s", ""},
      {"-5m", "Negative durations are not allowed"},
      {"-inf", "Negative durations are not allowed"},
      {"5", "Failed to parse duration"},
      {"", "Failed to parse duration"},
      {"10 minutes", "Failed to parse duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidateDuration(c.value), c.error);
  }
}

TEST_F(OptionsTest, BadDurationIsAParseErrorWithTheCheckText) {
  // The value starts with a dash, yet it has to reach the duration check instead of being taken
  // for a flag.
  EXPECT_THAT(ParseError({"--action_timeout", "-5m"}),
              HasSubstr("Negative durations are not allowed"));
  EXPECT_THAT(ParseError({"--timeout", "5"}),
              HasSubstr("Failed to parse duration"));
}

TEST_F(OptionsTest, TimeoutIsTheDeprecatedNameOfActionTimeout) {
  std::string notices;
  Options options = ParseOptions({"--timeout", "10m"}, true, &notices);
  EXPECT_EQ(options.action_timeout, "10m");
  EXPECT_EQ(notices,
            "--timeout is deprecated, please use --action_timeout instead\n");
  EXPECT_EQ(options.ActionTimeout(), std::chrono::minutes(10));

  // The old notice is still in `notices` at this point, so the empty string below shows that this
  // spelling prints nothing.
  options = ParseOptions({"--action_timeout", "10m"}, true, &notices);
  EXPECT_EQ(options.action_timeout, "10m");
  EXPECT_EQ(notices, "");
}

TEST_F(OptionsTest, ProgressSettings) {
  // --no-progress beats --ci in either order, but between --ci-progress and --no-progress the
  // later one wins. Adding --debug to --ci turns progress off altogether.
  struct {
    std::vector<std::string> args;
    bool no_progress;
    bool ci_progress;
  } cases[] = {
      {{"--ci"}, false, true},
      {{"--ci", "--no-progress"}, true, false},
      {{"--no-progress", "--ci"}, true, false},
      {{"--ci-progress", "--no-progress"}, true, false},
      {{"--no-progress", "--ci-progress"}, false, true},
      {{"--ci", "--debug"}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options options = ParseOptions(c.args);
    EXPECT_EQ(options.no_progress, c.no_progress);
    EXPECT_EQ(options.ci_progress, c.ci_progress);
  }
}

TEST_F(OptionsTest, DebugKeepsTemporaryDirectories) {
  EXPECT_TRUE(ParseOptions({"--debug"}).debug);
  EXPECT_TRUE(base::auto_delete_disabled.load());
}

TEST_F(OptionsTest, Color) {
  struct {
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool color;
  } cases[] = {
      {{}, std::nullopt, true},
      {{}, "false", false},
      {{"--color=false"}, std::nullopt, false},
      {{"--color"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.env.value_or("-"));
    testing::EnvOverride env;
    env.Set("TORVY_CLI_COLOR", c.env);
    EXPECT_EQ(ParseOptions(c.args).color, c.color);
  }
}

TEST_F(OptionsTest, OutputFileIsEmptiedBeforeTheCommandRuns) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "results.json";
  // The unnamed stream is closed at the end of this statement, so the old text is on disk before
  // the options open the file.
  std::ofstream(file) << "old results";
  Options options = ParseOptions({"--output-file", file.string()});
  EXPECT_EQ(options.output_file, file);
  ASSERT_NE(options.output_file_handle, nullptr);
  EXPECT_EQ(fs::file_size(file), 0u);
  options.output_file_handle->Write("new");
  // Releasing the handle before measuring makes sure the bytes of "new" have left its buffer; the
  // size is then 3.
  options.output_file_handle.reset();
  EXPECT_EQ(fs::file_size(file), 3u);
}

TEST_F(OptionsTest, NestedRunAcceptsOnlyCi) {
  EXPECT_TRUE(ParseOptions({"--ci"}, /*top_level=*/false).ci);
  // Untouched by a nested run: no completion happens there.
  EXPECT_EQ(ParseOptions({}, false).log_level, spdlog::level::trace);
  // A nested run does not register --debug, so the parser rejects it.
  EXPECT_THROW(ParseOptions({"--debug"}, false), CLI::ParseError);
}

TEST_F(OptionsTest, HelpListsOnlyTheEverydayOptions) {
  Options options;
  CLI::App app{"torvy"};
  options.SetupCli(&app, true);
  const std::string help = app.help();
  for (const char* shown :
       {"--ci", "-o,--output", "--output-file", "--no-progress",
        "--ci-progress", "--action_timeout", "-v", "--verbose", "--color"}) {
    EXPECT_THAT(help, HasSubstr(shown));
  }
  // "--timeout " cannot match inside "--action_timeout ", where an underscore precedes the word,
  // so the listed option does not trip this check.
  for (const char* hidden :
       {"--debug", "--log-level", "--log-file", "--timeout "}) {
    EXPECT_THAT(help, Not(HasSubstr(hidden)));
  }
}

// No timeout converts to nothing, "inf" to the largest count, and fractions of a millisecond are
// cut off, not rounded: 1.9999ms gives 1. Text that does not parse gives zero and one warning.
TEST(ActionTimeoutTest, ConvertsToMilliseconds) {
  Options options;
  EXPECT_EQ(options.ActionTimeout(), std::nullopt);
  options.action_timeout = "1.5s";
  EXPECT_EQ(options.ActionTimeout(), std::chrono::milliseconds(1500));
  options.action_timeout = "inf";
  EXPECT_EQ(options.ActionTimeout()->count(),
            std::numeric_limits<int64_t>::max());
  options.action_timeout = "1.9999ms";
  EXPECT_EQ(options.ActionTimeout(), std::chrono::milliseconds(1));

  // Starts only after the valid conversions, so the single warning expected below belongs to
  // "soon".
  base::LogCapture log;
  options.action_timeout = "soon";
  EXPECT_EQ(options.ActionTimeout(), std::chrono::milliseconds(0));
  auto warnings = testing::Warnings(log.text());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("Could not parse app_context.options.action_timeout, "
                        "was: soon"));
}

}  // namespace
}  // namespace torvy::cli::context
