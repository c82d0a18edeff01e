// The result-cache key of one linter run: everything that can change what
// the linter reports for a target. A key that misses a field serves a stale
// result, so every field is fed with its length or presence first and two
// different configurations never feed the same bytes.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/download/field_hasher.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/linter_input_type.h"
#include "torvy/cli/lint/definition/linter_templates.h"

namespace torvy::base {
class ProcessEnvironment;
}  // namespace torvy::base

namespace torvy::cli::lint {

class Linter;

// The files besides a target that decide its result.
using KnownInputs = absl::flat_hash_map<base::RelativePath, LinterInputType>;

// DigestOfFile()
//
// The BLAKE3 digest of the file's content. A file whose device, inode, size,
// modification and change times are those of an earlier call, and settled
// then, is not read again. Throws ErrnoException when it cannot be read or
// is no regular file, without waiting on a FIFO.
std::array<uint8_t, 32> DigestOfFile(const std::filesystem::path& path);

// HashKnownInputs()
//
// Feeds the inputs' paths in byte order, each with the digest of the file
// under `root`. Files are streamed, never held whole. Throws ErrnoException
// for a file that cannot be opened or read, a directory included.
void HashKnownInputs(const base::AbsolutePath& root, const KnownInputs& inputs,
                     base::FieldHasher& hasher);

// One path of a walk of the repository: what lstat(2) said of it and, for a
// link, what stat(2) said of what it leads to (else the same).
struct WalkedEntry {
  std::string path;
  struct stat own;
  struct stat target;
};

// HashRepositoryInputs()
//
// Feeds what a command that reads the repository may see under `root`: the
// path of every directory and link, and the path and content of every file
// of the command's types or named as one of its definition's configuration
// files (every file, when a type is matched by a pattern). The .git and
// .torvy directories and __pycache__ directories are left out. A link to a
// directory of the tree is walked once; one leaving the tree is fed by its
// text. A file that cannot be read is fed as such. With `every_file` every
// file counts, whatever its type (a script may source a file of any name).
// With `shadow_of`, `root` is a shadow tree of that tree (commit_info.h): its
// links into it are fed as the entries they stand for, so a shadow tree
// feeds the bytes the tree of the same content feeds.
//
// With `entries`, each path ListRepositoryInputs lists is added to it as the
// walk found it.
void HashRepositoryInputs(const Linter& linter, const base::AbsolutePath& root,
                          base::FieldHasher& hasher, bool every_file = false,
                          const base::AbsolutePath* shadow_of = nullptr,
                          std::vector<WalkedEntry>* entries = nullptr);

// FeedsRepositoryKey()
//
// Whether HashRepositoryInputs for `linter` (without `every_file`) may feed
// the content of the file at `relative`: a change of any other file leaves
// the key of a command that reads the repository as it was.
bool FeedsRepositoryKey(const Linter& linter, std::string_view relative);

// ListRepositoryInputs()
//
// The paths, relative to `root`, whose content or listing
// HashRepositoryInputs feeds for `linter`: every directory and link to one,
// and every file it may feed. A change of anything else in the tree leaves
// that key as it was.
std::vector<std::string> ListRepositoryInputs(const Linter& linter,
                                              const base::AbsolutePath& root,
                                              bool every_file = false);

// ListDirectoryFiles()
//
// The regular files below the directory `relative` of `root` ("." for the
// root itself), relative to `root`, in the order the repository key walks
// them: what a linter run on that directory may read.
std::vector<std::string> ListDirectoryFiles(const base::AbsolutePath& root,
                                            std::string_view relative);

// UserConfigFiles()
//
// The settings files outside the repository that the default linter of the
// definition named `definition` may read (most where the repository has
// none), as absolute paths: those in the user's home after HOME and
// XDG_CONFIG_HOME of `env`, the linter's environment (none without an
// absolute HOME), the machine-wide ones, and those its variables in `env`
// name by an absolute path. None for another definition.
std::vector<std::string> UserConfigFiles(std::string_view definition,
                                         const base::ProcessEnvironment& env);

// SettingsVariables()
//
// The variables of `env`, the linter's environment, that the default linter
// of the definition named `definition` reads its settings or options from,
// as name and value in name order.
std::vector<std::pair<std::string, std::string>> SettingsVariables(
    std::string_view definition, const base::ProcessEnvironment& env);

// HashSettingsVariables()
//
// Feeds each variable's name and value.
void HashSettingsVariables(
    const std::vector<std::pair<std::string, std::string>>& variables,
    base::FieldHasher& hasher);

// HashUserConfigFiles()
//
// Feeds each of `paths` with whether it is a file, whether it could be read
// and, if so, the digest of its content.
void HashUserConfigFiles(const std::vector<std::string>& paths,
                         base::FieldHasher& hasher);

// What a run of `linter` depends on besides its settings.
struct RunInputs {
  // The target's compile command, for a definition that queries them.
  std::optional<CompileCommand> compile_command;
  // The program a system linter runs, as found along its PATH; nothing when
  // it is not a system linter or the program is missing.
  std::optional<std::filesystem::path> system_executable;
};

// HashCompileCommand()
//
// Feeds whether there is a compile command, then its directory and
// arguments.
void HashCompileCommand(const std::optional<CompileCommand>& command,
                        base::FieldHasher& hasher);

// HashLinterSettings()
//
// Feeds the definition's and the command's settings that change a result,
// the installed versions (packages, download, tools, runtime), the
// program's own version, and `inputs`. A system linter's program is fed as
// its resolved path, size and modification time, so an upgrade of the
// system's copy gives a new key.
void HashLinterSettings(const Linter& linter, const RunInputs& inputs,
                        base::FieldHasher& hasher);

}  // namespace torvy::cli::lint
