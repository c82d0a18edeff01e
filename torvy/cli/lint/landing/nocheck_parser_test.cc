/*
 * Checks the parser on short source texts by turning each parsed record into three lists of
 * strings (entries, covered keys, meta issues) and comparing them with a table of expected lists.
 * The functions that build the strings also assert what the strings leave out, so a table row
 * tests more than it spells out. The remaining tests take what the table cannot show: lookups by
 * key and by entry, the pointers inside copied records, the removal of meta issues and the text of
 * labels.
 */
#include "torvy/cli/lint/landing/nocheck_parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "torvy/cli/lint/definition/lint_settings.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The formats of the bundled configuration's common comment styles.
const CommentFormat kHashComments{"hash", "#", ""};
const CommentFormat kSlashes{"slashes", "//", ""};
const CommentFormat kDashes{"dashes", "--", ""};
const CommentFormat kCBlock{"c-block", "/*", "*/"};
const CommentFormat kXml{"xml", "<!--", "-->"};
// With an empty leader the keyword needs no comment sign before it, so `torvy-ignore(a)` at column
// 1 becomes a directive. One row expects that very text to be ignored, which is why MakeContext
// adds this format only on request.
const CommentFormat kBare{"bare", "", ""};

// The context points at the file-scope formats above, so it can be returned and copied freely.
// `foo` is known but disabled, while a name such as `zz` is not listed at all; the two earn
// different meta issues. `torvy` is not listed either, yet a directive may name it.
NoCheckContext MakeContext(bool bare = false) {
  NoCheckContext context;
  context.linters = {
      {"a", true}, {"b", true}, {"c", true}, {"eslint", true}, {"foo", false}};
  for (const CommentFormat* format :
       {&kHashComments, &kSlashes, &kDashes, &kCBlock, &kXml}) {
    context.comment_formats[format->name] = format;
  }
  if (bare) context.comment_formats[kBare.name] = &kBare;
  return context;
}

// Gives the token as a directive's argument list spells it: `a` for a whole linter, `a/b` for a
// single issue.
std::string Token(const NoCheckEntry& e) {
  return e.issue.empty() ? e.linter : e.linter + "/" + e.issue;
}

// "P a/b 2-4 @1:3": scope letter, token, reach, directive position.
std::vector<std::string> Entries(const FileNoCheck& file) {
  std::vector<std::string> out;
  for (const auto& [e, usage] : file.nochecks()) {
    std::string reach;
    switch (e.scope) {
      case NoCheckScope::kFile:
        reach = "F";
        break;
      case NoCheckScope::kBlock:
        reach = fmt::format("B {}-{}", e.begin_line, e.end_line);
        break;
      case NoCheckScope::kPrecedingLine:
        reach = fmt::format("P {}-{}", e.begin_line, e.end_line);
        break;
      case NoCheckScope::kEndOfLine:
        reach = fmt::format("E {}", e.line);
        break;
    }
    out.push_back(fmt::format("{} {} @{}:{}", reach, Token(e), e.directive_line,
                              e.directive_column));
    // Scope-specific fields that the reach above does not show stay zero.
    if (e.scope != NoCheckScope::kEndOfLine) {
      EXPECT_EQ(e.line, 0u);
    }
    if (e.scope == NoCheckScope::kFile || e.scope == NoCheckScope::kEndOfLine) {
      EXPECT_EQ(e.begin_line, 0u);
      EXPECT_EQ(e.end_line, 0u);
    }
    // Usage belongs to the later step that applies entries to findings, so a freshly parsed record
    // must not show any.
    EXPECT_FALSE(usage.used);
  }
  // The entries come from a hash map in no fixed order, so the strings are sorted to make them
  // comparable. Expected lists must follow the same byte order, in which the scope letters run B,
  // E, F, P and numbers compare as characters: `P 10-11` would come before `P 2-3`.
  std::sort(out.begin(), out.end());
  return out;
}

// "3 a/b<2": covered line, linter/issue, line of the governing directive.
std::vector<std::string> Keys(const FileNoCheck& file) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : file.nocheck_keys()) {
    // A key adds only the line to what its entry says, so linter and issue must be the same in
    // both.
    EXPECT_EQ(key.linter, entry->linter);
    EXPECT_EQ(key.issue, entry->issue);
    const std::string token = key.issue.empty()
                                  ? std::string(key.linter)
                                  : fmt::format("{}/{}", key.linter, key.issue);
    // The map holds one key per line and token even when several entries cover it, so the number
    // after `<` tells which of them won.
    out.push_back(
        fmt::format("{} {}<{}", key.line, token, entry->directive_line));
  }
  // This is byte order again, with `/` before `<`: for the same line, `3 a/b<2` is listed ahead of
  // `3 a<1`.
  std::sort(out.begin(), out.end());
  return out;
}

