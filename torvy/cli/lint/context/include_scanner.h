// Include scanners: which files besides a lint target decide a linter's
// result, so that a change to any of them invalidates the cached result.
// The basic scan finds the linter's configuration files beside and above the
// target and in the repository's hidden configuration directories; the
// compile-commands scan adds the headers the compiler reports with "-M".
//
// Example:
//   KnownInputs inputs;
//   BasicIncludeScan(inputs, linter.command(), root, "src/a.cc", paths);
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/linter_input_type.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::lint {

class CompileCommandsDatabase;
class ExecutionContext;
struct LinterCommand;

// The files besides a target that decide its result, relative to the scan
// root. Scans only insert: an entry keeps its first kind.
using KnownInputs = absl::flat_hash_map<base::RelativePath, LinterInputType>;

// The answers of one run's configuration probes, which ask about the same
// files for every target below their directories. Thread-safe; a new run
// asks anew, so files created between runs are seen.
class ConfigProbes {
 public:
  // Whether `path` is a regular file, following links.
  bool IsRegularFile(const std::string& path) const;
  // Whether `path` is a directory, following links.
  bool IsDirectory(const std::string& path) const;
  // The files a settings file names, under `key`; `read` answers when the
  // run has not asked yet.
  std::vector<std::string> NamedFiles(
      const std::string& key,
      const std::function<std::vector<std::string>()>& read) const;

 private:
  // The cached answer of `probe` for `path`, asked once.
  bool Ask(absl::flat_hash_map<std::string, bool>& answers,
           const std::string& path, bool (*probe)(const std::string&)) const;

  mutable std::mutex mutex_;
  mutable absl::flat_hash_map<std::string, bool> known_;
  mutable absl::flat_hash_map<std::string, bool> directories_;
  mutable absl::flat_hash_map<std::string, std::vector<std::string>> named_;
};

// What a scan needs of its run.
struct IncludeScanContext {
  // The repository root and its hidden configuration directories.
  const config::Paths* paths = nullptr;
  // The run's compile commands; only the compile-commands scan reads it.
  const CompileCommandsDatabase* database = nullptr;
  // A file without a compile command cancels its lint instead of failing.
  bool missing_compile_command_cancels = false;
  // The run's probe answers; none: every probe asks the file system.
  const ConfigProbes* probes = nullptr;
};

// IncludeScanContextOf()
//
// What scans of `execution` read: the application's paths, the run's
// database, and the lint section's skip_missing_compile_command.
IncludeScanContext IncludeScanContextOf(const ExecutionContext& execution);

class IncludeScanner {
 public:
  virtual ~IncludeScanner();

  // Scan()
  //
  // Adds the known inputs of `target` (relative to `root`, the repository
  // root or the upstream tree's) for the linter command `command`.
  virtual void Scan(KnownInputs& inputs, const LinterCommand& command,
                    const base::AbsolutePath& root, std::string_view target,
                    const IncludeScanContext& context) const = 0;
};

class BasicIncludeScanner : public IncludeScanner {
 public:
  void Scan(KnownInputs& inputs, const LinterCommand& command,
            const base::AbsolutePath& root, std::string_view target,
            const IncludeScanContext& context) const override;
};

class CompileCommandsIncludeScanner : public IncludeScanner {
 public:
  // The basic scan, then every header of the target's compile command run
  // with "-M" that lies below `root`. Throws CompileCommandException (or
  // LintCancellationException, see IncludeScanContext) without a command,
  // the process error when the compiler cannot start, and
  // base::ExecutionException, with the cause nested, for a non-zero exit or
  // an unreadable dependency rule.
  void Scan(KnownInputs& inputs, const LinterCommand& command,
            const base::AbsolutePath& root, std::string_view target,
            const IncludeScanContext& context) const override;

 private:
  BasicIncludeScanner basic_;
};

// BasicIncludeScan()
//
// Inserts the target (unless it is a directory), and every regular file
// named by the target itself, the definition's `affects_cache` or the
// command's `direct_configs` in the target's directory and each directory
// above it up to `root`. At `root` a name is also looked up in the hidden
// configuration directories, "configs" winning over "config". Then every
// regular file below `root` that a settings file so found names for its
// tool (an `extends`, an `inherit_from`, a required module), and those the
// named files name in turn. Throws the RelativePath error for a found file
// outside `root`. With `probes` a file already probed in the run is not
// asked about again.
void BasicIncludeScan(KnownInputs& inputs, const LinterCommand& command,
                      const base::AbsolutePath& root, std::string_view target,
                      const config::Paths& paths,
                      const ConfigProbes* probes = nullptr);

// PreprocessorIncludeScan()
//
// Inserts every regular file below `root` that an "#include" of the target,
// or of a file so found, may name: the name beside the including file and
// from `root` (where a tool run from the root without include paths looks),
// quoted or not; `probes`, when given, answers whether a file is there.
// False when an "#include" names no file literally (a macro): its inputs
// are then unknown.
bool PreprocessorIncludeScan(KnownInputs& inputs,
                             const base::AbsolutePath& root,
                             std::string_view target,
                             const ConfigProbes* probes = nullptr);

// ParseDependencyRule()
//
// The prerequisites of the single make rule a compiler prints for "-M",
// with "\ " read as a space. Throws std::runtime_error for output without a
// rule, a second rule, or a backslash before anything but a newline.
std::vector<std::string> ParseDependencyRule(std::string_view text);

}  // namespace torvy::cli::lint
