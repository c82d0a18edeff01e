/*
 * Classifies findings as new, existing or fixed by diffing two trees. ComputeHoldTheLine sorts the
 * current results by how they can be compared, loads the texts of files with findings, groups
 * findings by line, and runs the annotation diff before the plain-text diff, because the second
 * step trims and rewrites the texts the first one reads. MergeIntoLandingState then labels what
 * the diffs reported and calls the remaining compared findings existing. Findings travel as
 * pointers into the result factories, so both result sets must stay alive throughout, and the
 * current ones while the output's sets of findings are in use.
 */
#include "torvy/cli/lint/landing/hold_the_line.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fcntl.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {
namespace {

// Results not tied to one file carry this path.
constexpr char kNoFile[] = ".";

// Gives null for a null factory as well as for one of another kind, so callers have one test to
// make. The returned pointer shares ownership with the argument.
std::shared_ptr<const DiagnosticsLintResults::Factory> AsDiagnostics(
    const std::shared_ptr<const LintResultsFactory>& factory) {
  return std::dynamic_pointer_cast<const DiagnosticsLintResults::Factory>(
      factory);
}

// The key of the other side with the same identity, or nullptr.
const LintResult* FindSameKey(const HtlResults& results,
                              const HtlResultKey& key) {
  auto it = results.find(key);
  return it == results.end() ? nullptr : &it->second;
}

// The findings' files, read once per side; anything unreadable as a regular
// file diffs as one empty line, and its path goes to `missing`.
void FillTexts(BuffersByPath& texts, const base::AbsolutePath& root,
               absl::flat_hash_set<std::string>& missing) {
  // The caller has already put in the paths with empty texts; this loop fills in the values and
  // adds no keys.
  for (auto& [path, text] : texts) {
    if (path == kNoFile) {
      text = "\n";
      continue;
    }
    const base::AbsolutePath full = root / path;
    // The error_code overload turns a failed lookup into false, so a path that does not exist
    // counts as missing instead of throwing. An error thrown while opening or reading a regular
    // file is not caught here and ends the comparison.
    std::error_code error;
    if (std::filesystem::is_regular_file(full.path(), error)) {
      base::File file = base::File::Open(full.path(), O_RDONLY, "rb");
      file.AppendRemaining(text);
    } else {
      missing.insert(path);
    }
    if (text.empty()) text = "\n";
  }
}

void AppendAll(std::vector<HtlDiagnostic>& out,
               const HtlDiagnosticsByLineByPath& diagnostics) {
  for (const auto& [path, lines] : diagnostics) {
    for (const auto& [line, issues] : lines) {
      out.insert(out.end(), issues.begin(), issues.end());
    }
  }
}

void Append(HtlDiffResult& into, HtlDiffResult&& from) {
  into.removed.insert(into.removed.end(), from.removed.begin(),
                      from.removed.end());
  into.added.insert(into.added.end(), from.added.begin(), from.added.end());
}

// Builds the issues of a merge; each target path is parsed once.
class IssueMaker {
 public:
  explicit IssueMaker(const HoldTheLineOptions& options) : options_(options) {}

  // The path object is built only on a miss, since findings of one result repeat their target. The
  // iterator is used at once, before a later insertion could move the entries.
  LandingState::FileIssue operator()(const HtlDiagnostic& d,
                                     IssueClass issue_class) {
    auto it = targets_.find(d.target_path);
    if (it == targets_.end()) {
      it = targets_.emplace(d.target_path, base::RelativePath(d.target_path))
               .first;
    }
    return LandingState::FileIssue(d.linter, d.target_type, *d.diagnostic,
                                   issue_class, *options_.thresholds,
                                   it->second);
  }

