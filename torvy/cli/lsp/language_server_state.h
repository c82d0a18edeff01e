// The proxy's session state, shared by its threads under one mutex: the
// documents it tracks, the repository's changed files, the lint failures to
// report, the progress of running submissions and a lint context of the
// repository; with the queries and marks that the document handlers and the
// lint submissions make on it. What to lint and how to talk to the daemon
// live elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lint {
class LintContext;
struct CommentFormat;
}  // namespace torvy::cli::lint

namespace torvy::cli::lsp {

class ServerContext;

// The configuration file, whose diagnostics stay while it is closed.
inline constexpr std::string_view kConfigFilePath = ".torvy/torvy.yaml";

// One failure to show: where its details are written, and what it says.
struct FailureEntry {
  std::string detail_uri;
  std::string message;

  friend bool operator==(const FailureEntry&, const FailureEntry&) = default;
};

// The failures published under one name.
struct FailureRecord {
  std::vector<FailureEntry> failures;
  // The results time stamp of the lint run that last recorded it.
  SteadyNanos recorded_at = 0;
  // When it was last handed out for publication.
  SteadyNanos published_at = 0;
  bool handed_out = false;
};

// One "$torvy/publishFailures" to send.
struct FailureUpdate {
  std::string name;
  std::vector<FailureEntry> failures;

  friend bool operator==(const FailureUpdate&, const FailureUpdate&) = default;
};

// A linter that could check a file but is neither enabled nor disabled.
struct EnableCandidate {
  std::string name;
  // The linter names the kinds of files it checks (none of them "ALL").
  bool specificFiles = false;

  friend bool operator==(const EnableCandidate&,
                         const EnableCandidate&) = default;
};

class LanguageServerState {
 public:
  // Builds the repository's lint context; called once, on first need.
  using LintContextFactory =
      std::function<std::unique_ptr<lint::LintContext>()>;

  LanguageServerState(base::AbsolutePath workspace_root,
                      LintContextFactory lint_context_factory,
                      std::shared_ptr<ServerContext> server_context = nullptr);
  ~LanguageServerState();
  LanguageServerState(const LanguageServerState&) = delete;
  LanguageServerState& operator=(const LanguageServerState&) = delete;

  // UriIsWorkspaceFile()
  //
  // Whether `uri` lies in the workspace and names an existing file; false
  // for anything it cannot read. Takes no lock.
  bool UriIsWorkspaceFile(std::string_view uri) const;

  // MarkSubmitted()
  //
  // Marks each of `paths` (relative) as handed to a lint submission at
  // `time`. A path the editor never opened gets a document read from disk,
  // so that its diagnostics can be published; a path that is neither
  // tracked nor an existing workspace file is skipped. Takes the mutex.
  // Throws for a path that is absolute or climbs out, and ErrnoException
  // for a file that cannot be read; paths already marked stay marked.
  void MarkSubmitted(const std::vector<std::string>& paths, SteadyNanos time);

  // CollectLinterStatuses()
  //
  // The running submissions' progress merged per linter, each (linter,
  // path) job once, keeping only jobs on files the developer looks at
  // (changed, or tracked and not closed) and jobs on no existing workspace
  // file. The caller holds the mutex.
  LintStatus CollectLinterStatuses() const;

  // The repository's lint context, built on first use; null when it cannot
  // be built (a broken configuration), which is logged once.
  const lint::LintContext* LintContext();

  // A lint context built now from the configuration as it stands; throws
  // what building it throws.
  std::unique_ptr<lint::LintContext> BuildLintContext() const;

  // Guards every member below.
  mutable std::mutex mutex;
  const base::AbsolutePath workspace_root;
  // By URI.
  std::unordered_map<std::string, FileState> documents;
  // Relative paths, as the daemon last reported them.
  std::unordered_set<std::string> changed_files;
  // By the name they are published under.
  std::unordered_map<std::string, FailureRecord> failures;
  // While set, the failures of the lint run under way are not recorded.
  bool failure_lock = false;
  // 0 active, 1 paused.
  int32_t linting_paused = 0;
  // While set, a submission opens only when a workspace document is open.
  // Set once a lint stream has reported progress (the first submission
  // lints the daemon's changed files instead).
  bool open_files_only = false;
  // Guards the two progress maps below; taken before `mutex`.
  std::mutex progress_mutex;
  // The last progress of each running submission, by its name.
  std::map<std::string, LintStatus> linter_statuses;
  // The distinct paths each submission queued and has not reported on yet.
  std::unordered_map<std::string, uint64_t> queued_counts;
  // Relative path -> its comment format, for paths that have one.
  std::unordered_map<std::string, const lint::CommentFormat*> comment_formats;
  // Relative path -> the linters offered for enabling; written once.
  std::unordered_map<std::string, std::vector<EnableCandidate>>
      enable_candidates;
  std::shared_ptr<ServerContext> server_context;
  // The steady clock in nanoseconds; tests set their own.
  std::function<SteadyNanos()> now;

 private:
  LintContextFactory lint_context_factory_;
  std::unique_ptr<lint::LintContext> lint_context_;
  bool lint_context_tried_ = false;
};

// SteadyNow()
//
// The steady clock's reading in nanoseconds.
SteadyNanos SteadyNow();

// GetOpenWorkspaceUris()
//
// The relative paths of the open workspace documents that wait for a lint
// submission (open state 0). Takes the mutex.
std::vector<std::string> GetOpenWorkspaceUris(LanguageServerState& state);

// CollectDiagnosticTargets()
//
// The "textDocument/publishDiagnostics" due now: each document whose
// diagnostics changed since they were last handed out, and an empty list
// for each closed document, which is then forgotten, unless it is a changed
// file of the workspace (left alone) or the configuration file (treated as
// open). Takes the mutex.
std::vector<PublishDiagnosticsParams> CollectDiagnosticTargets(
    LanguageServerState& state);

// AggregateProgress()
//
// CollectLinterStatuses() with the queued counts added to the job total.
// The caller holds `progress_mutex`; takes `mutex`.
LintStatus AggregateProgress(LanguageServerState& state);

// CollectDueUpdates()
//
// The failure records never handed out, or recorded again by a lint run
// that started no earlier than their last publication; stamps them with
// the state's clock. Takes the mutex.
std::vector<FailureUpdate> CollectDueUpdates(LanguageServerState& state);

// GetCommentFormat()
//
// The comment syntax of ignore directives in `path`: the first known
// comment format of the file type under which a linter applies to it. A
// found one is cached; none is not, so the next call looks again. The
// caller holds the mutex.
const lint::CommentFormat* GetCommentFormat(LanguageServerState& state,
                                            const std::string& path);

// ComputeEnableCandidates()
//
// Fills the enable-candidate entry of relative `path` unless it has one:
// the linters that apply to the path in editor sessions, whose command is
// enabled, whose definition is neither enabled nor disabled, and which are
// suggested when files are present, or when their own configuration file
// exists; those naming their file types first, then by name. The caller
// holds the mutex. Throws what building the lint context or the query
// throws, storing nothing.
void ComputeEnableCandidates(LanguageServerState& state,
                             const std::string& path);

}  // namespace torvy::cli::lsp
