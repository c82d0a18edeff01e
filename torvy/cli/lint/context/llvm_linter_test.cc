/*
 * Feeds fixes documents to LlvmLinter::ParseResult, with a small source file on disk, and compares
 * the diagnostics with one-line renderings. The fixture builds the linter from a configuration,
 * writes the source and keeps the run; Parse stores a document as the run's temporary file
 * content, parses it and renders each diagnostic through LlvmShow, so expected values are plain
 * strings. Other tests apply a fix to the file, expect exceptions for malformed documents, and
 * call CheckYamlDepth directly to tell deep nesting from mere length.
 */
#include "torvy/cli/lint/context/llvm_linter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using testing::ParserRun;

// "int* p = 0;\n" is 12 bytes; the second line starts at offset 12.
const char kLlvmSource[] = "int* p = 0;\nint q = 1;\n";

// Position, level, name, message, issue URL, then each autofix as
// "{message: offset+length>text ...}" and each range as "[offset+length]".
std::string LlvmShow(const Diagnostic& d) {
  std::string shown = fmt::format(
      "{}:{}:{} {} {} {} <{}>", d.file_path.path.string(), d.line, d.column,
      LevelWord(d.level), d.diagnostic_name, d.message, d.issue_url);
  for (const Autofix& fix : d.autofix_options) {
    shown += " {" + fix.message + ":";
    for (const Replacement& r : fix.replacements) {
      // The path comes before the offset: replacing byte 9 of src/a.cc shows as
      // "src/a.cc@9+1>nullptr". A deletion has nothing after the ">".
      shown += fmt::format(" {}@{}+{}>{}", r.file_path.path.string(), r.offset,
                           r.length, r.replacement_text);
    }
    shown += "}";
  }
  for (const Range& r : d.affected_ranges) {
    shown += fmt::format(" [{}@{}+{}]", r.file_path.path.string(), r.offset,
                         r.length);
  }
  return shown;
}

// Holds one run with one target. Tests may change run_ or the file on disk before they call Parse;
// gtest builds a new fixture for each test, so such changes don't leak into the next one.
class LlvmLinterTest : public testing::LintContextTest {
 protected:
  LlvmLinterTest() {
    WriteConfig(R"(lint:
  definitions:
    - name: tidy
      files: [c++-source]
      issue_url_format: https://clang.test/{}.html
      commands:
        - {name: lint, output: llvm, run: clang-tidy x, success_codes: [0, 1], read_output_from: tmp_file}
)");
    context_ = Build();
    // The cast checks that "output: llvm" in the configuration selects this linter class;
    // ParseResult is then called on the class under test.
    linter_ = dynamic_cast<const LlvmLinter*>(Find(*context_, "tidy"));
    EXPECT_NE(linter_, nullptr);
    run_.paths = {"src/a.cc"};
    // The source must exist with exactly these bytes, because lines and columns are worked out
    // from its content.
    ParserRun::Write(run_.run_root, "src/a.cc", kLlvmSource);
    run_.result.read_output_from = ReadOutputFrom::kTmpFile;
  }

  // Exceptions from ParseResult pass through to the caller, which the failure tests rely on. A
  // document without diagnostics still has to give an entry for the target: map.at would throw if
  // the key were missing.
  std::vector<std::string> Parse(const std::string& document) {
    run_.result.tmpfile = document;
    const LintResultsMap map = linter_->ParseResult(run_.result);
    EXPECT_EQ(map.size(), 1u);
    std::vector<std::string> shown;
    for (const Diagnostic& d :
         DiagnosticsOf(map.at(base::RelativePath("src/a.cc")))) {
      shown.push_back(LlvmShow(d));
    }
    return shown;
  }

  // One diagnostic entry of `name` at `offset` in `file`, with `extra`
  // lines (indented for the entry) appended.
  static std::string Entry(const std::string& file, const std::string& offset,
                           const std::string& level = "Warning",
                           const std::string& name = "modernize-use-nullptr",
                           const std::string& extra = "") {
    // The offset is text so that tests can also write values that are no valid number, such as
    // "twelve" or "-1". `extra` follows the Level line, so lines indented by four spaces become
    // further keys of the same entry.
    return fmt::format(
        "  - DiagnosticName:  {}\n"
        "    DiagnosticMessage:\n"
        "      Message:         'use nullptr'\n"
        "      FilePath:        '{}'\n"
        "      FileOffset:      {}\n"
        "    Level:           {}\n{}",
        name, file, offset, level, extra);
  }

  // Entries may name the source by this full path or relative to the repository; the tests mix
  // both and expect the same "src/a.cc" in the result.
  std::string Absolute(const std::string& relative) {
    return (run_.run_root / relative).string();
  }

