#include "torvy/cli/shell/shell_hooks.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "torvy/base/cli/visibility.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/shell/detect.h"
#include "torvy/cli/shell/hooks.h"

namespace torvy::cli::shell_hooks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolsDirVariable = "TORVY_SHELL_HOOKS_TOOLS_DIR";

// Ends the run while the command line is parsed, with success and no
// further output.
class CallForShellHooks : public CLI::Success {
 public:
  CallForShellHooks() : CLI::Success("CallForShellHooks", "", CLI::ExitCodes::Success) {}
};

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A PATH entry the shell takes as one directory, wherever it is entered.
bool UsablePathEntry(std::string_view entry) {
  return !entry.empty() && entry.front() == '/' &&
         entry.find_first_of(":\n\r") == std::string_view::npos;
}

void RunShellHooks(const std::string& target) {
  if (!target.empty()) setenv("SHELL", target.c_str(), 1);
  try {
    const fs::path root = context::DetectRepoTarget(fs::current_path()).root;
    std::error_code error;
    const bool in_repository =
        fs::exists(fs::symlink_status(root / ".torvy", error));
    const std::string wanted =
        ToolsDirList(root, RepositoryToolsDir(root), stderr);
    const shell::ShellSet shells;
    const shell::Shell& shell = *shell::DetectShell(shells);
    const Transition transition =
        ComputeTransition(EnvOrEmpty("PATH"),
                          EnvOrEmpty(kToolsDirVariable.data()), wanted,
                          in_repository);
    if (!transition.message.empty()) {
      std::fputs((transition.message + "\n").c_str(), stderr);
      const std::string text = shell.ExportStatements(transition.changes);
      if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // The shell evaluates standard output: errors go to standard error.
    std::fputs(fmt::format("torvy: {}\n", e.what()).c_str(), stderr);
    throw CLI::RuntimeError(1);
  }
  throw CallForShellHooks();
}

}  // namespace

std::optional<fs::path> RepositoryToolsDir(const fs::path& root) {
  const base::ReleaseType release = base::GetReleaseType();
  const fs::path link =
      root / ".torvy" / context::LinkName(context::LinkedDir::kTools, release);
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  try {
    const fs::path expected =
        config::GetCacheDir() / context::ReposFolderName(release) /
        context::RepoCacheKey(root) /
        context::CacheDirName(context::LinkedDir::kTools);
    if (target != expected) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return link;
}

std::string ToolsDirList(const fs::path& root,
                         const std::optional<fs::path>& tools_dir,
                         std::FILE* err) {
  std::string list = tools_dir ? tools_dir->native() : std::string();
  const fs::path file = root / ".torvy" / "torvy.yaml";
  std::error_code error;
  if (!fs::exists(file, error)) return list;
  try {
    const YAML::Node document = YAML::Load(base::ReadRegularFile(file));
    // Looked up step by step: a missing key is no error, a scalar on the
    // way is.
    const YAML::Node cli = document["cli"];
    if (!cli) return list;
    const YAML::Node hooks = cli["shell_hooks"];
    if (!hooks) return list;
    const YAML::Node path_add = hooks["path_add"];
    if (!path_add || !path_add.IsSequence()) return list;
    for (const YAML::Node& element : path_add) {
      if (!element.IsDefined() || !element.IsScalar()) {
        throw std::runtime_error(
            "Unexpected entry in torvy config under cli -> shell_hooks -> "
            "path_add");
      }
      const std::string entry = absl::StrReplaceAll(
          element.as<std::string>(), {{"${workspace}", root.native()}});
      if (!UsablePathEntry(entry)) {
        // Relative entries would follow the shell's working directory, and
        // ":" or a line break would add entries nobody wrote.
        std::fputs(fmt::format("Failed to parse torvy config: skipping "
                               "path_add entry '{}': not an absolute path "
                               "without ':' or a line break\n",
                               entry)
                       .c_str(),
                   err);
        continue;
      }
      list = list.empty() ? entry : entry + ":" + list;
    }
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Failed to parse torvy config: {}\n", e.what()).c_str(),
               err);
  }
  return list;
}

Transition ComputeTransition(const std::string& path, const std::string& loaded,
                             const std::string& wanted, bool in_repository) {
  // A repository with nothing to add counts as outside: an empty entry
  // would put the working directory on PATH.
  const bool inside = in_repository && !wanted.empty();
  Transition transition;
  if (loaded == wanted || (loaded.empty() && !inside)) return transition;
  const std::string without_loaded =
      loaded.empty() ? path : absl::StrReplaceAll(path, {{loaded + ":", ""}});
  const std::string name(kToolsDirVariable);
  if (!inside) {
    transition.message = "torvy: unloading";
    transition.changes["PATH"] = without_loaded;
    transition.changes[name] = std::nullopt;
  } else {
    transition.message = loaded.empty() ? "torvy: loading environment"
                                        : "torvy: swapping environment";
    transition.changes["PATH"] = wanted + ":" + without_loaded;
    transition.changes[name] = wanted;
  }
  return transition;
}

void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code) {
  std::ignore = exit_code;
  auto target = std::make_shared<std::string>();

  CLI::App* hooks = root.add_subcommand("shell-hooks", "Called by shell-hooks");
  hooks->add_option("shell-target", *target, "SHELL target to export variable");
  base::ApplyCliVisibility(hooks, base::CliVisibility::kHidden);
  // Before the frame's own callback: nothing is logged or set up.
  hooks->parse_complete_callback([target] { RunShellHooks(*target); });

  CLI::App* group = root.add_subcommand("shellhooks", "");
  CLI::App* install = group->add_subcommand("install", "Install shell hooks");
  install->add_option("shell-target", *target,
                      "SHELL target to export variable");
  install->final_callback([&context, target] {
    if (!target->empty()) setenv("SHELL", target->c_str(), 1);
    const shell::ShellSet shells;
    shell::InitializeHooks(shells, context, /*force_rc=*/true);
  });
}

}  // namespace torvy::cli::shell_hooks
