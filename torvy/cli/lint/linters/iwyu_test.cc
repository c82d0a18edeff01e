/*
 * Feeds reports to the parser and checks the fix it builds, mostly as short strings giving file,
 * offset, length and text. The fixture writes a small source file whose line offsets are known, so
 * expected values can be worked out by hand. One test also applies the fix and reads the file
 * back, and the last ones cover odd file layouts and runs that must fail.
 */
#include "torvy/cli/lint/linters/iwyu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

using testing::DiagnosticsOf;
using ::testing::ElementsAre;
using testing::ParserRun;

// Lines start at 0, 17, 35, 53, 68.
const char kIwyuSource[] =
    "// util: helpers\n"
    "#include \"util.h\"\n"
    "#include <vector>\n"
    "#include <map>\n"
    "int Twice(int x);\n";

struct IwyuRun : ParserRun {
  IwyuRun() : ParserRun(OutputType::kIwyu) {
    paths = {"src/util.cc"};
    Write(run_root, "src/util.cc", kIwyuSource);
  }

  // The one diagnostic's replacements as "file@offset+length>text"; none
  // when there is no diagnostic.
  std::vector<std::string> Replacements(const std::string& report) {
    // Puts the report on standard error and selects that stream, overriding whatever the test
    // chose before. A test that needs another stream has to call Parse() itself.
    result.linter.std_err = report;
    result.read_output_from = ReadOutputFrom::kStderr;
    const LintResultsMap map = Iwyu(command).Parse(result);
    EXPECT_EQ(map.size(), 1u);
    const auto& diagnostics =
        DiagnosticsOf(map.at(base::RelativePath("src/util.cc")));
    std::vector<std::string> shown;
    if (diagnostics.empty()) return shown;
    EXPECT_EQ(diagnostics.size(), 1u);
    const Diagnostic& d = diagnostics.front();
    EXPECT_EQ(d.message, "Includes do not match use");
    EXPECT_EQ(d.diagnostic_name, "incorrect-headers");
    EXPECT_EQ(d.level, Level::kHigh);
    EXPECT_EQ(d.file_path.path.string(), "src/util.cc");
    // The line stays 0 because the parser sets no position: one issue may cover several places and
    // files. The URL is empty because this parser implements Parse() itself and does not go
    // through the step that fills it from the definition.
    EXPECT_EQ(d.line, 0u);
    EXPECT_EQ(d.issue_url, "");
    EXPECT_EQ(d.autofix_options.size(), 1u);
    for (const Replacement& r : d.autofix_options.at(0).replacements) {
      shown.push_back(fmt::format("{}@{}+{}>{}", r.file_path.path.string(),
                                  r.offset, r.length, r.replacement_text));
    }
    return shown;
  }

  std::string Abs(const std::string& relative) {
    return (run_root / relative).string();
  }
};