 private:
  // Held by reference: the options, and the thresholds they point to, must outlive this object.
  const HoldTheLineOptions& options_;
  absl::flat_hash_map<std::string, base::RelativePath> targets_;
};

LandingState::FileIssue UnformattedIssue(const LintResultsFactory& factory,
                                         const base::RelativePath& path) {
  LandingState::FileIssue issue;
  issue.file = path;
  issue.line = 1;
  issue.column = 1;
  issue.linter = factory.base().linter_name;
  const std::string& verb = factory.base().fix_verb;
  // With an empty verb the fixed sentence is used. With the verb "sort", the message is the
  // factory's prompt followed by ", sort by running 'torvy fmt'".
  issue.message =
      verb.empty()
          ? std::string(
                "Incorrect formatting, autoformat by running 'torvy fmt'")
          : fmt::format("{}, {} by running 'torvy fmt'", factory.FixPrompt(),
                        verb);
  issue.level = Level::kHigh;
  issue.target_path = path;
  issue.issue_class = IssueClass::kUnformatted;
  return issue;
}

size_t CountPaths(const FactoriesByNameByPath& groups) { return groups.size(); }

// Fewer looks than this are not worth a thread of their own.
constexpr size_t kLooksPerThread = 1024;

// Whether a file with findings went away under the run, or why looking
// failed.
struct DiscardLook {
  std::optional<DiscardReason> reason;
  std::exception_ptr error;
};

// One look per file with findings (several linters share a target), spread
// over the processors for a large tree, whose looks one after another hold
// up the end of its run.
absl::flat_hash_map<std::string_view, DiscardLook> LookForDiscards(
    const base::AbsolutePath& root, const HtlResults& results) {
  // The keys are views of the paths inside the results, so the returned map must not outlive them.
  absl::flat_hash_map<std::string_view, DiscardLook> looks;
  for (const auto& [key, result] : results) {
    if (AsDiagnostics(result.factory)) looks.try_emplace(key.path);
  }
  // The pointers let the workers address map entries by index. They stay valid because nothing is
  // inserted after this point, and each call writes just the entry of its own index, so no lock is
  // needed.
  std::vector<std::pair<const std::string_view, DiscardLook>*> order;
  order.reserve(looks.size());
  for (auto& entry : looks) order.push_back(&entry);
  const auto look = [&](size_t i) {
    // An exception is stored with its entry instead of escaping on a worker thread; the caller
    // rethrows it when it reaches a result of that file.
    try {
      order[i]->second.reason =
          GetDiscardReason((root / order[i]->first).path());
    } catch (...) {
      order[i]->second.error = std::current_exception();
    }
  };
  base::SpreadOverProcessors(order.size(), kLooksPerThread, look);
  return looks;
}

}  // namespace

// The order of the tests decides the outcome: a vanished file makes a discard even for a linter
// that does not hold the line, and only then do the linter and the upstream count. For a linter
// that does hold it, a key with diagnostics on both sides goes to annodiff, and a key found only
// in the current results goes to srcdiff.
DiffModeGroups FindAndGroupDiagnosticFactoriesByDiffMode(
    const base::AbsolutePath& current_root, const HtlResults& upstream_results,
    const HtlResults& current_results, const HoldTheLineOptions& options) {
  CLI_LOG(trace, "FindAndGroup upstream-size {}, current-size {}",
          upstream_results.size(), current_results.size());
  DiffModeGroups groups;
  const absl::flat_hash_map<std::string_view, DiscardLook> discards =
      LookForDiscards(current_root, current_results);
  for (const auto& [key, result] : current_results) {
    auto factory = AsDiagnostics(result.factory);
    if (!factory) continue;  // formatter results are merged separately
    // The entry exists, because LookForDiscards made one for the path of every result that passes
    // the same cast.
    const DiscardLook& look = discards.at(key.path);
    if (look.error) std::rethrow_exception(look.error);
    if (const std::optional<DiscardReason>& reason = look.reason) {
      groups.discards.push_back(LandingState::Discard{
          base::RelativePath(key.path), key.name, *reason});
      continue;
    }
    if (!options.hold_the_line_linters->contains(key.linter)) {
      groups.cf_for_nodiff_by_name_by_path[key.path][key.name] = factory;
      continue;
    }
    const LintResult* upstream = FindSameKey(upstream_results, key);
    if (upstream == nullptr) {
      CLI_LOG(trace, "Using srcdiff[1] to compare findings for {}({})",
              key.name, key.path);
      groups.cf_for_srcdiff_by_name_by_path[key.path][key.name] = factory;
    } else if (auto upstream_factory = AsDiagnostics(upstream->factory)) {
      CLI_LOG(trace, "Using annodiff to compare findings for {}({})", key.name,
              key.path);
      // Both annodiff maps are filled together under the same path and name, so an upstream entry
      // here has its current partner.
      groups.uf_for_annodiff_by_name_by_path[key.path][key.name] =
          upstream_factory;
      groups.cf_for_annodiff_by_name_by_path[key.path][key.name] = factory;
    } else {
      // The upstream has this key but holds no diagnostics under it, so there are no findings to
      // annotate its text with and the plain texts are compared.
      groups.cf_for_srcdiff_by_name_by_path[key.path][key.name] = factory;
      CLI_LOG(trace, "Using srcdiff[3] to compare findings for {}({})",
              key.name, key.path);
    }
  }
  CLI_LOG(trace,
          "FindAndGroup uf-annodiff-paths-size {}, cf-annodiff-paths-size {}",
          CountPaths(groups.uf_for_annodiff_by_name_by_path),
          CountPaths(groups.cf_for_annodiff_by_name_by_path));
  return groups;
}

