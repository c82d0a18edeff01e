#include "torvy/cli/cache/cache.h"

#include <absl/time/time.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/cache/prune.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/cli/tui/table.h"

namespace torvy::cli::cache {
namespace {

namespace fs = std::filesystem;

struct CleanOptions {
  bool all = false;
  bool dry_run = false;
};

struct PruneOptions {
  bool all = false;
  bool dry_run = false;
  std::string since = "168h";
};

void PrintCachePath(context::AppContext& context) {
  std::string path = "UNDEFINED";
  if (context.paths) {
    path = context.paths->repo_cache_dir.string();
  } else {
    CLI_LOG(err, "Paths not set when printing cache");
  }
  const std::string json = nlohmann::json{{"cache_path", path}}.dump() + "\n";
  const context::Options& options = context.options;
  if (options.output == context::OutputType::kJson) {
    std::fputs(json.c_str(), stdout);
    std::fflush(stdout);
  } else if (options.output_file_handle) {
    options.output_file_handle->Write(json);
    options.output_file_handle->Flush();
  }
  if (options.output == context::OutputType::kText) {
    fmt::print(context.out.stream(), "{}\n", path);
  }
  telemetry::TrackEvent(context, "cache", {});
}

void PrintCleanSummary(context::AppContext& context,
                       std::vector<PruneStats> stats, bool dry_run) {
  std::FILE* out = context.out.stream();
  const bool color = context.color == 1;
  std::sort(stats.begin(), stats.end(),
            [](const PruneStats& a, const PruneStats& b) {
              return fs::path(a.path) < fs::path(b.path);
            });
  base::PrintStyled(context.color, out,
                    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::black) |
                        fmt::bg(fmt::terminal_color::bright_white),
                    "  {}  ", "CLEAN");
  std::fputs("\n\n", out);

  const auto header = [color](std::string text) {
    return color ? tui::Cell(std::move(text), std::nullopt,
                             {tui::Underlined(), tui::Bold()})
                 : tui::Cell(std::move(text));
  };
  tui::Table table;
  // A dry run removes nothing: it says what a clean would remove.
  const char* files_header = dry_run ? "Files To Remove" : "Files Removed";
  const char* bytes_header = dry_run ? "Bytes To Remove" : "Bytes Removed";
  table.AddRow({header("Path"), header(files_header), header(bytes_header),
                header("Files Remaining"), header("Bytes Remaining")});
  uint64_t files_removed = 0;
  uint64_t bytes_removed = 0;
  for (const PruneStats& record : stats) {
    table.AddRow({record.path, std::to_string(record.files_removed),
                  FormatBytes(record.bytes_removed),
                  std::to_string(record.files_seen - record.files_removed),
                  FormatBytes(record.bytes_seen - record.bytes_removed)});
    files_removed += record.files_removed;
    bytes_removed += record.bytes_removed;
  }
  // The table goes through std::cout; what was written to the console
  // stream must come out first.
  std::fflush(out);
  table.Print();
  std::cout.flush();
  std::fputs("\n", out);

  const std::string summary = fmt::format(
      "{} {} {} totaling {}{}", dry_run ? "Would remove" : "Removed",
      files_removed, files_removed == 1 ? "file" : "files",
      FormatBytes(bytes_removed), dry_run ? " (dry run: nothing removed)" : "");
  if (color) {
    fmt::print(
        out, "{}\n",
        fmt::format(
            "✔ {}",
            fmt::styled(summary, fmt::fg(fmt::terminal_color::bright_green))));
  } else {
    fmt::print(out, "✔ {}\n", summary);
  }
  std::fflush(out);
}

// Whether the cache's scratch directory exists, as a directory of its own
// (a link there leads elsewhere: it is no sandbox of Torvy's).
bool ScratchInUse(const fs::path& scratch) {
  std::error_code error;
  return fs::symlink_status(scratch, error).type() == fs::file_type::directory;
}

void Clean(context::AppContext& context, const CleanOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (!context.paths)
    throw std::runtime_error("Paths not set when cleaning cache");
  const config::Paths& paths = *context.paths;
  Pruner pruner(context.out.stream());
  // The repository's temporary directory is usually the per-user temporary
  // root itself; sweeping it twice would count its files twice.
  std::vector<fs::path> swept;
  for (const fs::path& dir : {paths.logs_dir, paths.results_dir, paths.out_dir,
                              fs::path(base::GetTempRoot()), paths.temp_dir}) {
    const fs::path normal = dir.lexically_normal();
    if (std::find(swept.begin(), swept.end(), normal) != swept.end()) continue;
    swept.push_back(normal);
    std::ignore = pruner.PruneDirectory(dir, options.dry_run, kAllTimes);
  }
  // Sandboxes live there instead of the temporary root where that is open
  // to other users; it is made only then.
  const fs::path scratch = config::GetScratchDir();
  if (ScratchInUse(scratch)) {
    std::ignore = pruner.PruneDirectory(scratch, options.dry_run, kAllTimes);
  }
  if (options.all) {
    const fs::path cache_root = config::GetCacheDir();
    std::ignore = pruner.PruneDirectory(cache_root / "linters", options.dry_run,
                                        kAllTimes);
    // Tool directories are taken under their locks, unlike the rest.
    std::ignore = pruner.CleanToolDirectories(config::GetDownloadCacheDir(),
                                              options.dry_run);
    std::ignore =
        pruner.PruneDirectory(cache_root / "cli", options.dry_run, kAllTimes);
  }
  PrintCleanSummary(context, pruner.stats(), options.dry_run);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  telemetry::TrackEvent(
      context, "cache-clean",
      {{"duration_ms",
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                .count())}});
}

