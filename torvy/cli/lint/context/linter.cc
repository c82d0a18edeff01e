/*
 * Settles a linter in its constructor: it decides between the system's copy and a hermetic
 * install, binds the runtime and download, resolves the tools, then picks and creates the
 * installation directory. Each step reads what earlier ones stored, so their order matters. A
 * system linter skips the runtime and download step, tool resolution supplies a runtime only when
 * none is bound yet, and the directory depends on whether a download was bound. The remaining
 * methods read the settled state to provide default triggers, issue links and the exit-code
 * failure, which subclasses may override.
 */
#include "torvy/cli/lint/context/linter.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <variant>

#include "torvy/base/download/field_hasher.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/trigger.h"
#include "torvy/cli/lint/definition/file_type_triggers.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

// Runs in the member initializer list, so a command without a definition is rejected before
// definition() can dereference the null pointer.
LinterCommand Checked(LinterCommand command) {
  PRECONDITION(command.linter != nullptr);
  return command;
}

// The system's copy of the tool is used when nothing else would provide it:
// a runtime alone is installed hermetically, with its packages.
bool UsesSystemVersion(const LinterDefinition& definition) {
  // A disabled definition never counts as a system linter, so its runtime and download are still
  // looked up.
  if (!definition.enabled) return false;
  if (!definition.version.empty() && definition.version != "SYSTEM") {
    return false;
  }
  // With an empty version, a definition naming just a runtime gives false here; adding a package,
  // download, tool or main tool gives true, as does having no runtime.
  return definition.package.has_value() || !definition.runtime.has_value() ||
         !definition.download.empty() || !definition.tools.empty() ||
         definition.main_tool.has_value();
}

[[noreturn]] void ThrowUnknownRuntime(const std::string& name,
                                      runtimes::RuntimeType type) {
  base::ThrowUserException("Linter {} specifies unknown runtime {}", name,
                           runtimes::RuntimeName(type));
}

}  // namespace

Linter::Linter(const LintContext* context, LinterCommand command)
    : context_(context), command_(Checked(std::move(command))) {
  PRECONDITION(command_.linter != nullptr);
  const LinterDefinition& def = definition();
  name_ = def.name;
  command_name_ = command_.name;
  // The optional is set even when the version is "", so later checks ask whether it holds a value,
  // not whether its text is empty.
  if (UsesSystemVersion(def)) system_version_ = def.version;
  if (!system_version_) ResolveRuntimeAndDownload();
  ResolveTools();
  // A parser program run with a runtime the context lacks could never start.
  if (command_.parser && command_.parser->runtime &&
      context_->torvy_context()->FindRuntime(*command_.parser->runtime) ==
          nullptr) {
    ThrowUnknownRuntime(name_, *command_.parser->runtime);
  }
  install_dir_ = ChooseInstallDir();
  // An existing directory is no error; a failure to create one leaves the constructor as
  // std::filesystem::filesystem_error.
  std::filesystem::create_directories(install_dir_.path());
  if (def.version == "node") {
    PRECONDITION(resolved_runtime_ != nullptr);
    PRECONDITION(resolved_runtime_->IsEnabled());
    node_modules_ =
        NodeModulesManager{resolved_runtime_, context_->root().string(), name_};
  }
}

Linter::~Linter() = default;

void Linter::ResolveRuntimeAndDownload() {
  const LinterDefinition& def = definition();
  if (def.runtime) {
    runtimes::Runtime* runtime =
        context_->torvy_context()->FindRuntime(*def.runtime);
    if (runtime == nullptr) ThrowUnknownRuntime(name_, *def.runtime);
    runtime_ = runtime;
    resolved_runtime_ = runtime;
    // Only an enabled definition needs an enabled runtime; an unknown runtime throws for disabled
    // definitions too.
    if (def.enabled) PRECONDITION(runtime_->IsEnabled());
  }
  if (def.download.empty()) return;
  const base::Download* download = context_->FindDownload(def.download);
  if (download == nullptr) {
    base::ThrowUserException("Linter {}: Unable to find download {}", name_,
                             def.download);
  }
  std::string version;
  if (def.enabled) {
    // Neither empty nor "SYSTEM" here: an enabled definition with a download and such a version is
    // a system linter and never reaches this method.
    version = def.version;
  } else if (!def.known_good_version.empty()) {
    version = def.known_good_version;
  } else {
    version = download->version;
  }
  // The preparation task reports a download that cannot be bound; the
  // linter itself stays usable for everything else.
  try {
    // If this throws, download_ stays empty and ChooseInstallDir() falls back to the main tool or
    // the hashed name.
    download_.emplace(config::GetDownloadCacheDir(), *download, version);
  } catch (...) {
    download_error_ = std::current_exception();
  }
}