// "2:8 code: message", by line, each line in the order raised.
std::vector<std::string> Issues(const FileNoCheck& file) {
  // The ordered map sorts the lines by number. The strings are not sorted afterwards, because the
  // order within a line is itself under test: an unmatched begin, for example, must follow the
  // whitespace note raised for the same directive.
  std::map<uint64_t, std::vector<Diagnostic>> by_line(
      file.issues_by_line().begin(), file.issues_by_line().end());
  std::vector<std::string> out;
  for (const auto& [line, issues] : by_line) {
    for (const Diagnostic& issue : issues) {
      // The map key must equal the line inside the finding, or a removal by line would miss it.
      // The checks below hold for every meta issue: it names the parsed file and carries no
      // autofix, affected range, trigger path, security mark or link.
      EXPECT_EQ(issue.line, line);
      EXPECT_EQ(issue.file_path.path.string(), file.path());
      EXPECT_FALSE(issue.file_path.outside_repository);
      EXPECT_TRUE(issue.autofix_options.empty());
      EXPECT_TRUE(issue.affected_ranges.empty());
      EXPECT_FALSE(issue.trigger_path.has_value());
      EXPECT_FALSE(issue.is_security);
      EXPECT_TRUE(issue.issue_url.empty());
      const std::string& code = issue.diagnostic_name;
      // These two codes concern only how a directive is written, so they are notes; the other
      // codes are expected at medium level.
      const bool note = code == "ignore-extra-whitespace" ||
                        code == "ignore-style-inconsistent";
      EXPECT_EQ(issue.level, note ? Level::kNote : Level::kMedium) << code;
      out.push_back(fmt::format("{}:{} {}: {}", issue.line, issue.column, code,
                                issue.message));
    }
  }
  return out;
}

// Holds code and message without the position, which each row puts in front, as in `2:8 `. The
// position is that of the end-of-line directive, not of the run above it.
constexpr const char* kStyle =
    "ignore-style-inconsistent: Found torvy-ignore directives on preceding "
    "line(s) and at end of the line; try moving all the torvy-ignore "
    "directives to the preceding line(s)";

// One row of the table. The three lists are what Entries, Keys and Issues return, in their order,
// and are compared whole, so a surplus, missing or misplaced string fails the row.
struct NocheckCase {
  std::string name;
  std::string text;
  std::vector<std::string> entries;
  std::vector<std::string> keys;
  std::vector<std::string> issues;
  bool bare = false;  // add a format with an empty leader
};

