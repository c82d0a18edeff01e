#include "torvy/cli/lint/context/lint_sandbox.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// Follows links; an entry whose status is unknown counts as absent.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Follows links, as the base of an upstream run is a tree of them.
bool IsTargetFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Written through the descriptor alone: every run copies its targets.
// Anything but a regular file is refused, and the open does not block: a
// FIFO in a target's place must not wait for a writer. The copy has the
// source's permission bits, as linters check a script's execute bit, and
// stays readable and writable for an in-place formatter.
void CopyFile(const fs::path& from, const fs::path& to) {
  base::File source =
      base::File::Open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK, "rb");
  struct stat info;
  if (::fstat(source.Fileno(), &info) != 0) {
    throw base::ErrnoException("fstat", from.c_str(), errno);
  }
  if (!S_ISREG(info.st_mode)) {
    throw base::ErrnoException("copy", from.c_str(), EINVAL);
  }
  const mode_t bits = (info.st_mode & 0777) | S_IRUSR | S_IWUSR;
  base::WriteNewContents(to, source.ReadAll());
  if (::chmod(to.c_str(), bits) != 0) {
    throw base::ErrnoException("chmod", to.c_str(), errno);
  }
}

// Whether a link at `link` stays inside `directory`: below it lexically,
// without "..", and with a parent that does not resolve elsewhere (the
// directories of a mirror sandbox are links into the base tree).
bool StaysInside(const fs::path& directory, const fs::path& link) {
  const fs::path relative = link.lexically_relative(directory);
  if (relative.empty() || relative == "." || relative.is_absolute()) {
    return false;
  }
  for (const fs::path& part : relative) {
    if (part == "..") return false;
  }
  std::error_code error;
  const fs::path real_directory = fs::weakly_canonical(directory, error);
  if (error) return false;
  const fs::path real_parent = fs::weakly_canonical(link.parent_path(), error);
  if (error) return false;
  return base::AbsolutePath(real_directory).Contains(real_parent);
}

bool IsNodeLinter(const Linter& linter) {
  const runtimes::Runtime* runtime = linter.resolved_runtime();
  return runtime != nullptr &&
         runtime->GetConfig().type == runtimes::RuntimeType::kNode &&
         !linter.node_modules().has_value();
}

ConfigLinks CollectConfigLinks(const Linter& linter,
                               const base::AbsolutePath& base,
                               const fs::path& configs,
                               const fs::path& config) {
  std::vector<base::RelativePath> names = linter.command().direct_configs;
  names.insert(names.end(), linter.definition().affects_cache.begin(),
               linter.definition().affects_cache.end());
  ConfigLinks links;
  auto add = [&links](const std::string& name, fs::path source) {
    for (const auto& [existing, unused] : links) {
      if (existing == name) return;
    }
    links.emplace_back(name, std::move(source));
  };
  for (const base::RelativePath& name : names) {
    const bool in_base = Exists((base / name).path());
    if (!in_base && Exists((base / configs / name.path()).path())) {
      add(name.string(), configs / name.path());
    } else if (!in_base && Exists((base / config / name.path()).path())) {
      add(name.string(), config / name.path());
    } else {
      std::optional<fs::path> exported =
          GetPluginExportedConfigToSymlink(linter.context(), name.string());
      if (exported && !in_base) add(name.string(), *exported);
    }
  }
  return links;
}

// A settings file of the repository that is a link leaving it is not
// given to the linter: a clone could otherwise have any file of the user's
// read as its settings and quoted in the linter's errors, which end up in
// the failure reports. Links between files of the repository are fine, as
// are those of an upstream tree into the repository.
void RefuseSettingsLeaving(const Linter& linter, const base::AbsolutePath& base,
                           const fs::path& repo_root,
                           const std::vector<fs::path>& places) {
  std::vector<base::RelativePath> names = linter.command().direct_configs;
  names.insert(names.end(), linter.definition().affects_cache.begin(),
               linter.definition().affects_cache.end());
  for (const fs::path& place : places) {
    for (const base::RelativePath& name : names) {
      const fs::path file = (base / place / name.path()).path();
      if (!Exists(file) || base::IsInsideDirectory(file, repo_root) ||
          base::IsInsideDirectory(file, base.path())) {
        continue;
      }
      std::error_code error;
      base::ThrowUserException(
          "Linter {}: its settings file {} is a link to {}, outside the "
          "repository; torvy does not let the linter read it. Remove the link "
          "or make it a file of the repository.",
          linter.name(),
          base::HarmlessText((place / name.path()).lexically_normal().native(),
                             false),
          base::HarmlessText(fs::weakly_canonical(file, error).native(),
                             false));
    }
  }
}

