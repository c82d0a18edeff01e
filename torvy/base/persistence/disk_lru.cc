#include "torvy/base/persistence/disk_lru.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"

namespace torvy::base {

namespace fs = std::filesystem;

ContentHash ContentHash::Of(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return ContentHash{bytes, std::move(hex)};
}

namespace {

// The `size` bytes of `fd`: entries are replaced by a rename, never grown
// in place. Nothing on a read error.
std::optional<std::string> ReadAll(int fd, off_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

DiskLru::DiskLru(fs::path root, uint64_t max_keys_per_bucket)
    : root_(std::move(root)), max_keys_per_bucket_(max_keys_per_bucket) {}

fs::path DiskLru::PathOf(const Key& key) const {
  return root_ / key.bucket.hex / key.entry.hex;
}

std::optional<std::string> DiskLru::Get(const Key& key) {
  const fs::path path = PathOf(key);
  // No lock: entries are only ever replaced whole by a rename, so a reader
  // sees the old file or the new one, and a removed one is a miss. Without
  // blocking: a FIFO put in an entry's place would wait for a writer.
  // Anything but a regular file is a miss, rebuilt by Insert().
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // A read counts as a use for eviction, but marking each read would write
  // on every hit of a warm run: an entry marked within the interval keeps
  // its mark.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - info.st_mtim.tv_sec >= kUseMarkIntervalSeconds) {
    futimens(fd, nullptr);
  }
  std::optional<std::string> bytes = ReadAll(fd, info.st_size);
  close(fd);
  return bytes;
}

void DiskLru::Remove(const Key& key) {
  std::error_code error;
  std::lock_guard lock(mutex_);
  fs::remove(PathOf(key), error);
}

void DiskLru::Insert(const Key& key, std::string_view bytes) {
  const fs::path bucket_dir = root_ / key.bucket.hex;
  const fs::path path = bucket_dir / key.entry.hex;
  fs::path temp = path;
  temp += ".tmp";
  std::lock_guard lock(mutex_);
  std::error_code error;
  // Most inserts of a cold run start their bucket: one mkdir, and nothing
  // to evict afterwards.
  bool created = fs::create_directory(bucket_dir, error);
  if (error) {
    error.clear();
    created = fs::create_directories(bucket_dir, error);
  }
  if (error) spdlog::error("Error creating bucket directories in DiskLru");
  WriteNewContents(temp, bytes);
  // A directory in the entry's place would refuse the rename for ever; a
  // bucket this call made has nothing in it yet.
  if (!created) {
    const fs::file_status existing = fs::symlink_status(path, error);
    if (!error && existing.type() == fs::file_type::directory) {
      fs::remove_all(path, error);
    }
    error.clear();
  }
  fs::rename(temp, path, error);
  if (error) {
    spdlog::error("Error renaming tmp cache file in DiskLru {}",
                  error.message());
  }
  if (created && max_keys_per_bucket_ >= 1) return;
  Evict(bucket_dir);
}

std::vector<std::pair<std::string, fs::file_time_type>> DiskLru::GetKeys(
    const fs::path& bucket_dir) const {
  std::vector<std::pair<std::string, fs::file_time_type>> keys;
  std::error_code error;
  fs::directory_iterator it(bucket_dir, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code time_error;
    const fs::file_time_type time = it->last_write_time(time_error);
    if (time_error) {
      spdlog::error("Error geting last_write_time in DiskLru {}",
                    time_error.message());
      continue;
    }
    keys.emplace_back(it->path().filename().string(), time);
  }
  return keys;
}

void DiskLru::Evict(const fs::path& bucket_dir) {
  auto keys = GetKeys(bucket_dir);
  if (keys.size() <= max_keys_per_bucket_) return;
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = max_keys_per_bucket_; i < keys.size(); ++i) {
    std::error_code error;
    fs::remove(bucket_dir / keys[i].first, error);
    if (error) {
      spdlog::error("Error deleting cache file in DiskLru {}", error.message());
    }
  }
}

}  // namespace torvy::base
