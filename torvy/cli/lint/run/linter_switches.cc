// `check enable` and `check disable`: the daemon's lint service edits the
// configuration; the client only sends the names and prints what it heard.
#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lint/run/check_subcommands.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

constexpr fmt::text_style kSwitchesGrey =
    fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kSwitchesRed = fmt::fg(fmt::terminal_color::red);
constexpr fmt::text_style kSwitchesBold = fmt::emphasis::bold;

// Zero takes the plural too: 1 gives "linter was", while 0 and 2 give "linters were".
const char* SwitchesNoun(int count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// Both subcommands load the configuration first, so a broken one is
// reported before the daemon is asked, and refuse JSON output, which they
// have none of. False when the command must stop with exit code 1.
bool SwitchesMayRun(context::AppContext& context) {
  // This comes before the JSON test, so a broken configuration is reported even when the output
  // type would be refused as well.
  static_cast<void>(context.GetTorvyContext());
  if (context.options.output != context::OutputType::kJson) return true;
  base::PrintError(context.out.stream(), context.color,
                   "--output=json is not valid for this subcommand");
  return false;
}

// The names a refused one may be a slip of; asked for only when a name was
// refused.
std::vector<std::string> DefinedLinterNames(
    context::AppContext& context,
    const google::protobuf::RepeatedPtrField<std::string>& refused) {
  std::vector<std::string> names;
  // The usual case, with no name refused, returns without reading the configuration again.
  if (refused.empty()) return names;
  // If no configuration can be had, the list stays empty and the errors are printed without
  // suggestions.
  if (const auto config = context.TryGetTorvyConfigPb()) {
    for (const auto& definition : config->lint().definitions()) {
      names.push_back(definition.name());
    }
  }
  return names;
}

// Sends one request on a session that only carries it; the session ends
// before the caller prints anything.
template <typename Request, typename Response, typename Call>
Response SwitchesSend(context::AppContext& context,
                      const process::Options& daemon_options,
                      const Request& request, Call call) {
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  Response response;
  {
    // The inner scope ends the client before the response is returned. The response is declared
    // outside it so that it outlives the session, and the channel's connection outlives both the
    // client and the call.
    Client client(daemon.channel, ClientOptions(), Client::SilentConsumers());
    const std::unique_ptr<grpc::ClientContext> call_context =
        client.MakeContext();
    // The callable picks the stub method, which lets enabling and disabling share this code. A
    // failed status throws, so callers see a response only from a call that succeeded.
    base::ExpectOkOrThrow(
        call(GetStub(client), call_context.get(), request, &response),
        /*cancelled_on_purpose=*/false);
  }
  return response;
}

// The closing error part shared by both summaries; returns the exit code.
int PrintUndefined(std::FILE* out, int color, bool after_other_parts,
                   const google::protobuf::RepeatedPtrField<std::string>& names,
                   const char* action, const std::vector<std::string>& known) {
  // Refused names are the only thing that makes a summary return 1; without them nothing is
  // printed.
  if (names.empty()) return 0;
  // The blank line separates the errors from earlier parts and is left out when the errors are all
  // there is to print.
  if (after_other_parts) fmt::print(out, "\n");
  base::PrintStyled(color, out, base::kErrorStyle, "{} {} {} linters:\n",
                    names.size(), SwitchesNoun(names.size(), "error", "errors"),
                    action);
  for (const std::string& name : names) {
    // With no near name the suffix is empty. With one, the line reads like "pyhton is not a
    // defined linter; did you mean python?".
    const std::optional<std::string> near = base::NearestName(name, known);
    base::PrintStyled(color, out, kSwitchesRed,
                      "  {} is not a defined linter{}\n", name,
                      near ? fmt::format("; did you mean {}?", *near) : "");
  }
  return 1;
}

}  // namespace

