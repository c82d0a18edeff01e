// The compile-commands database of compile_commands.json files, as CMake,
// Meson and other build systems write them: read from every directory above
// a linted file and from the configured search roots, nearest file first.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"

namespace torvy::cli::lint {

class JsonCompileCommandsDatabase : public CompileCommandsDatabase {
 public:
  class Factory : public CompileCommandsDatabaseFactory {
   public:
    // `roots`: directories below the repository root searched, with every
    // directory below them, for compile_commands.json files. `extra_flags`
    // end every command.
    Factory(std::vector<base::RelativePath> roots,
            std::vector<std::string> extra_flags)
        : roots_(std::move(roots)), extra_flags_(std::move(extra_flags)) {}

    std::unique_ptr<CompileCommandsDatabase> Create(
        std::string root) const override;

   private:
    std::vector<base::RelativePath> roots_;
    std::vector<std::string> extra_flags_;
  };

  JsonCompileCommandsDatabase(std::string root,
                              std::vector<base::RelativePath> roots,
                              std::vector<std::string> extra_flags);

  // Reads the compile_commands.json of each file's directory and of every
  // directory above it up to the root, then those below the search roots;
  // each file at most once per call. A missing file is skipped; malformed
  // JSON or items throw, keeping what was recorded before.
  void Query(const std::vector<base::RelativePath>& files) override;

  // The command's directory; the root for a file without a command. Throws
  // the RelativePath error for a directory outside the repository.
  base::RelativePath GetDirectory(
      const base::RelativePath& file) const override;

  // Throws UserException for "${bazel}" and "${bazel_targets}", which only
  // a Bazel workspace can answer; empty otherwise.
  std::vector<std::string> ReplaceKey(std::string_view key) const override;

  // ParseJsonItem()
  //
  // The key (the file's path from the root) and command of one item, with
  // the root rewritten to the way back from the command's directory and
  // output options dropped; nothing for a file outside the root or an item
  // without "arguments" or "command".
  std::optional<std::pair<std::string, CompileCommand>> ParseJsonItem(
      const nlohmann::json& item) const;

 private:
  void Load(const std::filesystem::path& path,
            std::set<std::filesystem::path>& tried);

  std::string root_;
  std::vector<base::RelativePath> roots_;
  std::vector<std::string> extra_flags_;
};

}  // namespace torvy::cli::lint
