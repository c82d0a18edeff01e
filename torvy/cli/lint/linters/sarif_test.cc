/*
 * Hand-built SARIF logs are run through the reader and each resulting diagnostic is flattened to
 * one string for comparison. Small helpers nest into each other to build a log: a location goes
 * into a result and results go into a run. Some tests call the reader directly, others go through
 * a linter's captured output, and the detekt tests have reports collected from disk before they
 * are parsed. Source files have to be written below the run's root before parsing, because line
 * and column regions are turned into byte offsets from their content.
 */
#include "torvy/cli/lint/linters/sarif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/detekt_gradle.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using testing::ParserRun;

// "ab\ncdefghij\n": line 2 starts at byte 3.
const char kSarifSource[] = "ab\ncdefghij\n";

// Ranges and fixes follow in stored order, so comparing strings also pins their order. Ranges read
// offset+length and replacements path@offset+length='text': b.c@4+2='XY' replaces bytes 4 and 5 of
// b.c. A change to this format changes the expected strings of the tests below.
std::string SarifShow(const Diagnostic& d) {
  std::string shown =
      fmt::format("{}:{}:{} {} {} [{}]", d.file_path.path.string(), d.line,
                  d.column, LevelWord(d.level), d.diagnostic_name, d.message);
  for (const Range& r : d.affected_ranges) {
    shown += fmt::format(" range {}+{}", r.offset, r.length);
  }
  for (const Autofix& fix : d.autofix_options) {
    shown += fmt::format(" fix '{}'", fix.message);
    for (const Replacement& r : fix.replacements) {
      shown += fmt::format(" {}@{}+{}='{}'", r.file_path.path.string(),
                           r.offset, r.length, r.replacement_text);
    }
  }
  return shown;
}

// Both files hold the same text, but only a.c is a target of the run, which is what lets the
// location "." resolve to a.c.
struct SarifRun : ParserRun {
  SarifRun() : ParserRun(OutputType::kSarif) {
    paths = {"a.c"};
    Write(run_root, "a.c", kSarifSource);
    Write(run_root, "b.c", kSarifSource);
  }
  // Calls the reader directly, without the filing by target that a linter's Parse() adds, so
  // findings on b.c come back beside those on a.c. Exceptions pass through to the caller, which
  // the failure tests depend on.
  std::vector<std::string> Shown(const json& document, bool decode = false) {
    std::vector<Diagnostic> out;
    sarif::Parse(out, document, result, decode);
    std::vector<std::string> shown;
    for (const Diagnostic& d : out) shown.push_back(SarifShow(d));
    return shown;
  }
};

// A null region leaves the key out altogether, so the finding has a file but no position of its
// own.
json Location(const std::string& uri, json region = nullptr) {
  json physical = {{"artifactLocation", {{"uri", uri}}}};
  if (!region.is_null()) physical["region"] = std::move(region);
  return {{"physicalLocation", std::move(physical)}};
}

// No level is set here, so a result shows as high unless `extra` names another. `extra` has to be
// an object, since update() throws for other types, null included; hence its default.
json Result(json locations, json extra = json::object()) {
  json result = {{"locations", std::move(locations)},
                 {"message", {{"text", "msg"}}},
                 {"ruleId", "R1"}};
  // update() replaces the whole value of an equal key and does not merge nested objects: an empty
  // "message" object in `extra` removes the text "msg" instead of keeping it.
  result.update(extra);
  return result;
}

// The braces make "runs" an array with one object. Tests that need a column kind or a tool name
// add it to runs[0] afterwards.
json Log(json results) {
  return {{"version", "2.1.0"}, {"runs", {{{"results", std::move(results)}}}}};
}

