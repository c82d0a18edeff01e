/*
 * Fills the compile-commands database from Bazel's action graph. Both queries only build a query
 * expression and hand it to RunAquery, which re-reads the settings, locates the executable, runs
 * the aquery, parses the graph and records one cleaned-up command per source file. The labels
 * gathered there feed BuildCompilationPrerequisites and ReplaceKey, so those two have something to
 * work with only after a query has recorded commands. The output base is looked up once per
 * database, and its outcome, good or bad, is reused.
 */
#include "torvy/cli/lint/definition/bazel_compile_commands_database.h"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/proto/bazel/analysis_v2.pb.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExternal = "external/";

// Links are not followed, so a dangling link exists. Any error other than "not found", such as a
// denied directory, also counts as absent; `error` is read last because symlink_status has to fill
// it first.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found &&
         !error;
}

// The regular-file test keeps out directories, which usually carry the execute bit too.
bool IsExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// "external/x" becomes the same path below Bazel's output base.
void RewriteExternal(std::string& argument, const std::string& prefix) {
  if (argument.size() >= kExternal.size() && argument.starts_with(kExternal)) {
    argument.replace(0, kExternal.size(), prefix);
    return;
  }
  // Only the first "=external/" is handled. In "--sysroot=external/sdk" the match is at 9, so the
  // 9 characters from 10 on are replaced and the "=" stays: "--sysroot=/ob/external/sdk" for the
  // prefix "/ob/external/".
  if (argument.size() >= kExternal.size() + 1) {
    const size_t found = argument.find(fmt::format("={}", kExternal));
    if (found != std::string::npos) {
      argument.replace(found + 1, kExternal.size(), prefix);
    }
  }
}

}  // namespace

BazelSettingsSource BazelSettingsFromApp(context::AppContext& app) {
  return [&app] {
    // The shared pointer keeps this configuration alive while `bazel` refers into it.
    std::shared_ptr<const config::proto::v1::TorvyConfig> config =
        app.TryGetTorvyConfigPb();
    const proto::v1::BazelConfig& bazel = config->lint().bazel();
    BazelSettings settings;
    for (const proto::v1::CompilerOverridePath& entry :
         bazel.compiler_override_paths()) {
      // The numbers are cast straight across, so the proto enums and the base enums must keep the
      // same numbering.
      settings.compiler_override_paths.push_back(
          {static_cast<base::OperatingSystem>(entry.os()),
           static_cast<base::Cpu>(entry.cpu()), entry.path()});
    }
    settings.workspace_paths.assign(bazel.paths().workspace().begin(),
                                    bazel.paths().workspace().end());
    settings.system_paths.assign(bazel.paths().system().begin(),
                                 bazel.paths().system().end());
    // Unset stays nullopt, which makes QueryAll use its default query; a query set to an empty
    // string is passed on as it is.
    if (bazel.has_all_targets_query()) {
      settings.all_targets_query = bazel.all_targets_query();
    }
    return settings;
  };
}

std::unique_ptr<CompileCommandsDatabase>
BazelCompileCommandsDatabase::Factory::Create(std::string root) const {
  // Settings and flags are copied, so one factory can create several databases.
  return std::make_unique<BazelCompileCommandsDatabase>(
      settings_, std::move(root), extra_flags_);
}

BazelCompileCommandsDatabase::BazelCompileCommandsDatabase(
    BazelSettingsSource settings, std::string root,
    std::vector<std::string> extra_flags)
    : settings_(std::move(settings)),
      root_(std::move(root)),
      extra_flags_(std::move(extra_flags)) {}

void BazelCompileCommandsDatabase::QueryAll() {
  const std::optional<std::string> configured = settings_().all_targets_query;
  // With no filter, every action that has a source file is recorded.
  RunAquery(configured.value_or("mnemonic(CppCompile, //...)"), std::nullopt);
}

