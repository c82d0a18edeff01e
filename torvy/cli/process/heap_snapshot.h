// Heap snapshots on request: SIGUSR1 makes a running process write the heap
// profile of the allocator (gperftools' tcmalloc) into its working
// directory, gzip-compressed. Only processes that load tcmalloc can: the
// daemon and the language-server proxy (LoadProfilingAllocator).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::process {

inline constexpr std::string_view kHeapSnapshotFile =
    "torvy-heap-snapshot.pb.gz";

// WriteHeapSnapshot()
//
// Writes the current heap profile to `path` (0600): to a temporary file
// beside it, then renamed over it, so `path` appears complete or not at all
// and a symbolic link there is replaced, never written through. The first
// call starts the heap profiler, so
// that snapshot covers only what is allocated from then on. Throws
// ErrnoException when the file cannot be written.
void WriteHeapSnapshot(const std::filesystem::path& path);

// WriteHeapSnapshotInto()
//
// Writes the current heap profile as a new 0600 file in `directory`
// (created private when missing), named after the file name of
// `requested`, and returns its path: a daemon asked by a client writes only
// below its own directory. A file of that name there is replaced; the new
// one is never written through a symbolic link. Throws UserException
// "Failed to dump memory snapshot: {}" when the profile cannot be made or
// `requested` names no file, ErrnoException when the file cannot be
// written.
std::filesystem::path WriteHeapSnapshotInto(
    const std::filesystem::path& directory, const std::string& requested);

// StartHeapSnapshotThread()
//
// Blocks SIGUSR1 in the calling thread (threads created later inherit it)
// and starts a detached thread that waits for the signal and writes
// kHeapSnapshotFile in the working directory each time. Call before any
// other thread exists. A failure is logged and the snapshot writing ends.
void StartHeapSnapshotThread();

// Free pages that ReleaseCallMemory keeps for the next call: a check's
// calls build and drop tens of megabytes each, and pages handed back would
// be faulted in again at once.
inline constexpr size_t kFreeBytesKeptAfterCall = size_t{16} << 20;

// ReleaseCallMemory()
//
// For a thread that has served a call and waits for the next: hands this
// thread's cache of freed memory back to the allocator, then the free pages
// beyond kFreeBytesKeptAfterCall to the system when at least 2 MB more are
// free. Served calls move from thread to thread, so cached objects would
// otherwise stay scattered over pages that little else uses, and the
// daemon's size would drift for dozens of checks; the pages kept are those
// the next call would fault in again. Without tcmalloc, trims the C
// library's heap.
void ReleaseCallMemory();

// ServedCall
//
// Spans one call a server thread serves, from before its handler runs until
// its status has been sent. As it ends it drops what DropAfterCall handed
// it, then calls ReleaseCallMemory.
class ServedCall {
 public:
  ServedCall();
  ~ServedCall();
  ServedCall(const ServedCall&) = delete;
  ServedCall& operator=(const ServedCall&) = delete;

 private:
  friend void DropAfterCall(std::shared_ptr<void> held);

  std::vector<std::shared_ptr<void>> held_;
  ServedCall* outer_;
};

// DropAfterCall()
//
// Drops `held` when the call this thread serves has sent its status, so that
// freeing a large object keeps no caller waiting; at once on a thread that
// serves no call.
void DropAfterCall(std::shared_ptr<void> held);

// LoadProfilingAllocator()
//
// Call first thing in main of a long-running process. When tcmalloc is not
// in the process, runs the program anew with tcmalloc preloaded (same
// process id, arguments and descriptors; LD_PRELOAD is the caller's again
// once it runs, and so is TCMALLOC_TRANSFER_NUM_OBJ, which tcmalloc reads as
// 8 there unless the caller set it); returns when tcmalloc is there, or when
// starting anew fails. Short commands skip it: tcmalloc's set-up costs more
// than their whole start-up.
void LoadProfilingAllocator(char** argv);

}  // namespace torvy::cli::process