void ComputeHoldTheLine(HoldTheLineResult& out,
                        const base::AbsolutePath& upstream_root,
                        const HtlResults& upstream_results,
                        const base::AbsolutePath& current_root,
                        const HtlResults& current_results,
                        const HoldTheLineOptions& options) {
  DiffModeGroups groups = FindAndGroupDiagnosticFactoriesByDiffMode(
      current_root, upstream_results, current_results, options);

  // Only a comparison reads the files' texts.
  BuffersByPath upstream_texts;
  BuffersByPath current_texts;
  absl::flat_hash_set<std::string> upstream_missing;
  if (options.compare_to_upstream) {
    // Inputs the include scan found only in the current tree: findings there
    // are not compared by text.
    NewIncludeInputs new_include_inputs;
    // For example, when a.cc newly includes b.h, b.h is among the current inputs of a.cc but not
    // among the upstream's. CollectDiagnosticFiles then does not request b.h for that result.
    // Unless another finding requests it, findings in b.h enter no diff and the merge labels them
    // existing.
    for (const auto& [key, result] : current_results) {
      const LintResult* upstream = FindSameKey(upstream_results, key);
      // A result without an upstream partner has no earlier inputs to set its own against, so none
      // of its inputs is marked as new.
      if (upstream == nullptr) continue;
      for (const auto& [input, type] : result.known_inputs) {
        if (type != LinterInputType::kIncludeScan ||
            (options.excluded_input_paths != nullptr &&
             options.excluded_input_paths->contains(input)) ||
            upstream->known_inputs.contains(input)) {
          continue;
        }
        new_include_inputs[key.path][key.name].emplace(input, type);
      }
    }
    // Each group is collected into both sides, so a path with findings in one tree is also read in
    // the other, and the diff gets the file's text from either tree where it exists.
    for (const FactoriesByNameByPath* group :
         {&groups.cf_for_srcdiff_by_name_by_path,
          &groups.cf_for_annodiff_by_name_by_path,
          &groups.uf_for_annodiff_by_name_by_path}) {
      CollectDiagnosticFiles(upstream_texts, *group, new_include_inputs);
      CollectDiagnosticFiles(current_texts, *group, new_include_inputs);
    }
    absl::flat_hash_set<std::string> current_missing;
    FillTexts(upstream_texts, upstream_root, upstream_missing);
    FillTexts(current_texts, current_root, current_missing);
  }

  HtlDiagnosticsByLineByPath udd_for_annodiff_by_lineno_by_path =
      GroupDiagnosticsByLine(groups.uf_for_annodiff_by_name_by_path);
  HtlDiagnosticsByLineByPath cdd_for_annodiff_by_lineno_by_path =
      GroupDiagnosticsByLine(groups.cf_for_annodiff_by_name_by_path);
  HtlDiagnosticsByLineByPath cdd_for_srcdiff_by_lineno_by_path =
      GroupDiagnosticsByLine(groups.cf_for_srcdiff_by_name_by_path);
  HtlDiagnosticsByLineByPath cdd_for_nodiff_by_lineno_by_path =
      GroupDiagnosticsByLine(groups.cf_for_nodiff_by_name_by_path);
  CLI_LOG(trace, "uf_for_annodiff_by_name_by_path.size {}",
          groups.uf_for_annodiff_by_name_by_path.size());
  CLI_LOG(trace, "udd_for_annodiff_by_lineno_by_path.size {}",
          udd_for_annodiff_by_lineno_by_path.size());
  CLI_LOG(trace, "cdd_for_annodiff_by_lineno_by_path.size {}",
          cdd_for_annodiff_by_lineno_by_path.size());
  CLI_LOG(trace, "cdd_for_srcdiff_by_lineno_by_path.size {}",
          cdd_for_srcdiff_by_lineno_by_path.size());
  CLI_LOG(trace, "cdd_for_nodiff_by_lineno_by_path.size {}",
          cdd_for_nodiff_by_lineno_by_path.size());

  HtlDiffResult diff;
  // Findings of linters that do not hold the line are added without a diff. They are in neither of
  // the maps handed to the merge, so this is their one way into the landing state.
  AppendAll(diff.added, cdd_for_nodiff_by_lineno_by_path);

  if (options.compare_to_upstream) {
    BuffersByPath upstream_buffers = RenderAnnotatedBuffers(
        upstream_texts, udd_for_annodiff_by_lineno_by_path);
    BuffersByPath current_buffers = RenderAnnotatedBuffers(
        current_texts, cdd_for_annodiff_by_lineno_by_path);
    CLI_LOG(trace,
            "annodiff buffers_by_path: upstream_size={}, current_size={}",
            upstream_buffers.size(), current_buffers.size());
    CLI_LOG(trace, "computing annodiff");
    // WordModeDiff appends to the diff, which may already hold findings, while LineModeDiff
    // returns a fresh result that has to be appended. The mode matters only here: the plain-text
    // comparison below goes by lines in both.
    if (options.mode == HoldTheLineMode::kWord) {
      CLI_LOG(trace, "using htl word mode");
      WordModeDiff(upstream_buffers, udd_for_annodiff_by_lineno_by_path,
                   current_buffers, cdd_for_annodiff_by_lineno_by_path, diff);
    } else {
      CLI_LOG(trace, "using htl line mode");
      Append(diff,
             LineModeDiff(upstream_buffers, udd_for_annodiff_by_lineno_by_path,
                          current_buffers, cdd_for_annodiff_by_lineno_by_path));
    }

    CLI_LOG(trace, "computing srcdiff");
    // A file can be in both comparisons, when one linter has an upstream result for it and another
    // has none, so such a text is kept. The others have no finding that the plain-text diff could
    // report as added, and diffing them would be wasted work.
    absl::erase_if(upstream_texts, [&](const auto& entry) {
      return !cdd_for_srcdiff_by_lineno_by_path.contains(entry.first);
    });
    absl::erase_if(current_texts, [&](const auto& entry) {
      return !cdd_for_srcdiff_by_lineno_by_path.contains(entry.first);
    });
    // A file the upstream lacks is all new: against one empty line, its
    // own empty first line would pass the findings there as existing.
    for (const std::string& path : upstream_missing) {
      if (auto it = upstream_texts.find(path); it != upstream_texts.end()) {
        it->second.clear();
      }
    }
    CLI_LOG(trace, "srcdiff buffers_by_path: upstream_size={}, current_size={}",
            upstream_texts.size(), current_texts.size());
    // Findings not tied to a file have no text to compare: compare their
    // codes instead.
    HtlDiagnosticsByLineByPath upstream_no_file;
    if (auto it = udd_for_annodiff_by_lineno_by_path.find(kNoFile);
        it != udd_for_annodiff_by_lineno_by_path.end()) {
      upstream_no_file.emplace(it->first, it->second);
    } else {
      // The empty entry is needed because RenderAnnotatedBuffers walks the diagnostics: without
      // one it would skip this path and leave the side as bare text, in another form than its
      // partner.
      upstream_no_file[std::string(kNoFile)];
    }
    HtlDiagnosticsByLineByPath current_no_file;
    if (auto it = cdd_for_srcdiff_by_lineno_by_path.find(kNoFile);
        it != cdd_for_srcdiff_by_lineno_by_path.end()) {
      current_no_file.emplace(it->first, it->second);
    } else {
      current_no_file[std::string(kNoFile)];
    }
    // Replaces the bare text of the no-file path with its annotated form. If this comparison has
    // no findings without a file, that text was erased above and the loop has nothing to do.
    for (auto& [path, buffer] :
         RenderAnnotatedBuffers(upstream_texts, upstream_no_file)) {
      upstream_texts[path] = std::move(buffer);
    }
    for (auto& [path, buffer] :
         RenderAnnotatedBuffers(current_texts, current_no_file)) {
      current_texts[path] = std::move(buffer);
    }
    // Only the added side counts: the upstream findings lent here belong to
    // results the annotation diff has already judged, and listing them
    // again would report still-present issues as fixed.
    HtlDiffResult srcdiff =
        LineModeDiff(upstream_texts, upstream_no_file, current_texts,
                     cdd_for_srcdiff_by_lineno_by_path);
    diff.added.insert(diff.added.end(), srcdiff.added.begin(),
                      srcdiff.added.end());
    CLI_LOG(trace, "merging diffs into landingstate");
  } else {
    CLI_LOG(trace,
            "compare_to_upstream is false, treating all issues as 'added' in "
            "the diff");
    // Together with the nodiff findings above, this lists all the grouped current findings as
    // added, so the merge has none left to call existing and skips that pass.
    AppendAll(diff.added, cdd_for_annodiff_by_lineno_by_path);
    AppendAll(diff.added, cdd_for_srcdiff_by_lineno_by_path);
  }

  MergeIntoLandingState(out, diff.removed, diff.added,
                        cdd_for_annodiff_by_lineno_by_path,
                        cdd_for_srcdiff_by_lineno_by_path, current_results,
                        std::move(groups.discards), options);
}

