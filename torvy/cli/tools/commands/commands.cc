/*
 * Adds the `tools` command with its enable, disable, install and list subcommands, and runs
 * whichever one was parsed. Enable, disable and install load the context, connect to the daemon
 * and work through an InstallSession on that channel, then print the response as styled lists;
 * list needs no daemon and reads the loaded context. Results leave through the shared exit_code
 * reference, while refused input and failed calls leave as exceptions. Enable, disable and list
 * report their usage event first, install reports it last because the event carries the outcome
 * and the duration.
 */
#include "torvy/cli/tools/commands/commands.h"

#include <fmt/color.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tools/commands/install_session.h"
#include "torvy/cli/tools/tool.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli::tools::commands {
namespace {

namespace fs = std::filesystem;
namespace pb = proto::v1;

const fmt::text_style kBold = fmt::emphasis::bold;
const fmt::text_style kGreen = fmt::fg(fmt::terminal_color::bright_green);
const fmt::text_style kGrey = fmt::fg(fmt::terminal_color::bright_black);
const fmt::text_style kRed = fmt::fg(fmt::terminal_color::red);
const fmt::text_style kRedBold =
    fmt::fg(fmt::terminal_color::red) | fmt::emphasis::bold;
const fmt::text_style kCyan = fmt::fg(fmt::terminal_color::bright_cyan);

// The positional names of one subcommand, in the order typed. Empty when none were given.
struct ToolNames {
  std::vector<std::string> tool_names;
};

// Prints through the context's output and colour setting.
class Printer {
 public:
  explicit Printer(context::AppContext& context)
      : out_(context.out.stream()), color_(context.color) {}