void BazelCompileCommandsDatabase::Query(
    const std::vector<base::RelativePath>& files) {
  if (files.empty()) return;
  std::set<base::RelativePath> packages;
  absl::flat_hash_set<std::string> filter;
  for (const base::RelativePath& file : files) {
    base::RelativePath package = file.ParentPath();
    // Walks up from the file's directory: "lib/x/c.cc" tries "lib/x", then "lib". The root is
    // compared after its own BUILD check, so a file can belong to the root package, and the walk
    // ends there.
    while (true) {
      const fs::path directory = fs::path(root_) / package.path();
      if (Exists(directory / "BUILD") || Exists(directory / "BUILD.bazel")) {
        break;
      }
      if (package == base::RelativePath()) {
        throw std::runtime_error(fmt::format(
            "Unable to find BUILD file in any parent dir of {}", file));
      }
      package = package.ParentPath();
    }
    // The set drops duplicate packages and sorts them, so the same files give the same query text.
    packages.insert(package);
    filter.insert(file.string());
  }
  std::string query = "mnemonic(CppCompile, ";
  bool first = true;
  for (const base::RelativePath& package : packages) {
    // The root package has an empty name. Root, "lib" and "src" give "//:all+//lib:all+//src:all".
    const std::string name =
        package == base::RelativePath() ? "" : package.string();
    query += fmt::format("{}//{}:all", first ? "" : "+", name);
    first = false;
  }
  query += ")";
  // The packages usually compile more than the requested files; the filter drops the rest.
  RunAquery(query, filter);
}

// Workspace candidates are checked at every call and win over a path found earlier. They only have
// to exist, while a file on PATH must also be executable.
void BazelCompileCommandsDatabase::FindBazel(const BazelSettings& settings) {
  for (const std::string& candidate : settings.workspace_paths) {
    const fs::path path = fs::path(root_) / candidate;
    if (Exists(path)) {
      bazel_path_ = path.string();
      return;
    }
  }
  // An earlier find is kept, so PATH is not searched again after a success.
  if (!bazel_path_.empty()) return;
  const char* path_variable = std::getenv("PATH");
  std::vector<std::string> directories;
  if (path_variable != nullptr) {
    for (std::string_view directory : base::Split(path_variable, ':')) {
      directories.emplace_back(directory);
    }
  }
  // Names come before directories: the first name in the last directory beats the second name in
  // the first one.
  for (const std::string& name : settings.system_paths) {
    for (const std::string& directory : directories) {
      const fs::path path = fs::path(directory) / name;
      if (IsExecutableFile(path)) {
        bazel_path_ = path.string();
        return;
      }
    }
  }
  YAML::Node details(YAML::NodeType::Map);
  details["description"] = "Unable to find bazel binary";
  details["bazel_workspace_paths"] = settings.workspace_paths;
  details["bazel_system_paths"] = settings.system_paths;
  details["PATH"] = directories;
  if (directories.empty()) {
    details["PATH"] = YAML::Node(YAML::NodeType::Sequence);
  }
  throw base::TorvyException(details);
}

// Leaves the exit code to the caller. Both streams are captured so that the output can be parsed
// and a failure can carry the whole result.
base::ExecutionResult BazelCompileCommandsDatabase::Run(
    std::vector<std::string> arguments) const {
  base::ExecuteOptions options;
  options.run_from = root_;
  options.capture_stdout = true;
  options.capture_stderr = true;
  return base::Execute(std::move(arguments), std::move(options));
}

