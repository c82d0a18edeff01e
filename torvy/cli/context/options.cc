/*
 * Binds command-line options to the fields of Options and then resolves the settings that depend
 * on one another. SetupCli() registers the options, the CLI11 parse fills the fields, and
 * CompleteAfterParse() has to follow because it asks which options were given. The time-out stays
 * text throughout: it is checked while parsing and converted when ActionTimeout() is called.
 */
#include "torvy/cli/context/options.h"

#include <absl/time/time.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <string_view>
#include <utility>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"

namespace torvy::cli::context {
namespace {

// Allocated once and not destroyed, so the reference that WordsOf() keeps in its validator stays
// valid for the rest of the process.
const std::map<std::string, OutputType>& OutputWords() {
  static const auto* const kWords = new std::map<std::string, OutputType>{
      {"text", OutputType::kText}, {"json", OutputType::kJson}};
  return *kWords;
}

const std::map<std::string, spdlog::level::level_enum>& LevelWords() {
  static const auto* const kWords =
      new std::map<std::string, spdlog::level::level_enum>{
          {"trace", spdlog::level::trace},
          {"debug", spdlog::level::debug},
          {"info", spdlog::level::info},
          {"warn", spdlog::level::warn},
          {"error", spdlog::level::err},
          {"critical", spdlog::level::critical},
          {"off", spdlog::level::off}};
  return *kWords;
}

// The reverse lookup, used for the defaults shown in the help. A value without a word gives an
// empty string.
template <typename T>
std::string WordOf(const std::map<std::string, T>& words, T value) {
  for (const auto& [word, entry] : words) {
    if (entry == value) return word;
  }
  return {};
}

// Accepts exactly the words of `words`, in any case, and hands the enum's
// number on to the bound field.
template <typename T>
base::CliValidator WordsOf(const std::map<std::string, T>& words) {
  std::string names;
  // The map is sorted, so the output formats read "json | text" whatever order they were entered
  // in.
  for (const auto& entry : words) {
    names += names.empty() ? entry.first : " | " + entry.first;
  }
  // `words` is captured by reference and must outlive the validator, while `names` is a local
  // string and has to be copied.
  return base::CliValidator{
      [&words, names](std::string& value) -> std::string {
        auto it = words.find(base::CliToLower(value));
        if (it == words.end()) {
          return fmt::format("{} is not one of {{{}}}", value, names);
        }
        // CLI11 converts the rewritten text for the enum field: "JSON" is looked up as "json" and
        // becomes "1".
        value = std::to_string(static_cast<int>(it->second));
        return {};
      },
      "{" + names + "}"};
}

// Out of the help text at every visibility level.
void NeverShow(base::CliOption option) { option->group(""); }

constexpr std::string_view kTimeout = "--timeout";
constexpr std::string_view kActionTimeout = "--action_timeout";

bool Given(const CLI::App& app, std::string_view name) {
  return base::OptionGiven(base::CliFindOption(app, std::string(name)));
}

}  // namespace

// For CLI11 an empty result accepts the value, and other text is the error message for the user.
std::string ValidateDuration(const std::string& value) {
  absl::Duration duration;
  if (!absl::ParseDuration(value, &duration)) {
    return "Failed to parse duration";
  }
  // Zero passes, while "-5s" and "-inf" are refused.
  if (duration < absl::ZeroDuration()) {
    return "Negative durations are not allowed";
  }
  return {};
}

// The bound fields and the lambdas refer to this object, so it must stay alive and in place until
// parsing is over.
void Options::SetupCli(CLI::App* command, bool top_level) {
  base::CliCommand app(command);
  app->add_flag("--ci", ci, "run in continuous integration mode")
      ->trigger_on_parse();
  if (!top_level) return;

  const base::CliValidator duration{
      [](std::string& value) { return ValidateDuration(value); }, "DURATION",
      "duration"};

  // Listed in the help: JSON results are for ordinary use (scripts, CI).
  app->add_option("-o,--output", output, "output format {text | json}")
      ->transform(WordsOf(OutputWords()))
      ->default_str(WordOf(OutputWords(), output));
  app->add_option_function<std::string>(
      "--output-file", [this](const std::string& path) { output_file = path; },
      "file to write json results to");
  // This flag and the next undo each other. Because both trigger while parsing, they act in
  // command-line order and the last one wins: "--no-progress --ci-progress" ends with rate-limited
  // progress.
  app->add_flag_callback(
         "--no-progress",
         [this] {
           no_progress = true;
           ci_progress = false;
         },
         "don't show progress updates")
      ->trigger_on_parse();
  app->add_flag_callback(
         "--ci-progress",
         [this] {
           ci_progress = true;
           no_progress = false;
         },
         "rate limit progress updates to every 30s (implied by --ci)")
      ->trigger_on_parse();
  base::ApplyCliVisibility(app->add_flag("--debug", debug, "debug mode"));
  NeverShow(app->add_option("--log-level", log_level, "set logging level")
                ->transform(WordsOf(LevelWords()))
                ->envname("TORVY_LOG_LEVEL")
                ->default_str(WordOf(LevelWords(), log_level)));
  NeverShow(app->add_option("--log-file", log_file, "set log file name")
                ->capture_default_str());
  // Shared by the old and the new spelling, which therefore fill the same field. The duration
  // check runs before it, so invalid text is not stored.
  auto set_timeout = [this](const std::string& value) {
    action_timeout = value;
  };
  const std::string timeout_default = action_timeout.value_or("");
  base::ApplyCliVisibility(app->add_option_function<std::string>(
                                  std::string(kTimeout), set_timeout, "")
                               ->check(duration)
                               ->default_str(timeout_default));
  app->add_option_function<std::string>(std::string(kActionTimeout),
                                        set_timeout,
                                        "timeout for downloads, lint runs, etc")
      ->check(duration)
      ->default_str(timeout_default);
  app->add_flag("-v,--verbose", verbose,
                "output details about what's happening under the hood");
  app->add_flag("--color", color, "enable/disable color output")
      ->envname("TORVY_CLI_COLOR");
}

void Options::CompleteAfterParse(const CLI::App& app, std::FILE* notices) {
  // The field starts at trace, so its value cannot tell whether the user chose a level; the parsed
  // command line has to be asked.
  if (!Given(app, "--log-level")) {
    log_level = debug ? spdlog::level::debug : spdlog::level::err;
  }
  // Comes before the --ci step, so that with "--debug --ci" progress is already off and --ci does
  // not turn on the rate-limited kind. The auto-delete switch is a global and is not reset here.
  if (debug) {
    no_progress = true;
    base::auto_delete_disabled.store(true);
  }
  if (ci && !no_progress) {
    ci_progress = true;
  }
  if (Given(app, kTimeout)) {
    fmt::print(notices, "{} is deprecated, please use {} instead\n", kTimeout,
               kActionTimeout);
  }
  // Opening empties an existing file, so it waits until the command line has been accepted. Copies
  // of the options share the one handle.
  if (output_file) {
    output_file_handle = std::make_shared<base::OutputFile>(
        base::File::Open(*output_file, O_WRONLY | O_CREAT | O_TRUNC, "wb"));
  }
}

std::optional<std::chrono::milliseconds> Options::ActionTimeout() const {
  if (!action_timeout) return std::nullopt;
  absl::Duration duration;
  // The field is public and can be set without passing the option's check, so the text may still
  // fail to parse here.
  if (!absl::ParseDuration(*action_timeout, &duration)) {
    spdlog::warn("Could not parse app_context.options.action_timeout, was: {}",
                 *action_timeout);
    return std::chrono::milliseconds(0);
  }
  // Fractions of a millisecond are dropped: "90s" gives 90000 and "1.5ms" gives 1.
  return std::chrono::milliseconds(absl::ToInt64Milliseconds(duration));
}

}  // namespace torvy::cli::context
