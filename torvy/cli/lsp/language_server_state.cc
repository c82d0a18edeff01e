/*
 * Runs the queries and marks that tie submissions, published diagnostics and progress together.
 * MarkSubmitted() adds or updates document entries; CollectDiagnosticTargets() later hands out
 * their diagnostics and drops closed ones. CollectLinterStatuses() and AggregateProgress()
 * condense the progress maps. Comment formats come from one lint context, built lazily and kept
 * for the life of the state because the documents and the cache hold raw pointers into it; enable
 * candidates use a fresh context per call. `mutex` is not recursive, so helpers called under it,
 * such as GetCommentFormat() and UriIsWorkspaceFile(), must not lock it again.
 */
#include "torvy/cli/lsp/language_server_state.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {

SteadyNanos SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LanguageServerState::LanguageServerState(
    base::AbsolutePath root, LintContextFactory lint_context_factory,
    std::shared_ptr<ServerContext> server)
    : workspace_root(std::move(root)),
      server_context(std::move(server)),
      now(SteadyNow),
      lint_context_factory_(std::move(lint_context_factory)) {}

LanguageServerState::~LanguageServerState() {
  // The documents point into the lint context's comment formats.
  documents.clear();
  // This cache holds raw pointers into the context too. Members are destroyed in reverse order of
  // declaration, so `lint_context_` would go before both maps; emptying them here, ahead of that,
  // keeps the pointers from outliving what they point to.
  comment_formats.clear();
}

bool LanguageServerState::UriIsWorkspaceFile(std::string_view uri) const {
  try {
    // The workspace test comes first, so a foreign URI never reaches the file test. A missing file
    // or a directory gives false without an exception; the handler covers URIs that cannot be
    // converted and disk errors.
    if (!UriIsInWorkspace(workspace_root, uri)) return false;
    return std::filesystem::is_regular_file(
        (workspace_root / UriToPath(workspace_root, uri)).path());
  } catch (const std::exception&) {
    return false;
  }
}

const lint::LintContext* LanguageServerState::LintContext() {
  if (!lint_context_tried_) {
    // Set before the factory runs, so a throw also counts as the one try and later calls return
    // null without building or logging again.
    lint_context_tried_ = true;
    if (lint_context_factory_) {
      try {
        lint_context_ = lint_context_factory_();
      } catch (const std::exception& e) {
        // Without it ignore directives have no comment syntax; the lint
        // runs report the configuration error themselves.
        LSP_LOG(err, "Failed to build the lint context: {}", e.what());
      }
    }
  }
  return lint_context_.get();
}

// Leaves `lint_context_` alone: replacing that one would leave the cached comment formats
// dangling.
std::unique_ptr<lint::LintContext> LanguageServerState::BuildLintContext()
    const {
  if (!lint_context_factory_) {
    throw std::logic_error("no lint context can be built");
  }
  return lint_context_factory_();
}

void LanguageServerState::MarkSubmitted(const std::vector<std::string>& paths,
                                        SteadyNanos time) {
  std::lock_guard lock(mutex);
  for (const std::string& text : paths) {
    const base::RelativePath path(text);
    std::string uri = PathToUri(workspace_root, path);
    // A tracked document keeps its text, which may differ from the disk, and is marked even if its
    // file is gone; the disk is read just for an untracked path.
    auto it = documents.find(uri);
    if (it == documents.end()) {
      if (!UriIsWorkspaceFile(uri)) continue;
      std::optional<base::File> file;
      try {
        file.emplace(
            base::File::Open((workspace_root / path).path(), O_RDONLY, "rb"));
      } catch (const base::ErrnoException& e) {
        // Deleted or moved since the test above: as if it had failed it. A
        // failed submission would end the language server.
        if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) continue;
        throw;
      }
      const lint::CommentFormat* format =
          GetCommentFormat(*this, path.string());
      file->Seek(0, SEEK_SET);
      std::string content = file->ReadRemaining();
      it = documents
               .try_emplace(uri, uri, path.string(), format, std::move(content))
               .first;
    }
    FileState& document = it->second;
    document.open_state = OpenState::kSubmitted;
    document.submission_status = Submitted{.time = time};
  }
}

LintStatus LanguageServerState::CollectLinterStatuses() const {
  std::unordered_map<std::string, LinterStatus> by_linter;
  std::set<std::pair<std::string, std::string>> seen;
  LintStatus summary;
  for (const auto& [buffer, status] : linter_statuses) {
    for (const LinterStatus& update : status.linterStatuses) {
      // Creates the entry before any job is looked at, so a linter whose jobs are all hidden still
      // appears, with no jobs and zero counts.
      LinterStatus& merged = by_linter[update.linterName];
      merged.linterName = update.linterName;
      bool appended = false;
      for (const LinterJobStatus& job : update.linterJobStatuses) {
        bool shown = true;
        try {
          const base::RelativePath path =
              base::MakeRelativePath(job.path, workspace_root);
          const std::string uri = PathToUri(workspace_root, path);
          if (UriIsWorkspaceFile(uri)) {
            auto document = documents.find(uri);
            shown = changed_files.contains(path.string()) ||
                    (document != documents.end() &&
                     document->second.open_state != OpenState::kClosed);
          }
        } catch (const std::exception&) {
          // Outside the workspace: no file of it, so shown.
        }
        if (!shown) continue;
        // The key spans submissions and leaves out the job's name: the first job met for a linter
        // and path is the one kept.
        if (!seen.emplace(update.linterName, job.path).second) continue;
        merged.linterJobStatuses.push_back(job);
        appended = true;
      }
      // Counts belong to the whole update and are not split by job. One new job adds them in full,
      // so an update that counts 3 jobs and brings one new one adds 3; an update that brings none
      // adds nothing.
      if (appended) {
        merged.totalLinterJobs += update.totalLinterJobs;
        merged.finishedLinterJobs += update.finishedLinterJobs;
        summary.totalLintJobs += update.totalLinterJobs;
        summary.finishedLintJobs += update.finishedLinterJobs;
      }
    }
  }
  summary.linterStatuses.reserve(by_linter.size());
  for (auto& [name, status] : by_linter) {
    summary.linterStatuses.push_back(std::move(status));
  }
  return summary;
}

