/*
 * Drives the factory and its cursor against real files in a temporary repository, checking both
 * the exact preview text and the bytes left on disk. Most tests write files, build diagnostics
 * with small helpers, obtain a cursor and then preview, apply or step. Several change a file, its
 * time or its permissions between those calls to see that the fix is refused and the cursor stays
 * where it is.
 */
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes offset before length, the order in which the cases are easiest to read, while the struct
// itself lists length first.
Replacement R(const std::string& path, uint64_t offset, uint64_t length,
              const std::string& text) {
  return {{false, path}, length, offset, text};
}

// The default position is 1:1, so a diagnostic for "." must pass 0, 0 explicitly or the factory
// throws.
Diagnostic D(const std::string& path, std::vector<Autofix> fixes = {},
             uint64_t line = 1, uint64_t column = 1) {
  Diagnostic d;
  d.file_path = {false, path};
  d.line = line;
  d.column = column;
  d.message = "message of " + path;
  d.diagnostic_name = "rule";
  d.autofix_options = std::move(fixes);
  return d;
}

// Reads in binary mode so that the bytes are compared exactly. A file that cannot be opened gives
// an empty string.
std::string ReadBack(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives no value when the call does not throw. Any other exception passes through and fails the
// test, so it cannot be mistaken for a discard.
std::optional<DiscardReason> ReasonOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DiscardError& e) {
    return e.reason();
  }
  return std::nullopt;
}

class DiagnosticsResultsTest : public ::testing::Test {
 protected:
  DiagnosticsResultsTest() {
    // Lets other users enter the directory, which the tests that give up root need in order to
    // reach the files.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directory(root_path_);
  }

  // Creates missing parent directories and replaces existing content. It also renews the
  // modification time, so a file written after the cursor was made can count as modified.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_path_ / path).parent_path());
    std::ofstream(root_path_ / path, std::ios::binary) << text;
  }

  // Returns a shared_ptr because MakeResults() hands the cursor shared ownership of the factory.
  std::shared_ptr<DiagnosticsLintResults::Factory> Make(
      std::vector<Diagnostic> diagnostics) {
    return std::make_shared<DiagnosticsLintResults::Factory>(
        ResultsBase{"lint", false, "", "", 5, 0}, "group",
        std::move(diagnostics));
  }

  // The time is taken now, after the test has written its files, so these count as unmodified.
  std::unique_ptr<LintResults> Cursor(
      const std::shared_ptr<DiagnosticsLintResults::Factory>& factory) {
    return factory->MakeResults(root_, Since());
  }

  // Uses the file system's own clock, so the value can be compared with last_write_time()
  // directly.
  static fs::file_time_type Since() { return fs::file_time_type::clock::now(); }

  // The three members build on one another, and members are initialized in the order of
  // declaration, so this order must be kept.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create(
      "diagnostics-test", fs::temp_directory_path());
  fs::path root_path_ = dir_.path() / "repo";
  base::AbsolutePath root_{root_path_};
};

// "é" is bytes 1 and 2, the emoji bytes 3 to 6 of "aé😀b".
TEST_F(DiagnosticsResultsTest, AFixThatSplitsACharacterIsRefused) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // "b" is one.
  Write("u.txt",
        "a\xC3\xA9\xF0\x9F\x98\x80"
        "b");
  Write("latin1.txt", "caf\xE9\xB0");  // no UTF-8: every byte a character
  struct Case {
    std::string name;
    Replacement replacement;
    bool refused;
  } cases[] = {
      {"around the characters", R("u.txt", 1, 6, "x"), false},
      {"an insertion between them", R("u.txt", 3, 0, "x"), false},
      {"up to the end", R("u.txt", 7, 1, ""), false},
      {"starting inside the emoji", R("u.txt", 4, 3, "x"), true},
      {"ending inside the first", R("u.txt", 0, 2, "x"), true},
      {"an insertion inside the emoji", R("u.txt", 6, 0, "x"), true},
      {"bytes that are no UTF-8", R("latin1.txt", 4, 1, "x"), false},
      {"a file that cannot be read is left alone", R("gone.txt", 1, 1, ""),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case under test is the second autofix, behind a harmless empty insertion, so the check
    // has to look past the first one.
    const auto factory =
        Make({D(c.replacement.file_path.path.string(),
                {{"", {R("u.txt", 0, 0, "")}}, {"", {c.replacement}}})});
    if (c.refused) {
      try {
        factory->ThrowIfFixesSplitCharacters(root_);
        ADD_FAILURE() << "not refused";
      } catch (const base::ExternalException& e) {
        // Only the text up to the offset is compared, as the refused cases break at different
        // bytes.
        EXPECT_THAT(e.what(), HasSubstr("lint gave a fix that splits a "
                                        "character of u.txt at byte"));
      }
    } else {
      EXPECT_NO_THROW(factory->ThrowIfFixesSplitCharacters(root_));
    }
  }
}

