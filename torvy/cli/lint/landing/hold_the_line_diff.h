// The text mechanics of hold-the-line: findings grouped by file and line,
// annotated buffers (each line prefixed with the codes of its findings) and
// the line and word diffs of upstream against current buffers, which list
// the upstream findings on deleted lines and the current ones on added
// lines. Which results take which road is hold_the_line.h's business.
//
// Annotated line: "code1\x01code2\x01\x02text\n"; a line without findings
// is "\x02text\n".
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lint/context/lint_result.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {

// Path -> name ("{linter}:{command}") -> factory.
using FactoriesByNameByPath = absl::flat_hash_map<
    std::string,
    absl::flat_hash_map<
        std::string, std::shared_ptr<const DiagnosticsLintResults::Factory>>>;

// Path -> name -> include input found only in the current tree -> type.
using NewIncludeInputs = absl::flat_hash_map<
    std::string,
    absl::flat_hash_map<std::string,
                        absl::flat_hash_map<std::string, LinterInputType>>>;

// CollectDiagnosticFiles()
//
// Adds an empty text for every file a finding of `factories` names, except
// the new include inputs of its path and name (whose entries it creates).
// Existing texts are kept.
void CollectDiagnosticFiles(BuffersByPath& texts,
                            const FactoriesByNameByPath& factories,
                            NewIncludeInputs& new_include_inputs);

// GroupDiagnosticsByLine()
//
// The findings of `factories` by file and line (line 0 counts as line 1).
// Identical findings are kept as many times as the one factory holding
// them most often has them: repeats within a result stay, copies across
// results collapse.
HtlDiagnosticsByLineByPath GroupDiagnosticsByLine(
    const FactoriesByNameByPath& factories);

// RenderAnnotatedBuffers()
//
// The annotated buffer of every path that has both findings and a text.
BuffersByPath RenderAnnotatedBuffers(
    const BuffersByPath& texts, const HtlDiagnosticsByLineByPath& diagnostics);

BufferPairsByPath ZipBuffers(const BuffersByPath& upstream,
                             const BuffersByPath& current);

// LineModeDiff()
//
// Diffs each path's buffers line by line, blank runs compared loosely.
// Adds empty entries for missing paths to both diagnostics maps. Throws
// git::Exception when libgit2 fails.
HtlDiffResult LineModeDiff(const BuffersByPath& upstream_buffers,
                           HtlDiagnosticsByLineByPath& upstream_diagnostics,
                           const BuffersByPath& current_buffers,
                           HtlDiagnosticsByLineByPath& current_diagnostics);

// One side of a changed region, one word or marker per line: "\x01word",
// "\x02linter/code" (a finding's marker) or "\x03word" (of its message).
struct HtlWordBuffer {
  // The line order of `text` has been reversed.
  bool reversed = false;
  // The number the next appended line gets; lines count from 1.
  int64_t next_line = 1;
  std::string text;
  // Marker line -> finding; points into the caller's diagnostics maps.
  absl::flat_hash_map<int64_t, const HtlDiagnostic*> markers;
};

struct HtlHunk {
  HtlWordBuffer before;  // the deleted lines
  HtlWordBuffer after;   // the added lines
};

// AppendWords()
//
// One line per blank-separated word of `text`, each starting with `kind`.
void AppendWords(HtlWordBuffer& buffer, std::string_view text, char kind);

// AppendAnnotatedLine()
//
// The line's words with each finding's marker and message words placed at
// its column.
void AppendAnnotatedLine(HtlWordBuffer& buffer, std::string_view text,
                         std::span<const HtlDiagnostic> issues);

// WordModeDiff()
//
// Diffs each path's annotated buffers into changed regions, then compares
// the regions that carry findings on both sides word by word; appends to
// `result`. Adds empty entries for missing paths to both diagnostics maps.
// Throws git::Exception when libgit2 fails.
void WordModeDiff(const BuffersByPath& upstream_buffers,
                  HtlDiagnosticsByLineByPath& upstream_diagnostics,
                  const BuffersByPath& current_buffers,
                  HtlDiagnosticsByLineByPath& current_diagnostics,
                  HtlDiffResult& result);

// ComputeDiagnosticWordDiff()
//
// Appends the findings of `hunk` whose markers the word diff does not pair.
// Reverses both sides' texts. Throws git::Exception.
void ComputeDiagnosticWordDiff(HtlHunk& hunk, HtlDiffResult& result);

}  // namespace torvy::cli::lint
