/*
 * Runs MakeCodeActions() on one tracked document and pins which actions come back, in what order,
 * and with which edits, commands and findings; two tests before that pin the JSON made from
 * actions and edits. The fixture owns the state and a document of four lines. Tests write findings
 * straight into that document, by linter and path, and then send a requested range. The formatter
 * is a callback whose answer the test sets, so the expected formatting edits are known exactly.
 * Positions are zero-based, and a range whose start equals its end is a cursor.
 */
#include "torvy/cli/lsp/code_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/language_server_state.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

// The dumped text is compared byte for byte, which works because nlohmann's default object keeps
// its keys sorted. An absent edit or command has no key at all, while empty arguments, diagnostics
// and titles are written out.
TEST(CodeActionToJsonTest, Golden) {
  const TextEdit edit{{{0, 0}, {0, 1}}, "y"};
  // The expected text takes this finding's JSON from json(diagnostic), so the fields of a
  // diagnostic are not pinned here.
  Diagnostic diagnostic;
  diagnostic.source = "eslint";
  struct Case {
    std::string name;
    CodeAction action;
    std::string dump;
  } cases[] = {
      {"neither edit nor command",
       {.title = "t",
        .kind = "quickfix",
        .diagnostics = {},
        .isPreferred = false,
        .edit = std::nullopt,
        .command = std::nullopt},
       R"({"diagnostics":[],"isPreferred":false,"kind":"quickfix","title":"t"})"},
      {"command without title or arguments",
       {.title = "Enable",
        .kind = "source",
        .diagnostics = {},
        .isPreferred = false,
        .edit = std::nullopt,
        .command =
            Command{
                .title = "", .command = "torvy.checkEnable", .arguments = {}}},
       R"({"command":{"arguments":[],"command":"torvy.checkEnable","title":""},"diagnostics":[],"isPreferred":false,"kind":"source","title":"Enable"})"},
      {"edit, diagnostic and arguments",
       {.title = "Fix",
        .kind = "quickfix",
        .diagnostics = {diagnostic},
        .isPreferred = true,
        .edit = WorkspaceEdit{{{"file:///a", {edit}}}},
        .command = Command{.title = "c",
                           .command = "x",
                           .arguments = {json(1), json("a")}}},
       R"({"command":{"arguments":[1,"a"],"command":"x","title":"c"},"diagnostics":[)" +
           json(diagnostic).dump() +
           R"(],"edit":{"changes":{"file:///a":[{"newText":"y","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}}]}},"isPreferred":true,"kind":"quickfix","title":"Fix"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(std::vector<CodeAction>{c.action}).dump(),
              "[" + c.dump + "]");
  }
  // No actions must still give an array; a default-built json value would dump as null.
  EXPECT_EQ(ToJson(std::vector<CodeAction>{}).dump(), "[]");
}

// The edit further down the document comes first, so sorting by position would fail the test.
TEST(TextEditsToJsonTest, ArrayInOrder) {
  EXPECT_EQ(ToJson(std::vector<TextEdit>{}).dump(), "[]");
  EXPECT_EQ(
      ToJson(std::vector<TextEdit>{{{{1, 0}, {1, 0}}, "b"},
                                   {{{0, 0}, {0, 0}}, "a"}})
          .dump(),
      R"([{"newText":"b","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":1}}},{"newText":"a","range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}}}])");
}

// Findings get issue class 1; the formatting tests overwrite it with 4 and set the autoformat and
// whole-file flags themselves.
Diagnostic At(Range range, std::string source, std::string code,
              std::string message = "finding") {
  Diagnostic diagnostic;
  diagnostic.range = range;
  diagnostic.source = std::move(source);
  diagnostic.code = std::move(code);
  diagnostic.message = std::move(message);
  diagnostic.data.issueClass = 1;
  return diagnostic;
}