TEST_F(DiagnosticsResultsTest, FactoryDropsOutsideDiagnosticsAndSortsFixes) {
  Diagnostic outside_file = D("a.txt");
  outside_file.file_path = {true, "."};
  Diagnostic outside_range = D("a.txt");
  outside_range.affected_ranges.push_back({0, {true, "."}, 1});
  Diagnostic outside_fix = D("a.txt", {{"", {R("a.txt", 0, 0, "")}}});
  outside_fix.autofix_options[0].replacements[0].file_path.outside_repository =
      true;
  // The replacements are listed out of order, two of them at offset 1, to exercise both sort keys.
  Diagnostic outside_trigger =
      D("b.txt", {{"",
                   {R("b.txt", 4, 1, "y"), R("b.txt", 1, 2, "x"),
                    R("b.txt", 1, 0, "w")}}});
  outside_trigger.trigger_path = DiagnosticPath{true, "."};  // not examined
  const auto factory = Make({outside_file, D(".", {}, 0, 0), outside_range,
                             outside_fix, outside_trigger});

  ASSERT_EQ(factory->ResultCount(), 2u);
  const auto& kept = factory->diagnostics();
  EXPECT_EQ(kept[0].file_path.path, ".");
  EXPECT_EQ(kept[1].file_path.path, "b.txt");
  std::vector<uint64_t> offsets;
  for (const Replacement& r : kept[1].autofix_options[0].replacements) {
    // Packs offset and length into one number: 10, 12 and 41 stand for (1, 0), (1, 2) and (4, 1),
    // so the insertion comes before the replacement at the same offset.
    offsets.push_back(r.offset * 10 + r.length);
  }
  EXPECT_THAT(offsets, ElementsAre(10, 12, 41));

  const proto::v1::CheckToolResult stored = factory->Serialize();
  ASSERT_TRUE(stored.has_diagnostics_result());
  EXPECT_EQ(stored.diagnostics_result().linter_name(), "lint");
  ASSERT_EQ(stored.diagnostics_result().diagnostics_size(), 2);
  const auto& second = stored.diagnostics_result().diagnostics(1);
  EXPECT_EQ(second.autofix_options(0).replacements(0).offset(), 1u);
  EXPECT_EQ(second.autofix_options(0).replacements(2).offset(), 4u);
  // The outside trigger path did not cause a drop, and it is stored as ".".
  EXPECT_EQ(second.trigger_path(), ".");
  EXPECT_FALSE(stored.diagnostics_result().diagnostics(0).has_trigger_path());
  // The position is present in the stored message even when it is 0:0.
  EXPECT_TRUE(stored.diagnostics_result()
                  .diagnostics(0)
                  .diagnostic_message()
                  .has_position());
}

// Either number alone being nonzero is enough for the factory to refuse a diagnostic without a
// file.
TEST_F(DiagnosticsResultsTest, NoFileOnlyAtZeroZero) {
  struct {
    uint64_t line;
    uint64_t column;
    bool valid;
  } cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line << ":" << c.column);
    if (c.valid) {
      EXPECT_NO_THROW(Make({D(".", {}, c.line, c.column)}));
      continue;
    }
    try {
      Make({D(".", {}, c.line, c.column)});
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Diagnostics with an empty file path may only be at "
                   "position 0:0");
    }
  }
}

