// File input and output through one thin wrapper over a C stream, File, whose
// every failing call throws an ErrnoException naming the call and the file;
// with it an advisory inter-process lock, a chunked reader and a
// close-on-exec pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace torvy::base {

// An owned C stream and the path text it was opened with. Move-only; the
// destructor closes a stream that is still open and ignores the result, so
// call Close() where a failed close matters.
class File {
 public:
  // Takes ownership of `stream`. Throws ErrnoException "File" with EISDIR
  // (after closing the stream) when it is a directory.
  File(FILE* stream, std::string path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Open()
  //
  // open(2) with `flags` (close-on-exec is always added) and permission bits
  // 0666, then fdopen(3) with `mode` ("rb", "wb", "rb+", ...).
  static File Open(const std::filesystem::path& path, int flags,
                   const char* mode);

  // OpenPrivate()
  //
  // Open() for a file only the effective user may touch: never through a
  // symbolic link (O_NOFOLLOW), created 0600, and an existing one must be a
  // regular file of the effective user; group and other bits it has are
  // removed. Throws ErrnoException ("open" with ELOOP for a link, "fstat",
  // "fchmod", or "OpenPrivate" with EPERM for another owner and EINVAL for
  // a non-regular file).
  static File OpenPrivate(const std::filesystem::path& path, int flags,
                          const char* mode);

  // TempFile()
  //
  // An anonymous temporary file in memory (a file on disk where memory files
  // are not to be had), removed when closed, not inherited by programs
  // started; path text "tmpfile".
  static File TempFile();

  // Duplicate()
  //
  // A second stream, opened with `mode`, on a duplicate of the descriptor
  // of `file`, so that a prompt can own its streams while the caller keeps
  // its own. Throws ErrnoException ("fcntl", "fdopen").
  static File Duplicate(const File& file, const char* mode);

  // Returns the number of bytes read; fewer than `length` at end of file.
  size_t Read(void* buffer, size_t length);
  // Writes all `length` bytes; a short write throws.
  size_t Write(const void* data, size_t length);
  size_t Write(std::string_view data) {
    return Write(data.data(), data.size());
  }
  void Flush();
  void Seek(off_t offset, int whence);
  off_t Tell();
  int Fileno();
  // Cuts the file at the current position.
  void Truncate();
  // The size on disk; Flush() first to count buffered writes.
  off_t Stat();

  // Appends the bytes from the current position to the end of the file.
  void AppendRemaining(std::string& out);
  std::string ReadRemaining();
  // Seeks to the start, then reads everything.
  std::string ReadAll();

  // ReadLine()
  //
  // Appends the next line, with its line feed if it has one, to `line`.
  // Returns false only when nothing was left to read, so a last line
  // without a line feed is still returned with true. Throws
  // std::runtime_error when the stream reports a read error.
  bool ReadLine(std::string& line);

  void Close();

  FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }

 private:
  FILE* stream_;
  std::string path_;
};

// The run's output file; shared by the commands that write into it.
class OutputFile : public File {
 public:
  explicit OutputFile(File&& file) : File(std::move(file)) {}
};

// FileLock
//
// An advisory lock on the whole of an open file, for use with
// std::unique_lock. It is a POSIX record lock: it excludes other processes,
// not other threads of this one. It does not own the descriptor, so the File
// must outlive it.
class FileLock {
 public:
  explicit FileLock(File& file);

  // Waits until the lock is free.
  void lock();
  void unlock();
  // Returns false at once when another process holds the lock.
  bool try_lock();
  // Whether another process holds the lock, without taking it.
  bool HeldElsewhere() const;

 private:
  int fd_;
  std::string path_;
};

// ChunkedFileReader
//
// Walks a file in chunks of a fixed size. Read the first chunk right after
// construction; the file is done when a read after eof() was set yields an
// empty chunk. The File must outlive the reader.
class ChunkedFileReader {
 public:
  ChunkedFileReader(File& file, size_t chunk_size)
      : file_(file), chunk_size_(chunk_size) {}

  // Replaces the current chunk with the next one.
  void ReadChunk();

  const std::string& chunk() const { return chunk_; }
  // Set once a read came back short.
  bool eof() const { return eof_; }

 private:
  File& file_;
  size_t chunk_size_;
  std::string chunk_;
  bool eof_ = false;
};

// A close-on-exec pipe: read end, then write end.
class Pipe {
 public:
  // Throws ErrnoException "pipe2" with the path text "pipe".
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2];
};

}  // namespace torvy::base
