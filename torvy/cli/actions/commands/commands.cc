#include "torvy/cli/actions/commands/commands.h"

#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/actions/action_registry.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/actions/run/console_output.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/proto/v1/notification.pb.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tui/table.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
namespace pb = proto::v1;
namespace cpb = cli::proto::v1;

constexpr fmt::text_style kCmdBold = fmt::emphasis::bold;
constexpr fmt::text_style kCmdGrey = fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kCmdCyan = fmt::fg(fmt::terminal_color::bright_cyan);

struct ShowHistoryOptions {
  std::string action;
  uint64_t count = 10;
};

struct EnableOptions {
  std::vector<std::string> action_ids;
};

struct DisableOptions {
  std::vector<std::string> action_ids;
};

struct GetNotificationsOptions {
  cpb::NotificationPolicy policy = cpb::NOTIFICATION_POLICY_UNSPECIFIED;
};

struct ActionRunOptions {
  std::string name;
  std::vector<std::string> args;
  bool no_log = false;
};

// Writes through the context's output: plain text always, styled text as
// the colour mode says.
class CmdPrinter {
 public:
  explicit CmdPrinter(context::AppContext& context)
      : out_(context.out.stream()), color_(context.color) {}

  void Plain(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
  }
  void Styled(const fmt::text_style& style, std::string_view text) {
    base::PrintStyled(color_, out_, style, "{}", text);
  }
  std::FILE* out() const { return out_; }
  int color() const { return color_; }

 private:
  std::FILE* out_;
  int color_;
};

std::unique_ptr<pb::ActionsService::Stub> ConnectActions(
    context::AppContext& context, const process::Options& daemon_options) {
  // A configuration that does not load fails the command before the daemon.
  std::ignore = context.GetTorvyContext();
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  return pb::ActionsService::NewStub(daemon.channel);
}

void PrintActionInfos(
    CmdPrinter& print, const char* heading,
    const google::protobuf::RepeatedPtrField<pb::ActionInfo>& infos) {
  print.Styled(kCmdBold, heading);
  print.Plain("\n");
  // Identifiers and descriptions are the repository's text: no escape
  // sequence of theirs reaches the terminal.
  for (const pb::ActionInfo& info : infos) {
    print.Plain(
        fmt::format("  {}", base::HarmlessText(info.action_id(), false)));
    if (!info.description().empty()) {
      print.Styled(
          kCmdGrey,
          fmt::format(": {}", base::HarmlessText(info.description(), false)));
    }
    print.Plain("\n");
  }
}

void RunList(context::AppContext& context, int& exit_code) {
  // Read from the configuration, not asked of the daemon: listing what a
  // fresh clone would run must not start a daemon, which would start its
  // scheduled actions.
  const pb::ListResponse response = ListActions<pb::ListResponse>(
      context.GetTorvyContext()->definitions().actions);

  CmdPrinter print(context);
  exit_code = 0;
  if (response.enabled().empty() && response.disabled().empty()) {
    base::PrintError(print.out(), print.color(), "No actions available");
    return;
  }
  if (!response.enabled().empty()) {
    PrintActionInfos(print, "Enabled actions:", response.enabled());
    print.Plain("\n");
  }
  if (!response.disabled().empty()) {
    PrintActionInfos(print, "Disabled actions:", response.disabled());
  }
  print.Plain("You can run ");
  print.Styled(kCmdCyan, "torvy actions enable <action>");
  print.Plain(" or ");
  print.Styled(kCmdCyan, "torvy actions disable <action>");
  print.Plain(" to enable or disable an action, respectively.\n");
  std::fflush(print.out());

  std::vector<std::string> enabled_ids;
  for (const pb::ActionInfo& info : response.enabled()) {
    enabled_ids.push_back(info.action_id());
  }
  telemetry::TrackEvent(context, "actions list",
                        {{"enabled_ids", std::move(enabled_ids)}});
}

// The result lines of enabling or disabling; `verb` is "enabled" or
// "disabled".
void ReportSwitch(
    context::AppContext& context, int& exit_code, const char* verb,
    const google::protobuf::RepeatedPtrField<std::string>& changed,
    const google::protobuf::RepeatedPtrField<std::string>& undefined,
    const google::protobuf::RepeatedPtrField<std::string>& already) {
  std::FILE* out = context.out.stream();
  if (!changed.empty()) {
    base::PrintSuccess(out, context.color, "{} {} {} in torvy.yaml",
                       absl::StrJoin(changed, ", "),
                       changed.size() == 1 ? "was" : "were", verb);
  }
  if (!undefined.empty()) {
    base::PrintError(out, context.color, "{} {}",
                     absl::StrJoin(undefined, ", "),
                     undefined.size() == 1 ? "is not a defined action"
                                           : "are not defined actions");
  }
  if (!already.empty()) {
    base::PrintError(out, context.color, "{} {} already {}",
                     absl::StrJoin(already, ", "),
                     already.size() == 1 ? "is" : "are", verb);
  }
  std::fflush(out);
  exit_code = undefined.empty() && already.empty() ? 0 : 1;
}