// One edit in one document. An autofix of several edits is built by hand where a test needs it.
Autofix Fix(std::string message, const std::string& uri, Range range,
            std::string text) {
  return Autofix{.message = std::move(message),
                 .changes = {{uri, {TextEdit{range, std::move(text)}}}}};
}

// Keeps the order of the actions, so comparing titles also checks their order.
std::vector<std::string> Titles(const std::vector<CodeAction>& actions) {
  std::vector<std::string> titles;
  for (const CodeAction& action : actions) titles.push_back(action.title);
  return titles;
}

// A state tracking "a.sh" with the hash comment format; the enable
// candidates of the path are set, so no lint context is needed.
class MakeCodeActionsTest : public ::testing::Test {
 protected:
  // state_ is built from dir_.path(), and members are initialized in the order of their
  // declaration, so dir_ has to stay declared ahead of state_.
  MakeCodeActionsTest()
      : dir_(base::AutoDeleteDir::Create("lsp-actions-")),
        state_(base::AbsolutePath(std::filesystem::canonical(dir_.path())),
               nullptr) {
    file_ =
        &state_.documents
             .try_emplace(kUri, kUri, "a.sh", &hash_,
                          std::string("#!/bin/sh\n  echo $x $y\necho\nls\n"))
             .first->second;
    state_.enable_candidates["a.sh"] = {};
  }

  // The request itself carries no findings; they come from the state. The callback reads
  // format_edit_ when it is called, so a test can change the answer between two requests. It also
  // checks that it is handed the tracked document itself, not a copy.
  std::vector<CodeAction> Actions(Range range) {
    return MakeCodeActions(state_,
                           {.uri = kUri, .range = range, .diagnostics = {}},
                           [this](FileState& file) {
                             ++format_calls_;
                             EXPECT_EQ(&file, file_);
                             return format_edit_;
                           });
  }

  static constexpr char kUri[] = "file:///r/a.sh";
  // The document is built with a pointer to this format, so it is declared before state_ and
  // destroyed after it.
  lint::CommentFormat hash_{"hash", "#", ""};
  base::AutoDeleteDir dir_;
  LanguageServerState state_;
  FileState* file_ = nullptr;
  // Empty means the formatter has nothing to change.
  std::optional<TextEdit> format_edit_;
  int format_calls_ = 0;
};

