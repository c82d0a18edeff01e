// How alike two files are, measured as git measures it for rename and copy
// detection: both are cut into spans (a line, or 64 bytes at most, a CR
// before LF not counted), and the score is the bytes of the spans they share
// over the size of the larger one. libgit2's own measure samples and scores
// differently, so it pairs files that `git diff -M` does not.
//
//   SpanSignature a = MakeSpanSignature(old_text), b = MakeSpanSignature(text);
//   bool renamed = SimilarityScore(a, b, 50) >= 50;
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::cli::source_control {

struct SpanSignature {
  uint64_t size = 0;
  // (span hash, bytes in spans of that hash), sorted by hash.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
};

// MakeSpanSignature()
//
// The spans of `content`; a text file's CR before LF is left out of them
// (not of its size), as git does.
SpanSignature MakeSpanSignature(std::string_view content);

// SimilarityScore()
//
// 0 to 100: the shared span bytes over the larger size. 0 without counting
// when the sizes alone rule out `minimum` (git's own shortcut, which keeps
// a small file from pairing with a large one).
int SimilarityScore(const SpanSignature& a, const SpanSignature& b,
                    int minimum);

}  // namespace torvy::cli::source_control
