// An interactive shell in a child process behind a pseudo-terminal, driven
// from the parent: keystrokes are written in, everything the shell prints
// arrives at read callbacks as chunks, and the window can be resized. The
// CI debugger's remote terminal is its user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/io/io.h"

namespace torvy::base {

class Pty : public io::Writer {
 public:
  // Receives one chunk of output (1 to 4096 bytes); all callbacks of a
  // chunk share the text, which is never reused.
  using ReadCallback = std::function<void(std::shared_ptr<std::string>)>;

  ~Pty() override;

  // Stops the I/O thread and kills the shell. Returns only once no read
  // callback (nor other work of the I/O thread) is running any more, so the
  // caller may then release what the callbacks use. Called on the I/O
  // thread itself (from a callback) it returns without that wait. Do not
  // call it while holding a lock that a callback takes.
  virtual void Kill() = 0;
  // Writes `data` and blocks until the write completed on the I/O thread.
  // Never call it from a read callback.
  virtual absl::StatusOr<size_t> WriteSync(std::span<const char> data) = 0;
  // Adds a callback for the chunks read after this call has taken effect;
  // it takes effect on the I/O thread, never inline.
  virtual void AddReadCallback(ReadCallback callback) = 0;
  // Sets the window size; errors are ignored. Callable from any thread.
  virtual void Resize(std::uint16_t columns, std::uint16_t rows) = 0;
  // The strand that serialises the pty's writes and registrations.
  virtual boost::asio::strand<boost::asio::any_io_executor>& GetExecutor() = 0;
  // Waits for the shell to end and returns its exit code (0 when a signal
  // ended it, or the earlier result when it was collected already).
  virtual int Wait() = 0;
};

namespace posix {

class PtyImpl : public Pty {
 public:
  // Starts `shell` (found through PATH) as a login shell. Variables of
  // `environment` are added unless the inherited environment has them.
  // Throws boost::system::system_error when the terminal, the child or the
  // thread cannot be started.
  explicit PtyImpl(const std::map<std::string, std::string>& environment,
                   const std::string& shell = "bash");
  ~PtyImpl() override;

  io::Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char> data) override;
  void Kill() override;
  absl::StatusOr<size_t> WriteSync(std::span<const char> data) override;
  void AddReadCallback(ReadCallback callback) override;
  void Resize(std::uint16_t columns, std::uint16_t rows) override;
  boost::asio::strand<boost::asio::any_io_executor>& GetExecutor() override;
  int Wait() override;

 private:
  void StartRead();
  void ReadHandlerFunc(const boost::system::error_code& error, size_t count);
  // Kills and reaps the child unless that happened already; with
  // `grace`, first gives a child that is exiting a few seconds to do so,
  // so that its exit code is kept. The lock is not held between checks.
  void EndChild(bool grace);

  boost::asio::io_context io_context_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  io::BoostStreamReaderWriter<io::PosixStream> stream_;
  // Guards pid_ and status_, shared by the I/O thread and the owner's.
  std::mutex child_mutex_;
  pid_t pid_ = -1;
  std::vector<ReadCallback> read_callbacks_;
  std::shared_ptr<std::string> read_buffer_;
  std::thread io_thread_;
  // Cleared (and waiters woken) when io_thread_ has left io_context_.run().
  std::atomic<bool> io_running_ = false;
  int status_ = 0;
};

}  // namespace posix
}  // namespace torvy::base