// Prints the parts of an enable response in a fixed order: linters switched on, linters updated,
// tools, warnings, then refused names. Parts without entries are skipped together with their
// headings, and the exit code depends on the refused names alone.
int PrintEnableSummary(std::FILE* out, int color,
                       const pb::EnableResponse& response,
                       const std::vector<std::string>& known) {
  const auto& enabled = response.enabled_linter();
  const auto& already = response.error().already_enabled_linter();
  // Names that were already enabled arrive in the error message but count as success here. Two new
  // ones and one old one give "3 linters were enabled:", with the old one marked in its own row.
  const int switched = enabled.size() + already.size();
  if (switched > 0) {
    base::PrintStyled(color, out, kSwitchesBold, "{} {} enabled:\n", switched,
                      SwitchesNoun(switched, "linter was", "linters were"));
    for (const pb::EnabledLinter& linter : enabled) {
      fmt::print(out, "  {}", linter.name());
      // Version and configuration path are optional fields, so their presence is tested; a linter
      // lacking both is printed as a bare name.
      if (linter.has_version()) {
        base::PrintStyled(color, out, base::kSuccessStyle, " {}",
                          linter.version());
      }
      if (linter.has_config_path()) {
        base::PrintStyled(color, out, kSwitchesGrey, " (created {})",
                          linter.config_path());
      }
      fmt::print(out, "\n");
    }
    for (const std::string& name : already) {
      fmt::print(out, "  {}", name);
      base::PrintStyled(color, out, kSwitchesGrey, " (already enabled)\n");
    }
  }
  const auto& updated = response.updated_linter();
  if (!updated.empty()) {
    base::PrintStyled(
        color, out, kSwitchesBold, "{} {} updated:\n", updated.size(),
        SwitchesNoun(updated.size(), "linter was", "linters were"));
    for (const pb::UpdatedLinter& linter : updated) {
      fmt::print(out, "  {}", linter.name());
      // Without an old version just the new one is shown: "name 1.2" rather than "name 1.0 → 1.2".
      if (!linter.old_version().empty()) {
        base::PrintStyled(color, out, kSwitchesGrey, " {} →",
                          linter.old_version());
      }
      base::PrintStyled(color, out, base::kSuccessStyle, " {}",
                        linter.new_version());
      fmt::print(out, "\n");
    }
  }
  const auto& tools = response.enabled_tool();
  if (!tools.empty()) {
    base::PrintStyled(color, out, kSwitchesBold, "{} {} enabled:\n",
                      tools.size(),
                      SwitchesNoun(tools.size(), "tool was", "tools were"));
    for (const pb::EnabledTool& tool : tools) {
      fmt::print(out, "  {}", tool.name());
      base::PrintStyled(color, out, base::kSuccessStyle, " {}", tool.version());
      fmt::print(out, "\n");
    }
  }
  // Enabled as asked; the user learns now what would fail every run.
  bool warned = false;
  // A second pass over the same linters keeps the warnings below all the lists instead of between
  // their rows. The flag puts one blank line before the first warning and none between the others.
  for (const pb::EnabledLinter& linter : enabled) {
    if (!linter.has_not_runnable()) continue;
    if (!warned) fmt::print(out, "\n");
    warned = true;
    // The text is passed as an argument, not as the format, so braces inside it are printed as
    // they are.
    base::PrintWarning(out, color, "{}", linter.not_runnable());
  }
  // Warnings need no term of their own in this condition: they come from newly enabled linters, so
  // switched is already above zero when one was printed.
  return PrintUndefined(out, color,
                        switched > 0 || !updated.empty() || !tools.empty(),
                        response.error().undefined_linter(), "enabling", known);
}

// The counterpart of PrintEnableSummary() for a response that has names only, without versions,
// tools or warnings. Here too the exit code is 1 just when a name was refused.
int PrintDisableSummary(std::FILE* out, int color,
                        const pb::DisableResponse& response,
                        const std::vector<std::string>& known) {
  const auto& disabled = response.disabled_linter();
  const auto& already = response.error().already_disabled_linter();
  // Already disabled names count as success: one disabled now and one earlier give "2 linters were
  // disabled:".
  const int switched = disabled.size() + already.size();
  if (switched > 0) {
    base::PrintStyled(color, out, kSwitchesBold, "{} {} disabled:\n", switched,
                      SwitchesNoun(switched, "linter was", "linters were"));
    for (const std::string& name : disabled) {
      fmt::print(out, "  {}\n", name);
    }
    for (const std::string& name : already) {
      fmt::print(out, "  {}", name);
      base::PrintStyled(color, out, kSwitchesGrey, " (already disabled)\n");
    }
  }
  return PrintUndefined(out, color, switched > 0,
                        response.error().undefined_linter(), "disabling",
                        known);
}

// Sends the names in one request and turns the answer into a summary and an exit code. Some names
// may be enabled while others are refused; the summary then shows both and the result is 1.
int EnableLinters(context::AppContext& context,
                  const EnableDisableOptions& options,
                  const process::Options& daemon_options) {
  if (!SwitchesMayRun(context)) return 1;
  pb::EnableRequest request;
  for (const std::string& linter : options.linters) request.add_linter(linter);
  request.set_bypass_validated(options.bypass_validated);
  // The response type appears only as the return type of the template, where it cannot be deduced,
  // so the types are spelled out.
  const pb::EnableResponse response =
      SwitchesSend<pb::EnableRequest, pb::EnableResponse>(
          context, daemon_options, request,
          [](pb::LintService::StubInterface& stub, grpc::ClientContext* call,
             const pb::EnableRequest& sent, pb::EnableResponse* answer) {
            return stub.Enable(call, sent, answer);
          });
  // Notices are printed ahead of the summary through NoticeStream() and have no effect on the exit
  // code.
  for (const std::string& notice : response.notices()) {
    base::PrintWarning(context.NoticeStream(), context.color, "{}", notice);
  }
  const auto& refused = response.error().undefined_linter();
  // The known names are gathered after the call has returned, and just for the suggestions; the
  // daemon has already decided which names are refused.
  return PrintEnableSummary(context.out.stream(), context.color, response,
                            DefinedLinterNames(context, refused));
}

// Follows the same steps as EnableLinters(), but its request has no validation switch and its
// response no notices to print. Refused names again give 1 even if others were disabled.
int DisableLinters(context::AppContext& context,
                   const EnableDisableOptions& options,
                   const process::Options& daemon_options) {
  if (!SwitchesMayRun(context)) return 1;
  pb::DisableRequest request;
  for (const std::string& linter : options.linters) request.add_linter(linter);
  const pb::DisableResponse response =
      SwitchesSend<pb::DisableRequest, pb::DisableResponse>(
          context, daemon_options, request,
          [](pb::LintService::StubInterface& stub, grpc::ClientContext* call,
             const pb::DisableRequest& sent, pb::DisableResponse* answer) {
            return stub.Disable(call, sent, answer);
          });
  const auto& refused = response.error().undefined_linter();
  return PrintDisableSummary(context.out.stream(), context.color, response,
                             DefinedLinterNames(context, refused));
}

}  // namespace torvy::cli::lint
