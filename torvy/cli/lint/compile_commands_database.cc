/*
 * Resolves a compile command's file against a root and defines the virtual destructors of the
 * database, factory and scanner interfaces.
 */
#include "torvy/cli/lint/compile_commands_database.h"

#include <filesystem>

namespace torvy::cli::lint {

void CompileCommand::MakeAbsolute(const base::AbsolutePath& root) {
  // With root `/w`, `a/../b.cc` becomes `/w/b.cc`; a `file` that is already absolute drops the
  // root.
  file = (root.path() / file).lexically_normal().string();
}

CompileCommandsDatabase::~CompileCommandsDatabase() = default;
CompileCommandsDatabaseFactory::~CompileCommandsDatabaseFactory() = default;
IncludeScanner::~IncludeScanner() = default;

}  // namespace torvy::cli::lint
