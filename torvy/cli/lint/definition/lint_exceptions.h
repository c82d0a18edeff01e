// How one linter run ends badly: cancelled, skipped with its batch, or
// failed with the record of the run attached for error reports.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "torvy/base/exceptions.h"

namespace torvy::cli::lint {

struct ActionResult;

// "{linter} cancelled".
class LintCancellationException : public std::runtime_error {
 public:
  explicit LintCancellationException(std::string_view linter_name);

  // A cancellation whose reason is a whole message, such as a file without
  // a compile command.
  struct Reason {
    std::string text;
  };
  explicit LintCancellationException(const Reason& reason)
      : std::runtime_error(reason.text) {}
};

// A command's prepare_run failed: "Failed to prepare {linter}", thrown
// nested around the cause. Its failure is told by this message rather than
// by the task's description.
class PreparationException : public base::ExternalException {
 public:
  using base::ExternalException::ExternalException;
};

// The linter's program is not installed: "{linter} is not installed ...",
// with how to get it. One such failure stands for all the linter's runs.
class ToolNotInstalledException : public base::ExternalException {
 public:
  using base::ExternalException::ExternalException;
};

// The batch the run belonged to failed; the run was skipped.
class BatchFailureException : public std::runtime_error {
 public:
  BatchFailureException();
};

// A failed run, thrown nested around its cause. The record is written when
// the exception is made: the temporary files it shows are gone once the
// action unwinds, and the record refers to roots on the run's stack.
class LintActionException : public base::AbstractTorvyException {
 public:
  explicit LintActionException(const ActionResult& result);

  // The failure of an earlier run, as the result cache kept it.
  struct Kept {
    std::string record;
    std::string tool_output;
  };
  explicit LintActionException(Kept kept);
  ~LintActionException() override;

  void WriteYaml(YAML::Emitter& out) const override;

  // The tool's own words: the first lines of its standard error, else of its
  // standard output; empty when it said nothing.
  const std::string& tool_output() const { return *tool_output_; }
  // The run's record as YAML.
  const std::string& record() const { return *record_; }
  // The tool exited with an error code of its own (ActionResult's
  // failed_by_exit_code): the same input fails the same way again.
  bool failed_by_exit_code() const { return failed_by_exit_code_; }

 private:
  // Shared so that copies made while unwinding share one text.
  std::shared_ptr<const std::string> record_;
  std::shared_ptr<const std::string> tool_output_;
  bool failed_by_exit_code_ = false;
};

}  // namespace torvy::cli::lint
