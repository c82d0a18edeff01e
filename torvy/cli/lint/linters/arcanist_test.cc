/*
 * Runs Arcanist JSON through the parser against a small source file written to the run's root, and
 * compares diagnostics and fixes as strings. The source has known line starts, so the expected
 * byte offsets can be checked by hand. The second test collects messages that must throw, and
 * shows when a missing source file matters.
 */
#include "torvy/cli/lint/linters/arcanist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/linters/parser_testing.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::ParserRun;

// The third line starts at byte 8; the text ends at 19.
const char kArcSource[] = "one\ntwo\nthree four\n";

// The source file really exists under the run root, because a fix needs its line index.
struct ArcanistRun : ParserRun {
  ArcanistRun() : ParserRun(OutputType::kArcanist) {
    paths = {"src/a.txt"};
    Write(run_root, "src/a.txt", kArcSource);
  }

  // "file:line:col level code message" and each fix as
  // "{offset+length>text}".
  std::vector<std::string> Shown(const std::string& output) {
    result.linter.std_out = output;
    std::vector<std::string> shown;
    // Takes the output as text, so the JSON parsing is tested along with the mapping of messages.
    for (const Diagnostic& d : Arcanist(command).ParseDiagnostics(result)) {
      std::string text = fmt::format(
          "{}:{}:{} {} {} {}", d.file_path.path.string(), d.line, d.column,
          LevelWord(d.level), d.diagnostic_name, d.message);
      for (const Autofix& fix : d.autofix_options) {
        for (const Replacement& r : fix.replacements) {
          // Doubled braces print as single ones, so offset 11, length 3 and no replacement text
          // show as `{11+3>}`.
          text += fmt::format(" {{{}+{}>{}}}", r.offset, r.length,
                              r.replacement_text);
        }
      }
      shown.push_back(text);
    }
    return shown;
  }
};

TEST(ArcanistTest, MessagesBecomeDiagnostics) {
  struct Case {
    std::string name;
    json messages;
    std::vector<std::string> expected;
  } cases[] = {
      {"none", json::array(), {}},
      {"defaults",
       {{{"Severity", "advice"}}},
       {"src/a.txt:1:1 low unspecified No 'Description' provided"}},
      {"every severity, any case",
       {{{"Severity", "ERROR"},
         {"Code", "E1"},
         {"Description", "d"},
         {"Line", 2},
         {"Char", 3}},
        {{"Severity", "autofix"}, {"Code", "A"}},
        {{"Severity", "Warning"}, {"Code", "W"}},
        {{"Severity", "disabled"}, {"Code", "D"}},
        {{"Code", "none given"}}},
       {"src/a.txt:2:3 high E1 d",
        "src/a.txt:1:1 high A No 'Description' provided",
        "src/a.txt:1:1 medium W No 'Description' provided",
        "src/a.txt:1:1 low D No 'Description' provided",
        "src/a.txt:1:1 high none given No 'Description' provided"}},
      {"a deletion and an insertion",
       {{{"Severity", "autofix"},
         {"Code", "X"},
         {"Line", 3},
         {"Char", 4},
         {"OriginalText", "ee "},
         {"ReplacementText", ""}},
        {{"Severity", "autofix"},
         {"Code", "Y"},
         {"Line", 4},
         {"Char", 1},
         {"ReplacementText", "end\n"}}},
       {"src/a.txt:3:4 high X No 'Description' provided {11+3>}",
        "src/a.txt:4:1 high Y No 'Description' provided {19+0>end\n}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArcanistRun run;
    EXPECT_EQ(run.Shown(c.messages.dump()), c.expected);
  }
}

TEST(ArcanistTest, BadMessagesFail) {
  ArcanistRun run;
  try {
    run.Shown(R"([{"Severity": "fatal"}])");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected severity:'fatal' reported from linter.");
  }
  // A null member is present, so the parser goes on to build a fix and fails when it reads the
  // null as a string.
  EXPECT_THROW(run.Shown(R"([{"ReplacementText": null}])"), json::type_error);
  EXPECT_THROW(run.Shown(R"([{"Line": 0, "ReplacementText": "x"}])"),
               std::out_of_range);
  EXPECT_THROW(run.Shown(R"([{"Line": 2, "Char": 9, "ReplacementText": "x"}])"),
               std::out_of_range);
  // A number given as a string is refused, not converted.
  EXPECT_THROW(run.Shown(R"([{"Line": "2"}])"), json::type_error);
  EXPECT_THROW(run.Shown("[3]"), json::type_error);
  EXPECT_THROW(run.Shown("[{"), json::parse_error);
  ArcanistRun gone;
  // Once the file is gone, a plain message still parses, since its position is copied unchecked;
  // only the message with a fix has to open the file and fails.
  std::filesystem::remove(gone.run_root.path() / "src/a.txt");
  EXPECT_THAT(gone.Shown(R"([{"Severity": "warning"}])"),
              ElementsAre("src/a.txt:1:1 medium unspecified No 'Description' "
                          "provided"));
  EXPECT_THROW(gone.Shown(R"([{"ReplacementText": "x"}])"), DiscardError);
  ArcanistRun two;
  // `b` is never created: the path count is checked before any file is needed, and the empty array
  // holds no message that could fail.
  two.paths.push_back(base::RelativePath("b"));
  EXPECT_THROW(two.Shown("[]"), base::GslException);
}

}  // namespace
}  // namespace torvy::cli::lint
