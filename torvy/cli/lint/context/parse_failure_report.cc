/*
 * Builds the report from four sources: the linter gives its name, version and runtime, the
 * execution its session, the action its trigger, and the record the details of the run. Tags for a
 * runtime or session that does not exist are left out, not filled with a placeholder.
 */
#include "torvy/cli/lint/context/parse_failure_report.h"

#include <fmt/format.h>

#include <string_view>

#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {
namespace {

// A session type without a case here is reported as "unspecified", so a new one needs its own case
// to be told apart.
std::string_view SessionTypeName(SessionType type) {
  switch (type) {
    case SessionType::kCli:
      return "cli";
    case SessionType::kCi:
      return "ci";
    case SessionType::kMonitor:
      return "monitor";
    case SessionType::kLsp:
      return "lsp";
    default:
      return "unspecified";
  }
}

}  // namespace

ParseFailureReport MakeParseFailureReport(const Linter& linter,
                                          const ExecutionContext& execution,
                                          const LintAction& action,
                                          const ActionResult& record) {
  const LinterDefinition& def = linter.definition();
  ParseFailureReport report;
  sentry::SentryTags& tags = report.tags;
  const bool enabled = def.enabled && linter.command().enabled;
  tags[sentry::SentryTag::kLinter] =
      fmt::format("{}@{}", def.name, enabled ? def.version : "is-disabled");
  if (const runtimes::Runtime* runtime = linter.runtime()) {
    // A system runtime is marked by SYSTEM and its detected version; if that is unknown, the tag
    // ends at the equals sign.
    tags[sentry::SentryTag::kRuntime] =
        runtime->use_system_version()
            ? fmt::format("{}@SYSTEM={}", runtime->name(),
                          runtime->system_version().value_or(""))
            : fmt::format("{}@{}", runtime->name(), runtime->GetVersion());
  }
  if (execution.session_ != nullptr) {
    tags[sentry::SentryTag::kSessionType] =
        SessionTypeName(execution.session_->options_.session_type);
  }
  // Every origin other than the monitor counts as "on_demand".
  tags[sentry::SentryTag::kTrigger] =
      action.origin == ActionOrigin::kMonitor ? "monitor" : "on_demand";
  tags[sentry::SentryTag::kUpstream] = action.upstream ? "true" : "false";
  // DebugString names environment variables without their values.
  record.linter.DebugString(report.contexts[sentry::SentryContext::kReport]);
  return report;
}

}  // namespace torvy::cli::lint