// Four findings and two enable candidates give ten actions: two autofixes, one ignore and one
// disable for shellcheck, two for formatting, two to enable linters, then configure and fix-all.
TEST_F(MakeCodeActionsTest, EveryKindInItsOrder) {
  Diagnostic quoted = At({{1, 7}, {1, 9}}, "shellcheck", "SC2086",
                         "Double quote to prevent globbing");
  // The second autofix has no message, so its title is expected to use the message of the finding.
  quoted.data.allAutofixes = {Fix("quote it", kUri, {{1, 7}, {1, 9}}, "\"$x\""),
                              Fix("", kUri, {{1, 2}, {1, 6}}, "printf")};
  // Same line, linter and code: its ignore action is dropped.
  const Diagnostic wider = At({{1, 0}, {1, 12}}, "shellcheck", "SC2086");
  // This finding contains the cursor too, yet the expected titles hold no ignore or disable action
  // for the source torvy.
  const Diagnostic own = At({{1, 0}, {2, 0}}, "torvy", "meta");
  Diagnostic unformatted = At({{3, 0}, {3, 2}}, "shfmt", "");
  unformatted.data.provideAutoformatFix = true;
  unformatted.data.wholeFile = true;
  unformatted.data.issueClass = 4;
  file_->diagnostics["shellcheck"]["a.sh"] = {quoted, wider};
  file_->diagnostics["torvy"]["a.sh"] = {own};
  file_->diagnostics["shfmt"]["a.sh"] = {unformatted};
  // Not in alphabetical order, so the titles show that the given order is kept. Both values of the
  // flag lead to an action.
  state_.enable_candidates["a.sh"] = {{"zeta", true}, {"alpha", false}};
  format_edit_ = TextEdit{{{0, 0}, {4, 0}}, "formatted\n"};

  const std::vector<CodeAction> actions = Actions({{1, 8}, {1, 8}});
  EXPECT_EQ(Titles(actions),
            (std::vector<std::string>{
                "Apply auto fix: quote it (Torvy)",
                "Apply auto fix: Double quote to prevent globbing (Torvy)",
                "Ignore 'shellcheck/SC2086' (Torvy)",
                "Disable 'shellcheck' for repo (Torvy)",
                "Format document with shfmt (Torvy)",
                "Ignore formatting for file (Torvy)",
                "Enable linter 'zeta' (Torvy)",
                "Enable linter 'alpha' (Torvy)",
                "Configure Torvy",
                "(Torvy) Fix all",
            }));
  EXPECT_EQ(format_calls_, 1);
  // The two autofixes and the formatting action are preferred; fix-all is not, although it carries
  // the same autofix edits.
  for (int i : {0, 1, 4}) EXPECT_TRUE(actions[i].isPreferred) << i;
  for (int i : {2, 3, 5, 6, 7, 8, 9}) EXPECT_FALSE(actions[i].isPreferred) << i;
  for (size_t i = 0; i + 1 < actions.size(); ++i) {
    EXPECT_EQ(actions[i].kind, "quickfix") << i;
  }
  EXPECT_EQ(actions[0].diagnostics, std::vector<Diagnostic>{quoted});
  EXPECT_EQ(actions[1].edit->changes, quoted.data.allAutofixes[1].changes);
  EXPECT_EQ(
      actions[2].edit->changes,
      (EditsByUri{{kUri,
                   {TextEdit{{{1, 0}, {1, 0}},
                             "  # torvy-ignore(shellcheck/SC2086)\n"}}}}));
  // One action serves the whole linter, and it lists the first finding only, not `wider`.
  EXPECT_EQ(actions[3].diagnostics, std::vector<Diagnostic>{quoted});
  EXPECT_EQ(actions[3].command->command, "torvy.checkDisable");
  EXPECT_EQ(actions[3].command->arguments,
            std::vector<json>{json("shellcheck")});
  EXPECT_EQ(actions[4].edit->changes, (EditsByUri{{kUri, {*format_edit_}}}));
  EXPECT_EQ(actions[5].edit->changes,
            (EditsByUri{{kUri,
                         {TextEdit{{{3, 0}, {3, 0}},
                                   "# torvy-ignore-all(shfmt)\n"}}}}));
  EXPECT_EQ(actions[6].command->command, "torvy.checkEnable");
  EXPECT_EQ(actions[6].command->arguments, std::vector<json>{json("zeta")});
  EXPECT_TRUE(actions[6].diagnostics.empty());
  EXPECT_EQ(actions[8].command->command, "torvy.openConfigFile");
  EXPECT_TRUE(actions[8].command->arguments.empty());
  const CodeAction& fix_all = actions[9];
  EXPECT_EQ(fix_all.kind, "source.fixAll");
  // `wider` and `own` have no autofix, so they are not listed. The formatting edit stays out as
  // well; it spans the whole text and would overlap both autofixes.
  EXPECT_EQ(fix_all.diagnostics, std::vector<Diagnostic>{quoted});
  ASSERT_TRUE(fix_all.edit.has_value());
  // The edits keep the order of the autofixes, character 7 before character 2. In the protocol,
  // edits of one document all refer to the text before the change, so disjoint ones need no
  // sorting.
  EXPECT_EQ(fix_all.edit->changes,
            (EditsByUri{{kUri,
                         {TextEdit{{{1, 7}, {1, 9}}, "\"$x\""},
                          TextEdit{{{1, 2}, {1, 6}}, "printf"}}}}));

  // The formatting answer is asked again on every request.
  std::ignore = Actions({{1, 8}, {1, 8}});
  EXPECT_EQ(format_calls_, 2);
}

