/*
 * Registers the "merge" command with its status, cancel, pause and resume subcommands and carries
 * them out against one of two backends. SetupCli() only declares options and callbacks; when a
 * callback runs, IsMergeGraphEnabled() picks the merge API or the older queue API, and a function
 * for that API sends the requests and prints the outcome. These functions return 0 or 1, which the
 * callback stores in the caller's exit code before it sends a telemetry event. Merge API requests
 * need a MergeInstanceKey, looked up first, and a pull request number; the queue API takes the
 * repository itself and also accepts a branch name.
 */
#include "torvy/cli/mergequeue/merge_commands.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"
#include "torvy/cli/mergequeue/merge_display.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tui/terminal.h"
#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace torvy::cli::mergequeue {
namespace {

namespace edge = ::torvy::services::edge::proto::v1;
namespace merge = ::torvy::services::merge::proto::v1;
namespace mq = ::torvy::services::mergequeue::proto::v1;
namespace repo_pb = ::torvy::services::repo::proto::v1;
using clients::EdgeClient;
using clients::PrintRpcError;
using Stub = EdgeClient::StubInterface;

// Filled in by the parser. Without `pr` the command shows the queue instead of adding to it, and
// the two functions that queue rely on it being set.
struct QueueOptions {
  std::optional<PrTarget> pr;
  bool skip_the_line = false;
  // Empty means the option was not given. Zero could not stand for that, as it is the highest
  // priority.
  std::optional<uint8_t> priority;
};

struct StatusOptions {
  std::optional<PrTarget> pr;
};

// `pr` is marked as required in SetupCli(), so the cancel callback dereferences it without a test.
struct CancelOptions {
  std::optional<PrTarget> pr;
};

// A format string with one placeholder for the thing that was not found. It is passed through
// fmt::runtime(), so a wrong placeholder shows up at run time, not when compiling.
constexpr std::string_view kNotFoundOrDenied =
    "{} not found, or you may not have permissions for it.";

// The width is asked for on each call, from the same stream the output goes to.
Screen ScreenOf(context::AppContext& context) {
  std::FILE* stream = context.out.stream();
  return Screen{.stream = stream,
                .color = context.color,
                .width = tui::GetTerminalSize(fileno(stream)).width};
}

// Null when the target is a branch name. The pointer leads into `target` and must not outlive it.
const uint32_t* NumberOf(const PrTarget& target) {
  return std::get_if<uint32_t>(&target);
}

// The merge API knows pull requests by number only.
uint32_t RequireNumber(const PrTarget& target) {
  const uint32_t* number = NumberOf(target);
  if (number == nullptr) {
    // Reached for a branch name, which ParsePrNumber() returns for any text that does not look
    // like a number.
    throw base::UserException("Must specify a valid PR number");
  }
  return *number;
}

source_control::RepoConfig RepoSettings(context::AppContext& context) {
  return context.GetSourceControl()->GetRepoConfig();
}

RepoIdentity IdentityOf(const source_control::RepoConfig& settings) {
  return {settings.host, settings.owner, settings.name};
}

torvy::repo::proto::v1::Repo MakeRepo(context::AppContext& context) {
  const source_control::RepoConfig settings = RepoSettings(context);
  torvy::repo::proto::v1::Repo repo;
  repo.set_host(settings.host);
  repo.set_owner(settings.owner);
  repo.set_name(settings.name);
  return repo;
}

// The merge instance of the repository's main branch; nothing, with the
// failure printed, when the backend does not resolve the repository.
std::optional<merge::MergeInstanceKey> MakeMergeInstanceKey(
    context::AppContext& context, EdgeClient& client) {
  // The result is not used here. If the call throws, no request has been sent yet.
  context.GetTorvyContext();
  repo_pb::LookupRepoRequest request;
  *request.mutable_repo() = MakeRepo(context);
  auto result = client.InvokeRpc(request, &Stub::LookupRepo);
  // PrintRpcError() returns true for a failed status, after printing it, so callers only have to
  // stop.
  if (PrintRpcError(result.status)) return std::nullopt;
  merge::MergeInstanceKey key;
  *key.mutable_repo_id() = result.response.repo().id();
  // A branch set in the repository settings wins; source control is asked only when that setting
  // is empty.
  const std::string configured = RepoSettings(context).torvy_branch;
  key.set_branch(configured.empty()
                     ? context.GetSourceControl()->GetTorvyBranch()
                     : configured);
  return key;
}

void PrintRepoLines(std::FILE* out, const source_control::RepoConfig& repo) {
  base::PrintMessage(out, "  remote_host: {}", repo.host);
  base::PrintMessage(out, "  owner: {}", repo.owner);
  base::PrintMessage(out, "  name: {}", repo.name);
}

// Used where the queue API answers PERMISSION_DENIED. The wording leaves open whether the
// repository is missing or hidden from the user.
void PrintRepoNotFound(context::AppContext& context) {
  std::FILE* out = context.out.stream();
  base::PrintError(out, context.color,
                   "Merge for repo not found, or you may not have "
                   "permissions for it.");
  PrintRepoLines(out, RepoSettings(context));
}

// The error for a merge-API object the backend did not find or hides,
// naming the instance's repository and branch.
void PrintInstanceNotFound(context::AppContext& context, std::string_view what,
                           const std::string& branch) {
  std::FILE* out = context.out.stream();
  base::PrintError(out, context.color, fmt::runtime(kNotFoundOrDenied), what);
  PrintRepoLines(out, RepoSettings(context));
  base::PrintMessage(out, "  branch: {}", branch);
}

// Three styled pieces form one line, so only the last ends with a line feed.
void PrintProgressHint(context::AppContext& context, uint32_t number) {
  const fmt::text_style grey = fmt::fg(fmt::terminal_color::bright_black);
  std::FILE* out = context.out.stream();
  base::PrintStyled(context.color, out, grey, "{}", "Run ");
  base::PrintStyled(context.color, out,
                    fmt::fg(fmt::terminal_color::bright_cyan),
                    "torvy merge status {} ", number);
  base::PrintStyled(context.color, out, grey, "{}", "for progress updates.\n");
}

// Callbacks call this after the command has returned a code. An exception leaves the callback
// earlier, so no event is sent for it.
void Track(context::AppContext& context, std::string_view event, int code,
           bool graph) {
  telemetry::TrackEvent(
      context, event,
      {{"exit_code", std::to_string(code)}, {"mg_enabled", graph}});
}

int PrintQueueStatus(context::AppContext& context) {
  // The configuration itself is not used here. If loading it throws, the command ends before a
  // client is made.
  context.GetTorvyConfigPb();
  mq::GetQueueRequest request;
  *request.mutable_repo() = MakeRepo(context);
  EdgeClient client(context);
  auto result = client.InvokeRpc(request, &Stub::GetQueue);
  switch (result.status.error_code()) {
    case grpc::StatusCode::OK:
      break;
    // On this call NOT_FOUND is taken to mean that merging is not enabled, and PERMISSION_DENIED
    // that the repository is missing or hidden.
    case grpc::StatusCode::NOT_FOUND:
      base::PrintError(context.out.stream(), context.color,
                       "Torvy Merge hasn't been enabled in this repo.\n  To "
                       "learn more about Merge please visit {}",
                       DocsUrl());
      return 1;
    case grpc::StatusCode::PERMISSION_DENIED:
      PrintRepoNotFound(context);
      return 1;
    default:
      PrintRpcError(result.status);
      return 1;
  }
  PrintQueueOverview(ScreenOf(context), result.response);
  return 0;
}

// Works in stages: find the key, fetch the instance, then list its items with one request per
// state. Printing waits for the last answer, so a failure on the way leaves an error and no
// half-drawn status.
int PrintMergeInstance(context::AppContext& context) {
  EdgeClient client(context);
  const std::optional<merge::MergeInstanceKey> key =
      MakeMergeInstanceKey(context, client);
  if (!key) return 1;

  merge::GetMergeInstanceRequest request;
  *request.mutable_key() = *key;
  auto instance = client.InvokeRpc(request, &Stub::GetMergeInstance);
  if (instance.status.error_code() == grpc::StatusCode::NOT_FOUND) {
    base::PrintError(
        context.out.stream(), context.color,
        "Torvy Merge hasn't been enabled in this repo for branch "
        "{}.\n  To learn more about Merge please visit {}/docs/merge",
        key->branch(), DocsUrl());
    return 1;
  }
  if (PrintRpcError(instance.status)) return 1;

  merge::ListMergeItemsRequest base_request;
  *base_request.mutable_key() = *key;
  base_request.mutable_page_request()->set_take(10);
  struct Listing {
    merge::MergeItemState state;
    // The largest number of items to ask for in this state. Merged items get 3, the other states
    // 10.
    uint32_t take;
  };
  // The order of the groups on the screen.
  constexpr Listing kListings[] = {
      {merge::MERGE_ITEM_STATE_MERGED, 3},
      {merge::MERGE_ITEM_STATE_TESTS_PASSED, 10},
      {merge::MERGE_ITEM_STATE_TESTING, 10},
      {merge::MERGE_ITEM_STATE_PENDING, 10},
      {merge::MERGE_ITEM_STATE_NOT_READY, 10},
  };
  std::vector<std::vector<merge::MergeItem>> groups;
  for (const Listing& listing : kListings) {
    // Each request starts from a fresh copy because add_state_filters() appends. With one shared
    // message the second request would ask for merged and tests-passed items together.
    merge::ListMergeItemsRequest list_request = base_request;
    list_request.add_state_filters(listing.state);
    list_request.mutable_page_request()->set_take(listing.take);
    auto items = client.InvokeRpc(list_request, &Stub::ListMergeItems);
    if (PrintRpcError(items.status)) return 1;
    // States without items are dropped, so a group's index does not tell its state; its items have
    // to.
    if (!items.response.items().empty()) {
      groups.emplace_back(items.response.items().begin(),
                          items.response.items().end());
    }
  }
  PrintMergeStatus(ScreenOf(context), instance.response.merge_instance(),
                   groups);
  return 0;
}

// Needs options.pr to be set; the callback sends the case without one to the status output.
int QueueOnMergeApi(context::AppContext& context, const QueueOptions& options) {
  std::FILE* out = context.out.stream();
  // Only a warning: the item is still queued, and the flag is not part of the request.
  if (options.skip_the_line) {
    base::PrintWarning(out, context.color,
                       "Merge queue does not support skip the line yet");
  }
  // Comes before the client and the key lookup, so a branch name is refused without a request.
  const uint32_t number = RequireNumber(*options.pr);
  EdgeClient client(context);
  const std::optional<merge::MergeInstanceKey> key =
      MakeMergeInstanceKey(context, client);
  if (!key) return 1;

  merge::CreateMergeItemRequest request;
  *request.mutable_key() = *key;
  request.set_pr_number(number);
  // Left unset when the option was not given, which keeps "no priority" apart from an explicit 0.
  if (options.priority) request.set_priority_value(*options.priority);
  auto result = client.InvokeRpc(request, &Stub::CreateMergeItem);
  // A refusal is reported as an instance that was not found, with its repository and branch. Other
  // failures, NOT_FOUND included, go to PrintRpcError().
  if (result.status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    PrintInstanceNotFound(context, "Merge queue instance", key->branch());
    return 1;
  }
  if (PrintRpcError(result.status)) return 1;
  base::PrintSuccess(out, context.color, "Added #{} to the merge queue",
                     number);
  PrintProgressHint(context, number);
  return 0;
}

// Serves the status command and also a queue request that turns out to be a duplicate. The caller
// passes its client in so that the second request uses the same one.
int ShowSubmissions(context::AppContext& context, const PrTarget& target,
                    EdgeClient& client) {
  mq::ListItemsForPrRequest request;
  *request.mutable_repo() = MakeRepo(context);
  if (const uint32_t* number = NumberOf(target)) {
    // The cast cannot change the value, since ParsePrNumber() lets nothing above 2147483647
    // through.
    request.set_pr_number(static_cast<int32_t>(*number));
  } else {
    request.set_branch(std::get<std::string>(target));
  }
  auto result = client.InvokeRpc(request, &Stub::ListItemsForPrWithUser);
  if (result.status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    PrintRepoNotFound(context);
    return 1;
  }
  if (PrintRpcError(result.status)) return 1;
  PrintSubmissions(ScreenOf(context), result.response.page(),
                   IdentityOf(RepoSettings(context)));
  return 0;
}

int QueueOnQueueApi(context::AppContext& context, const QueueOptions& options) {
  // Here an unsupported option stops the command, unlike --skip-the-line on the merge API, which
  // only warns. The exception comes before any request.
  if (options.priority) {
    throw base::UserException(
        "Priority is not supported by older merge queues");
  }
  context.GetTorvyConfigPb();
  const PrTarget& target = *options.pr;
  const uint32_t* number = NumberOf(target);
  edge::CreateQueueItemRequest request;
  *request.mutable_repo() = MakeRepo(context);
  if (number != nullptr) {
    request.set_pr(*number);
  } else {
    request.set_branch(std::get<std::string>(target));
  }
  request.set_skip_the_line(options.skip_the_line);
  EdgeClient client(context);
  auto result = client.InvokeRpc(request, &Stub::CreateQueueItemWithUser);

  std::FILE* out = context.out.stream();
  const int color = context.color;
  switch (result.status.error_code()) {
    case grpc::StatusCode::OK: {
      // Taken from the answer, not from the target: the user may have named a branch, and only the
      // backend's reply has the number for it.
      const uint32_t queued =
          result.response.queue_item().queue_item().pr_number();
      base::PrintSuccess(out, color, "Added #{} to queue", queued);
      PrintProgressHint(context, queued);
      return 0;
    }
    // On this request the code is taken to mean that the repository has not been set up for
    // merging.
    case grpc::StatusCode::INVALID_ARGUMENT:
      base::PrintError(out, color,
                       "Torvy Merge is not setup for this repo. Go to "
                       "{}/merge to get started.",
                       WebAppUrl());
      return 1;
    case grpc::StatusCode::ALREADY_EXISTS:
      if (number != nullptr) {
        fmt::print(out, "PR #{} has already been queued:\n", *number);
      } else {
        fmt::print(out, "Branch {} has already been queued:\n",
                   std::get<std::string>(target));
      }
      // A duplicate is not treated as an error: the existing submissions are shown, and the exit
      // code is 0 if listing them succeeds.
      return ShowSubmissions(context, target, client);
    case grpc::StatusCode::PERMISSION_DENIED:
      PrintRepoNotFound(context);
      return 1;
    // Taken to mean that the pull request or branch has already been merged.
    case grpc::StatusCode::FAILED_PRECONDITION:
      if (number != nullptr) {
        base::PrintError(out, color, "PR #{} has already been merged", *number);
      } else {
        base::PrintError(out, color, "Branch {} has already been merged",
                         std::get<std::string>(target));
      }
      return 1;
    default:
      PrintRpcError(result.status);
      return 1;
  }
}

int StatusOnMergeApi(context::AppContext& context, const PrTarget& target) {
  // A branch name throws here, before the key lookup sends its request.
  const uint32_t number = RequireNumber(target);
  EdgeClient client(context);
  const std::optional<merge::MergeInstanceKey> key =
      MakeMergeInstanceKey(context, client);
  if (!key) return 1;
  merge::GetMergeItemRequest request;
  *request.mutable_key() = *key;
  request.set_pr_number(number);
  auto result = client.InvokeRpc(request, &Stub::GetMergeItem);
  // A missing item has its own message with the repository and branch. On this path
  // PERMISSION_DENIED is printed like any other failure.
  if (result.status.error_code() == grpc::StatusCode::NOT_FOUND) {
    PrintInstanceNotFound(context, "Item for merge queue instance",
                          key->branch());
    return 1;
  }
  if (PrintRpcError(result.status)) return 1;
  PrintMergeItem(ScreenOf(context), result.response.merge_item(),
                 IdentityOf(RepoSettings(context)), key->branch());
  return 0;
}

int StatusOnQueueApi(context::AppContext& context, const PrTarget& target) {
  context.GetTorvyConfigPb();
  EdgeClient client(context);
  return ShowSubmissions(context, target, client);
}

// The merge API needs a number and a key, so a branch name ends in an exception there. The queue
// API takes either a number or a branch.
int Cancel(context::AppContext& context, const PrTarget& target, bool graph) {
  std::FILE* out = context.out.stream();
  const uint32_t* number = NumberOf(target);
  EdgeClient client(context);
  if (graph) {
    const uint32_t graph_number = RequireNumber(target);
    const std::optional<merge::MergeInstanceKey> key =
        MakeMergeInstanceKey(context, client);
    if (!key) return 1;
    merge::CancelMergeItemRequest request;
    *request.mutable_key() = *key;
    request.set_pr_number(graph_number);
    auto result = client.InvokeRpc(request, &Stub::CancelMergeItem);
    if (PrintRpcError(result.status)) return 1;
    base::PrintSuccess(out, context.color,
                       "Successfully cancelled merge item for PR #{}",
                       graph_number);
    return 0;
  }
  context.GetTorvyConfigPb();
  mq::CancelQueueItemByPrRequest request;
  *request.mutable_repo() = MakeRepo(context);
  if (number != nullptr) {
    request.set_pr(static_cast<int32_t>(*number));
  } else {
    request.set_branch(std::get<std::string>(target));
  }
  auto result = client.InvokeRpc(request, &Stub::CancelQueueItemByPr);
  if (PrintRpcError(result.status)) return 1;
  // The number comes from the reply because the request may have held only a branch name.
  base::PrintSuccess(out, context.color,
                     "Successfully cancelled merge request for pr #{}",
                     result.response.queue_item().pr_number());
  return 0;
}

// Pausing and resuming exist only on the queue API.
template <typename Request, typename Response>
int SwitchQueue(context::AppContext& context, bool graph,
                grpc::Status (Stub::*method)(grpc::ClientContext*,
                                             const Request&, Response*),
                std::string_view success) {
  std::FILE* out = context.out.stream();
  // Refused before the configuration is loaded or a client is made. The callback still records the
  // 1 as exit code and in telemetry.
  if (graph) {
    base::PrintError(out, context.color,
                     "Merge queue does not support this option yet");
    return 1;
  }
  context.GetTorvyConfigPb();
  // The type is deduced from the method pointer, so passing &Stub::PauseQueue or
  // &Stub::ResumeQueue is enough to choose the messages.
  Request request;
  *request.mutable_repo() = MakeRepo(context);
  EdgeClient client(context);
  auto result = client.InvokeRpc(request, method);
  if (result.status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    PrintRepoNotFound(context);
    return 1;
  }
  if (PrintRpcError(result.status)) return 1;
  base::PrintSuccess(out, context.color, "{}", success);
  return 0;
}

// The positional "pr" of a command, read through ParsePrNumber().
base::CliOption AddPrArgument(base::CliCommand command,
                              std::optional<PrTarget>& pr, const char* help) {
  // The callback writes through a reference into an options struct. That struct outlives
  // SetupCli() because the command's final callback holds a shared_ptr to it.
  return command
      .add_option_function<std::string>(
          "pr", [&pr](const std::string& text) { pr = ParsePrNumber(text); },
          help)
      ->type_name("TEXT");
}

}  // namespace

