// The options every command accepts (CI mode, output format and results
// file, progress, debugging and logging, the action time-out, verbosity,
// colour), bound to the fields of one record that the application context
// holds, so parsing writes straight into it.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {
class OutputFile;
}  // namespace torvy::base

namespace torvy::cli::context {

enum class OutputType : std::int32_t {
  kText = 0,
  kJson = 1,
};

struct Options {
  OutputType output = OutputType::kText;
  // Where JSON results go; opened by CompleteAfterParse().
  std::optional<std::filesystem::path> output_file;
  std::shared_ptr<base::OutputFile> output_file_handle;
  bool no_progress = false;
  // Progress updates at most every 30 seconds.
  bool ci_progress = false;
  bool debug = false;
  // The most detailed level until CompleteAfterParse() settles it.
  spdlog::level::level_enum log_level = spdlog::level::trace;
  // The application context presets the log file of its run mode.
  std::string log_file;
  bool verbose = false;
  bool ci = false;
  bool color = true;
  // A duration as given, e.g. "2h45m"; see ActionTimeout().
  std::optional<std::string> action_timeout;

  // SetupCli()
  //
  // Registers the options on the root command. A nested run inside the same
  // process (`top_level` false) registers only "--ci"; the other fields keep
  // the outer run's values.
  void SetupCli(CLI::App* app, bool top_level);

  // CompleteAfterParse()
  //
  // Settles what depends on several options, once the top-level command line
  // is parsed: the default log level, debug's effects (no progress, keeping
  // temporary directories), --ci implying --ci-progress, the deprecation
  // notice of --timeout (written to `notices`), and opening the results
  // file (created or emptied). Throws ErrnoException when that file cannot
  // be opened.
  void CompleteAfterParse(const CLI::App& app, std::FILE* notices);

  // ActionTimeout()
  //
  // The action time-out in whole milliseconds (truncated toward zero), or
  // nothing without the option. A text that is no duration logs a warning
  // and gives zero; an infinite duration gives the extreme count.
  std::optional<std::chrono::milliseconds> ActionTimeout() const;
};

// ValidateDuration()
//
// The CLI11 check of a duration option: empty for a valid non-negative
// duration in Abseil's notation ("0", "inf", "90s", "1.5h", "2h45m"), else
// "Failed to parse duration" or "Negative durations are not allowed".
std::string ValidateDuration(const std::string& value);

}  // namespace torvy::cli::context
