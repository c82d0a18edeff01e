/*
 * Picks the tool class from the alternative that `settings.source` holds: a string gives a
 * DownloadTool, RuntimeProps a RuntimeTool, and what is left is taken as PackageProps.
 */
#include "torvy/cli/context/tool_objects.h"

#include <variant>

namespace torvy::cli::context {

std::unique_ptr<tools::Tool> MakeTool(
    tools::ToolSettings settings, const std::filesystem::path& tools_dir,
    const std::filesystem::path& download_cache_dir,
    const DownloadLookup& downloads, const RuntimeLookup& runtimes) {
  if (const auto* download = std::get_if<std::string>(&settings.source)) {
    // Looked up before the move below: `download` points into `settings.source` and must not be
    // read once `settings` is given away.
    const base::Download* config = downloads(*download);
    return std::make_unique<tools::DownloadTool>(
        std::move(settings), tools_dir, download_cache_dir, nullptr, config);
  }
  if (const auto* runtime =
          std::get_if<tools::RuntimeProps>(&settings.source)) {
    auto found = runtimes(runtime->runtime);
    return std::make_unique<tools::RuntimeTool>(std::move(settings), tools_dir,
                                                download_cache_dir, nullptr,
                                                std::move(found));
  }
  // std::get throws std::bad_variant_access for another alternative, so a new kind of source needs
  // its own branch above.
  auto found = runtimes(std::get<tools::PackageProps>(settings.source).runtime);
  return std::make_unique<tools::PackageTool>(std::move(settings), tools_dir,
                                              download_cache_dir, nullptr,
                                              std::move(found));
}

}  // namespace torvy::cli::context
