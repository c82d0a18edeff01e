// What identifies one version of a file's content without reading it, for
// the memos that let a warm run read only what changed.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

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

// IdentityMemo
//
// What was derived from a file's content, by `Key`, kept while the file keeps
// its identity. Only settled content is remembered, and the memo starts over
// when it holds too much: a daemon sees many files come and go.
template <typename Key, typename Value>
class IdentityMemo {
 public:
  std::optional<Value> Find(const Key& key, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !(found->second.identity == identity)) {
      return std::nullopt;
    }
    return found->second.value;
  }

  void Remember(const Key& key, const FileIdentity& identity, Value value) {
    if (!IsSettled(identity)) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(key, Entry{identity, std::move(value)});
  }

 private:
  static constexpr size_t kMaxEntries = 200'000;
  struct Entry {
    FileIdentity identity;
    Value value;
  };
  std::mutex mutex_;
  absl::flat_hash_map<Key, Entry> entries_;
};

}  // namespace torvy::cli::lint
