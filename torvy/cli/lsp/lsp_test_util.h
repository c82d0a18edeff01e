// Test helpers of the protocol layer: a capture of the default logger and
// an input stream fed through a real pipe by a writer thread.
#pragma once

#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli::lsp::testing {

// Collects what the default logger writes while alive, one record a line:
// "{level} {message}".
class LogCapture : public base::LogCapture {
 public:
  LogCapture() : base::LogCapture("%l %v") {}
};

// The read end of a pipe as an input stream. A writer thread writes each
// chunk with its own write(2), pausing between chunks so that the reader
// sees them apart, then closes the write end.
class PipeInput {
 public:
  explicit PipeInput(std::vector<std::string> chunks);
  ~PipeInput();
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  std::istream& stream() { return stream_; }

 private:
  int read_fd_ = -1;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::istream stream_;
  std::thread writer_;
};

}  // namespace torvy::cli::lsp::testing
