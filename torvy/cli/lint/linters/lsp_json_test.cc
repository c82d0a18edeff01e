/*
 * Drives the LSP parser end to end: a fixture writes a small target file, hands the parser a
 * string as the linter's standard output and renders each finding as one line of text. The tables
 * then compare those lines, or the start of the error message, case by case. Each table case gets
 * a new fixture, so no state passes between them. Two further tests cover an absent severity and
 * the demands on the target file.
 */
#include "torvy/cli/lint/linters/lsp_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using testing::DiagnosticsOf;
using testing::ParserRun;

// Line 1 (0-based) starts at byte 4.
const char kLspSource[] = "one\ntwo three\n";

// Renders as "sub/f.txt:2:5 medium W1 [m] range 8+5": path, 1-based line and column, level, code,
// message, then offset+length for each range. A finding without a range has no suffix, so a range
// added by mistake shows up in the comparison.
std::string LspShow(const Diagnostic& d) {
  std::string shown =
      fmt::format("{}:{}:{} {} {} [{}]", d.file_path.path.string(), d.line,
                  d.column, LevelWord(d.level), d.diagnostic_name, d.message);
  for (const Range& r : d.affected_ranges) {
    shown += fmt::format(" range {}+{}", r.offset, r.length);
  }
  return shown;
}

// The target is named "f.txt" in `paths` but written to "sub/f.txt", so the expected paths also
// prove that the action's directory is put in front.
struct LspRun : ParserRun {
  LspRun() : ParserRun(OutputType::kLspJson) {
    paths = {"f.txt"};
    SetAction("sub", "group");
    Write(run_root, "sub/f.txt", kLspSource);
  }
  std::vector<std::string> Shown(const std::string& output) {
    result.linter.std_out = output;
    const LintResultsMap map = LspJson(command).Parse(result);
    std::vector<std::string> shown;
    // Built from `paths` at the time of the call, so a test can swap the target before calling
    // Shown().
    const base::RelativePath key = base::RelativePath("sub") / paths.front();
    for (const Diagnostic& d : DiagnosticsOf(map.at(key))) {
      shown.push_back(LspShow(d));
    }
    return shown;
  }
};

// Takes 0-based positions as the protocol does, while the expected strings are 1-based.
json LspDiagnostic(int line, int character, int end_line, int end_character,
                   json extra = json::object()) {
  json d = {{"range",
             {{"start", {{"line", line}, {"character", character}}},
              {"end", {{"line", end_line}, {"character", end_character}}}}},
            {"message", "m"},
            {"severity", "Warning"},
            {"code", "W1"}};
  // update() replaces whole top-level keys: {"code", ""} overrides "W1", and a key not set above,
  // such as "tags", is added.
  d.update(extra);
  return d;
}

