// Whole-file formatter results: a formatter's complete output for one file.
// The factory keeps the content the formatter was given and the content it
// produced; the cursor shows an unformatted file as one issue, previews the
// change and applies it by replacing the file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

class FileOverwriteLintResults : public LintResults {
 public:
  class Factory : public LintResultsFactory,
                  public std::enable_shared_from_this<Factory> {
   public:
    // Equal contents mean the file is already formatted: no change.
    Factory(ResultsBase base, std::string old_content, std::string new_content,
            base::RelativePath path);

    std::unique_ptr<LintResults> MakeResults(
        const base::AbsolutePath& root,
        std::filesystem::file_time_type since) const override;
    uint32_t ResultCount() const override { return change_ ? 1 : 0; }
    proto::v1::CheckToolResult Serialize() const override;

    // (old content, new content), present only when they differ.
    const std::optional<std::pair<std::string, std::string>>& change() const {
      return change_;
    }
    const base::RelativePath& path() const { return path_; }

   private:
    std::optional<std::pair<std::string, std::string>> change_;
    base::RelativePath path_;
  };

  FileOverwriteLintResults(base::AbsolutePath root,
                           std::filesystem::file_time_type since,
                           std::shared_ptr<const Factory> factory);

  bool AtEnd() const override { return empty_; }
  std::string Path() const override { return factory_->path().string(); }
  std::string LinterName() const override;
  std::vector<base::RelativePath> AffectedFiles() override;
  bool IsFormatter() const override;
  std::vector<FixPreview> RenderFixes() override;
  std::string IssueText() const override;
  // Replaces the file with the new content. Throws DiscardError when it is
  // gone, changed after `since`, read-only or outside the root.
  void ApplyFix(size_t index) override;
  void Next() override { empty_ = true; }

 private:
  std::shared_ptr<const Factory> factory_;
  bool empty_;
};

// FormattingIssueText()
//
// The issue line of a whole-file result: the path, " 1:1", "high", the
// prompt (or "Incorrect formatting") and the linter, styled.
std::string FormattingIssueText(const std::string& path,
                                const std::string& fix_prompt,
                                const std::string& linter_name);

}  // namespace torvy::cli::lint
