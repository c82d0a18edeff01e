// What error tracking receives when a linter's output cannot be parsed.
#pragma once

#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::lint {

class ExecutionContext;
class Linter;
struct ActionResult;
struct LintAction;

struct ParseFailureReport {
  sentry::SentryTags tags;
  // The tool run's details; environment variables by name only.
  sentry::SentryContexts contexts;
};

// MakeParseFailureReport()
//
// Tags "linter" ("{name}@{version}", "is-disabled" for a disabled linter or
// command), "runtime" (with one), "session_type", "trigger" and "upstream",
// and the tool run's details as the report context.
ParseFailureReport MakeParseFailureReport(const Linter& linter,
                                          const ExecutionContext& execution,
                                          const LintAction& action,
                                          const ActionResult& record);

}  // namespace torvy::cli::lint
