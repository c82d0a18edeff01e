/*
 * Tests how a document's lint state is created, updated, reset and flattened. Document() builds a
 * state with diagnostics of two linters, "old" and "kept", and At() makes the small diagnostics
 * put into it. The UpdateResults tests pass results for one linter and then check the stored
 * lists, the state pair and `published`, so that both replaced and untouched entries are visible.
 * Tables of named cases run under SCOPED_TRACE, which puts the case name into a failure message.
 */
#include "torvy/cli/lsp/file_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using testing::LogCapture;

// Separates no text at all from an empty text: both leave `text` empty, but only the second is
// logged.
TEST(FileStateTest, NewDocument) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::string expected_text;
    std::string log;
  } cases[] = {
      {"opened by the editor", std::nullopt, "", ""},
      {"read from disk", "int x;\n", "int x;\n", ""},
      {"empty file read from disk", "", "",
       "error Received empty text for file from file read file:///r/a.cc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the document, because the message under test is logged by the constructor.
    LogCapture log;
    FileState state("file:///r/a.cc", "a.cc", nullptr, c.text);
    EXPECT_EQ(state.uri, "file:///r/a.cc");
    EXPECT_EQ(state.path, "a.cc");
    EXPECT_EQ(state.text, c.expected_text);
    EXPECT_EQ(state.open_state, OpenState::kOpen);
    EXPECT_TRUE(state.published);
    EXPECT_TRUE(std::holds_alternative<NotSubmitted>(state.submission_status));
    EXPECT_FALSE(state.pending_changes);
    EXPECT_TRUE(state.diagnostics.empty());
    EXPECT_TRUE(state.format_cache.empty());
    EXPECT_EQ(log.text(), c.log);
  }
}

// A diagnostic on zero-based `line`, columns 2 to 4. The message is what the tests use to tell
// diagnostics apart.
Diagnostic At(uint64_t line, std::string message = "d") {
  Diagnostic diagnostic;
  diagnostic.range = {{line, 2}, {line, 4}};
  diagnostic.message = std::move(message);
  return diagnostic;
}

// A document in `open_state` with `status`, holding one stored diagnostic
// of "old" and one of "kept", already published.
FileState Document(OpenState open_state, SubmissionStatus status) {
  FileState document("file:///r/a.cc", "a.cc", nullptr);
  document.open_state = open_state;
  document.submission_status = status;
  document.diagnostics["old"]["a.cc"] = {At(0, "stale")};
  document.diagnostics["kept"]["a.cc"] = {At(1, "kept")};
  document.published = true;
  return document;
}

