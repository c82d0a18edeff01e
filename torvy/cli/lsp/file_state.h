// One document the proxy tracks: its text as the editor has it, the lint
// state of that text and the diagnostics stored for it. The document layer
// reads and changes the fields; this file only builds a new document.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "torvy/cli/lsp/records.h"
#include "torvy/cli/lsp/text_changes.h"

namespace torvy::cli::lint::proto::v1 {
class CommentFormatConfig;
}  // namespace torvy::cli::lint::proto::v1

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

struct NotSubmitted {};
struct Submitted {
  // When the document was handed to a lint submission.
  SteadyNanos time = 0;
};
struct ResultsReceived {
  // The results time stamp of the lint pass whose results it holds.
  SteadyNanos time = 0;
  int64_t extra = 0;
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

class FileState {
 public:
  // `comment_format` is the configuration's entry for the document's file
  // type, or null. `text_from_disk` is given when the state is built from a
  // file just read; an empty one is logged, since that is rarely right.
  FileState(std::string uri, std::string path,
            const lint::proto::v1::CommentFormatConfig* comment_format,
            std::optional<std::string> text_from_disk = std::nullopt);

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
  const lint::proto::v1::CommentFormatConfig* comment_format = nullptr;
  // Document text -> the formatting edit for it (none: nothing to offer).
  std::unordered_map<std::string, std::optional<TextEdit>> format_cache;
};

}  // namespace torvy::cli::lsp
