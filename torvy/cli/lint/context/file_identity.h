// What identifies one version of a file's content without reading it, for
// the memos that let a warm run read only what changed.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace torvy::cli::lint {

// The change time moves with every write and cannot be set back, so a
// same-size edit that restores the modification time still shows.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// A file changed again within the file system's timestamp granularity could
// keep every field; only content older than this may be remembered.
inline bool IsSettled(const FileIdentity& identity) {
  constexpr int64_t kSettledNs = 2'000'000'000LL;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  return now_ns - identity.ctime_ns >= kSettledNs &&
         now_ns - identity.mtime_ns >= kSettledNs;
}

}  // namespace torvy::cli::lint
