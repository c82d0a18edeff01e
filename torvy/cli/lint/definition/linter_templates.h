// Turns a linter command's template words into the argument vector of a
// child process: the program found along the child's PATH, target words
// expanded per target or joined, compile-command words, and every other
// word resolved through the run's template resolver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_action.h"

namespace torvy::cli::lint {

// Expands one template word into compile arguments; an empty answer means
// the word is not a compile-arguments word.
using CompileArgumentProvider =
    std::function<std::vector<std::string>(const std::string& word)>;

// A provider that never answers.
CompileArgumentProvider NoCompileArguments();

// CompileCommandsToJson()
//
// The compile commands as one JSON array of objects with "command", "file"
// and "directory".
std::string CompileCommandsToJson(const std::vector<CompileCommand>& commands);

// BuildArgs()
//
// The argument vector of `words`. Throws std::runtime_error "Args template
// is empty" and "Could not expand arg0 {}", BinaryNotFoundException when
// the program is not on the environment's PATH, and what the resolver
// throws for unknown keys.
std::vector<std::string> BuildArgs(
    const std::vector<std::string>& words, ActionContext& context,
    const CompileArgumentProvider& provider,
    const std::optional<std::vector<CompileCommand>>& compile_commands);

}  // namespace torvy::cli::lint
