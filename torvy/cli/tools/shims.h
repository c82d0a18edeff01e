// Shim scripts: the small /bin/sh programs in a repository's tools
// directory that export a tool's environment, install the tool on first use
// and run its target. Every value they hold is single-quoted, so a value
// with quotes, "$()" or backquotes runs nothing; only "${NAME}" references
// to inherited variables stay live.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "torvy/base/process/process_environment.h"

namespace torvy::cli::tools {

// `text` in single quotes, a quote written as '\''.
std::string ShellQuote(std::string_view text);

// ShellValue()
//
// `value` as one shell word: "${NAME}" references stay references (in
// double quotes), everything else is quoted literally.
std::string ShellValue(std::string_view value);

// ShimScript()
//
// A shim that runs `torvy tools install` for `tool_name` while
// `marker_path` is missing, exports `env` and execs `target` with its
// arguments.
std::string ShimScript(std::string_view tool_name,
                       const std::filesystem::path& marker_path,
                       const base::ProcessEnvironment& env,
                       std::string_view target);

// A shim that says the installation failed, names `report` and exits 1.
std::string ErrorShimScript(std::string_view tool_name,
                            const std::filesystem::path& report);

// RenameShim()
//
// Makes `from` 0755 and renames it over `to`. A failed rename is logged at
// error level and reported as "RenameShim failed"; `from` is removed and
// std::filesystem::filesystem_error thrown. `kind` ("tool" or "error") only
// enters the message.
void RenameShim(const std::filesystem::path& from,
                const std::filesystem::path& to, std::string_view kind);

}  // namespace torvy::cli::tools
