// ansible-lint's one-line-per-finding text format, "path:line: [rule]
// [SEVERITY] message", on a run of one file.
#pragma once

#include <re2/re2.h>

#include <memory>

#include "torvy/cli/lint/linters/interface.h"

namespace torvy::cli::lint {

// Every line must be a finding ending in a line feed. Throws
// std::runtime_error "Unable to parse line in ansible-lint format: {}" and
// "Unable to parse level for ansible-lint: {}" for a severity other than
// VERY_LOW, LOW, MEDIUM, HIGH or VERY_HIGH.
class Ansible : public LinterInterface {
 public:
  explicit Ansible(LinterCommand command);
  ~Ansible() override;

  LintResultsMap Parse(const ActionResult& result) const override;

 private:
  std::unique_ptr<const RE2> line_;
};

}  // namespace torvy::cli::lint
