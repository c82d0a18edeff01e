// Stand-ins until the workspace databases and include scanners exist: every
// database call fails, and the scanners find nothing.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/compile_commands_database.h"

namespace torvy::cli::lint {
namespace {

// Throws from each query instead of returning empty results, so a caller cannot mistake a missing
// database for a file without compile commands.
class UnavailableDatabase final : public CompileCommandsDatabase {
 public:
  void BuildPrerequisites() override { throw CompileCommandsUnavailable(); }
  std::vector<std::string> GetCompileArguments(const std::string&) override {
    throw CompileCommandsUnavailable();
  }
  void QueryFiles(const std::vector<std::string>&) override {
    throw CompileCommandsUnavailable();
  }
  CompileCommand GetCompileCommand(const base::RelativePath&) override {
    throw CompileCommandsUnavailable();
  }
};

class UnavailableFactory final : public CompileCommandsDatabaseFactory {
 public:
  // Creation succeeds and ignores the workspace root; the exception comes with the first call on
  // the returned database.
  std::unique_ptr<CompileCommandsDatabase> Create(std::string) override {
    return std::make_unique<UnavailableDatabase>();
  }
};

// Adds nothing to its base, which declares only a destructor. It lets the scanner makers return a
// real object instead of null.
class EmptyIncludeScanner final : public IncludeScanner {};

}  // namespace

// The app and the flags are dropped: this maker and the JSON one return the same kind of factory,
// so the choice between them changes nothing here.
std::unique_ptr<CompileCommandsDatabaseFactory> MakeBazelDatabaseFactory(
    context::AppContext*, std::vector<std::string>) {
  return std::make_unique<UnavailableFactory>();
}

std::unique_ptr<CompileCommandsDatabaseFactory> MakeJsonDatabaseFactory(
    std::vector<std::string>, std::vector<std::string>) {
  return std::make_unique<UnavailableFactory>();
}

std::unique_ptr<IncludeScanner> MakeBasicIncludeScanner() {
  return std::make_unique<EmptyIncludeScanner>();
}

std::unique_ptr<IncludeScanner> MakeCompileCommandsIncludeScanner() {
  return std::make_unique<EmptyIncludeScanner>();
}

}  // namespace torvy::cli::lint
