#include "torvy/cli/process/heap_snapshot.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/log.h"

namespace torvy::cli::process {
namespace {

#ifndef TORVY_NO_TCMALLOC
// The heap profiler of gperftools' tcmalloc, looked up at run time: short
// commands run without tcmalloc, whose set-up costs more than their own
// start-up.
struct HeapProfilerApi {
  int (*is_running)();
  void (*start)(const char*);
  char* (*profile)();
};

std::optional<HeapProfilerApi> FindHeapProfiler() {
  HeapProfilerApi api{
      reinterpret_cast<int (*)()>(
          ::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning")),
      reinterpret_cast<void (*)(const char*)>(
          ::dlsym(RTLD_DEFAULT, "HeapProfilerStart")),
      reinterpret_cast<char* (*)()>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"))};
  if (!api.is_running || !api.start || !api.profile) return std::nullopt;
  return api;
}
#endif

std::string CurrentHeapProfile() {
#ifdef TORVY_NO_TCMALLOC
  throw base::UserException(
      "Heap snapshots need the tcmalloc allocator, which sanitizer builds "
      "leave out");
#else
  const std::optional<HeapProfilerApi> api = FindHeapProfiler();
  if (!api) {
    throw base::UserException(
        "Heap snapshots need the tcmalloc allocator, which only the daemon "
        "and the language-server proxy load");
  }
  if (!api->is_running()) {
    // The profiler's own periodic dumps go to the private temporary root.
    const std::string prefix =
        (base::GetTempRoot() / "torvy-heap-profile").string();
    api->start(prefix.c_str());
  }
  std::unique_ptr<char, decltype(&std::free)> profile(api->profile(),
                                                      &std::free);
  return profile ? std::string(profile.get()) : std::string();
#endif
}

}  // namespace

namespace {

// Writes `profile` gzip-compressed to `fd` and closes it; throws naming
// `path`.
void WriteCompressed(int fd, const std::string& profile, const char* path) {
  gzFile gz = ::gzdopen(fd, "wb");
  if (gz == nullptr) {
    const int error = errno;
    ::close(fd);
    throw base::ErrnoException("gzdopen", path, error);
  }
  const int written = profile.empty()
                          ? 0
                          : ::gzwrite(gz, profile.data(),
                                      static_cast<unsigned>(profile.size()));
  const int closed = ::gzclose(gz);
  if ((!profile.empty() && written <= 0) || closed != Z_OK) {
    throw base::ErrnoException("gzwrite", path, errno ? errno : EIO);
  }
}

std::string SnapshotProfile() {
  try {
    return CurrentHeapProfile();
  } catch (const base::UserException&) {
    throw;
  } catch (const std::exception& e) {
    throw base::UserException(
        fmt::format("Failed to dump memory snapshot: {}", e.what()));
  }
}

}  // namespace

void WriteHeapSnapshot(const std::filesystem::path& path) {
  const std::string profile = SnapshotProfile();
  // Written under a temporary name (mkostemp makes it 0600) and renamed into
  // place, so that whoever waits for the snapshot never reads half of it.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw base::ErrnoException("mkostemp", temp.c_str(), errno);
  try {
    WriteCompressed(fd, profile, temp.c_str());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw base::ErrnoException("rename", path.c_str(), error);
  }
}

std::filesystem::path WriteHeapSnapshotInto(
    const std::filesystem::path& directory, const std::string& requested) {
  const std::filesystem::path name =
      std::filesystem::path(requested).filename();
  if (name.empty() || name == "." || name == "..") {
    throw base::UserException(
        fmt::format("Failed to dump memory snapshot: '{}' does not name a file",
                    requested));
  }
  base::CreatePrivateDirectories(directory);
  const std::filesystem::path path = directory / name;
  const std::string profile = SnapshotProfile();
  // A snapshot of an earlier request may still lie there; whatever it is,
  // the new one is a fresh file of ours, never written through a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw base::ErrnoException("unlink", path.c_str(), errno);
  }
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::ErrnoException("open", path.c_str(), errno);
  try {
    WriteCompressed(fd, profile, path.c_str());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return path;
}

void StartHeapSnapshotThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  std::thread([set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      try {
        WriteHeapSnapshot(std::string(kHeapSnapshotFile));
        CLI_LOG(info, "Wrote heap snapshot {}", kHeapSnapshotFile);
      } catch (const std::exception& e) {
        CLI_LOG(err, "Could not write the heap snapshot: {}", e.what());
      }
    }
  }).detach();
}

namespace {

// Each thread's cache of freed memory outlives the session that filled it,
// and the release at a session's end cannot reach it: with tcmalloc's
// default total of 32 MB the daemon's size crept up check after check. A
// value the user set in the environment is kept.
void LimitThreadCaches() {
  static constexpr char kProperty[] = "tcmalloc.max_total_thread_cache_bytes";
  static constexpr size_t kTotalBytes = size_t{4} << 20;
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) return;
  using SetProperty = int (*)(const char*, size_t);
  const auto set = reinterpret_cast<SetProperty>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_SetNumericProperty"));
  if (set != nullptr) set(kProperty, kTotalBytes);
}

// Handing back fewer free pages costs a system call per span for pages the
// next call takes again.
constexpr size_t kFreeBytesWorthReleasing = 2 << 20;

// The call this thread serves, if any (ServedCall).
thread_local ServedCall* current_call = nullptr;

}  // namespace

