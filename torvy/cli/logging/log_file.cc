/*
 * Appends formatted log records to one file that several processes may write, rolling it over
 * before it would pass a byte limit. Each record is formatted first; then the sink takes a lock on
 * a separate lock file, checks that its descriptor still belongs to the file at the path, rotates
 * if needed and writes. The base class's mutex orders the threads that use one sink and the lock
 * orders separate sinks, so the size check, the renames and the write act as one step. Rotation
 * never renames the lock file, so writers keep meeting at the same one.
 */
#include "torvy/cli/logging/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "torvy/base/exceptions.h"

namespace torvy::cli::logging {
namespace {

namespace fs = std::filesystem;

// Opens `path` for appending, refusing a symbolic link planted in its place
// and anything but a regular file of ours.
int OpenOwnFile(const fs::path& path, int flags) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no reader; the checks below turn
  // away other odd files that do open.
  const int fd =
      ::open(path.c_str(),
             flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    throw base::ErrnoException("open", path.c_str(), errno);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    throw base::ErrnoException("fstat", path.c_str(), error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    base::ThrowUserException("Log file {} is not a regular file",
                             path.native());
  }
  if (status.st_uid != ::geteuid()) {
    ::close(fd);
    base::ThrowUserException("Log file {} belongs to another user",
                             path.native());
  }
  return fd;
}

class SharedRotatingFileSink final
    : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SharedRotatingFileSink(fs::path path, size_t max_size, size_t max_files)
      : path_(std::move(path)),
        max_size_(max_size),
        max_files_(max_files),
        lock_fd_(OpenOwnFile(path_.native() + ".lock", O_RDWR)) {
    // No destructor runs for a constructor that throws, so the lock descriptor has to be closed
    // here.
    try {
      fd_ = OpenOwnFile(path_, O_WRONLY | O_APPEND);
    } catch (...) {
      ::close(lock_fd_);
      throw;
    }
  }
  ~SharedRotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(lock_fd_);
  }
  SharedRotatingFileSink(const SharedRotatingFileSink&) = delete;
  SharedRotatingFileSink& operator=(const SharedRotatingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view text(formatted.data(), formatted.size());
    ProcessLock lock(lock_fd_, path_);
    const size_t size = CurrentSize();
    // With max_size_ 1000 and 950 bytes in the file, a 50-byte record still fits and a 51-byte one
    // rolls it over. An empty file is not rolled, so a record longer than the limit gets a file to
    // itself.
    if (size > 0 && size + text.size() > max_size_) {
      Rotate();
    }
    WriteAll(text);
  }
  // Every record is written through at once.
  void flush_() override {}

 private:
  // flock(2), not a record lock: it belongs to this descriptor alone, so
  // another sink of this process closing the same file cannot drop it.
  class ProcessLock {
   public:
    ProcessLock(int fd, const fs::path& path) : fd_(fd) {
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          throw base::ErrnoException("flock", path.c_str(), errno);
        }
      }
    }
    ~ProcessLock() { ::flock(fd_, LOCK_UN); }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

   private:
    int fd_;
  };

  // The size of the file now at the path, reopening it first when another
  // process rolled ours over (or it was removed).
  size_t CurrentSize() {
    struct stat own {};
    struct stat named {};
    // After a rename or removal fd_ still refers to the old inode, hence the comparison with the
    // path. lstat() looks at a link itself, so a link also counts as a change and OpenOwnFile()
    // then refuses it.
    if (fd_ < 0 || ::fstat(fd_, &own) != 0 ||
        ::lstat(path_.c_str(), &named) != 0 || own.st_ino != named.st_ino ||
        own.st_dev != named.st_dev) {
      Reopen();
      if (::fstat(fd_, &own) != 0) {
        throw base::ErrnoException("fstat", path_.c_str(), errno);
      }
    }
    return static_cast<size_t>(own.st_size);
  }

  void Reopen() {
    if (fd_ >= 0) {
      ::close(fd_);
      // If the open below throws, -1 makes the next record try again instead of using a closed
      // descriptor.
      fd_ = -1;
    }
    fd_ = OpenOwnFile(path_, O_WRONLY | O_APPEND);
  }

  void Rotate() {
    if (max_files_ == 0) {
      ::unlink(path_.c_str());
    }
    // Runs from the oldest name down so that no file is overwritten before it has moved: with
    // three kept, 2 becomes 3, 1 becomes 2, then the current file becomes 1. The first rename
    // replaces the oldest file; ENOENT just means that fewer files exist so far.
    for (size_t i = max_files_; i > 0; --i) {
      const fs::path from = i == 1 ? path_ : RotatedLogPath(path_, i - 1);
      const fs::path to = RotatedLogPath(path_, i);
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        throw base::ErrnoException("rename", from.c_str(), errno);
      }
    }
    Reopen();
  }

  void WriteAll(std::string_view text) {
    while (!text.empty()) {
      // write() may take only part of the text; the rest follows under the same lock, so no other
      // sink's record lands in between.
      const ssize_t written = ::write(fd_, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw base::ErrnoException("write", path_.c_str(), errno);
      }
      text.remove_prefix(static_cast<size_t>(written));
    }
  }

  const fs::path path_;
  const size_t max_size_;
  const size_t max_files_;
  const int lock_fd_;
  int fd_ = -1;
};

}  // namespace

fs::path RotatedLogPath(const fs::path& path, size_t index) {
  return path.parent_path() / fmt::format("{}.{}{}", path.stem().native(),
                                          index, path.extension().native());
}

spdlog::sink_ptr MakeLogFileSink(const fs::path& path, size_t max_size,
                                 size_t max_files) {
  return std::make_shared<SharedRotatingFileSink>(path, max_size, max_files);
}

}  // namespace torvy::cli::logging
