// The options a lint session is started with, as the lint service, the file
// monitor, the buffer formatter and the changed-files query fill them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/session_type.h"

namespace torvy::base {
class StatusReporter;
}  // namespace torvy::base

namespace torvy::cli::lint {

// Where check results are uploaded.
struct UploadOptions {
  std::string api_token;
  std::string series_name;
  // Overwrite results already uploaded for the commit.
  bool replace = false;
  std::optional<std::string> upload_id;
};

struct SessionOptions {
  // The revision to compare against; empty: detect it.
  std::string upstream;
  // Compare against nothing.
  bool skip_upstream = false;
  // Lint the git index instead of the working tree.
  bool index = false;
  // Another index file than the repository's; implies `index`.
  std::optional<std::string> index_file;
  // The directory to lint in; the repository root when absent.
  std::optional<base::AbsolutePath> root;
  // Lint this commit instead of the working tree.
  std::optional<std::string> commit_ref;
  // A stored upstream whose commit is the upstream.
  std::optional<std::string> htl_factories_path;
  // Where each run saves its results for a later run's upstream.
  std::optional<std::string> dump_factories_path;
  // Lint files the configuration or git ignores too.
  bool force = false;
  // Sample this many targets per linter; 0 lints everything.
  uint64_t sample_size = 0;
  QueryScope session_scope = QueryScope::kAll;
  // Handed to every execution context of the session's runs.
  bool write_reports = false;
  std::optional<UploadOptions> upload_options;
  // Time limit of the session's work in milliseconds; linter preparation
  // falls back to ten minutes without it.
  std::optional<int64_t> action_timeout;
  // Commands that do not cache their results, or that read the repository,
  // run too; the file monitor clears it, as it only fills the cache.
  bool lint_all_commands = true;
  // A background session of the file monitor; its lint actions say so.
  bool monitor = false;
  // Progress of the session; a new one when null.
  std::shared_ptr<base::StatusReporter> status_reporter;

  // What a lint context built for the session selects.
  SessionType session_type = SessionType::kUnspecified;
  std::optional<std::string> filter;
  bool formatters_only = false;

  // What a client of the lint service asked for besides.
  bool verbose = false;
  bool cache_enabled = false;
  // Lints the working tree: no index, index file or commit.
  bool working_tree = true;
  // Threads of the session's worker pool.
  uint32_t num_jobs = 1;
  // Offer fixes of issues the upstream already had.
  bool show_existing = false;
  // Sessions of one client share one worker pool.
  std::optional<std::string> client_id;
  // The client's environment for the linters' children; the program's own
  // when absent.
  std::optional<base::ProcessEnvironment> environment;
  // Paths the session ignores besides the configuration's.
  std::vector<std::string> path_ignores;
  // What identifies the request, for reusing the last run of the same one
  // (see RunMemos); none when its runs may not be reused.
  std::optional<std::string> memo_key;
};

}  // namespace torvy::cli::lint