base::ExecutionResult BazelCompileCommandsDatabase::RunAquery(
    const std::string& query,
    const std::optional<absl::flat_hash_set<std::string>>& filter) {
  const BazelSettings settings = settings_();
  FindBazel(settings);
  // The first matching entry wins, and kUnspecified matches any system or processor, so specific
  // entries belong before general ones.
  for (const CompilerOverridePath& entry : settings.compiler_override_paths) {
    if ((entry.os == base::OperatingSystem::kUnspecified ||
         entry.os == base::kHostOperatingSystem) &&
        (entry.cpu == base::Cpu::kUnspecified || entry.cpu == base::kHostCpu)) {
      compiler_override_ = entry.path;
      break;
    }
  }
  base::ExecutionResult result = Run(
      {bazel_path_, "aquery", query, "--output=proto", "--implicit_deps=false",
       "--tool_deps=false", "--include_aspects", "--build_manual_tests", "-k"});
  // With -k Bazel prints what it could analyse even when it fails, so its
  // exit status says nothing about the output.
  analysis::ActionGraphContainer graph;
  try {
    // Empty output parses as a graph without actions, so it records nothing and does not throw.
    if (!graph.ParseFromString(result.std_out)) {
      throw std::runtime_error("The aquery output is not an action graph");
    }
  } catch (const std::exception&) {
    std::throw_with_nested(base::ExecutionException(
        "Unable to query bazel for needed compile commands", result));
  }
  // Actions name their target by number only; this maps the number to the label.
  absl::flat_hash_map<uint32_t, std::string> labels;
  for (const analysis::Target& target : graph.targets()) {
    labels.emplace(target.id(), target.label());
  }
  // ResolveOutputBase stores its exception and does not throw, because call_once would run it
  // again after a throw. It needs bazel_path_, which FindBazel has set by now.
  std::call_once(output_base_once_, [this] { ResolveOutputBase(); });
  if (output_base_error_) std::rethrow_exception(output_base_error_);

  for (const analysis::Action& action : graph.actions()) {
    std::vector<std::string> arguments(action.arguments().begin(),
                                       action.arguments().end());
    // Appended before the loop, so the extra flags go through the same rewriting and dropping as
    // Bazel's own.
    arguments.insert(arguments.end(), extra_flags_.begin(), extra_flags_.end());
    std::vector<std::string> kept;
    std::optional<std::string> source;
    for (size_t i = 0; i < arguments.size(); ++i) {
      std::string argument = arguments[i];
      // The override replaces the compiler before the rewrite, so an override below "external/" is
      // resolved as well.
      if (i == 0 && compiler_override_) argument = *compiler_override_;
      RewriteExternal(argument, external_prefix_);
      // Only notes the file; the next round keeps it as an ordinary argument.
      if (argument == "-c" && i + 1 < arguments.size()) {
        source = arguments[i + 1];
      }
      // Clang does not know the first flag, and the second would write a dependency file.
      if (argument == "-fno-canonical-system-headers" || argument == "-MD") {
        continue;
      }
      // Skips the operand too. Only the separate form is recognised, not "-ofile".
      if (argument == "-MF" || argument == "-o") {
        ++i;
        continue;
      }
      kept.push_back(std::move(argument));
    }
    // Without "-c" there is no file to file the command under.
    if (!source) continue;
    // The key gets the same rewrite as the argument, so the two agree.
    if (source->size() >= kExternal.size() && source->starts_with(kExternal)) {
      source->replace(0, kExternal.size(), external_prefix_);
    }
    if (filter && !filter->contains(*source)) continue;
    // An action whose target is not in the graph makes at() throw.
    targets_.insert(labels.at(action.target_id()));
    // The directory is relative to the workspace root. Record keeps the first command when several
    // actions compile the same file.
    Record(*source, CompileCommand{".", *source, std::move(kept)});
  }
  return result;
}

void BazelCompileCommandsDatabase::ResolveOutputBase() {
  try {
    base::ExecutionResult result = Run({bazel_path_, "info", "output_base"});
    if (result.exit_code != 0) {
      throw base::ExecutionException(
          "Bazel info returned non-zero exit code when querying for "
          "output_base",
          result);
    }
    // Takes the first line, or everything when there is no newline: "/ob\n" gives the prefix
    // "/ob/external/".
    const std::string output_base =
        result.std_out.substr(0, result.std_out.find('\n'));
    external_prefix_ = fmt::format("{}/{}/", output_base, "external");
  } catch (...) {
    output_base_error_ = std::current_exception();
  }
}

void BazelCompileCommandsDatabase::BuildCompilationPrerequisites() {
  // Recorded targets also imply that FindBazel has set bazel_path_.
  if (targets_.empty()) return;
  std::vector<std::string> arguments = {
      bazel_path_, "build", "--remote_download_outputs=all",
      "--output_groups=compilation_prerequisites_INTERNAL_"};
  arguments.insert(arguments.end(), targets_.begin(), targets_.end());
  base::ExecutionResult result = Run(std::move(arguments));
  // Unlike for the aquery, a non-zero exit is an error here.
  if (result.exit_code != 0) {
    throw base::ExecutionException(
        "Bazel returned non-zero exit code when building compilation "
        "prerequisites",
        result);
  }
}

std::vector<std::string> BazelCompileCommandsDatabase::ReplaceKey(
    std::string_view key) const {
  if (key == "${bazel_targets}") {
    // The labels come from a hash set, so their order is not fixed.
    return std::vector<std::string>(targets_.begin(), targets_.end());
  }
  if (key == "${bazel}") return {bazel_path_};
  // An unknown key gives no words at all, which differs from the one empty word of an unset
  // executable.
  return {};
}

}  // namespace torvy::cli::lint
