// One document the proxy tracks: its text as the editor has it, the lint
// state of that text and the diagnostics stored for it, with the steps that
// store fresh results and return it to its saved state. The document
// handlers read and change the fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "torvy/cli/lsp/records.h"
#include "torvy/cli/lsp/text_changes.h"

namespace torvy::cli::lint {
struct CommentFormat;
}  // namespace torvy::cli::lint

namespace torvy::cli::lsp {

// Where a document stands with the linters.
enum class OpenState : int32_t {
  kOpen = 0,
  kSubmitted = 1,
  kResultsReceived = 2,
  kClosed = 3,
};

// Steady-clock readings in nanoseconds.
using SteadyNanos = int64_t;

struct NotSubmitted {
  friend bool operator==(const NotSubmitted&, const NotSubmitted&) = default;
};
struct Submitted {
  // When the document was handed to a lint submission.
  SteadyNanos time = 0;

  friend bool operator==(const Submitted&, const Submitted&) = default;
};
struct ResultsReceived {
  // The results time stamp of the lint pass whose results it holds.
  SteadyNanos time = 0;
  int64_t extra = 0;

  friend bool operator==(const ResultsReceived&,
                         const ResultsReceived&) = default;
};
using SubmissionStatus = std::variant<NotSubmitted, Submitted, ResultsReceived>;

// The edits made since the document was last in its saved state.
struct PendingChanges {
  std::chrono::steady_clock::time_point last_change;
  std::vector<ContentChange> changes;
};

// Linter name -> target path -> diagnostics.
using DiagnosticStore = std::unordered_map<
    std::string, std::unordered_map<std::string, std::vector<Diagnostic>>>;

// Builds the edit that puts an ignore directive above a diagnostic, from the
// document's comment format (null when it has none) and text; nothing when
// no directive can be written there.
using IgnoreEditMaker = std::function<std::optional<TextEdit>(
    const lint::CommentFormat* comment_format, std::string_view text,
    const Diagnostic& diagnostic)>;

class FileState {
 public:
  // `comment_format` is the configuration's entry for the document's file
  // type, or null. `text_from_disk` is given when the state is built from a
  // file just read; an empty one is logged, since that is rarely right.
  FileState(std::string uri, std::string path,
            const lint::CommentFormat* comment_format,
            std::optional<std::string> text_from_disk = std::nullopt);

  // UpdateResults()
  //
  // Stores `results` (linter -> target path -> diagnostics, rewritten in
  // place) from a lint pass that took its time stamp at `results_time`,
  // unless the document is open or closed rather than submitted, or was
  // handed to a newer submission meanwhile (equal times count as current).
  // The results are moved through the changes made since the last save and,
  // given `make_ignore_edit`, get their ignore edits. Linters absent from
  // the results keep what they had; a non-empty list clears `published`.
  // A submission record that disagrees with the open state is logged and
  // the document returned to its saved state, nothing stored. Throws what
  // ShiftDiagnostics() throws, before anything is stored.
  void UpdateResults(DiagnosticStore& results, SteadyNanos results_time,
                     const IgnoreEditMaker* make_ignore_edit = nullptr);

  // ResetToSaved()
  //
  // Open, not submitted, no pending changes, no cached formatting edits.
  // The text, the diagnostics and `published` stay.
  void ResetToSaved();

  OpenState open_state = OpenState::kOpen;
  std::string uri;
  // Relative to the workspace root.
  std::string path;
  std::string text;
  int32_t version = 0;
  DiagnosticStore diagnostics;
  // Cleared whenever the diagnostics change, set once they are handed out.
  bool published = true;
  SubmissionStatus submission_status;
  std::optional<PendingChanges> pending_changes;
  // An entry of the lint context's comment formats; null when none fits.
  const lint::CommentFormat* comment_format = nullptr;
  // Document text -> the formatting edit for it (none: nothing to offer).
  std::unordered_map<std::string, std::optional<TextEdit>> format_cache;
};

// FlattenDiagnostics()
//
// Copies of every diagnostic of `store`, linter by linter and target by
// target in the maps' order, each list in its order.
std::vector<Diagnostic> FlattenDiagnostics(const DiagnosticStore& store);

}  // namespace torvy::cli::lsp
