// Applying the chosen fix of the finding under review: the touched files are
// backed up once per session first, so RestoreFiles can undo the session's
// fixes, and an index session stages the rewritten files. A session on a
// snapshot writes its fixes into the work tree, and only into files the
// snapshot shares with it.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/random_string.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {

namespace {

// Copies each file without a backup yet; a file keeps its first copy, taken
// before the session's first change to it. Throws "cannot backup file".
void BackUp(FileBackups& backups, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (backups.files_.contains(file)) continue;
    const std::filesystem::path source = backups.root_.path() / file;
    // The random part keeps equal file names of different directories apart.
    std::string name = base::RandomString(base::kAlphanumeric, 10) + "-" +
                       source.filename().string();
    std::error_code error;
    std::filesystem::copy_file(source, backups.dir_.path() / name, error);
    // A file that vanished has nothing to keep; applying the fix then
    // discards the finding.
    if (error && !std::filesystem::exists(source)) continue;
    if (error) throw std::runtime_error("cannot backup file");
    backups.files_.emplace(file, std::move(name));
  }
}

// For a commit of paths git commits a temporary index, "next-index-*.lock",
// and keeps the locked index beside it, "index.lock", as the index after
// the commit; both took the files from the work tree. The locked one then
// takes the fixes too, as a plain commit's index does, else the commit
// leaves the unformatted copies staged.
std::optional<std::string> LockedIndexBeside(
    const std::optional<std::string>& index_file) {
  if (!index_file) return std::nullopt;
  const std::filesystem::path path(*index_file);
  const std::string name = path.filename().string();
  if (!name.starts_with("next-index-") || !name.ends_with(".lock")) {
    return std::nullopt;
  }
  std::filesystem::path locked = path.parent_path() / "index.lock";
  std::error_code error;
  if (!std::filesystem::is_regular_file(locked, error)) return std::nullopt;
  return locked.string();
}

std::optional<std::string> StagedContents(source_control::Tree& tree,
                                          const std::string& file) {
  try {
    return tree.GetFileContents(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool StagesIntoIndex(const SessionContext& session) {
  return session.options_.index || session.options_.index_file.has_value();
}

// Before a fix changes any file: a locked index would take the fix in the
// work tree and refuse it in the index.
void CheckIndexNotLocked(const SessionContext& session) {
  std::unique_ptr<source_control::Index> index;
  try {
    index = session.source_control_->GetIndex(session.options_.index_file);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("Error writing formatting changes to index {}", e.what()));
  }
  index->CheckNotLocked();
}

void StageIntoIndex(const SessionContext& session,
                    const std::vector<std::string>& files) {
  try {
    std::unique_ptr<source_control::Index> index =
        session.source_control_->GetIndex(session.options_.index_file);
    std::unique_ptr<source_control::Index> locked;
    std::vector<std::string> locked_files;
    if (std::optional<std::string> path =
            LockedIndexBeside(session.options_.index_file)) {
      locked = session.source_control_->GetIndex(*path);
      std::shared_ptr<source_control::Tree> checked = index->GetTree();
      std::shared_ptr<source_control::Tree> kept = locked->GetTree();
      // Only where it holds what the commit took.
      for (const std::string& file : files) {
        std::optional<std::string> before = StagedContents(*checked, file);
        if (before && before == StagedContents(*kept, file)) {
          locked_files.push_back(file);
        }
      }
    }
    for (const std::string& file : files) {
      index->StageFile(file, (session.fix_root_.path() / file).string());
    }
    index->Write();
    for (const std::string& file : locked_files) {
      locked->StageFile(file, (session.fix_root_.path() / file).string());
    }
    if (!locked_files.empty()) locked->Write();
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("Error writing formatting changes to index {}", e.what()));
  }
}

// The root a discard's path is told relative to: a fix root path for
// files a snapshot's fix reached, else the session's root.
const base::AbsolutePath& DiscardRoot(const SessionContext& session,
                                      const DiscardError& error) {
  if (session.snapshot_ &&
      session.fix_root_.Contains(std::filesystem::path(error.path()))) {
    return session.fix_root_;
  }
  return session.root_;
}

}  // namespace

void Runner::DiscardCurrentFinding(const DiscardError& error,
                                   const std::string& linter_name) {
  BuildDiscard(discards_, error, linter_name,
               DiscardRoot(*session_context_, error).string());
  if (current_findings_ != nullptr && !current_findings_->AtEnd()) {
    current_findings_->Next();
  }
  AdvanceToNextFinding();
}

bool Runner::ApplyCurrentFinding(uint64_t index) {
  if (current_findings_ == nullptr || current_findings_->AtEnd()) return false;
  if (!CurrentFixesApplicable()) return SkipCurrentFinding();
  const SessionContext& session = *session_context_;
  if (!backups_.has_value()) {
    backups_.emplace(FileBackups{.files_ = {},
                                 .root_ = session.fix_root_,
                                 .dir_ = base::AutoDeleteDir::Create()});
  }
  std::vector<std::string> files;
  for (const base::RelativePath& file : current_findings_->AffectedFiles()) {
    files.push_back(file.string());
  }
  BackUp(*backups_, files);

  const std::string linter_name = current_findings_->LinterName();
  const auto discard = [&](const DiscardError& error) {
    DiscardCurrentFinding(error, linter_name);
    return true;
  };
  if (StagesIntoIndex(session)) CheckIndexNotLocked(session);
  try {
    const bool formatter = current_findings_->IsFormatter();
    current_findings_->ApplyFix(index);
    std::lock_guard lock(analytics_.mutex_);
    ++(formatter ? analytics_.autofixed_formatter_issues_
                 : analytics_.autofixed_linter_issues_);
  } catch (const DiscardError& error) {
    return discard(error);
  }
  if (StagesIntoIndex(session)) {
    StageIntoIndex(session, files);
  }
  try {
    written_files_.insert(written_files_.end(), current_files_.begin(),
                          current_files_.end());
    AdvanceToNextFinding();
  } catch (const DiscardError& error) {
    return discard(error);
  }
  return true;
}

void Runner::RestoreFiles(std::span<const base::RelativePath> files) const {
  if (!backups_.has_value()) {
    throw base::UserException(
        "No backups were created in this lint session. Nothing to "
        "restore from");
  }
  for (const base::RelativePath& file : files) {
    auto found = backups_->files_.find(file.string());
    if (found == backups_->files_.end()) {
      base::ThrowUserException("File {} not found in backup", file.string());
    }
    std::error_code error;
    std::filesystem::copy_file(
        backups_->dir_.path() / found->second, (backups_->root_ / file).path(),
        std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw base::UserException("Could not restore file");
  }
}

}  // namespace torvy::cli::lint
