// Formatters that print a unified diff instead of the formatted file: the
// Diff parser keeps the diff as the result of the run's one target, shown
// as one formatting issue with a line-numbered preview and applied with
// "git apply -p0" in the root.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/cli/lint/linters/interface.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

class Diff : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;

  // One entry for the single target, holding the output as it stands (an
  // empty output is no result).
  LintResultsMap Parse(const ActionResult& result) const override;
};

class DiffLintResults : public LintResults {
 public:
  class Factory : public LintResultsFactory,
                  public std::enable_shared_from_this<Factory> {
   public:
    Factory(ResultsBase base, base::RelativePath path, std::string diff)
        : LintResultsFactory(std::move(base)),
          path_(std::move(path)),
          diff_(std::move(diff)) {}

    std::unique_ptr<LintResults> MakeResults(
        const base::AbsolutePath& root,
        std::filesystem::file_time_type since) const override;
    uint32_t ResultCount() const override { return diff_.empty() ? 0 : 1; }
    proto::v1::CheckToolResult Serialize() const override;

    const base::RelativePath& path() const { return path_; }
    const std::string& diff() const { return diff_; }

   private:
    base::RelativePath path_;
    std::string diff_;
  };

  DiffLintResults(base::AbsolutePath root,
                  std::filesystem::file_time_type since,
                  std::shared_ptr<const Factory> factory)
      : LintResults(std::move(root), since),
        factory_(std::move(factory)),
        empty_(factory_->diff().empty()) {}

  bool AtEnd() const override { return empty_; }
  std::string Path() const override { return factory_->path().string(); }
  std::string LinterName() const override;
  // The new-file names of the diff below the root, in diff order.
  std::vector<base::RelativePath> AffectedFiles() override;
  bool IsFormatter() const override;
  std::vector<FixPreview> RenderFixes() override;
  std::string IssueText() const override;
  // Applies the diff to copies of the files it names and writes each result
  // with the all-or-nothing rule of RewriteFiles(). Throws DiscardError:
  // kPatchFailed when the diff names a path outside the root, creates or
  // deletes files, or does not apply; the usual reasons when a named file
  // changed after `since` or is not writable.
  void ApplyFix(size_t index) override;
  void Next() override { empty_ = true; }

 private:
  std::shared_ptr<const Factory> factory_;
  bool empty_;
};

// RenderUnifiedDiff()
//
// The coloured preview of `diff`: hunks with old-side line numbers, file
// headers for files other than `path`, cut after 50 lines when 53 or more
// would be shown.
std::string RenderUnifiedDiff(const std::string& diff, const std::string& path);

}  // namespace torvy::cli::lint