TEST(IwyuTest, SuggestionsBecomeOneFix) {
  // Serves only to supply absolute paths while the table is built. The cases run in trees of their
  // own, so its root is replaced in the report later.
  IwyuRun probe;
  const std::string util = probe.Abs("src/util.cc");
  const std::string header = probe.Abs("src/util.h");
  struct Case {
    std::string name;
    std::string report;
    std::vector<std::string> expected;
  } cases[] = {
      {"correct includes",
       "(" + util + " has correct #includes/fwd-decls)\n",
       {}},
      {"a real report",
       "\n" + util +
           " should add these lines:\n#include <string>  // for string\n\n" +
           util +
           " should remove these lines:\n- #include <vector>  // lines 3-3\n\n"
           "The full include-list for " +
           util +
           ":\n#include \"util.h\"\n"
           "#include <string>  // for string\n---\n",
       {"src/util.cc@35+18>", "src/util.cc@17+0>#include <string>\n"}},
      {"two additions in one replacement, in report order",
       util + " should add these lines:\n#include <set>\nclass Fwd;\n"
              "#include \"a/b.h\"  // for B\n",
       {"src/util.cc@17+0>#include <set>\n#include \"a/b.h\"\n"}},
      {"removing lines 3-4 takes both line feeds",
       util +
           " should remove these lines:\n- #include <vector>  // lines 3-4\n",
       {"src/util.cc@35+33>"}},
      {"line numbers that are not numbers",
       util + " should remove these lines:\n- #include <vector>  // lines 3-x\n"
              "- #include <map>  // lines -4-4\n",
       {}},
      {"lines the file does not have are dropped",
       util + " should remove these lines:\n- #include <a>  // lines 0-1\n"
              "- #include <b>  // lines 5-6\n- #include <c>  // lines 4-3\n"
              "- #include <map>  // lines 4-4\n",
       {"src/util.cc@53+15>"}},
      {"several files, one fix",
       header + " should add these lines:\n#include <string>\n\n" + util +
           " should add these lines:\n#include <map>\n",
       {"src/util.cc@17+0>#include <map>\n",
        "src/util.h@0+0>#include <string>\n"}},
      {"a file outside the repository drops the whole issue",
       "/usr/include/x.h should add these lines:\n#include <y>\n" + util +
           " should add these lines:\n#include <map>\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IwyuRun run;
    // The include in this header is indented and so does not count as one, which is why the
    // expected insertion is at offset 0.
    ParserRun::Write(run.run_root, "src/util.h",
                     "#pragma once\n  #include <x>\n");
    // Paths as the tool prints them: absolute in the tree it ran on.
    std::string report = c.report;
    // Replaces until the probe's root no longer occurs, so the loop ends only if the new root does
    // not itself contain the old one.
    for (size_t at;
         (at = report.find(probe.run_root.string())) != std::string::npos;) {
      report.replace(at, probe.run_root.string().size(), run.run_root.string());
    }
    std::vector<std::string> shown = run.Replacements(report);
    // Both sides are sorted, so the test does not depend on the order of the replacements, in
    // which the parser puts removals before additions.
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
  }
}

// The run's duration is set to a large value to show that the serialized result still reports 0.
// The two removals touch, as 35 + 18 = 53 is where the next one starts, and their offsets, like
// that of the insertion at 17, refer to the file before any change. The final text shows that
// applying one does not shift the others.
TEST(IwyuTest, FixAppliesAndTakesNoTime) {
  IwyuRun run;
  run.result.duration = 5'000'000;
  run.result.linter.std_out =
      run.Abs("src/util.cc") +
      " should add these lines:\n#include <string>\n\n" +
      run.Abs("src/util.cc") +
      " should remove these lines:\n- #include <vector>  // lines 3-3\n"
      "- #include <map>  // lines 4-4\n";
  run.result.read_output_from = ReadOutputFrom::kStdout;
  const LintResultsMap map = Iwyu(run.command).Parse(run.result);
  const auto& factory = map.at(base::RelativePath("src/util.cc"));
  EXPECT_EQ(factory->Serialize().action_duration_ms(), 0);
  auto cursor = factory->MakeResults(run.run_root,
                                     std::filesystem::file_time_type::max());
  ASSERT_FALSE(cursor->AtEnd());
  cursor->ApplyFix(0);
  std::ifstream in(run.run_root.path() / "src/util.cc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "// util: helpers\n#include <string>\n#include \"util.h\"\n"
            "int Twice(int x);\n");
}

// Neither include qualifies as the insertion point: the first is indented, and the second is on a
// last line without a line feed. The addition therefore falls back to the start of the file.
TEST(IwyuTest, FilesWithoutIncludesOrFinalLineFeed) {
  IwyuRun run;
  ParserRun::Write(run.run_root, "src/util.cc",
                   "int x;\n  #include <a>\n#include <b>");
  EXPECT_THAT(run.Replacements(run.Abs("src/util.cc") +
                               " should add these lines:\n#include <c>\n"),
              ElementsAre("src/util.cc@0+0>#include <c>\n"));
}

// A named file that cannot be read, a second target and an output stream that was never chosen
// fail with three different exceptions. The target count is checked before the report is read, so
// an empty report is enough for the second. The third calls Parse() directly because
// Replacements() would set the stream.
TEST(IwyuTest, BadRunsFail) {
  IwyuRun gone;
  EXPECT_THROW(gone.Replacements(gone.Abs("src/gone.cc") +
                                 " should add these lines:\n#include <c>\n"),
               base::ErrnoException);
  IwyuRun two;
  two.paths.push_back(base::RelativePath("b.cc"));
  EXPECT_THROW(two.Replacements(""), base::GslException);
  IwyuRun unset;
  unset.result.read_output_from = static_cast<ReadOutputFrom>(0);
  EXPECT_THROW(Iwyu(unset.command).Parse(unset.result),
               base::ExternalException);
}

}  // namespace
}  // namespace torvy::cli::lint
