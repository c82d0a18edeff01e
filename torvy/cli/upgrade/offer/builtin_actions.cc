/*
 * Settles which built-in actions a repository gets, from its configuration, the command-line
 * answers, the terminal and two facts about the repository. The public function gathers these and
 * hands them, with an OfferIo that reaches the terminal, the daemon and git, to the internal one,
 * which decides. That one sorts the open actions into plain and hook actions, collects the ids to
 * enable and to disable, and sends them after the last question, so a failure while asking changes
 * nothing.
 */
#include "torvy/cli/upgrade/offer/builtin_actions.h"

#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/console/console.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/upgrade/offer/lfs.h"

namespace torvy::cli {
namespace {

namespace apb = actions::proto::v1;
namespace cpb = config::proto::v1;

constexpr std::string_view kGitLfs = "git-lfs";
// Ids outside this list are skipped even when the configuration defines them, so an id added to
// kEnabledWithoutAsking has no effect unless it is here too.
constexpr std::string_view kOffered[] = {
    "git-lfs", "torvy-announce", "torvy-check-pre-push",
    "torvy-upgrade-available", "torvy-fmt-pre-commit"};
// Plain actions that need no question.
constexpr std::string_view kEnabledWithoutAsking[] = {
    "git-lfs", "torvy-announce", "torvy-upgrade-available"};

template <size_t N>
bool IsIn(const std::string_view (&set)[N], std::string_view id) {
  return std::find(std::begin(set), std::end(set), id) != std::end(set);
}

// One trigger with a git hook is enough, so an action with both a schedule and a hook counts as a
// hook action. Without triggers it is a plain one.
bool IsGitHookAction(const cpb::ActionDefinition& definition) {
  return std::any_of(definition.triggers().begin(), definition.triggers().end(),
                     [](const cpb::ActionTrigger& trigger) {
                       return !trigger.git_hooks().empty();
                     });
}

std::string ActionsQuestion(
    const std::vector<const cpb::ActionDefinition*>& to_ask) {
  std::string question =
      to_ask.size() == 1 ? "Would you like to enable the following action?\n"
                         : "Would you like to enable the following actions?\n";
  for (const cpb::ActionDefinition* definition : to_ask) {
    if (definition->description().empty()) {
      question += fmt::format("  - '{}'\n", definition->id());
    } else {
      question += fmt::format("  - '{}': {}\n", definition->id(),
                              definition->description());
    }
  }
  return question;
}

// Counts what the response says was enabled, not what was asked for: with four ids sent and one of
// them already enabled, it prints "3 actions were enabled" and then names the refused id in the
// error line.
void PrintEnabled(const internal::OfferSettings& settings,
                  const apb::EnableResponse& response) {
  // Every action enabled is named, the background ones too: the user is
  // to know what now runs on their machine.
  const std::vector<std::string> shown(response.enabled_action().begin(),
                                       response.enabled_action().end());
  std::FILE* out = settings.out;
  const int color = settings.color;
  if (!shown.empty()) {
    const auto grey = fmt::fg(fmt::terminal_color::bright_black);
    base::PrintStyled(color, out,
                      fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green),
                      "\n✔ ");
    base::PrintStyled(color, out, fmt::emphasis::bold, "{} {} enabled ",
                      shown.size(),
                      shown.size() == 1 ? "action was" : "actions were");
    base::PrintStyled(color, out, grey, "(");
    base::PrintStyled(color, out, grey | fmt::emphasis::underline,
                      ".torvy/torvy.yaml");
    base::PrintStyled(color, out, grey, ")\n\n");
    for (const std::string& id : shown) {
      base::console_internal::Write(out, fmt::format("  {} \n", id));
    }
  }
  std::vector<std::string> failed(
      response.error().already_enabled_action().begin(),
      response.error().already_enabled_action().end());
  failed.insert(failed.end(), response.error().undefined_action().begin(),
                response.error().undefined_action().end());
  if (!failed.empty()) {
    base::console_internal::Write(out, "\n");
    base::PrintError(out, color, "Failed to enable {}",
                     absl::StrJoin(failed, ", "));
  }
}

void PrintDisabled(const internal::OfferSettings& settings,
                   const apb::DisableResponse& response) {
  std::FILE* out = settings.out;
  const int color = settings.color;
  const auto grey = fmt::fg(fmt::terminal_color::bright_black);
  const auto& disabled = response.disabled_action();
  if (!disabled.empty()) {
    base::PrintStyled(color, out, grey | fmt::emphasis::bold,
                      "\n {} {} disabled\n\n", disabled.size(),
                      disabled.size() <= 1 ? "action was" : "actions were");
    for (const std::string& id : disabled) {
      base::PrintStyled(color, out, grey, "  {} \n", id);
    }
  }
  const auto& undefined = response.error().undefined_action();
  if (!undefined.empty()) {
    base::console_internal::Write(out, "\n");
    base::PrintError(out, color, "Failed to disable {}",
                     absl::StrJoin(undefined, ", "));
  }
}

// The terminal, the daemon's actions service and the git configuration.
class RealOfferIo : public internal::OfferIo {
 public:
  // Keeps references, so the context and the options must outlive this object.
  RealOfferIo(context::AppContext& context,
              const process::Options& daemon_options)
      : context_(context), daemon_options_(daemon_options) {}

