/*
 * Turns query-keyed results into string-keyed ones, then fills the comparison's options from the
 * session's lint context and hands both sides to ComputeHoldTheLine. Whether the session has an
 * upstream decides which root the upstream results belong to and whether the two sides are
 * compared at all.
 */
#include "torvy/cli/lint/landing/hold_the_line_result.h"

#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/hold_the_line.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {

HtlResults ToHtlResults(const QueryResults& results) {
  HtlResults out;
  out.reserve(results.size());
  for (const auto& [query, result] : results) {
    // The key below reads the linter's name and command, so a query without one has to stop here.
    PRECONDITION(query.linter != nullptr);
    HtlResultKey key{query.linter->definition().name,
                     query.linter->command_name(), query.KeyText(),
                     query.path.string()};
    out.try_emplace(std::move(key), result);
  }
  return out;
}

HoldTheLineResult HoldTheLine(
    const SessionContext& session, const HtlResults& current,
    const HtlResults& upstream, HoldTheLineMode mode,
    const absl::flat_hash_set<std::string>* excluded_input_paths) {
  const std::shared_ptr<LintContext>& context = session.GetLintContext();
  // The options hold plain pointers, so this empty default has to live until ComputeHoldTheLine
  // returns.
  const absl::flat_hash_set<std::string> no_paths;
  HoldTheLineOptions options;
  options.thresholds = &context->thresholds();
  options.hold_the_line_linters = &context->hold_the_line_linters();
  options.mode = mode;
  options.excluded_input_paths = &no_paths;
  HoldTheLineResult result;
  if (session.upstream_info_) {
    CLI_LOG(debug, "hold-the-line[1]: upstream_info has_value");
    options.compare_to_upstream = true;
    if (session.options_.htl_factories_path && excluded_input_paths) {
      options.excluded_input_paths = excluded_input_paths;
    }
    ComputeHoldTheLine(result, session.upstream_info_->shadow_root, upstream,
                       session.root_, current, options);
  } else {
    CLI_LOG(debug, "hold-the-line[2]: normal --all");
    options.compare_to_upstream = false;
    // With no upstream, both sides get the session's own root; `upstream` is still passed on, with
    // comparing switched off.
    ComputeHoldTheLine(result, session.root_, upstream, session.root_, current,
                       options);
  }
  return result;
}

}  // namespace torvy::cli::lint
