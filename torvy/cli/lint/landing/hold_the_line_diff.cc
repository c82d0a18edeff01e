/*
 * Finds which findings a change added or removed by letting libgit2 diff texts that carry the
 * findings' codes. RenderAnnotatedBuffers puts the codes of a line in front of it, so the line
 * differs when its text or its codes do. LineModeDiff takes all findings on a changed line;
 * WordModeDiff gathers each changed block into two word buffers and diffs those again, so a
 * finding can survive an edit elsewhere on its line. The callbacks turn git's line numbers back
 * into findings through the caller's maps, which must stay unchanged while a diff runs.
 */
#include "torvy/cli/lint/landing/hold_the_line_diff.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <git2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::lint {
namespace {

// An annotated line is each code closed by kCodeEnd, then kTextStart, then the source line. With
// E1 and W2 on the line x = 1 that gives E1 \x01 W2 \x01 \x02 x = 1, without the spaces around the
// control bytes; a line without findings starts with \x02.
constexpr char kCodeEnd = '\x01';
constexpr char kTextStart = '\x02';
// The first byte of a word-buffer line keeps source words, finding markers and message words
// apart, so the source word "name" does not match "name" in a message. Two values repeat those
// above without a clash, because HunkCallback strips the annotation before the words are built.
constexpr char kWordLine = '\x01';
constexpr char kMarkerLine = '\x02';
constexpr char kMessageLine = '\x03';

// The identity under which duplicate findings collapse.
struct DiagnosticIdentity {
  const Diagnostic* d;

  friend bool operator==(const DiagnosticIdentity& a,
                         const DiagnosticIdentity& b) {
    // Equality and hash must use the same five fields. The linter is not one of them, so two
    // linters that report the same name, place and message count as one identity.
    return a.d->diagnostic_name == b.d->diagnostic_name &&
           a.d->line == b.d->line && a.d->column == b.d->column &&
           a.d->file_path.path.string() == b.d->file_path.path.string() &&
           a.d->message == b.d->message;
  }
  template <typename H>
  friend H AbslHashValue(H h, const DiagnosticIdentity& i) {
    return H::combine(std::move(h), i.d->diagnostic_name,
                      i.d->file_path.path.string(), i.d->line, i.d->column,
                      i.d->message);
  }
};

struct PatchDeleter {
  void operator()(git_patch* p) const { git_patch_free(p); }
};
using PatchPtr = std::unique_ptr<git_patch, PatchDeleter>;

git_diff_options DiffOptions(uint32_t flags, uint32_t context_lines) {
  git_diff_options options{};
  options.version = GIT_DIFF_OPTIONS_VERSION;
  // Always by lines: a NUL byte makes git take a text for binary and give
  // no lines at all, so every finding of the file would pass as existing.
  options.flags = flags | GIT_DIFF_FORCE_TEXT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_UNSPECIFIED;
  options.context_lines = context_lines;
  options.interhunk_lines = 0;
  return options;
}

// The patch keeps pointing into both texts, so they must outlive it. The caller owns the patch
// through the returned pointer.
PatchPtr MakePatch(std::string_view old_text, std::string_view new_text,
                   const git_diff_options& options) {
  git_patch* patch = nullptr;
  git::Check(git_patch_from_buffers(&patch, old_text.data(), old_text.size(),
                                    "", new_text.data(), new_text.size(), "",
                                    &options));
  return PatchPtr(patch);
}

// The content is not NUL-terminated, so its length has to be carried along.
std::string_view Content(const git_diff_line* line) {
  return {line->content, line->content_len};
}

const std::vector<HtlDiagnostic>* IssuesAt(const HtlDiagnosticsByLine& lines,
                                           int64_t line) {
  auto it = lines.find(line);
  return it == lines.end() ? nullptr : &it->second;
}

struct LinePayload {
  const HtlDiagnosticsByLine* current;
  HtlDiffResult* result;
  const HtlDiagnosticsByLine* upstream;
};

// Context lines match neither branch, so their findings enter neither list and the merge calls
// them existing. Deletions are numbered in the old text and additions in the new one, hence a
// separate map for each side. A non-zero return would make libgit2 stop with an error.
int LineCallback(const git_diff_delta*, const git_diff_hunk*,
                 const git_diff_line* line, void* data) {
  auto& payload = *static_cast<LinePayload*>(data);
  if (line->origin == GIT_DIFF_LINE_DELETION) {
    CLI_LOG(trace, "- {}", Content(line));
    if (const auto* issues = IssuesAt(*payload.upstream, line->old_lineno)) {
      for (const HtlDiagnostic& issue : *issues) {
        CLI_LOG(trace, "-issue {}", issue.diagnostic->diagnostic_name);
        payload.result->removed.push_back(issue);
      }
    }
  } else if (line->origin == GIT_DIFF_LINE_ADDITION) {
    CLI_LOG(trace, "+ {}", Content(line));
    if (const auto* issues = IssuesAt(*payload.current, line->new_lineno)) {
      for (const HtlDiagnostic& issue : *issues) {
        CLI_LOG(trace, "+issue {}", issue.diagnostic->diagnostic_name);
        payload.result->added.push_back(issue);
      }
    }
  }
  return 0;
}

struct HunkPayload {
  const HtlDiagnosticsByLine* upstream;
  const HtlDiagnosticsByLine* current;
  std::vector<HtlHunk>* hunks;
};

void AppendIssuesOf(HtlWordBuffer& buffer, std::string_view text,
                    const HtlDiagnosticsByLine& lines, int64_t line) {
  const auto* issues = IssuesAt(lines, line);
  AppendAnnotatedLine(buffer, text,
                      issues ? std::span<const HtlDiagnostic>(*issues)
                             : std::span<const HtlDiagnostic>());
}

int HunkCallback(const git_diff_delta*, const git_diff_hunk*,
                 const git_diff_line* line, void* data) {
  auto& payload = *static_cast<HunkPayload*>(data);
  if (line->origin == GIT_DIFF_LINE_HUNK_HDR) {
    CLI_LOG(trace, "hunk:");
    payload.hunks->emplace_back();
    return 0;
  }
  // Only real lines: the end-of-file markers carry libgit2's own text, not
  // the file's.
  if (payload.hunks->empty() || (line->origin != GIT_DIFF_LINE_DELETION &&
                                 line->origin != GIT_DIFF_LINE_ADDITION)) {
    return 0;
  }
  std::string_view content = Content(line);
  std::string_view text = content;
  // Cuts off the codes so that the word lines come from the source alone. The findings are put
  // back by line number, which works because an annotated buffer has one line per source line.
  if (size_t start = content.find(kTextStart); start != content.npos) {
    text = content.substr(start + 1);
  }
  HtlHunk& hunk = payload.hunks->back();
  // A line number is -1 on the side where the line does not exist, so a deletion goes only to the
  // before buffer and an addition only to the after buffer.
  if (line->old_lineno > 0) {
    CLI_LOG(trace, "- {}", content);
    AppendIssuesOf(hunk.before, text, *payload.upstream, line->old_lineno);
  }
  if (line->new_lineno > 0) {
    CLI_LOG(trace, "+ {}", content);
    AppendIssuesOf(hunk.after, text, *payload.current, line->new_lineno);
  }
  return 0;
}

// Reverses the order of the lines, not the bytes within them. The markers keep their original line
// numbers, and the flipped flag tells MarkerAt to convert.
void ReverseLines(HtlWordBuffer& buffer) {
  std::vector<std::string_view> lines;
  std::string_view rest = buffer.text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    end = end == rest.npos ? rest.size() : end + 1;
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  std::string reversed;
  reversed.reserve(buffer.text.size());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    reversed.append(*it);
  }
  // The collected views point into the old text, so it is replaced only when the reversed copy is
  // complete.
  buffer.text = std::move(reversed);
  buffer.reversed = !buffer.reversed;
}

