/*
 * Pins the JSON form of the protocol records in both directions: exact dumps for writing, values
 * and error texts for reading. Writing runs to_json when a json is built from a record; reading
 * runs from_json through get or get_to. The diagnostic read tests mostly pass a fragment to
 * WithBase, which adds the required members, so a case spells out just what it varies.
 * FullDiagnostic is the populated value behind the full dump, the round trip and the read into an
 * existing record.
 */
#include "torvy/cli/lsp/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;
using testing::LogCapture;

// Line before character, start before end: MakeRange(1, 2, 3, 4) runs from 1:2 to 3:4.
Range MakeRange(uint64_t l1, uint64_t c1, uint64_t l2, uint64_t c2) {
  return {.start = {l1, c1}, .end = {l2, c2}};
}

// A diagnostic with every member set.
Diagnostic FullDiagnostic() {
  // data.wholeFile stays false here. It has no JSON form, so with true the round trip below would
  // compare unequal.
  Diagnostic d;
  d.range = MakeRange(1, 2, 3, 4);
  d.severity = 2;
  d.code = "SC2086";
  d.source = "shellcheck";
  d.message = "Double quote";
  d.codeDescription = CodeDescription{.href = "https://x/SC2086"};
  d.data.provideAutoformatFix = true;
  d.data.ignoreIssueAutofix =
      TextEdit{.range = MakeRange(1, 0, 1, 0), .newText = "# ignore\n"};
  // One file with an edit and one with an empty list, which is still written, as []. The map sorts
  // by URI, so a.sh comes before b.sh in the dump although it is added second.
  d.data.allAutofixes = {
      {.message = "quote it",
       .changes = {{"file:///r/b.sh", {{MakeRange(1, 2, 1, 4), "\"$x\""}}},
                   {"file:///r/a.sh", {}}}}};
  d.data.issueClass = 1;
  d.data.belowThreshold = true;
  return d;
}

