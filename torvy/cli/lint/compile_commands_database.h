// How the lint engine learns the compile command of a C or C++ file: a
// database for the workspace (compile_commands.json, or a Bazel query),
// chosen per execution, and the include scanners that find the headers a
// file depends on.
#pragma once

#include <exception>
#include <memory>
#include <string>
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

  // Rewrites `file` as `root` joined with it, lexically normalised.
  void MakeAbsolute(const base::AbsolutePath& root);
};

class CompileCommandsDatabase {
 public:
  virtual ~CompileCommandsDatabase();

  // Builds what compiling needs before files can be queried.
  virtual void BuildPrerequisites() = 0;
  // Expands one command-template word ("${bazel}", "${bazel_targets}");
  // empty for every other word.
  virtual std::vector<std::string> GetCompileArguments(
      const std::string& word) = 0;
  // Looks up the compile commands of `files` (repository paths).
  virtual void QueryFiles(const std::vector<std::string>& files) = 0;
  // The compile command of a repository path.
  virtual CompileCommand GetCompileCommand(const base::RelativePath& path) = 0;
};

class CompileCommandsDatabaseFactory {
 public:
  virtual ~CompileCommandsDatabaseFactory();
  // A database that resolves repository paths against `workspace_root`.
  virtual std::unique_ptr<CompileCommandsDatabase> Create(
      std::string workspace_root) = 0;
};

// The database of a Bazel workspace.
std::unique_ptr<CompileCommandsDatabaseFactory> MakeBazelDatabaseFactory(
    context::AppContext* app, std::vector<std::string> extra_flags);
// The database of compile_commands.json files below `roots`.
std::unique_ptr<CompileCommandsDatabaseFactory> MakeJsonDatabaseFactory(
    std::vector<std::string> roots, std::vector<std::string> extra_flags);

// Finds the files a file depends on.
class IncludeScanner {
 public:
  virtual ~IncludeScanner();
};

// The scanner of configuration files only, and the one that also follows
// a file's compile command.
std::unique_ptr<IncludeScanner> MakeBasicIncludeScanner();
std::unique_ptr<IncludeScanner> MakeCompileCommandsIncludeScanner();

// Thrown by a database that cannot answer at all; the linter that asked
// turns it into its user error.
class CompileCommandsUnavailable : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Compile commands are not supported yet";
  }
};

}  // namespace torvy::cli::lint
