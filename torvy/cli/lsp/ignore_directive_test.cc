/*
 * Checks the exact comment text, the insertion point and the code action produced for a
 * diagnostic, and the inputs for which nothing is produced. MakeDiagnostic() supplies the
 * position, source and code, while the tests set the whole-file flag and issue class themselves.
 * Expected comments are spelled out in full, so a change in blanks, delimiters or directive
 * wording shows up as a failure.
 */
#include "torvy/cli/lsp/ignore_directive.h"

#include <gtest/gtest.h>

#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

// Starts at column 3 on purpose: the edits are expected at column 0, so a column carried over from
// the diagnostic would be noticed.
Diagnostic MakeDiagnostic(uint64_t line, std::string source, std::string code) {
  Diagnostic diagnostic;
  diagnostic.range = {{line, 3}, {line, 5}};
  diagnostic.source = std::move(source);
  diagnostic.code = std::move(code);
  return diagnostic;
}

// Covers comment formats with and without a trailing delimiter, then the directive's four shapes
// (with or without a code, for a line or a whole file), then the edges of indentation. A text
// ending in a newline has one more, empty line, and a line holding only blanks is copied as
// indentation in full.
TEST(IgnoreIssueEditTest, CommentSyntaxesIndentationAndScopes) {
  const lint::CommentFormat hash{"hash", "#", ""};
  const lint::CommentFormat slashes{"slashes-only", "//", ""};
  const lint::CommentFormat dashes{"dashes", "--", ""};
  const lint::CommentFormat c_block{"c-block", "/*", "*/"};
  const lint::CommentFormat html{"html", "<!--", "-->"};
  struct Case {
    std::string name;
    const lint::CommentFormat* format;
    std::string text;
    uint64_t line;
    std::string code;
    bool whole_file;
    std::string expected;
  } cases[] = {
      {"hash on the first line", &hash, "echo $x\n", 0, "SC2086", false,
       "# torvy-ignore(shellcheck/SC2086)\n"},
      {"slashes keep four spaces", &slashes, "a\n    b();\n", 1, "no-console",
       false, "    // torvy-ignore(shellcheck/no-console)\n"},
      {"dashes keep tabs", &dashes, "x\n\t\tselect 1\n", 1, "L1", false,
       "\t\t-- torvy-ignore(shellcheck/L1)\n"},
      {"block comment", &c_block, "  int x;\n", 0, "c1", false,
       "  /* torvy-ignore(shellcheck/c1) */\n"},
      {"markup comment", &html, "<p>\n", 0, "MD1", false,
       "<!-- torvy-ignore(shellcheck/MD1) -->\n"},
      {"empty code", &hash, "x\n", 0, "", false,
       "# torvy-ignore(shellcheck)\n"},
      {"whole file", &hash, "x\n", 0, "", true,
       "# torvy-ignore-all(shellcheck)\n"},
      {"whole file with code", &hash, "x\ny\n", 1, "fmt", true,
       "# torvy-ignore-all(shellcheck/fmt)\n"},
      {"last line without newline", &hash, "a\n  b", 1, "c", false,
       "  # torvy-ignore(shellcheck/c)\n"},
      {"empty line after the last newline", &hash, "a\n", 1, "c", false,
       "# torvy-ignore(shellcheck/c)\n"},
      {"line of blanks only", &hash, "a\n \t \nb", 1, "c", false,
       " \t # torvy-ignore(shellcheck/c)\n"},
      {"carriage return ends the indentation", &hash, "a\r\n\r\n", 1, "c",
       false, "# torvy-ignore(shellcheck/c)\n"},
      {"vertical tab and form feed", &hash, "\v\fx", 0, "c", false,
       "\v\f# torvy-ignore(shellcheck/c)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostic diagnostic = MakeDiagnostic(c.line, "shellcheck", c.code);
    diagnostic.data.wholeFile = c.whole_file;
    const std::optional<TextEdit> edit =
        MakeIgnoreIssueEdit(c.format, c.text, diagnostic);
    // The edit is dereferenced right after, so a missing one must stop the test here.
    ASSERT_TRUE(edit.has_value());
    // An empty range on the diagnosed line itself, which places the comment above it.
    EXPECT_EQ(edit->range, (Range{{c.line, 0}, {c.line, 0}}));
    EXPECT_EQ(edit->newText, c.expected);
  }
}

// Tells the two reasons for no edit apart by the log: a missing format is silent, a missing line
// is reported.
TEST(IgnoreIssueEditTest, NoEditWithoutFormatOrLine) {
  const lint::CommentFormat hash{"hash", "#", ""};
  testing::LogCapture log;
  EXPECT_FALSE(
      MakeIgnoreIssueEdit(nullptr, "a\n", MakeDiagnostic(0, "s", "c")));
  // The format is checked before the line is looked up, so nothing has been logged yet.
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(MakeIgnoreIssueEdit(&hash, "a\n", MakeDiagnostic(2, "s", "c")));
  EXPECT_NE(log.text().find("Attempting to resolve line number 2 in buffer"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(GetIndentAtLine("", 1).has_value());
  EXPECT_EQ(GetIndentAtLine("", 0), "");
}

// The title names linter and code, or the linter alone when the code is empty. Issue class 4
// switches to the formatting title, and its case also sets the whole-file flag, which is what
// yields the "ignore-all" comment.
TEST(IgnoreCodeActionTest, TitlesAndEdit) {
  const lint::CommentFormat hash{"hash", "#", ""};
  struct Case {
    std::string name;
    std::string source;
    std::string code;
    int32_t issue_class;
    bool whole_file;
    std::string title;
    std::string comment;
  } cases[] = {
      {"with code", "shellcheck", "SC2086", 1, false,
       "Ignore 'shellcheck/SC2086' (Torvy)",
       "# torvy-ignore(shellcheck/SC2086)\n"},
      {"without code", "shellcheck", "", 1, false,
       "Ignore 'shellcheck' (Torvy)", "# torvy-ignore(shellcheck)\n"},
      {"unformatted file", "shfmt", "", 4, true,
       "Ignore formatting for file (Torvy)", "# torvy-ignore-all(shfmt)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostic diagnostic = MakeDiagnostic(0, c.source, c.code);
    diagnostic.data.issueClass = c.issue_class;
    diagnostic.data.wholeFile = c.whole_file;
    const std::optional<CodeAction> action =
        MakeIgnoreCodeActions(&hash, "echo\n", diagnostic, "file:///r/a.sh");
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->title, c.title);
    EXPECT_EQ(action->kind, "quickfix");
    EXPECT_FALSE(action->isPreferred);
    EXPECT_FALSE(action->command.has_value());
    ASSERT_EQ(action->diagnostics.size(), 1u);
    // The action carries the complete diagnostic it answers, not just its code or range.
    EXPECT_EQ(action->diagnostics[0], diagnostic);
    ASSERT_TRUE(action->edit.has_value());
    const EditsByUri expected{
        {"file:///r/a.sh", {TextEdit{{{0, 0}, {0, 0}}, c.comment}}}};
    EXPECT_EQ(action->edit->changes, expected);
  }
}

TEST(IgnoreCodeActionTest, OwnFindingsAndMissingEditsOfferNothing) {
  const lint::CommentFormat hash{"hash", "#", ""};
  EXPECT_FALSE(MakeIgnoreCodeActions(
      &hash, "x\n", MakeDiagnostic(0, "torvy", "c"), "file:///a"));
  EXPECT_FALSE(MakeIgnoreCodeActions(nullptr, "x\n",
                                     MakeDiagnostic(0, "s", "c"), "file:///a"));
  EXPECT_FALSE(MakeIgnoreCodeActions(&hash, "x", MakeDiagnostic(4, "s", "c"),
                                     "file:///a"));
}

}  // namespace
}  // namespace torvy::cli::lsp