TEST(RecordsToJsonTest, Golden) {
  Diagnostic whole_file;
  // Differs from a default diagnostic in this flag alone, so the two dumps have to be equal.
  whole_file.data.wholeFile = true;
  LinterStatus linter{.linterName = "eslint",
                      .linterJobStatuses = {{.name = "eslint a.js",
                                             .path = "a.js",
                                             .jobStatus = 2,
                                             .jobType = 1}},
                      .totalLinterJobs = 3,
                      .finishedLinterJobs = 1};
  // `value` is already JSON: each record passes through its to_json while the table is built,
  // which lets records of different types share one column.
  struct Case {
    std::string name;
    json value;
    std::string dump;
  } cases[] = {
      {"position", Position{3, 7}, R"({"character":7,"line":3})"},
      {"range", MakeRange(0, 1, 2, 3),
       R"({"end":{"character":3,"line":2},"start":{"character":1,"line":0}})"},
      {"text edit", TextEdit{MakeRange(0, 0, 0, 1), "é"},
       R"({"newText":"é","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}})"},
      {"workspace edit",
       WorkspaceEdit{
           {{"file:///b", {}},
            {"file:///a",
             {{MakeRange(0, 0, 0, 0), "x"}, {MakeRange(1, 0, 1, 0), "y"}}}}},
       R"({"changes":{"file:///a":[{"newText":"x","range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}}},{"newText":"y","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":1}}}],"file:///b":[]}})"},
      {"default diagnostic", Diagnostic{},
       R"({"code":"","data":{"allAutofixes":[],"belowThreshold":false,"issueClass":0,"provideAutoformatFix":false,"xSource":"torvy"},"message":"","range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}},"severity":4,"source":""})"},
      {"whole-file flag is never written", whole_file,
       json(Diagnostic{}).dump()},
      {"full diagnostic", FullDiagnostic(),
       R"({"code":"SC2086","codeDescription":{"href":"https://x/SC2086"},"data":{"allAutofixes":[{"edit":{"changes":{"file:///r/a.sh":[],"file:///r/b.sh":[{"newText":"\"$x\"","range":{"end":{"character":4,"line":1},"start":{"character":2,"line":1}}}]}},"message":"quote it"}],"belowThreshold":true,"ignoreIssueAutofix":{"newText":"# ignore\n","range":{"end":{"character":0,"line":1},"start":{"character":0,"line":1}}},"issueClass":1,"provideAutoformatFix":true,"xSource":"torvy"},"message":"Double quote","range":{"end":{"character":4,"line":3},"start":{"character":2,"line":1}},"severity":2,"source":"shellcheck"})"},
      {"publish params",
       PublishDiagnosticsParams{.uri = "file:///a", .diagnostics = {}},
       R"({"diagnostics":[],"uri":"file:///a"})"},
      {"empty lint status", LintStatus{},
       R"({"finishedLintJobs":0,"linterStatuses":[],"status":"linting","totalLintJobs":0})"},
      {"lint status",
       LintStatus{.linterStatuses = {linter},
                  .totalLintJobs = 3,
                  .finishedLintJobs = 1},
       R"({"finishedLintJobs":1,"linterStatuses":[{"finishedLinterJobs":1,"linterJobStatuses":[{"jobStatus":2,"jobType":1,"name":"eslint a.js","path":"a.js"}],"linterName":"eslint","totalLinterJobs":3}],"status":"linting","totalLintJobs":3})"},
      {"idle status", IdleStatusJson(), R"({"status":"idle"})"},
      {"repository scan", RepoScanProgress{1, 2, 3, 4, 5, 6},
       R"({"codeQualityIssues":6,"finishedJobs":2,"securityIssues":4,"securityIssuesWithPatchAvailable":5,"totalJobs":1,"unformattedFiles":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text pins the spelling as well as the values: keys in alphabetical order, no
    // spaces, "é" written unescaped, and an unset codeDescription or ignoreIssueAutofix left out
    // rather than written as null.
    EXPECT_EQ(c.value.dump(), c.dump);
  }
}

TEST(RecordsFromJsonTest, WrittenFormsReadBack) {
  Diagnostic full = FullDiagnostic();
  // The defaulted operator== compares every member, down to the edits inside the autofixes.
  EXPECT_EQ(json(full).get<Diagnostic>(), full);
  // Unset optionals are written as no member at all, and have to come back unset.
  EXPECT_EQ(json(Diagnostic{}).get<Diagnostic>(), Diagnostic{});
  const TextEdit edit{MakeRange(5, 6, 7, 8), "new"};
  EXPECT_EQ(json(edit).get<TextEdit>(), edit);
  EXPECT_EQ(json::parse(R"({"line":3.9,"character":0})").get<Position>(),
            (Position{3, 0}));
}

TEST(RecordsFromJsonTest, WholeFileIsAlwaysReadFalse) {
  Diagnostic target;
  // Has to be set before the read: get_to fills an existing record, and in a fresh one the flag
  // would be false anyway.
  target.data.wholeFile = true;
  json(Diagnostic{}).get_to(target);
  EXPECT_FALSE(target.data.wholeFile);
}

// The members every diagnostic read below needs.
constexpr char kBase[] =
    R"("range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":"m")";

json WithBase(const std::string& members) {
  // The comma depends on `members`, because JSON allows none before the closing brace.
  // WithBase("") gives the base object alone; a code fragment gives
  // {"range":...,"message":"m","code":42}.
  return json::parse("{" + std::string(kBase) +
                     (members.empty() ? "" : "," + members) + "}");
}

TEST(DiagnosticFromJsonTest, Members) {
  // `members` is raw JSON text for WithBase; the other fields are what the read has to produce
  // from it.
  struct Case {
    std::string members;
    std::string code;
    uint32_t severity;
    int32_t issue_class;
  } cases[] = {
      {"", "", 4, 0},
      {R"("code":42)", "42", 4, 0},
      {R"("code":-7)", "-7", 4, 0},
      {R"("code":"E1")", "E1", 4, 0},
      {R"("severity":null)", "", 4, 0},
      {R"("severity":2.9)", "", 2, 0},
      {R"("severity":1,"data":{"issueClass":2.5})", "", 1, 2},
      {R"("data":null)", "", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // get starts from a default-constructed diagnostic, so an absent or null member shows its
    // default, severity 4 and issue class 0. An integer code turns into its decimal text, -7 into
    // "-7", while fractions in numeric members are cut: severity 2.9 reads as 2.
    const Diagnostic d = WithBase(c.members).get<Diagnostic>();
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.severity, c.severity);
    EXPECT_EQ(d.data.issueClass, c.issue_class);
    EXPECT_EQ(d.data.xSource, "torvy");
    EXPECT_EQ(d.message, "m");
    EXPECT_EQ(d.range, MakeRange(0, 0, 0, 1));
  }
}

TEST(DiagnosticFromJsonTest, OddDataShapes) {
  // A non-object "data" is ignored, but clears the ignore edit.
  Diagnostic d = FullDiagnostic();
  // Reads into the filled record instead of a new one; only this way can the test tell a member
  // that was kept from one that was reset.
  WithBase(R"("data":7)").get_to(d);
  EXPECT_FALSE(d.data.ignoreIssueAutofix);
  EXPECT_EQ(d.data.allAutofixes, FullDiagnostic().data.allAutofixes);

  // An autofix that is not an object is an empty one.
  d = WithBase(R"("data":{"allAutofixes":[3]})").get<Diagnostic>();
  // Fatal on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(d.data.allAutofixes.size(), 1u);
  EXPECT_EQ(d.data.allAutofixes[0], Autofix{});
}

// Three kinds of text are pinned. A missing required member gives a bare message. A bad optional
// one gives its key, the cause and then the dump of the object holding it, so nested failures end
// in several dumps, the inner object first. A "code" of the wrong type has a text of its own,
// without the optional-field prefix.
TEST(DiagnosticFromJsonTest, Failures) {
  const std::string type_error =
      "[json.exception.type_error.302] type must be ";
  // Stands without kBase in the case that lacks a message, since kBase already brings one.
  const std::string range =
      R"("range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}})";
  struct Case {
    std::string name;
    json diagnostic;
    std::string failure;
  } cases[] = {
      {"code as a fraction", WithBase(R"("code":1.5)"),
       "unexpected type for field [code] number: " +
           WithBase(R"("code":1.5)").dump()},
      {"code null", WithBase(R"("code":null)"),
       "unexpected type for field [code] null: " +
           WithBase(R"("code":null)").dump()},
      {"code boolean", WithBase(R"("code":true)"),
       "unexpected type for field [code] boolean: " +
           WithBase(R"("code":true)").dump()},
      {"severity as text", WithBase(R"("severity":"high")"),
       "failed to get optional field [severity] from argument - " + type_error +
           "number, but is string: " + WithBase(R"("severity":"high")").dump()},
      {"no range", json::parse(R"({"message":"m"})"),
       "argument missing required field [range]"},
      {"no message", json::parse("{" + range + "}"),
       "argument missing required field [message]"},
      {"autofixes as an object", WithBase(R"("data":{"allAutofixes":{}})"),
       "failed to get optional field [data] from argument - failed to get "
       "optional field [allAutofixes] from argument - " +
           type_error + R"(array, but is object: {"allAutofixes":{}}: )" +
           WithBase(R"("data":{"allAutofixes":{}})").dump()},
      {"code description without href", WithBase(R"("codeDescription":{})"),
       "failed to get optional field [codeDescription] from argument - "
       "argument missing required field [href]: " +
           WithBase(R"("codeDescription":{})").dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    try {
      (void)c.diagnostic.get<Diagnostic>();
      // Without this a read that succeeds would pass unnoticed. It is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The whole text has to match. One side is a std::string, so this compares characters, not
      // pointers.
      EXPECT_EQ(e.what(), c.failure);
    }
  }
}

TEST(DiagnosticFromJsonTest, BadEditDeepInsideWrapsOncePerLevel) {
  // The fault sits at the bottom: the edit's range is an empty object and lacks "start".
  const json diagnostic = WithBase(
      R"("data":{"allAutofixes":[{"message":"m","edit":{"changes":{"file:///a":[{"range":{}}]}}}]})");
  LogCapture log;
  try {
    (void)diagnostic.get<Diagnostic>();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // Each wrap puts this prefix in front of the text it received, so scanning from the left
    // yields the keys from the outermost level inwards; a key runs up to the next ']'.
    const std::string prefix = "failed to get optional field [";
    std::vector<std::string> keys;
    for (size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
      const size_t begin = at + prefix.size();
      keys.push_back(text.substr(begin, text.find(']', begin) - begin));
    }
    // Exactly four levels: neither the URI nor the required "range" adds a wrap of its own.
    EXPECT_THAT(keys, ::testing::ElementsAre("data", "allAutofixes", "edit",
                                             "changes"));
    // The cause follows the innermost prefix directly, and the colon after it introduces the first
    // dump.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "- argument missing required field [start]: "));
  }
}

}  // namespace
}  // namespace torvy::cli::lsp
