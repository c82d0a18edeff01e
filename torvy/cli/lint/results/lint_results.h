// Lint results: every parser turns one linter run into factories, one per
// target file. A factory is immutable and shared (the result cache stores
// it, hold-the-line reads it); MakeResults() hands out a LintResults, a
// cursor over its results that renders them and writes their fixes. Three
// kinds exist: diagnostics, unified diffs and whole-file formatter output.
//
//   auto cursor = factory->MakeResults(root, since);
//   for (; !cursor->AtEnd();) {
//     show(cursor->IssueText(), cursor->RenderFixes());
//     wants_fix ? cursor->ApplyFix(0) : cursor->Next();
//   }
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

namespace proto::v1 {
class CheckToolResult;
}  // namespace proto::v1

class LintResults;

// What every factory carries about the run that produced it.
struct ResultsBase {
  std::string linter_name;
  bool is_formatter = false;  // the command formats
  std::string fix_prompt;
  std::string fix_verb;
  int64_t duration = 0;    // microseconds
  int64_t expires_at = 0;  // microseconds since the epoch; 0: never
};

// One fix rendered for the user.
struct FixPreview {
  std::vector<base::RelativePath> files;  // the files it changes
  std::string text;
};

// Concrete factories derive from std::enable_shared_from_this of their own
// type and are made with std::make_shared.
class LintResultsFactory {
 public:
  explicit LintResultsFactory(ResultsBase base) : base_(std::move(base)) {}
  virtual ~LintResultsFactory();

  // MakeResults()
  //
  // A cursor that resolves relative paths against `root`; files written
  // after `since` make its results stale.
  virtual std::unique_ptr<LintResults> MakeResults(
      const base::AbsolutePath& root,
      std::filesystem::file_time_type since) const = 0;
  // CheckFiles()
  //
  // Throws what MakeResults() throws, for a walk that passes over the
  // findings without a cursor.
  virtual void CheckFiles(const base::AbsolutePath& root,
                          std::filesystem::file_time_type since) const {
    MakeResults(root, since);
  }
  virtual uint32_t ResultCount() const = 0;
  // Whether the result cache must not store this factory.
  virtual bool SkipCache() const { return false; }
  virtual std::string FixPrompt() const { return base_.fix_prompt; }
  // The factory's content; `timestamp` and `action_duration_ms` are left
  // for the caller.
  virtual proto::v1::CheckToolResult Serialize() const = 0;

  const ResultsBase& base() const { return base_; }

 private:
  ResultsBase base_;
};

// A cursor over one factory's results; used by one thread at a time.
class LintResults {
 public:
  LintResults(base::AbsolutePath root, std::filesystem::file_time_type since)
      : root_(root), fix_root_(std::move(root)), since_(since) {}
  virtual ~LintResults();

  virtual bool AtEnd() const = 0;
  // The factory's own path text; "." for diagnostics.
  virtual std::string Path() const = 0;
  virtual std::string LinterName() const = 0;
  // The files the current result's fixes would change.
  virtual std::vector<base::RelativePath> AffectedFiles() = 0;
  virtual bool IsFormatter() const = 0;
  // One preview per fix of the current result.
  virtual std::vector<FixPreview> RenderFixes() = 0;
  // True when the current result certainly has no fix, known without
  // rendering any.
  virtual bool HasNoFix() const { return false; }
  // The current result as styled terminal text.
  virtual std::string IssueText() const = 0;
  // Writes fix `index` of the current result into its files, then moves on.
  // Throws DiscardError (nothing written, cursor unmoved) when a file is
  // gone, changed, read-only or reached through a link that leaves the
  // fix root.
  virtual void ApplyFix(size_t index) = 0;
  virtual void Next() = 0;

  const base::AbsolutePath& root() const { return root_; }
  std::filesystem::file_time_type since() const { return since_; }

  // Where fixes may write: a file must resolve inside it. The root itself
  // unless set; a session on a snapshot of the index or of a commit (a
  // shadow tree whose unchanged files are links) sets the work tree, so
  // fixes reach exactly the files the snapshot shares with it.
  void SetFixRoot(base::AbsolutePath root) { fix_root_ = std::move(root); }
  const base::AbsolutePath& fix_root() const { return fix_root_; }

 protected:
  base::AbsolutePath root_;
  base::AbsolutePath fix_root_;
  std::filesystem::file_time_type since_;
};

// The results of one run: one factory per target file, keyed by its path
// relative to the workspace.
using LintResultsMap = absl::flat_hash_map<base::RelativePath,
                                           std::shared_ptr<LintResultsFactory>>;

}  // namespace torvy::cli::lint