// "123" and "#123" both give the number 123. Text that does not fit the pattern is returned
// unchanged as a branch name, including "0", "012" and "#0".
PrTarget ParsePrNumber(const std::string& text) {
  static const RE2 kNumber("#?[1-9][0-9]*");
  if (!RE2::FullMatch(text, kNumber)) return text;
  const std::string_view digits =
      std::string_view(text).substr(text.starts_with('#') ? 1 : 0);
  // Wider than the limit, so 2147483648 parses and is then refused by the comparison, while a run
  // of twenty nines does not fit in 64 bits and comes back as an error. Both throw; neither is
  // taken for a branch name.
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value > 2147483647) {
    throw base::UserException(
        fmt::format("Pull request number out of range: {}", text));
  }
  return static_cast<uint32_t>(value);
}

// Decides in a fixed order: the service named in the configuration, then the telemetry switch,
// then the feature flag. Each command callback asks once and uses that answer for both the work
// and its telemetry event.
bool IsMergeGraphEnabled(context::AppContext& context) {
  context.GetTorvyContext();
  const std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.GetTorvyConfigPb();
  // A configured service settles the matter without reading the flag. A merge section with any
  // other service value falls through to the checks below.
  if (config->has_merge()) {
    switch (config->merge().service()) {
      case config::proto::v1::SERVICE_QUEUE:
        return false;
      case config::proto::v1::SERVICE_GRAPH:
        return true;
      default:
        break;
    }
  }
  const bool telemetry_allowed = context.IsTelemetryEnabled();
  // With telemetry switched off the answer is the queue API, and no flag reader is created.
  if (base::ReadEnvEnum(telemetry_allowed, "TORVY_TELEMETRY") ==
      base::TelemetryMode::OFF) {
    return false;
  }
  // The second argument to BoolVariation() is the fallback value, so the queue API is used when
  // the flag gives no answer.
  return launchdarkly::MakeFeatureFlagReader(telemetry_allowed)
      ->BoolVariation(launchdarkly::kMergeGraphFlag, false);
}

