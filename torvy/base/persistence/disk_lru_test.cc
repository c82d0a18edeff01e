#include "torvy/base/persistence/disk_lru.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

ContentHash Hash(uint8_t tag, uint8_t index = 0) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = tag;
  bytes[15] = index;
  return ContentHash::Of(bytes);
}

DiskLru::Key Key(uint8_t bucket, uint8_t entry) {
  return {Hash(bucket), Hash(0xee, entry)};
}

// Sets a file's recency `age` into the past, so eviction order does not
// depend on the file system's clock resolution.
void Age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class DiskLruTest : public ::testing::Test {
 protected:
  AutoDeleteDir dir_ = AutoDeleteDir::Create("disk_lru");
  fs::path root_ = fs::path(dir_.path()) / "results";
};

TEST_F(DiskLruTest, HexIsLowerCaseMostSignificantNibbleFirst) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0xab;
  bytes[1] = 0x0f;
  bytes[15] = 0x10;
  EXPECT_EQ(ContentHash::Of(bytes).hex, "ab0f0000000000000000000000000010");
}

TEST_F(DiskLruTest, StoresUnderBucketAndEntryNamesAndReadsBack) {
  DiskLru lru(root_, 16);
  EXPECT_FALSE(lru.Get(Key(1, 1)).has_value());
  const std::string bytes("\0binary\xff", 8);
  lru.Insert(Key(1, 1), bytes);
  EXPECT_TRUE(fs::is_regular_file(root_ / Hash(1).hex / Hash(0xee, 1).hex));
  EXPECT_EQ(lru.Get(Key(1, 1)), bytes);
  // Same entry name in another bucket is another entry.
  EXPECT_FALSE(lru.Get(Key(2, 1)).has_value());
  lru.Insert(Key(1, 1), "replaced");
  EXPECT_EQ(lru.Get(Key(1, 1)), "replaced");
  lru.Remove(Key(1, 1));
  EXPECT_FALSE(lru.Get(Key(1, 1)).has_value());
  lru.Remove(Key(1, 1));  // a second removal is not an error
}

// An entry replaced by something that is not a regular file is a miss
// without blocking, and the next insertion puts a real entry back.
TEST_F(DiskLruTest, EntryThatIsNoRegularFileIsAMissAndIsRebuilt) {
  for (const std::string kind : {"fifo", "directory"}) {
    SCOPED_TRACE(kind);
    DiskLru lru(root_, 16);
    lru.Insert(Key(3, 1), "first");
    const fs::path entry = lru.PathOf(Key(3, 1));
    fs::remove(entry);
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    } else {
      fs::create_directories(entry / "inner");
    }
    EXPECT_FALSE(lru.Get(Key(3, 1)).has_value());
    lru.Insert(Key(3, 1), "second");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(lru.Get(Key(3, 1)), "second");
    fs::remove_all(root_);
  }
}

TEST_F(DiskLruTest, SeventeenthInsertionEvictsTheLeastRecentlyUsed) {
  DiskLru lru(root_, 16);
  const fs::path bucket = root_ / Hash(1).hex;
  for (uint8_t i = 0; i < 16; ++i) {
    lru.Insert(Key(1, i), "x");
    Age(lru.PathOf(Key(1, i)), std::chrono::seconds(1000 - i));
  }
  lru.Insert(Key(1, 16), "x");
  std::set<std::string> expected;
  for (uint8_t i = 1; i <= 16; ++i) expected.insert(Hash(0xee, i).hex);
  EXPECT_EQ(Files(bucket), expected);
  // Other buckets are untouched by this bucket's eviction.
  lru.Insert(Key(2, 0), "y");
  EXPECT_EQ(Files(bucket), expected);
}

TEST_F(DiskLruTest, ReadingAnEntryKeepsItThroughEviction) {
  DiskLru lru(root_, 16);
  for (uint8_t i = 0; i < 16; ++i) {
    lru.Insert(Key(1, i), "x");
    Age(lru.PathOf(Key(1, i)), std::chrono::seconds(1000 - i));
  }
  // The oldest entry is read, so the second oldest goes instead.
  ASSERT_TRUE(lru.Get(Key(1, 0)).has_value());
  lru.Insert(Key(1, 16), "x");
  EXPECT_TRUE(lru.Get(Key(1, 0)).has_value());
  EXPECT_FALSE(fs::exists(lru.PathOf(Key(1, 1))));
}

