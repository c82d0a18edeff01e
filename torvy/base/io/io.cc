#include "torvy/base/io/io.h"

#include <vector>

namespace torvy::base::io {

Reader::~Reader() = default;
Writer::~Writer() = default;

WriterFanout::WriterFanout(const boost::asio::any_io_executor& executor)
    : strand_(boost::asio::make_strand(executor)),
      turn_(strand_, boost::asio::steady_timer::time_point::max()) {}

Awaitable<void> WriterFanout::AddWriter(Writer* writer) {
  if (!strand_.running_in_this_thread()) {
    co_return co_await boost::asio::co_spawn(strand_, AddWriter(writer),
                                             boost::asio::use_awaitable);
  }
  writers_.insert(writer);
}

Awaitable<absl::StatusOr<size_t>> WriterFanout::Write(
    std::span<const char> data) {
  if (!strand_.running_in_this_thread()) {
    co_return co_await boost::asio::co_spawn(strand_, Write(data),
                                             boost::asio::use_awaitable);
  }
  while (writing_) {
    // Cancelled by the write in progress when it ends.
    boost::system::error_code ignored;
    co_await turn_.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  writing_ = true;
  struct Release {
    WriterFanout* fanout;
    ~Release() {
      fanout->writing_ = false;
      fanout->turn_.cancel();
    }
  } release{this};
  // A writer added while this write is under way must not be walked.
  std::vector<Writer*> writers(writers_.begin(), writers_.end());
  for (Writer* writer : writers) {
    absl::StatusOr<size_t> written = co_await writer->Write(data);
    if (!written.ok()) co_return written.status();
  }
  co_return data.size();
}

Awaitable<absl::StatusOr<size_t>> Copy(Writer* dst, Reader* src) {
  if (dst == nullptr)
    co_return absl::InvalidArgumentError("copy: dst is nullptr");
  if (src == nullptr)
    co_return absl::InvalidArgumentError("copy: src is nullptr");
  std::vector<char> buffer(32768, 0);
  size_t total = 0;
  while (true) {
    absl::StatusOr<size_t> read = co_await src->Read(buffer);
    if (!read.ok()) {
      if (read.status() == absl::OutOfRangeError("eof")) co_return total;
      co_return read.status();
    }
    size_t n = *read;
    absl::StatusOr<size_t> written =
        co_await dst->Write(std::span<const char>(buffer.data(), n));
    if (!written.ok()) co_return written.status();
    if (*written > n) co_return absl::InternalError("copy: invalid write");
    total += *written;
    if (*written < n) co_return absl::InternalError("copy: short write");
  }
}

}  // namespace torvy::base::io
