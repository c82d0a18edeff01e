/*
 * These tests pin down how a path reported by a linter becomes a repository path, how a diagnostic
 * survives the trip through its stored message, and how levels are spelled and numbered. The path
 * tests set the run-from directory on an ActionResult and hand it to MakeDiagnosticPath() with the
 * reported text. The storage test fills a diagnostic, serializes it to bytes and compares what
 * comes back, then covers an absent trigger path and an unspecified level.
 */
#include "torvy/cli/lint/results/diagnostic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

TEST(MakeDiagnosticPathTest, ResolvesAgainstTheRoots) {
  const base::AbsolutePath workspace("/work/repo");
  const base::AbsolutePath run_root("/tmp/sandbox");
  const base::AbsolutePath fallback("/tmp/shadow");
  const std::vector<base::RelativePath> paths{"a.py"};
  struct {
    std::string run_from;
    std::string reported;
    bool outside;
    std::string path;
  } cases[] = {
      // No run-from directory: relative paths stay as they are.
      {"", "src/a.py", false, "src/a.py"},
      {"", "./src/../a.py", false, "a.py"},
      // A relative run-from directory keeps the joined path relative.
      {"sub", "a.py", false, "sub/a.py"},
      // An absolute run-from directory makes the path absolute.
      {"/tmp/sandbox/sub", "a.py", false, "sub/a.py"},
      {"/tmp/sandbox/sub", "../b.py", false, "b.py"},
      // Absolute paths under each root, the run root first.
      {"/tmp/sandbox", "/tmp/sandbox/x/y.py", false, "x/y.py"},
      {"/tmp/sandbox", "/work/repo/w.py", false, "w.py"},
      {"/tmp/sandbox", "/tmp/shadow/deep/f.py", false, "deep/f.py"},
      {"", "/tmp/sandbox", false, "."},
      // Outside every root.
      {"/tmp/sandbox", "/usr/include/stdio.h", true, "."},
      {"/tmp/sandbox", "/tmp/sandbox/../etc/passwd", true, "."},
      {"/tmp/sandbox", "/work/repo/a/../../etc", true, "."},
      {"/tmp/sandbox/sub", "../../x", true, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_from + " + " + c.reported);
    // Built afresh for each case, because the run-from directory is written into the result and
    // must not carry over to the next row.
    ActionResult result(workspace, run_root, fallback, paths);
    result.linter.invocation.run_from = c.run_from;
    const DiagnosticPath path = MakeDiagnosticPath(result, c.reported);
    // The flag is what tells an outside file apart: its path comes back as ".", the same text a
    // reported root directory gives with the flag unset.
    EXPECT_EQ(path.outside_repository, c.outside);
    EXPECT_EQ(path.path.string(), c.path);
  }
}

// "sub" joined with "../../x" leaves "../x", a relative path with no absolute root to measure it
// against, so the call throws. The table above has the absolute counterpart, where
// /tmp/sandbox/sub with the same text is merely marked as outside.
TEST(MakeDiagnosticPathTest, RelativePathClimbingOutEndsTheParse) {
  const base::AbsolutePath root("/repo");
  const std::vector<base::RelativePath> paths;
  ActionResult result(root, root, root, paths);
  result.linter.invocation.run_from = "sub";
  EXPECT_THROW(MakeDiagnosticPath(result, "../../x"), std::runtime_error);
}

TEST(DiagnosticProtoTest, StoredDiagnosticComesBack) {
  Diagnostic d;
  // The range is written as offset 4, path, length 2, whereas the replacements below put length
  // before offset: the first one covers 2 bytes from offset 4.
  d.affected_ranges = {{4, {false, "a.sh"}, 2}};
  d.autofix_options = {
      {"quote",
       {{{false, "a.sh"}, 2, 4, "\"$x\""}, {{false, "b.sh"}, 0, 0, "#"}}}};
  d.line = 1;
  d.column = 5;
  d.file_path = {false, "a.sh"};
  d.message = "Double quote";
  d.diagnostic_name = "SC2086";
  d.issue_url = "https://example.invalid/SC2086";
  // A trigger path of "." is still a value, and the message has to record it as present.
  d.trigger_path = DiagnosticPath{false, "."};
  d.level = Level::kNote;
  d.is_security = true;

  proto::v1::Diagnostic message;
  DiagnosticToProto(d, message);
  EXPECT_EQ(message.level(), proto::v1::LEVEL_NOTE);
  EXPECT_TRUE(message.has_trigger_path());
  // Parsing from real bytes, not from the message object, shows that each compared field is
  // actually encoded.
  proto::v1::Diagnostic parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  const Diagnostic back = DiagnosticFromProto(parsed);
  EXPECT_EQ(back.line, 1u);
  EXPECT_EQ(back.column, 5u);
  EXPECT_EQ(back.file_path, d.file_path);
  EXPECT_EQ(back.message, d.message);
  EXPECT_EQ(back.diagnostic_name, d.diagnostic_name);
  EXPECT_EQ(back.issue_url, d.issue_url);
  EXPECT_EQ(back.trigger_path, d.trigger_path);
  EXPECT_EQ(back.level, Level::kNote);
  EXPECT_TRUE(back.is_security);
  ASSERT_EQ(back.affected_ranges.size(), 1u);
  EXPECT_EQ(back.affected_ranges[0].offset, 4u);
  EXPECT_EQ(back.affected_ranges[0].length, 2u);
  ASSERT_EQ(back.autofix_options.size(), 1u);
  ASSERT_EQ(back.autofix_options[0].replacements.size(), 2u);
  EXPECT_EQ(back.autofix_options[0].replacements[1].file_path.path, "b.sh");
  EXPECT_EQ(back.autofix_options[0].replacements[0].replacement_text, "\"$x\"");

  // Without a trigger path the field must stay unset, and reading it back gives no value rather
  // than an empty path. The message is cleared first because it still holds the earlier trigger
  // path.
  d.trigger_path.reset();
  message.Clear();
  DiagnosticToProto(d, message);
  EXPECT_FALSE(message.has_trigger_path());
  EXPECT_FALSE(DiagnosticFromProto(message).trigger_path.has_value());

  // An unspecified level ends the conversion with an exception instead of being mapped to some
  // default level.
  message.set_level(proto::v1::LEVEL_UNSPECIFIED);
  EXPECT_THROW(DiagnosticFromProto(message), std::runtime_error);
}

// The stored numbers do not follow severity: note is 5 and none is 4, after low, medium and high
// at 1 to 3. Stored results depend on them, so reordering the enum must not change them.
TEST(LevelTest, WordsNamesAndNumbers) {
  struct {
    Level level;
    const char* word;
    const char* name;
    int32_t number;
  } cases[] = {
      {Level::kNote, "note", "kNote", 5},
      {Level::kLow, "low", "kLow", 1},
      {Level::kMedium, "medium", "kMedium", 2},
      {Level::kHigh, "high", "kHigh", 3},
      {Level::kNone, "none", "kNone", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(LevelWord(c.level), c.word);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelToProto(c.level), c.number);
  }
}

}  // namespace
}  // namespace torvy::cli::lint
