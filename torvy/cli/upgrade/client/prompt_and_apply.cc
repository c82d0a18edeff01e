/*
 * Carries out one upgrade exchange: query what is available, settle whether new linters and tools
 * get enabled, have the daemon apply the choice, and merge the outcome into the caller's result.
 * Messages are turned into UpgradeState to be inspected and trimmed, and the trimmed state is
 * turned back into an UpgradeSet for the request. Errors found in the discovery, in the apply step
 * or in the merged result leave as UpgradeErrorsException with text ready to print. Nothing is
 * merged into the caller's result until the daemon has confirmed the file update.
 */
#include "torvy/cli/upgrade/client/prompt_and_apply.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/console/console.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/upgrade/client/client.h"
#include "torvy/cli/upgrade/upgrade_state.h"
#include "torvy/cli/upgrade/upgrade_summary.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

constexpr fmt::text_style kHint = fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kHeader =
    fmt::fg(fmt::terminal_color::bright_white) | fmt::emphasis::bold;
constexpr fmt::text_style kVersion = fmt::fg(fmt::terminal_color::bright_green);
constexpr fmt::text_style kCommand = fmt::fg(fmt::terminal_color::bright_cyan);

std::string_view Noun(size_t count, std::string_view one,
                      std::string_view many) {
  // Zero takes the plural, as in "0 tools".
  return count == 1 ? one : many;
}

// "  name latest", the latest version styled, or the name alone.
std::string ComponentLine(int color, const std::string& key,
                          const UpgradeState::UpgradeEntry& entry) {
  const std::string& name = entry.display_name ? *entry.display_name : key;
  if (!entry.latest) return fmt::format("  {}", name);
  return fmt::format("  {} {}", name,
                     base::FormatStyled(color, kVersion, "{}", *entry.latest));
}

// Lists the new linters and tools and asks whether to enable them.
bool AskAboutNewComponents(context::AppContext& context,
                           const UpgradeState& state) {
  std::FILE* out = context.out.stream();
  const int color = context.color;
  const size_t linters = state.check_enables.size();
  PrintNewComponentsHeader(color, out, kHeader, linters,
                           Noun(linters, "linter", "linters"));
  for (const auto& [name, entry] : state.check_enables) {
    // PrintFileTypeCounts() writes to a stream while the rest of the listing goes to a FILE, so
    // the line is put together here first.
    std::ostringstream line;
    line << ComponentLine(color, name, entry.linter);
    PrintFileTypeCounts(color, line, entry.file_type_counts);
    line << "\n";
    std::fputs(line.str().c_str(), out);
  }
  std::fputs("\n", out);

  // With one linter and two tools the finished question reads "Would you like to enable 1 new
  // linter and 2 new tools".
  std::string question =
      fmt::format("Would you like to enable {} new {}", linters,
                  Noun(linters, "linter", "linters"));
  if (const size_t tools = state.tool_enables.size(); tools > 0) {
    PrintNewComponentsHeader(color, out, kHeader, tools,
                             Noun(tools, "tool", "tools"));
    for (const auto& [name, entry] : state.tool_enables) {
      std::fputs((ComponentLine(color, name, entry.tool) + "\n").c_str(), out);
    }
    std::fputs("\n", out);
    question +=
        fmt::format(" and {} new {}", tools, Noun(tools, "tool", "tools"));
  }
  // The prompt writes through a duplicate of the output, so text still buffered in this stream
  // could otherwise appear after the question.
  std::fflush(out);

  // Starts as no, so nothing is enabled unless Confirm() sets it.
  bool answer = false;
  base::Tty(base::File::Duplicate(context.in, "r"),
            base::File::Duplicate(context.out, "w"))
      .Confirm(question, answer);
  return answer;
}

}  // namespace

bool HoldsUpgradeErrors(const UpgradeState& state) {
  return !state.plugin_errors.empty() || !state.check_errors.empty() ||
         !state.runtime_errors.empty() || !state.tool_errors.empty() ||
         state.cli_error.has_value();
}

NewComponentsAnswer DecideNewComponents(const ClientUpgradeOptions& options,
                                        bool interactive) {
  // The order of the checks decides conflicts: yes_to_all wins over no_to_all, and naming a linter
  // counts as consent, so linters {"eslint"} together with no_to_all still gives kEnable.
  if (options.yes_to_all || !options.linters.empty()) {
    return NewComponentsAnswer::kEnable;
  }
  if (options.no_to_all) return NewComponentsAnswer::kSkip;
  // Without a terminal nobody can answer, so the new components are skipped rather than enabled.
  return interactive ? NewComponentsAnswer::kAsk : NewComponentsAnswer::kSkip;
}

void PromptAndApplyUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const std::shared_ptr<const process::Options>& daemon_options,
    pb::UpgradeResult& result, std::string_view title) {
  std::FILE* out = context.out.stream();
  try {
    // Loads the configuration only to find out whether it can be loaded. A broken one is reported
    // before the daemon is queried, and the original exception goes on after the hint.
    std::ignore = context.GetTorvyConfigPb();
  } catch (...) {
    base::PrintStyled(context.color, out, kHint,
                      "Encountered errors applying upgrades. Please check "
                      "your config and try again.\n");
    throw;
  }

  const pb::UpgradeResult discovered =
      QueryAvailableUpgrades(context, options, *daemon_options, title);
  UpgradeState requested;
  requested.FromUpgradeResult(discovered);
  // Errors in the discovery end the exchange before anything is asked or applied.
  if (HoldsUpgradeErrors(requested)) {
    throw UpgradeErrorsException(
        FormatUpgradeErrors(context.color, requested, /*applying=*/false));
  }

  // Tools found without a new linter are enabled without asking.
  if (!requested.check_enables.empty()) {
    // Both ends must be terminals. With the output piped into another program this is false, and
    // new linters are skipped unless the options already decide.
    const bool interactive = ::isatty(::fileno(context.in.stream())) != 0 &&
                             ::isatty(::fileno(out)) != 0;
    bool enable = false;
    switch (DecideNewComponents(*options, interactive)) {
      case NewComponentsAnswer::kEnable:
        enable = true;
        break;
      case NewComponentsAnswer::kSkip:
        break;
      case NewComponentsAnswer::kAsk:
        enable = AskAboutNewComponents(context, requested);
        // The hint is printed only after a refused question, not when the options or a missing
        // terminal led to the skip.
        if (!enable) {
          base::PrintStyled(context.color, out, kHint, "Run ");
          base::PrintStyled(context.color, out, kCommand,
                            "torvy check disable <linter>");
          base::PrintStyled(context.color, out, kHint, " to not ask again\n");
        }
        break;
    }
    if (!enable) {
      // The answer covers both lists: after a no to one linter and two tools, none of the three is
      // enabled. Other upgrades in `requested` stay and are still applied.
      requested.check_enables.clear();
      requested.tool_enables.clear();
    }
  }

  // Must outlive the apply call, which goes through a stub on this connection's channel.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, *daemon_options);
  const std::unique_ptr<pb::UpgradeService::Stub> stub =
      pb::UpgradeService::NewStub(daemon.channel);
  pb::UpgradeSet chosen;
  requested.ToUpgradeSet(chosen);
  // Stays unset when no file was named; the error text further down then names .torvy/torvy.yaml.
  std::optional<std::string> apply_to;
  if (options->apply_to) apply_to = options->apply_to->string();
  const pb::ApplySpecifiedUpgradesResponse response =
      ApplySpecifiedUpgradesViaDaemon(*stub, chosen, options->bleeding_edge,
                                      apply_to);
  UpgradeState applied;
  applied.FromUpgradeResult(response.result());

  // Without this flag the exchange counts as failed whatever else the response holds, and the
  // response is not merged. `applied` serves only to show, next to the request, what came back.
  if (!response.updated_torvy_yaml()) {
    const std::string detail = fmt::format(
        "Applying upgrade changes failed when trying to apply: "
        "{}\ngot: {}",
        FormatUpgradeState(requested), FormatUpgradeState(applied));
    const std::optional<std::string> event = sentry::TryReportMessage(
        detail, "UpgradeClient could not apply changes during upgrade",
        {{sentry::SentryTag::kCallsite, "upgrade"}}, {});
    // Reporting may yield no event; the reference is then empty and the message ends right after
    // the address.
    const std::string reference =
        event ? fmt::format(" (reference id: {})", *event) : std::string();
    throw UpgradeErrorsException(fmt::format(
        "Something went wrong while updating {} - please try again or reach "
        "out at {}{}",
        apply_to.value_or(".torvy/torvy.yaml"), kCommunityChatAddress,
        reference));
  }

  // Merging appends repeated fields, so a caller that passes the same `result` to several
  // exchanges collects the upgrades of all of them.
  result.MergeFrom(response.result());
  // Only the discovery knows which look-ups failed; the summary says so.
  *result.mutable_errors()->mutable_plugin_lookup_failures() =
      discovered.errors().plugin_lookup_failures();
  UpgradeState merged;
  // Converts a copy, as the caller goes on using `result`.
  merged.FromUpgradeResult(pb::UpgradeResult(result));
  // Checks the merged result, so errors still held from an earlier exchange count too. When this
  // throws, the caller's `result` already contains the response.
  if (HoldsUpgradeErrors(merged)) {
    throw UpgradeErrorsException(
        FormatUpgradeErrors(context.color, merged, /*applying=*/true));
  }
}

}  // namespace torvy::cli