// Walks through the open states, with time stamps before, at and after the recorded one, and two
// cases where the record is of the wrong kind. Those two end up open and not submitted, with an
// error naming the variant index: 0 for NotSubmitted, 1 for Submitted. Accepted results also
// replace the record, so ResultsReceived{6, 3} becomes {7, 0} for a pass stamped 7.
TEST(UpdateResultsTest, StoresOnlyCurrentResultsOfASubmittedDocument) {
  struct Case {
    std::string name;
    OpenState open_state;
    SubmissionStatus status;
    SteadyNanos results_time;
    bool stored;
    OpenState open_after;
    SubmissionStatus status_after;
    std::string log;
  } cases[] = {
      {"open: saved while the lint ran", OpenState::kOpen, NotSubmitted{}, 9,
       false, OpenState::kOpen, NotSubmitted{}, ""},
      {"closed by the editor", OpenState::kClosed, NotSubmitted{}, 9, false,
       OpenState::kClosed, NotSubmitted{}, ""},
      {"submitted again after the pass started", OpenState::kSubmitted,
       Submitted{6}, 5, false, OpenState::kSubmitted, Submitted{6}, ""},
      {"submitted at the pass's own time", OpenState::kSubmitted, Submitted{6},
       6, true, OpenState::kResultsReceived, ResultsReceived{6, 0}, ""},
      {"submitted before the pass", OpenState::kSubmitted, Submitted{6}, 8,
       true, OpenState::kResultsReceived, ResultsReceived{8, 0}, ""},
      {"holding results of a newer pass", OpenState::kResultsReceived,
       ResultsReceived{6, 3}, 5, false, OpenState::kResultsReceived,
       ResultsReceived{6, 3}, ""},
      {"holding results of an older pass", OpenState::kResultsReceived,
       ResultsReceived{6, 3}, 7, true, OpenState::kResultsReceived,
       ResultsReceived{7, 0}, ""},
      {"submitted without its record", OpenState::kSubmitted, NotSubmitted{}, 9,
       false, OpenState::kOpen, NotSubmitted{},
       "error Dropping results for file:///r/a.cc: submitted, but its "
       "submission record is of kind 0\n"},
      {"results received with a submission record", OpenState::kResultsReceived,
       Submitted{4}, 9, false, OpenState::kOpen, NotSubmitted{},
       "error Dropping results for file:///r/a.cc: results received, but its "
       "submission record is of kind 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FileState document = Document(c.open_state, c.status);
    DiagnosticStore results;
    // Same linter and target as the stale entry, so the one message read back below shows whether
    // the results were stored.
    results["old"]["a.cc"] = {At(5, "fresh")};
    document.UpdateResults(results, c.results_time);
    EXPECT_EQ(document.open_state, c.open_after);
    EXPECT_EQ(document.submission_status, c.status_after);
    EXPECT_EQ(document.diagnostics.at("old").at("a.cc")[0].message,
              c.stored ? "fresh" : "stale");
    // Holds in every case: the results don't name this linter, and neither a rejection nor a reset
    // touches the diagnostics.
    EXPECT_EQ(document.diagnostics.at("kept").at("a.cc")[0].message, "kept");
    // Document() starts with `published` true and the fresh list is not empty, so the flag falls
    // exactly when the results are stored.
    EXPECT_EQ(document.published, !c.stored);
    EXPECT_EQ(log.text(), c.log);
  }
}

// Follows three diagnostics through an insertion and a deletion, applied in order, each change
// being expressed in the text left by the one before.
TEST(UpdateResultsTest, ResultsMoveThroughTheChangesSinceTheSave) {
  FileState document = Document(OpenState::kSubmitted, Submitted{1});
  document.pending_changes.emplace();
  // Two lines typed at the top, then the old fourth line deleted.
  document.pending_changes->changes = {
      {.range = Range{{0, 0}, {0, 0}}, .text = "x\ny\n"},
      {.range = Range{{5, 0}, {6, 0}}, .text = ""}};
  DiagnosticStore results;
  results["lint"]["a.cc"] = {At(0, "first"), At(3, "on the deleted line"),
                             At(6, "below")};
  document.UpdateResults(results, 2);
  const std::vector<Diagnostic>& stored =
      document.diagnostics.at("lint").at("a.cc");
  // ASSERT rather than EXPECT, since the lines below index both elements.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].range, (Range{{2, 2}, {2, 4}}));
  EXPECT_EQ(stored[1].range, (Range{{7, 2}, {7, 4}}));
  // A linter without results keeps what it had.
  EXPECT_EQ(document.diagnostics.at("old").at("a.cc")[0].message, "stale");
}

// An empty list still counts as a result: it replaces what the linter had, but gives no reason to
// clear `published`.
TEST(UpdateResultsTest, EmptyListsReplaceWithoutClearingPublished) {
  FileState document = Document(OpenState::kSubmitted, Submitted{1});
  DiagnosticStore results;
  // Names another target than the stored "a.cc", to show that the linter's whole entry is replaced
  // and not merged target by target.
  results["old"]["b.cc"] = {};
  document.UpdateResults(results, 2);
  EXPECT_TRUE(document.published);
  EXPECT_FALSE(document.diagnostics.at("old").contains("a.cc"));
  EXPECT_TRUE(document.diagnostics.at("old").at("b.cc").empty());
  // The remaining one is the "kept" diagnostic; the empty list under "b.cc" adds nothing.
  EXPECT_EQ(FlattenDiagnostics(document.diagnostics).size(), 1u);
}

// The maker is called once for each diagnostic, in list order, with the document's own format and
// whole text, and its answer is stored even when it is nothing.
TEST(UpdateResultsTest, FillsIgnoreEditsFromTheDocument) {
  FileState document = Document(OpenState::kSubmitted, Submitted{1});
  document.text = "one\ntwo\n";
  std::vector<std::string> seen;
  const IgnoreEditMaker maker =
      [&](const lint::CommentFormat* format, std::string_view text,
          const Diagnostic& diagnostic) -> std::optional<TextEdit> {
    EXPECT_EQ(format, nullptr);
    seen.push_back(std::string(text) + "|" + diagnostic.message);
    if (diagnostic.message == "none") return std::nullopt;
    return TextEdit{
        {{diagnostic.range.start.line, 0}, {diagnostic.range.start.line, 0}},
        "ignore\n"};
  };
  Diagnostic had_one = At(1, "none");
  // Starts with an edit in place, so the last check proves that a nullopt from the maker
  // overwrites it and isn't skipped.
  had_one.data.ignoreIssueAutofix = TextEdit{};
  DiagnosticStore results;
  results["lint"]["a.cc"] = {At(0, "some"), had_one};
  // Without pending changes there is no shift, so the maker sees the ranges as given here.
  document.UpdateResults(results, 2, &maker);
  const std::vector<Diagnostic>& stored =
      document.diagnostics.at("lint").at("a.cc");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"one\ntwo\n|some", "one\ntwo\n|none"}));
  ASSERT_TRUE(stored[0].data.ignoreIssueAutofix);
  EXPECT_EQ(stored[0].data.ignoreIssueAutofix->newText, "ignore\n");
  EXPECT_FALSE(stored[1].data.ignoreIssueAutofix);
}