// Marks the tools the repository has enabled as used now, so that no prune
// takes them, however long ago they were last run.
void ProtectEnabledTools(context::AppContext& context) {
  try {
    std::shared_ptr<context::TorvyContext> torvy = context.TryGetTorvyContext();
    if (!torvy) return;
    for (const tools::Tool* tool : torvy->GetTools()) {
      if (!tool->IsEnabled()) continue;
      fs::path marker = tool->GetInstallDir();
      marker += ".marker";
      std::error_code error;
      if (fs::exists(marker, error)) {
        fs::last_write_time(marker, fs::file_time_type::clock::now(), error);
      }
    }
  } catch (const std::exception& e) {
    CLI_LOG(debug, "Could not mark the enabled tools as used: {}", e.what());
  }
}

// The decimal text of a time; fmt's support of 128-bit integers is optional.
std::string NanosText(FileNanos value) {
  const bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
               : static_cast<unsigned __int128>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

FileNanos Cutoff(const std::string& since) {
  absl::Duration duration;
  if (!absl::ParseDuration(since, &duration)) {
    throw base::SituationException(fmt::format(
        "Unable to parse duration '{}': give one such as --since=24h", since));
  }
  // A cutoff in the future would take files written just now.
  if (duration < absl::ZeroDuration()) {
    throw base::SituationException(
        fmt::format("The duration '{}' is negative: give how long ago, such as "
                    "--since=24h",
                    since));
  }
  // Infinite durations saturate, and so do finite ones beyond 64 bits.
  const int64_t nanos = absl::ToInt64Nanoseconds(duration);
  return NowNanos() - nanos;
}

void Prune(context::AppContext& context, const PruneOptions& options) {
  CLI_LOG(info, "RUNNING PRUNE");
  if (!context.paths)
    throw std::runtime_error("Paths not set when pruning cache");
  const config::Paths& paths = *context.paths;
  ProtectEnabledTools(context);
  const FileNanos cutoff = Cutoff(options.since);
  CLI_LOG(info, "Pruning stuff since {}", NanosText(cutoff));
  Pruner pruner(context.out.stream());
  std::ignore = pruner.PruneDirectory(paths.out_dir, options.dry_run, cutoff);
  std::ignore = pruner.PruneDirectory(fs::path(base::GetTempRoot()),
                                      options.dry_run, cutoff);
  if (const fs::path scratch = config::GetScratchDir(); ScratchInUse(scratch)) {
    std::ignore = pruner.PruneDirectory(scratch, options.dry_run, cutoff);
  }
  // "--all" adds nothing: the other shared directories hold unpacked
  // releases and linters whose file times come from their archives, so age
  // says nothing about their use; only tool markers record that.
  pruner.PruneToolDirectories(config::GetDownloadCacheDir(), options.dry_run,
                              cutoff);
}

}  // namespace

void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  base::CliCommand cache = root.add_subcommand("cache", "cache management");
  base::ApplyCliVisibility(cache, base::CliVisibility::kExtended);

  auto clean_options = std::make_shared<CleanOptions>();
  base::CliCommand clean = cache->add_subcommand(
      "clean", "remove files in the torvy cache directory");
  clean->add_flag("-a,--all", clean_options->all,
                  "also clean paths shared with other repositories");
  clean->add_flag("-n,--dry-run", clean_options->dry_run,
                  "don't perform any file operations");
  clean->callback([&context, &exit_code, clean_options] {
    Clean(context, *clean_options);
    exit_code = 0;
  });

  auto prune_options = std::make_shared<PruneOptions>();
  base::CliCommand prune = cache->add_subcommand(
      "prune",
      "remove files in the torvy cache directory that are no longer needed");
  prune->add_flag("-a,--all", prune_options->all,
                  "also prune paths shared with other repositories");
  prune->add_flag("-n,--dry-run", prune_options->dry_run,
                  "don't perform any file operations");
  // A flag holding text: only "--since=24h" sets it, so "--since 24h"
  // leaves 24h as an unexpected argument.
  prune->add_flag("--since", prune_options->since,
                  "prune all files older than this");
  prune->callback([&context, &exit_code, prune_options] {
    Prune(context, *prune_options);
    exit_code = 0;
  });

  cache->callback([&context, &exit_code, cache] {
    // CLI11 runs this after a subcommand's callback too.
    if (!cache->get_subcommands().empty()) return;
    PrintCachePath(context);
    exit_code = 0;
  });
}

}  // namespace torvy::cli::cache
