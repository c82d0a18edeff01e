/*
 * Exercises heap snapshots, the release of memory after a call and the delayed dropping of objects
 * against the real allocator and file system. Snapshot tests write into a temporary directory and
 * unpack the result to look for the profile's text. Tests that need tcmalloc skip themselves under
 * TORVY_NO_TCMALLOC; the failing write and the dropping of objects run in either build. The signal
 * test also changes the working directory and this thread's signal mask, and leaves a thread
 * waiting for SIGUSR1.
 */
#include "torvy/cli/process/heap_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#ifndef TORVY_NO_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::process {
namespace {

std::string Gunzip(const std::filesystem::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string text;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(gz, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  gzclose(gz);
  return text;
}

TEST(HeapSnapshotTest, WritesCompressedProfile) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#endif
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("heap");
  const std::filesystem::path path = dir.path() / "snapshot.pb.gz";
  WriteHeapSnapshot(path);
  EXPECT_EQ(
      std::filesystem::status(path).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(Gunzip(path).find("heap profile"), std::string::npos);
}

TEST(HeapSnapshotTest, NeverWritesThroughSymbolicLink) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#endif
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("heap");
  const std::filesystem::path target = dir.path() / "target";
  const std::filesystem::path link = dir.path() / "snapshot.pb.gz";
  // The link dangles: a write through it would create the target, so the target's absence
  // afterwards shows that the link was not followed.
  std::filesystem::create_symlink(target, link);
  WriteHeapSnapshot(link);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
  // Nothing is left under a temporary name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(HeapSnapshotTest, UnwritableDirectoryIsAnErrorAndLeavesNothing) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("heap");
  // The parent directory does not exist, so no temporary file can be made. Without tcmalloc the
  // profile already fails, with another exception type, and still nothing is written, so this test
  // needs no skip.
  EXPECT_ANY_THROW(WriteHeapSnapshot(dir.path() / "missing" / "s.pb.gz"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HeapSnapshotTest, RequestedSnapshotStaysInsideTheDirectory) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#endif
  namespace fs = std::filesystem;
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("heap");
  const fs::path own = dir.path() / "own";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // A link of the requested name is replaced, not written through.
  fs::create_directories(own);
  fs::create_symlink(outside / "victim", own / "heap.pb.gz");
  // Only the file name of the request counts: "outside/heap.pb.gz" becomes "own/heap.pb.gz",
  // although the request is a full path to another directory.
  const fs::path written =
      WriteHeapSnapshotInto(own, (outside / "heap.pb.gz").string());
  EXPECT_EQ(written, own / "heap.pb.gz");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Gunzip(written).find("heap profile"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));

  // "", "dir/" and "/" have an empty file name, and ".." is refused by name. The check comes
  // before a profile is taken.
  for (const char* bad : {"", "..", "dir/", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(WriteHeapSnapshotInto(own, bad), base::UserException);
  }
}

TEST(HeapSnapshotTest, SignalWritesSnapshotIntoWorkingDirectory) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#endif
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("heap");
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Must come before the kill: it blocks SIGUSR1, whose default action would end the process. Once
  // blocked, the signal stays pending until the thread reaches sigwait. The working directory is
  // changed first because the snapshot's name is relative.
  StartHeapSnapshotThread();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  const std::filesystem::path snapshot = dir.path() / kHeapSnapshotFile;
  // The file appears complete under its final name.
  for (int i = 0; i < 3000 && !std::filesystem::exists(snapshot); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Restored before the assertion below, which returns from the test when it fails and would leave
  // later tests in the temporary directory.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(std::filesystem::exists(snapshot));
  EXPECT_NE(Gunzip(snapshot).find("heap profile"), std::string::npos);
}

#ifndef TORVY_NO_TCMALLOC
// The allocator returns 0 for a property it does not know, which fails the test instead of passing
// as a value of 0.
size_t AllocatorProperty(const char* name) {
  size_t value = 0;
  EXPECT_NE(MallocExtension_GetNumericProperty(name, &value), 0) << name;
  return value;
}
#endif

TEST(ReleaseCallMemoryTest, ThreadCacheAndFreePagesGoBack) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#else
  // Beyond what is kept for the next call.
  constexpr size_t kEnough = kFreeBytesKeptAfterCall + (size_t{2} << 20);
  size_t cached_before = 0, cached_after = 0, free_before = 0, free_after = 0;
  // A thread that served a call: the small objects it freed sit in its
  // cache, the large ones in free pages.
  std::thread([&] {
    std::vector<std::unique_ptr<char[]> > objects;
    // About 4 MB of small objects fill the thread cache; the 48 blocks of 1 MB below exceed the 18
    // MB of kEnough once freed.
    for (int i = 0; i < 20000; ++i) objects.emplace_back(new char[200]);
    for (int i = 0; i < 48; ++i) {
      objects.emplace_back(new char[1 << 20]);
      std::memset(objects.back().get(), 1, 1 << 20);
    }
    objects.clear();
    cached_before =
        AllocatorProperty("tcmalloc.current_total_thread_cache_bytes");
    free_before = AllocatorProperty("tcmalloc.pageheap_free_bytes");
    // Runs on the thread that freed the objects, as only the caller's own cache is handed back.
    // With 48 MB free, for example, it releases 32 MB and keeps 16 MB, below kEnough.
    ReleaseCallMemory();
    cached_after =
        AllocatorProperty("tcmalloc.current_total_thread_cache_bytes");
    free_after = AllocatorProperty("tcmalloc.pageheap_free_bytes");
  }).join();
  ASSERT_GE(free_before, kEnough);
  EXPECT_LT(free_after, kEnough);
  ASSERT_GT(cached_before, size_t{256} << 10);
  // The cache must shrink by at least 256 KB; adding on the left avoids an unsigned subtraction.
  EXPECT_LE(cached_after + (size_t{256} << 10), cached_before);
#endif
}

// What a call hands over lives until the call ends, on its own thread only;
// without a call it goes at once.
TEST(ServedCallTest, HeldObjectsGoWhenTheCallEnds) {
  std::weak_ptr<int> outside;
  {
    auto held = std::make_shared<int>(1);
    outside = held;
    DropAfterCall(std::move(held));
    EXPECT_TRUE(outside.expired());
  }
  std::weak_ptr<int> inner;
  std::weak_ptr<int> outer;
  std::weak_ptr<int> other_thread;
  {
    ServedCall call;
    {
      auto held = std::make_shared<int>(2);
      outer = held;
      DropAfterCall(std::move(held));
    }
    {
      // The nested call becomes the thread's current one and takes object 3. Its end makes the
      // outer call current again and leaves object 2 alone.
      ServedCall nested;
      auto held = std::make_shared<int>(3);
      inner = held;
      DropAfterCall(std::move(held));
    }
    EXPECT_TRUE(inner.expired());
    // The current call is thread-local, so this new thread has none, and object 4 goes at once
    // although a call is open on the test's thread.
    std::thread([&other_thread] {
      auto held = std::make_shared<int>(4);
      other_thread = held;
      DropAfterCall(std::move(held));
    }).join();
    EXPECT_TRUE(other_thread.expired());
    EXPECT_FALSE(outer.expired());
  }
  EXPECT_TRUE(outer.expired());
  // The call is over: this thread serves none again.
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> after = held;
  DropAfterCall(std::move(held));
  EXPECT_TRUE(after.expired());
}

}  // namespace
}  // namespace torvy::cli::process
