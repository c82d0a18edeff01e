/*
 * Provides what the compile-commands databases share: a map from file to command that the first
 * recorded command wins, a lookup in it, and helpers that make a command absolute and turn it into
 * JSON. It also picks the kind of database from the lint configuration and the repository root,
 * and builds the matching factory.
 */
#include "torvy/cli/lint/definition/compile_commands_database.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/definition/bazel_compile_commands_database.h"
#include "torvy/cli/lint/definition/json_compile_commands_database.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

CompileCommandsDatabase::~CompileCommandsDatabase() = default;
CompileCommandsDatabaseFactory::~CompileCommandsDatabaseFactory() = default;

// Does nothing by default; a database that has to fetch commands for given files overrides it.
void CompileCommandsDatabase::Query(const std::vector<base::RelativePath>&) {}

// The name must be spelled exactly as it was recorded. The result is a copy, so a caller can
// change it, for instance with MakeAbsolute, without touching the record.
CompileCommand CompileCommandsDatabase::GetCompileCommand(
    std::string_view file) const {
  auto found = commands_.find(std::string(file));
  if (found == commands_.end()) {
    throw CompileCommandException(
        fmt::format("No compile commands found for file {}", file));
  }
  return found->second;
}

// Returns false and keeps the earlier command when the key is already there.
bool CompileCommandsDatabase::Record(std::string key, CompileCommand command) {
  return commands_.try_emplace(std::move(key), std::move(command)).second;
}

void MakeAbsolute(CompileCommand& command, const base::AbsolutePath& root) {
  // With root "/repo" and directory ".", this gives "/repo/", and the trailing slash is removed
  // below. An absolute directory replaces the root.
  fs::path directory = (root.path() / command.directory).lexically_normal();
  // "/repo/." normalises to "/repo/".
  if (directory.filename().empty() && directory != directory.root_path()) {
    directory = directory.parent_path();
  }
  // "src/a.cc" becomes "/repo/src/a.cc", while an absolute file such as
  // "/ob/external/zlib/inflate.c" keeps its own path.
  command.file = (directory / command.file).lexically_normal().string();
  command.directory = directory.string();
}

nlohmann::json CompileCommandToJson(const CompileCommand& command) {
  // The arguments become one quoted string under "command", so a reader has to split it by quoting
  // rules.
  return nlohmann::json{{"command", base::JoinQuoted(command.arguments)},
                        {"file", command.file},
                        {"directory", command.directory}};
}

// `configured` is the raw enum number, so it can hold a value that the enum does not name.
CompileCommandsKind ChooseCompileCommandsKind(int32_t configured,
                                              const fs::path& repo_root) {
  switch (configured) {
    case proto::v1::COMPILE_COMMANDS_BAZEL:
      return CompileCommandsKind::kBazel;
    case proto::v1::COMPILE_COMMANDS_JSON:
      return CompileCommandsKind::kJson;
    case proto::v1::COMPILE_COMMANDS_UNSPECIFIED:
      // Any file-system object counts, a dangling link included.
      return fs::exists(fs::symlink_status(repo_root / "WORKSPACE"))
                 ? CompileCommandsKind::kBazel
                 : CompileCommandsKind::kJson;
    // Protobuf reserves these two numbers as sentinels in its generated enums, so they are
    // refused; other unknown numbers count as JSON.
    case std::numeric_limits<int32_t>::max():
    case std::numeric_limits<int32_t>::min():
      throw std::runtime_error(fmt::format(
          "No matching CompileCommands enum value: {}", configured));
    default:
      return CompileCommandsKind::kJson;
  }
}

std::unique_ptr<CompileCommandsDatabaseFactory>
MakeCompileCommandsDatabaseFactory(context::AppContext& app,
                                   const base::AbsolutePath& root) {
  // The kind, the extra flags and the roots are fixed from this configuration when the factory is
  // made. Only the Bazel settings are read again later, through `app`, which must therefore
  // outlive the factory and its databases.
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  const proto::v1::LintConfig& lint = config->lint();
  std::vector<std::string> extra_flags(lint.extra_compilation_flags().begin(),
                                       lint.extra_compilation_flags().end());
  if (ChooseCompileCommandsKind(lint.compile_commands(), root.path()) ==
      CompileCommandsKind::kBazel) {
    return std::make_unique<BazelCompileCommandsDatabase::Factory>(
        BazelSettingsFromApp(app), std::move(extra_flags));
  }
  std::vector<base::RelativePath> roots;
  for (const std::string& entry : lint.compile_commands_roots()) {
    roots.emplace_back(entry);
  }
  return std::make_unique<JsonCompileCommandsDatabase::Factory>(
      std::move(roots), std::move(extra_flags));
}

}  // namespace torvy::cli::lint