  template <typename... Args>
  void Plain(fmt::format_string<Args...> format, Args&&... args) {
    // A colour setting of 1 is passed on as 0 for unstyled text; other settings go through
    // unchanged. Styled() passes the setting as it is.
    base::PrintStyled(color_ == 1 ? 0 : color_, out_, fmt::text_style(), format,
                      std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Styled(const fmt::text_style& style, fmt::format_string<Args...> format,
              Args&&... args) {
    base::PrintStyled(color_, out_, style, format, std::forward<Args>(args)...);
  }

 private:
  std::FILE* out_;
  int color_;
};

// Picks noun and verb together for the headings: 1 gives "1 tool was enabled:", 2 gives "2 tools
// were enabled:".
const char* ToolsWere(int count) {
  return count == 1 ? "tool was" : "tools were";
}
const char* Errors(int count) { return count == 1 ? "error" : "errors"; }

// Sends the names to the daemon in one request and prints its answer in up to three groups:
// enabled, updated and undefined. For example, one newly enabled tool, one that was enabled before
// and one unknown name print "2 tools were enabled:" and "1 error enabling tools:", and exit with
// 1.
void RunToolsEnable(context::AppContext& context, int& exit_code,
                    const process::Options& daemon_options,
                    const ToolNames& options) {
  telemetry::TrackEvent(context, "tools enable", {});
  // Called for its effect alone, before the daemon is contacted; the object itself isn't needed
  // here.
  std::ignore = context.GetTorvyContext();
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  InstallSession session(daemon.channel);
  grpc::ClientContext call;
  pb::EnableRequest request;
  for (const std::string& name : options.tool_names)
    request.add_tool_name(name);
  pb::EnableResponse response;
  // A failed call throws here, before anything is printed and with exit_code unchanged. Unknown
  // names are no call failure: they come back inside the response.
  base::ExpectOkOrThrow(session.stub->Enable(&call, request, &response));

  Printer print(context);
  const int enabled = response.enabled_tool_size();
  const int already = response.error().already_enabled_tool_size();
  const int undefined = response.error().undefined_tool_size();
  const int updated = response.updated_tool_size();
  // Tools that were enabled before count in this heading, since the user's request holds for them
  // as well; the grey note tells them apart.
  if (enabled + already > 0) {
    print.Styled(kBold, "{} {} enabled:\n", enabled + already,
                 ToolsWere(enabled + already));
    for (const pb::EnabledTool& tool : response.enabled_tool()) {
      print.Plain("  {}", tool.name());
      // The version is optional, so the line is put together in pieces and may end after the name.
      if (tool.has_version()) print.Styled(kGreen, " {}", tool.version());
      print.Plain("\n");
    }
    for (const std::string& name : response.error().already_enabled_tool()) {
      print.Plain("  {}", name);
      print.Styled(kGrey, " (already enabled)\n");
    }
  }
  if (updated > 0) {
    print.Styled(kBold, "{} {} updated:\n", updated, ToolsWere(updated));
    for (const pb::UpdatedTool& tool : response.updated_tool()) {
      print.Plain("  {}", tool.name());
      // With an old version the line reads "name 1.0 → 1.1"; without one the arrow is left out and
      // just the new version follows the name.
      if (!tool.old_version().empty()) {
        print.Styled(kGrey, " {} →", tool.old_version());
      }
      print.Styled(kGreen, " {}", tool.new_version());
      print.Plain("\n");
    }
  }
  if (undefined > 0) {
    if (enabled != 0 || already != 0) print.Plain("\n");
    print.Styled(kRedBold, "{} {} enabling tools:\n", undefined,
                 Errors(undefined));
    for (const std::string& name : response.error().undefined_tool()) {
      print.Styled(kRed, "  {} is not a defined tool\n", name);
    }
  }
  // Only an undefined name makes the command fail. Asking again for a tool that is already enabled
  // gives 0.
  exit_code = undefined > 0 ? 1 : 0;
}

// Same flow as RunToolsEnable(), but without versions or an updated group, since the disabled
// tools come back as bare names.
void RunToolsDisable(context::AppContext& context, int& exit_code,
                     const process::Options& daemon_options,
                     const ToolNames& options) {
  telemetry::TrackEvent(context, "tools disable", {});
  std::ignore = context.GetTorvyContext();
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  InstallSession session(daemon.channel);
  grpc::ClientContext call;
  pb::DisableRequest request;
  for (const std::string& name : options.tool_names)
    request.add_tool_name(name);
  pb::DisableResponse response;
  base::ExpectOkOrThrow(session.stub->Disable(&call, request, &response));

  Printer print(context);
  const int disabled = response.disabled_tool_size();
  const int already = response.error().already_disabled_tool_size();
  const int undefined = response.error().undefined_tool_size();
  if (disabled + already > 0) {
    print.Styled(kBold, "{} {} disabled:\n", disabled + already,
                 ToolsWere(disabled + already));
    for (const std::string& name : response.disabled_tool()) {
      print.Plain("  {}\n", name);
    }
    for (const std::string& name : response.error().already_disabled_tool()) {
      print.Plain("  {}", name);
      print.Styled(kGrey, " (already disabled)\n");
    }
  }
  if (undefined > 0) {
    // The blank line separates the errors from the list above and is skipped when no such list was
    // printed.
    if (disabled != 0 || already != 0) print.Plain("\n");
    print.Styled(kRedBold, "{} {} disabling tools:\n", undefined,
                 Errors(undefined));
    for (const std::string& name : response.error().undefined_tool()) {
      print.Styled(kRed, "  {} is not a defined tool\n", name);
    }
  }
  // A tool that was already disabled is no error; an undefined one is.
  exit_code = undefined > 0 ? 1 : 0;
}

// One tool's result, copied out of the response so that it can be sorted. error_path is set
// exactly for the entries in `failed`, which is why the printing below dereferences it without a
// check.
struct InstallOutcome {
  std::string name;
  std::string version;
  std::optional<std::string> error_path;
};

// Gives an empty string for a file that can't be opened, so a missing error file doesn't stop the
// report.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Installs the named tools, or all of them when no name is given, in two calls: a streamed one
// that drives the progress display, then one that fetches the results. Both carry the same session
// id, which is how the second finds what the first did. Names are checked locally beforehand, so
// one bad name stops the whole command before any install is requested.
void RunToolsInstall(context::AppContext& context, int& exit_code,
                     const process::Options& daemon_options,
                     const ToolNames& options) {
  // Has to come before TryGetTorvyContext() below, whose result is used without a null check.
  std::ignore = context.GetTorvyContext();
  // The clock starts after the context is loaded, so the reported duration covers the connection,
  // the install and the printing, but not the loading. A steady clock isn't affected by changes to
  // the system time.
  const auto start = std::chrono::steady_clock::now();
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  const std::shared_ptr<context::TorvyContext> torvy =
      context.TryGetTorvyContext();
  // Refused here, before any progress is drawn.
  for (const std::string& name : options.tool_names) {
    const Tool* tool = torvy->FindTool(name);
    if (tool == nullptr)
      base::ThrowUserException("Tool '{}' is not defined", name);
    // A tool that is defined but disabled is refused too; the user has to enable it first.
    if (!tool->IsEnabled()) {
      base::ThrowUserException("Tool '{}' is not enabled", name);
    }
  }

  // The display outlives the session, whose end comes after the printing.
  tui::ProgressBarProvider progress(1, "Installing Tools",
                                    context.options.ci_progress,
                                    context.options.no_progress);
  std::vector<InstallOutcome> installed;
  std::vector<InstallOutcome> failed;
  {
    // The session lives to the end of this block, since GetInstallResults() still needs it once
    // the stream is done.
    InstallSession session(daemon.channel);
    {
      // This context is confined to the inner block because a gRPC ClientContext serves a single
      // call; the results request below makes its own.
      grpc::ClientContext call;
      pb::InstallRequest request;
      request.set_session_id(session.session_id);
      for (const std::string& name : options.tool_names) {
        request.add_tool_name(name);
      }
      auto reader = session.stub->Install(&call, request);
      // Reads the stream through the progress display. The response's per-tool results aren't
      // taken from here but from the second call.
      progress.GrpcStatusStreamConsumer<pb::InstallResponse>(true)(&call,
                                                                   *reader);
    }
    // Comes before the results are fetched and printed, so that the lists follow the progress
    // display.
    progress.WaitForStop();

    grpc::ClientContext call;
    pb::GetInstallResultsRequest request;
    request.set_session_id(session.session_id);
    pb::GetInstallResultsResponse response;
    base::ExpectOkOrThrow(
        session.stub->GetInstallResults(&call, request, &response));
    for (const pb::ToolInstallResult& result : response.tool_install_result()) {
      InstallOutcome outcome{result.name(), result.version(), std::nullopt};
      // Presence decides, not content: a result whose error path is set but empty still counts as
      // failed.
      if (result.has_error_path()) {
        outcome.error_path = result.error_path();
        failed.push_back(std::move(outcome));
      } else {
        installed.push_back(std::move(outcome));
      }
    }
    const auto by_name = [](const InstallOutcome& a, const InstallOutcome& b) {
      return a.name < b.name;
    };
    // Sorted by name for output that doesn't depend on the order of the results; entries with
    // equal names keep the order they came in.
    std::stable_sort(installed.begin(), installed.end(), by_name);
    std::stable_sort(failed.begin(), failed.end(), by_name);

    Printer print(context);
    if (!installed.empty()) {
      print.Styled(kBold, "Installed:\n");
      for (const InstallOutcome& tool : installed) {
        print.Plain("  {}", tool.name);
        print.Styled(kGreen, " {}\n", tool.version);
      }
      if (!failed.empty()) print.Plain("\n");
    }
    if (!failed.empty()) {
      print.Styled(kBold, "Failed:");
      print.Plain("\n");
      const fs::path root =
          context.paths != nullptr ? context.paths->repo_root : fs::path();
      for (const InstallOutcome& tool : failed) {
        print.Plain("  {}", tool.name);
        print.Styled(kRed, " {}", tool.version);
        // Shortens the path for display: under the root /r, /r/out/a.yaml is shown as out/a.yaml.
        // The computation is purely textual and the file need not exist. If there is no root, an
        // absolute path gives an empty result and the line ends in "()".
        const std::string shown =
            tool.error_path->empty()
                ? std::string()
                : fs::path(*tool.error_path).lexically_relative(root).string();
        print.Styled(kGrey, " ({})", shown);
        print.Plain("\n");
      }
      // On GitHub Actions the error files are printed in full, each in a group that the log view
      // can fold, because the paths alone are of little use once the job's machine is gone.
      if (base::DetectCiProvider(base::GetEnv).provider ==
          base::CiProvider::kGithubActions) {
        for (const InstallOutcome& tool : failed) {
          print.Plain("::group::{}\n", *tool.error_path);
          print.Plain("{}\n", ReadWholeFile(*tool.error_path));
          print.Plain("::endgroup::\n");
        }
      }
    }
    // Reached with exit code 0: an empty result is not a failure.
    if (installed.empty() && failed.empty()) {
      print.Styled(kBold, "No tools to install\n");
    }
  }
  // Called after the session's block has ended, so the session is closed while the display still
  // exists.
  progress.Finish();
  exit_code = failed.empty() ? 0 : 1;
  // Whole milliseconds, rounded down. Both values go out as strings, for example "0" and "1500"
  // for a successful run of 1.5 seconds. A run that ended in an exception doesn't get here and
  // sends no event.
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  telemetry::TrackEvent(context, "tools install",
                        {{"exit_code", std::to_string(exit_code)},
                         {"duration_ms", std::to_string(duration.count())}});
}

void RunToolsList(context::AppContext& context, int& exit_code) {
  telemetry::TrackEvent(context, "tools list", {});
  const std::shared_ptr<context::TorvyContext> torvy =
      context.GetTorvyContext();
  // The set sorts by name and merges repeats: two definitions of one name look up the same tool,
  // yield the same pair and give a single row.
  std::set<std::pair<std::string, bool>> tools;
  for (const ToolSettings& definition : torvy->definitions().tools) {
    // A name defined twice is shown as the context made it.
    const Tool* tool = torvy->FindTool(definition.name);
    // Falls back to the definition's own flag when the context has no tool of that name.
    tools.emplace(definition.name,
                  tool != nullptr ? tool->IsEnabled() : definition.enabled);
  }
  Printer print(context);
  print.Styled(kBold, "All Tools:\n");
  for (const auto& [name, enabled] : tools) {
    if (enabled) {
      print.Styled(kGreen, "✔");
      print.Plain(" {}\n", name);
    } else {
      // The two spaces take the place of the check mark and its space, so the names line up.
      print.Styled(kGrey, "  {}\n", name);
    }
  }
  print.Styled(kGrey, "\nRun ");
  print.Styled(kCyan, "torvy tools enable <tool>");
  print.Styled(kGrey, " to enable new tools\n");
  exit_code = 0;
}

}  // namespace

// Only registers the commands; the Run functions are called later, during parsing. The callbacks
// keep references to `context` and `exit_code`, so both have to outlive the parse, and
// daemon_options must not be null.
void SetupCliTools(context::AppContext& context, CLI::App& root_app,
                   int& exit_code,
                   std::shared_ptr<process::Options> daemon_options) {
  base::CliCommand root(root_app);
  base::CliCommand tools =
      root.add_subcommand("tools", "universal tool manager");

  // Shared by the three subcommands that take tool names. `run` is a parameter because they differ
  // only in their texts and in the function called.
  const auto add = [&](const char* name, const char* description,
                       const char* option_description, auto run) {
    base::CliCommand command = tools->add_subcommand(name, description);
    // The parser writes into tool_names through a reference after this lambda has returned. The
    // callback holds a shared pointer to the same object, which keeps it alive until then.
    auto options = std::make_shared<ToolNames>();
    command->add_option("tool", options->tool_names, option_description);
    command->callback([&context, &exit_code, daemon_options, options, run] {
      // daemon_options is dereferenced here and not at registration, so values that parsing puts
      // into it beforehand are seen.
      run(context, exit_code, *daemon_options, *options);
    });
  };
  add("enable", "enable tools", "tool(s) to enable", RunToolsEnable);
  add("disable", "disable tools", "tool(s) to disable", RunToolsDisable);
  add("install", "install tools",
      "tool(s) to install. If empty, all tools are installed", RunToolsInstall);
  // Takes no names and no daemon options, so it is added without the helper.
  tools->add_subcommand("list", "list tools")->callback([&context, &exit_code] {
    RunToolsList(context, exit_code);
  });
}

}  // namespace torvy::cli::tools::commands
