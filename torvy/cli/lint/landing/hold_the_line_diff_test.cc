/*
 * Checks how findings are grouped by line, rendered into annotated buffers and compared between an
 * upstream and a current text. Rows of Issue become factories through MakeFactory; Compare then
 * runs grouping, rendering and one of the two diffs in that order, and RunCases matches the
 * outcome, printed by Names, against a table. The steps before the diffs, and the word lines and
 * marker pairing behind the word diff, have tests of their own. Findings point into the
 * diagnostics of their factory, so a factory has to outlive the last look at its findings.
 */
#include "torvy/cli/lint/landing/hold_the_line_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fmt/format.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using std::string_literals::operator""s;

struct Issue {
  uint64_t line = 0;
  uint64_t column = 0;
  std::string code;
  std::string message = "msg";
  std::string file = "a.py";
};

// Turns the rows into one result, keeping their order and their repeats, so that grouping sees
// them as the findings of a single factory. The default linter name is the first half of the
// markers the word tests expect, such as "lint/x".
std::shared_ptr<const DiagnosticsLintResults::Factory> MakeFactory(
    const std::vector<Issue>& issues, const std::string& linter = "lint",
    const std::string& target_type = "file") {
  std::vector<Diagnostic> diagnostics;
  for (const Issue& issue : issues) {
    Diagnostic d;
    d.line = issue.line;
    d.column = issue.column;
    d.diagnostic_name = issue.code;
    d.message = issue.message;
    d.file_path = DiagnosticPath{false, issue.file};
    diagnostics.push_back(std::move(d));
  }
  ResultsBase base;
  base.linter_name = linter;
  return std::make_shared<DiagnosticsLintResults::Factory>(
      base, target_type, std::move(diagnostics));
}

// "code@line" of each finding.
std::vector<std::string> Names(const std::vector<HtlDiagnostic>& issues) {
  std::vector<std::string> names;
  for (const HtlDiagnostic& issue : issues) {
    names.push_back(fmt::format("{}@{}", issue.diagnostic->diagnostic_name,
                                issue.diagnostic->line));
  }
  return names;
}

enum class Mode { kLine, kWord };

// The factories travel with the result because the findings in it hold bare pointers to their
// diagnostics. Moving the maps is harmless, as the shared pointers move and the factories stay
// where they are.
struct Compared {
  // Keep the factories alive while the findings point into them.
  FactoriesByNameByPath upstream;
  FactoriesByNameByPath current;
  HtlDiffResult result;
};

// Compares one file's upstream and current findings through the whole
// chain: grouping, annotated buffers and the diff.
Compared Compare(Mode mode, const std::string& upstream_text,
                 const std::vector<Issue>& upstream_issues,
                 const std::string& current_text,
                 const std::vector<Issue>& current_issues) {
  Compared out;
  // Both sides use the same path and the same name, so the diffs see one file with a single result
  // per side. The factories go into `out` before grouping, which makes the pointers taken below
  // outlive this function.
  out.upstream = {{"a.py", {{"l:c", MakeFactory(upstream_issues)}}}};
  out.current = {{"a.py", {{"l:c", MakeFactory(current_issues)}}}};
  // Named variables rather than temporaries, since the diffs take both maps by mutable reference
  // and add entries for paths a side lacks.
  HtlDiagnosticsByLineByPath udd = GroupDiagnosticsByLine(out.upstream);
  HtlDiagnosticsByLineByPath cdd = GroupDiagnosticsByLine(out.current);
  // Only a path with findings gets a buffer, so a side without findings counts as empty in the
  // diff even when its text is not. Each line of the other side is then a changed one, and its
  // findings are listed whether or not the source moved.
  BuffersByPath ub = RenderAnnotatedBuffers({{"a.py", upstream_text}}, udd);
  BuffersByPath cb = RenderAnnotatedBuffers({{"a.py", current_text}}, cdd);
  if (mode == Mode::kLine) {
    out.result = LineModeDiff(ub, udd, cb, cdd);
  } else {
    // Word mode appends to the result it is given, which is still empty here; line mode returns a
    // fresh one.
    WordModeDiff(ub, udd, cb, cdd, out.result);
  }
  return out;
}

