// `generate-compile-commands`: writes compile_commands.json at the root of a
// Bazel workspace, for editors and tools that read one.
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "torvy/base/cli/visibility.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/definition/bazel_compile_commands_database.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {

void GenerateCompileCommands(context::AppContext& context) {
  if (context.paths == nullptr) {
    throw std::runtime_error(
        "No paths set when trying to generate compile commands");
  }
  const base::AbsolutePath root(
      std::filesystem::absolute(context.paths->repo_root));
  const auto& flags =
      context.TryGetTorvyConfigPb()->lint().extra_compilation_flags();
  BazelCompileCommandsDatabase::Factory factory(
      BazelSettingsFromApp(context),
      std::vector<std::string>(flags.begin(), flags.end()));
  std::unique_ptr<CompileCommandsDatabase> database;
  try {
    database = factory.Create(root.string());
    database->QueryAll();
  } catch (const base::TorvyException& e) {
    // No Bazel is the user's situation, not a fault of the program.
    const YAML::Node description = e.details()["description"];
    if (description.IsScalar() &&
        description.Scalar() == "Unable to find bazel binary") {
      throw base::SituationException(
          "generate-compile-commands needs Bazel: install bazel or bazelisk "
          "on PATH, or put it at tools/bazel in the workspace");
    }
    throw;
  }

  // Written to a temporary file and renamed into place: a failed write
  // leaves the old database whole for the tools that read it. A committed
  // link or other special file in its place is refused, not replaced.
  const std::filesystem::path target = (root / "compile_commands.json").path();
  const std::filesystem::file_status status =
      base::FileStatus(target, /*follow_links=*/false);
  if (std::filesystem::exists(status) &&
      !std::filesystem::is_regular_file(status)) {
    base::ThrowUserException("{} is not a regular file; not replacing it",
                             target.string());
  }
  std::string text = "[\n";
  const std::map<std::string, CompileCommand>& commands = database->commands();
  size_t written = 0;
  for (const auto& [key, stored] : commands) {
    CompileCommand command = stored;
    MakeAbsolute(command, root);
    text += CompileCommandToJson(command).dump();
    text += ++written < commands.size() ? ",\n" : "\n";
  }
  text += "]\n";
  // A database the user made private or shared stays so.
  const unsigned mode =
      std::filesystem::exists(status)
          ? static_cast<unsigned>(status.permissions() &
                                  std::filesystem::perms::mask)
          : 0644;
  base::ReplaceFileContents(target, text, mode);
}

void SetupCliGenerateCompileCommands(context::AppContext& context,
                                     CLI::App& root) {
  CLI::App* command = root.add_subcommand(
      "generate-compile-commands", "generate compile commands for all files");
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  command->final_callback([&context] { GenerateCompileCommands(context); });
}

}  // namespace torvy::cli::lint
