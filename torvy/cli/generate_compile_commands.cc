// `generate-compile-commands`: writes compile_commands.json at the root of a
// Bazel workspace, for editors and tools that read one.
#include <fcntl.h>

#include <CLI/CLI.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "torvy/base/cli/visibility.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/bazel_compile_commands_database.h"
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
  std::unique_ptr<CompileCommandsDatabase> database =
      factory.Create(root.string());
  database->QueryAll();

  // Opened only now, so a failed query leaves an existing file alone. A
  // committed link or FIFO in its place is refused, never written through.
  base::File out = base::File::Open(
      (root / "compile_commands.json").path(),
      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, "wb");
  out.Write("[\n");
  const std::map<std::string, CompileCommand>& commands = database->commands();
  size_t written = 0;
  for (const auto& [key, stored] : commands) {
    CompileCommand command = stored;
    MakeAbsolute(command, root);
    out.Write(CompileCommandToJson(command).dump());
    out.Write(++written < commands.size() ? ",\n" : "\n");
  }
  out.Write("]\n");
  out.Close();
}

void SetupCliGenerateCompileCommands(context::AppContext& context,
                                     CLI::App& root) {
  CLI::App* command = root.add_subcommand(
      "generate-compile-commands", "generate compile commands for all files");
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  command->final_callback([&context] { GenerateCompileCommands(context); });
}

}  // namespace torvy::cli::lint