struct WordPayload {
  HtlHunk* hunk;
  HtlDiffResult* result;
};

const HtlDiagnostic* MarkerAt(const HtlWordBuffer& buffer, int lineno) {
  int64_t key = buffer.reversed ? buffer.next_line - lineno : lineno;
  auto it = buffer.markers.find(key);
  return it == buffer.markers.end() ? nullptr : it->second;
}

// Only a changed marker line yields a finding. When just a source word or a message word differs,
// the lookup gives null, and the finding is reported as neither added nor removed.
int WordCallback(const git_diff_delta*, const git_diff_hunk*,
                 const git_diff_line* line, void* data) {
  auto& payload = *static_cast<WordPayload*>(data);
  if (line->origin == GIT_DIFF_LINE_HUNK_HDR) {
    CLI_LOG(trace, "hunk:");
  } else if (line->new_lineno < 1 && line->old_lineno > 0) {
    CLI_LOG(trace, "- {}", Content(line));
    if (const HtlDiagnostic* issue =
            MarkerAt(payload.hunk->before, line->old_lineno)) {
      CLI_LOG(trace, "- issue: {}", issue->diagnostic->diagnostic_name);
      payload.result->removed.push_back(*issue);
    }
  } else if (line->old_lineno < 1 && line->new_lineno > 0) {
    CLI_LOG(trace, "+ {}", Content(line));
    if (const HtlDiagnostic* issue =
            MarkerAt(payload.hunk->after, line->new_lineno)) {
      CLI_LOG(trace, "+ issue: {}", issue->diagnostic->diagnostic_name);
      payload.result->added.push_back(*issue);
    }
  }
  return 0;
}

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// A file is requested as soon as one finding outside the new inputs lies in it, even if other
// findings there are left out. The lookup by operator[] can insert empty sets, which is why the
// inputs are not const.
void CollectDiagnosticFiles(BuffersByPath& texts,
                            const FactoriesByNameByPath& factories,
                            NewIncludeInputs& new_include_inputs) {
  for (const auto& [path, by_name] : factories) {
    for (const auto& [name, factory] : by_name) {
      const auto& inputs = new_include_inputs[path][name];
      for (const Diagnostic& d : factory->diagnostics()) {
        const std::string& file = d.file_path.path.string();
        if (!inputs.contains(file)) texts.try_emplace(file);
      }
    }
  }
}

