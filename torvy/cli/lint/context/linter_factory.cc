/*
 * Turns a linter command into the linter object that will read its tool's output. CreateLinter
 * checks the command, then switches on its output kind, and most kinds go through Make, which
 * wraps a parser type in ExecutionLinter. A kind that no case names becomes an
 * UnsupportedOutputLinter, which can be built but refuses to run. OutputTypeName supplies the
 * kind's name for that refusal, and both functions rely on the same upper bound for valid kinds.
 */
#include "torvy/cli/lint/context/linter_factory.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/detekt_gradle.h"
#include "torvy/cli/lint/context/execution_linter.h"
#include "torvy/cli/lint/context/llvm_linter.h"
#include "torvy/cli/lint/linters/ansible_lint.h"
#include "torvy/cli/lint/linters/arcanist.h"
#include "torvy/cli/lint/linters/config_tool_parsers.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/format_tool_parsers.h"
#include "torvy/cli/lint/linters/iwyu.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/lsp_json.h"
#include "torvy/cli/lint/linters/node_tool_parsers.h"
#include "torvy/cli/lint/linters/python_tool_parsers.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"
#include "torvy/cli/lint/linters/sarif.h"
#include "torvy/cli/lint/linters/toolchain_parsers.h"

namespace torvy::cli::lint {
namespace {

// The highest valid kind, counted from 0, so there are 33 kinds. It sizes the name table and
// guards both the lookup and CreateLinter, so a new kind at the end needs this number, a name and
// a case changed together.
constexpr uint32_t kLastOutputType = 32;

// In kind order: the configuration's values with their gaps closed, and
// sarif_uri after sarif.
constexpr std::array<std::string_view, kLastOutputType + 1> kOutputTypeNames = {
    "rewrite",   "eslint",        "llvm",
    "hadolint",  "shellcheck",    "cfnlint",
    "buf",       "semgrep",       "pylint",
    "bandit",    "golangci_lint", "markdownlint",
    "mypy",      "lsp_json",      "buildifier",
    "arcanist",  "clippy",        "ansible_lint",
    "pass_fail", "actionlint",    "shfmt",
    "rubocop",   "brakeman",      "diff",
    "sarif",     "sarif_uri",     "terraform_validate",
    "taplo",     "haml_lint",     "detekt_gradle",
    "stylelint", "regex",         "iwyu"};

// `X` is the parser for one output format, and ExecutionLinter supplies the linter around it.
// Adding a format of this sort therefore takes only a parser type and a case in the switch.
template <typename X>
std::unique_ptr<Linter> Make(const LintContext& context,
                             const LinterCommand& command) {
  return std::make_unique<ExecutionLinter<X>>(&context, command);
}

}  // namespace

std::string_view OutputTypeName(OutputType type) {
  const auto kind = static_cast<uint32_t>(type);
  // The kind is the index into the table: 0 gives "rewrite", 32 gives "iwyu", and 33 or more gives
  // an empty view instead of reading past the end. The views point at string literals, so callers
  // may keep them.
  return kind <= kLastOutputType ? kOutputTypeNames[kind] : "";
}

std::unique_ptr<Linter> CreateLinter(const LintContext& context,
                                     const LinterCommand& command) {
  // Checked before anything else, so a command without its definition is reported as such even
  // when its output kind is also out of range.
  PRECONDITION(command.linter != nullptr);
  // A value outside the enumeration is refused here. Without this check it would reach the default
  // branch and yield a linter whose error message has an empty kind name.
  if (static_cast<uint32_t>(command.output) > kLastOutputType) {
    throw std::runtime_error("No linter");
  }
  switch (command.output) {
    case OutputType::kRewrite:
      return Make<Rewrite>(context, command);
    case OutputType::kPassFail:
      return Make<PassFail>(context, command);
    case OutputType::kDiff:
      return Make<Diff>(context, command);
    case OutputType::kRegex:
      return Make<RegexLinter>(context, command);
    case OutputType::kSemgrep:
      return Make<Semgrep>(context, command);
    case OutputType::kShellcheck:
      return Make<Shellcheck>(context, command);
    case OutputType::kStylelint:
      return Make<Stylelint>(context, command);
    case OutputType::kEslint:
      return Make<EslintLinter>(context, command);
    case OutputType::kMarkdownlint:
      return Make<Markdownlint>(context, command);
    case OutputType::kLspJson:
      return Make<LspJson>(context, command);
    case OutputType::kSarif:
      return Make<Sarif>(context, command);
    case OutputType::kSarifUri:
      return Make<SarifURI>(context, command);
    case OutputType::kPylint:
      return Make<Pylint>(context, command);
    case OutputType::kMypy:
      return Make<Mypy>(context, command);
    case OutputType::kBandit:
      return Make<Bandit>(context, command);
    case OutputType::kRubocop:
      return Make<Rubocop>(context, command);
    case OutputType::kBrakeman:
      return Make<Brakeman>(context, command);
    case OutputType::kArcanist:
      return Make<Arcanist>(context, command);
    case OutputType::kAnsibleLint:
      return Make<Ansible>(context, command);
    case OutputType::kIwyu:
      return Make<Iwyu>(context, command);
    case OutputType::kLlvm:
      // LlvmLinter is a complete linter class of its own, as DetektGradle is below, so it is
      // constructed directly and not through Make.
      return std::make_unique<LlvmLinter>(&context, command);
    case OutputType::kDetektGradle:
      return std::make_unique<DetektGradle>(&context, command);
    case OutputType::kShfmt:
      return Make<Shfmt>(context, command);
    case OutputType::kTaplo:
      return Make<Taplo>(context, command);
    case OutputType::kActionlint:
      return Make<Actionlint>(context, command);
    case OutputType::kBuf:
      return Make<Buf>(context, command);
    case OutputType::kHadolint:
      return Make<Hadolint>(context, command);
    case OutputType::kHamlLint:
      return Make<HamlLint>(context, command);
    case OutputType::kBuildifier:
      return Make<Buildifier>(context, command);
    case OutputType::kCfnlint:
      return Make<Cfnlint>(context, command);
    case OutputType::kGolangciLint:
      return Make<GolangCiLint>(context, command);
    case OutputType::kClippy:
      return Make<Clippy>(context, command);
    case OutputType::kTerraformValidate:
      return Make<TerraformValidate>(context, command);
    // Takes a kind that is within range but has no case above. The linter is still created, so the
    // failure comes when a run is attempted and not while linters are being set up.
    default:
      // Each kind's parser replaces its row here as it arrives.
      return std::make_unique<UnsupportedOutputLinter>(&context, command);
  }
}

// Throws on every call. For a linter named foo with kind 32 the text is "Linter foo: output kind
// iwyu is not supported yet".
void UnsupportedOutputLinter::CheckRunnable() const {
  base::ThrowUserException("Linter {}: output kind {} is not supported yet",
                           name(), OutputTypeName(command().output));
}

LintResultsMap UnsupportedOutputLinter::ParseResult(
    const ActionResult& /*result*/) const {
  // Ends in the same exception as an attempted run, so a result is never mistaken for one without
  // findings. The return after it only satisfies the signature.
  CheckRunnable();
  return {};
}

}  // namespace torvy::cli::lint