void ReleaseCallMemory() {
  using Action = void (*)();
  using Release = void (*)(size_t);
  using Property = int (*)(const char*, size_t*);
  static const Action mark_idle = reinterpret_cast<Action>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_MarkThreadIdle"));
  static const Action release = reinterpret_cast<Action>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  static const Release release_some = reinterpret_cast<Release>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseToSystem"));
  static const Property property = reinterpret_cast<Property>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  if (mark_idle == nullptr || release == nullptr) {
    ::malloc_trim(0);
    return;
  }
  mark_idle();
  size_t free_bytes = 0;
  if (property == nullptr ||
      property("tcmalloc.pageheap_free_bytes", &free_bytes) == 0 ||
      release_some == nullptr) {
    release();
    return;
  }
  if (free_bytes < kFreeBytesKeptAfterCall + kFreeBytesWorthReleasing) return;
  release_some(free_bytes - kFreeBytesKeptAfterCall);
}

ServedCall::ServedCall() : outer_(current_call) { current_call = this; }

ServedCall::~ServedCall() {
  if (current_call == this) current_call = outer_;
  held_.clear();
  ReleaseCallMemory();
}

void DropAfterCall(std::shared_ptr<void> held) {
  if (current_call != nullptr) current_call->held_.push_back(std::move(held));
}

void LoadProfilingAllocator(char** argv) {
#if !defined(TORVY_NO_TCMALLOC) && defined(TORVY_TCMALLOC_LIBRARY)
  // "-" when the caller had no LD_PRELOAD, else "=" and its value.
  static constexpr char kSavedPreload[] = "TORVY_SAVED_LD_PRELOAD";
  // tcmalloc's transfer caches keep freed objects in batches of up to 32 per
  // size class and are never given back: over the first few dozen checks they
  // filled up by some 4 MB while the live heap stayed the same. Batches of 8
  // keep them near their size after the first check. Read when tcmalloc
  // starts, so it is set for the run with tcmalloc preloaded, and only there.
  static constexpr char kTransferObjectsVariable[] =
      "TCMALLOC_TRANSFER_NUM_OBJ";
  static constexpr char kTransferObjects[] = "8";
  // Set when this process put kTransferObjectsVariable into the environment.
  static constexpr char kTransferObjectsSet[] = "TORVY_SET_TRANSFER_NUM_OBJ";
  if (const char* saved = std::getenv(kSavedPreload)) {
    // Started by the branch below: the processes this one starts get the
    // caller's LD_PRELOAD back, not tcmalloc.
    if (saved[0] == '=') {
      ::setenv("LD_PRELOAD", saved + 1, 1);
    } else {
      ::unsetenv("LD_PRELOAD");
    }
    ::unsetenv(kSavedPreload);
    if (std::getenv(kTransferObjectsSet) != nullptr) {
      ::unsetenv(kTransferObjectsVariable);
      ::unsetenv(kTransferObjectsSet);
    }
    // Run through /proc/self/exe, the process would be named "exe".
    ::prctl(PR_SET_NAME, "torvy", 0, 0, 0);
    LimitThreadCaches();
    return;
  }
  if (FindHeapProfiler()) {
    LimitThreadCaches();
    return;
  }
  const char* old = std::getenv("LD_PRELOAD");
  const std::string saved = old ? std::string("=") + old : std::string("-");
  std::string preload = TORVY_TCMALLOC_LIBRARY;
  if (old && *old) preload += std::string(" ") + old;
  ::setenv(kSavedPreload, saved.c_str(), 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  const bool set_transfer = std::getenv(kTransferObjectsVariable) == nullptr;
  if (set_transfer) {
    ::setenv(kTransferObjectsVariable, kTransferObjects, 1);
    ::setenv(kTransferObjectsSet, "1", 1);
  }
  ::execv("/proc/self/exe", argv);
  // Without tcmalloc the process still works; only its snapshots fail.
  if (old) {
    ::setenv("LD_PRELOAD", old, 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  ::unsetenv(kSavedPreload);
  if (set_transfer) {
    ::unsetenv(kTransferObjectsVariable);
    ::unsetenv(kTransferObjectsSet);
  }
#else
  (void)argv;
#endif
}

}  // namespace torvy::cli::process