// Fills each field that the reset clears as well as those it must leave alone, so both halves can
// be checked.
TEST(ResetToSavedTest, ForgetsPendingWorkAndKeepsTheDocument) {
  FileState document =
      Document(OpenState::kResultsReceived, ResultsReceived{4, 0});
  document.text = "edited";
  document.published = false;
  document.pending_changes.emplace();
  document.pending_changes->changes.push_back(
      {.range = std::nullopt, .text = "x"});
  // A cached "nothing to offer" is an entry like any other, so the cache isn't empty before the
  // reset.
  document.format_cache["edited"] = std::nullopt;
  document.ResetToSaved();
  EXPECT_EQ(document.open_state, OpenState::kOpen);
  EXPECT_TRUE(std::holds_alternative<NotSubmitted>(document.submission_status));
  EXPECT_FALSE(document.pending_changes);
  EXPECT_TRUE(document.format_cache.empty());
  EXPECT_EQ(document.text, "edited");
  EXPECT_FALSE(document.published);
  // The "old" and "kept" diagnostics from Document() both survive.
  EXPECT_EQ(FlattenDiagnostics(document.diagnostics).size(), 2u);
}

// The store is made of unordered maps, so the test relies on order only inside a single list; the
// empty list under "y.cc" must add no element.
TEST(FlattenDiagnosticsTest, EveryListInOrder) {
  DiagnosticStore store;
  store["a"]["x.cc"] = {At(0, "a1"), At(1, "a2")};
  store["a"]["y.cc"] = {};
  store["b"]["x.cc"] = {At(2, "b1")};
  std::vector<std::string> messages;
  for (const Diagnostic& d : FlattenDiagnostics(store))
    messages.push_back(d.message);
  ASSERT_EQ(messages.size(), 3u);
  // Within one list the order holds, whatever the maps' order.
  const auto a1 = std::find(messages.begin(), messages.end(), "a1");
  // Reading the element after "a1" relies on both diagnostics coming from one list, which is
  // copied as a contiguous run.
  EXPECT_EQ(*(a1 + 1), "a2");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "b1"), messages.end());
  EXPECT_TRUE(FlattenDiagnostics({}).empty());
}

}  // namespace
}  // namespace torvy::cli::lsp
