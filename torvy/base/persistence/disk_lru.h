// An on-disk least-recently-used store of byte strings. Entries live in
// bucket directories, one file per entry; a file's last-write time is its
// recency, refreshed by a read unless it was refreshed within the last
// kUseMarkIntervalSeconds. Eviction runs per bucket on insertion
// and keeps a fixed number of files, so a bucket never grows without bound
// while the store as a whole has no size limit.
//
//   DiskLru lru(results_dir, 16);
//   lru.Insert(key, bytes);
//   if (std::optional<std::string> hit = lru.Get(key)) Use(*hit);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::base {

// A 128-bit content digest with its 32 lower-case hexadecimal characters.
struct ContentHash {
  std::array<uint8_t, 16> bytes{};
  std::string hex;

  // The digest of `bytes`, with its hex text filled in.
  static ContentHash Of(const std::array<uint8_t, 16>& bytes);

  friend bool operator==(const ContentHash& a, const ContentHash& b) {
    return a.bytes == b.bytes;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ContentHash& hash) {
    return H::combine(std::move(h), hash.bytes);
  }
};

// A read marks an entry as used only when its mark is at least this old.
inline constexpr int64_t kUseMarkIntervalSeconds = 60;

class DiskLru {
 public:
  // One entry: the bucket names a directory, the entry a file in it.
  struct Key {
    ContentHash bucket;
    ContentHash entry;

    friend bool operator==(const Key& a, const Key& b) {
      return a.bucket == b.bucket && a.entry == b.entry;
    }
    template <typename H>
    friend H AbslHashValue(H h, const Key& key) {
      return H::combine(std::move(h), key.bucket, key.entry);
    }
  };

  // Nothing is read or created until the first call.
  DiskLru(std::filesystem::path root, uint64_t max_keys_per_bucket);

  DiskLru(const DiskLru&) = delete;
  DiskLru& operator=(const DiskLru&) = delete;

  // Get()
  //
  // The bytes of the entry, marking it as just used when its mark is older
  // than kUseMarkIntervalSeconds; nothing when it is missing, no regular
  // file or cannot be read.
  std::optional<std::string> Get(const Key& key);

  // Deletes the entry; errors are ignored.
  void Remove(const Key& key);

  // Insert()
  //
  // Writes the entry through a temporary file renamed into place, so a
  // reader never sees half an entry, then evicts the bucket's least
  // recently used files beyond the limit. Directory, rename, listing and
  // removal errors are logged; a temporary file that cannot be opened or
  // written throws ErrnoException.
  void Insert(const Key& key, std::string_view bytes);

  // Every file of `bucket_dir` (stale temporary files too) with its
  // last-write time; files whose time cannot be read are left out.
  std::vector<std::pair<std::string, std::filesystem::file_time_type>> GetKeys(
      const std::filesystem::path& bucket_dir) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path PathOf(const Key& key) const;

 private:
  void Evict(const std::filesystem::path& bucket_dir);

  const std::filesystem::path root_;
  const uint64_t max_keys_per_bucket_;
  // Orders writes, removals and evictions; reads need none.
  mutable std::mutex mutex_;
};

}  // namespace torvy::base