void Linter::ResolveTools() {
  const LinterDefinition& def = definition();
  const context::TorvyContext& torvy = *context_->torvy_context();
  for (const std::string& tool_name : def.tools) {
    // The system's copy stands in for the main tool, so only the other tools are collected.
    if (system_version_ && def.main_tool == tool_name) continue;
    tools::Tool* tool = torvy.FindTool(tool_name);
    if (tool == nullptr) {
      // An unused definition from a plugin must not stop every session.
      if (def.enabled) {
        base::ThrowUserException("Linter {}: Unable to find tool {}", name_,
                                 tool_name);
      }
      spdlog::warn("Linter {}: Unable to find tool {}", name_, tool_name);
      continue;
    }
    tools_.push_back(tool);
    auto* package = dynamic_cast<tools::PackageTool*>(tool);
    // The definition's own runtime wins, then the first package tool whose runtime is found. A
    // system linter has none bound at this point, even if its definition names one.
    if (package != nullptr && resolved_runtime_ == nullptr) {
      const auto& props =
          std::get<tools::PackageProps>(package->settings().source);
      resolved_runtime_ = torvy.FindRuntime(props.runtime);
    }
  }
}

base::AbsolutePath Linter::ChooseInstallDir() const {
  // The download cache may be given as a relative path.
  if (download_) {
    return base::AbsolutePath(std::filesystem::absolute(download_->dir()));
  }
  if (tools::Tool* main_tool = GetMainTool()) {
    return base::AbsolutePath(
        std::filesystem::absolute(main_tool->GetInstallDir()));
  }
  // Passes runtime_, not resolved_runtime_, so a runtime borrowed from a package tool does not
  // affect the directory name.
  return base::AbsolutePath(
      std::filesystem::absolute(config::GetDownloadCacheDir() / name_ /
                                HashedInstallDirName(definition(), runtime_)));
}

// The order and set of hashed fields decide the name: changing either makes existing installations
// land under a different directory. Counts and presence flags go in before variable parts, so
// that, for instance, a value moved from one list to the next entry feeds different input.
std::string HashedInstallDirName(const LinterDefinition& definition,
                                 const runtimes::Runtime* runtime) {
  base::FieldHasher hasher;
  hasher.U64(definition.packages.size());
  for (const NameAtVersion& package : definition.packages) {
    hasher.String(package.name);
    hasher.String(package.version);
  }
  hasher.U8(runtime != nullptr);
  if (runtime != nullptr) {
    hasher.U8(runtime->use_system_version());
    const auto& environment = runtime->GetConfig().linter_environment;
    hasher.U64(environment.size());
    for (const base::EnvsEntry& entry : environment) {
      hasher.String(entry.name);
      hasher.String(entry.value);
      hasher.U64(entry.list.size());
      for (const std::string& value : entry.list) hasher.String(value);
    }
    hasher.U8(runtime->download() != nullptr);
    if (runtime->download() != nullptr) {
      const auto& digest = runtime->download()->digest();
      hasher.Raw(digest.data(), digest.size());
    }
    // A repository's registry settings make an install of its own.
    const runtimes::Digest installer = runtime->InstallerDigest();
    hasher.Raw(installer.data(), installer.size());
  }
  const std::string digits = base::HexOf(hasher.Finish16());
  // The version is not hashed; it shows only as the prefix. With packages, version "3.1.0" gives
  // "3.1.0-" and the digits; without packages, a version change alone keeps the same name.
  if (definition.packages.empty()) return digits;
  return fmt::format("{}-{}", definition.version, digits);
}

void Linter::AfterRun(ActionResult& /*result*/) const {}

void Linter::ThrowExitCodeError(ActionResult& result) const {
  throw base::ExternalException(fmt::format("{} exited with exit_code={}",
                                            name_, result.linter.exit_code));
}

void Linter::MakeTrigger(TriggerSet<TriggerEntry>& file_triggers,
                         ShebangSet& shebangs) const {
  // One trigger is shared by all the file types below. It gets a plain pointer to this linter,
  // which carries no ownership.
  auto trigger = std::make_shared<DefaultTrigger>(this);
  // The command's list replaces the definition's, with no merging.
  const std::vector<std::string>& files =
      command_.files.empty() ? definition().files : command_.files;
  AddFileTypeTriggers(context_->file_types_by_name(), files, file_triggers,
                      shebangs, trigger);
}

std::string Linter::FormatIssueUrl(std::string_view code) const {
  const std::string& pattern = definition().issue_url_format;
  // A pattern without "{}" bypasses fmt, so any other braces in it stay as written. Otherwise
  // "rules/{}" with code "E501" gives "rules/E501".
  if (pattern.find("{}") == std::string::npos) return pattern;
  return fmt::format(fmt::runtime(pattern), code);
}

tools::Tool* Linter::GetMainTool() const {
  const LinterDefinition& def = definition();
  if (!def.main_tool) return nullptr;
  // Looked up by name because tools_ omits the main tool of a system linter.
  return context_->torvy_context()->FindTool(*def.main_tool);
}

}  // namespace torvy::cli::lint