TEST(GroupDiagnosticsByLineTest, DropsDuplicatesAndSortsEachLine) {
  // The same finding twice from two factories, line 0 joining line 1, and
  // a directory's result reporting into a file below it.
  FactoriesByNameByPath groups{
      {"a.py",
       {{"l:c", MakeFactory({{1, 5, "b"},
                             {1, 1, "z"},
                             {1, 5, "a"},
                             {0, 0, "nol"},
                             {3, 2, "x"}})}}},
      {"dir",
       {{"l:c", MakeFactory({{3, 2, "x"}, {2, 1, "y", "msg", "dir/f.py"}})}}},
  };
  // The factory under "dir" holds two findings: one on a.py, by the default file, and one on
  // dir/f.py. Grouping goes by the file a finding names, not by the path its factory is filed
  // under.
  HtlDiagnosticsByLineByPath grouped = GroupDiagnosticsByLine(groups);
  ASSERT_TRUE(grouped.contains("a.py"));
  // Sorted by column, then by code: "nol" has column 0, "z" column 1, and "a" and "b" share column
  // 5, where the code decides.
  EXPECT_THAT(Names(grouped["a.py"][1]),
              ElementsAre("nol@0", "z@1", "a@1", "b@1"));
  ASSERT_EQ(grouped["a.py"][3].size(), 1u);
  // Asserted before the lookups below because operator[] would quietly add an empty entry, and
  // taking element 0 of an empty vector is undefined.
  ASSERT_TRUE(grouped.contains("dir/f.py"));
  // The target path is the key the factory is filed under, while the grouping key is the file of
  // the finding, so a result for a directory can still be traced from a file below it.
  EXPECT_EQ(grouped["dir/f.py"][2][0].target_path, "dir");
  EXPECT_EQ(grouped["a.py"][1][0].linter, "lint");
  EXPECT_EQ(grouped["a.py"][1][0].target_type, "file");
  EXPECT_FALSE(grouped.contains("dir"));
}

TEST(GroupDiagnosticsByLineTest, RepeatsOfOneResultStayAndCopiesCollapse) {
  // Twice in one result, then once and three times in two others that
  // report into the same file: as often as the result that has it most.
  FactoriesByNameByPath twice{
      {"a.py", {{"l:c", MakeFactory({{1, 0, "x"}, {1, 0, "x"}})}}}};
  EXPECT_THAT(Names(GroupDiagnosticsByLine(twice)["a.py"][1]),
              ElementsAre("x@1", "x@1"));
  FactoriesByNameByPath across{
      {"a.py", {{"l:c", MakeFactory({{1, 0, "x"}, {1, 0, "x"}})}}},
      {"b.py", {{"l:c", MakeFactory({{1, 0, "x", "msg", "a.py"}})}}},
      {"c.py",
       {{"l:c", MakeFactory({{1, 0, "x", "msg", "a.py"},
                             {1, 0, "x", "msg", "a.py"},
                             {1, 0, "x", "msg", "a.py"}})}}}};
  // The three results hold the finding two, one and three times. The largest count wins, so 3 is
  // expected: adding them up would give 6 and plain deduplication 1.
  EXPECT_EQ(GroupDiagnosticsByLine(across)["a.py"][1].size(), 3u);
}

TEST(GroupDiagnosticsByLineTest, FindingsDifferingInMessageStayApart) {
  // Line, column and code agree here and only the message differs, so the message has to be part
  // of what makes two findings identical.
  FactoriesByNameByPath groups{
      {"a.py",
       {{"l:c", MakeFactory({{1, 1, "x", "one"}, {1, 1, "x", "two"}})}}}};
  EXPECT_EQ(GroupDiagnosticsByLine(groups)["a.py"][1].size(), 2u);
}

