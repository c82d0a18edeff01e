/*
 * Runs hand-built diagnostics through ShiftDiagnostics and checks where their ranges end up or
 * that they are gone. A table covers one diagnostic against one or more edits; separate tests
 * cover the order of several diagnostics, the edits a diagnostic carries along, and change texts
 * with invalid UTF-8. Ranges are zero-based, with the end exclusive and characters in UTF-16
 * units.
 */
#include "torvy/cli/lsp/shift_diagnostics.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvy::cli::lsp {
namespace {

constexpr char kUri[] = "file:///r/a.cc";

// Start line and character, then end line and character; equal pairs make an empty range, which as
// an edit is a pure insertion.
Range Span(uint64_t l1, uint64_t c1, uint64_t l2, uint64_t c2) {
  return {{l1, c1}, {l2, c2}};
}

// Always sets a range. The change that replaces the whole text is therefore written out by hand in
// the table.
ContentChange Edit(Range range, std::string text) {
  return {.range = range, .text = std::move(text)};
}

// The message serves as a label, by which a test with several diagnostics can tell which ones
// survived.
Diagnostic At(Range range, std::string message = "d") {
  Diagnostic diagnostic;
  diagnostic.range = range;
  diagnostic.message = std::move(message);
  return diagnostic;
}

TEST(ShiftDiagnosticsTest, OneDiagnosticThroughEdits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::string euro = "\xE2\x82\xAC";       // U+20AC, one unit
  struct Case {
    std::string name;
    Range diagnostic;
    // Each range refers to the text left by the changes before it. In the case with three, 0:2-0:4
    // becomes 1:2-1:4 by the line break and 1:3-1:5 by the "x"; "yy" typed at 1:5 touches the end
    // and leaves it there.
    std::vector<ContentChange> changes;
    std::optional<Range> expected;  // none: dropped
  } cases[] = {
      {"a change without a range replaces everything",
       Span(2, 0, 2, 3),
       {{.range = std::nullopt, .text = "new"}},
       std::nullopt},
      {"deleting exactly its text",
       Span(1, 4, 1, 8),
       {Edit(Span(1, 4, 1, 8), "")},
       std::nullopt},
      {"replaced together with text around it",
       Span(1, 4, 1, 8),
       {Edit(Span(1, 0, 2, 0), "x")},
       std::nullopt},
      {"deletion from inside to behind clamps the end",
       Span(0, 2, 0, 6),
       {Edit(Span(0, 4, 0, 8), "")},
       Span(0, 2, 0, 4)},
      {"deletion from before to inside clamps the start",
       Span(0, 4, 0, 8),
       {Edit(Span(0, 2, 0, 6), "")},
       Span(0, 2, 0, 4)},
      {"empty range, insertion exactly there",
       Span(3, 5, 3, 5),
       {Edit(Span(3, 5, 3, 5), "x")},
       std::nullopt},
      {"empty range, insertion before it on its line",
       Span(3, 5, 3, 5),
       {Edit(Span(3, 1, 3, 1), "xy")},
       Span(3, 7, 3, 7)},
      {"typing directly before it",
       Span(0, 4, 0, 6),
       {Edit(Span(0, 3, 0, 3), "x")},
       Span(0, 5, 0, 7)},
      {"typing at its start pushes the start behind",
       Span(0, 4, 0, 6),
       {Edit(Span(0, 4, 0, 4), "x")},
       Span(0, 5, 0, 7)},
      {"typing directly behind its end",
       Span(0, 4, 0, 6),
       {Edit(Span(0, 6, 0, 6), "x")},
       Span(0, 4, 0, 6)},
      {"typing inside grows it",
       Span(0, 4, 0, 6),
       {Edit(Span(0, 5, 0, 5), "xyz")},
       Span(0, 4, 0, 9)},
      {"an edit later on its line",
       Span(0, 4, 0, 6),
       {Edit(Span(0, 9, 0, 12), "")},
       Span(0, 4, 0, 6)},
      {"an edit on a later line",
       Span(0, 4, 0, 6),
       {Edit(Span(4, 0, 4, 0), "\n\n")},
       Span(0, 4, 0, 6)},
      {"a line break inserted above",
       Span(5, 2, 5, 9),
       {Edit(Span(1, 0, 1, 0), "\n")},
       Span(6, 2, 6, 9)},
      {"two letters, a line break and two letters before it on its line",
       Span(3, 10, 3, 12),
       {Edit(Span(3, 4, 3, 4), "ab\ncd")},
       Span(4, 8, 4, 10)},
      {"lines joined: the line break before its line removed",
       Span(1, 2, 1, 4),
       {Edit(Span(0, 5, 1, 0), "")},
       Span(0, 7, 0, 9)},
      {"lines above deleted",
       Span(5, 1, 5, 3),
       {Edit(Span(1, 0, 3, 0), "")},
       Span(3, 1, 3, 3)},
      {"line split before it on its line",
       Span(2, 6, 2, 8),
       {Edit(Span(2, 3, 2, 3), "\n  ")},
       Span(3, 5, 3, 7)},
      {"a multi-line diagnostic, its last line partly removed",
       Span(0, 0, 2, 5),
       {Edit(Span(1, 0, 2, 2), "")},
       Span(0, 0, 1, 3)},
      {"a replacement inside a multi-line diagnostic",
       Span(1, 5, 3, 2),
       {Edit(Span(2, 0, 2, 4), "")},
       Span(1, 5, 3, 2)},
      {"an emoji counts two units",
       Span(0, 5, 0, 6),
       {Edit(Span(0, 0, 0, 0), emoji)},
       Span(0, 7, 0, 8)},
      {"an emoji on the last inserted line",
       Span(0, 5, 0, 6),
       {Edit(Span(0, 0, 0, 0), "a\n" + emoji + "b")},
       Span(1, 8, 1, 9)},
      {"a three-byte character counts one",
       Span(0, 5, 0, 6),
       {Edit(Span(0, 0, 0, 0), euro + euro)},
       Span(0, 7, 0, 8)},
      {"a two-byte character counts one",
       Span(0, 5, 0, 6),
       {Edit(Span(0, 0, 0, 0), "\xC3\xA9")},
       Span(0, 6, 0, 7)},
      {"several changes, each on the result of the one before",
       Span(0, 2, 0, 4),
       {Edit(Span(0, 0, 0, 0), "\n"), Edit(Span(1, 0, 1, 0), "x"),
        Edit(Span(1, 5, 1, 5), "yy")},
       Span(1, 3, 1, 5)},
      {"dropped by a later change of the same notification",
       Span(0, 2, 0, 4),
       {Edit(Span(0, 0, 0, 0), "ab"), Edit(Span(0, 4, 0, 6), "")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Diagnostic> shifted =
        ShiftDiagnostics({At(c.diagnostic)}, c.changes, kUri);
    if (!c.expected) {
      EXPECT_TRUE(shifted.empty());
      // A dropped diagnostic has no range to compare, and `expected` must not be dereferenced.
      continue;
    }
    // Guards the index below. Being fatal, it ends the whole test, not just this case.
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted[0].range, *c.expected);
  }
}

TEST(ShiftDiagnosticsTest, KeepsTheOrderOfTheSurvivors) {
  // The edit deletes exactly the text of "b". It removes no line break, so "c" keeps its line as
  // well as its place behind "a".
  const std::vector<Diagnostic> shifted =
      ShiftDiagnostics({At(Span(0, 0, 0, 2), "a"), At(Span(1, 0, 1, 2), "b"),
                        At(Span(2, 0, 2, 2), "c")},
                       {Edit(Span(1, 0, 1, 2), "")}, kUri);
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[0].message, "a");
  EXPECT_EQ(shifted[1].message, "c");
  EXPECT_EQ(shifted[1].range, Span(2, 0, 2, 2));
}

TEST(ShiftDiagnosticsTest, MovesTheIgnoreEditAndThisDocumentsAutofixes) {
  Diagnostic diagnostic = At(Span(2, 4, 2, 8));
  // An empty range at the start of the line: the edit inserts its text there and replaces nothing.
  diagnostic.data.ignoreIssueAutofix = TextEdit{Span(2, 0, 2, 0), "# ignore\n"};
  diagnostic.data.allAutofixes = {
      {.message = "fix",
       .changes = {
           {kUri,
            {TextEdit{Span(2, 4, 2, 8), "y"}, TextEdit{Span(0, 1, 0, 3), "z"}}},
           {"file:///r/other.cc", {TextEdit{Span(2, 4, 2, 8), "w"}}}}}};
  // One line inserted at the top, then the first line's text replaced.
  const std::vector<Diagnostic> shifted = ShiftDiagnostics(
      {diagnostic}, {Edit(Span(0, 0, 0, 0), "\n"), Edit(Span(1, 0, 1, 4), "")},
      kUri);
  ASSERT_EQ(shifted.size(), 1u);
  EXPECT_EQ(shifted[0].range, Span(3, 4, 3, 8));
  // Both ends of the empty range move together, so it remains a pure insertion.
  EXPECT_EQ(shifted[0].data.ignoreIssueAutofix->range, Span(3, 0, 3, 0));
  const EditsByUri& edits = shifted[0].data.allAutofixes[0].changes;
  EXPECT_EQ(edits.at(kUri)[0].range, Span(3, 4, 3, 8));
  // An autofix edit inside replaced text is clamped, never dropped.
  EXPECT_EQ(edits.at(kUri)[1].range, Span(1, 0, 1, 0));
  // Only the entry stored under the given URI moves; the changes say nothing about the text of
  // another document.
  EXPECT_EQ(edits.at("file:///r/other.cc")[0].range, Span(2, 4, 2, 8));
}

TEST(ShiftDiagnosticsTest, InvalidUtf8InAChangeText) {
  try {
    // A text is measured once a diagnostic reaches its change, so one has to be passed for the
    // error to appear. The "a" is accepted; 0x80 is a continuation byte and cannot start a
    // sequence.
    ShiftDiagnostics({At(Span(0, 5, 0, 6))}, {Edit(Span(0, 0, 0, 0), "a\x80")},
                     kUri);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8, 0x80");
  }
  // Bytes before the last line break are not read for the length.
  EXPECT_EQ(ShiftDiagnostics({At(Span(0, 5, 0, 6))},
                             {Edit(Span(0, 0, 0, 0), "\xFF\nab")}, kUri)[0]
                .range,
            Span(1, 7, 1, 8));
}

}  // namespace
}  // namespace torvy::cli::lsp