TEST(FileNoCheckTest, ParsesDirectives) {
  const NocheckCase cases[] = {
      {"empty text", "", {}, {}, {}},
      {"text without directives", "int x;\n// plain\n", {}, {}, {}},
      {"whitespace before the parenthesis still counts",
       "#torvy-ignore (a/b)\nx\n",
       {"P 2-3 a/b @1:2"},
       {"2 a/b<1"},
       {"1:2 ignore-extra-whitespace: Prefer `torvy-ignore(...)` to "
        "`torvy-ignore (...)`"}},
      {"empty argument list",
       "// torvy-ignore()\nx\n",
       {},
       {},
       {"1:4 ignore-is-empty: torvy-ignore() is invalid; try "
        "torvy-ignore(linter/issue)"}},
      {"malformed token voids the whole list",
       "// torvy-ignore(a/b,a b/c)\nx\n",
       {},
       {},
       {"1:4 ignore-is-malformed: Could not parse 'a b/c' in torvy-ignore; it "
        "should look like 'linter/issue[,linter/issue]"}},
      {"tokens are not trimmed",
       "# torvy-ignore(a/b, c/d)\nx\n",
       {},
       {},
       {"1:3 ignore-is-malformed: Could not parse ' c/d' in torvy-ignore; it "
        "should look like 'linter/issue[,linter/issue]"}},
      {"empty token",
       "# torvy-ignore(a,)\nx\n",
       {},
       {},
       {"1:3 ignore-is-malformed: Could not parse '' in torvy-ignore; it "
        "should look like 'linter/issue[,linter/issue]"}},
      {"disabled linter names the whole token",
       "# torvy-ignore(foo/x)\nx\n",
       {},
       {},
       {"1:3 ignore-disabled-linter: 'foo/x' is a disabled linter"}},
      {"unknown linter voids its token only",
       "# torvy-ignore(a/b,zz/c)\nx\n",
       {"P 2-3 a/b @1:3"},
       {"2 a/b<1"},
       {"1:3 ignore-unknown-linter: 'zz/c' is not a configured linter"}},
      {"keyword ignores case, arguments do not",
       "// Torvy-Ignore(eslint/no-console)\nconsole.log()\n",
       {"P 2-3 eslint/no-console @1:4"},
       {"2 eslint/no-console<1"},
       {}},
      {"every keyword in any case",
       "# TORVY-IGNORE-ALL(a)\n# Torvy-Ignore-Begin(b)\nx\n# "
       "tOrVy-IgNoRe-EnD(b)\n",
       {"B 2-4 b @2:3", "F a @1:3"},
       {"0 a<1", "1 a<1", "2 a<1", "2 b<2", "3 a<1", "3 b<2", "4 a<1"},
       {}},
      {"whole linter and the torvy linter",
       "# torvy-ignore(eslint)\n# torvy-ignore(torvy/ignore-does-nothing)\nx\n",
       {"P 2-4 eslint @1:3", "P 3-4 torvy/ignore-does-nothing @2:3"},
       {"2 eslint<1", "3 eslint<1", "3 torvy/ignore-does-nothing<2"},
       {}},
      {"file and block forms only on lines of their own",
       "# torvy-ignore(a)\nx = 1  # torvy-ignore-all(a/b)\ny\n",
       {"P 2-3 a @1:3"},
       {"2 a<1"},
       {}},
      {"free text needs a colon",
       "# torvy-ignore(a/b) because\n# torvy-ignore(b/c): because\nx\n",
       {"P 3-4 b/c @2:3"},
       {"3 b/c<2"},
       {}},
      {"arguments run to the last parenthesis",
       "# torvy-ignore(a/b): see f(x)\ny\n",
       {"P 2-3 a/b): see f(x @1:3"},
       {"2 a/b): see f(x<1"},
       {}},
      {"last of two end-of-line directives counts",
       "x()  // torvy-ignore(a)  // torvy-ignore(b)\n",
       {"E 1 b @1:29"},
       {"1 b<1"},
       {}},
      {"comment syntaxes",
       "/* torvy-ignore(a) */\nx\n<!-- torvy-ignore(b) -->\ny\n"
       "-- torvy-ignore(c)\nz\nw; /* torvy-ignore(a) */\n",
       {"E 7 a @7:7", "P 2-3 a @1:4", "P 4-5 b @3:6", "P 6-7 c @5:4"},
       {"2 a<1", "4 b<3", "6 c<5", "7 a<7"},
       {}},
      {"no leader, no directive", "torvy-ignore(a)\nx\n", {}, {}, {}},
      {"empty leader",
       "torvy-ignore(a)\nx\n",
       {"P 2-3 a @1:1"},
       {"2 a<1"},
       {},
       true},
      {"stacked runs cover through the first plain line",
       "# torvy-ignore(a/b)\n# torvy-ignore(c)\ncode\nmore\n",
       {"P 2-4 a/b @1:3", "P 3-4 c @2:3"},
       {"2 a/b<1", "3 a/b<1", "3 c<2"},
       {}},
      {"blank line ends a run",
       "# torvy-ignore(a)\n\nx\n",
       {"P 2-3 a @1:3"},
       {"2 a<1"},
       {}},
      {"crlf line ends",
       "# torvy-ignore(a)\r\nx\r\n",
       {"P 2-3 a @1:3"},
       {"2 a<1"},
       {}},
      {"end-of-line directive extends a run",
       "# torvy-ignore(a)\nx()  # torvy-ignore(b)\ny\n",
       {"E 2 b @2:8", "P 2-4 a @1:3"},
       {"2 a<1", "2 b<2", "3 a<1"},
       {fmt::format("2:8 {}", kStyle)}},
      {"run reaching the end covers the last line",
       "# torvy-ignore(a)\nx()  # torvy-ignore(b)",
       {"E 2 b @2:8", "P 2-3 a @1:3"},
       {"2 a<1", "2 b<2"},
       {fmt::format("2:8 {}", kStyle)}},
      {"directive on the last line covers nothing",
       "x\n# torvy-ignore(a)\n",
       {"P 3-3 a @2:3"},
       {},
       {}},
      {"block",
       "x\nx\n# torvy-ignore-begin(a/b)\nx\nx\nx\n# torvy-ignore-end(a/b)\nx\n",
       {"B 3-7 a/b @3:3"},
       {"3 a/b<3", "4 a/b<3", "5 a/b<3", "6 a/b<3"},
       {}},
      {"repeated begin keeps the first",
       "x\nx\n# torvy-ignore-begin(a/b)\nx\n# "
       "torvy-ignore-begin(a/b)\nx\nx\nx\n"
       "# torvy-ignore-end(a/b)\n",
       {"B 3-9 a/b @3:3"},
       {"3 a/b<3", "4 a/b<3", "5 a/b<3", "6 a/b<3", "7 a/b<3", "8 a/b<3"},
       {"5:3 ignore-begin-repeated: torvy-ignore-begin(a/b) duplicated on line "
        "5"}},
      {"nested and overlapping blocks",
       "# torvy-ignore-begin(a)\n# torvy-ignore-begin(b)\nx\n"
       "# torvy-ignore-end(a)\nx\n# torvy-ignore-end(b)\n",
       {"B 1-4 a @1:3", "B 2-6 b @2:3"},
       {"1 a<1", "2 a<1", "2 b<2", "3 a<1", "3 b<2", "4 b<2", "5 b<2"},
       {}},
      {"block arguments are checked at the end, reported at the begin",
       "# torvy-ignore-begin(zz,a)\nx\n# torvy-ignore-end(zz,a)\n",
       {"B 1-3 a @1:3"},
       {"1 a<1", "2 a<1"},
       {"1:3 ignore-unknown-linter: 'zz' is not a configured linter"}},
      {"empty block",
       "# torvy-ignore-begin()\n# torvy-ignore-end()\n",
       {},
       {},
       {"1:3 ignore-is-empty: torvy-ignore() is invalid; try "
        "torvy-ignore(linter/issue)"}},
      {"unmatched end and begin, begin reported last on its line",
       "# torvy-ignore-begin (b)\n# torvy-ignore-end(a)\n# "
       "torvy-ignore(zz)\nx\n",
       {},
       {},
       {"1:3 ignore-extra-whitespace: Prefer `torvy-ignore(...)` to "
        "`torvy-ignore (...)`",
        "1:3 ignore-begin-unmatched: torvy-ignore-begin(b) is not matched by a "
        "torvy-ignore-end(b)",
        "2:3 ignore-end-unmatched: torvy-ignore-end(a) is not matched by a "
        "torvy-ignore-begin(a)",
        "3:3 ignore-unknown-linter: 'zz' is not a configured linter"}},
      {"begin and end must match byte for byte",
       "# torvy-ignore-begin(a)\n# torvy-ignore-end(A)\n",
       {},
       {},
       {"1:3 ignore-begin-unmatched: torvy-ignore-begin(a) is not matched by a "
        "torvy-ignore-end(a)",
        "2:3 ignore-end-unmatched: torvy-ignore-end(A) is not matched by a "
        "torvy-ignore-begin(A)"}},
      {"line directive inside a block is redundant",
       "x\n# torvy-ignore-begin(a/b)\nx\n# torvy-ignore(a/b)\nx\nx\nx\n"
       "# torvy-ignore-end(a/b)\n",
       {"B 2-8 a/b @2:3", "P 5-6 a/b @4:3"},
       {"2 a/b<2", "3 a/b<2", "4 a/b<2", "5 a/b<2", "6 a/b<2", "7 a/b<2"},
       {"4:3 ignore-is-redundant: torvy-ignore(a/b) is redundant with line 2"}},
      {"whole-file directive makes others redundant",
       "# torvy-ignore-all(a)\nx\nx()  # torvy-ignore(a)\n",
       {"E 3 a @3:8", "F a @1:3"},
       {"0 a<1", "1 a<1", "2 a<1", "3 a<1"},
       {"3:8 ignore-is-redundant: torvy-ignore(a) is redundant with line 1"}},
      {"the higher of two stacked directives governs",
       "# torvy-ignore(a/b)\n# torvy-ignore(a/b)\nx\n",
       {"P 2-4 a/b @1:3", "P 3-4 a/b @2:3"},
       {"2 a/b<1", "3 a/b<1"},
       {"2:3 ignore-is-redundant: torvy-ignore(a/b) is redundant with line 1"}},
      {"preceding line governs end of line",
       "# torvy-ignore(a/b)\nx()  # torvy-ignore(a/b)\ny\n",
       {"E 2 a/b @2:8", "P 2-4 a/b @1:3"},
       {"2 a/b<1", "3 a/b<1"},
       {fmt::format("2:8 {}", kStyle),
        "2:8 ignore-is-redundant: torvy-ignore(a/b) is redundant with line 1"}},
      {"shadowed by two governing entries",
       "# torvy-ignore-begin(a)\n# torvy-ignore-begin(a,a)\n"
       "# torvy-ignore-begin(a,a,a)\n# torvy-ignore-end(a)\nx\n"
       "# torvy-ignore-end(a,a)\nx\n# torvy-ignore-end(a,a,a)\n",
       {"B 1-4 a @1:3", "B 2-6 a @2:3", "B 3-8 a @3:3"},
       {"1 a<1", "2 a<1", "3 a<1", "4 a<2", "5 a<2", "6 a<3", "7 a<3"},
       {"2:3 ignore-is-redundant: torvy-ignore-begin(a) is redundant with line "
        "1",
        "3:3 ignore-is-redundant: torvy-ignore-begin(a) is redundant with line "
        "1",
        "3:3 ignore-is-redundant: torvy-ignore-begin(a) is redundant with line "
        "2"}},
      {"of two equal whole-file directives the higher governs, silently",
       "# torvy-ignore-all(a)\n# torvy-ignore-all(a)\n",
       {"F a @1:3", "F a @2:3"},
       {"0 a<1", "1 a<1", "2 a<1"},
       {}},
      {"linter alone and linter/issue never shadow each other",
       "# torvy-ignore(a)\n# torvy-ignore(a/b)\nx\n",
       {"P 2-4 a @1:3", "P 3-4 a/b @2:3"},
       {"2 a<1", "3 a/b<2", "3 a<1"},
       {}},
      {"a token repeated in one list is one entry",
       "# torvy-ignore(a/b,a/b)\nx\n",
       {"P 2-3 a/b @1:3"},
       {"2 a/b<1"},
       {}},
  };
  for (const NocheckCase& c : cases) {
    // Adds the row's name to failure messages; the expectations below do not stop the loop, so one
    // run reports all failing rows.
    SCOPED_TRACE(c.name);
    const FileNoCheck file =
        FileNoCheck::FromSrc("src/f.py", c.text, MakeContext(c.bare));
    EXPECT_EQ(file.path(), "src/f.py");
    EXPECT_THAT(Entries(file), ElementsAreArray(c.entries));
    EXPECT_THAT(Keys(file), ElementsAreArray(c.keys));
    EXPECT_THAT(Issues(file), ElementsAreArray(c.issues));
    // The parser leaves this set alone; the result filtering fills it later.
    EXPECT_THAT(file.covering_linters(), IsEmpty());
  }
}