// The order of the passes matters: the added findings fill the set of new ones first, and the pass
// over the compared findings skips what is in it, so a finding is recorded as new or existing but
// never as both.
void MergeIntoLandingState(
    HoldTheLineResult& out, const std::vector<HtlDiagnostic>& removed,
    const std::vector<HtlDiagnostic>& added,
    const HtlDiagnosticsByLineByPath& cdd_for_annodiff_by_lineno_by_path,
    const HtlDiagnosticsByLineByPath& cdd_for_srcdiff_by_lineno_by_path,
    const HtlResults& current_results,
    std::vector<LandingState::Discard> discards,
    const HoldTheLineOptions& options) {
  out = HoldTheLineResult{};
  LandingState& state = out.landing_state;
  state.compare_to_upstream = options.compare_to_upstream;
  state.discards = std::move(discards);

  IssueMaker make_issue(options);
  // Counted for an upper bound on the reservation: a finding that is both compared and added
  // counts twice, although it becomes one issue.
  size_t compared = 0;
  for (const HtlDiagnosticsByLineByPath* group :
       {&cdd_for_annodiff_by_lineno_by_path,
        &cdd_for_srcdiff_by_lineno_by_path}) {
    for (const auto& [path, lines] : *group) {
      for (const auto& [line, issues] : lines) compared += issues.size();
    }
  }
  state.issues.reserve(removed.size() + added.size() + compared);
  // Fixed findings come from the upstream side. They become issues but enter neither the set of
  // new nor the set of existing findings, which describe the current results.
  for (const HtlDiagnostic& d : removed) {
    state.issues.push_back(make_issue(d, IssueClass::kFixed));
  }
  const IssueClass added_class =
      options.compare_to_upstream ? IssueClass::kNew : IssueClass::kUnspecified;
  for (const HtlDiagnostic& d : added) {
    state.issues.push_back(make_issue(d, added_class));
    out.new_diagnostics.insert(d.diagnostic);
  }
  if (options.compare_to_upstream) {
    for (const HtlDiagnosticsByLineByPath* group :
         {&cdd_for_annodiff_by_lineno_by_path,
          &cdd_for_srcdiff_by_lineno_by_path}) {
      for (const auto& [path, lines] : *group) {
        for (const auto& [line, issues] : lines) {
          for (const HtlDiagnostic& d : issues) {
            // For example, of five compared findings with two among the added, those two were
            // issued as new above and the other three become existing here.
            if (out.new_diagnostics.contains(d.diagnostic)) continue;
            state.issues.push_back(make_issue(d, IssueClass::kExisting));
            out.existing_diagnostics.insert(d.diagnostic);
          }
        }
      }
    }
  }

  // Formatter results go straight from the current results to the unformatted list, whatever the
  // upstream holds. A diagnostics factory matches neither cast and falls through, as its findings
  // were handled above.
  for (const auto& [key, result] : current_results) {
    if (!result.factory) continue;
    if (auto overwrite = dynamic_cast<const FileOverwriteLintResults::Factory*>(
            result.factory.get())) {
      if (overwrite->change()) {
        state.unformatted_files.push_back(
            UnformattedIssue(*overwrite, overwrite->path()));
      }
    } else if (auto diff = dynamic_cast<const DiffLintResults::Factory*>(
                   result.factory.get())) {
      // An empty diff means the formatter would leave the file as it is, so there is nothing to
      // list.
      if (!diff->diff().empty()) {
        state.unformatted_files.push_back(
            UnformattedIssue(*diff, diff->path()));
      }
    }
  }
}

}  // namespace torvy::cli::lint
