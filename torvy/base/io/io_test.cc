#include "torvy/base/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace torvy::base::io {
namespace {

template <typename T>
T RunToEnd(boost::asio::io_context& context, Awaitable<T> awaitable) {
  auto future = boost::asio::co_spawn(context, std::move(awaitable),
                                      boost::asio::use_future);
  context.run();
  context.restart();
  return future.get();
}

// A writer that keeps what it is given and may misreport the count.
class FakeWriter : public Writer {
 public:
  Awaitable<absl::StatusOr<size_t>> Write(std::span<const char> data) override {
    ++writes;
    if (!fail.ok()) co_return fail;
    text.append(data.data(), data.size());
    co_return data.size() + extra;
  }
  std::string text;
  int writes = 0;
  absl::Status fail;
  long extra = 0;
};

// A reader that yields scripted results.
class FakeReader : public Reader {
 public:
  Awaitable<absl::StatusOr<size_t>> Read(std::span<char> buffer) override {
    if (script.empty()) co_return absl::OutOfRangeError("eof");
    absl::StatusOr<std::string> next = script.front();
    script.pop_front();
    if (!next.ok()) co_return next.status();
    std::copy(next->begin(), next->end(), buffer.begin());
    co_return next->size();
  }
  std::deque<absl::StatusOr<std::string>> script;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  int fds[2];
};

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  boost::asio::io_context context_;
};

