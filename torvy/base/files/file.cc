/*
 * Builds stream ownership, whole-file locks, chunked reading and a pipe on stdio and POSIX calls,
 * and turns their failures into exceptions. The opening functions first obtain a descriptor and
 * then a stream for it; until fdopen() succeeds they must close the descriptor themselves, and
 * from then on the File does. A File's stream is null after a move or Close(), and the reading,
 * writing and positioning methods do not test for that, so they must not be called then. FileLock
 * and ChunkedFileReader only borrow an open File.
 */
#include "torvy/base/files/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"

namespace torvy::base {

File::File(FILE* stream, std::string path)
    : stream_(stream), path_(std::move(path)) {
  PRECONDITION(stream_ != nullptr);
  struct stat st;
  // open(2) accepts a directory for reading, and the mistake would otherwise show only at the
  // first read. The destructor does not run when a constructor throws, so the stream is closed
  // here. If fstat() itself fails, the stream is accepted.
  if (fstat(fileno(stream_), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::ignore = fclose(stream_);  // nothing was written
    stream_ = nullptr;
    throw ErrnoException("File", path_.c_str(), EISDIR);
  }
}

// Leaves `other` with a null stream, so its destructor closes nothing.
File::File(File&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the very stream it is meant to keep.
  if (this != &other) {
    if (stream_ != nullptr) {
      std::ignore = fclose(stream_);  // as in the destructor
    }
    stream_ = std::exchange(other.stream_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (stream_ != nullptr) {
    std::ignore = fclose(stream_);  // callers that care call Close()
  }
}

File File::Open(const std::filesystem::path& path, int flags,
                const char* mode) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw ErrnoException("open", path.c_str(), errno);
  }
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    // Saved first, because close() may change errno.
    const int error = errno;
    close(fd);
    throw ErrnoException("fdopen", path.c_str(), error);
  }
  return File(stream, path.native());
}

File File::OpenPrivate(const std::filesystem::path& path, int flags,
                       const char* mode) {
  // O_NOFOLLOW covers only the last component of the path; links in its parent directories are
  // still followed.
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw ErrnoException("open", path.c_str(), errno);
  }
  // `error` is taken by value, so the caller's errno is read before close() can change it. Use
  // this only while the descriptor is not yet owned by a stream.
  const auto fail = [&](const char* operation, int error) {
    close(fd);
    return ErrnoException(operation, path.c_str(), error);
  };
  // The checks go through the descriptor rather than the path, so they concern the file that was
  // opened even if the name is given to another one meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0) throw fail("fstat", errno);
  if (!S_ISREG(st.st_mode)) throw fail("OpenPrivate", EINVAL);
  if (st.st_uid != geteuid()) throw fail("OpenPrivate", EPERM);
  // Keeps only the owner's bits: 0644 becomes 0600 and 0755 becomes 0700. A file without group and
  // other bits is left as it is.
  if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
    throw fail("fchmod", errno);
  }
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) throw fail("fdopen", errno);
  return File(stream, path.native());
}

