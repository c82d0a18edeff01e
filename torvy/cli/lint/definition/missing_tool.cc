/*
 * Searches a chain of nested exceptions for a missing tool and looks up install commands for known
 * linters. IsMissingToolError and MissingProgram walk the chain the same way: each rethrows the
 * nested exception, which keeps its type, and calls itself on what it catches. Their answers
 * differ, since a missing Java class sets the flag but gives no program name. InstallHint stands
 * apart and reads a fixed table.
 */
#include "torvy/cli/lint/definition/missing_tool.h"

#include <utility>

#include "torvy/base/process/execution_result.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::lint {
namespace {

// The Debian package or the usual installer of each default linter that
// Torvy leaves to the system.
constexpr std::pair<std::string_view, std::string_view> kInstallHints[] = {
    {"ansible-lint", "apt install ansible-lint"},
    {"bandit", "apt install bandit"},
    {"black", "apt install black"},
    {"buf", "npm install -g @bufbuild/buf"},
    {"buildifier", "npm install -g @bazel/buildifier"},
    {"clang-format", "apt install clang-format"},
    {"clang-tidy", "apt install clang-tidy"},
    {"clippy", "rustup component add clippy"},
    {"codespell", "apt install codespell"},
    {"cppcheck", "apt install cppcheck"},
    {"eslint", "npm install -g eslint"},
    {"flake8", "apt install flake8"},
    {"flawfinder", "apt install flawfinder"},
    {"gofmt", "apt install golang-go"},
    {"include-what-you-use", "apt install iwyu"},
    {"isort", "apt install isort"},
    {"markdownlint", "npm install -g markdownlint-cli"},
    {"mypy", "apt install mypy"},
    {"prettier", "npm install -g prettier"},
    {"pylint", "apt install pylint"},
    {"rubocop", "apt install rubocop"},
    {"rustfmt", "rustup component add rustfmt"},
    {"shellcheck", "apt install shellcheck"},
    {"shfmt", "apt install shfmt"},
    {"sqlfluff", "apt install sqlfluff"},
    {"stylelint", "npm install -g stylelint"},
    {"taplo", "npm install -g @taplo/cli"},
    {"yamllint", "apt install yamllint"},
};

}  // namespace

void IsMissingToolError(const std::exception& error, bool& missing) {
  // Innermost first: the cause of a wrapped failure decides.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested != nullptr && nested->nested_ptr() != nullptr) {
    try {
      // The null check above is required: rethrow_nested() without a stored exception ends the
      // process through std::terminate.
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      IsMissingToolError(inner, missing);
    } catch (...) {
      // Not an exception of ours; it says nothing about a missing tool.
    }
  }
  // Runs whatever the nested exception turned out to be, so a missing tool wrapped around an
  // unrelated error still counts.
  if (dynamic_cast<const base::BinaryNotFoundException*>(&error) != nullptr ||
      dynamic_cast<const runtimes::JavaClassNotFoundException*>(&error) !=
          nullptr) {
    missing = true;
  }
}

std::string MissingProgram(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested != nullptr && nested->nested_ptr() != nullptr) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      std::string program = MissingProgram(inner);
      // A name found deeper wins; an empty one lets the search go on with this level.
      if (!program.empty()) return program;
    } catch (...) {
    }
  }
  if (const auto* missing =
          dynamic_cast<const base::BinaryNotFoundException*>(&error)) {
    return missing->binary();
  }
  return {};
}

std::string InstallHint(std::string_view linter) {
  // The name must match exactly, including its case; a linter that only resembles an entry gets
  // the empty answer.
  for (const auto& [name, text] : kInstallHints) {
    if (name == linter) return std::string(text);
  }
  return {};
}

}  // namespace torvy::cli::lint
