// Heap snapshots on request: SIGUSR1 makes a running process write the heap
// profile of the allocator (gperftools' tcmalloc) into its working
// directory, gzip-compressed.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvy::cli {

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

// StartHeapSnapshotThread()
//
// Blocks SIGUSR1 in the calling thread (threads created later inherit it)
// and starts a detached thread that waits for the signal and writes
// kHeapSnapshotFile in the working directory each time. Call before any
// other thread exists. A failure is logged and the snapshot writing ends.
void StartHeapSnapshotThread();

}  // namespace torvy::cli
