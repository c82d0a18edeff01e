/*
 * Writes one hook file per shell into the cache and, under conditions, appends a line to the
 * user's start-up file that sources the detected shell's hook. InitializeHooks() makes the
 * directory, then runs WriteHookFiles() and after it HookStartupFile(), so the hook files are
 * dealt with before a start-up file refers to one. HookStartupFile() goes through a chain of
 * checks, each of which can end the work with a log line, and only then detects the shell and
 * calls EnsureStartupLine().
 */
#include "torvy/cli/shell/hooks.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/self.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/shell/detect.h"

namespace torvy::cli::shell {
namespace {

namespace fs = std::filesystem;

std::string HooksDigest(std::string_view text) {
  base::Blake3 hasher;
  hasher.Update(text);
  return hasher.HexDigest(32);
}

// Whether the user set cli.shell_hooks.enforce in a file of their own.
bool HooksEnforcedByUser(context::AppContext& context) {
  // Without paths there is no settings directory to look in, so nothing counts as set by the user.
  if (context.paths == nullptr) return false;
  for (const char* name : {"user.yaml", "user_torvy.yaml"}) {
    const fs::path file = context.paths->settings_dir / name;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) continue;
    try {
      const YAML::Node root = YAML::Load(base::ReadRegularFile(file));
      // A missing "cli" or "shell_hooks" makes the chained lookup throw, and so does a value that
      // is no boolean; the catch below then goes on to the next file. A missing "enforce" alone
      // gives an undefined node, which the test handles.
      const YAML::Node enforce = root["cli"]["shell_hooks"]["enforce"];
      if (!enforce || !enforce.as<bool>()) continue;
    } catch (const std::exception& e) {
      spdlog::debug("Could not read {}: {}", file.native(), e.what());
      continue;
    }
    if (context.IsTrackedByGit(file)) {
      spdlog::info("Ignoring cli.shell_hooks.enforce of {}: git tracks it",
                   file.native());
      continue;
    }
    return true;
  }
  return false;
}

void WriteHookFiles(const ShellSet& shells, const fs::path& dir) {
  const fs::path executable = base::GetSelfExecutablePath();
  for (const Shell* shell : shells.shells_) {
    const fs::path file = dir / (shell->name() + ".rc");
    const std::string text = RenderHookScript(*shell, executable);
    try {
      std::error_code error;
      // Files with equal text are left alone, so their modification time stays as it was.
      if (fs::exists(file, error) &&
          HooksDigest(text) == HooksDigest(base::ReadRegularFile(file))) {
        spdlog::debug("Hash is the same, skipping {}", shell->name());
        continue;
      }
      base::ReplaceFileContents(file, text, 0666);
      spdlog::debug("Wrote shell hook ({}) to {}", shell->name(),
                    file.native());
    } catch (const base::ErrnoException& e) {
      spdlog::error("Error writing shell hooks: {}", e.what());
      // The first failure ends the loop, so shells later in the set keep the files they had.
      // Exceptions of other types pass to the caller.
      return;
    } catch (const base::UserException& e) {
      spdlog::error("Error writing shell hooks: {}", e.what());
      return;
    }
  }
}

void HookStartupFile(const ShellSet& shells, context::AppContext& context,
                     const fs::path& dir, bool force_rc) {
  spdlog::debug("Checking if we can source rc files");
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.TryGetTorvyConfigPb();
  if (config == nullptr) {
    spdlog::debug("Can't get config");
    return;
  }
  // force_rc skips just these two checks; the ones for loaded hooks and for HOME below apply to a
  // forced run too.
  if (!force_rc) {
    if (!config->cli().shell_hooks().enforce()) {
      spdlog::debug("Shell hooks are not enforced");
      return;
    }
    if (!HooksEnforcedByUser(context)) {
      spdlog::info(
          "The repository's configuration asks for shell hooks; run `torvy "
          "shellhooks install` to add them to your shell's start-up file");
      return;
    }
  }
  // Presence is what counts: a variable set to the empty string also means that the hooks are
  // loaded.
  if (std::getenv("TORVY_SHELL_HOOKS_LOADED") != nullptr) {
    spdlog::debug("TORVY_SHELL_HOOKS_LOADED is loaded");
    return;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    spdlog::debug("HOME is not set");
    return;
  }
  // DetectShell() never returns null but may throw, which InitializeHooks() logs. It comes after
  // the cheap checks, since it may have to run `ps`.
  const Shell& shell = *DetectShell(shells);
  EnsureStartupLine(shell, home, dir / (shell.name() + ".rc"));
}

}  // namespace

fs::path HooksDir() { return config::GetCacheDir() / "shell-hooks"; }

void EnsureStartupLine(const Shell& shell, const fs::path& home,
                       const fs::path& hook_file) {
  const fs::path startup = home / shell.StartupFile();
  if (shell.StartupFile().has_parent_path()) {
    fs::create_directories(startup.parent_path());
  }
  const std::string line = shell.SourceLine(hook_file);
  std::error_code error;
  // The line is searched as plain text in the whole file, which keeps repeated runs from adding it
  // again.
  if (fs::exists(startup, error) &&
      base::ReadRegularFile(startup).find(line) != std::string::npos) {
    return;
  }
  // O_APPEND leaves what the user's file already holds in place, and O_CREAT covers a missing
  // file.
  base::File file =
      base::File::Open(startup, O_WRONLY | O_CREAT | O_APPEND, "ab");
  file.Write(line);
  file.Close();
}

void InitializeHooks(const ShellSet& shells, context::AppContext& context,
                     bool force_rc) {
  internal::InitializeHooks(shells, context, force_rc, base::GetReleaseType());
}

namespace internal {

void InitializeHooks(const ShellSet& shells, context::AppContext& context,
                     bool force_rc, base::ReleaseType release) {
  if (release == base::ReleaseType::kDev) {
    spdlog::debug("Skipping InitializeHooks on local builds");
    return;
  }
  spdlog::debug("Initializing hooks");
  // Outside the try blocks, so a cache root that cannot be determined throws to the caller.
  const fs::path dir = HooksDir();
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    try {
      // Private like the rest of the cache.
      base::CreatePrivateDirectories(dir);
    } catch (const fs::filesystem_error&) {
      spdlog::critical("Could not create directory to store shell hooks {}",
                       dir.native());
      return;
    }
  }
  WriteHookFiles(shells, dir);
  // The hook files are already written here, so a failure such as an unrecognised shell costs only
  // the start-up line.
  try {
    HookStartupFile(shells, context, dir, force_rc);
  } catch (const std::exception& e) {
    spdlog::error("Error writing shell hooks config: {}", e.what());
  }
}

}  // namespace internal

}  // namespace torvy::cli::shell