// Several tools look for their settings from the files' directory up and
// stop at a repository's root (black, mypy and isort at ".git"): in the
// repository that is its root, and above a sandbox this marks the scratch
// directory as one, so that they do not read what lies above it (the
// user's home, say). An empty directory is no repository to git itself,
// which looks further up past it.
void MarkRepositoryRoot(const fs::path& scratch) {
  const fs::path marker = scratch / ".git";
  if (::mkdir(marker.c_str(), 0700) != 0 && errno != EEXIST) {
    spdlog::debug("No repository marker in {}: {}", scratch.string(),
                  std::strerror(errno));
  }
}

void PlaceCopies(const PathSet& copies, const base::AbsolutePath& base,
                 const fs::path& sandbox) {
  for (const base::RelativePath& path : copies) {
    const fs::path destination = sandbox / path.path();
    fs::create_directories(destination.parent_path());
    CopyFile((base / path).path(), destination);
  }
}

}  // namespace

std::optional<fs::path> GetPluginExportedConfigToSymlink(
    const LintContext& context, std::string_view name) {
  const auto& exported = context.config().exported_configs;
  auto found = exported.find(std::string(name));
  if (found == exported.end()) return std::nullopt;
  const ExportedConfig& config = found->second;
  const context::TorvyContext* torvy = context.torvy_context().get();
  const plugins::PluginRepo* plugin = nullptr;
  if (torvy != nullptr) {
    auto repo = torvy->plugins().find(config.plugin_id);
    if (repo != torvy->plugins().end()) plugin = &repo->second;
  }
  if (plugin == nullptr) {
    base::ThrowUserException(
        "Invalid exported config {} with unknown plugin id {}", config.path,
        config.plugin_id);
  }
  const fs::path file = plugin->root_dir() / config.path.path();
  if (!Exists(file)) {
    base::ThrowUserException(
        "Exported config {} from plugin id {} does not exist", config.path,
        config.plugin_id);
  }
  spdlog::info("Using symlinked config {} from plugin {}", config.path,
               config.plugin_id);
  return file;
}

void LinkConfigs(const ConfigLinks& links, const base::AbsolutePath& base,
                 const fs::path& directory, std::string_view linter_name) {
  for (const auto& [name, source] : links) {
    const fs::path target =
        source.is_absolute() ? source : (base / source).path();
    const fs::path link = directory / name;
    if (!StaysInside(directory, link)) {
      base::ThrowUserException(
          "Linter {}: configuration {} would be linked outside its sandbox",
          linter_name, name);
    }
    if (!Exists(link)) fs::create_symlink(target, link);
  }
}

void MakeSymlinks(const Linter& linter, const fs::path& sandbox,
                  const base::AbsolutePath& workspace,
                  const base::RelativePath& run_from,
                  const SandboxContext& context) {
  base::TemplateResolver resolver;
  resolver.AddReplacements({{"workspace", workspace.string()},
                            {"sandbox", sandbox.string()},
                            {"runfiles", context.runfiles},
                            {"torvy_runfiles", context.torvy_runfiles},
                            {"linter_dir", linter.install_dir().string()},
                            {"run_from", run_from.string()}});
  for (const Symlink& entry : linter.definition().symlinks) {
    const std::string joined = (sandbox / entry.to).string();
    std::optional<std::string> from;
    std::optional<std::string> to;
    try {
      std::set<std::string> used;
      from = resolver.Resolve(entry.from, used);
      to = resolver.Resolve(joined, used);
    } catch (const std::runtime_error&) {
    }
    if (!from || !to) {
      spdlog::error("Could not expand paths for symlink creation {} -> {}",
                    entry.from, joined);
      continue;
    }
    const fs::path link(*to);
    if (!StaysInside(sandbox, link)) {
      base::ThrowUserException(
          "Linter {}: symlink {} would be created outside its sandbox",
          linter.name(), entry.to);
    }
    if (Exists(link)) {
      spdlog::info("Skipping symlink for {} -> {} as it already exists", *from,
                   *to);
      continue;
    }
    fs::create_symlink(*from, link);
  }
}

base::AutoDeleteDir MakeSandboxTree(const base::AbsolutePath& base,
                                    const PathSet& first, const PathSet& second,
                                    const PathSet& left_out,
                                    const PathSet& expanded,
                                    const fs::path& parent) {
  FileChanges changes;
  changes.modified = first;
  changes.added = second;
  changes.deleted = left_out;
  changes.expanded_directories = expanded;
  return BuildShadowTree(base, changes, TempDirSpec{"", parent});
}

