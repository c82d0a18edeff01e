#include "torvy/cli/lsp/lsp_test_util.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace torvy::cli::lsp::testing {

PipeInput::PipeInput(std::vector<std::string> chunks) : stream_(nullptr) {
  // A test that stops reading early closes the pipe under the writer.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  read_fd_ = fds[0];
  buffer_ =
      std::make_unique<__gnu_cxx::stdio_filebuf<char>>(read_fd_, std::ios::in);
  stream_.rdbuf(buffer_.get());
  writer_ = std::thread([write_fd = fds[1], chunks = std::move(chunks)] {
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::string& chunk = chunks[i];
      size_t written = 0;
      while (written < chunk.size()) {
        ssize_t n =
            write(write_fd, chunk.data() + written, chunk.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the reader is gone
        written += static_cast<size_t>(n);
      }
    }
    close(write_fd);
  });
}

PipeInput::~PipeInput() {
  // Closing the read end first unblocks a writer the test stopped reading.
  stream_.rdbuf(nullptr);
  buffer_.reset();
  writer_.join();
}

}  // namespace torvy::cli::lsp::testing