// A finding counts as in range when one of the two ranges contains the other, ends included. A
// request from 2:6 to 3:0 starts inside the finding at 2:4 to 2:8 but ends past it, so neither
// contains the other and the finding is left out.
TEST_F(MakeCodeActionsTest, DiagnosticsInRange) {
  const Range diagnostic{{2, 4}, {2, 8}};
  struct Case {
    std::string name;
    Range requested;
    bool in_range;
  } cases[] = {
      {"equal", {{2, 4}, {2, 8}}, true},
      {"cursor inside", {{2, 6}, {2, 6}}, true},
      {"cursor on the start", {{2, 4}, {2, 4}}, true},
      {"cursor on the end", {{2, 8}, {2, 8}}, true},
      {"lies inside the request", {{1, 0}, {3, 0}}, true},
      {"contains the request", {{2, 5}, {2, 7}}, true},
      {"partly overlapping", {{2, 6}, {3, 0}}, false},
      {"before", {{2, 0}, {2, 3}}, false},
      {"cursor after", {{2, 9}, {2, 9}}, false},
  };
  file_->diagnostics["shellcheck"]["a.sh"] = {
      At(diagnostic, "shellcheck", "c")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDiagnosticsInRange(*file_, c.requested).size(),
              c.in_range ? 1u : 0u);
  }
}

// The request from 1:4 to 2:0 cuts through the finding at 1:2 to 1:6. The finding then yields no
// action of its own and is missing from fix-all too, which is still listed but has nothing to
// apply. Callers therefore can't take the presence of fix-all as a sign that it has an edit.
TEST_F(MakeCodeActionsTest, PartialOverlapOffersOnlyFixAllWithoutIt) {
  Diagnostic fixable = At({{1, 2}, {1, 6}}, "shellcheck", "SC1");
  fixable.data.allAutofixes = {Fix("f", kUri, {{1, 2}, {1, 6}}, "x")};
  file_->diagnostics["shellcheck"]["a.sh"] = {fixable};

  const std::vector<CodeAction> overlapping = Actions({{1, 4}, {2, 0}});
  EXPECT_EQ(Titles(overlapping), std::vector<std::string>{"(Torvy) Fix all"});
  EXPECT_TRUE(overlapping[0].diagnostics.empty());
  EXPECT_FALSE(overlapping[0].edit.has_value());
  EXPECT_FALSE(overlapping[0].command.has_value());

  // A cursor elsewhere: fix-all gathers every autofix of the document.
  const std::vector<CodeAction> elsewhere = Actions({{3, 0}, {3, 0}});
  ASSERT_EQ(Titles(elsewhere), std::vector<std::string>{"(Torvy) Fix all"});
  EXPECT_EQ(elsewhere[0].diagnostics, std::vector<Diagnostic>{fixable});
  EXPECT_EQ(elsewhere[0].edit->changes, fixable.data.allAutofixes[0].changes);
}

TEST_F(MakeCodeActionsTest, IgnoreAndDisableActionsAreDeduplicated) {
  file_->diagnostics["shellcheck"]["a.sh"] = {
      At({{1, 2}, {1, 9}}, "shellcheck", "SC1"),
      At({{1, 3}, {1, 9}}, "shellcheck", "SC1"),
      At({{1, 4}, {1, 9}}, "shellcheck", "SC2"),
      At({{1, 0}, {2, 2}}, "shellcheck", "SC1"),
      // Another line: its own directive.
      At({{0, 0}, {2, 2}}, "shellcheck", "SC1"),
  };
  EXPECT_EQ(Titles(Actions({{1, 5}, {1, 5}})),
            (std::vector<std::string>{
                "Ignore 'shellcheck/SC1' (Torvy)",
                "Ignore 'shellcheck/SC2' (Torvy)",
                "Ignore 'shellcheck/SC1' (Torvy)",
                "Disable 'shellcheck' for repo (Torvy)",
                "Configure Torvy",
                "(Torvy) Fix all",
            }));
}

