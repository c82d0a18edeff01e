/*
 * Pins the label texts, the message conversion with its losses and errors, the lifetime of the
 * scratch directory, the choice of output and the YAML report. The first group of tests works on a
 * LintAction built in the test, the second on an ActionResult from a fixture. Tables of cases run
 * through one loop, with SCOPED_TRACE telling which row failed. The YAML tests go through the
 * local Format helper, one comparing the exact text and the other parsing it again.
 */
#include "torvy/cli/lint/definition/lint_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Covers the three path forms (none, one, several) along with both origins and both sides. The
// rows with directory "." show that joining adds no "./" in front: "." and scripts/a.sh give
// scripts/a.sh.
TEST(LintActionTest, Labels) {
  struct {
    std::vector<base::RelativePath> paths;
    base::RelativePath directory;
    ActionOrigin origin;
    bool upstream;
    std::string expected;
  } cases[] = {
      {{},
       ".",
       ActionOrigin::kOnDemand,
       false,
       "[on-demand] [shellcheck:lint:(empty action):HEAD]"},
      {{"a.sh"},
       "sub/dir",
       ActionOrigin::kOnDemand,
       false,
       "[on-demand] [shellcheck:lint:sub/dir/a.sh:HEAD]"},
      {{"a.sh", "b.sh", "c.sh"},
       "sub/dir",
       ActionOrigin::kMonitor,
       true,
       "[monitor] [shellcheck:lint:sub/dir/a.sh... (3 files):upstream]"},
      {{"scripts/a.sh", "scripts/b.sh"},
       ".",
       ActionOrigin::kOnDemand,
       false,
       "[on-demand] [shellcheck:lint:scripts/a.sh... (2 files):HEAD]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    LintAction action;
    action.paths = c.paths;
    action.directory = c.directory;
    action.linter = "shellcheck";
    action.command = "lint";
    action.origin = c.origin;
    action.upstream = c.upstream;
    EXPECT_EQ(FormatLintActionLabel(action), c.expected);
  }
}

// The values are picked so that each loss shows: a duration and an expiration that do not divide
// evenly, and a directory and an origin that differ from the defaults a restored action starts
// with.
TEST(LintActionTest, ProtoRoundTrip) {
  LintAction action;
  action.paths = {"a.sh", "dir/b.sh"};
  action.directory = "sub";
  action.linter = "shellcheck";
  action.command = "lint";
  action.verb = TorvyVerb::kFmt;
  action.file_group_name = "group";
  action.report = base::AbsolutePath("/tmp/report.yaml");
  action.cache_hit = CacheHit::kHtlUpstream;
  action.action_duration = 1999;
  // The int64_t factor makes the product 64 bits wide; 1700000000 * 1000000 does not fit in 32.
  // The extra 999999 microseconds are just short of a second, so rounding up would give 1700000001
  // where truncation gives 1700000000.
  action.cache_expiration = MicrosecondTime(
      std::chrono::microseconds(int64_t{1700000000} * 1000000 + 999999));
  action.origin = ActionOrigin::kMonitor;
  action.upstream = true;

  proto::v1::LintAction message;
  // LintActionToProto does not touch this field, so the text set beforehand has to survive the
  // call.
  message.set_parser("kept");
  LintActionToProto(action, message);
  EXPECT_THAT(message.paths(), ElementsAre("a.sh", "dir/b.sh"));
  EXPECT_EQ(message.report(), "/tmp/report.yaml");
  EXPECT_EQ(message.verb(), cli::proto::v1::TORVY_VERB_FMT);
  EXPECT_EQ(message.cache_hit(), proto::v1::CACHE_HIT_HTL_UPSTREAM);
  EXPECT_EQ(message.action_duration_ms(), 1);  // truncated
  EXPECT_EQ(message.cache_expiration(), 1700000000);
  EXPECT_EQ(message.parser(), "kept");

  // Through the wire, as the result cache stores it.
  proto::v1::LintAction parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  LintAction restored;
  LintActionFromProto(parsed, restored);
  EXPECT_EQ(restored.paths, action.paths);
  EXPECT_EQ(restored.directory, base::RelativePath("."));  // not carried
  EXPECT_EQ(restored.linter, "shellcheck");
  EXPECT_EQ(restored.command, "lint");
  EXPECT_EQ(restored.verb, TorvyVerb::kFmt);
  EXPECT_EQ(restored.file_group_name, "group");
  EXPECT_EQ(restored.report, action.report);
  EXPECT_EQ(restored.cache_hit, CacheHit::kHtlUpstream);
  // 1999 microseconds were stored as 1 millisecond, and 1 * 1000 comes back. A second round trip
  // would lose nothing more.
  EXPECT_EQ(restored.action_duration, 1000);
  EXPECT_EQ(restored.cache_expiration.time_since_epoch().count(),
            int64_t{1700000000} * 1000000);
  EXPECT_EQ(restored.origin, ActionOrigin::kOnDemand);  // not carried
  EXPECT_TRUE(restored.upstream);
}

// Starts from an action that already holds values, because the conversion merges into its target.
// The message has no report, so the old one stays, and the new path goes after the old one.
TEST(LintActionTest, FromProtoKeepsWhatTheMessageLacks) {
  LintAction action;
  action.report = base::AbsolutePath("/old/report");
  action.verb = TorvyVerb::kCheck;
  action.paths = {"first"};
  proto::v1::LintAction message;
  message.add_paths("second");
  // 7 lies outside 0 to 2 and is neither int32 limit, so the verb is kept without an error. The
  // verb has to be set here: left unset it would read as 0 and overwrite kCheck.
  message.set_verb(static_cast<cli::proto::v1::TorvyVerb>(7));
  // 9 lies outside 1 to 3. For this field an unknown number is not ignored but stored as
  // kUnspecified.
  message.set_cache_hit(static_cast<proto::v1::CacheHit>(9));
  LintActionFromProto(message, action);
  EXPECT_EQ(action.report, base::AbsolutePath("/old/report"));
  EXPECT_EQ(action.verb, TorvyVerb::kCheck);
  EXPECT_EQ(action.cache_hit, CacheHit::kUnspecified);
  EXPECT_THAT(action.paths, ElementsAre("first", "second"));
}

// Each row spoils one field of an otherwise empty message, so the order in which the conversion
// reads the fields cannot hide the expected error behind another.
TEST(LintActionTest, FromProtoErrors) {
  struct {
    std::function<void(proto::v1::LintAction&)> set;
    std::string expected;
  } cases[] = {
      {[](auto& m) {
         m.set_verb(static_cast<cli::proto::v1::TorvyVerb>(
             std::numeric_limits<int32_t>::max()));
       },
       "'2147483647' is not a valid linter command value"},
      {[](auto& m) {
         m.set_verb(static_cast<cli::proto::v1::TorvyVerb>(
             std::numeric_limits<int32_t>::min()));
       },
       "'-2147483648' is not a valid linter command value"},
      {[](auto& m) { m.set_report("relative/report"); },
       "AbsolutePath can not be constructed with a relative path: "
       "relative/report"},
      {[](auto& m) { m.add_paths("/abs"); },
       "RelativePath can not be constructed with an absolute path: /abs"},
      {[](auto& m) { m.add_paths("../up"); },
       "RelativePath can not contain ..: ../up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    proto::v1::LintAction message;
    c.set(message);
    LintAction action;
    try {
      LintActionFromProto(message, action);
      // ADD_FAILURE records the miss and lets the loop go on to the next row, where FAIL would
      // leave the test.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// The path is copied into a variable outside the block because TempDir returns a reference into
// the directory object, which is gone by the last check.
TEST(LintActionTest, TempDirIsMadeOnceAndRemovedWithTheLastCopy) {
  fs::path path;
  {
    LintAction action;
    path = action.TempDir();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(action.TempDir(), path);
    // Copied after the directory exists, so both actions hold the same pointer. A copy taken
    // before the first TempDir call would get a directory of its own.
    LintAction copy = action;
    EXPECT_EQ(copy.TempDir(), path);
  }
  // Both owners ended with the block, which is what removes the directory.
  EXPECT_FALSE(fs::exists(path));
}

class ActionResultTest : public ::testing::Test {
 protected:
  base::AbsolutePath root_{"/repo"};
  std::vector<base::RelativePath> paths_{"a.sh"};
  // Keeps references to root_ and paths_, so it is declared after them: members are built in this
  // order and destroyed in reverse. The one root serves as all three roots.
  ActionResult result_{root_, root_, root_, paths_};
};

TEST_F(ActionResultTest, GetOutputPrefersTheParserProgram) {
  result_.linter.std_out = "out \n\n";
  result_.linter.std_err = "err";
  result_.tmpfile = "tmp";
  struct {
    // A plain number, so that the rows can include 0, which selects no output. 1, 2 and 3 stand
    // for standard output, standard error and the temporary file. The row with 0 works because a
    // parser run is present.
    int32_t read_output_from;
    bool parser;
    std::string expected;
  } cases[] = {
      {1, false, "out \n\n"},  // untrimmed
      {2, false, "err"},      {3, false, "tmp"},   {1, true, "parsed"},
      {2, true, "parsed"},    {3, true, "parsed"}, {0, true, "parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_output_from);
    result_.read_output_from = static_cast<ReadOutputFrom>(c.read_output_from);
    // The rows share one fixture object, so the parser of the previous row must go before the next
    // is set up.
    result_.parser.reset();
    if (c.parser) {
      result_.parser.emplace();
      result_.parser->std_out = "parsed";
    }
    EXPECT_EQ(result_.GetOutput(), c.expected);
  }
  result_.tmpfile.clear();
  result_.parser.reset();
  // An empty temporary file is a valid, empty output and not an error.
  result_.read_output_from = ReadOutputFrom::kTmpFile;
  EXPECT_EQ(result_.GetOutput(), "");
  // Throws only because the parser was reset above; with a parser run the same 0 returned "parsed"
  // in the table.
  result_.read_output_from = static_cast<ReadOutputFrom>(0);
  try {
    result_.GetOutput();
    FAIL() << "no exception";
  } catch (const base::ExternalException& e) {
    EXPECT_STREQ(e.what(), "read_output_from is not specified");
  }
}

std::string Format(const ActionResult& result) {
  YAML::Emitter out;
  FormatLintAction(out, result);
  return out.c_str();
}

// Compares the whole text, so the order of keys, the indentation and the missing tmpfile and
// additional_files keys are all fixed. A new key in the run's output has to be added here too.
TEST_F(ActionResultTest, FormatWithoutExtrasHasTheRunAndNoParser) {
  result_.linter.invocation.command = {"shellcheck", "-f", "json", "a.sh"};
  result_.linter.invocation.run_from = "/repo";
  result_.linter.exit_code = 1;
  result_.linter.std_out = "[]";
  EXPECT_EQ(Format(result_),
            "linter:\n"
            "  command: |\n"
            "    shellcheck -f json a.sh\n"
            "  stdin_path: (none)\n"
            "  run_from: /repo\n"
            "  timeout: 0\n"
            "  rerun: (cd /repo; shellcheck -f json a.sh)\n"
            "  exit_status: exited\n"
            "  exit_code: 1\n"
            "  stdout: |\n"
            "    []\n"
            "  stderr: (none)\n"
            "parser: |\n"
            "  (none)");
}

// Parses the report again to check the nesting, but searches the raw text for the environment
// value, so that it is found wherever it might be printed.
TEST_F(ActionResultTest, FormatWithExtrasShowsFilesAndNamesEnvironmentOnly) {
  auto dir = base::AutoDeleteDir::Create("format-action-test");
  const base::AbsolutePath extra(dir.path() / "extra.sarif");
  std::ofstream(extra.path()) << "line one\nline two\n";
  result_.linter.invocation.command = {"tool"};
  result_.linter.invocation.env.Set("API_TOKEN", "s3cr3t-value");
  result_.tmpfile = "from tmp\n";
  result_.additional_files.insert(extra);
  result_.parser.emplace();
  result_.parser->invocation.command = {"parse"};
  result_.parser->std_out = "parsed";

  const std::string text = Format(result_);
  const YAML::Node doc = YAML::Load(text);
  EXPECT_EQ(doc["linter"]["tmpfile"].as<std::string>(), "from tmp\n");
  EXPECT_EQ(doc["linter"]["additional_files"][extra.string()].as<std::string>(),
            "line one\nline two\n");
  // "parsed" had no newline, yet one comes back, because the text is written as a block that ends
  // in a line break. The tmpfile text already ended in one and gains no second.
  EXPECT_EQ(doc["parser"]["stdout"].as<std::string>(), "parsed\n");
  EXPECT_EQ(doc["linter"]["command"].as<std::string>(), "tool\n");
  EXPECT_THAT(text, HasSubstr("API_TOKEN"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-value")));

  // The result holds only the path of the extra file, and each Format call reads it afresh. With
  // the file removed, the error reaches the caller instead of being written into the YAML.
  fs::remove(extra.path());
  EXPECT_THROW(Format(result_), base::ErrnoException);
}

}  // namespace
}  // namespace torvy::cli::lint
