/*
 * Turns nocheck directives that suppressed nothing into notes of the torvy linter, and publishes
 * one result per file. ReportUnusedDirectives() indexes which paths each linter looked at, then
 * FilterTorvy() uses that index to judge a directive only where its linter covered the file.
 * Directives aimed at torvy itself are applied last and can remove those notes. The `used` flags
 * in the NoCheck records must be settled before the call, since they decide what counts as unused.
 * KeepNoCheckDiagnostic is a predicate that fits the `keep` parameter.
 */
#include "torvy/cli/lint/landing/unused_directives.h"

#include <absl/container/btree_map.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/log.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {
namespace {

constexpr std::string_view kDoesNothing = "ignore-does-nothing";

// Whether a result at `result_path` of a linter whose paths are not exact
// looked at `file`: the whole tree, the file itself or a directory above it.
// Whole components only, so "src" never covers "lib/src_util.py".
bool PathCovers(std::string_view result_path, std::string_view file) {
  if (result_path.empty() || result_path == ".") return true;
  if (result_path == file) return true;
  // The size check comes first so that the index is in range. For "src", "src/a.py" has '/' at
  // index 3 and is covered; "src_util.py" has '_' there and is not.
  return file.size() > result_path.size() && file.starts_with(result_path) &&
         file[result_path.size()] == '/';
}

// The note sits on the directive itself, not on the code the directive covers.
Diagnostic DoesNothingIssue(const FileNoCheck& record,
                            const NoCheckEntry& entry) {
  Diagnostic issue;
  issue.line = entry.directive_line;
  issue.column = entry.directive_column;
  issue.file_path.path = base::RelativePath(record.path());
  issue.message =
      fmt::format("{} is not suppressing a lint issue", NoCheckLabel(entry));
  issue.diagnostic_name = kDoesNothing;
  issue.level = Level::kNote;
  return issue;
}

// Removes the issues in the directive's scope; `used` goes to the remover by reference so the
// record can be updated.
void ApplyTorvyDirective(FileNoCheck& record, const NoCheckEntry& entry,
                         bool& used) {
  RemoveMetaIssues remove(record, entry, used);
  switch (entry.scope) {
    case NoCheckScope::kFile: {
      std::vector<uint64_t> lines;
      for (const auto& [line, issues] : record.issues_by_line()) {
        if (line >= entry.directive_line) lines.push_back(line);
      }
      for (uint64_t line : lines) remove(line);
      break;
    }
    case NoCheckScope::kBlock:
      for (uint64_t l = entry.begin_line; l < entry.end_line; ++l) remove(l);
      break;
    case NoCheckScope::kPrecedingLine:
      for (uint64_t l = entry.begin_line; l < entry.end_line; ++l) {
        // Stops at the first line where remove() returns true, so later lines of the range keep
        // their issues.
        if (remove(l)) break;
      }
      break;
    case NoCheckScope::kEndOfLine:
      remove(entry.line);
      break;
  }
}

}  // namespace

LinterPathIndex IndexResultPaths(const HtlResults& results) {
  LinterPathIndex index;
  for (const auto& [key, result] : results) {
    PRECONDITION(result.query.linter != nullptr);
    const std::string& linter = result.query.linter->definition().name;
    index.paths_by_linter[linter].insert(key.path);
    auto [it, inserted] =
        index.exact_paths_by_linter.try_emplace(linter, result.exact_paths);
    // One inexact result makes the whole linter inexact: true then false gives false, and a later
    // true does not change it back.
    if (!inserted) it->second = it->second && result.exact_paths;
  }
  return index;
}

KeepNoCheckDiagnostic::KeepNoCheckDiagnostic(
    std::shared_ptr<const LintContext> context,
    absl::flat_hash_set<std::string> unsupported)
    : context_(std::move(context)), unsupported_(std::move(unsupported)) {}

