/*
 * Expands template words from left to right into an argument vector. The program comes first and
 * must both resolve and be found on the child's PATH; each later word goes to the first rule that
 * takes it: joined targets, one argument per target, compile commands, the caller's provider, then
 * the run's resolver. A word can therefore yield no argument, one or several. The compile-commands
 * word also writes a database and creates directories, so building arguments can change the disk.
 */
#include "torvy/cli/lint/definition/linter_templates.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/strings/template.h"

namespace torvy::cli::lint {
namespace {

std::vector<std::string> TargetTexts(const LintAction& action) {
  std::vector<std::string> targets;
  targets.reserve(action.paths.size());
  for (const auto& path : action.paths) targets.push_back(path.string());
  return targets;
}

// An empty optional means the word has no value in this run: fatal for the program, while a later
// word is just left out.
std::optional<std::string> ResolveWord(ActionContext& context,
                                       const std::string& word) {
  std::set<std::string> used;
  return context.resolver->Resolve(word, used);
}

}  // namespace

CompileArgumentProvider NoCompileArguments() {
  return [](const std::string&) { return std::vector<std::string>{}; };
}

std::string CompileCommandsToJson(const std::vector<CompileCommand>& commands) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& command : commands) {
    array.push_back(CompileCommandToJson(command));
  }
  return array.dump(2) + "\n";
}

std::vector<std::string> BuildArgs(
    const std::vector<std::string>& words, ActionContext& context,
    const CompileArgumentProvider& provider,
    const std::optional<std::vector<CompileCommand>>& compile_commands) {
  if (words.empty()) throw std::runtime_error("Args template is empty");
  std::optional<std::string> program = ResolveWord(context, words.front());
  if (!program) {
    throw std::runtime_error("Could not expand arg0 " + words.front());
  }
  // Stands in when the context has no environment; it is a named local because `env` refers to it.
  const base::ProcessEnvironment empty;
  const base::ProcessEnvironment& env =
      context.environment != nullptr ? *context.environment : empty;
  if (auto path = env.Get("PATH")) {
    spdlog::trace("Attempting to resolve binary from path {}", *path);
  }
  std::vector<std::string> args;
  args.push_back(base::SearchPath(*program, env).string());

  const std::vector<std::string> targets = TargetTexts(*context.action);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.find("${target,}") != std::string::npos) {
      // No targets joins to the empty text.
      args.push_back(absl::StrReplaceAll(
          word, {{"${target,}", absl::StrJoin(targets, ",")}}));
      continue;
    }
    // Each target gets its own copy of the whole word, so a and b turn ${target}:${target} into
    // a:a and b:b, and without targets no argument is added.
    if (word.find("${target}") != std::string::npos) {
      for (const auto& target : targets) {
        args.push_back(absl::StrReplaceAll(word, {{"${target}", target}}));
      }
      continue;
    }
    // With two commands the word goes on to the provider and the resolver. The compiler's own name
    // is skipped, so c++ -Iinc -c a.cc adds -Iinc -c a.cc; the emptiness test keeps begin() + 1
    // within range.
    if (compile_commands && compile_commands->size() == 1 &&
        word == "${compile_command}" &&
        !compile_commands->front().arguments.empty()) {
      const auto& arguments = compile_commands->front().arguments;
      args.insert(args.end(), arguments.begin() + 1, arguments.end());
      continue;
    }
    if (compile_commands && word == "${compile_commands_dir}") {
      const std::filesystem::path dir = context.action->TempDir();
      std::ofstream out(dir / "compile_commands.json",
                        std::ios::out | std::ios::trunc);
      out << CompileCommandsToJson(*compile_commands);
      // Closing flushes the buffered text, so a write that fails only then is still seen by the
      // test below.
      out.close();
      if (!out) {
        throw std::runtime_error("Could not write " +
                                 (dir / "compile_commands.json").string());
      }
      // A command's directory need not exist yet; one that does is left as it is.
      for (const auto& command : *compile_commands) {
        std::filesystem::create_directories(command.directory);
      }
      args.push_back(dir.string());
      continue;
    }
    std::vector<std::string> provided = provider(word);
    if (!provided.empty()) {
      args.insert(args.end(), provided.begin(), provided.end());
      continue;
    }
    // Replacers that hand out per-run values record them themselves.
    if (std::optional<std::string> resolved = ResolveWord(context, word)) {
      args.push_back(*std::move(resolved));
    }
  }
  return args;
}

}  // namespace torvy::cli::lint