TEST(FileNoCheckTest, LookupsFindTheGoverningEntry) {
  FileNoCheck file = FileNoCheck::FromSrc(
      "f.py", "# torvy-ignore(a)\n# torvy-ignore(a/b)\nx\n", MakeContext());
  const NoCheckEntry* whole = file.FindKey({3, "a", ""});
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->directive_line, 1u);
  EXPECT_EQ(&file.KeyAt({3, "a", "b"}), file.FindKey({3, "a", "b"}));
  EXPECT_EQ(file.FindKey({4, "a", ""}), nullptr);
  EXPECT_THROW(file.KeyAt({4, "a", ""}), std::out_of_range);

  // FindEntry must return the stored pair itself and not a copy. Its first member is the object
  // the keys point to, and a change to the usage has to show up in the next lookup.
  auto* stored = file.FindEntry(*whole);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(&stored->first, whole);
  stored->second.used = true;
  EXPECT_TRUE(file.FindEntry(*whole)->second.used);
  NoCheckEntry other = *whole;
  // The directive's position counts in the comparison, so an otherwise equal entry one column
  // further right is a different one.
  other.directive_column += 1;
  EXPECT_EQ(file.FindEntry(other), nullptr);

  const FileNoCheck empty = FileNoCheck::FromSrc("g.py", "", MakeContext());
  EXPECT_EQ(empty.FindKey({0, "a", ""}), nullptr);
}

