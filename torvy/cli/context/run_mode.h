// The kind of process a run is: the command-line client, the per-repository
// daemon or the language-server proxy. It picks the run's log file.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvy::cli::context {

enum class RunMode : std::int32_t {
  kClient = 0,
  kDaemon = 1,
  kLspProxy = 2,
  kUnknown = 3,
};

// RunModeName()
//
// The enumerator's name ("kClient", ...), as analytics report it; empty for
// a value outside the enumeration.
std::string_view RunModeName(RunMode mode);

// LogFileName()
//
// "cli.log", "daemon.log", "lsp_proxy.log" or "unknown.log"; empty for a
// value outside the enumeration.
std::string_view LogFileName(RunMode mode);

}  // namespace torvy::cli::context