// Two formatters report the same document, and the cursor is away from both findings. Each gets
// its own format action and its own ignore action; the two ignore titles are equal because they
// don't name the linter.
TEST_F(MakeCodeActionsTest, FormattingFindingsOutsideTheRange) {
  Diagnostic one = At({{0, 0}, {0, 1}}, "shfmt", "");
  one.data.provideAutoformatFix = true;
  one.data.issueClass = 4;
  one.data.wholeFile = true;
  Diagnostic two = one;
  two.source = "prettier";
  file_->diagnostics["shfmt"]["a.sh"] = {one};
  file_->diagnostics["prettier"]["a.sh"] = {two};
  format_edit_ = TextEdit{{{0, 0}, {4, 0}}, "x\n"};
  std::vector<std::string> titles = Titles(Actions({{2, 1}, {2, 1}}));
  // Sorted so that the test does not depend on which linter's findings are visited first.
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "(Torvy) Fix all",
                        "Format document with prettier (Torvy)",
                        "Format document with shfmt (Torvy)",
                        "Ignore formatting for file (Torvy)",
                        "Ignore formatting for file (Torvy)",
                    }));
  // Already formatted: only the ignore actions stay.
  format_edit_.reset();
  // No sorting needed here: the two ignore titles are the same in either order.
  EXPECT_EQ(Titles(Actions({{2, 1}, {2, 1}})),
            (std::vector<std::string>{"Ignore formatting for file (Torvy)",
                                      "Ignore formatting for file (Torvy)",
                                      "(Torvy) Fix all"}));
}

// Conflicts are settled per autofix, not per finding. "A" takes 1:2 to 1:6, so "B" at 1:4 to 1:9
// is dropped, but "C" from the same finding is taken. The second finding is therefore still
// listed.
TEST_F(MakeCodeActionsTest, FixAllLeavesOutOverlappingEdits) {
  Diagnostic first = At({{1, 2}, {1, 6}}, "shellcheck", "SC1");
  first.data.allAutofixes = {Fix("a", kUri, {{1, 2}, {1, 6}}, "A")};
  Diagnostic second = At({{1, 4}, {1, 9}}, "shellcheck", "SC2");
  // "C" inserts at 1:9, where "B" ends. Since "B" is not taken, only "A" has to be clear of it.
  second.data.allAutofixes = {Fix("b", kUri, {{1, 4}, {1, 9}}, "B"),
                              Fix("c", kUri, {{1, 9}, {1, 9}}, "C")};
  file_->diagnostics["shellcheck"]["a.sh"] = {first, second};
  const std::vector<CodeAction> actions = Actions({{0, 0}, {0, 0}});
  const CodeAction& fix_all = actions.back();
  EXPECT_EQ(fix_all.diagnostics, (std::vector<Diagnostic>{first, second}));
  EXPECT_EQ(fix_all.edit->changes,
            (EditsByUri{{kUri,
                         {TextEdit{{{1, 2}, {1, 6}}, "A"},
                          TextEdit{{{1, 9}, {1, 9}}, "C"}}}}));
}

