/*
 * Turns two versions of a file into a coloured, numbered diff by letting libgit2 compute the patch
 * and call back for each piece of it. RenderDiffPreview sets up a PrintState and RenderDiffLine
 * fills it call by call, writing first to the caller's string and later to a side buffer. Whether
 * that buffer is printed or dropped is settled after the walk, because only then is the line count
 * known.
 */
#include "torvy/cli/lint/results/diff_preview.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <git2.h>

#include <memory>
#include <string_view>

#include "torvy/base/strings/strings.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::lint {
namespace {

constexpr uint64_t kShownLines = 50;
// Diffs of 51 to 69 lines are printed whole, so the closing marker stands for at least 70 - 50 =
// 20 lines.
constexpr uint64_t kCutLines = 70;
constexpr size_t kLongLine = 240;
constexpr size_t kLongLineShown = 180;

const fmt::text_style kGutter = fmt::fg(fmt::terminal_color::bright_black);

// Once target points at rest, a copy of this struct would still write into the original's rest, so
// it is passed by address and stays in place during the print.
struct PrintState {
  std::string* out = nullptr;
  std::string rest;  // lines after the 50th
  std::string* target = nullptr;
  uint64_t lines = 0;
  uint64_t first_changed = 0;
  size_t width = 0;
  size_t saved_width = 0;
  bool has_hunk = false;
  git_diff_hunk hunk{};
};

size_t Digits(uint64_t n) {
  if (n == 0) return 1;
  size_t digits = 0;
  for (; n > 0; n /= 10) ++digits;
  return digits;
}

bool SameHunk(const git_diff_hunk& a, const git_diff_hunk& b) {
  return a.old_start == b.old_start && a.old_lines == b.old_lines &&
         a.new_start == b.new_start && a.new_lines == b.new_lines;
}

// A line of the file made safe for the terminal; its tabs and line end
// stay as they are.
std::string ShownText(std::string_view line) {
  std::string_view end;
  if (line.ends_with("\r\n")) {
    end = line.substr(line.size() - 2);
  } else if (line.ends_with('\n')) {
    end = line.substr(line.size() - 1);
  }
  line.remove_suffix(end.size());
  std::string out;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    // Only the pieces between tabs go through HarmlessText, so it never sees a tab. For the last
    // piece tab is npos and substr clamps the length to what is left.
    out += base::HarmlessText(line.substr(start, tab - start), false);
    if (tab == std::string_view::npos) break;
    out += '\t';
    start = tab + 1;
  }
  out += end;
  return out;
}

int RenderDiffLine(const git_diff_delta*, const git_diff_hunk* hunk,
                   const git_diff_line* line, void* payload) {
  auto& state = *static_cast<PrintState*>(payload);
  switch (line->origin) {
    // The text line before this one had no line feed; libgit2's notice is replaced by the missing
    // feed and not counted as a line.
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
      state.target->push_back('\n');
      return 0;
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
    case GIT_DIFF_LINE_CONTEXT:
      break;
    default:
      return 0;
  }
  fmt::text_style style;
  if (line->origin == GIT_DIFF_LINE_ADDITION) {
    style = fmt::fg(fmt::terminal_color::green);
  } else if (line->origin == GIT_DIFF_LINE_DELETION) {
    style = fmt::fg(fmt::terminal_color::red);
  }
  // Added lines carry old_lineno -1, so a pure insertion leaves first_changed at 0.
  if (line->origin != GIT_DIFF_LINE_CONTEXT && state.first_changed == 0 &&
      line->old_lineno > 0) {
    state.first_changed = static_cast<uint64_t>(line->old_lineno);
  }
  // Runs on the 51st line, before its hunk can change width, so the marker lines up with the last
  // printed line. A hunk separator due here goes to rest too.
  if (state.lines == kShownLines) {
    state.saved_width = state.width;
    state.target = &state.rest;
  }
  ++state.lines;
  std::string& out = *state.target;
  if (hunk != nullptr) {
    if (state.has_hunk && !SameHunk(*hunk, state.hunk)) out.push_back('\n');
    state.hunk = *hunk;
    state.has_hunk = true;
    state.width = Digits(static_cast<uint64_t>(hunk->old_start) +
                         static_cast<uint64_t>(hunk->old_lines));
  }
  if (line->old_lineno > 0) {
    out += fmt::format(kGutter, "  {:>{}} | ", line->old_lineno, state.width);
  } else {
    out += fmt::format(kGutter, "  {:>{}} | ", "", state.width);
  }
  const std::string_view content(line->content, line->content_len);
  if (content.size() <= kLongLine) {
    out += fmt::format(style, "{}", ShownText(content));
  } else {
    // The length includes the line end: 240 characters and a line feed hide 241 - 180 = 61. The
    // feed was cut off too, so it is put back below, outside the colour.
    out += fmt::format(style, "{}... [{} characters hidden]",
                       ShownText(content.substr(0, kLongLineShown)),
                       content.size() - kLongLineShown);
    if (content.back() == '\n') out.push_back('\n');
  }
  return 0;
}

struct PatchDeleter {
  void operator()(git_patch* patch) const { git_patch_free(patch); }
};

}  // namespace

uint64_t RenderDiffPreview(std::string& out, const char* current,
                           size_t current_size, const char* proposed,
                           size_t proposed_size, const base::AbsolutePath& root,
                           const base::RelativePath& path) {
  git::EnsureLibgit2Initialized();
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 2;
  options.interhunk_lines = 0;
  const std::string name = (root / path).string();
  git_patch* raw = nullptr;
  git::Check(git_patch_from_buffers(&raw, current, current_size, name.c_str(),
                                    proposed, proposed_size, name.c_str(),
                                    &options));
  const std::unique_ptr<git_patch, PatchDeleter> patch(raw);
  PrintState state;
  state.out = &out;
  state.target = &out;
  git::Check(git_patch_print(patch.get(), RenderDiffLine, &state));
  if (state.lines < kCutLines) {
    out += state.rest;
  } else {
    out += fmt::format(kGutter, "  {:>{}} | ...{} additional lines hidden...\n",
                       "", state.saved_width, state.lines - kShownLines);
  }
  return state.first_changed;
}

}  // namespace torvy::cli::lint