// Sends no requests itself. The callbacks keep references to `context` and `exit_code`, so both
// must stay alive until parsing has finished.
void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  // Shared ownership is needed because the callback runs after this function has returned; a local
  // struct would be gone by then.
  auto queue_options = std::make_shared<QueueOptions>();
  base::CliCommand merge_command = root.add_subcommand(
      "merge",
      fmt::format("submit a pull request to merge ({}/merge)", WebAppUrl()));
  AddPrArgument(merge_command, queue_options->pr, "Pull request to merge");
  merge_command->add_flag("--skip-the-line", queue_options->skip_the_line,
                          "Whether this item should be inserted ahead of all "
                          "pull requests already waiting to merge");
  merge_command
      ->add_option("-p,--priority", queue_options->priority,
                   "The priority this item should be enqueued with (0-255, 0 "
                   "is highest)")
      ->type_name("UINT")
      // Decimal digits only: the library's own conversion would also take
      // "-0", "0x10" or "010".
      ->check(base::CliValidator{
          // A validator returns an empty string to accept a value and an error message to refuse
          // it.
          [](std::string& value) -> std::string {
            const bool digits =
                value.find_first_not_of("0123456789") == std::string::npos;
            // The length is tested before std::stoi(), which would throw on a number too large for
            // int. So 255 passes, 256 fails by value and 1000 by length. The empty string is let
            // through.
            if (digits && (value.size() < 4 &&
                           (value.empty() || std::stoi(value) <= 255))) {
              return "";
            }
            return "Value " + value + " is not a number from 0 to 255";
          },
          "UINT"});

  auto status_options = std::make_shared<StatusOptions>();
  base::CliCommand status = merge_command->add_subcommand("status", "");
  AddPrArgument(status, status_options->pr, "Pull request to inspect");
  status->final_callback([&context, &exit_code, status_options] {
    const bool graph = IsMergeGraphEnabled(context);
    int code = 0;
    // Without a pull request the whole queue or merge instance is shown; with one, only that pull
    // request.
    if (!status_options->pr) {
      code = graph ? PrintMergeInstance(context) : PrintQueueStatus(context);
    } else if (graph) {
      code = StatusOnMergeApi(context, *status_options->pr);
    } else {
      code = StatusOnQueueApi(context, *status_options->pr);
    }
    // Stored before the event is sent, so the exit code is already in place when Track() runs.
    exit_code = code;
    Track(context, "merge status", code, graph);
  });

  auto cancel_options = std::make_shared<CancelOptions>();
  base::CliCommand cancel = merge_command->add_subcommand(
      "cancel", "Cancel a pull request from merging");
  AddPrArgument(cancel, cancel_options->pr, "Pull request to cancel")
      ->required();
  // An unusable pull request number throws during parsing, so this callback does not run for it.
  cancel->final_callback([&context, &exit_code, cancel_options] {
    const bool graph = IsMergeGraphEnabled(context);
    const int code = Cancel(context, *cancel_options->pr, graph);
    exit_code = code;
    Track(context, "merge cancel", code, graph);
  });

  base::CliCommand pause = merge_command->add_subcommand(
      "pause", "[admin only]: Pauses the queue from merging pull requests");
  // The API choice is made even though only the queue API can pause, because SwitchQueue() has to
  // refuse on the other.
  pause->final_callback([&context, &exit_code] {
    const bool graph = IsMergeGraphEnabled(context);
    const int code =
        SwitchQueue(context, graph, &Stub::PauseQueue, "Queue Paused");
    exit_code = code;
    Track(context, "merge pause", code, graph);
  });

  base::CliCommand resume = merge_command->add_subcommand(
      "resume", "[admin only]: Resumes merging pull requests in the queue");
  resume->final_callback([&context, &exit_code] {
    const bool graph = IsMergeGraphEnabled(context);
    const int code =
        SwitchQueue(context, graph, &Stub::ResumeQueue, "Queue Resumed");
    exit_code = code;
    Track(context, "merge resume", code, graph);
  });

  // Runs for "torvy merge" itself and also when a subcommand was given, because the parent's final
  // callback fires too. get_subcommands() lists the subcommands found on the command line; without
  // the early return, "merge cancel 12" would go on to print the queue and send a second event.
  merge_command->final_callback([&context, &exit_code, queue_options,
                                 merge_command] {
    // A subcommand's own callback has done the work.
    if (!merge_command->get_subcommands().empty()) return;
    const bool graph = IsMergeGraphEnabled(context);
    int code = 0;
    // A bare "torvy merge" does the same as "torvy merge status", but is recorded under the event
    // "merge".
    if (!queue_options->pr) {
      code = graph ? PrintMergeInstance(context) : PrintQueueStatus(context);
    } else if (graph) {
      code = QueueOnMergeApi(context, *queue_options);
    } else {
      code = QueueOnQueueApi(context, *queue_options);
    }
    exit_code = code;
    Track(context, "merge", code, graph);
  });
}

}  // namespace torvy::cli::mergequeue