// A fix is taken whole or not at all; fixes are taken in the order of their
// diagnostics.
TEST_F(MakeCodeActionsTest, FixAllTakesWholeFixesThatDoNotConflict) {
  using Edits = std::vector<TextEdit>;
  const TextEdit quote_open{{{1, 3}, {1, 3}}, "\""};
  const TextEdit quote_close{{{1, 5}, {1, 5}}, "\""};
  // Inserts at the same point as quote_close, so the two conflict when they come from different
  // fixes.
  const TextEdit or_exit{{{1, 5}, {1, 5}}, " || exit"};
  // Replaces characters 4 to 5; the cases below insert at its start and at its end.
  const TextEdit backtick{{{1, 4}, {1, 5}}, ")"};
  const TextEdit after_backtick{{{1, 5}, {1, 5}}, "!"};
  const TextEdit elsewhere{{{2, 0}, {2, 0}}, "# "};
  struct Case {
    std::string name;
    std::vector<Edits> fixes;  // one diagnostic each
    Edits gathered;
    // Indexes into `fixes` of the findings that fix-all is expected to list.
    std::vector<size_t> listed;
  };
  // Edits are only checked against fixes already taken, not against their own. At a replacement of
  // 1:4 to 1:5, another fix's insertion at 1:4 conflicts and one at 1:5 does not. In the case of
  // the dropped earlier edits, `elsewhere` is free of conflicts but goes with quote_close, since
  // half a fix could leave, say, an unmatched quote.
  const std::vector<Case> cases = {
      {"insertions of one fix at one point both stay",
       {{quote_open, or_exit, quote_close}},
       {quote_open, or_exit, quote_close},
       {0}},
      {"another fix inserting where one inserts is left out whole",
       {{or_exit}, {quote_open, quote_close}},
       {or_exit},
       {0}},
      {"the other order keeps the other fix",
       {{quote_open, quote_close}, {or_exit}},
       {quote_open, quote_close},
       {0}},
      {"an insertion where another fix's replacement starts",
       {{backtick}, {{{{1, 4}, {1, 4}}, "x"}}},
       {backtick},
       {0}},
      {"an insertion where a replacement ends is apart from it",
       {{backtick}, {after_backtick}},
       {backtick, after_backtick},
       {0, 1}},
      {"a later conflicting edit drops the earlier edits of its fix too",
       {{or_exit}, {elsewhere, quote_close}},
       {or_exit},
       {0}},
      {"fixes apart are all taken",
       {{quote_open}, {elsewhere}, {backtick}},
       {quote_open, elsewhere, backtick},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Diagnostic> diagnostics;
    for (size_t i = 0; i < c.fixes.size(); ++i) {
      // The codes SC0, SC1 and so on keep the findings distinct, so the comparison of `listed` can
      // tell which ones were taken.
      Diagnostic diagnostic =
          At({{1, 0}, {1, 6}}, "shellcheck", "SC" + std::to_string(i));
      diagnostic.data.allAutofixes = {
          Autofix{.message = "", .changes = {{kUri, c.fixes[i]}}}};
      diagnostics.push_back(std::move(diagnostic));
    }
    // Replaces the findings of the previous case, so the cases don't add up.
    file_->diagnostics["shellcheck"]["a.sh"] = diagnostics;
    // Copied rather than bound by reference, because the vector returned by Actions() is gone
    // after this statement.
    const CodeAction fix_all = Actions({{0, 0}, {0, 0}}).back();
    ASSERT_TRUE(fix_all.edit.has_value());
    EXPECT_EQ(fix_all.edit->changes, (EditsByUri{{kUri, c.gathered}}));
    std::vector<Diagnostic> listed;
    for (size_t i : c.listed) listed.push_back(diagnostics[i]);
    EXPECT_EQ(fix_all.diagnostics, listed);
  }
}

// An unknown document is an ordinary empty answer, while a failure to work out the enable
// candidates reaches the caller as an exception.
TEST_F(MakeCodeActionsTest, UnknownDocumentAndFailedCandidates) {
  EXPECT_TRUE(MakeCodeActions(
                  state_,
                  {.uri = "file:///r/other.sh", .range = {}, .diagnostics = {}},
                  [](FileState&) { return std::nullopt; })
                  .empty());
  // No lint context can be built for a path without candidates yet.
  state_.enable_candidates.clear();
  EXPECT_ANY_THROW(Actions({}));
  // The exception must not leave the state locked, or later requests would block on it.
  EXPECT_TRUE(state_.mutex.try_lock());
  // Gives back the lock just taken, since a mutex must not be destroyed while it is held.
  state_.mutex.unlock();
}

}  // namespace
}  // namespace torvy::cli::lsp
