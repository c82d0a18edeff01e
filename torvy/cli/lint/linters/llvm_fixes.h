// The fixes document of clang-tidy and other LLVM tools, the YAML the tool
// writes when asked to export its fixes: one diagnostic per entry of its
// "Diagnostics", with the fixes of the message and its notes as autofixes.
#pragma once

#include <string_view>
#include <vector>

#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/results/diagnostic.h"

namespace torvy::cli::lint {

// ReadLlvmFixes()
//
// The diagnostics of the fixes document in the run's output, without issue
// URLs. Text around the document (before "---", after "...") is dropped.
// Throws the YAML library's errors for malformed or incomplete documents,
// ExternalException for one nested too deeply, std::runtime_error "Unknown
// level type {}" for a level other than "Error" or "Warning", and the
// discard error when a diagnostic's file is gone.
std::vector<Diagnostic> ReadLlvmFixes(const ActionResult& result);

// CheckYamlDepth()
//
// Throws ExternalException when the document could nest deeper than any
// report does (flow brackets, or the column where a line's content starts),
// before a recursive reader meets it.
void CheckYamlDepth(std::string_view text);

}  // namespace torvy::cli::lint
