#include "torvy/cli/lint/landing/nocheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

const CommentFormat kHashComment{"hash", "#", ""};

class NoCheckTest : public ::testing::Test {
 protected:
  NoCheckTest() {
    context_.linters = {{"a", true}};
    context_.comment_formats[kHashComment.name] = &kHashComment;
    std::filesystem::create_directories(current_.path());
    std::filesystem::create_directories(upstream_.path());
  }

  static void Write(const base::AbsolutePath& root, const std::string& path,
                    const std::string& text) {
    std::filesystem::create_directories((root / path).path().parent_path());
    std::ofstream((root / path).path()) << text;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("nocheck-test");
  base::AbsolutePath current_ = base::AbsolutePath(dir_.path()) / "current";
  base::AbsolutePath upstream_ = base::AbsolutePath(dir_.path()) / "upstream";
  NoCheckContext context_;
};

TEST_F(NoCheckTest, ReadsEachPathOncePerTree) {
  Write(current_, "src/a.py", "# torvy-ignore(a)\nx\n");
  Write(upstream_, "src/a.py", "x\n# torvy-ignore(a)\ny\n");
  NoCheck current(current_);
  NoCheck upstream(upstream_);

  auto [first, parsed] = current.ApplyNoCheck("src/a.py", context_);
  EXPECT_TRUE(parsed);
  EXPECT_NE(first.FindKey({2, "a", ""}), nullptr);
  EXPECT_EQ(first.path(), "src/a.py");

  // A later change on disk is not seen within the run.
  Write(current_, "src/a.py", "x\n");
  auto [again, parsed_again] = current.ApplyNoCheck("src/a.py", context_);
  EXPECT_FALSE(parsed_again);
  EXPECT_EQ(&again, &first);
  EXPECT_NE(again.FindKey({2, "a", ""}), nullptr);

  // The other tree has its own record of the same path.
  auto [other, other_parsed] = upstream.ApplyNoCheck("src/a.py", context_);
  EXPECT_TRUE(other_parsed);
  EXPECT_EQ(other.FindKey({2, "a", ""}), nullptr);
  EXPECT_NE(other.FindKey({3, "a", ""}), nullptr);

  // Another spelling of the path is another key.
  EXPECT_TRUE(current.ApplyNoCheck("./src/a.py", context_).second);
  EXPECT_EQ(current.files().size(), 2u);
}

// A cold run reads thousands of files at once: on several threads, with
// the same records ApplyNoCheck makes one by one, and no record for a file
// that cannot be read, which ApplyNoCheck then reports.
TEST_F(NoCheckTest, PrefetchRecordsWhatApplyNoCheckWould) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    const std::string path =
        "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py";
    // Every third file has a directive, for a line that varies by file.
    std::string text;
    for (int line = 0; line < i % 5; ++line) text += "x\n";
    if (i % 3 == 0) text += "# torvy-ignore(a)\n";
    text += "y\n";
    Write(current_, path, text);
    paths.push_back(path);
  }
  paths.push_back(paths.front());  // twice
  paths.push_back("missing.py");
  paths.push_back("d1");  // a directory
  NoCheck prefetched(current_);
  FileNoCheck& kept = prefetched.ApplyNoCheck("d0/f0.py", context_).first;
  prefetched.Prefetch(paths, context_, 4);
  NoCheck one_by_one(current_);
  for (int i = 0; i < 300; ++i) {
    const std::string& path = paths[i];
    SCOPED_TRACE(path);
    ASSERT_TRUE(prefetched.files().contains(path));
    const FileNoCheck& expected = one_by_one.ApplyNoCheck(path, context_).first;
    const FileNoCheck& got = prefetched.files().at(path);
    const uint64_t line = i % 5 + 2;  // the line after the directive
    EXPECT_EQ(got.FindKey({line, "a", ""}) != nullptr, i % 3 == 0);
    EXPECT_EQ(got.FindKey({line, "a", ""}) != nullptr,
              expected.FindKey({line, "a", ""}) != nullptr);
    EXPECT_EQ(got.path(), path);
  }
  // A record already made stays the one handed out.
  EXPECT_EQ(&prefetched.files().at("d0/f0.py"), &kept);
  EXPECT_FALSE(prefetched.files().contains("missing.py"));
  ASSERT_TRUE(prefetched.files().contains("d1"));
  EXPECT_TRUE(prefetched.files().at("d1").nochecks().empty());
  EXPECT_EQ(prefetched.files().size(), 301u);
  EXPECT_THROW(prefetched.ApplyNoCheck("missing.py", context_), DiscardError);

  // Too few files for a second thread: nothing is read ahead.
  NoCheck few(current_);
  few.Prefetch({paths[1], paths[2]}, context_, 4);
  EXPECT_TRUE(few.files().empty());
}

TEST_F(NoCheckTest, ChangesToTheStoredRecordStay) {
  Write(current_, "a.py", "# torvy-ignore(a)\nx\n");
  NoCheck cache(current_);
  FileNoCheck& record = cache.ApplyNoCheck("a.py", context_).first;
  record.nochecks().begin()->second.used = true;
  record.covering_linters().insert("a");
  const FileNoCheck& again = cache.ApplyNoCheck("a.py", context_).first;
  EXPECT_TRUE(again.nochecks().begin()->second.used);
  EXPECT_TRUE(again.covering_linters().contains("a"));
}