LintStatus AggregateProgress(LanguageServerState& state) {
  std::lock_guard lock(state.mutex);
  LintStatus status = state.CollectLinterStatuses();
  // Queued paths raise the total but not the finished count: 2 of 7 with 4 queued becomes 2 of 11.
  for (const auto& [buffer, count] : state.queued_counts) {
    status.totalLintJobs += count;
  }
  return status;
}

std::vector<std::string> GetOpenWorkspaceUris(LanguageServerState& state) {
  std::lock_guard lock(state.mutex);
  std::vector<std::string> paths;
  for (const auto& [uri, document] : state.documents) {
    if (document.open_state == OpenState::kOpen &&
        state.UriIsWorkspaceFile(uri)) {
      paths.push_back(document.path);
    }
  }
  return paths;
}

std::vector<PublishDiagnosticsParams> CollectDiagnosticTargets(
    LanguageServerState& state) {
  std::lock_guard lock(state.mutex);
  std::vector<PublishDiagnosticsParams> due;
  std::vector<std::string> forget;
  for (auto& [uri, document] : state.documents) {
    // Normalised first, so `./.torvy/torvy.yaml` also counts as the configuration file.
    const bool is_config =
        std::filesystem::path(document.path).lexically_normal() ==
        std::filesystem::path(kConfigFilePath);
    if (document.open_state == OpenState::kClosed && !is_config) {
      // Skipped before the `published` check, so unpublished diagnostics of such a file stay
      // pending while it is closed.
      if (state.UriIsWorkspaceFile(uri) &&
          state.changed_files.contains(document.path)) {
        continue;
      }
      due.push_back({.uri = uri, .diagnostics = {}});
      // Erasing here would invalidate the loop's iterator, so the erase waits until the loop is
      // done.
      forget.push_back(uri);
      continue;
    }
    if (!document.published) {
      document.published = true;
      due.push_back({.uri = uri,
                     .diagnostics = FlattenDiagnostics(document.diagnostics)});
    }
  }
  for (const std::string& uri : forget) state.documents.erase(uri);
  return due;
}

std::vector<FailureUpdate> CollectDueUpdates(LanguageServerState& state) {
  std::lock_guard lock(state.mutex);
  const SteadyNanos now = state.now();
  std::vector<FailureUpdate> due;
  for (auto& [name, record] : state.failures) {
    // Strictly later: a record published at 100 is skipped if recorded at 90 but handed out again
    // if recorded at 100.
    if (record.handed_out && record.published_at > record.recorded_at) {
      continue;
    }
    record.handed_out = true;
    record.published_at = now;
    due.push_back({.name = name, .failures = record.failures});
  }
  return due;
}

const lint::CommentFormat* GetCommentFormat(LanguageServerState& state,
                                            const std::string& path) {
  if (auto cached = state.comment_formats.find(path);
      cached != state.comment_formats.end()) {
    return cached->second;
  }
  const lint::LintContext* context = state.LintContext();
  if (context == nullptr) return nullptr;
  const std::vector<lint::LinterQueryResult> matches = context->GetLintersFor(
      {base::RelativePath(path)}, {.session_type = lint::SessionType::kLsp});
  // The first match that leads to a known format wins; a file type or format name missing from the
  // context is passed over rather than treated as an error.
  for (const lint::LinterQueryResult& match : matches) {
    auto type = context->file_types_by_name().find(match.file_group_name);
    if (type == context->file_types_by_name().end()) continue;
    for (const std::string& name : type->second->comments) {
      auto format = context->comment_formats_by_name().find(name);
      if (format == context->comment_formats_by_name().end()) continue;
      state.comment_formats.emplace(path, format->second);
      return format->second;
    }
  }
  return nullptr;
}

void ComputeEnableCandidates(LanguageServerState& state,
                             const std::string& path) {
  // Built on every call, even if `path` has its entry already, and destroyed on return; the
  // candidates therefore hold copies of the names.
  const std::unique_ptr<lint::LintContext> context = state.BuildLintContext();
  const std::vector<lint::LinterQueryResult> matches = context->GetLintersFor(
      {base::RelativePath(path)}, {.session_type = lint::SessionType::kLsp});
  std::vector<EnableCandidate> candidates;
  for (const lint::LinterQueryResult& match : matches) {
    const lint::LinterDefinition& definition = match.linter->definition();
    if (!match.linter->command().enabled || definition.enabled ||
        definition.disabled) {
      continue;
    }
    const bool suggested =
        definition.suggest_if == lint::SuggestIf::kFilesPresent ||
        (definition.suggest_if == lint::SuggestIf::kConfigPresent &&
         match.linter->FindDirectConfig().has_value());
    if (!suggested) continue;
    candidates.push_back(
        {.name = definition.name,
         .specificFiles = std::ranges::find(definition.files, "ALL") ==
                          definition.files.end()});
  }
  std::ranges::stable_sort(
      candidates, [](const EnableCandidate& a, const EnableCandidate& b) {
        if (a.specificFiles != b.specificFiles) return a.specificFiles;
        return a.name < b.name;
      });
  // Last step, so a throw above leaves the map untouched; an existing entry is kept and the new
  // list dropped.
  state.enable_candidates.try_emplace(path, std::move(candidates));
}

}  // namespace torvy::cli::lsp
