// Asynchronous byte streams on Boost.Asio coroutines. A Reader reads into a
// buffer and a Writer writes a byte view; each operation is an awaitable
// yielding absl::StatusOr of a byte count, so failures arrive as statuses:
// INTERNAL for I/O failures, OUT_OF_RANGE "eof" at the end of a stream.
//
// Adapters put the interfaces over Asio streams (POSIX stream descriptors,
// which also carry pipes); WriterFanout copies every write to a set of
// writers and Copy pumps a reader into a writer.
//
// Example:
//   io::BoostStreamReader<io::PosixStream> in(io::PosixStream(ex, fd));
//   io::BoostStreamWriter<io::PosixStream> out(ex);  // standard output
//   absl::StatusOr<size_t> copied = co_await io::Copy(&out, &in);
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

namespace torvy::base::io {

template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
using PosixStream =
    boost::asio::posix::basic_stream_descriptor<boost::asio::any_io_executor>;

class Reader {
 public:
  virtual ~Reader();
  // Reads at least 1 byte into the start of `buffer` and yields the count,
  // or OUT_OF_RANGE "eof" at the end of the stream.
  virtual Awaitable<absl::StatusOr<size_t>> Read(std::span<char> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer();
  // Writes all of `data`, which the caller keeps alive until completion,
  // and yields its size.
  virtual Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char> data) = 0;
};

// Reads from a stream it does not own.
template <typename S>
class BoostStreamViewReader : public Reader {
 public:
  explicit BoostStreamViewReader(S* stream) : stream_(stream) {}

  Awaitable<absl::StatusOr<size_t>> Read(std::span<char> buffer) override {
    try {
      boost::system::error_code error;
      size_t count = co_await boost::asio::async_read(
          *stream_, boost::asio::buffer(buffer.data(), buffer.size()),
          boost::asio::transfer_at_least(1),
          boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (!error) co_return count;
      if (error == boost::asio::error::eof) {
        if (count > 0) co_return count;
        co_return absl::OutOfRangeError("eof");
      }
      co_return absl::InternalError(error.message());
    } catch (const std::exception& e) {
      co_return absl::InternalError(e.what());
    }
  }

 private:
  S* stream_;
};

// Writes to a stream it does not own.
template <typename S>
class BoostStreamViewWriter : public Writer {
 public:
  explicit BoostStreamViewWriter(S* stream) : stream_(stream) {}

  Awaitable<absl::StatusOr<size_t>> Write(std::span<const char> data) override {
    try {
      boost::system::error_code error;
      size_t count = co_await boost::asio::async_write(
          *stream_, boost::asio::buffer(data.data(), data.size()),
          boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return absl::InternalError(error.message());
      co_return count;
    } catch (const std::exception& e) {
      co_return absl::InternalError(e.what());
    }
  }

 private:
  S* stream_;
};

// Owns a stream and reads from it; the stream closes with the reader.
template <typename S>
class BoostStreamReader : public Reader {
 public:
  explicit BoostStreamReader(S stream)
      : stream_(std::move(stream)), view_(&stream_) {}
  // The views point into this object: a copy or move would leave them on
  // the old stream.
  BoostStreamReader(const BoostStreamReader&) = delete;
  BoostStreamReader& operator=(const BoostStreamReader&) = delete;

  Awaitable<absl::StatusOr<size_t>> Read(std::span<char> buffer) override {
    return view_.Read(buffer);
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  BoostStreamViewReader<S> view_;
};

// Owns a stream and writes to it; the stream closes with the writer.
template <typename S>
class BoostStreamWriter : public Writer {
 public:
  explicit BoostStreamWriter(S stream)
      : stream_(std::move(stream)), view_(&stream_) {}
  // The views point into this object: a copy or move would leave them on
  // the old stream.
  BoostStreamWriter(const BoostStreamWriter&) = delete;
  BoostStreamWriter& operator=(const BoostStreamWriter&) = delete;

  // Writes to a duplicate of standard output, so that destroying the writer
  // leaves descriptor 1 open. Throws boost::system::system_error when the
  // duplicate cannot be attached.
  explicit BoostStreamWriter(
      const boost::asio::any_io_executor& executor) requires
      std::is_same_v<S, PosixStream> : stream_(executor),
                                       view_(&stream_) {
    int fd = ::dup(1);
    try {
      stream_.assign(fd);
    } catch (...) {
      if (fd >= 0) ::close(fd);
      throw;
    }
  }

  Awaitable<absl::StatusOr<size_t>> Write(std::span<const char> data) override {
    return view_.Write(data);
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  BoostStreamViewWriter<S> view_;
};

// Owns a stream that it both reads and writes.
template <typename S>
class BoostStreamReaderWriter : public Writer, public Reader {
 public:
  explicit BoostStreamReaderWriter(S stream)
      : stream_(std::move(stream)), reader_(&stream_), writer_(&stream_) {}
  // The views point into this object: a copy or move would leave them on
  // the old stream.
  BoostStreamReaderWriter(const BoostStreamReaderWriter&) = delete;
  BoostStreamReaderWriter& operator=(const BoostStreamReaderWriter&) = delete;

  Awaitable<absl::StatusOr<size_t>> Write(std::span<const char> data) override {
    return writer_.Write(data);
  }
  Awaitable<absl::StatusOr<size_t>> Read(std::span<char> buffer) override {
    return reader_.Read(buffer);
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  BoostStreamViewReader<S> reader_;
  BoostStreamViewWriter<S> writer_;
};

// Sends every write to each of a set of writers, which outlive it. Writes
// through the fan-out are serialised, so that overlapping calls never put
// two writes in flight on one writer. Callable from any executor.
class WriterFanout : public Writer {
 public:
  explicit WriterFanout(const boost::asio::any_io_executor& executor);

  // Adds `writer` once; adding it again changes nothing.
  Awaitable<void> AddWriter(Writer* writer);
  // Writes `data` to every writer; the first failure is yielded and the
  // remaining writers do not receive the data.
  Awaitable<absl::StatusOr<size_t>> Write(std::span<const char> data) override;

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  absl::flat_hash_set<Writer*> writers_;
  // Wakes writes queued behind the one in progress.
  boost::asio::steady_timer turn_;
  bool writing_ = false;
};

// Copies `src` into `dst` until the end of `src` and yields the number of
// bytes copied.
Awaitable<absl::StatusOr<size_t>> Copy(Writer* dst, Reader* src);

}  // namespace torvy::base::io