TEST_F(DiagnosticsResultsTest, CursorSkipsDiagnosticsWithoutAFile) {
  Write("a.txt", "x\n");
  // Diagnostics without a file stand on both sides, so the skip is tested at the start and after
  // Next().
  auto cursor = Cursor(Make({D(".", {}, 0, 0), D("a.txt"), D(".", {}, 0, 0)}));
  EXPECT_FALSE(cursor->AtEnd());
  EXPECT_THAT(cursor->IssueText(), HasSubstr("message of a.txt"));
  EXPECT_EQ(cursor->Path(), ".");
  cursor->Next();
  EXPECT_TRUE(cursor->AtEnd());

  // With nothing to rest on, the cursor is at its end as soon as it is made.
  EXPECT_TRUE(Cursor(Make({D(".", {}, 0, 0), D(".", {}, 0, 0)}))->AtEnd());
  EXPECT_TRUE(Cursor(Make({}))->AtEnd());
}

TEST_F(DiagnosticsResultsTest, MakeResultsChecksFixesAgainstTheFiles) {
  Write("a.txt", "0123456789");
  // An insertion at the very end is inside the file.
  EXPECT_NO_THROW(Cursor(Make({D("a.txt", {{"", {R("a.txt", 10, 0, "!")}}})})));
  // Offset 8 plus length 3 ends at 11, one byte beyond the 10 in the file.
  try {
    Cursor(Make({D("a.txt", {{"", {R("a.txt", 8, 3, "!")}}})}));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Autofix replacement was out of bounds for the file a.txt "
                 "(replacement offset: 8, replacement length: 3, file size: "
                 "10)");
  }
  const auto factory = Make({D("a.txt", {{"", {R("a.txt", 0, 1, "!")}}})});
  // One second earlier than the file's own time, so the file appears to have changed after the
  // run.
  const auto before =
      fs::last_write_time(root_path_ / "a.txt") - std::chrono::seconds(1);
  EXPECT_EQ(ReasonOf([&] { factory->MakeResults(root_, before); }),
            DiscardReason::kModified);
  // The replacement is an empty insertion into a missing file: even a fix that changes nothing
  // needs its file to exist.
  EXPECT_EQ(ReasonOf([&] {
              Cursor(Make({D("a.txt", {{"", {R("gone.txt", 0, 0, "")}}})}));
            }),
            DiscardReason::kNotFound);
  // Lives on the stack without a shared_ptr. It has no diagnostics, so the file check passes and
  // the failure comes from taking shared ownership.
  DiagnosticsLintResults::Factory unshared(ResultsBase{}, "", {});
  EXPECT_THROW(unshared.MakeResults(root_, Since()), std::bad_weak_ptr);
}

TEST_F(DiagnosticsResultsTest, IssueTextIsStyled) {
  Write("src/a.sh", "x\n");
  Diagnostic d = D("src/a.sh", {}, 3, 7);
  d.message = "Double quote to prevent globbing.";
  d.diagnostic_name = "SC2086";
  // The color codes are 90 for bright black, 33 yellow, 35 magenta and 31 red, the last shared by
  // high and none.
  const std::pair<Level, std::string> levels[] = {
      {Level::kNote, "\x1b[90m  note"},     {Level::kLow, "\x1b[33m  low"},
      {Level::kMedium, "\x1b[35m  medium"}, {Level::kHigh, "\x1b[31m  high"},
      {Level::kNone, "\x1b[31m  none"},
  };
  for (const auto& [level, word] : levels) {
    SCOPED_TRACE(word);
    d.level = level;
    // Pins the bytes exactly, including the line breaks, which fall inside the styled text before
    // the reset sequence.
    EXPECT_EQ(Cursor(Make({d}))->IssueText(),
              "\x1b[1m\x1b[4msrc/a.sh\x1b[0m"
              "\x1b[4m\x1b[90m:3:7\n\x1b[0m"
              "\x1b[1m\x1b[90m 3:7\x1b[0m" +
                  word +
                  "\x1b[0m"
                  "  Double quote to prevent globbing."
                  "\x1b[1m\x1b[90m  lint/SC2086\n\x1b[0m");
  }
}

