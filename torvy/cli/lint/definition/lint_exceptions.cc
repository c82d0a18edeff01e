#include "torvy/cli/lint/definition/lint_exceptions.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "torvy/cli/lint/definition/lint_action.h"

namespace torvy::cli::lint {

LintCancellationException::LintCancellationException(
    std::string_view linter_name)
    : std::runtime_error(fmt::format("{} cancelled", linter_name)) {}

BatchFailureException::BatchFailureException()
    : std::runtime_error("Batch Skipped") {}

LintActionException::LintActionException(const ActionResult& result)
    : base::AbstractTorvyException("lint action error") {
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

LintActionException::~LintActionException() = default;

void LintActionException::WriteYaml(YAML::Emitter& out) const {
  out << YAML::Load(*record_);
}

}  // namespace torvy::cli::lint