Sandbox PrepareSandbox(const Linter& linter, const LintAction& action,
                       const base::AbsolutePath& base,
                       const std::vector<const KnownInputs*>& run_list,
                       const SandboxContext& context) {
  const LinterCommand& command = linter.command();
  const config::Paths& paths = *context.paths;
  Sandbox sandbox;
  sandbox.run_root = base;

  // 1. Targets from the repository root.
  PathSet targets;
  for (const base::RelativePath& path : action.paths) {
    targets.insert(action.directory / path);
  }
  PathSet expanded;
  PathSet copies;
  if (command.sandbox_type == SandboxType::kExpanded) expanded = targets;
  if (command.sandbox_type == SandboxType::kCopyTargets) {
    copies = targets;
  } else {
    // Many tools skip a target that is a symbolic link and report nothing:
    // a target file is a copy whatever the kind.
    for (const base::RelativePath& target : targets) {
      if (IsTargetFile((base / target).path())) copies.insert(target);
    }
  }

  // 2. Configuration files the base lacks.
  const fs::path configs =
      paths.configs_dir.lexically_relative(paths.repo_root);
  const fs::path config = paths.config_dir.lexically_relative(paths.repo_root);
  RefuseSettingsLeaving(linter, base, paths.repo_root, {"", configs, config});
  const ConfigLinks links = CollectConfigLinks(linter, base, configs, config);

  // 3. A Node.js linter finds its packages in node_modules beside the
  // directory it runs in.
  const fs::path scratch = base::ScratchBase(paths.temp_dir);
  fs::path parent = scratch;
  if (IsNodeLinter(linter)) {
    sandbox.node_parent.emplace(base::AutoDeleteDir::Create("", parent));
    parent = sandbox.node_parent->path();
    const fs::path source = linter.install_dir().path() / "node_modules";
    if (!Exists(source)) {
      spdlog::error("Failed to symlink node_modules from {} into {}",
                    source.string(), parent.string());
    } else {
      fs::create_directory_symlink(source, parent / "node_modules");
    }
  }

  fs::path directory;
  // A command that reads the repository sees all of it, as its key does; so
  // does one whose headers could not be listed.
  if (command.cache_results && !command.reads_repository &&
      !context.whole_tree) {
    // 4. Snapshot: exactly the known inputs.
    KnownInputs inputs;
    for (const KnownInputs* known : run_list) {
      if (known != nullptr) inputs.insert(known->begin(), known->end());
    }
    if (context.keep_snapshot) {
      directory = base::MakeTempDir("", parent);
      spdlog::info("Keeping the sandbox of {} at {}", linter.name(),
                   directory.string());
    } else {
      sandbox.directory.emplace(base::AutoDeleteDir::Create("", parent));
      directory = sandbox.directory->path();
    }
    // The directories made so far: most targets share theirs.
    std::set<fs::path> made{directory};
    for (const auto& [path, type] : inputs) {
      // Hidden configuration is linked at the sandbox root by name instead.
      if (type == LinterInputType::kHiddenConfigIncludeScan) continue;
      const fs::path destination = directory / path.path();
      if (made.insert(destination.parent_path()).second) {
        fs::create_directories(destination.parent_path());
      }
      if (copies.contains(path)) {
        CopyFile((base / path).path(), destination);
      } else {
        fs::create_symlink((base / path).path(), destination);
      }
    }
  } else if (command.in_place || !links.empty() || sandbox.node_parent) {
    // 5. Mirror: the whole tree, targets copied where they are rewritten.
    sandbox.directory.emplace(
        MakeSandboxTree(base, {}, {}, copies, expanded, parent));
    directory = sandbox.directory->path();
    PlaceCopies(copies, base, directory);
  } else {
    return sandbox;
  }
  // Only where a sandbox is made: the scratch directory may have come with
  // it, and a linter run in the tree needs none.
  MarkRepositoryRoot(scratch);
  LinkConfigs(links, base, directory, linter.name());
  MakeSymlinks(linter, directory, base::AbsolutePath(paths.repo_root),
               action.directory, context);
  sandbox.run_root = base::AbsolutePath(fs::canonical(directory));
  return sandbox;
}

void CheckNodeModules(const fs::path& bin) {
  if (!Exists(bin)) base::ThrowUserException("{} does not exist", bin.string());
}

}  // namespace torvy::cli::lint