TEST_F(DiagnosticsResultsTest, FixesShiftAndConflict) {
  // Twenty characters and a line break, 21 bytes in all, so offset 20 is the line break and offset
  // 21 the end of the file.
  const std::string kText = "0123456789ABCDEFGHIJ\n";
  struct {
    std::string name;
    std::vector<std::vector<Replacement>> diagnostics;  // one fix each
    // One entry per diagnostic, in order: whether its fix is still available once the offered ones
    // before it have been applied.
    std::vector<bool> offered;
    std::string expected;
  } cases[] = {
      {"one", {{R("a", 10, 5, "xyz")}}, {true}, "0123456789xyzFGHIJ\n"},
      {"adjacent",
       {{R("a", 2, 2, "a"), R("a", 4, 2, "b")}},
       {true},
       "01ab6789ABCDEFGHIJ\n"},
      {"listed out of order",
       {{R("a", 4, 2, "b"), R("a", 2, 2, "a")}},
       {true},
       "01ab6789ABCDEFGHIJ\n"},
      {"overlapping within one fix",
       {{R("a", 2, 4, "a"), R("a", 3, 1, "b")}},
       {false},
       kText},
      {"two insertions at one offset",
       {{R("a", 5, 0, "x"), R("a", 5, 0, "x")}},
       {true},
       "01234xx56789ABCDEFGHIJ\n"},
      {"shifted by an earlier insertion",
       {{R("a", 10, 0, "+++")}, {R("a", 20, 0, "!")}, {R("a", 5, 1, "_")}},
       {true, true, true},
       "01234_6789+++ABCDEFGHIJ!\n"},
      {"conflicting with an applied fix",
       {{R("a", 10, 5, "x")},
        {R("a", 10, 1, "y")},
        {R("a", 12, 1, "z")},
        {R("a", 8, 3, "z")},
        {R("a", 15, 1, "w")}},
       {true, false, false, false, true},
       "0123456789xwGHIJ\n"},
      {"after a deletion",
       {{R("a", 0, 10, "")}, {R("a", 10, 1, "a")}},
       {true, true},
       "aBCDEFGHIJ\n"},
      {"insertion at the end", {{R("a", 21, 0, "END")}}, {true}, kText + "END"},
  };
  // In the conflict case the applied fix turns bytes 10 to 14 into "x", a change of -4. The last
  // fix, at original offset 15, therefore lands on byte 11, the "F", and gives "xwGHIJ". The three
  // between touch the replaced bytes and are not offered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the text, as the previous case has written to the same file.
    Write("a", kText);
    std::vector<Diagnostic> diagnostics;
    for (const auto& replacements : c.diagnostics) {
      diagnostics.push_back(D("a", {{"", replacements}}));
    }
    auto cursor = Cursor(Make(diagnostics));
    for (bool offered : c.offered) {
      ASSERT_FALSE(cursor->AtEnd());
      const std::vector<FixPreview> previews = cursor->RenderFixes();
      EXPECT_EQ(previews.size(), offered ? 1u : 0u);
      // ApplyFix() moves on by itself, so Next() is called only when no fix is offered. There the
      // preview list is empty and index 0 breaks the precondition.
      if (offered) {
        EXPECT_THAT(previews[0].files, ElementsAre("a"));
        cursor->ApplyFix(0);
      } else {
        EXPECT_THROW(cursor->ApplyFix(0), base::GslException);
        cursor->Next();
      }
    }
    EXPECT_TRUE(cursor->AtEnd());
    EXPECT_EQ(ReadBack(root_path_ / "a"), c.expected);
  }
}

TEST_F(DiagnosticsResultsTest, PreviewOfOneFileHasNoHeader) {
  Write("a.txt", "one\ntwo\nthree\n");
  // Both autofixes replace the same bytes, 4 to 6. They are alternatives and do not count as
  // conflicting with each other, so both get a preview.
  auto cursor = Cursor(Make({D("a.txt", {{"Use 2", {R("a.txt", 4, 3, "2")}},
                                         {"", {R("a.txt", 4, 3, "deux")}}})}));
  EXPECT_THAT(cursor->AffectedFiles(), ElementsAre("a.txt"));
  const std::vector<FixPreview> previews = cursor->RenderFixes();
  ASSERT_EQ(previews.size(), 2u);
  const std::string gutter = "\x1b[90m  ";
  // The removed line keeps its number 2, the added line has a blank gutter, and the autofix's
  // message closes the preview.
  EXPECT_EQ(previews[0].text, gutter + "1 | \x1b[0mone\n" + gutter +
                                  "2 | \x1b[0m\x1b[31mtwo\n\x1b[0m" + gutter +
                                  "  | \x1b[0m\x1b[32m2\n\x1b[0m" + gutter +
                                  "3 | \x1b[0mthree\n" +
                                  "\x1b[1m\n  Use 2\n\x1b[0m");
  EXPECT_THAT(previews[1].text, HasSubstr("deux"));
  // Index 1 selects the second autofix, in the order of the previews.
  cursor->ApplyFix(1);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "one\ndeux\nthree\n");
}