TEST(SarifReaderTest, ResultsBecomeDiagnostics) {
  // One suppression entry drops the result whatever its status, here even "rejected", while an
  // empty array does not. Locations that are no objects or name no artifact are passed over until
  // one is usable. If none is, the finding lands at .:0:0, whereas a result without the
  // "locations" key is dropped.
  struct Case {
    std::string name;
    json results;
    // Levels are matched without regard to case, and both "NONE" and a missing level give high.
    // Blanks in a rule name become hyphens one for one, so two blanks give two hyphens. A missing
    // rule leaves an empty name, seen as two spaces before the bracket.
    std::vector<std::string> expected;
  } cases[] = {
      {"region with a range",
       {Result({Location("a.c", {{"startLine", 2},
                                 {"startColumn", 2},
                                 {"endLine", 2},
                                 {"endColumn", 6}})})},
       {"a.c:2:2 high R1 [msg] range 4+4"}},
      {"start line only",
       {Result({Location("a.c", {{"startLine", 3}})})},
       {"a.c:3:1 high R1 [msg]"}},
      {"no region", {Result({Location("b.c")})}, {"b.c:1:1 high R1 [msg]"}},
      {"region beyond the file",
       {Result({Location("a.c", {{"startLine", 9}, {"endLine", 10}})})},
       {"a.c:1:1 high R1 [msg]"}},
      {"region ending before it starts",
       {Result({Location(
           "a.c", {{"startLine", 2}, {"startColumn", 5}, {"endColumn", 2}})})},
       {"a.c:1:1 high R1 [msg]"}},
      {"first usable location only",
       {Result({json{{"physicalLocation", {{"region", {{"startLine", 2}}}}}},
                "junk", Location("b.c", {{"startLine", 2}}),
                Location("a.c", {{"startLine", 3}})})},
       {"b.c:2:1 high R1 [msg]"}},
      {"no usable location",
       {Result({json{{"physicalLocation", {{"region", {{"startLine", 2}}}}}}},
               {{"level", "note"}})},
       {".:0:0 low R1 [msg]"}},
      {"the current directory names the single target",
       {Result({Location(".", {{"startLine", 2}})})},
       {"a.c:2:1 high R1 [msg]"}},
      {"suppressed, empty suppressions, missing locations",
       {Result({Location("a.c")},
               {{"suppressions", {{{"status", "rejected"}}}}}),
        Result({Location("b.c")}, {{"suppressions", json::array()}}),
        json{{"message", {{"text", "no locations"}}}}, "not a result"},
       {"b.c:1:1 high R1 [msg]"}},
      {"rule names, messages and level words",
       {Result({Location("a.c")},
               {{"ruleId", "my rule  x"}, {"level", "Warning"}}),
        Result({Location("a.c")},
               {{"level", "NONE"}, {"message", json::object()}}),
        json{{"locations", {Location("a.c")}}, {"message", {{"text", "m"}}}}},
       {"a.c:1:1 medium my-rule--x [msg]", "a.c:1:1 high R1 []",
        "a.c:1:1 high  [m]"}},
      {"fixes",
       {Result(
           {Location("a.c", {{"startLine", 1}})},
           {{"fixes",
             {{{"description", {{"text", "quote it"}}},
               {"artifactChanges",
                {{{"artifactLocation", {{"uri", "b.c"}}},
                  {"replacements",
                   {{{"deletedRegion",
                      {{"startLine", 2}, {"startColumn", 2}, {"endColumn", 4}}},
                     {"insertedContent", {{"text", "XY"}}}},
                    {{"deletedRegion", {{"startLine", 1}}}}}}}}}},
              {{"artifactChanges",
                {{{"artifactLocation", {{"uri", "a.c"}}},
                  {"replacements",
                   {{{"deletedRegion",
                      {{"startLine", 1}, {"endColumn", 3}}}}}}}}}},
              {{"artifactChanges",
                {{{"artifactLocation", {{"uri", "a.c"}}},
                  {"replacements", json::array()}}}}},
              {{"description", {{"text", "off the file"}}},
               {"artifactChanges",
                {{{"artifactLocation", {{"uri", "a.c"}}},
                  {"replacements",
                   {{{"deletedRegion", {{"startLine", 7}}}}}}}}}}}}})},
       {"a.c:1:1 high R1 [msg] fix 'quote it' b.c@4+2='XY' b.c@0+0='' "
        "fix '' a.c@0+2=''"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SarifRun run;
    EXPECT_EQ(run.Shown(Log(c.results)), c.expected);
  }
}

// An entry that is no object, or has no results, adds nothing and does not keep later runs from
// being read. An empty array is a valid log without findings, unlike a document that lacks the
// key.
TEST(SarifReaderTest, RunsWithoutResultsAreSkipped) {
  SarifRun run;
  const json log = {
      {"runs",
       {json::object(), 3, {{"results", {Result({Location("b.c")})}}}}}};
  EXPECT_EQ(run.Shown(log), std::vector<std::string>{"b.c:1:1 high R1 [msg]"});
  EXPECT_TRUE(run.Shown(json{{"runs", json::array()}}).empty());
}

TEST(SarifReaderTest, MalformedDocumentsFail) {
  // The first two messages end in the dumped document, so {} and [] are the input itself and not
  // placeholders. Unlike a result that is no object, which is skipped, a result with a key of the
  // wrong type fails the whole document. A change without an artifact location fails even when its
  // list of replacements is empty.
  struct Case {
    std::string name;
    json document;
    std::string message;  // empty: a JSON library error
  } cases[] = {
      {"empty object", json::object(), "Invalid JSON provided by tool {}"},
      {"array", json::array(), "Invalid JSON provided by tool []"},
      {"unknown level", Log({Result({Location("a.c")}, {{"level", "info"}})}),
       "Unexpected severity:'info' reported from linter."},
      {"location without uri",
       Log({Result({json{
           {"physicalLocation", {{"artifactLocation", {{"index", 0}}}}}}})}),
       R"(ArtifactLocation must include a 'uri'. Invalid JSON '{"index":0}')"},
      {"no message", Log({json{{"locations", {Location("a.c")}}}}), ""},
      {"message not an object",
       Log({Result({Location("a.c")}, {{"message", "text"}})}), ""},
      {"numeric uri",
       Log({Result({json{
           {"physicalLocation", {{"artifactLocation", {{"uri", 7}}}}}}})}),
       ""},
      {"numeric rule", Log({Result({Location("a.c")}, {{"ruleId", 3}})}), ""},
      {"change without location",
       Log({Result(
           {Location("a.c")},
           {{"fixes",
             {{{"artifactChanges", {{{"replacements", json::array()}}}}}}}})}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SarifRun run;
    // json::exception derives from std::exception, so its handler has to come first. An error of
    // the wrong kind fails the case in either handler: a library error meets a non-empty message,
    // or another error's text meets the empty one.
    try {
      run.Shown(c.document);
      ADD_FAILURE() << "no error";
    } catch (const json::exception& e) {
      EXPECT_EQ(c.message, "") << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// One finding on a file that does not exist does not cost the target its
// other findings; it is told as a note of the whole run.
TEST(SarifParserTest, AFindingOnAMissingFileKeepsTheOthers) {
  // The second result's fix touches the missing file and is dropped, while the finding keeps its
  // range: offset 3+1=4, length 4-2=2. Two results name gone.c and give two notes, which are not
  // merged; the later one shows that a start line alone is enough to get a note.
  const json log = Log(
      {Result({Location("gone.c", {{"startLine", 1}, {"endLine", 2}})}),
       Result(
           {Location("a.c",
                     {{"startLine", 2}, {"startColumn", 2}, {"endColumn", 4}})},
           {{"fixes",
             {{{"artifactChanges",
                {{{"artifactLocation", {{"uri", "gone.c"}}},
                  {"replacements",
                   {{{"deletedRegion", {{"startLine", 1}}}}}}}}}}}}}),
       Result({Location("gone.c", {{"startLine", 3}})}),
       // Only the workspace has it: the tool's own position stays.
       Result({Location(
           "ws.c",
           {{"startLine", 2}, {"startColumn", 3}, {"endColumn", 5}})})});
  ParserRun run(OutputType::kSarif);
  run.paths = {"a.c"};
  ParserRun::Write(run.run_root, "a.c", kSarifSource);
  // Written below the workspace root and not the run root: the file does not count as missing, but
  // its columns 3 to 5 yield no range.
  ParserRun::Write(run.workspace_root, "ws.c", kSarifSource);
  run.result.linter.std_out = log.dump();
  // Parse() files findings by target. With a.c as the single target, its entry also receives the
  // notes placed at "." and the finding on ws.c.
  const LintResultsMap map = Sarif(run.command).Parse(run.result);
  std::vector<std::string> shown;
  for (const Diagnostic& d : DiagnosticsOf(map.at(base::RelativePath("a.c")))) {
    shown.push_back(SarifShow(d));
  }
  EXPECT_EQ(
      shown,
      (std::vector<std::string>{
          ".:0:0 note R1 [msg (reported for gone.c, which does not exist)]",
          "a.c:2:2 high R1 [msg] range 4+2",
          ".:0:0 note R1 [msg (reported for gone.c, which does not "
          "exist)]",
          "ws.c:2:3 high R1 [msg]"}));
}

// Line 2 holds a tab, "é" (2 bytes) and an emoji (4 bytes, 2 UTF-16 units)
// before "bad" at byte 11 of the file: byte column 9, UTF-16 column 6,
// character column 5.
const char kWideSource[] = "ab\n\t\xC3\xA9\xF0\x9F\x98\x80 bad\n";

// The finding's region and the fix's region are separate parameters, so a test can spoil one and
// keep the other good. Without `kind` the key is left out, which exercises the default.
json WideLog(json region, json fix_region, std::optional<std::string> kind) {
  json log = Log(
      {Result({Location("a.c", std::move(region))},
              {{"fixes",
                {{{"artifactChanges",
                   {{{"artifactLocation", {{"uri", "a.c"}}},
                     {"replacements",
                      {{{"deletedRegion", std::move(fix_region)},
                        {"insertedContent", {{"text", "good"}}}}}}}}}}}}})});
  if (kind) log["runs"][0]["columnKind"] = *kind;
  return log;
}

// Columns come in as the run counts them and go out as byte columns: 6 in UTF-16 units and 5 in
// characters both become 9, at offset 11. The length is 9-6 or 8-5, 3 bytes either way, since
// "bad" is ASCII. One region serves both the finding and its fix, so both conversions are checked.
TEST(SarifReaderTest, ColumnsCountTheRunsColumnKind) {
  struct Case {
    std::string name;
    std::optional<std::string> kind;
    int64_t start;
    int64_t end;
  } cases[] = {
      {"UTF-16 units by default", std::nullopt, 6, 9},
      {"UTF-16 units named", "utf16CodeUnits", 6, 9},
      {"characters", "unicodeCodePoints", 5, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SarifRun run;
    // Replaces the a.c that the constructor of SarifRun wrote, so it has to come before Shown().
    ParserRun::Write(run.run_root, "a.c", kWideSource);
    const json region = {{"startLine", 2},
                         {"startColumn", c.start},
                         {"endLine", 2},
                         {"endColumn", c.end}};
    EXPECT_EQ(run.Shown(WideLog(region, region, c.kind)),
              std::vector<std::string>{
                  "a.c:2:9 high R1 [msg] range 11+3 fix '' a.c@11+3='good'"});
  }
}

// The emoji fills bytes 6 to 9 and UTF-16 columns 3 and 4, so column 4 matches no character
// boundary. For a fix this throws, unlike a fix that lies off the file, which is dropped.
TEST(SarifReaderTest, AFixInsideACharacterFailsTheRun) {
  SarifRun run;
  ParserRun::Write(run.run_root, "a.c", kWideSource);
  // UTF-16 column 4 is the emoji's second unit.
  const json inside = {
      {"startLine", 2}, {"startColumn", 4}, {"endLine", 2}, {"endColumn", 9}};
  const json fine = {{"startLine", 2}, {"startColumn", 6}};
  EXPECT_THROW(run.Shown(WideLog(fine, inside, std::nullopt)),
               base::ExternalException);
  // Only a region inside a character is merely dropped.
  EXPECT_EQ(
      run.Shown(WideLog(inside, fine, std::nullopt)),
      std::vector<std::string>{"a.c:1:1 high R1 [msg] fix '' a.c@11+0='good'"});
}

TEST(SarifReaderTest, UrisAreDecodedOnlyWhenAsked) {
  struct Case {
    std::string uri;
    std::string plain;    // the path under Sarif
    std::string decoded;  // under SarifURI
  } cases[] = {
      {"my%20file.c", "my%20file.c", "my file.c"},
      {"file://sub/a+b%2Bc.c", "sub/a+b%2Bc.c", "sub/a+b+c.c"},
      {"file:///abs/x%41.c", "/abs/x%41.c", "/abs/xA.c"},
      {"file:/", "file:/", "file:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const json location = {{"uri", c.uri}};
    EXPECT_EQ(sarif::PathFromArtifactLocation(location, false), c.plain);
    EXPECT_EQ(sarif::PathFromArtifactLocation(location, true), c.decoded);
  }
  // These have one digit, wrong digits, no digits, and a "%" followed by another, which shows that
  // "%%" does not stand for a percent sign. Undecoded, the same texts pass, as "%" is then an
  // ordinary character of the path.
  for (const std::string bad : {"a%2", "a%zz.c", "%", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_NO_THROW(sarif::PathFromArtifactLocation({{"uri", bad}}, false));
    EXPECT_THROW(sarif::PathFromArtifactLocation({{"uri", bad}}, true),
                 std::invalid_argument);
  }
}

TEST(SarifParserTest, OutputIsReadByBothKinds) {
  const json log = Log({Result(
      {Location("file://my%20c.c", {{"startLine", 2}, {"endLine", 3}})})});
  {
    ParserRun run(OutputType::kSarifUri);
    run.paths = {"my c.c"};
    ParserRun::Write(run.run_root, "my c.c", kSarifSource);
    run.result.linter.std_out = log.dump();
    const LintResultsMap map = SarifURI(run.command).Parse(run.result);
    const auto& found = DiagnosticsOf(map.at(base::RelativePath("my c.c")));
    // Stops the test here if the list is empty, before found[0] is read.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(SarifShow(found[0]), "my c.c:2:1 high R1 [msg] range 3+9");
  }
  {
    // Undecoded, the path names no target of the run.
    ParserRun run(OutputType::kSarif);
    // The second target matters: in a run with a single target, findings on other files are filed
    // under that target, as with ws.c above, and the list might not be empty.
    run.paths = {"my c.c", "other.c"};
    ParserRun::Write(run.run_root, "my%20c.c", kSarifSource);
    run.result.linter.std_out = log.dump();
    const LintResultsMap map = Sarif(run.command).Parse(run.result);
    EXPECT_TRUE(DiagnosticsOf(map.at(base::RelativePath("my c.c"))).empty());
  }
  {
    ParserRun run(OutputType::kSarif);
    run.paths = {"a.c"};
    run.result.linter.std_out = "{\"runs\": []}";
    EXPECT_TRUE(Sarif(run.command).ParseDiagnostics(run.result).empty());
  }
  // A log always has its runs: nothing at all is a failed tool.
  for (const std::string output : {"", " \n"}) {
    ParserRun run(OutputType::kSarif);
    run.paths = {"a.c"};
    run.result.linter.std_out = output;
    EXPECT_THROW(Sarif(run.command).ParseDiagnostics(run.result),
                 base::ExternalException);
    EXPECT_THROW(SarifURI(run.command).ParseDiagnostics(run.result),
                 base::ExternalException);
  }
  // Output cut off inside the log is not blank, so it reaches the JSON parser and fails with the
  // library's error instead of ExternalException.
  ParserRun run(OutputType::kSarif);
  run.result.linter.std_out = "{\"runs\": [";
  EXPECT_THROW(Sarif(run.command).ParseDiagnostics(run.result),
               json::exception);
}

// ansible-lint runs none of its other rules, for any file of the run, once
// a file fails to load or a playbook's syntax check fails, in a way it
// knows or not.
TEST(SarifParserTest, AnAnsibleLintRunStoppedEarlyRefusesItsBatch) {
  auto log = [](const std::string& driver, const std::string& rule) {
    json document = Log(
        {Result({Location("a.c", {{"startLine", 1}})}, {{"ruleId", rule}})});
    document["runs"][0]["tool"] = {{"driver", {{"name", driver}}}};
    return document.dump();
  };
  // The rule counts with or without a bracketed part, but a mere common beginning is not enough:
  // syntax-checker passes. The driver's name has to match too, since the same rule from another
  // tool does not refuse the batch.
  struct Case {
    std::string driver;
    std::string rule;
    bool refused;
  } cases[] = {
      {"ansible-lint", "syntax-check[specific]", true},
      {"ansible-lint", "syntax-check", true},
      {"ansible-lint", "load-failure[filenotfounderror]", true},
      {"ansible-lint", "internal-error", true},
      {"ansible-lint", "yaml[truthy]", false},
      {"ansible-lint", "syntax-checker", false},
      {"other-tool", "syntax-check[specific]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver + " " + c.rule);
    ParserRun batch(OutputType::kSarif);
    // b.c has no finding of its own. If the batch were accepted, b.c would look free of findings
    // although the other rules never ran on it.
    batch.paths = {"a.c", "b.c"};
    ParserRun::Write(batch.run_root, "a.c", kSarifSource);
    batch.result.linter.std_out = log(c.driver, c.rule);
    if (c.refused) {
      EXPECT_THROW(Sarif(batch.command).Parse(batch.result),
                   BatchFailureException);
    } else {
      EXPECT_EQ(DiagnosticsOf(Sarif(batch.command)
                                  .Parse(batch.result)
                                  .at(base::RelativePath("a.c")))
                    .size(),
                1u);
    }
    // Alone, the file's run is all there is: the failure is its finding.
    ParserRun alone(OutputType::kSarif);
    alone.paths = {"a.c"};
    ParserRun::Write(alone.run_root, "a.c", kSarifSource);
    alone.result.linter.std_out = log(c.driver, c.rule);
    const LintResultsMap map = Sarif(alone.command).Parse(alone.result);
    ASSERT_EQ(DiagnosticsOf(map.at(base::RelativePath("a.c"))).size(), 1u);
    EXPECT_EQ(
        DiagnosticsOf(map.at(base::RelativePath("a.c")))[0].diagnostic_name,
        c.rule);
  }
}

// The linter comes out of a context built from a config, not from a run's command as with Sarif
// above. `output: detekt_gradle` selects the class that Detekt() casts to.
class DetektGradleTest : public testing::LintContextTest {
 protected:
  DetektGradleTest() {
    WriteConfig(R"(lint:
  definitions:
    - name: detekt-gradle
      files: [java]
      commands:
        - {name: lint, output: detekt_gradle, run: gradle detekt, success_codes: [0, 1]}
)");
    context_ = Build();
  }
  const DetektGradle& Detekt() {
    const auto* linter =
        dynamic_cast<const DetektGradle*>(Find(*context_, "detekt-gradle"));
    EXPECT_NE(linter, nullptr);
    return *linter;
  }
  std::unique_ptr<LintContext> context_;
};

// Two of the five files count: the name has to be exactly detekt.sarif and a directory called
// build has to lie above it, at whatever depth. A build directory inside .git is not searched. The
// rule in each report tells which file it was read from.
TEST_F(DetektGradleTest, ReportsBelowBuildDirectoriesAreRead) {
  ParserRun run(OutputType::kDetektGradle);
  run.paths = {"src/A.kt"};
  ParserRun::Write(run.run_root, "src/A.kt", kSarifSource);
  const auto report = [](const std::string& rule) {
    return Log({Result({Location("src/A.kt", {{"startLine", 2}})},
                       {{"ruleId", rule}, {"level", "warning"}})})
        .dump();
  };
  ParserRun::Write(run.run_root, "build/reports/detekt/detekt.sarif",
                   report("Found"));
  ParserRun::Write(run.run_root, "app/build/detekt.sarif", report("Nested"));
  ParserRun::Write(run.run_root, "reports/detekt.sarif", report("NotBuild"));
  ParserRun::Write(run.run_root, ".git/build/detekt.sarif", report("InGit"));
  ParserRun::Write(run.run_root, "build/detekt.sarif.bak", report("Other"));
  const DetektGradle& linter = Detekt();
  // AfterRun() records the reports it finds in additional_files and ParseResult() reads them from
  // there, so the reports have to be written before the first call and the two calls cannot be
  // swapped.
  linter.AfterRun(run.result);
  EXPECT_EQ(run.result.additional_files.size(), 2u);
  // Exit code 1 is no failure as long as there are reports to read.
  run.result.linter.exit_code = 1;
  const LintResultsMap map = linter.ParseResult(run.result);
  std::vector<std::string> names;
  for (const Diagnostic& d :
       DiagnosticsOf(map.at(base::RelativePath("src/A.kt")))) {
    EXPECT_EQ(SarifShow(d),
              fmt::format("src/A.kt:2:1 medium {} [msg]", d.diagnostic_name));
    names.push_back(d.diagnostic_name);
  }
  // The order in which the two reports are found is left open.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Found", "Nested"));
}

// The report below out/ is not collected, so the exit code decides what the lack of reports means:
// nothing to say for a clean run, an error with a hint at the Gradle setting for exit code 1.
TEST_F(DetektGradleTest, AFailureWithoutReportsIsExplained) {
  ParserRun run(OutputType::kDetektGradle);
  run.paths = {"A.kt"};
  ParserRun::Write(run.run_root, "out/detekt.sarif", Log(json::array()).dump());
  const DetektGradle& linter = Detekt();
  linter.AfterRun(run.result);
  EXPECT_TRUE(run.result.additional_files.empty());
  // A clean run without reports has nothing to say.
  EXPECT_TRUE(DiagnosticsOf(
                  linter.ParseResult(run.result).at(base::RelativePath("A.kt")))
                  .empty());
  run.result.linter.exit_code = 1;
  try {
    linter.ParseResult(run.result);
    ADD_FAILURE() << "no error";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("did you set `sarif.enabled = true`?"));
  }
  // The hint is for a run with one target; with two, the call itself is refused.
  run.paths.push_back(base::RelativePath("B.kt"));
  EXPECT_THROW(linter.ParseResult(run.result), base::GslException);
  // Now there is a report, though cut off, and a second AfterRun() is needed to pick it up.
  // pop_back() returns to one target, so that the error seen is the parser's and not the refusal
  // above. The exit code is still 1: a report that was found is parsed instead of giving the hint.
  ParserRun::Write(run.run_root, "build/detekt.sarif", "{\"runs\": [");
  linter.AfterRun(run.result);
  run.paths.pop_back();
  EXPECT_THROW(linter.ParseResult(run.result), json::exception);
}

}  // namespace
}  // namespace torvy::cli::lint