HtlDiagnosticsByLineByPath GroupDiagnosticsByLine(
    const FactoriesByNameByPath& factories) {
  HtlDiagnosticsByLineByPath result;
  // A tool that prints one finding twice (a word misspelt twice on a line)
  // found it twice; two runs that report one finding (a file linted alone
  // and again as another target's include) found it once. So each identity
  // is kept as often as the one result that holds it most often has it.
  absl::flat_hash_map<DiagnosticIdentity, size_t> kept;
  for (const auto& [path, by_name] : factories) {
    for (const auto& [name, factory] : by_name) {
      absl::flat_hash_map<DiagnosticIdentity, size_t> here;
      for (const Diagnostic& d : factory->diagnostics()) {
        const DiagnosticIdentity identity{&d};
        size_t& count = kept[identity];
        // Traced: a result holding a finding twice passes with 1 > 0 and then 2 > 1, so both are
        // kept and the count is 2. A second result holding it once reaches 1 <= 2 and adds
        // nothing.
        if (++here[identity] <= count) continue;
        count = here[identity];
        int64_t line = d.line == 0 ? 1 : static_cast<int64_t>(d.line);
        result[d.file_path.path.string()][line].push_back(HtlDiagnostic{
            factory->base().linter_name, factory->file_group_name(), path, &d});
      }
    }
  }
  for (auto& [path, lines] : result) {
    for (auto& [line, issues] : lines) {
      // Both sides must list the codes of a line in the same order, or an unchanged line would
      // look changed. AppendAnnotatedLine also relies on ascending columns.
      std::stable_sort(issues.begin(), issues.end(),
                       [](const HtlDiagnostic& a, const HtlDiagnostic& b) {
                         return std::tie(a.diagnostic->column,
                                         a.diagnostic->diagnostic_name) <
                                std::tie(b.diagnostic->column,
                                         b.diagnostic->diagnostic_name);
                       });
    }
  }
  return result;
}

BuffersByPath RenderAnnotatedBuffers(
    const BuffersByPath& texts, const HtlDiagnosticsByLineByPath& diagnostics) {
  BuffersByPath buffers;
  for (const auto& [path, lines] : diagnostics) {
    auto text = texts.find(path);
    // A path without a text gets no buffer, so its findings enter no diff.
    if (text == texts.end()) continue;
    LineIndex index(text->second, 1);
    std::string& buffer = buffers[path];
    buffer.reserve(text->second.size() + index.lines().size() * 2);
    int64_t number = 0;
    // The walk follows the text, not the findings: a finding on a line past the end of the text
    // gets no code and is not reported by the diff.
    for (std::string_view line : index.lines()) {
      // Looked up, not inserted: an entry for every line of every file
      // costs more than the rest of the comparison.
      if (const auto* issues = IssuesAt(lines, ++number)) {
        for (const HtlDiagnostic& issue : *issues) {
          buffer.append(issue.diagnostic->diagnostic_name);
          buffer.push_back(kCodeEnd);
        }
      }
      buffer.push_back(kTextStart);
      buffer.append(line);
    }
  }
  return buffers;
}

// A path present on one side only is paired with an empty text, so its lines all count as added or
// removed.
BufferPairsByPath ZipBuffers(const BuffersByPath& upstream,
                             const BuffersByPath& current) {
  BufferPairsByPath pairs;
  for (const auto& [path, buffer] : upstream) pairs[path].first = buffer;
  for (const auto& [path, buffer] : current) pairs[path].second = buffer;
  return pairs;
}

HtlDiffResult LineModeDiff(const BuffersByPath& upstream_buffers,
                           HtlDiagnosticsByLineByPath& upstream_diagnostics,
                           const BuffersByPath& current_buffers,
                           HtlDiagnosticsByLineByPath& current_diagnostics) {
  HtlDiffResult result;
  // Changes in the amount of whitespace are ignored: a line re-indented from two to four spaces
  // stays a context line, and its findings count as existing.
  const git_diff_options options =
      DiffOptions(GIT_DIFF_IGNORE_WHITESPACE_CHANGE, 3);
  for (const auto& [path, pair] :
       ZipBuffers(upstream_buffers, current_buffers)) {
    // The lookup gives a path without findings an empty map to point at. This inserts into the
    // caller's maps, so they cannot be const.
    LinePayload payload{&current_diagnostics[path], &result,
                        &upstream_diagnostics[path]};
    // Equal buffers have no hunks; most files of a run are unchanged.
    if (pair.first == pair.second) continue;
    PatchPtr patch = MakePatch(pair.first, pair.second, options);
    git::Check(git_patch_print(patch.get(), LineCallback, &payload));
  }
  return result;
}

