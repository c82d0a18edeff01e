// The linter-management subcommands of `check`: `enable` and `disable`
// (switch linters on and off through the daemon, which edits the
// configuration), `list` (every defined linter and the files it would
// check) and `query` (which linters would run on which files, as JSON).
// Each entry point returns the command's exit code; failures of the daemon
// or of the configuration leave as exceptions.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "torvy/cli/lint/client/client.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::lint {

namespace proto::v1 {
class DisableResponse;
class EnableResponse;
class LintConfig;
class QueryResponse;
}  // namespace proto::v1

// The arguments of `enable` and `disable`; each subcommand has its own.
struct EnableDisableOptions {
  // As typed: a name, or name@version for `enable`.
  std::vector<std::string> linters;
  bool bypass_validated = false;
};

int EnableLinters(context::AppContext& context,
                  const EnableDisableOptions& options,
                  const process::Options& daemon_options);
int DisableLinters(context::AppContext& context,
                   const EnableDisableOptions& options,
                   const process::Options& daemon_options);
// `options` are the check command's; with no paths every file counts.
int ListLinters(context::AppContext& context, ClientOptions& options,
                const process::Options& daemon_options);
int QueryLinters(context::AppContext& context, ClientOptions& options,
                 const process::Options& daemon_options);

// PrintEnableSummary()
//
// What the service reported enabling, updating and refusing; returns 1
// when a name was not a defined linter, else 0. A refused name a slip away
// from one of `known` is shown with it.
int PrintEnableSummary(std::FILE* out, int color,
                       const proto::v1::EnableResponse& response,
                       const std::vector<std::string>& known = {});
// PrintDisableSummary()
//
// As PrintEnableSummary(), for `disable`.
int PrintDisableSummary(std::FILE* out, int color,
                        const proto::v1::DisableResponse& response,
                        const std::vector<std::string>& known = {});

// Linter name to whether it is enabled: the configuration's definitions
// without the deprecated ones, the first of two with one name counting.
using LinterTable = std::map<std::string, bool>;
LinterTable BuildLinterTable(const proto::v1::LintConfig& lint);

// Linter name to (file type to number of files), as the service counts.
using FileCounts = Client::CheckListResult;

// The names printed as enabled and as applicable but not enabled, in
// name order.
struct LinterListNames {
  std::vector<std::string> enabled;
  std::vector<std::string> applicable;
};

// PrintLinterList()
//
// Prints every linter of `table`, marked enabled, applicable or neither,
// with its file counts, and the footer that says how to enable one.
LinterListNames PrintLinterList(std::FILE* out, int color,
                                const LinterTable& table,
                                const FileCounts& counts);

// QueryResultsJson()
//
// The answer of `query` as compact JSON: one object per file, in the
// service's order, with its "file" and its "linters" (null for none).
std::string QueryResultsJson(const proto::v1::QueryResponse& response);

}  // namespace torvy::cli::lint