TEST_F(DiagnosticsResultsTest, MultiFileFixRendersHeadersAndWritesBoth) {
  Write("a.txt", "alpha\n");
  Write("sub/b.txt", "beta\n");
  // The diagnostic belongs to a.txt, but its one fix also changes a second file in a subdirectory.
  auto cursor = Cursor(Make(
      {D("a.txt",
         {{"", {R("sub/b.txt", 0, 4, "BETA"), R("a.txt", 0, 5, "ALPHA")}}})}));
  // Files come in the order of the sorted replacements: (0, 4) before (0, 5).
  EXPECT_THAT(cursor->AffectedFiles(), ElementsAre("sub/b.txt", "a.txt"));
  const std::vector<FixPreview> previews = cursor->RenderFixes();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_THAT(previews[0].files, ElementsAre("sub/b.txt", "a.txt"));
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // text begins with the header. Later headers have a line break in front of the space.
  EXPECT_EQ(previews[0].text.rfind(" \x1b[4msub/b.txt:1\n\n\x1b[0m", 0), 0u)
      << previews[0].text;
  EXPECT_THAT(previews[0].text, HasSubstr("\n \x1b[4ma.txt:1\n\n\x1b[0m"));
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "ALPHA\n");
  EXPECT_EQ(ReadBack(root_path_ / "sub/b.txt"), "BETA\n");
  EXPECT_TRUE(cursor->AtEnd());
}

