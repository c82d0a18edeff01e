/*
 * Times a check and turns its outcome into the properties of one usage event. RunTrackedCheck()
 * gives Run() an empty landing state to fill, then passes that state, the options, the elapsed
 * time and the exit code to ToPropertyMap() and sends the resulting map. An exception from Run()
 * passes straight through, so such a run sends no event, while a skipped run sends one with zero
 * counts. After a push of several refs the state is that of the first failing ref, or else the
 * last, so the counts cover one ref but the duration covers them all.
 */
#include "torvy/cli/lint/run/tracked_check.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "torvy/base/strings/strings.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/run/check_fmt_options.h"
#include "torvy/cli/lint/run/run.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::lint {
namespace {

std::string AutofixModeName(AutofixMode mode) {
  switch (mode) {
    case AutofixMode::kPromptUser:
      return "kPromptUser";
    case AutofixMode::kSkipAll:
      return "kSkipAll";
    case AutofixMode::kApplyAll:
      return "kApplyAll";
  }
  // Reached only by a value outside the enumerators above; the switch has no default.
  return "kPromptUser";
}

// The names are input for ToSnakeCase() in ToPropertyMap(), unlike the autofix names, which are
// sent as they stand.
std::string RunModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kUser:
      return "kUser";
    case RunMode::kCI:
      return "kCI";
    case RunMode::kAnalyze:
      return "kAnalyze";
  }
  return "kUser";
}

std::string TriggerName(Trigger trigger) {
  if (trigger == Trigger::kManual) return "manual";
  if (trigger == Trigger::kGitCommit) return "git-commit";
  // Any trigger other than the two tested above is reported as a push, so a new enumerator needs
  // its own line here.
  return "git-push";
}

}  // namespace

analytics::PropertyMap ToPropertyMap(context::AppContext& context,
                                     const ClientOptions& options,
                                     const LandingState& landing_state,
                                     int64_t duration_ms, int exit_code) {
  analytics::PropertyMap properties;
  properties["all"] = options.all;
  properties["autofix_mode"] = AutofixModeName(options.autofix_mode);
  properties["mode"] = base::ToSnakeCase(RunModeName(GetRunMode(options)));
  properties["trigger"] = TriggerName(options.trigger);
  properties["duration_ms"] = static_cast<double>(duration_ms);

  // Several actions can share a linter. The ordered set reports each name once and sorted: actions
  // of b, a and b give a, b.
  absl::btree_set<std::string> linters;
  for (const LintAction& action : landing_state.lint_actions) {
    linters.insert(action.linter);
  }
  properties["linters"] =
      std::vector<std::string>(linters.begin(), linters.end());
  // Only removes duplicates; the order of these names in the event is unspecified.
  absl::flat_hash_set<std::string> unsupported;
  for (const LandingState::Notice& notice : landing_state.notices) {
    if (notice.unsupported) unsupported.insert(notice.name);
  }
  properties["unsupported"] =
      std::vector<std::string>(unsupported.begin(), unsupported.end());
  properties["num_files"] =
      static_cast<double>(CountCheckedFiles(landing_state.lint_actions));
  properties["num_failures"] =
      static_cast<double>(landing_state.task_failures.size());
  properties["num_unformatted"] =
      static_cast<double>(landing_state.unformatted_files.size());
  // An existing issue counts as existing whatever its threshold flag, and any other issue below
  // the threshold counts in neither total. One existing issue, one new issue below the threshold
  // and one new issue above it give 1 existing and 1 blocking.
  double blocking = 0;
  double existing = 0;
  for (const LandingState::FileIssue& issue : landing_state.issues) {
    if (issue.issue_class == IssueClass::kExisting) {
      ++existing;
    } else if (!issue.below_threshold) {
      ++blocking;
    }
  }
  properties["num_blocking_issues"] = blocking;
  properties["num_existing_issues"] = existing;

  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.TryGetTorvyConfigPb();
  // Without a configuration the event is still sent, just without enabled_linters and the version
  // properties.
  if (!config) {
    CLI_LOG(err, "Failed to get torvy config");
  } else {
    std::vector<std::string> enabled;
    for (const auto& entry : config->lint().enabled()) {
      const base::NameAtVersion parsed = base::ParseNameAtVersion(entry.name());
      // Only linters with an action in this run get a version property, while the enabled list
      // takes every entry in configuration order. An entry parsed as name x, version 1.2 with the
      // exclamation flag gives linter_x = "1.2!".
      if (linters.contains(parsed.name)) {
        properties["linter_" + parsed.name] =
            fmt::format("{}{}", parsed.version, parsed.exclamation ? "!" : "");
      }
      enabled.push_back(parsed.name);
    }
    properties["enabled_linters"] = std::move(enabled);
  }
  properties["exit_code"] = static_cast<double>(exit_code);

  // The condition for CI runs is the one under which Run() shuts the daemon down; local and
  // analyze runs report no committer.
  if (!options.analyze && options.ci && context.paths) {
    try {
      source_control::GitSourceControl repository(
          context.paths->repo_root.string());
      properties["committer"] = repository.GetHeadCommit()->GetAuthor().second;
    } catch (const git::Exception&) {
      // A repository without a readable HEAD has no committer to report.
    }
  }
  return properties;
}

int RunTrackedCheck(context::AppContext& context, ClientOptions& options,
                    std::shared_ptr<grpc::Channel> channel) {
  // A steady clock, so a change of the system time during the run cannot distort the duration.
  const auto start = std::chrono::steady_clock::now();
  LandingState landing_state;
  const int exit_code =
      Run(context, options, std::move(channel), landing_state);
  // Integer division drops the fraction: 1,999,999 ns is reported as 1 ms.
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start)
          .count() /
      1'000'000;
  const analytics::PropertyMap properties =
      ToPropertyMap(context, options, landing_state, duration_ms, exit_code);
  telemetry::TrackEvent(context, options.format_only ? "fmt" : "check",
                        properties);
  return exit_code;
}

}  // namespace torvy::cli::lint