  // The duplicate has a buffer separate from the context's, so without the flush, text still
  // waiting there would appear after the question.
  bool Ask(std::string_view question) override {
    // The question goes through a stream of its own.
    std::fflush(context_.out.stream());
    bool answer = false;
    base::Tty(base::File::Duplicate(context_.in, "r"),
              base::File::Duplicate(context_.out, "w"))
        .Confirm(question, answer);
    return answer;
  }

  apb::EnableResponse Enable(const std::vector<std::string>& ids) override {
    apb::EnableRequest request;
    for (const std::string& id : ids) request.add_action_id(id);
    grpc::ClientContext call;
    apb::EnableResponse response;
    // The stub is a temporary that lives until the end of this statement, which is long enough
    // because the call blocks. Refused ids come back inside the response, while a failed call
    // throws.
    base::ExpectOkOrThrow(Stub()->Enable(&call, request, &response));
    return response;
  }

  apb::DisableResponse Disable(const std::vector<std::string>& ids) override {
    apb::DisableRequest request;
    for (const std::string& id : ids) request.add_action_id(id);
    // An id in the disabled list is not offered again, so this flag is what makes a "no" last
    // beyond the current run.
    request.set_disable_anyway(true);
    grpc::ClientContext call;
    apb::DisableResponse response;
    base::ExpectOkOrThrow(Stub()->Disable(&call, request, &response));
    return response;
  }

  bool ManageHooks() override {
    actions::GitHooksConfig config = actions::OpenGitHooksConfig(context_);
    if (!actions::SetHooksPath(config)) return false;
    actions::PrintGitHooksManagedMessage(context_);
    return true;
  }

 private:
  // Connects anew for each call. The stub shares ownership of the channel, so the channel outlives
  // the local connection object.
  std::unique_ptr<apb::ActionsService::Stub> Stub() {
    const process::DaemonConnection daemon =
        process::ConnectToDaemon(context_, daemon_options_);
    return apb::ActionsService::NewStub(daemon.channel);
  }

  context::AppContext& context_;
  const process::Options& daemon_options_;
};

}  // namespace