// Lets another user reach `path`: the per-test temporary directories above it
// are private to this user, so each of them gets search permission for others.
void OpenAncestorsToOthers(const std::filesystem::path& path) {
  // Walks up from the parent and stops before the root directory. Directories of other owners are
  // skipped, and the mask keeps the permission bits while dropping the file type that stat()
  // reports with them.
  for (std::filesystem::path dir = path.parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    if ((st.st_mode & S_IXOTH) == 0)
      chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

// Runs `body` as an unprivileged user when this one is root (root may write
// anything); the files must belong to that user. Returns the exit status.
int RunUnprivileged(const fs::path& tree, const std::function<int()>& body) {
  if (geteuid() == 0) {
    // lchown() changes a link itself instead of the file it points to.
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (lchown(entry.path().c_str(), 65534, 65534) != 0) return 98;
    }
    // The iteration lists only what lies below the tree, so its top directory is handed over
    // separately.
    if (lchown(tree.c_str(), 65534, 65534) != 0) return 98;
    OpenAncestorsToOthers(tree);
  }
  // Giving up root cannot be undone, so it happens in a child process and the parent keeps its
  // rights. Test assertions made in the child would not reach the parent, which is why the body
  // reports through its return value.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once the user id is given up, the process may no longer set
    // its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(90);
    }
    try {
      // _exit() ends the child without running exit handlers or the fixture's destructor, which
      // belong to the parent.
      _exit(body());
    } catch (...) {
      _exit(97);  // never let the child go on running other tests
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 99 means the child was ended by a signal. With 90, 97 and 98 for failures of the setup or an
  // escaped exception, the helper's codes stay clear of the small numbers the body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(DiagnosticsResultsTest, MultiFileFixIsAllOrNothing) {
  // Both ways of breaking the second file leave a.txt writable, so a write done file by file would
  // change it before failing.
  const auto read_only_file = [&] {
    fs::permissions(root_path_ / "sub/b.txt", fs::perms(0444));
  };
  const auto read_only_dir = [&] {
    fs::permissions(root_path_ / "sub", fs::perms(0555));
  };
  struct {
    std::string name;
    std::function<void()> break_second;
    // With a git directory the new contents are staged there, and the
    // directory is asked before any rename.
    bool git = false;
  } cases[] = {
      {"second file turns read-only", read_only_file},
      {"second file's directory takes no new file", read_only_dir},
      {"read-only file in a repository", read_only_file, true},
      {"read-only directory in a repository", read_only_dir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty tree, so that owners, modes and a .git directory from the previous case
    // do not carry over.
    fs::remove_all(root_path_);
    Write("a.txt", "alpha\n");
    Write("sub/b.txt", "beta\n");
    if (c.git) fs::create_directories(root_path_ / ".git");
    const int status = RunUnprivileged(root_path_, [&] {
      auto cursor = Cursor(Make({D(
          "a.txt",
          {{"", {R("a.txt", 0, 5, "ALPHA"), R("sub/b.txt", 0, 4, "BETA")}}})}));
      // Rendering while all is still writable caches both files' contents, so the refusal below
      // has to come from the rewriting step and not from opening the files.
      if (cursor->RenderFixes().size() != 1) return 1;
      c.break_second();
      const auto reason = ReasonOf([&] { cursor->ApplyFix(0); });
      // The failure must be reported as read-only and leave both files as they were, the writable
      // first one included.
      if (reason != DiscardReason::kReadOnly) return 2;
      if (ReadBack(root_path_ / "a.txt") != "alpha\n") return 3;
      if (ReadBack(root_path_ / "sub/b.txt") != "beta\n") return 4;
      // The cursor did not move: the same fix is still offered.
      if (cursor->AtEnd() || cursor->AffectedFiles().size() != 2) return 5;
      fs::permissions(root_path_ / "sub", fs::perms(0755));
      fs::permissions(root_path_ / "sub/b.txt", fs::perms(0644));
      // Retries with the same cursor once the permissions are back, which works only if the failed
      // attempt left its records untouched.
      cursor->ApplyFix(0);
      if (ReadBack(root_path_ / "a.txt") != "ALPHA\n") return 6;
      if (ReadBack(root_path_ / "sub/b.txt") != "BETA\n") return 7;
      // Looks through the whole tree, .git included, for staged files left by the failed attempt
      // or the retry.
      for (const auto& entry : fs::recursive_directory_iterator(root_path_)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".torvy-") != std::string::npos ||
            name.starts_with("new-")) {
          return 8;  // a staged file was left behind
        }
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "1: no preview, 2: not discarded as read-only, "
                            "3/4: a file changed, 5: the cursor moved, "
                            "6/7: the retry failed, 8: temporary file left";
  }
}

TEST_F(DiagnosticsResultsTest, FilesWrittenByTheCursorAreJudgedByTheirWrite) {
  Write("a.txt", "0123456789\n");
  // The run saw the file well before the cursor writes it.
  const auto since = Since() - std::chrono::seconds(10);
  // A time equal to `since` still counts as unmodified; only a later one is a change.
  fs::last_write_time(root_path_ / "a.txt", since);
  auto cursor = Make({D("a.txt", {{"", {R("a.txt", 0, 1, "a")}}}),
                      D("a.txt", {{"", {R("a.txt", 1, 1, "b")}}}),
                      D("a.txt", {{"", {R("a.txt", 2, 1, "c")}}})})
                    ->MakeResults(root_, since);
  // The cursor's own write is later than `since`, yet the next fix applies.
  cursor->ApplyFix(0);
  EXPECT_GT(fs::last_write_time(root_path_ / "a.txt"), since);
  // Covers the second diagnostic, as the first call has already moved the cursor on. The file is
  // now newer than `since`, so it has to be compared with the time of the cursor's own write.
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "ab23456789\n");
  // A write by someone else after the cursor's own is a modification.
  std::ofstream(root_path_ / "a.txt", std::ios::app) << "more\n";
  // Moved forward explicitly, because the append may fall within the same clock step as the
  // cursor's write and leave the time unchanged.
  fs::last_write_time(
      root_path_ / "a.txt",
      fs::last_write_time(root_path_ / "a.txt") + std::chrono::seconds(2));
  EXPECT_EQ(ReasonOf([&] { cursor->ApplyFix(0); }), DiscardReason::kModified);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "ab23456789\nmore\n");
  // The refused third fix leaves the cursor where it was.
  EXPECT_FALSE(cursor->AtEnd());
}

TEST_F(DiagnosticsResultsTest, FileChangedAfterTheRunIsNotWritten) {
  Write("a.txt", "0123456789\n");
  const auto since = Since();
  auto cursor = Make({D("a.txt", {{"", {R("a.txt", 0, 1, "a")}}})})
                    ->MakeResults(root_, since);
  // The change comes after the cursor was made, so the check in MakeResults() has already passed
  // and ApplyFix() must notice it.
  fs::last_write_time(root_path_ / "a.txt", since + std::chrono::seconds(1));
  EXPECT_EQ(ReasonOf([&] { cursor->ApplyFix(0); }), DiscardReason::kModified);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "0123456789\n");
  EXPECT_FALSE(cursor->AtEnd());
}

