// Diagnostics results: the factory that validates a parser's diagnostics
// and the cursor that shows them one at a time and applies their autofixes.
// Fix offsets refer to each file as the linter saw it; the cursor keeps the
// replacements it has written per file, shifts later offsets by them and
// offers no fix that overlaps one already applied.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

class DiagnosticsLintResults : public LintResults {
 public:
  class Factory : public LintResultsFactory,
                  public std::enable_shared_from_this<Factory> {
   public:
    // Drops the diagnostics with a path outside the repository (file,
    // ranges or replacements) and sorts each autofix's replacements by
    // offset, then length. Throws std::runtime_error "Diagnostics with an
    // empty file path may only be at position 0:0".
    Factory(ResultsBase base, std::string file_group_name,
            std::vector<Diagnostic> diagnostics);
    // Takes `diagnostics` as they are: a stored list went through the
    // checks above when it was first made.
    struct Restored {};
    Factory(Restored, ResultsBase base, std::string file_group_name,
            std::vector<Diagnostic> diagnostics)
        : LintResultsFactory(std::move(base)),
          file_group_name_(std::move(file_group_name)),
          diagnostics_(std::move(diagnostics)) {}

    // Throws DiscardError when a fix's file is gone or changed after
    // `since`, and std::runtime_error when a replacement lies beyond its
    // file's end.
    std::unique_ptr<LintResults> MakeResults(
        const base::AbsolutePath& root,
        std::filesystem::file_time_type since) const override;
    void CheckFiles(const base::AbsolutePath& root,
                    std::filesystem::file_time_type since) const override;
    uint32_t ResultCount() const override;
    proto::v1::CheckToolResult Serialize() const override;

    // ThrowIfFixesSplitCharacters()
    //
    // Throws base::ExternalException "{linter} gave a fix that splits a
    // character of {path} at byte {offset}" for a replacement that starts
    // or ends inside a UTF-8 character of its file under `root`, as the
    // linter saw it. Files that cannot be read are left to MakeResults().
    void ThrowIfFixesSplitCharacters(const base::AbsolutePath& root) const;

    const std::string& file_group_name() const { return file_group_name_; }
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }

   private:
    std::string file_group_name_;
    std::vector<Diagnostic> diagnostics_;
  };

  DiagnosticsLintResults(base::AbsolutePath root,
                         std::filesystem::file_time_type since,
                         std::shared_ptr<const Factory> factory);

  bool AtEnd() const override;
  std::string Path() const override { return "."; }
  std::string LinterName() const override;
  std::vector<base::RelativePath> AffectedFiles() override;
  bool IsFormatter() const override;
  std::vector<FixPreview> RenderFixes() override;
  std::string IssueText() const override;
  void ApplyFix(size_t index) override;
  void Next() override;

  // The diagnostic at the position, owned by the factory; null at the end.
  const Diagnostic* CurrentDiagnostic() const { return current_diagnostic_; }
  bool HasNoFix() const override {
    return current_diagnostic_ != nullptr &&
           current_diagnostic_->autofix_options.empty();
  }

 private:
  // The fixed content of one file under one autofix.
  struct FixOutput {
    uint64_t consumed = 0;  // bytes of the current content used so far
    std::string content;
  };
  // The files one autofix changes, in first-touched order.
  using OutputFiles = std::vector<std::pair<DiagnosticPath, FixOutput>>;
  // (offset as the linter saw it, total size change up to it)
  using Shift = std::pair<uint64_t, int64_t>;

  // Rests on the first diagnostic from `index_` on that has a file.
  void SkipToFile();
  void ComputeOutputs();
  bool ConflictsWithApplied(const Replacement& r) const;
  // The file's content as read for this cursor since its last write.
  const std::string& Open(const DiagnosticPath& path);
  // Drops the fix contents, keeping a few buffers so that large files are
  // not faulted in afresh for every fix.
  void DiscardOutputs();
  std::string TakeBuffer();
  void Recycle(std::string&& buffer);
  base::AbsolutePath FullPath(const DiagnosticPath& path) const;

  std::shared_ptr<const Factory> factory_;
  size_t index_ = 0;
  const Diagnostic* current_diagnostic_ = nullptr;
  absl::flat_hash_map<DiagnosticPath, std::filesystem::file_time_type>
      written_mtimes_;
  absl::flat_hash_map<DiagnosticPath, std::vector<const Replacement*>> applied_;
  absl::flat_hash_map<DiagnosticPath, std::vector<Shift>> shifts_;
  absl::flat_hash_map<DiagnosticPath, std::unique_ptr<std::string>> open_files_;
  std::optional<std::vector<OutputFiles>> output_file_maps_;
  std::vector<std::string> spare_buffers_;
};

}  // namespace torvy::cli::lint