namespace internal {

OfferedActionsResult OfferBuiltInActions(const cpb::ActionConfig& actions,
                                         const OfferSettings& settings,
                                         OfferIo& io) {
  const PromptAnswers& answers = settings.answers;
  // These point into the caller's configuration, which must stay unchanged until this function
  // returns.
  std::vector<const cpb::ActionDefinition*> hook_actions;
  std::vector<const cpb::ActionDefinition*> plain_actions;
  for (const cpb::ActionDefinition& definition : actions.definitions()) {
    const std::string& id = definition.id();
    if (!IsIn(kOffered, id)) continue;
    if (std::any_of(actions.enabled().begin(), actions.enabled().end(),
                    [&](const cpb::Enabled& e) { return e.name() == id; })) {
      continue;
    }
    if (std::find(actions.disabled().begin(), actions.disabled().end(), id) !=
        actions.disabled().end()) {
      continue;
    }
    if (IsGitHookAction(definition)) {
      // A git-lfs defined without a git hook takes the other branch and is offered whether or not
      // the repository uses LFS.
      if (id == kGitLfs && !settings.lfs) continue;
      hook_actions.push_back(&definition);
    } else {
      plain_actions.push_back(&definition);
    }
  }

  OfferedActionsResult result;
  // Stays true under yes-to-all even when there is no .git or no hook action left, so it tells the
  // answer, not that hooks were set up.
  result.manage_hooks = answers.yes_to_all;
  std::vector<std::string> to_enable;
  std::vector<std::string> to_disable;
  std::vector<const cpb::ActionDefinition*> to_ask;
  for (const cpb::ActionDefinition* definition : plain_actions) {
    // Neither no-to-all nor a missing terminal holds these back, and they are left out of the
    // result because nobody was asked about them.
    if (IsIn(kEnabledWithoutAsking, definition->id())) {
      to_enable.push_back(definition->id());
    } else {
      to_ask.push_back(definition);
    }
  }

  // One answer covers the whole group. With no flag and no terminal none of the branches runs: the
  // ids go to neither list, so a later run offers them again, yet they are still recorded with
  // false.
  if (!to_ask.empty()) {
    bool answer = false;
    if (answers.yes_to_all) {
      answer = true;
      for (const auto* d : to_ask) to_enable.push_back(d->id());
    } else if (answers.no_to_all) {
      for (const auto* d : to_ask) to_disable.push_back(d->id());
    } else if (settings.interactive) {
      answer = io.Ask(ActionsQuestion(to_ask));
      for (const auto* d : to_ask) {
        (answer ? to_enable : to_disable).push_back(d->id());
      }
    }
    for (const auto* d : to_ask) result.actions.emplace_back(d->id(), answer);
  }

  bool switch_on_hooks = false;
  if (settings.has_git) {
    if (settings.interactive && !hook_actions.empty() && !answers.yes_to_all &&
        !answers.no_to_all) {
      base::PrintStyled(settings.color, settings.out,
                        fmt::fg(fmt::terminal_color::bright_white), "\n");
      result.manage_hooks = io.Ask(
          "Would you like Torvy to manage your git hooks and enable some "
          "built-in hooks?");
    }
    if (result.manage_hooks) {
      for (const auto* d : hook_actions) {
        to_enable.push_back(d->id());
        result.actions.emplace_back(d->id(), true);
      }
      // With no open hook action, git's configuration is left alone even after a yes.
      switch_on_hooks = !hook_actions.empty();
    } else if (settings.interactive || answers.no_to_all) {
      // A no is written down, whether it came from the flag or the terminal. A run that could not
      // ask skips this and leaves the actions open.
      for (const auto* d : hook_actions) to_disable.push_back(d->id());
    }
  }

  // An empty list makes no call, so with nothing to change the daemon is not contacted. The hooks
  // path comes last: if either call throws, git's configuration is still untouched.
  if (!to_enable.empty()) PrintEnabled(settings, io.Enable(to_enable));
  if (!to_disable.empty()) PrintDisabled(settings, io.Disable(to_disable));
  if (!to_enable.empty() || !to_disable.empty()) {
    base::console_internal::Write(settings.out, "\n");
  }
  if (switch_on_hooks && io.ManageHooks()) {
    base::console_internal::Write(settings.out, "\n");
  }
  return result;
}

}  // namespace internal

OfferedActionsResult OfferBuiltInActions(
    context::AppContext& context, PromptAnswers answers,
    const process::Options& daemon_options) {
  // Both streams must be terminals, so piping either one turns the questions off. The fields lfs
  // and has_git start as false and are filled in below.
  internal::OfferSettings settings{
      .answers = answers,
      .interactive = ::isatty(::fileno(context.in.stream())) == 1 &&
                     ::isatty(::fileno(context.out.stream())) == 1,
      .color = context.color,
      .out = context.out.stream()};
  const std::shared_ptr<const cpb::TorvyConfig> config =
      context.GetTorvyConfigPb();
  // A copy, so the pointers the offer keeps into it do not depend on the context's configuration
  // while the daemon writes the answers.
  const cpb::ActionConfig actions = config->actions();
  const std::filesystem::path& root = context.paths->repo_root;
  settings.lfs = DetectLfs(base::AbsolutePath(root));
  std::error_code error;
  // With the error code, a path that cannot be examined does not throw; it counts as no .git, and
  // the hook actions are then neither enabled nor disabled.
  settings.has_git = std::filesystem::exists(root / ".git", error);
  RealOfferIo io(context, daemon_options);
  return internal::OfferBuiltInActions(actions, settings, io);
}

}  // namespace torvy::cli
