// Ignore directives: drops the findings that a file's directives suppress,
// and the formatter rewrites of files whose directives exempt that
// formatter, marking each directive that does so used.
#pragma once

#include <memory>

#include "torvy/cli/lint/landing/nocheck.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

// Which tree a result was linted in.
enum class Tree { kCurrent, kUpstream };

// ApplyIgnoreDirectives()
//
// `factory` without what the directives of `nocheck` suppress: for a
// diagnostics result, each finding a directive of its line names (the
// linter alone or with the finding's code); in the current tree, a
// formatter's rewrite of a file whose directives ignore that formatter for
// the whole file, which then counts as formatted. The directives must have
// been read (NoCheck::ApplyNoCheck) for the result's files; throws
// std::out_of_range for a record that lost an entry.
std::shared_ptr<const LintResultsFactory> ApplyIgnoreDirectives(
    std::shared_ptr<const LintResultsFactory> factory, NoCheck& nocheck,
    Tree tree);

}  // namespace torvy::cli::lint