TEST(LspJsonTest, DiagnosticsBecomeFindings) {
  const json one = LspDiagnostic(1, 4, 1, 9);
  // The source has 14 bytes. An end at (2, 0) is byte 14 itself and one at (9, 0) is clamped to
  // it, so both give 4+10. A start at (9, 0) is clamped to 14 while its end is byte 4, which
  // leaves the empty range 14+0.
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> expected;
  } cases[] = {
      {"object",
       json{{"diagnostics", {one}}}.dump(),
       {"sub/f.txt:2:5 medium W1 [m] range 8+5"}},
      {"bare array",
       json{one}.dump(),
       {"sub/f.txt:2:5 medium W1 [m] range 8+5"}},
      {"empty output", "", {}},
      {"empty object", "{}", {}},
      {"levels and a zero-width range",
       json{LspDiagnostic(0, 0, 0, 0, {{"severity", "Error"}, {"source", "t"}}),
            LspDiagnostic(0, 1, 0, 1, {{"severity", "Information"}}),
            LspDiagnostic(0, 2, 0, 2, {{"severity", "Hint"}, {"code", ""}})}
           .dump(),
       {"sub/f.txt:1:1 high W1 [m]", "sub/f.txt:1:2 low W1 [m]",
        "sub/f.txt:1:3 low  [m]"}},
      {"end just past the file",
       json{LspDiagnostic(1, 0, 2, 0)}.dump(),
       {"sub/f.txt:2:1 medium W1 [m] range 4+10"}},
      {"end beyond the file",
       json{LspDiagnostic(1, 0, 9, 0)}.dump(),
       {"sub/f.txt:2:1 medium W1 [m] range 4+10"}},
      {"start beyond the file",
       json{LspDiagnostic(9, 0, 1, 0)}.dump(),
       {"sub/f.txt:10:1 medium W1 [m] range 14+0"}},
      {"related information",
       json{LspDiagnostic(
                0, 0, 0, 0,
                {{"relatedInformation",
                  {{{"message", "see"},
                    {"location",
                     {{"uri", "file:///x"}, {"range", one["range"]}}}}}}})}
           .dump(),
       {"sub/f.txt:1:1 medium W1 [m]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LspRun run;
    EXPECT_EQ(run.Shown(c.output), c.expected);
  }
}

TEST(LspJsonTest, BadDocumentsAreExplained) {
  // The cases fail at different stages: the first two while parsing JSON, the last while filling
  // the protobuf message, the others in the schema check. The scalar has an empty pointer, hence
  // the two spaces in "At  of 7".
  struct Case {
    std::string name;
    std::string output;
    std::string message;
  } cases[] = {
      {"white space", " \n", "Linter did not produce valid JSON, error was:\n"},
      {"truncated", R"({"diagnostics": [)",
       "Linter did not produce valid JSON, error was:\n"},
      {"tags", json{LspDiagnostic(0, 0, 0, 0, {{"tags", {1}}})}.dump(),
       "Linter did not produce valid LSP JSON, error was:\nAt /diagnostics/0 "
       "of "},
      {"code description",
       json{LspDiagnostic(0, 0, 0, 0, {{"codeDescription", {{"href", "h"}}}})}
           .dump(),
       "Linter did not produce valid LSP JSON, error was:\nAt /diagnostics/0"},
      {"lower-case severity",
       json{LspDiagnostic(0, 0, 0, 0, {{"severity", "error"}})}.dump(),
       "Linter did not produce valid LSP JSON, error was:\nAt "
       "/diagnostics/0/severity of \"error\" - "},
      {"no message",
       json{{{"range", LspDiagnostic(0, 0, 0, 0)["range"]}}}.dump(),
       "Linter did not produce valid LSP JSON, error was:\nAt /diagnostics/0"},
      {"other key", R"({"items": []})",
       "Linter did not produce valid LSP JSON, error was:\nAt "},
      {"a scalar", "7",
       "Linter did not produce valid LSP JSON, error was:\nAt  of 7"},
      {"numeric code", json{LspDiagnostic(0, 0, 0, 0, {{"code", 12}})}.dump(),
       "Could not parse result from linter. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LspRun run;
    try {
      run.Shown(c.output);
      // Reached when nothing was thrown; without it a document accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const base::UserException& e) {
      // Just the start is compared, because the rest is the wording of the JSON, schema or
      // protobuf library.
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
      // Reads as an implication: if the schema check failed, the message must end with the newline
      // that Explain() adds. Other messages are free to end as they like.
      EXPECT_TRUE(std::string(e.what()).ends_with('\n') ||
                  !c.message.starts_with("Linter did not produce valid LSP"))
          << e.what();
    }
  }
}

TEST(LspJsonTest, MissingSeverityEndsTheParse) {
  LspRun run;
  json d = LspDiagnostic(0, 0, 0, 0);
  // The schema accepts a diagnostic without a severity, so the failure comes later, in
  // ConvertFromProto(), where the unset field reads as 0.
  d.erase("severity");
  try {
    // The first diagnostic is valid, which shows that one bad entry discards the whole report.
    run.Shown(json{LspDiagnostic(0, 0, 0, 0), d}.dump());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid severity value: 0");
  }
}

TEST(LspJsonTest, NeedsExactlyOneTargetAndReadableFile) {
  LspRun run;
  run.paths.push_back(base::RelativePath("g.txt"));
  // The output is a valid empty list, so the second path alone causes the exception.
  EXPECT_THROW(run.Shown("[]"), base::GslException);
  run.paths = {"gone.txt"};
  // A zero-width range does not read the file; a real one does.
  EXPECT_EQ(run.Shown(json{LspDiagnostic(0, 0, 0, 0)}.dump()),
            std::vector<std::string>{"sub/gone.txt:1:1 medium W1 [m]"});
  // One character wide, so the offsets are needed and the missing file is opened.
  EXPECT_THROW(run.Shown(json{LspDiagnostic(0, 0, 0, 1)}.dump()),
               base::ErrnoException);
}

}  // namespace
}  // namespace torvy::cli::lint