void RunEnable(context::AppContext& context, int& exit_code,
               const process::Options& daemon_options,
               const EnableOptions& options) {
  telemetry::TrackEvent(context, "actions enable", {});
  auto stub = ConnectActions(context, daemon_options);
  pb::EnableRequest request;
  for (const std::string& id : options.action_ids) request.add_action_id(id);
  grpc::ClientContext call;
  pb::EnableResponse response;
  base::ExpectOkOrThrow(stub->Enable(&call, request, &response));
  ReportSwitch(context, exit_code, "enabled", response.enabled_action(),
               response.error().undefined_action(),
               response.error().already_enabled_action());
}

void RunDisable(context::AppContext& context, int& exit_code,
                const process::Options& daemon_options,
                const DisableOptions& options) {
  telemetry::TrackEvent(context, "actions disable", {});
  auto stub = ConnectActions(context, daemon_options);
  pb::DisableRequest request;
  for (const std::string& id : options.action_ids) request.add_action_id(id);
  request.set_disable_anyway(false);
  grpc::ClientContext call;
  pb::DisableResponse response;
  base::ExpectOkOrThrow(stub->Disable(&call, request, &response));
  ReportSwitch(context, exit_code, "disabled", response.disabled_action(),
               response.error().undefined_action(),
               response.error().already_disabled_action());
}

std::vector<HistoryEntry> ReadHistory(const fs::path& directory) {
  std::vector<HistoryEntry> entries;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return entries;  // missing or unreadable: no history
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) throw fs::filesystem_error("history", directory, error);
    const fs::path path = it->path();
    pb::ActionLog log;
    try {
      base::MergeFromYamlFile(log, directory, path.filename(), {});
    } catch (...) {
      continue;  // not a log, or a damaged one
    }
    entries.emplace_back(path, std::move(log));
  }
  if (error) throw fs::filesystem_error("history", directory, error);
  return entries;
}

void RunHistory(context::AppContext& context, int& exit_code,
                const ShowHistoryOptions& options) {
  if (!context.paths) {
    base::ThrowUserException(
        "Torvy is not set up in this context. Cannot show action history.");
  }
  const config::Paths& paths = *context.paths;
  std::vector<HistoryEntry> entries =
      ReadHistory(paths.actions_dir / options.action);
  SortHistory(entries);
  if (options.count < entries.size()) {
    entries.resize(static_cast<size_t>(options.count));
  }
  CmdPrinter print(context);
  exit_code = 0;
  if (entries.empty()) {
    print.Styled(kCmdBold, fmt::format("No history found for action '{}'",
                                       options.action));
    print.Plain("\n");
    std::fflush(print.out());
    return;
  }
  const bool styled = context.color == 1;
  const auto bold = [&](std::string text) {
    return styled ? tui::Cell(std::move(text), std::nullopt, {tui::Bold()})
                  : tui::Cell(std::move(text));
  };
  tui::Table table;
  table.AddSpanningRow(bold(fmt::format("History for {}", options.action)));
  table.AddRow(
      {bold("Date"), bold("Exit Code"), bold("Log File"), bold("Error File")});
  for (const auto& [path, log] : entries) {
    const int32_t exit = log.has_result() ? log.result().exit_code() : 0;
    std::optional<tui::Color> color;
    if (styled) color = exit == 0 ? tui::Color::kGreen : tui::Color::kRed;
    table.AddRow({tui::Cell(log.date()), tui::Cell(std::to_string(exit), color),
                  tui::Cell(DisplayPath(paths, path)),
                  tui::Cell(DisplayPath(paths, log.result().error_path()))});
  }
  print.Plain(table.Render(tui::GetTerminalSize(fileno(print.out()))));
  std::fflush(print.out());
}

void RunGetNotifications(context::AppContext& context, int& exit_code,
                         const process::Options& daemon_options,
                         const GetNotificationsOptions& options) {
  auto stub = ConnectActions(context, daemon_options);
  pb::GetNotificationsRequest request;
  request.set_client(cpb::CLIENT_TYPE_CLI);
  request.set_policy(options.policy);
  grpc::ClientContext call;
  pb::GetNotificationsResponse response;
  base::ExpectOkOrThrow(stub->GetNotifications(&call, request, &response));
  CmdPrinter print(context);
  std::vector<std::string> ids;
  for (const cpb::Notification& notification : response.notifications()) {
    print.Plain(notification.DebugString());
    print.Plain("\n");
    ids.push_back(notification.id());
  }
  std::fflush(print.out());
  telemetry::TrackEvent(context, "actions get-notifications",
                        {{"notification_ids", std::move(ids)}});
  exit_code = 0;
}