// Copies are kept by callers; their keys must not point into the original.
TEST(FileNoCheckTest, CopyOutlivesTheOriginal) {
  // Held by pointer so that the test can destroy it while the other records live on.
  auto original = std::make_unique<FileNoCheck>(FileNoCheck::FromSrc(
      "f.py", "# torvy-ignore-all(a/b)\n# torvy-ignore(c)\nx\n",
      MakeContext()));
  FileNoCheck copy(*original);
  FileNoCheck assigned;
  assigned = *original;
  FileNoCheck moved{FileNoCheck(*original)};
  // From here on, a key that still referred to the original's entries would dangle, and the loop
  // below would read freed memory.
  original.reset();

  for (const FileNoCheck* file : {&copy, &assigned, &moved}) {
    ASSERT_EQ(file->nocheck_keys().size(), 5u);  // lines 0-3 for a/b, 3 for c
    for (const auto& [key, entry] : file->nocheck_keys()) {
      // FindEntry searches this record by value, so an equal address proves that the key points to
      // an entry this record owns. Comparing contents would not do: another record's entry can
      // hold the same values.
      const auto* stored = file->FindEntry(*entry);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(&stored->first, entry);
      // The views are compared by address for the same reason: equal characters elsewhere would
      // mean that the key borrows from some other string. This holds for the empty issue of `c`
      // too.
      EXPECT_EQ(key.linter.data(), entry->linter.data());
      EXPECT_EQ(key.issue.data(), entry->issue.data());
    }
    const NoCheckEntry* c = file->FindKey({3, "c", ""});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->directive_line, 2u);
  }
}

