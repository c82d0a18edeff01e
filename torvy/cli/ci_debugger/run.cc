// `breakpoint`: wraps a CI step, asking the backend before and after the
// step's command whether a breakpoint rule fires; and the in-session
// commands `retry`, `getexit`, `continue`, `setexit` and `download`.
#include <absl/strings/str_join.h>
#include <grpcpp/client_context.h>

#include <regex>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/ci_debugger/ci_debugger_pty_client.h"
#include "torvy/cli/ci_debugger/ci_debugger_server.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/services/proto/ci_debugger/v1/service.pb.h"

namespace torvy::cli::ci_debugger {
namespace {

namespace cd = ::torvy::services::ci_debugger::proto::v1;

struct BreakpointOptions {
  std::optional<std::string> id;
  std::optional<std::string> session_id;
  std::vector<std::string> command;
  std::optional<int32_t> exit_code;
  std::optional<std::string> download_target;
  std::optional<std::string> org;
};

std::string GetConfiguredOrg(context::AppContext& context) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.TryGetTorvyConfigPb();
  return config ? config->api().org() : "";
}

std::string Organization(context::AppContext& context,
                         const BreakpointOptions& options) {
  return options.org ? *options.org : GetConfiguredOrg(context);
}

int RunBreakpoint(context::AppContext& context,
                  const BreakpointOptions& options) {
  std::FILE* out = context.out.stream();
  const int color = context.color;
  if (options.command.empty()) {
    base::PrintError(out, color,
                     "breakpoint is missing the wrapped command to run\n");
    base::PrintMessage(out,
                       "usage:\n  torvy breakpoint [flags] [command to run]\n");
    return 1;
  }
  const std::string name = options.id.value_or("");
  const std::string org = Organization(context, options);
  const base::CiInfo ci = base::DetectCiProvider(base::GetEnv);
  CiMetadata metadata =
      CollectCiMetadata(ci.provider, base::GetEnv, out, color);
  CiDebuggerServer server(context, options.command, name, org,
                          std::move(metadata));

  // Every problem is named before giving up, and the step still runs.
  const bool id_missing = name.empty();
  if (id_missing) {
    base::PrintWarning(out, 1,
                       "Breakpoint Id (--id) was not specified. No "
                       "breakpoints will trigger until set.");
  }
  const bool org_missing = org.empty();
  if (org_missing) {
    base::PrintWarning(out, 1,
                       "Organization (--org) was not specified. No "
                       "breakpoints will trigger until set.");
  }
  const char* token = std::getenv("TORVY_TOKEN");
  if (token == nullptr) {
    base::PrintWarning(
        out, 1,
        "Please populate the TORVY_TOKEN environment variable with a CI "
        "Debugger API token token. See {} for more information.",
        CiDebuggerDocsUrl());
    return ContinueWithoutBreakpoints(server, out, color);
  }
  static const std::regex kToken("[0-9a-f]{40}");
  if (!std::regex_match(token, kToken)) {
    base::PrintWarning(out, 1,
                       "Provided Torvy API Token (env:TORVY_TOKEN) is not in "
                       "the right form. Was it copied correctly?");
    return ContinueWithoutBreakpoints(server, out, color);
  }
  if (id_missing || org_missing) {
    return ContinueWithoutBreakpoints(server, out, color);
  }
  // The token goes only to an API address the user chose.
  if (!context.MaySendUserTokens()) {
    base::PrintWarning(out, 1,
                       "TORVY_TOKEN is not sent to {}: that API address comes "
                       "from the repository's configuration; set "
                       "TORVY_API_ADDRESS to trust it.",
                       context.GetApiAddress());
    return ContinueWithoutBreakpoints(server, out, color);
  }

  server.metadata().key_values["command"].set_string_value(
      absl::StrJoin(options.command, " "));

  cd::GetBreakpointRequest request;
  request.mutable_alt_id()->set_name(name);
  request.mutable_alt_id()->set_org_slug(org);
  cd::GetBreakpointResponse response;
  grpc::ClientContext client_context;
  clients::BoundBackendCall(client_context);
  clients::AddApiTokenMetadata(context, client_context, server.api_token());
  const grpc::Status status = server.edge_client().GetStub()->GetBreakpoint(
      &client_context, request, &response);
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
    base::PrintWarning(out, 1, "Breakpoint '{}' does not exists for this repo.",
                       name);
    return ContinueWithoutBreakpoints(server, out, color);
  }
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    base::PrintWarning(out, 1,
                       "Provided Torvy API Token is not valid for specified "
                       "org.");
    return ContinueWithoutBreakpoints(server, out, color);
  }
  if (clients::PrintRpcError(status)) {
    return ContinueWithoutBreakpoints(server, out, color);
  }
  if (!response.breakpoint().is_enabled()) {
    base::PrintWarning(out, 1, "Breakpoint '{}' is inactive.", name);
    return ContinueWithoutBreakpoints(server, out, color);
  }
  server.breakpoint_id() = response.breakpoint().id();

  // A rule that fires pauses the step in a debugging session until the
  // session ends.
  auto check = [&](cd::BreakpointTrigger trigger, const char* when) {
    const std::optional<torvy::proto::v1::UUID> rule =
        server.EvaluateRule(server.breakpoint_id(), trigger);
    if (!rule) {
      CLI_LOG(debug, "Breakpoint '{}' did not trigger {}.", name, when);
      return;
    }
    std::fflush(out);
    server.StartDebuggingSession(server.breakpoint_id(), server.organization(),
                                 *rule);
  };
  check(cd::BREAKPOINT_TRIGGER_ON_ENTER, "on_enter");
  std::fflush(out);
  const absl::StatusOr<int> ran = server.RunCommandSync();
  if (!ran.ok()) {
    base::PrintError(out, color, "{}", std::string(ran.status().message()));
    return 1;
  }
  check(cd::BREAKPOINT_TRIGGER_ON_EXIT, "on_exit");
  return server.exit_code();
}

}  // namespace

