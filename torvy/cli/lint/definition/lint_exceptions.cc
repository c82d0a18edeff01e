/*
 * Builds the exceptions that end a lint run, above all the one that carries a record of the failed
 * run. Its constructor turns the ActionResult into two texts at once, a short excerpt of the
 * tool's output and the full YAML record, so nothing refers to the result afterwards. WriteYaml
 * later puts the record into a report.
 */
#include "torvy/cli/lint/definition/lint_exceptions.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <string_view>
#include <utility>

#include "torvy/cli/lint/definition/lint_action.h"

namespace torvy::cli::lint {

LintCancellationException::LintCancellationException(
    std::string_view linter_name)
    : std::runtime_error(fmt::format("{} cancelled", linter_name)) {}

BatchFailureException::BatchFailureException()
    : std::runtime_error("Batch Skipped") {}

namespace {

// At most a few lines, without surrounding blanks: enough to say what is
// wrong, short enough for one row.
std::string FirstLines(std::string_view text) {
  constexpr int kLines = 4;
  // The cast is needed because isspace is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  const auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  size_t end = 0;
  // Each step moves `end` past one more newline. For "a\nb\nc\nd\ne" it goes 2, 4, 6, 8, leaving
  // four lines; text without a newline is taken whole. Blank lines in the middle count too.
  for (int line = 0; line < kLines && end < text.size(); ++line) {
    end = text.find('\n', end);
    end = end == std::string_view::npos ? text.size() : end + 1;
  }
  text = text.substr(0, end);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

LintActionException::LintActionException(const ActionResult& result)
    : base::AbstractTorvyException("lint action error"),
      failed_by_exit_code_(result.failed_by_exit_code) {
  std::string output = FirstLines(result.linter.std_err);
  if (output.empty()) output = FirstLines(result.linter.std_out);
  // Paths as the repository names them: every run has its own sandbox.
  const std::string root = result.run_root.string() + "/";
  // `at` is not advanced, since erasing moves the following text to that position. With root
  // /repo, "/repo/a.py:1" becomes "a.py:1", while the slash in `root` keeps "/repository" intact.
  for (size_t at = output.find(root); at != std::string::npos;
       at = output.find(root, at)) {
    output.erase(at, root.size());
  }
  tool_output_ = std::make_shared<const std::string>(std::move(output));
  YAML::Emitter out;
  try {
    FormatLintAction(out, result);
    record_ = std::make_shared<const std::string>(out.c_str());
  } catch (const std::exception& e) {
    // The report must still go out when a file of the run is unreadable.
    YAML::Emitter fallback;
    fallback << YAML::BeginMap << YAML::Key << "record_error" << YAML::Value
             << e.what() << YAML::EndMap;
    record_ = std::make_shared<const std::string>(fallback.c_str());
  }
}

// Kept has no field for the flag, which is set to true, so only failures by exit code should be
// rebuilt this way.
LintActionException::LintActionException(Kept kept)
    : base::AbstractTorvyException("lint action error"),
      record_(std::make_shared<const std::string>(std::move(kept.record))),
      tool_output_(
          std::make_shared<const std::string>(std::move(kept.tool_output))),
      failed_by_exit_code_(true) {}

LintActionException::~LintActionException() = default;

void LintActionException::WriteYaml(YAML::Emitter& out) const {
  // Loaded and emitted as nodes, so the record nests as a map and not as one long string. Text
  // passed in through Kept must therefore be valid YAML.
  out << YAML::Load(*record_);
}

}  // namespace torvy::cli::lint