TEST(RemoveMetaIssuesTest, RemovesByCodeOrAll) {
  // Line 1 carries a style note and an unknown linter.
  const std::string text = "# torvy-ignore (zz)\nx\n";
  struct {
    std::string name;
    std::string issue;
    uint64_t line;
    bool result;
    std::vector<std::string> left;
  } cases[] = {
      {"by code",
       "ignore-unknown-linter",
       1,
       true,
       {"ignore-extra-whitespace"}},
      {"all of the line", "", 1, true, {}},
      {"code not on the line",
       "ignore-is-empty",
       1,
       false,
       {"ignore-extra-whitespace", "ignore-unknown-linter"}},
      {"line without issues",
       "",
       2,
       false,
       {"ignore-extra-whitespace", "ignore-unknown-linter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each row, since a removal changes the record.
    FileNoCheck file = FileNoCheck::FromSrc("f.py", text, MakeContext());
    // The entry's line fields stay zero, because the line to clear comes with the call and not
    // from the entry.
    const NoCheckEntry entry{"torvy", c.issue, NoCheckScope::kPrecedingLine};
    bool removed = false;
    // The functor refers to both `file` and `removed`, so they must outlive it; the flag is read
    // directly after the call.
    RemoveMetaIssues remove(file, entry, removed);
    EXPECT_EQ(remove(c.line), c.result);
    EXPECT_EQ(removed, c.result);
    std::vector<std::string> left;
    for (const Diagnostic& issue : file.issues_by_line()[1]) {
      left.push_back(issue.diagnostic_name);
    }
    EXPECT_EQ(left, c.left);
  }
  // The flag is never reset by a later call that removes nothing.
  FileNoCheck file = FileNoCheck::FromSrc("f.py", text, MakeContext());
  bool removed = false;
  RemoveMetaIssues remove(file, {"torvy", "", NoCheckScope::kFile}, removed);
  EXPECT_TRUE(remove(1));
  EXPECT_FALSE(remove(1));
  EXPECT_TRUE(removed);
}

// Both kinds of line directive share the plain keyword, so a label alone does not tell whether the
// directive stood above the code or behind it.
TEST(NoCheckLabelTest, KeywordFollowsScope) {
  EXPECT_EQ(NoCheckLabel({"a", "b", NoCheckScope::kFile}),
            "torvy-ignore-all(a/b)");
  EXPECT_EQ(NoCheckLabel({"a", "", NoCheckScope::kBlock}),
            "torvy-ignore-begin(a)");
  EXPECT_EQ(NoCheckLabel({"a", "b", NoCheckScope::kPrecedingLine}),
            "torvy-ignore(a/b)");
  EXPECT_EQ(NoCheckLabel({"a", "", NoCheckScope::kEndOfLine}),
            "torvy-ignore(a)");
  // No enumerator has the value 0, but the enum's fixed underlying type makes the cast well
  // defined; the label then falls back to the plain keyword.
  EXPECT_EQ(NoCheckLabel({"a", "b", static_cast<NoCheckScope>(0)}),
            "torvy-ignore(a/b)");
}

}  // namespace
}  // namespace torvy::cli::lint
