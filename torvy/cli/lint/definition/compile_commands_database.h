// Compile-commands databases: where a lint run finds the compiler command
// line of each C or C++ file (include directories, macros, language flags).
// One database lives as long as a run's execution context; it only learns
// commands, never forgets them, and the first command of a file wins.
//
// Example:
//   auto factory = MakeCompileCommandsDatabaseFactory(app, root);
//   auto database = factory->Create(root.string());
//   database->Query({"src/a.cc"});
//   CompileCommand command = database->GetCompileCommand("src/a.cc");
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

// How one file is compiled: its working directory, the file and the full
// argument list (the compiler first).
struct CompileCommand {
  std::string directory;
  std::string file;
  std::vector<std::string> arguments;
};

// A file has no compile command.
class CompileCommandException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CompileCommandsDatabase {
 public:
  virtual ~CompileCommandsDatabase();

  // Collects the commands of the whole repository; nothing by default.
  virtual void QueryAll() {}
  // Collects the commands of `files`; nothing by default.
  virtual void Query(const std::vector<base::RelativePath>& files);
  // Builds what the collected commands need before a compiler can run
  // (generated headers); nothing by default.
  virtual void BuildCompilationPrerequisites() {}

  // The directory a linter of `file` runs from when it runs from its
  // compile command.
  virtual base::RelativePath GetDirectory(
      const base::RelativePath& file) const = 0;

  // The words that replace the template token `key` ("${bazel}", braces
  // included); empty when the database has nothing for it.
  virtual std::vector<std::string> ReplaceKey(std::string_view key) const = 0;

  // GetCompileCommand()
  //
  // A copy of the command stored under exactly `file`. Throws
  // CompileCommandException "No compile commands found for file {}".
  CompileCommand GetCompileCommand(std::string_view file) const;
  CompileCommand GetCompileCommand(const base::RelativePath& file) const {
    return GetCompileCommand(std::string_view(file.string()));
  }
  CompileCommand GetCompileCommand(const std::string& file) const {
    return GetCompileCommand(std::string_view(file));
  }
  CompileCommand GetCompileCommand(const char* file) const {
    return GetCompileCommand(std::string_view(file));
  }

  // By key: the file's path from the repository root (or Bazel's path).
  const std::map<std::string, CompileCommand>& commands() const {
    return commands_;
  }

 protected:
  // Stores `command` unless `key` already has one; returns whether it did.
  bool Record(std::string key, CompileCommand command);

  std::map<std::string, CompileCommand> commands_;
};

class CompileCommandsDatabaseFactory {
 public:
  virtual ~CompileCommandsDatabaseFactory();
  // A new, empty database for the repository at `root` (absolute).
  virtual std::unique_ptr<CompileCommandsDatabase> Create(
      std::string root) const = 0;
};

// MakeAbsolute()
//
// Makes `file` and `directory` absolute below `root`. The file is taken
// relative to the command's directory, where the compiler runs, so a
// command whose directory is not the root still names its own source file.
void MakeAbsolute(CompileCommand& command, const base::AbsolutePath& root);

// CompileCommandToJson()
//
// {"command": the arguments as one shell line, "directory", "file"}.
nlohmann::json CompileCommandToJson(const CompileCommand& command);

// Which database answers compile-command queries.
enum class CompileCommandsKind : int32_t {
  kBazel = 1,
  kJson = 2,
};

// ChooseCompileCommandsKind()
//
// The configured kind (the lint section's compile_commands number); for
// the unspecified 0, Bazel when anything named WORKSPACE is at
// `repo_root`, else JSON; JSON for unknown numbers. Throws
// std::runtime_error "No matching CompileCommands enum value: {}" for the
// enumeration's two sentinels, filesystem_error when WORKSPACE cannot be
// looked at.
CompileCommandsKind ChooseCompileCommandsKind(
    int32_t configured, const std::filesystem::path& repo_root);

// MakeCompileCommandsDatabaseFactory()
//
// The factory of the kind that `app`'s configuration chooses for `root`,
// with the configured search roots and extra compilation flags. Throws what
// ChooseCompileCommandsKind() throws, and the RelativePath errors for a
// search root that is absolute or leaves the repository.
std::unique_ptr<CompileCommandsDatabaseFactory>
MakeCompileCommandsDatabaseFactory(context::AppContext& app,
                                   const base::AbsolutePath& root);

}  // namespace torvy::cli::lint
