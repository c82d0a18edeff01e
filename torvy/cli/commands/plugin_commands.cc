// `plugins add`.
#include "torvy/cli/commands/plugin_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "torvy/base/console/console.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/plugins/plugin_add.h"
#include "torvy/cli/plugins/plugin_version.h"
#include "torvy/cli/releases/release_lookup.h"

namespace torvy::cli::plugin {
namespace {

// One line from the context's input: "y"/"yes" or "n"/"no" in any case, an
// empty line for the default. An ended input answers no.
bool AskYesNo(context::AppContext& context, std::string_view question,
              bool default_answer) {
  // Asks again after any other input, such as "maybe". The loop ends only with a valid answer, an
  // empty line or the end of the input.
  for (;;) {
    fmt::print(context.out.stream(), "{} [{}] ", question,
               default_answer ? "Y/n" : "y/N");
    std::fflush(context.out.stream());
    std::string line;
    // Without this return an ended input would repeat the question forever. The answer is no even
    // where the default is yes.
    if (!context.in.ReadLine(line)) return false;
    // Removes the line end and trailing blanks, so "Yes \r" becomes "yes" after the lowering
    // below. Leading blanks stay, and " y" is asked again.
    while (!line.empty() &&
           std::isspace(static_cast<unsigned char>(line.back()))) {
      line.pop_back();
    }
    std::ranges::transform(line, line.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    // A line of blanks only is empty by now and counts as the default too.
    if (line.empty()) return default_answer;
    if (line == "y" || line == "yes") return true;
    if (line == "n" || line == "no") return false;
  }
}

}  // namespace

// Gathers what plugins::Add needs from the application. The callbacks keep a reference to the
// context, so it must outlive the returned environment. `context.paths` is dereferenced at once
// and must be set.
plugins::AddEnvironment MakeAddEnvironment(
    context::AppContext& context, CodeHostOptions code_host,
    plugins::DownloaderFactory downloads) {
  plugins::AddEnvironment env;
  env.repo_root = context.paths->repo_root;
  env.settings_dir = context.paths->settings_dir;
  env.working_dir = std::filesystem::current_path();
  env.out = context.out.stream();
  env.color = context.color;
  // Returns a copy of the configuration, fetched from the context at each call and not once when
  // the environment is built.
  env.load_config = [&context] { return *context.GetTorvyConfigPb(true); };
  env.edit_torvy_yaml = [&context](const plugins::AddEnvironment::Edit& edit) {
    return context.TryEditTorvyYaml(
        [&edit](const std::string& text) { return edit(text); });
  };
  env.ask_yes_no = [&context](std::string_view question, bool default_answer) {
    return AskYesNo(context, question, default_answer);
  };
  // Without a ref the newest release is asked for (the backend first, the
  // code host when that fails), and the plugin read there for the program
  // versions it needs.
  env.latest =
      [&context, code_host = std::move(code_host), downloads,
       repo_root = env.repo_root](
          std::string_view uri) -> std::optional<plugins::LatestPluginVersion> {
    GetReleaseRunner runner = clients::MakeReleaseRunner(context, code_host);
    // An empty factory selects the overload without one.
    return downloads ? plugins::GetLatestPluginVersion(runner, repo_root, uri,
                                                       downloads)
                     : plugins::GetLatestPluginVersion(runner, repo_root, uri);
  };
  env.downloader_factory = std::move(downloads);
  return env;
}

void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code) {
  CLI::App* plugins = root.add_subcommand("plugins", "manage plugins");
  auto options = std::make_shared<plugins::AddOptions>();
  CLI::App* add = plugins->add_subcommand("add", "add a plugin");
  add->add_option("--id", options->id,
                  "id to add the plugin as (if none set, uses last path "
                  "segment of uri)");
  // Positionals are filled in the order they are added: the first word is the uri, and an optional
  // second one the ref.
  add->add_option("uri", options->uri,
                  "uri to add the plugin from or local plugin path")
      ->required();
  add->add_option("ref", options->ref, "ref to add the plugin at");
  // The environment is built when the command runs, so the paths and the working directory are
  // those of that moment and not of the set-up.
  add->callback([options, &exit_code, &context] {
    exit_code = plugins::Add(MakeAddEnvironment(context), *options);
  });
}

}  // namespace torvy::cli::plugin