TEST_F(DiagnosticsResultsTest, ShiftedOffsetBeyondTheContentIsAModification) {
  Write("a.txt", "0123456789\n");
  auto cursor = Cursor(Make({D("a.txt", {{"", {R("a.txt", 0, 1, "a")}}}),
                             D("a.txt", {{"", {R("a.txt", 9, 1, "j")}}})}));
  // Replaces one byte by one, so later offsets do not shift. It also drops the cached content,
  // which makes the next call read the shortened file.
  cursor->ApplyFix(0);
  // Shrunk behind the cursor's back, keeping the time of its write.
  const auto written = fs::last_write_time(root_path_ / "a.txt");
  Write("a.txt", "a12\n");
  // With the time put back, the modification check sees nothing. Only the bounds test can notice:
  // offset 9 plus length 1 is 10, beyond the 4 bytes now there.
  fs::last_write_time(root_path_ / "a.txt", written);
  EXPECT_EQ(ReasonOf([&] { cursor->RenderFixes(); }), DiscardReason::kModified);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "a12\n");
}

TEST_F(DiagnosticsResultsTest, LinksAreFollowedOnlyInsideTheRoot) {
  std::ofstream(dir_.path() / "outside.txt") << "outside\n";
  // A link inside the repository whose target lies next to it, outside the root.
  fs::create_symlink(dir_.path() / "outside.txt", root_path_ / "escape.txt");
  Write("real.txt", "real\n");
  // An uncommon mode, so that a rewrite which did not carry the permissions over would show.
  fs::permissions(root_path_ / "real.txt", fs::perms(0640));
  fs::create_symlink("real.txt", root_path_ / "inside.txt");

  auto escaping =
      Cursor(Make({D("escape.txt", {{"", {R("escape.txt", 0, 1, "O")}}})}));
  // The cursor itself can be made for such a link; the refusal comes on applying, reported as
  // read-only, and the target keeps its text.
  EXPECT_EQ(ReasonOf([&] { escaping->ApplyFix(0); }), DiscardReason::kReadOnly);
  EXPECT_EQ(ReadBack(dir_.path() / "outside.txt"), "outside\n");

  auto inside =
      Cursor(Make({D("inside.txt", {{"", {R("inside.txt", 0, 1, "R")}}})}));
  // Here the write goes to the link's target: the link stays a link, and the target keeps its
  // mode.
  inside->ApplyFix(0);
  EXPECT_TRUE(fs::is_symlink(root_path_ / "inside.txt"));
  EXPECT_EQ(ReadBack(root_path_ / "real.txt"), "Real\n");
  EXPECT_EQ(fs::status(root_path_ / "real.txt").permissions(), fs::perms(0640));
}

TEST_F(DiagnosticsResultsTest, DeletedFileIsDiscardedWhenFixesAreMade) {
  Write("a.txt", "x\n");
  auto cursor = Cursor(Make({D("a.txt", {{"", {R("a.txt", 0, 1, "y")}}})}));
  // Removed after the cursor was made, so the file was still there when MakeResults() checked it.
  fs::remove(root_path_ / "a.txt");
  EXPECT_EQ(ReasonOf([&] { cursor->RenderFixes(); }), DiscardReason::kNotFound);
  // Asked again, it checks again rather than offering no fix.
  EXPECT_EQ(ReasonOf([&] { cursor->ApplyFix(0); }), DiscardReason::kNotFound);
  Write("a.txt", "x\n");
  // Writing the file again gave it a newer time, which would count as a modification, so it is set
  // back to the cursor's own limit.
  fs::last_write_time(root_path_ / "a.txt", cursor->since());
  cursor->ApplyFix(0);
  EXPECT_EQ(ReadBack(root_path_ / "a.txt"), "y\n");
  // An empty list leaves no current diagnostic, and asking for its files breaks the precondition.
  EXPECT_THROW(Cursor(Make({}))->AffectedFiles(), base::GslException);
}

}  // namespace
}  // namespace torvy::cli::lint