TEST_F(IoTest, CopyPumpsAPipeToTheEnd) {
  Pipe pipe;
  std::string text(100000, 'x');  // more than one buffer's worth
  text += "end";
  std::thread writer_thread([&] {
    EXPECT_EQ(write(pipe.fds[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(pipe.fds[1]);
  });
  BoostStreamReader<PosixStream> reader(
      PosixStream(context_.get_executor(), pipe.fds[0]));
  FakeWriter writer;
  absl::StatusOr<size_t> copied = RunToEnd(context_, Copy(&writer, &reader));
  writer_thread.join();
  ASSERT_TRUE(copied.ok()) << copied.status();
  EXPECT_EQ(*copied, text.size());
  EXPECT_EQ(writer.text, text);
}

TEST_F(IoTest, CopyFromAStreamAtItsEndYieldsZero) {
  Pipe pipe;
  close(pipe.fds[1]);
  BoostStreamReader<PosixStream> reader(
      PosixStream(context_.get_executor(), pipe.fds[0]));
  FakeWriter writer;
  absl::StatusOr<size_t> copied = RunToEnd(context_, Copy(&writer, &reader));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, 0u);
  EXPECT_EQ(writer.writes, 0);
  // A read at the end says so, never 0 bytes.
  char byte;
  absl::StatusOr<size_t> read = RunToEnd(context_, reader.Read({&byte, 1}));
  EXPECT_EQ(read.status(), absl::OutOfRangeError("eof"));
}

TEST_F(IoTest, CopyResults) {
  struct {
    std::string name;
    std::deque<absl::StatusOr<std::string>> script;
    absl::Status write_failure;
    long extra;
    absl::StatusOr<size_t> expected;
  } cases[] = {
      {"data then eof", {"abc", "de"}, {}, 0, 5},
      {"read failure",
       {"abc", absl::InternalError("boom")},
       {},
       0,
       absl::InternalError("boom")},
      {"write failure",
       {"abc"},
       absl::InternalError("full"),
       0,
       absl::InternalError("full")},
      {"short write",
       {"abc"},
       {},
       -1,
       absl::InternalError("copy: short write")},
      {"long write",
       {"abc"},
       {},
       1,
       absl::InternalError("copy: invalid write")},
      // Another end-of-range status is no end of stream.
      {"other out of range",
       {absl::OutOfRangeError("other")},
       {},
       0,
       absl::OutOfRangeError("other")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    reader.script = c.script;
    FakeWriter writer;
    writer.fail = c.write_failure;
    writer.extra = c.extra;
    EXPECT_EQ(RunToEnd(context_, Copy(&writer, &reader)), c.expected);
  }
  FakeReader reader;
  FakeWriter writer;
  EXPECT_EQ(RunToEnd(context_, Copy(nullptr, nullptr)).status(),
            absl::InvalidArgumentError("copy: dst is nullptr"));
  EXPECT_EQ(RunToEnd(context_, Copy(&writer, nullptr)).status(),
            absl::InvalidArgumentError("copy: src is nullptr"));
}

TEST_F(IoTest, WriteToABrokenPipeIsInternal) {
  Pipe pipe;
  close(pipe.fds[0]);
  BoostStreamWriter<PosixStream> writer(
      PosixStream(context_.get_executor(), pipe.fds[1]));
  absl::StatusOr<size_t> written =
      RunToEnd(context_, writer.Write(std::span<const char>("abc", 3)));
  EXPECT_EQ(written.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(written.status().message(), "Broken pipe");
}

TEST_F(IoTest, PipeWritesOfEverySizeArriveWhole) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Pipe pipe;
    BoostStreamWriter<PosixStream> writer(
        PosixStream(context_.get_executor(), pipe.fds[1]));
    BoostStreamReader<PosixStream> reader(
        PosixStream(context_.get_executor(), pipe.fds[0]));
    const std::string data(size, 'w');
    std::string received;
    // More than the pipe holds: the reader drains while the writer writes.
    auto drain = [&]() -> Awaitable<absl::Status> {
      char buffer[4096];
      while (received.size() < size) {
        absl::StatusOr<size_t> count = co_await reader.Read(buffer);
        if (!count.ok()) co_return count.status();
        received.append(buffer, *count);
      }
      co_return absl::OkStatus();
    };
    auto drained =
        boost::asio::co_spawn(context_, drain(), boost::asio::use_future);
    absl::StatusOr<size_t> written = RunToEnd(
        context_, writer.Write(std::span<const char>(data.data(), size)));
    ASSERT_TRUE(drained.get().ok());
    EXPECT_EQ(written.value(), size);
    EXPECT_EQ(received, data);
  }
}

TEST_F(IoTest, ReadGivesTheLastDataThenEof) {
  Pipe pipe;
  ASSERT_EQ(write(pipe.fds[1], "end", 3), 3);
  close(pipe.fds[1]);
  BoostStreamReader<PosixStream> reader(
      PosixStream(context_.get_executor(), pipe.fds[0]));
  char buffer[16];
  EXPECT_EQ(RunToEnd(context_, reader.Read(buffer)).value(), 3u);
  EXPECT_EQ(RunToEnd(context_, reader.Read(buffer)).status(),
            absl::OutOfRangeError("eof"));
}

TEST_F(IoTest, ReaderWriterReadsAndWritesOneDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  BoostStreamReaderWriter<PosixStream> stream(
      PosixStream(context_.get_executor(), fds[0]));
  ASSERT_TRUE(
      RunToEnd(context_, stream.Write(std::span<const char>("ping", 4))).ok());
  char buffer[8];
  ASSERT_EQ(read(fds[1], buffer, sizeof buffer), 4);
  ASSERT_EQ(write(fds[1], "pong", 4), 4);
  absl::StatusOr<size_t> read = RunToEnd(context_, stream.Read(buffer));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(buffer, *read), "pong");
  close(fds[1]);
}

// A moved adapter would read and write through a view of the moved-from
// stream, whose descriptor is gone ("Bad file descriptor").
template <typename T>
constexpr bool kPinned =
    !std::is_copy_constructible_v<T> && !std::is_move_constructible_v<T> &&
    !std::is_copy_assignable_v<T> && !std::is_move_assignable_v<T>;
static_assert(kPinned<BoostStreamReader<PosixStream>>);
static_assert(kPinned<BoostStreamWriter<PosixStream>>);
static_assert(kPinned<BoostStreamReaderWriter<PosixStream>>);

TEST_F(IoTest, StandardOutputWriterLeavesDescriptorOneOpen) {
  Pipe pipe;
  int saved = dup(1);
  ASSERT_EQ(dup2(pipe.fds[1], 1), 1);
  {
    BoostStreamWriter<PosixStream> writer(context_.get_executor());
    EXPECT_EQ(RunToEnd(context_, writer.Write(std::span<const char>("out", 3))),
              absl::StatusOr<size_t>(3));
  }
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  ASSERT_EQ(dup2(saved, 1), 1);
  close(saved);
  close(pipe.fds[1]);
  char buffer[8];
  EXPECT_EQ(read(pipe.fds[0], buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "out");
  close(pipe.fds[0]);
}

TEST_F(IoTest, FanoutWritesOnceToEachWriter) {
  WriterFanout fanout(context_.get_executor());
  EXPECT_EQ(RunToEnd(context_, fanout.Write(std::span<const char>("abc", 3))),
            absl::StatusOr<size_t>(3));
  FakeWriter a, b;
  RunToEnd(context_, fanout.AddWriter(&a));
  RunToEnd(context_, fanout.AddWriter(&a));
  RunToEnd(context_, fanout.AddWriter(&b));
  EXPECT_EQ(RunToEnd(context_, fanout.Write(std::span<const char>("xy", 2))),
            absl::StatusOr<size_t>(2));
  EXPECT_EQ(a.text, "xy");
  EXPECT_EQ(a.writes, 1);
  EXPECT_EQ(b.text, "xy");
  b.fail = absl::InternalError("broken");
  EXPECT_EQ(
      RunToEnd(context_, fanout.Write(std::span<const char>("z", 1))).status(),
      absl::InternalError("broken"));
}

TEST_F(IoTest, OverlappingFanoutWritesDoNotInterleave) {
  // A writer that yields in the middle of each write and notes overlaps.
  class SlowWriter : public Writer {
   public:
    explicit SlowWriter(boost::asio::io_context& context) : timer_(context) {}
    Awaitable<absl::StatusOr<size_t>> Write(
        std::span<const char> data) override {
      if (busy_) overlapped = true;
      busy_ = true;
      timer_.expires_after(std::chrono::milliseconds(5));
      co_await timer_.async_wait(boost::asio::use_awaitable);
      text.append(data.data(), data.size());
      busy_ = false;
      co_return data.size();
    }
    std::string text;
    bool overlapped = false;

   private:
    boost::asio::steady_timer timer_;
    bool busy_ = false;
  };
  boost::asio::thread_pool pool(4);
  WriterFanout fanout(pool.get_executor());
  boost::asio::io_context writer_context;
  SlowWriter slow(writer_context);
  auto guard = boost::asio::make_work_guard(writer_context);
  std::thread writer_thread([&] { writer_context.run(); });
  boost::asio::co_spawn(pool, fanout.AddWriter(&slow), boost::asio::use_future)
      .get();
  std::vector<std::future<absl::StatusOr<size_t>>> writes;
  for (const char* text : {"aa", "bb", "cc", "dd"}) {
    writes.push_back(boost::asio::co_spawn(
        pool, fanout.Write(std::span<const char>(text, 2)),
        boost::asio::use_future));
  }
  for (auto& write : writes) EXPECT_TRUE(write.get().ok());
  guard.reset();
  writer_thread.join();
  EXPECT_FALSE(slow.overlapped);
  EXPECT_EQ(slow.text.size(), 8u);
}

}  // namespace
}  // namespace torvy::base::io