// A warm run reads every entry: a read refreshes the recency only once the
// mark is older than the interval, so hits need no write each time.
TEST_F(DiskLruTest, ReadMarksUseAtMostOncePerInterval) {
  DiskLru lru(root_, 16);
  lru.Insert(Key(1, 0), "x");
  const fs::path path = lru.PathOf(Key(1, 0));
  struct Case {
    std::chrono::seconds age;
    bool marked;
  };
  for (const Case& c :
       {Case{std::chrono::seconds(5), false},
        Case{std::chrono::seconds(kUseMarkIntervalSeconds - 2), false},
        Case{std::chrono::seconds(kUseMarkIntervalSeconds + 1), true},
        Case{std::chrono::seconds(100000), true}}) {
    SCOPED_TRACE(c.age.count());
    Age(path, c.age);
    const auto before = fs::last_write_time(path);
    ASSERT_EQ(lru.Get(Key(1, 0)), "x");
    const auto after = fs::last_write_time(path);
    if (c.marked) {
      EXPECT_GT(after,
                fs::file_time_type::clock::now() - std::chrono::seconds(5));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(DiskLruTest, LeftoverTemporaryFileCountsUntilEvicted) {
  DiskLru lru(root_, 16);
  const fs::path bucket = root_ / Hash(1).hex;
  fs::create_directories(bucket);
  const fs::path stale = bucket / (Hash(0xee, 99).hex + ".tmp");
  std::ofstream(stale) << "half";
  Age(stale, std::chrono::seconds(5000));
  for (uint8_t i = 0; i < 15; ++i) {
    lru.Insert(Key(1, i), "x");
    Age(lru.PathOf(Key(1, i)), std::chrono::seconds(1000 - i));
  }
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(Files(bucket).size(), 16u);
  lru.Insert(Key(1, 15), "x");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(Files(bucket).size(), 16u);
  EXPECT_FALSE(lru.Get(Key(1, 99)).has_value());
}

TEST_F(DiskLruTest, UnwritableStoreThrowsAndLeavesNoEntry) {
  // A plain file where the store's root should be: no bucket can be made.
  std::ofstream(root_) << "not a directory";
  DiskLru lru(root_, 16);
  EXPECT_THROW(lru.Insert(Key(1, 1), "x"), std::exception);
  EXPECT_FALSE(lru.Get(Key(1, 1)).has_value());
}

// A writer killed at any moment leaves every entry whole: the entry is the
// last complete write or absent, and only its temporary file may be cut.
TEST_F(DiskLruTest, KilledWriterLeavesOnlyWholeEntries) {
  const std::string payload(1 << 16, 'p');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DiskLru lru(root_, 16);
    for (uint32_t i = 0;; ++i) {
      lru.Insert(Key(1, static_cast<uint8_t>(i % 20)),
                 std::to_string(i) + ":" + payload + ":end");
    }
  }
  // Let it get well into its loop before killing it mid-write.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (fs::exists(root_ / Hash(1).hex, error) &&
        Files(root_ / Hash(1).hex).size() >= 16) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Later writes must get later times than anything the writer left.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DiskLru lru(root_, 16);
  const fs::path bucket = root_ / Hash(1).hex;
  for (uint8_t i = 0; i < 20; ++i) {
    std::optional<std::string> bytes = lru.Get(Key(1, i));
    if (!bytes) continue;
    const size_t colon = bytes->find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(bytes->substr(colon + 1), payload + ":end") << int{i};
  }
  // Fresh insertions push any leftover temporary file out.
  for (uint8_t i = 100; i < 116; ++i) lru.Insert(Key(1, i), "fresh");
  for (const std::string& name : Files(bucket)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  EXPECT_EQ(Files(bucket).size(), 16u);
}

}  // namespace
}  // namespace torvy::base