bool KeepNoCheckDiagnostic::operator()(const std::string& name) const {
  // Answered before the lookup, which requires the name to belong to a configured linter.
  if (name == kTorvyLinter) return true;
  auto [begin, end] = context_->linters().equal_range(name);
  const Linter* linter = begin == end ? nullptr : begin->second.get();
  PRECONDITION(linter != nullptr);
  const std::string& definition = linter->definition().name;
  if (unsupported_.contains(definition)) {
    CLI_LOG(trace, "Stripping a nocheck diagnostic for {}", definition);
    return false;
  }
  // The runtime it really runs on, its package tool's when it names none.
  if (const runtimes::Runtime* runtime = linter->resolved_runtime()) {
    // The unsupported set is matched against runtime names as well as linter names.
    if (unsupported_.contains(
            runtimes::RuntimeName(runtime->GetConfig().type))) {
      CLI_LOG(trace, "Stripping a nocheck diagnostic for {}", definition);
      return false;
    }
  }
  const LinterSelection& selection = context_->selection();
  // Several linters can share a name. One that is not selected is enough to say no, since a
  // directive meant for it could look unused just because it did not run.
  for (auto it = begin; it != end; ++it) {
    if (!selection.Contains(*it->second)) return false;
  }
  return true;
}

void FilterTorvy(
    HtlResults& results, NoCheck& nocheck,
    const std::function<bool(const std::string&)>& keep,
    absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
        paths_by_linter,
    absl::flat_hash_map<std::string, bool> exact_paths_by_linter) {
  absl::flat_hash_map<std::string,
                      std::shared_ptr<const DiagnosticsLintResults::Factory>>
      factories;
  for (auto& [path, record] : nocheck.files()) {
    for (const auto& [linter, paths] : paths_by_linter) {
      const bool exact = exact_paths_by_linter[linter];
      // With the path "src", an exact linter does not cover "src/a.py", while an inexact one does.
      const bool covers =
          exact ? paths.contains(path)
                : std::any_of(paths.begin(), paths.end(),
                              [&path = path](const std::string& p) {
                                return PathCovers(p, path);
                              });
      if (covers) record.covering_linters().insert(linter);
    }

    // This pass must finish before the next one, so that torvy directives see every note added for
    // the file.
    for (const auto& [entry, usage] : record.nochecks()) {
      if (!record.covering_linters().contains(entry.linter)) continue;
      if (entry.linter == kTorvyLinter) continue;
      if (!keep(entry.linter) || usage.used) continue;
      record.issues_by_line()[entry.directive_line].push_back(
          DoesNothingIssue(record, entry));
    }

    for (auto& [entry, usage] : record.nochecks()) {
      CLI_LOG(debug, "nocheck: {}", entry.linter);
      if (entry.linter != kTorvyLinter) continue;
      CLI_LOG(debug, "torvy block {}/{}-{}", entry.line, entry.begin_line,
              entry.end_line);
      ApplyTorvyDirective(record, entry, usage.used);
    }

    // Ascending lines, so the published findings read in file order.
    absl::btree_map<uint64_t, const std::vector<Diagnostic>*> by_line;
    // The map holds pointers into the record, so the record must not change until the issues are
    // copied out below.
    for (const auto& [line, issues] : record.issues_by_line()) {
      by_line.emplace(line, &issues);
    }
    std::vector<Diagnostic> issues;
    for (const auto& [line, line_issues] : by_line) {
      issues.insert(issues.end(), line_issues->begin(), line_issues->end());
    }
    ResultsBase base;
    base.linter_name = std::string(kTorvyLinter);
    // A file with no issues left still gets a factory, with an empty list, and so a result.
    factories.try_emplace(path,
                          std::make_shared<DiagnosticsLintResults::Factory>(
                              std::move(base), "ALL", std::move(issues)));
  }

  for (auto& [path, factory] : factories) {
    HtlResultKey key{std::string(kTorvyLinter), "unspecified",
                     std::string(kTorvyLinter), path};
    LintResult result;
    result.known_inputs.emplace(path, LinterInputType::kInferredFromDiagnostic);
    result.factory = std::move(factory);
    result.exact_paths = true;
    // An existing result under the same key is kept and the new one is not inserted.
    results.try_emplace(std::move(key), std::move(result));
  }
}

void ReportUnusedDirectives(
    HtlResults& results, NoCheck& nocheck,
    const std::function<bool(const std::string&)>& keep) {
  // Indexed before FilterTorvy() adds its own results, so those do not count as coverage.
  LinterPathIndex index = IndexResultPaths(results);
  FilterTorvy(results, nocheck, keep, std::move(index.paths_by_linter),
              std::move(index.exact_paths_by_linter));
}

}  // namespace torvy::cli::lint