  // Kept for the whole test, since linter_ is a plain pointer to a linter found in it.
  std::unique_ptr<LintContext> context_;
  const LlvmLinter* linter_ = nullptr;
  ParserRun run_{OutputType::kLlvm};
};

// Offsets count bytes from zero. The first line has 12 bytes and the second 11, so the file has
// 23: offset 9 is 1:10, 12 is 2:1, 23 is still a position at 3:1, and 24 is past the end and gives
// 0:0.
TEST_F(LlvmLinterTest, EntriesBecomeDiagnostics) {
  const std::string fix = Absolute("src/a.cc");
  // Besides positions, the table fixes what happens to odd files. A missing one keeps its message,
  // lowered to a note without a path, and the entry after it is read as usual. An empty path or
  // one outside the repository drops the entry.
  struct Case {
    std::string name;
    std::string document;
    // One rendering per diagnostic in document order. An empty list means that parsing succeeds
    // and finds nothing, not that it fails.
    std::vector<std::string> expected;
  } cases[] = {
      {"empty output", "", {}},
      {"null document", "~\n", {}},
      {"no diagnostics", "---\nMainSourceFile: x\n...\n", {}},
      {"null diagnostics", "Diagnostics: ~\n", {}},
      {"empty diagnostics", "Diagnostics: []\n", {}},
      {"the first byte and the start of the second line",
       "Diagnostics:\n" + Entry("src/a.cc", "0") +
           Entry(fix, "12", "Error", "bugprone-x"),
       {"src/a.cc:1:1 medium modernize-use-nullptr use nullptr "
        "<https://clang.test/modernize-use-nullptr.html>",
        "src/a.cc:2:1 high bugprone-x use nullptr "
        "<https://clang.test/bugprone-x.html>"}},
      {"compiler errors have no page",
       "Diagnostics:\n" +
           Entry("src/a.cc", "5", "Error", "clang-diagnostic-error"),
       {"src/a.cc:1:6 high clang-diagnostic-error use nullptr <>"}},
      {"text around the document",
       "2 warnings generated.\n---\nDiagnostics:\n" + Entry(fix, "9") +
           "...\nSuppressed 3 warnings.\n---\n",
       {"src/a.cc:1:10 medium modernize-use-nullptr use nullptr "
        "<https://clang.test/modernize-use-nullptr.html>"}},
      {"the end of the file is the position after it",
       "Diagnostics:\n" + Entry(fix, "23"),
       {"src/a.cc:3:1 medium modernize-use-nullptr use nullptr "
        "<https://clang.test/modernize-use-nullptr.html>"}},
      // Another file that does not exist costs only its own finding.
      {"a file that does not exist",
       "Diagnostics:\n" + Entry("src/gone.cc", "0") + Entry(fix, "12"),
       {".:0:0 note modernize-use-nullptr use nullptr (reported for "
        "src/gone.cc, which does not exist) "
        "<https://clang.test/modernize-use-nullptr.html>",
        "src/a.cc:2:1 medium modernize-use-nullptr use nullptr "
        "<https://clang.test/modernize-use-nullptr.html>"}},
      {"past the end of the file: no position",
       "Diagnostics:\n" + Entry(fix, "24"),
       {"src/a.cc:0:0 medium modernize-use-nullptr use nullptr "
        "<https://clang.test/modernize-use-nullptr.html>"}},
      {"no file: dropped, without offset or message",
       "Diagnostics:\n  - DiagnosticName: clang-diagnostic-error\n"
       "    DiagnosticMessage:\n      FilePath: ''\n    Level: Error\n",
       {}},
      {"paths relative to the build directory",
       "Diagnostics:\n" +
           Entry("../src/a.cc", "9", "Warning", "n",
                 "    BuildDirectory: '" + Absolute("build") + "'\n"),
       {"src/a.cc:1:10 medium n use nullptr <https://clang.test/n.html>"}},
      {"a file outside the repository is dropped unread",
       "Diagnostics:\n" + Entry("/usr/include/stdio.h", "999999"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases can share one fixture because Parse replaces the whole document each time and
    // nothing here changes the source.
    EXPECT_EQ(Parse(c.document), c.expected);
  }
}

// The message and each note give one autofix apiece. A note's fix carries the note's text; the
// message's own has an empty label and so shows as "{:". A replacement with an empty path is left
// out, and when that leaves none, as in the second entry, no empty autofix appears. A note without
// replacements adds nothing.
TEST_F(LlvmLinterTest, FixesOfTheMessageAndItsNotes) {
  const std::string file = Absolute("src/a.cc");
  // Each {0} becomes the full path of the source. The raw string leaves the \n in the inserted
  // text to YAML, which turns it into a line break inside double quotes.
  const std::string document = fmt::format(
      R"(---
MainSourceFile: '{0}'
Diagnostics:
  - DiagnosticName: modernize-use-nullptr
    DiagnosticMessage:
      Message: use nullptr
      FilePath: '{0}'
      FileOffset: 9
      Replacements:
        - FilePath: '{0}'
          Offset: 9
          Length: 1
          ReplacementText: nullptr
        - FilePath: ''
          Offset: 0
          Length: 0
          ReplacementText: lost
    Notes:
      - Message: no fix here
        FilePath: '{0}'
        FileOffset: 0
      - Message: or insert
        FilePath: '{0}'
        FileOffset: 0
        Replacements:
          - FilePath: '{0}'
            Offset: 12
            Length: 0
            ReplacementText: "// q\n"
    Ranges:
      - FilePath: '{0}'
        FileOffset: 9
        Length: 1
    Level: Warning
  - DiagnosticName: readability-x
    DiagnosticMessage:
      Message: only a note fixes
      FilePath: 'src/a.cc'
      FileOffset: 12
      Replacements:
        - FilePath: ''
          Offset: 0
          Length: 0
          ReplacementText: lost
    Notes:
      - Message: delete
        Replacements:
          - FilePath: '{0}'
            Offset: 12
            Length: 11
            ReplacementText: ''
    Level: Warning
...
)",
      file);
  // Traced on the source: 9+1 is the "0" that becomes nullptr, 12+0 inserts before the second line
  // without removing anything, and 12+11 removes that line with its line break, up to the end at
  // 23.
  EXPECT_THAT(
      Parse(document),
      ElementsAre("src/a.cc:1:10 medium modernize-use-nullptr use nullptr "
                  "<https://clang.test/modernize-use-nullptr.html> "
                  "{: src/a.cc@9+1>nullptr} {or insert: src/a.cc@12+0>// q\n} "
                  "[src/a.cc@9+1]",
                  "src/a.cc:2:1 medium readability-x only a note fixes "
                  "<https://clang.test/readability-x.html> "
                  "{delete: src/a.cc@12+11>}"));
}

// The fix reaches the file through the results, as `check --fix` applies it.
TEST_F(LlvmLinterTest, FixApplies) {
  const std::string file = Absolute("src/a.cc");
  // fmt takes single braces for placeholders, so those of the YAML mapping are doubled.
  run_.result.tmpfile = fmt::format(
      "Diagnostics:\n"
      "  - DiagnosticName: x\n    DiagnosticMessage:\n"
      "      Message: m\n      FilePath: '{0}'\n      FileOffset: 9\n"
      "      Replacements:\n        - {{FilePath: '{0}', Offset: 9, "
      "Length: 1, ReplacementText: nullptr}}\n    Level: Warning\n",
      file);
  const LintResultsMap map = linter_->ParseResult(run_.result);
  auto cursor =
      map.at(base::RelativePath("src/a.cc"))
          ->MakeResults(run_.run_root, std::filesystem::file_time_type::max());
  // Applying a fix needs a current result, so the test stops here if there is none.
  ASSERT_FALSE(cursor->AtEnd());
  cursor->ApplyFix(0);
  std::ifstream in(run_.run_root.path() / "src/a.cc");
  // Only byte 9 is replaced. The rest of the first line and the whole second line must come back
  // unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "int* p = nullptr;\nint q = 1;\n");
}

// The exception types differ with the stage that fails: YAML types for syntax, structure and
// conversions, runtime_error for an unknown level, and the base exceptions for the depth check and
// the precondition.
TEST_F(LlvmLinterTest, BadDocumentsFail) {
  const std::string fix = Absolute("src/a.cc");
  // Level words are case-sensitive: "Warning" is accepted elsewhere, "warning" is not.
  EXPECT_THROW(Parse("Diagnostics:\n" + Entry(fix, "0", "warning")),
               std::runtime_error);
  // The message is checked too, so the exception is caught by hand; without ADD_FAILURE the test
  // would pass when nothing is thrown.
  try {
    Parse("Diagnostics:\n" + Entry(fix, "0", "Remark"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown level type Remark");
  }
  // The entry has a file, offset, message and level but no DiagnosticName, which is required once
  // the entry names a file.
  EXPECT_THROW(Parse("Diagnostics:\n  - DiagnosticMessage:\n      FilePath: "
                     "'src/a.cc'\n      FileOffset: 0\n      Message: m\n"
                     "    Level: Warning\n"),
               YAML::InvalidNode);
  EXPECT_THROW(Parse("Diagnostics:\n" + Entry(fix, "twelve")),
               YAML::BadConversion);
  // A negative offset fails to convert instead of wrapping around to a huge position.
  EXPECT_THROW(Parse("Diagnostics:\n" + Entry(fix, "-1")), YAML::BadConversion);
  // A root that is plain text has no keys to look up. That is an error, unlike an empty or null
  // document, which counts as no diagnostics.
  EXPECT_THROW(Parse("bare\n"), YAML::BadSubscript);
  EXPECT_THROW(Parse("Diagnostics: [\n"), YAML::ParserException);
  // The type is the one CheckYamlDepth throws, not the parser's as for the single open bracket
  // above, so the nesting is refused before the parser meets it.
  EXPECT_THROW(Parse(std::string(5000, '[')), base::ExternalException);
  // This comes last because the second path stays in run_. With an empty document, which otherwise
  // parses, the failure can only come from the number of paths.
  run_.paths.push_back(base::RelativePath("b.cc"));
  EXPECT_THROW(Parse(""), base::GslException);
}

// The target itself gone since the run: the run's results go with it.
TEST_F(LlvmLinterTest, ATargetGoneSinceTheRunIsADiscard) {
  // The fixture wrote the file, so it has to be removed here. An entry for some other missing file
  // would only become a note; for the target itself the whole parse throws.
  std::filesystem::remove(run_.run_root.path() / "src/a.cc");
  EXPECT_THROW(Parse("Diagnostics:\n" + Entry("src/a.cc", "0")), DiscardError);
}

// Garbage, cut and huge documents end in a result or a clear error.
TEST_F(LlvmLinterTest, SurvivesGarbageAndHugeOutput) {
  // Half of this text ends before the Level line, so the truncated case always holds an incomplete
  // entry.
  const std::string whole =
      "---\nDiagnostics:\n" + Entry(Absolute("src/a.cc"), "9") + "...\n";
  // Size alone is no reason to fail: a note of 8 MiB parses, while deep nesting and bytes that are
  // no YAML must throw. The garbage string is given its length because it contains a zero byte,
  // which would otherwise end it.
  const struct {
    std::string name;
    std::string output;
    bool fails;
  } cases[] = {
      {"garbage", std::string("\xff\xfe\x00\x01: [{\"\n\t- x", 12), true},
      {"truncated", whole.substr(0, whole.size() / 2), true},
      {"whole", whole, false},
      {"deep flow", std::string(16 << 20, '['), true},
      {"deep block",
       [] {
         std::string text = "Diagnostics:\n";
         // Each "- " opens a sequence inside the one before, so this single line nests 100000
         // levels deep.
         for (int i = 0; i < 100000; ++i) text += "- ";
         return text;
       }(),
       true},
      {"huge message",
       "Diagnostics:\n" + Entry(Absolute("src/a.cc"), "9", "Warning", "x") +
           "    Notes:\n      - Message: '" + std::string(8 << 20, 'm') + "'\n",
       false},
      {"huge garbage", std::string(16 << 20, '\x80'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any standard exception will do if it has a message. A stack overflow in a recursive parser
    // would not arrive here as an exception but end the whole test program, which the deep cases
    // would reveal.
    try {
      Parse(c.output);
      EXPECT_FALSE(c.fails) << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// 300 levels are too deep and a few are fine. The same 300 brackets must not count inside quotes,
// plain text or comments, where YAML reads them as characters. One quoted case ends in an escaped
// quote, which must not be taken for the closing one.
TEST(CheckYamlDepthTest, BoundsNestingNotLength) {
  const struct {
    std::string name;
    std::string text;
    bool fails;
  } cases[] = {
      {"a fixes document",
       "---\nDiagnostics:\n  - DiagnosticName: x\n    Level: Warning\n...\n",
       false},
      {"brackets inside quotes",
       "M: '" + std::string(300, '[') + "'\n" + "N: \"" +
           std::string(300, '{') + "\\\"\"\n",
       false},
      {"brackets inside a plain scalar", "M: a" + std::string(300, '[') + "\n",
       false},
      {"brackets in a comment", "# " + std::string(300, '[') + "\n", false},
      {"a long document", std::string(100000, '\n') + "a: [[1], {b: 2}]\n",
       false},
      {"blank lines of any length", std::string(5000, ' ') + "\na: 1\n", false},
      {"deep flow", "a: " + std::string(300, '[') + std::string(300, ']'),
       true},
      {"deep block sequence",
       [] {
         // All markers stand on one line, so depth cannot be judged by indentation alone.
         std::string text;
         for (int i = 0; i < 300; ++i) text += "- ";
         return text + "x\n";
       }(),
       true},
      {"deep block mapping",
       [] {
         // Line i is indented by i spaces, which makes each mapping the value of the key above it.
         // The text has 44850 spaces and 900 other bytes, less than half of the long document that
         // passes, so it is the nesting that fails.
         std::string text;
         for (int i = 0; i < 300; ++i) text += std::string(i, ' ') + "k:\n";
         return text;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW(CheckYamlDepth(c.text), base::ExternalException);
    } else {
      EXPECT_NO_THROW(CheckYamlDepth(c.text));
    }
  }
}

}  // namespace
}  // namespace torvy::cli::lint