// Both "x = 1" and "x  =  1" become the same three lines, so spacing alone makes no difference in
// a word diff. next_line is the number the next written line will get and must grow with each
// newline added here.
void AppendWords(HtlWordBuffer& buffer, std::string_view text, char kind) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (i == start) break;
    buffer.text.push_back(kind);
    buffer.text.append(text.substr(start, i - start));
    buffer.text.push_back('\n');
    ++buffer.next_line;
  }
}

// Splits the text at each finding's column and puts the finding in front of what follows. For "x =
// foo" with a finding in column 5 the cut is 4: lines for x and =, then the marker, the message
// words, and foo. Column 0 stands for the start of the line, and a column past the end is held to
// the end.
void AppendAnnotatedLine(HtlWordBuffer& buffer, std::string_view text,
                         std::span<const HtlDiagnostic> issues) {
  size_t pos = 0;
  for (const HtlDiagnostic& issue : issues) {
    uint64_t column = issue.diagnostic->column;
    size_t cut = column == 0 ? 0 : column - 1;
    cut = std::min(cut, text.size());
    // A finding sorted before a later column never moves the cut back.
    cut = std::max(cut, pos);
    AppendWords(buffer, text.substr(pos, cut - pos), kWordLine);
    // Stores an address, not a copy, so the issues must stay in place until the word diff has been
    // read. It must come before next_line is raised, as the key is the marker's own line.
    buffer.markers[buffer.next_line] = &issue;
    buffer.text.push_back(kMarkerLine);
    buffer.text.append(issue.linter);
    buffer.text.push_back('/');
    buffer.text.append(issue.diagnostic->diagnostic_name);
    buffer.text.push_back('\n');
    ++buffer.next_line;
    AppendWords(buffer, issue.diagnostic->message, kMessageLine);
    pos = cut;
  }
  AppendWords(buffer, text.substr(pos), kWordLine);
}

void WordModeDiff(const BuffersByPath& upstream_buffers,
                  HtlDiagnosticsByLineByPath& upstream_diagnostics,
                  const BuffersByPath& current_buffers,
                  HtlDiagnosticsByLineByPath& current_diagnostics,
                  HtlDiffResult& result) {
  // Without context lines a hunk holds changed lines only, so findings on unchanged annotated
  // lines stay out of the word comparison.
  const git_diff_options options = DiffOptions(GIT_DIFF_PATIENCE, 0);
  for (const auto& [path, pair] :
       ZipBuffers(upstream_buffers, current_buffers)) {
    std::vector<HtlHunk> hunks;
    HunkPayload payload{&upstream_diagnostics[path], &current_diagnostics[path],
                        &hunks};
    if (pair.first == pair.second) continue;
    PatchPtr patch = MakePatch(pair.first, pair.second, options);
    git::Check(git_patch_print(patch.get(), HunkCallback, &payload));
    for (HtlHunk& hunk : hunks) {
      // With findings on one side only there is nothing to match them with, so all of them are
      // added, or removed in the branch below. If neither side has one, this loop simply runs zero
      // times.
      if (hunk.before.markers.empty()) {
        for (const auto& [line, issue] : hunk.after.markers) {
          result.added.push_back(*issue);
        }
      } else if (hunk.after.markers.empty()) {
        for (const auto& [line, issue] : hunk.before.markers) {
          result.removed.push_back(*issue);
        }
      } else {
        ComputeDiagnosticWordDiff(hunk, result);
      }
    }
  }
}

// Both buffers are reversed before the diff, so git's line numbers refer to the reversed texts and
// MarkerAt converts them back by each buffer's flag. If a word changes but a finding's marker line
// still matches, that finding is not reported.
void ComputeDiagnosticWordDiff(HtlHunk& hunk, HtlDiffResult& result) {
  ReverseLines(hunk.before);
  ReverseLines(hunk.after);
  CLI_LOG(trace, "word buffer before:\n{}", hunk.before.text);
  CLI_LOG(trace, "word buffer after:\n{}", hunk.after.text);
  PatchPtr patch = MakePatch(hunk.before.text, hunk.after.text,
                             DiffOptions(GIT_DIFF_PATIENCE, 0));
  WordPayload payload{&hunk, &result};
  git::Check(git_patch_print(patch.get(), WordCallback, &payload));
}

}  // namespace torvy::cli::lint
