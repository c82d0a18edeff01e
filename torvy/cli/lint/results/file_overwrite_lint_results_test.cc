/*
 * Runs the whole-file formatter result against a real file in a temporary directory, from factory
 * to cursor to the bytes on disk. The fixture writes the unformatted file first; a test then
 * builds a factory from an old and a new content and checks its stored form, its cursor or both.
 * Cursors get a root and a time limit, and the tests that apply a fix depend on how the file's
 * modification time and resolved path compare with these. Refused fixes are checked for their
 * effect as well as their error: the file must keep its content.
 */
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps line feeds as they are, so comparisons are byte for byte. A file that cannot
// be opened also reads as "", so absence needs its own fs::exists() check.
std::string ReadOverwritten(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileOverwriteTest : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, and the temporary stream closes at
  // the end of the statement, so the content is on disk before a test starts.
  FileOverwriteTest() { std::ofstream(file_) << old_; }

  // Nothing here compares old_content with a.py on disk, so tests that never apply the fix may
  // pass any text.
  std::shared_ptr<FileOverwriteLintResults::Factory> Make(
      std::string old_content, std::string new_content,
      std::string fix_prompt = "") {
    return std::make_shared<FileOverwriteLintResults::Factory>(
        ResultsBase{"black", true, fix_prompt, "", 7, 0},
        std::move(old_content), std::move(new_content), "a.py");
  }

  // Must stay the first member: root_ and file_ are computed from it, and members are initialized
  // in declaration order.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("overwrite-test");
  base::AbsolutePath root_{dir_.path()};
  fs::path file_ = dir_.path() / "a.py";
  std::string old_ = "x  =  1\ny = 2\n";
};

// An unchanged file still yields a stored result and one preview, both naming the file, but no
// replacement text. The cursor starts at its end, so even index 0 is refused.
TEST_F(FileOverwriteTest, UnchangedFileHasNothingToApply) {
  const auto factory = Make(old_, old_);
  EXPECT_EQ(factory->ResultCount(), 0u);
  const proto::v1::CheckToolResult stored = factory->Serialize();
  EXPECT_EQ(stored.formatting_result().file(), "a.py");
  EXPECT_EQ(stored.formatting_result().linter_name(), "black");
  EXPECT_FALSE(stored.formatting_result().has_replacement_text());
  auto cursor = factory->MakeResults(root_, fs::file_time_type::clock::now());
  EXPECT_TRUE(cursor->AtEnd());
  EXPECT_THAT(cursor->AffectedFiles(), ElementsAre("a.py"));
  const auto previews = cursor->RenderFixes();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_THAT(previews[0].files, ElementsAre("a.py"));
  EXPECT_EQ(previews[0].text, "");
  EXPECT_THROW(cursor->ApplyFix(0), base::GslException);
}

// The old content has 14 bytes and the new one 6, so writing over the start without truncating
// would leave 8 old bytes behind.
TEST_F(FileOverwriteTest, ShorterOutputReplacesTheWholeFile) {
  // An unusual mode, so that the check after the fix shows the replaced file kept it.
  fs::permissions(file_, fs::perms(0600));
  const auto factory = Make(old_, "x = 1\n");
  EXPECT_EQ(factory->ResultCount(), 1u);
  EXPECT_EQ(factory->Serialize().formatting_result().replacement_text(),
            "x = 1\n");
  auto cursor = factory->MakeResults(root_, fs::file_time_type::clock::now());
  EXPECT_FALSE(cursor->AtEnd());
  EXPECT_EQ(cursor->Path(), "a.py");
  EXPECT_TRUE(cursor->IsFormatter());
  EXPECT_THAT(cursor->RenderFixes()[0].text, HasSubstr("x = 1"));
  // The single issue has only fix 0. The refused index must not use up the cursor, since the next
  // call still applies.
  EXPECT_THROW(cursor->ApplyFix(1), base::GslException);
  cursor->ApplyFix(0);
  EXPECT_TRUE(cursor->AtEnd());
  EXPECT_EQ(ReadOverwritten(file_), "x = 1\n");
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));
  // Applying moved the cursor to its end, so the same fix cannot be applied twice.
  EXPECT_THROW(cursor->ApplyFix(0), base::GslException);
}

TEST_F(FileOverwriteTest, FinalLineFeedAloneIsAChange) {
  EXPECT_EQ(Make("a\n", "a")->ResultCount(), 1u);
  // Emptied by the formatter: present and empty, not "already formatted".
  const auto emptied = Make("a\n", "")->Serialize();
  EXPECT_TRUE(emptied.formatting_result().has_replacement_text());
  EXPECT_EQ(emptied.formatting_result().replacement_text(), "");
}

TEST_F(FileOverwriteTest, IssueText) {
  const std::string common =
      "\x1b[1m\x1b[4ma.py\n\x1b[0m\x1b[1m\x1b[90m 1:1\x1b[0m\x1b[31m  "
      "high\x1b[0m  ";
  const auto now = fs::file_time_type::clock::now();
  EXPECT_EQ(Make(old_, "")->MakeResults(root_, now)->IssueText(),
            common + "Incorrect formatting\x1b[1m\x1b[90m  black\n\x1b[0m");
  EXPECT_EQ(Make(old_, "", "Run black")->MakeResults(root_, now)->IssueText(),
            common + "Run black\x1b[1m\x1b[90m  black\n\x1b[0m");
}

TEST_F(FileOverwriteTest, StaleOrMissingFilesAreDiscardedUntouched) {
  const auto since = fs::file_time_type::clock::now();
  auto cursor = Make(old_, "new\n")->MakeResults(root_, since);
  // Sets the time explicitly instead of writing again, so the file is clearly newer than the limit
  // without a sleep or reliance on clock granularity.
  fs::last_write_time(file_, since + std::chrono::seconds(1));
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kModified);
  }
  EXPECT_EQ(ReadOverwritten(file_), old_);
  // A refused fix does not advance the cursor; only a successful one does.
  EXPECT_FALSE(cursor->AtEnd());

  fs::remove(file_);
  cursor = Make(old_, "new\n")->MakeResults(root_, since);
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kNotFound);
  }
  EXPECT_FALSE(fs::exists(file_));
}

// The link's target is newly written and the time limit is taken after it, so what remains to
// refuse the write is that the resolved path leaves the root.
TEST_F(FileOverwriteTest, LinkLeavingTheRootIsNotWritten) {
  auto outside = base::AutoDeleteDir::Create("overwrite-outside");
  std::ofstream(outside.path() / "target.py") << old_;
  fs::remove(file_);
  fs::create_symlink(outside.path() / "target.py", file_);
  auto cursor =
      Make(old_, "new\n")->MakeResults(root_, fs::file_time_type::clock::now());
  try {
    cursor->ApplyFix(0);
    FAIL() << "no exception";
  } catch (const DiscardError& e) {
    EXPECT_EQ(e.reason(), DiscardReason::kReadOnly);
  }
  EXPECT_EQ(ReadOverwritten(outside.path() / "target.py"), old_);
}

}  // namespace
}  // namespace torvy::cli::lint
