// Tool definitions turned into installable tool objects: a download tool, a
// package tool bound to the runtime that installs its packages, or a
// runtime's own tool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "torvy/cli/context/runtime_creation.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::context {

// The runtime of a type; null when the context has none.
using RuntimeLookup = std::function<std::shared_ptr<const runtimes::Runtime>(
    runtimes::RuntimeType type)>;

// MakeTool()
//
// The tool of the kind that `settings.source` names, with the repository
// tools directory `tools_dir`, the download cache `download_cache_dir` and
// no Git Bash runtime. Throws what the tool's constructor throws: the
// contract failure for a download name without a definition, and
// UserException for an enabled package tool whose runtime is disabled or
// missing, or a name or version that cannot be a path component.
std::unique_ptr<tools::Tool> MakeTool(
    tools::ToolSettings settings, const std::filesystem::path& tools_dir,
    const std::filesystem::path& download_cache_dir,
    const DownloadLookup& downloads, const RuntimeLookup& runtimes);

}  // namespace torvy::cli::context