TEST_F(NoCheckTest, FailedReadsAreNotCached) {
  NoCheck cache(current_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cache.ApplyNoCheck("missing.py", context_);
      ADD_FAILURE() << "no DiscardError";
    } catch (const DiscardError& e) {
      EXPECT_EQ(e.reason(), DiscardReason::kNotFound);
    }
  }
  EXPECT_TRUE(cache.files().empty());

  // Once the file appears it is read.
  Write(current_, "missing.py", "");
  auto [record, parsed] = cache.ApplyNoCheck("missing.py", context_);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(record.nochecks().empty());
}

// A linter run on a directory reports its findings on the directory, which
// has no text to hold directives.
TEST_F(NoCheckTest, ADirectoryHoldsNoDirectives) {
  Write(current_, "dir/a.py", "# torvy-ignore(a)\nx\n");
  NoCheck cache(current_);
  auto [record, parsed] = cache.ApplyNoCheck("dir", context_);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(record.nochecks().empty());
  EXPECT_EQ(record.path(), "dir");
}

// Bytes this process has read so far, by the kernel's count.
uint64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A later run of the process takes the parse of a file unchanged since,
// without reading it and without the use the earlier run recorded, and
// reads again every file whose content may differ: an edit of the same size
// that puts the modification time back, a file renamed over it with equal
// size and times, or a context that parses differently. A file gone since
// is a discard, not its old parse.
TEST_F(NoCheckTest, LaterRunReadsOnlyWhatChanged) {
  // Large enough that a read of it shows in the process's read count.
  const std::string padding(256 * 1024, '\n');
  const std::string before = "# torvy-ignore(a)\nx\ny\n" + padding;
  const std::string after = "x\n# torvy-ignore(a)\ny\n" + padding;
  ASSERT_EQ(before.size(), after.size());
  NoCheckContext remembering = context_;
  remembering.fingerprint = NoCheckFingerprint(remembering);
  for (const char* name :
       {"same.py", "edited.py", "replaced.py", "other.py", "gone.py"}) {
    Write(current_, name, before);
  }
  // Only files at least two seconds old are remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  {
    NoCheck first(current_);
    for (const char* name :
         {"same.py", "edited.py", "replaced.py", "other.py", "gone.py"}) {
      FileNoCheck& record = first.ApplyNoCheck(name, remembering).first;
      ASSERT_NE(record.FindKey({2, "a", ""}), nullptr);
      record.nochecks().begin()->second.used = true;
      record.covering_linters().insert("a");
    }
  }
  const auto path = [&](const char* name) { return (current_ / name).path(); };
  const auto mtime = std::filesystem::last_write_time(path("edited.py"));
  Write(current_, "edited.py", after);
  std::filesystem::last_write_time(path("edited.py"), mtime);
  Write(current_, "replacement", after);
  std::filesystem::last_write_time(path("replacement"), mtime);
  std::filesystem::rename(path("replacement"), path("replaced.py"));
  std::filesystem::remove(path("gone.py"));

  NoCheckContext other = remembering;
  other.linters["b"] = true;
  other.fingerprint = NoCheckFingerprint(other);
  ASSERT_NE(other.fingerprint, remembering.fingerprint);

  struct Case {
    const char* name;
    const NoCheckContext* context;
    bool read;
    uint64_t governed_line;
  };
  NoCheck second(current_);
  for (const Case& c : {Case{"same.py", &remembering, false, 2},
                        Case{"edited.py", &remembering, true, 3},
                        Case{"replaced.py", &remembering, true, 3},
                        Case{"other.py", &other, true, 2}}) {
    SCOPED_TRACE(c.name);
    const uint64_t read_before = BytesReadByProcess();
    auto [record, added] = second.ApplyNoCheck(c.name, *c.context);
    const uint64_t read = BytesReadByProcess() - read_before;
    EXPECT_TRUE(added);
    EXPECT_EQ(read >= padding.size(), c.read) << read << " bytes read";
    EXPECT_EQ(record.path(), c.name);
    EXPECT_NE(record.FindKey({c.governed_line, "a", ""}), nullptr);
    EXPECT_EQ(record.FindKey({c.governed_line == 2 ? 3u : 2u, "a", ""}),
              nullptr);
    ASSERT_EQ(record.nochecks().size(), 1u);
    EXPECT_FALSE(record.nochecks().begin()->second.used);
    EXPECT_FALSE(record.covering_linters().contains("a"));
  }
  EXPECT_THROW(second.ApplyNoCheck("gone.py", remembering), DiscardError);
}

// Reads stay under the tree's root whatever the path says.
TEST_F(NoCheckTest, RejectsPathsLeavingTheRoot) {
  Write(upstream_, "a.py", "# torvy-ignore(a)\nx\n");
  NoCheck cache(current_);
  EXPECT_THROW(cache.ApplyNoCheck("../upstream/a.py", context_),
               std::runtime_error);
  EXPECT_THROW(cache.ApplyNoCheck((upstream_ / "a.py").string(), context_),
               std::runtime_error);
  EXPECT_TRUE(cache.files().empty());
}

// Callers may keep a copy; it must not read the cache's memory.
TEST_F(NoCheckTest, CopyOutlivesTheCache) {
  Write(current_, "a.py",
        "# torvy-ignore-begin(a)\nx\n# torvy-ignore-end(a)\n");
  auto cache = std::make_unique<NoCheck>(current_);
  FileNoCheck copy = cache->ApplyNoCheck("a.py", context_).first;
  cache.reset();
  const NoCheckEntry* entry = copy.FindKey({2, "a", ""});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->linter, "a");
  EXPECT_EQ(entry->begin_line, 1u);
  EXPECT_EQ(&copy.FindEntry(*entry)->first, entry);
}

}  // namespace
}  // namespace torvy::cli::lint
