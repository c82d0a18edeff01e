#include "torvy/cli/lint/context/lint_sandbox.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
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

// Copies what is left of `from`'s descriptor into `to`'s, in the kernel
// where it can: a small target takes one call and one more for its end.
// `size` is the source's size when it was opened.
void CopyContents(int from, int to, off_t size, const fs::path& source,
                  const fs::path& destination) {
  bool in_kernel = true;
  off_t copied = 0;
  for (;;) {
    if (in_kernel) {
      const ssize_t n =
          ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      // Some file systems answer 0 for a file they cannot copy this way:
      // short of the size, the rest is read.
      if (n == 0 && copied >= size) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
            errno != EOPNOTSUPP && errno != EBADF && errno != EPERM) {
          throw base::ErrnoException("copy_file_range", destination.c_str(),
                                     errno);
        }
      }
      in_kernel = false;
    }
    std::array<char, 65536> buffer;
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoException("read", source.c_str(), errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t written =
          ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        throw base::ErrnoException("write", destination.c_str(), errno);
      }
      done += written;
    }
  }
}

// Copies `from` (links followed) to `to` when it is a regular file and says
// whether it was one: every run copies its targets, so the one open of the
// source also answers whether it is a file. Without blocking: a FIFO in a
// target's place is no file, and opening it must not wait for a writer.
// Throws ErrnoException when a regular file cannot be read or `to` written.
bool CopyIfFile(const fs::path& from, const fs::path& to) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source < 0) {
    const int error = errno;
    if (IsTargetFile(from)) {
      throw base::ErrnoException("open", from.c_str(), error);
    }
    return false;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } source_closer{source};
  struct stat info {};
  if (::fstat(source, &info) != 0) {
    throw base::ErrnoException("fstat", from.c_str(), errno);
  }
  if (!S_ISREG(info.st_mode)) return false;
  const int destination =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (destination < 0) throw base::ErrnoException("open", to.c_str(), errno);
  try {
    CopyContents(source, destination, info.st_size, from, to);
  } catch (...) {
    ::close(destination);
    throw;
  }
  // Linux closes the descriptor even when close() is interrupted.
  if (::close(destination) != 0 && errno != EINTR) {
    throw base::ErrnoException("close", to.c_str(), errno);
  }
  return true;
}

// A target that must be a copy: anything but a regular file is refused.
void CopyFile(const fs::path& from, const fs::path& to) {
  if (!CopyIfFile(from, to)) {
    throw base::ErrnoException("copy", from.c_str(), EINVAL);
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
  // Many tools skip a target that is a symbolic link and report nothing:
  // a target file is a copy whatever the kind. A snapshot finds out which
  // targets are files as it copies them.
  const bool snapshot =
      command.cache_results && !command.reads_repository && !context.whole_tree;
  if (command.sandbox_type == SandboxType::kCopyTargets) {
    copies = targets;
  } else if (!snapshot) {
    for (const base::RelativePath& target : targets) {
      if (IsTargetFile((base / target).path())) copies.insert(target);
    }
  }

  // 2. Configuration files the base lacks.
  const fs::path configs =
      paths.configs_dir.lexically_relative(paths.repo_root);
  const fs::path config = paths.config_dir.lexically_relative(paths.repo_root);
  const ConfigLinks links = CollectConfigLinks(linter, base, configs, config);

  // 3. A Node.js linter finds its packages in node_modules beside the
  // directory it runs in.
  fs::path parent = base::ScratchBase(paths.temp_dir);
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
  if (snapshot) {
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
      // A target other than a file (a directory, say) is linked, unless
      // the kind copies every target.
      bool copied = false;
      if (command.sandbox_type == SandboxType::kCopyTargets) {
        if (copies.contains(path)) {
          CopyFile((base / path).path(), destination);
          copied = true;
        }
      } else if (targets.contains(path)) {
        copied = CopyIfFile((base / path).path(), destination);
      }
      if (!copied) fs::create_symlink((base / path).path(), destination);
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