void RunAction(context::AppContext& context, int& exit_code,
               const process::Options& daemon_options,
               const ActionRunOptions& options) {
  telemetry::TrackEvent(context, "actions run", {});
  std::ignore = context.GetTorvyContext();
  const ActionConsoleOutput console(context, options.name);
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  auto stub = pb::ActionsService::NewStub(daemon.channel);
  PrintActionStart(console);
  std::fflush(context.out.stream());

  pb::RunActionRequest request;
  request.set_action_id(options.name);
  for (const std::string& arg : options.args) request.add_args(arg);
  request.set_log(!options.no_log);
  request.set_current_path(fs::current_path().string());
  grpc::ClientContext call;
  pb::RunActionResponse response;
  base::ExpectOkOrThrow(stub->RunAction(&call, request, &response));

  const pb::ActionLog& log = response.action_log();
  const int32_t code = log.has_result() ? log.result().exit_code() : 0;
  CmdPrinter print(context);
  if (code != 0) {
    if (!log.result().err().empty()) {
      base::PrintError(print.out(), print.color(), "{}", log.result().err());
    } else if (!log.result().out().empty()) {
      base::PrintError(print.out(), print.color(), "{}", log.result().out());
    } else {
      base::PrintError(print.out(), print.color(),
                       "Action '{}' returned exit code {} and no output",
                       options.name, code);
    }
  } else {
    print.Plain(log.result().out());
  }
  std::optional<std::string> log_path;
  if (response.has_action_log_path()) log_path = response.action_log_path();
  PrintActionResult(console, code, log_path, /*more_follow=*/false);
  std::fflush(print.out());
  exit_code = code;
}

void SetupRunCommand(base::CliCommand command, context::AppContext& context,
                     int& exit_code,
                     const std::shared_ptr<process::Options>& daemon_options) {
  auto options = std::make_shared<ActionRunOptions>();
  command.add_option("name", options->name, "name of the action to run");
  command.add_option("args", options->args, "arguments to pass in");
  command.add_flag("--nolog", options->no_log,
                   "Whether to not create a log file for the action run");
  command.final_callback([&context, &exit_code, daemon_options, options] {
    RunAction(context, exit_code, *daemon_options, *options);
  });
}

}  // namespace

std::string DisplayPath(const config::Paths& paths, const fs::path& path) {
  if (path.empty()) return "";
  try {
    return base::MakeRelativePath(path, base::AbsolutePath(paths.repo_root))
        .string();
  } catch (const std::runtime_error&) {
    // Outside the repository, as the cache is when its links are missing.
    return path.string();
  }
}

void SetupCli(context::AppContext& context, CLI::App& root_app, int& exit_code,
              std::shared_ptr<process::Options> daemon_options) {
  base::CliCommand root(root_app);
  base::CliCommand actions =
      root.add_subcommand("actions", "workflow automation for your repo");

  constexpr char kRunHelp[] = "run a specified torvy action";
  SetupRunCommand(actions->add_subcommand("run", kRunHelp), context, exit_code,
                  daemon_options);
  SetupRunCommand(root.add_subcommand("run", kRunHelp), context, exit_code,
                  daemon_options);

  {
    auto options = std::make_shared<GetNotificationsOptions>();
    base::CliCommand get = actions->add_subcommand("get-notifications", "");
    base::ApplyCliVisibility(get, base::CliVisibility::kInternal);
    static const std::map<std::string, cpb::NotificationPolicy> kPolicies = {
        {"all", cpb::NOTIFICATION_POLICY_ALL},
        {"latest", cpb::NOTIFICATION_POLICY_LATEST}};
    get->add_option("policy", options->policy,
                    "Policy to use when getting notifications")
        ->transform_checked(kPolicies, /*ignore_case=*/true)
        ->type_name("ENUM")
        ->capture_default_str();
    get->final_callback([&context, &exit_code, daemon_options, options] {
      RunGetNotifications(context, exit_code, *daemon_options, *options);
    });
  }
  {
    auto options = std::make_shared<ShowHistoryOptions>();
    base::CliCommand history =
        actions->add_subcommand("history", "See recent runs of an action");
    history->add_option("action", options->action, "Action ID to show logs for")
        ->required();
    // CLI11 would wrap "-1" round to the largest count.
    history->add_option("--count", options->count, "Number of logs to show")
        ->check_non_negative();
    history->final_callback([&context, &exit_code, options] {
      RunHistory(context, exit_code, *options);
    });
  }
  {
    base::CliCommand list =
        actions->add_subcommand("list", "List all available actions");
    list->final_callback(
        [&context, &exit_code] { RunList(context, exit_code); });
  }
  {
    auto options = std::make_shared<EnableOptions>();
    base::CliCommand enable =
        actions->add_subcommand("enable", "Enable a set of actions");
    enable
        ->add_option("action_ids", options->action_ids, "Action IDs to enable")
        ->required();
    enable->final_callback([&context, &exit_code, daemon_options, options] {
      RunEnable(context, exit_code, *daemon_options, *options);
    });
  }
  {
    auto options = std::make_shared<DisableOptions>();
    base::CliCommand disable =
        actions->add_subcommand("disable", "Disable a set of actions");
    disable
        ->add_option("action_ids", options->action_ids, "Action IDs to disable")
        ->required();
    disable->final_callback([&context, &exit_code, daemon_options, options] {
      RunDisable(context, exit_code, *daemon_options, *options);
    });
  }
}

}  // namespace torvy::cli::actions