File File::Duplicate(const File& file, const char* mode) {
  // The duplicate shares the file offset with the original but has its own stream buffer, so data
  // still buffered in one stream is not seen by the other. Fileno() is not const, hence the direct
  // call on the stream.
  const int fd = ::fcntl(::fileno(file.stream()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw ErrnoException("fcntl", file.path().c_str(), errno);
  FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    throw ErrnoException("fdopen", file.path().c_str(), error);
  }
  return File(stream, file.path());
}

File File::TempFile() {
  // In memory: every linter run captures its output in two of these, and on
  // disk each was an inode to allocate and free again.
  if (const int fd = ::memfd_create("torvy-temp", MFD_CLOEXEC); fd >= 0) {
    if (FILE* stream = fdopen(fd, "w+b")) return File(stream, "tmpfile");
    ::close(fd);
  }
  // Reached when either the memory file or a stream for it could not be had.
  FILE* stream = tmpfile();
  if (stream == nullptr) {
    throw ErrnoException("tmpfile", "tmpfile", errno);
  }
  return File(stream, "tmpfile");
}

size_t File::Read(void* buffer, size_t length) {
  const size_t count = fread(buffer, 1, length, stream_);
  // A short count alone means end of file; the error indicator tells a failed read apart from it.
  if (count < length && ferror(stream_)) {
    throw ErrnoException("fread", path_.c_str(), errno);
  }
  return count;
}

size_t File::Write(const void* data, size_t length) {
  const size_t count = fwrite(data, 1, length, stream_);
  if (count != length) {
    throw ErrnoException("fwrite", path_.c_str(), errno);
  }
  return count;
}

void File::Flush() {
  if (fflush(stream_) != 0) {
    throw ErrnoException("fflush", path_.c_str(), errno);
  }
}

void File::Seek(off_t offset, int whence) {
  if (fseeko(stream_, offset, whence) != 0) {
    throw ErrnoException("fseeko", path_.c_str(), errno);
  }
}

off_t File::Tell() {
  const off_t offset = ftello(stream_);
  if (offset < 0) {
    throw ErrnoException("ftello", path_.c_str(), errno);
  }
  return offset;
}

int File::Fileno() {
  const int fd = fileno(stream_);
  if (fd < 0) {
    throw ErrnoException("fileno", path_.c_str(), errno);
  }
  return fd;
}

void File::Truncate() {
  // The position includes buffered bytes. After seeking to 4 in a 10-byte file and writing 2
  // bytes, Tell() gives 6, and the file is cut to 6 once those bytes are flushed.
  const off_t position = Tell();
  // Buffered writes would otherwise land after the cut.
  Flush();
  if (ftruncate(Fileno(), position) != 0) {
    throw ErrnoException("ftruncate", path_.c_str(), errno);
  }
}

off_t File::Stat() {
  struct stat st;
  if (fstat(Fileno(), &st) != 0) {
    throw ErrnoException("fstat", path_.c_str(), errno);
  }
  return st.st_size;
}

namespace {

// Reads `file` from `position`, where it stands, to its end: sized by one
// fstat and read until end of file, instead of seeking to the end and back
// (four system calls more for every file read whole).
void AppendFrom(File& file, off_t position, std::string& out) {
  struct stat st;
  size_t expected = 0;
  // The size is only a hint. For anything but a regular file, or when nothing seems to be left, it
  // stays 0 and the loop finds the end by reading.
  if (fstat(file.Fileno(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > position) {
    expected = static_cast<size_t>(st.st_size - position);
  }
  // One byte beyond the expected size finds the end in the same read.
  size_t chunk = expected + 1;
  // With 10 bytes and position 4, the first chunk is 7; the read returns 6, which is short, and
  // the loop ends. If the file has grown and all 7 arrive, reading goes on in chunks of at least
  // 64 KiB. `out` is trimmed to the bytes received after each read, and what it held before stays
  // in front.
  for (;;) {
    const size_t old_size = out.size();
    out.resize(old_size + chunk);
    const size_t count = file.Read(out.data() + old_size, chunk);
    out.resize(old_size + count);
    if (count < chunk) return;
    chunk = std::max<size_t>(chunk, 64 << 10);
  }
}

}  // namespace

void File::AppendRemaining(std::string& out) { AppendFrom(*this, Tell(), out); }

std::string File::ReadRemaining() {
  std::string out;
  AppendRemaining(out);
  return out;
}

std::string File::ReadAll() {
  // Seeking also writes out buffered data, so the size taken afterwards includes it, and the known
  // position 0 saves a Tell().
  Seek(0, SEEK_SET);
  std::string out;
  AppendFrom(*this, 0, out);
  return out;
}

bool File::ReadLine(std::string& line) {
  // getline(3) rather than fixed fgets(3) pieces: it returns the exact length,
  // so NUL bytes inside a line are kept.
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t count = getline(&buffer, &capacity, stream_);
  if (count > 0) {
    line.append(buffer, static_cast<size_t>(count));
  }
  // getline() may allocate the buffer even when it fails, so it is freed before the error check
  // can throw.
  free(buffer);
  if (count < 0 && ferror(stream_)) {
    throw std::runtime_error("File::ReadLine(): Error indicator set");
  }
  return count > 0;
}

void File::Close() {
  if (stream_ == nullptr) {
    return;
  }
  // fclose() gives up the stream even when it fails, so the member is cleared first; otherwise the
  // destructor would close it a second time. A repeated Close() does nothing.
  FILE* stream = std::exchange(stream_, nullptr);
  if (fclose(stream) != 0) {
    throw ErrnoException("fclose", path_.c_str(), errno);
  }
}

// Keeps just the descriptor number. POSIX drops a process's record locks on a file as soon as it
// closes any descriptor for that file, so closing a Duplicate() of the File ends the lock too.
FileLock::FileLock(File& file) : fd_(file.Fileno()), path_(file.path()) {}

namespace {
// Whole-file record locks, independent of the stream's offset: lockf(3)
// would lock from the current offset, so an unlock after writing would leave
// the written bytes locked.
int SetWholeFileLock(int fd, int command, short type) {
  // A length of 0 reaches to the end of the file however far it grows, so bytes appended while the
  // lock is held are covered.
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  int result;
  // A signal can interrupt the wait of F_SETLKW, which is then started again. Other errors are
  // left in errno for the caller.
  do {
    result = fcntl(fd, command, &request);
  } while (result != 0 && errno == EINTR);
  return result;
}
}  // namespace

void FileLock::lock() {
  if (SetWholeFileLock(fd_, F_SETLKW, F_WRLCK) != 0) {
    throw ErrnoException("fcntl", path_.c_str(), errno);
  }
}

void FileLock::unlock() {
  if (SetWholeFileLock(fd_, F_SETLK, F_UNLCK) != 0) {
    throw ErrnoException("fcntl", path_.c_str(), errno);
  }
}

bool FileLock::HeldElsewhere() const {
  struct flock request = {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  // F_GETLK overwrites the request with a conflicting lock, or sets its type to F_UNLCK if there
  // is none. Locks of this process do not conflict, so one held here gives false.
  if (fcntl(fd_, F_GETLK, &request) != 0) {
    throw ErrnoException("fcntl", path_.c_str(), errno);
  }
  return request.l_type != F_UNLCK;
}

bool FileLock::try_lock() {
  if (SetWholeFileLock(fd_, F_SETLK, F_WRLCK) == 0) {
    return true;
  }
  // POSIX allows either value for a lock held by another process; anything else is a real failure.
  if (errno == EAGAIN || errno == EACCES) {
    return false;
  }
  throw ErrnoException("fcntl", path_.c_str(), errno);
}

void ChunkedFileReader::ReadChunk() {
  if (eof_) {
    chunk_.clear();
  }
  chunk_.resize(chunk_size_);
  const size_t count = file_.Read(chunk_.data(), chunk_size_);
  // A file of 8 bytes read in chunks of 4 gives two full chunks, and only the third, empty read
  // sets eof_.
  if (count < chunk_size_) {
    eof_ = true;
  }
  chunk_.resize(count);
}

Pipe::Pipe() {
  // When this throws, the destructor does not run, so it never sees descriptors that were not
  // opened.
  if (pipe2(fds_, O_CLOEXEC) != 0) {
    throw ErrnoException("pipe2", "pipe", errno);
  }
}

Pipe::~Pipe() {
  // Both ends are closed here, so users of read_fd() and write_fd() must not close them as well.
  close(fds_[1]);
  close(fds_[0]);
}

}  // namespace torvy::base