TEST(CollectDiagnosticFilesTest, LeavesOutNewIncludeInputsAndKeepsTexts) {
  FactoriesByNameByPath groups{
      {"a.py",
       {{"l:c", MakeFactory({{1, 1, "x", "m", "a.py"},
                             {1, 1, "y", "m", "inc.h"},
                             {1, 1, "z", "m", "b.py"}})}}}};
  BuffersByPath texts{{"b.py", "kept"}};
  NewIncludeInputs inputs;
  // The exemption is looked up by path and name, so this entry counts for the findings of the
  // factory at "a.py" and "l:c". Of its three files, inc.h is left out, a.py gets an empty text
  // and b.py keeps the one it has.
  inputs["a.py"]["l:c"]["inc.h"] = LinterInputType::kIncludeScan;
  CollectDiagnosticFiles(texts, groups, inputs);
  EXPECT_THAT(texts,
              UnorderedElementsAre(
                  std::pair<const std::string, std::string>("a.py", ""),
                  std::pair<const std::string, std::string>("b.py", "kept")));
}

TEST(RenderAnnotatedBuffersTest, Table) {
  struct {
    std::string name;
    std::string text;
    std::vector<Issue> issues;
    // The literals below are split after \x01 and \x02 where a letter from a to f or a digit
    // follows. A hex escape takes in as many hex digits as it can, so "\x01a" would be the single
    // byte 0x1a and not a separator and a code.
    std::string expect;
  } cases[] = {
      {"codes by column then code",
       "x = 1\n",
       {{1, 5, "b"}, {1, 1, "z"}, {1, 5, "a"}},
       "z\x01"
       "a\x01"
       "b\x01\x02x = 1\n"},
      {"line 0 among the line-1 issues",
       "x\ny\n",
       {{1, 2, "b"}, {0, 0, "a"}, {2, 1, "c"}},
       "a\x01"
       "b\x01\x02x\n"
       "c\x01\x02y\n"},
      {"no final newline",
       "x\ny",
       {{2, 1, "c"}},
       "\x02x\n"
       "c\x01\x02y"},
      {"issue beyond the end is not rendered",
       "x\n",
       {{1, 1, "a"}, {5, 1, "b"}},
       "a\x01\x02x\n"},
      {"empty text has no lines", "", {{1, 1, "a"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the grouped map and in the same scope, so the factories are still there
    // while the findings that point into them are rendered.
    FactoriesByNameByPath groups{{"a.py", {{"l:c", MakeFactory(c.issues)}}}};
    HtlDiagnosticsByLineByPath diagnostics = GroupDiagnosticsByLine(groups);
    BuffersByPath buffers =
        RenderAnnotatedBuffers({{"a.py", c.text}}, diagnostics);
    // Matters most for the empty text: the path still gets a buffer, an empty one. Without this
    // check the lookup below would create that empty string itself and the case would pass with no
    // buffer rendered.
    ASSERT_TRUE(buffers.contains("a.py"));
    EXPECT_EQ(buffers["a.py"], c.expect);
  }
}

TEST(RenderAnnotatedBuffersTest, NeedsBothTextAndFindings) {
  FactoriesByNameByPath groups{{"a.py", {{"l:c", MakeFactory({{1, 1, "a"}})}}}};
  HtlDiagnosticsByLineByPath diagnostics = GroupDiagnosticsByLine(groups);
  BuffersByPath buffers =
      RenderAnnotatedBuffers({{"other.py", "text\n"}}, diagnostics);
  // The finding is on a.py and the text belongs to other.py, so neither path has both.
  EXPECT_THAT(buffers, IsEmpty());
  diagnostics["a.py"];
  // c.py has a text but no findings and gets no buffer. Within a.py the second line has no finding
  // either, yet it is rendered, starting with the bare \x02: findings decide per file, not per
  // line, what is kept.
  buffers = RenderAnnotatedBuffers({{"a.py", "a\nb\n"}, {"c.py", "c\n"}},
                                   diagnostics);
  EXPECT_THAT(buffers, UnorderedElementsAre(
                           std::pair<const std::string, std::string>("a.py",
                                                                     "a\x01\x02"
                                                                     "a\n\x02"
                                                                     "b\n")));
}

TEST(ZipBuffersTest, MissingSideIsEmpty) {
  // The paths of both sides are joined: "a" is only upstream, "c" only current and "b" in both.
  // The upstream text comes first in the pair, and swapping the two would turn removed findings
  // into added ones.
  BufferPairsByPath pairs =
      ZipBuffers({{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"c", "4"}});
  EXPECT_EQ(pairs["a"], std::make_pair(std::string("1"), std::string()));
  EXPECT_EQ(pairs["b"], std::make_pair(std::string("2"), std::string("3")));
  EXPECT_EQ(pairs["c"], std::make_pair(std::string(), std::string("4")));
}

struct DiffCase {
  std::string name;
  // A text holding a NUL byte must be written with the s suffix, as a plain literal turned into
  // std::string ends at the first NUL and the case would test a shorter text.
  std::string upstream_text;
  std::vector<Issue> upstream;
  std::string current_text;
  std::vector<Issue> current;
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

void RunCases(Mode mode, const std::vector<DiffCase>& cases) {
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    Compared compared =
        Compare(mode, c.upstream_text, c.upstream, c.current_text, c.current);
    // The order is left open but the count is not: a finding listed twice where the table has it
    // once fails the case.
    EXPECT_THAT(Names(compared.result.removed),
                UnorderedElementsAreArray(c.removed));
    EXPECT_THAT(Names(compared.result.added),
                UnorderedElementsAreArray(c.added));
  }
}

TEST(LineModeDiffTest, Table) {
  // An annotated line holds codes and text but neither columns nor messages. A finding whose
  // column moves with its re-indented line is therefore no change, while the same two codes in
  // another order make the line differ, so both are removed and both added. Blank runs match at
  // any length but not against no blank at all: two spaces equal four, whereas a first indent is a
  // change.
  RunCases(Mode::kLine, {
                            {"identical buffers",
                             "a\nb\n",
                             {{2, 1, "x"}},
                             "a\nb\n",
                             {{2, 1, "x"}},
                             {},
                             {}},
                            {"issues only upstream",
                             "a\nb\n",
                             {{1, 1, "x"}, {2, 1, "y"}},
                             "",
                             {},
                             {"x@1", "y@2"},
                             {}},
                            {"issues only current",
                             "",
                             {},
                             "a\nb\n",
                             {{1, 1, "x"}, {2, 1, "y"}},
                             {},
                             {"x@1", "y@2"}},
                            {"code inserted above keeps the issue",
                             "a\nb\n",
                             {{2, 1, "x"}},
                             "new\na\nb\n",
                             {{3, 1, "x"}},
                             {},
                             {}},
                            {"new issue on an untouched line",
                             "a\nb\n",
                             {},
                             "a\nb\n",
                             {{2, 1, "x"}},
                             {},
                             {"x@2"}},
                            {"codes reordered on a line",
                             "a\n",
                             {{1, 1, "x"}, {1, 1, "y"}},
                             "a\n",
                             {{1, 1, "y"}, {1, 2, "x"}},
                             {"x@1", "y@1"},
                             {"y@1", "x@1"}},
                            {"re-indented from two to four spaces",
                             "if a:\n  b\n",
                             {{2, 3, "x"}},
                             "if a:\n    b\n",
                             {{2, 5, "x"}},
                             {},
                             {}},
                            {"trailing blanks",
                             "a\nb\n",
                             {{2, 1, "x"}},
                             "a\nb   \n",
                             {{2, 1, "x"}},
                             {},
                             {}},
                            {"indented for the first time",
                             "a\nb\n",
                             {{2, 1, "x"}},
                             "a\n  b\n",
                             {{2, 3, "x"}},
                             {"x@2"},
                             {"x@2"}},
                            {"issue moves between unchanged lines",
                             "a\nb\nc\n",
                             {{1, 1, "x"}},
                             "a\nb\nc\n",
                             {{3, 1, "x"}},
                             {"x@1"},
                             {"x@3"}},
                            // A missing line end counts as trailing blank.
                            {"text without final newline",
                             "a\nb",
                             {{2, 1, "x"}},
                             "a\nb\nc",
                             {{2, 1, "x"}, {3, 1, "y"}},
                             {},
                             {"y@3"}},
                            {"deleted line fixes its issue",
                             "a\nb\nc\n",
                             {{2, 1, "x"}},
                             "a\nc\n",
                             {},
                             {"x@2"},
                             {}},
                            {"empty texts compare nothing",
                             "",
                             {{1, 1, "x"}},
                             "",
                             {{1, 1, "x"}},
                             {},
                             {}},
                            // Text that git would take for binary.
                            {"a NUL byte, a file the change adds",
                             "",
                             {},
                             "a\0\nb\n"s,
                             {{1, 1, "x"}, {2, 1, "y"}},
                             {},
                             {"x@1", "y@2"}},
                            {"a NUL byte, a line added",
                             "a\nb\0\n"s,
                             {{1, 1, "x"}},
                             "a\nb\0\nc\n"s,
                             {{1, 1, "x"}, {3, 1, "y"}},
                             {},
                             {"y@3"}},
                        });
}

TEST(LineModeDiffTest, PlainTextsAddTheIssuesOfChangedLines) {
  // The source comparison: plain texts, no upstream findings.
  FactoriesByNameByPath current{
      {"a.py", {{"l:c", MakeFactory({{1, 1, "x"}, {2, 1, "y"}})}}}};
  HtlDiagnosticsByLineByPath cdd = GroupDiagnosticsByLine(current);
  // Left empty on purpose: the diff has to cope with a path that has findings on one side only,
  // and the last check expects it to have added the entry.
  HtlDiagnosticsByLineByPath udd;
  HtlDiffResult result =
      LineModeDiff({{"a.py", "a\nb\n"}}, udd, {{"a.py", "a\nB\n"}}, cdd);
  EXPECT_THAT(result.removed, IsEmpty());
  EXPECT_THAT(Names(result.added), ElementsAre("y@2"));
  EXPECT_TRUE(udd.contains("a.py"));
}

// The marker and word lines of a buffer, printable: "w:foo", "m:l/x",
// "t:msg".
std::vector<std::string> WordLines(const HtlWordBuffer& buffer) {
  // Relies on the form the append functions give a buffer: each line starts with its kind byte and
  // ends in a newline. The search for the line end has no other way to stop, so a text built by
  // hand must keep that form too.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buffer.text.size()) {
    size_t end = buffer.text.find('\n', start);
    std::string line = buffer.text.substr(start, end - start);
    char kind = line[0] == '\x01' ? 'w' : line[0] == '\x02' ? 'm' : 't';
    lines.push_back(fmt::format("{}:{}", kind, line.substr(1)));
    start = end + 1;
  }
  return lines;
}

TEST(AppendAnnotatedLineTest, Table) {
  struct {
    std::string name;
    std::string text;
    std::vector<Issue> issues;
    // Columns count from 1. With column 4 in "foobar baz", three characters go before the marker,
    // so the lines are "foo", the marker, the message words, "bar" and "baz". Blanks, tabs and
    // line ends only separate words and leave no line of their own.
    std::vector<std::string> expect;
  } cases[] = {
      {"column inside a word splits it",
       "foobar baz\n",
       {{1, 4, "x", "bad name"}},
       {"w:foo", "m:lint/x", "t:bad", "t:name", "w:bar", "w:baz"}},
      {"columns 0 and 1 sit before the first word",
       "a b\n",
       {{1, 0, "x"}, {1, 1, "y"}},
       {"m:lint/x", "t:msg", "m:lint/y", "t:msg", "w:a", "w:b"}},
      {"column beyond the line sits after the last word",
       "a b\n",
       {{1, 40, "x"}},
       {"w:a", "w:b", "m:lint/x", "t:msg"}},
      {"blank line gives only the issue's lines",
       " \t \n",
       {{1, 2, "x"}},
       {"m:lint/x", "t:msg"}},
      {"no issues", "a\tb\r\n", {}, {"w:a", "w:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FactoriesByNameByPath groups{{"a.py", {{"l:c", MakeFactory(c.issues)}}}};
    HtlDiagnosticsByLineByPath grouped = GroupDiagnosticsByLine(groups);
    // For the case without findings this lookup creates the empty vector that is passed on. The
    // markers point at the elements of this vector, so the map must stay unchanged until they have
    // been checked.
    const auto& issues = grouped["a.py"][1];
    HtlWordBuffer buffer;
    AppendAnnotatedLine(buffer, c.text, issues);
    EXPECT_THAT(WordLines(buffer), ::testing::ElementsAreArray(c.expect));
    // Lines count from 1 and this is the number of the next one, hence one more than the lines
    // written; an empty buffer has 1.
    EXPECT_EQ(buffer.next_line, static_cast<int64_t>(c.expect.size()) + 1);
    // Each marker line points at its own finding.
    for (const auto& [line, issue] : buffer.markers) {
      // Marker keys count from 1 and the expected lines from 0.
      EXPECT_EQ(c.expect[line - 1],
                "m:lint/" + issue->diagnostic->diagnostic_name);
    }
    // The loop above looks only at markers that exist, so a finding left without one, or two
    // sharing a line, would show up only in this count.
    EXPECT_EQ(buffer.markers.size(), issues.size());
  }
}

TEST(WordModeDiffTest, Table) {
  // Markers are paired by linter and code, so a changed message, a renamed word beside the finding
  // or a move within the region leaves them paired. For "a b" gaining "y" at column 3, the current
  // side reads marker x, "a", marker y, "b", and only y has no partner. Repeats pair one to one:
  // three markers against two leave one over. Where one side has no findings there is nothing to
  // pair, and those of the other side are listed as they are.
  RunCases(Mode::kWord,
           {
               {"identical buffers",
                "a\nb\n",
                {{2, 1, "x"}},
                "a\nb\n",
                {{2, 1, "x"}},
                {},
                {}},
               {"line gains an issue, none upstream",
                "a\nb\n",
                {},
                "a\nb\n",
                {{2, 1, "x"}},
                {},
                {"x@2"}},
               {"a NUL byte, a line keeps its issue and gains another",
                "a\0 b\n"s,
                {{1, 1, "x"}},
                "a\0 b\n"s,
                {{1, 1, "x"}, {1, 4, "y"}},
                {},
                {"y@1"}},
               {"line keeps its issue and gains another",
                "a b\n",
                {{1, 1, "x"}},
                "a b\n",
                {{1, 1, "x"}, {1, 3, "y"}},
                {},
                {"y@1"}},
               {"issue fixed with its line rewritten",
                "a = b\n",
                {{1, 1, "x"}},
                "a = c\n",
                {},
                {"x@1"},
                {}},
               {"re-indented line",
                "if a:\n  b\n",
                {{2, 3, "x"}},
                "if a:\n    b\n",
                {{2, 5, "x"}},
                {},
                {}},
               {"identifier renamed next to the issue",
                "foo = bar(1)\n",
                {{1, 7, "x"}},
                "food = bar(1)\n",
                {{1, 8, "x"}},
                {},
                {}},
               {"message changed",
                "a\n",
                {{1, 1, "x", "old words"}},
                "a\n",
                {{1, 1, "x", "new words here"}},
                {},
                {}},
               {"code inserted above keeps the issue",
                "a\nb\n",
                {{2, 1, "x"}},
                "new\na\nb\n",
                {{3, 1, "x"}},
                {},
                {}},
               {"same code moved to another line of the hunk",
                "a\nb\n",
                {{1, 1, "x"}},
                "a2\nb2\n",
                {{2, 1, "x"}},
                {},
                {}},
               {"different code replaces the issue",
                "a\n",
                {{1, 1, "x"}},
                "a\n",
                {{1, 1, "y"}},
                {"x@1"},
                {"y@1"}},
               {"issues only upstream",
                "a\nb\n",
                {{1, 1, "x"}},
                "",
                {},
                {"x@1"},
                {}},
               {"text without final newline",
                "a\nb",
                {{2, 1, "x"}},
                "a\nb\nc",
                {{2, 1, "x"}, {3, 1, "y"}},
                {},
                {"y@3"}},
               // A tool without columns prints one finding per occurrence.
               {"a repeated finding occurs once more",
                "teh teh teh\n",
                {{1, 1, "x"}, {1, 1, "x"}},
                "teh teh teh\n",
                {{1, 1, "x"}, {1, 1, "x"}, {1, 1, "x"}},
                {},
                {"x@1"}},
               {"a repeated finding occurs once less",
                "teh teh\n",
                {{1, 1, "x"}, {1, 1, "x"}},
                "teh\n",
                {{1, 1, "x"}},
                {"x@1"},
                {}},
           });
}

TEST(ComputeDiagnosticWordDiffTest, LineNumbersReferToReversedTexts) {
  // Six word lines per side with the marker at built line 5: the word diff
  // reports it as line 2 of the reversed texts.
  auto upstream = MakeFactory({{1, 9, "x"}});
  auto current = MakeFactory({{1, 9, "y"}});
  // Built by hand to place the markers at known lines. Each points into its factory, and the hunk
  // in turn points at these two objects, so they are declared before it.
  HtlDiagnostic x{"lint", "file", "a.py", &upstream->diagnostics()[0]};
  HtlDiagnostic y{"lint", "file", "a.py", &current->diagnostics()[0]};
  HtlHunk hunk;
  for (HtlWordBuffer* side : {&hunk.before, &hunk.after}) {
    AppendWords(*side, "w1 w2 w3 w4", '\x01');
  }
  // The marker is recorded before next_line moves on, since that is the number of the line about
  // to be appended. Text, marker and counter have to advance together, or later markers name the
  // wrong line.
  hunk.before.markers[hunk.before.next_line] = &x;
  hunk.before.text += "\x02lint/x\n";
  ++hunk.before.next_line;
  hunk.after.markers[hunk.after.next_line] = &y;
  hunk.after.text += "\x02lint/y\n";
  ++hunk.after.next_line;
  for (HtlWordBuffer* side : {&hunk.before, &hunk.after}) {
    AppendWords(*side, "w6", '\x01');
    ASSERT_EQ(side->next_line, 7);
  }
  HtlDiffResult result;
  ComputeDiagnosticWordDiff(hunk, result);
  // The "@1" is the source line stored in the diagnostic and has nothing to do with the word lines
  // above.
  EXPECT_THAT(Names(result.removed), ElementsAre("x@1"));
  EXPECT_THAT(Names(result.added), ElementsAre("y@1"));
  EXPECT_TRUE(hunk.before.reversed);
  // The last word appended now comes first. Four bytes cover the kind byte, the two letters of the
  // word and its newline.
  EXPECT_EQ(hunk.before.text.substr(0, 4), "\x01w6\n");
}

}  // namespace
}  // namespace torvy::cli::lint