void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  auto options = std::make_shared<BreakpointOptions>();
  base::CliCommand breakpoint = root.add_subcommand("breakpoint", "");
  base::ApplyCliVisibility(breakpoint, base::CliVisibility::kHidden);
  breakpoint->add_option("--id", options->id, "ID for the breakpoint");
  breakpoint->add_option("--session_id", options->session_id,
                         "ID for the breakpoint");
  breakpoint->add_option("--org", options->org,
                         "Organization for the breakpoint");
  breakpoint->add_option("command-to-run", options->command, "command to run");
  breakpoint->final_callback([&context, &exit_code, options, breakpoint] {
    GetConfiguredOrg(context);
    if (!breakpoint->get_subcommands().empty()) return;
    exit_code = RunBreakpoint(context, *options);
  });

  // Each in-session command talks to the session owner and prints what it
  // got; none changes the exit code.
  auto add = [&](const char* name, std::function<void(base::CliCommand)> setup,
                 std::function<void()> run) {
    base::CliCommand command = breakpoint->add_subcommand(name, "");
    if (setup) setup(command);
    command->final_callback([&context, command, run] {
      GetConfiguredOrg(context);
      if (!command->get_subcommands().empty()) return;
      try {
        run();
      } catch (const base::UserException&) {
        throw;
      } catch (const std::runtime_error& e) {
        // A malformed answer is the session's fault, not the program's.
        throw base::UserException(e.what());
      }
    });
  };
  add("retry", nullptr, [&context, options] {
    CiDebuggerPtyClient client(context, options->session_id.value_or(""),
                               Organization(context, *options), context.color);
    client.Retry();
    CLI_LOG(debug, "Got the response");
  });
  add("getexit", nullptr, [&context, options] {
    CiDebuggerPtyClient client(context, options->session_id.value_or(""),
                               Organization(context, *options), context.color);
    const std::optional<int> code = client.GetExitCode();
    CLI_LOG(debug, "Got the response");
    if (code) {
      std::fprintf(context.out.stream(), "%d\n", *code);
    } else {
      base::PrintMessage(context.out.stream(), "Could not get exit code");
    }
  });
  add("continue", nullptr, [&context, options] {
    CiDebuggerPtyClient client(context, options->session_id.value_or(""),
                               Organization(context, *options), context.color);
    client.Continue();
  });
  add(
      "setexit",
      [options](base::CliCommand command) {
        command->add_option("args", options->exit_code, "")->type_name("INT");
      },
      [&context, options] {
        if (!options->exit_code) {
          base::PrintError(context.out.stream(), context.color,
                           "Need to specify an exit code on command line");
          return;
        }
        CiDebuggerPtyClient client(context, options->session_id.value_or(""),
                                   Organization(context, *options),
                                   context.color);
        client.SetExitCode(*options->exit_code);
      });
  add(
      "download",
      [options](base::CliCommand command) {
        command->add_option("args", options->download_target, "");
      },
      [&context, options] {
        if (!options->download_target) {
          base::PrintError(context.out.stream(), context.color,
                           "The target file to download was not specified");
          return;
        }
        CiDebuggerPtyClient client(context, options->session_id.value_or(""),
                                   Organization(context, *options),
                                   context.color);
        const std::optional<std::string> url =
            client.DownloadFile(*options->download_target);
        if (url) {
          std::fprintf(context.out.stream(), "Download URL: %s\n",
                       url->c_str());
        } else {
          base::PrintError(context.out.stream(), context.color,
                           "You do not have permissions to download '{}'",
                           *options->download_target);
        }
      });
}

}  // namespace torvy::cli::ci_debugger
