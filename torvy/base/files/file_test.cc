/*
 * Drives File, FileLock, ChunkedFileReader and Pipe against real files, descriptors and processes.
 * The fixture gives each test its own directory, and its Write() puts bytes there through a plain
 * std::ofstream, so the content does not depend on the class under test. Failures are checked by
 * exception type and text, since callers see which call failed and on which path. The lock tests
 * fork a child that sends one-letter codes through a Pipe, and the parent reads them in a fixed
 * order to follow what the child could or could not do.
 */
#include "torvy/base/files/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

class FileTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // path is returned. A second call with the same name replaces the contents, which the table
  // tests rely on when they reuse one name for each case.
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  AutoDeleteDir dir_ =
      AutoDeleteDir::Create("file-test-", ::testing::TempDir());
};

TEST_F(FileTest, OpeningADirectoryFailsInTheConstructor) {
  try {
    // open(2) accepts a directory for reading, so the error has to come from a later step. The
    // message starts with "File()" rather than "open()" for that reason.
    File file = File::Open(dir_.path(), O_RDONLY, "rb");
    ADD_FAILURE() << "opened a directory";
  } catch (const ErrnoException& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(std::string(e.what()), "File() failed for path '" +
                                         dir_.path().native() +
                                         "': Is a directory");
  }
}

TEST_F(FileTest, FailuresNameTheCallAndThePath) {
  const fs::path missing = dir_.path() / "missing";
  try {
    File::Open(missing, O_RDONLY, "rb");
    ADD_FAILURE() << "opened a missing file";
  } catch (const ErrnoException& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "open() failed for path '" +
                                         missing.native() +
                                         "': No such file or directory");
  }

  // Here the file opens well and the stream's direction makes the later call fail. The exception
  // must then name fwrite() or fread() instead of open().
  const fs::path path = Write("f", "abc");
  File read_only = File::Open(path, O_RDONLY, "rb");
  EXPECT_THAT([&] { read_only.Write("x", 1); },
              ::testing::ThrowsMessage<ErrnoException>(::testing::StartsWith(
                  "fwrite() failed for path '" + path.native() + "'")));
  File write_only = File::Open(path, O_WRONLY, "wb");
  char buffer[4];
  EXPECT_THAT([&] { write_only.Read(buffer, sizeof(buffer)); },
              ::testing::ThrowsMessage<ErrnoException>(
                  ::testing::StartsWith("fread() failed")));
}

TEST_F(FileTest, OpenPrivateMakesTheFileTheOwnersAlone) {
  // A new file whatever the umask, and one an older program left readable.
  const mode_t old_umask = ::umask(0);
  // With the umask at 0 no permission bit is masked off, so the 0600 checked below can only come
  // from OpenPrivate() itself. The umask belongs to the whole process and is put back at once.
  File fresh = File::OpenPrivate(dir_.path() / "new", O_WRONLY | O_CREAT, "wb");
  ::umask(old_umask);
  // The modes set below add up to 0646. Opening the file must cut them to 0600, even though it is
  // opened only for reading, and must leave its five bytes alone.
  const fs::path loose = Write("loose", "12345");
  fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read |
                             fs::perms::others_write);
  File existing = File::OpenPrivate(loose, O_RDONLY, "rb");
  EXPECT_EQ(existing.ReadAll(), "12345");
  for (const fs::path& path : {dir_.path() / "new", loose}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Both entries exist beforehand, so O_CREAT has nothing to create and must not turn a refusal into
// success. A link gives ELOOP, although its target is a regular file, and a FIFO gives EINVAL.
TEST_F(FileTest, OpenPrivateRefusesLinksAndOtherKinds) {
  const fs::path target = Write("target", "secret");
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(target, link);
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int error;
  } cases[] = {{link, ELOOP}, {fifo, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, and none ever
      // comes here.
      File::OpenPrivate(c.path, O_RDONLY | O_NONBLOCK | O_CREAT, "rb");
      ADD_FAILURE() << "opened";
    } catch (const ErrnoException& e) {
      EXPECT_EQ(e.error_number(), c.error);
    }
  }
  EXPECT_EQ(File::Open(target, O_RDONLY, "rb").ReadAll(), "secret");
}

TEST_F(FileTest, WriteReadSeekTruncateAndStat) {
  const fs::path path = dir_.path() / "data";
  {
    File file = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    EXPECT_EQ(file.Write("hello world", 11), 11u);
    file.Close();
    file.Close();  // closing twice is harmless
  }
  File file = File::Open(path, O_RDWR, "rb+");
  EXPECT_EQ(file.Stat(), 11);
  // ReadAll() starts from the beginning wherever the position is, while ReadRemaining() and
  // AppendRemaining() start at the current position.
  EXPECT_EQ(file.ReadAll(), "hello world");

  file.Seek(6, SEEK_SET);
  EXPECT_EQ(file.Tell(), 6);
  std::string text = "<";
  file.AppendRemaining(text);
  EXPECT_EQ(text, "<world");
  EXPECT_EQ(file.ReadRemaining(), "");  // at the end now

  // Asking for more than remains is not an error.
  file.Seek(-3, SEEK_END);
  // Zeroed so that the three bytes read, from offset 11 - 3 = 8, form a terminated string for
  // EXPECT_STREQ.
  char buffer[16] = {};
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 3u);
  EXPECT_STREQ(buffer, "rld");

  // Buffered writes before the cut must not reappear after it.
  file.Seek(5, SEEK_SET);
  // Writing at offset 5 moves the position to 6, and Truncate() cuts there: "hello world" becomes
  // "hello!", 6 bytes.
  file.Write("!", 1);
  file.Truncate();
  EXPECT_EQ(file.Stat(), 6);
  EXPECT_EQ(file.ReadAll(), "hello!");
}

TEST_F(FileTest, AppendRemainingBeyondTheEndReadsNothing) {
  File file = File::Open(Write("short", "ab"), O_RDONLY, "rb");
  // Seeking past the end is allowed. Size less position is 2 - 10 = -8 here, which must count as
  // nothing left and not as a huge length.
  file.Seek(10, SEEK_SET);
  std::string out = "kept";
  file.AppendRemaining(out);
  EXPECT_EQ(out, "kept");
}

// Read to the end of file, not to the size a stat gives: /proc reports 0
// for text it has.
TEST_F(FileTest, ReadAllReadsToTheEndWhateverTheSizeSays) {
  File status = File::Open("/proc/self/status", O_RDONLY, "rb");
  EXPECT_NE(status.ReadAll().find("Pid:"), std::string::npos);

  const std::string large(200 << 10, 'z');
  File file = File::Open(Write("large", large), O_RDONLY, "rb");
  EXPECT_EQ(file.ReadAll(), large);
  file.Seek(100, SEEK_SET);
  EXPECT_EQ(file.ReadRemaining(), large.substr(100));
}

TEST_F(FileTest, TempFileIsAnonymous) {
  File file = File::TempFile();
  // There is no real path to show, so a fixed name stands in for it. The read below needs no
  // Seek() or Flush() after the write.
  EXPECT_EQ(file.path(), "tmpfile");
  file.Write("scratch", 7);
  EXPECT_EQ(file.ReadAll(), "scratch");
}

// ReadLine() keeps the line feed and returns false only when it read nothing, so an unfinished
// last line still counts as a line. The case with a zero byte gives its length, 9, because a
// std::string built from the bare literal would stop at that byte.
TEST_F(FileTest, ReadLine) {
  const std::string long_line = std::string(300, 'x') + "\n";
  const struct {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a\n"}},
      // Regression: a last line without a line feed used to be dropped by
      // callers that loop while a line was read.
      {"a\nb", {"a\n", "b"}},
      {"\n\n", {"\n", "\n"}},
      {long_line + "end", {long_line, "end"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte\n", 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    File file = File::Open(Write("lines", c.content), O_RDONLY, "rb");
    std::vector<std::string> lines;
    std::string line;
    while (file.ReadLine(line)) {
      lines.push_back(line);
      // ReadLine() appends, so without this each line would also carry the ones before it.
      line.clear();
    }
    EXPECT_EQ(line, "");  // nothing appended by the final call
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

TEST_F(FileTest, ReadLineAppendsAndReportsReadErrors) {
  File file = File::Open(Write("lines", "one\ntwo\n"), O_RDONLY, "rb");
  std::string line = "> ";
  ASSERT_TRUE(file.ReadLine(line));
  EXPECT_EQ(line, "> one\n");

  // A failed read yields no characters, just like the end of the file. The exception keeps a
  // caller's loop from taking the error for a normal end.
  File write_only = File::Open(Write("w", ""), O_WRONLY, "wb");
  EXPECT_THAT([&] { write_only.ReadLine(line); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "File::ReadLine(): Error indicator set"));
}

// The end shows only when a chunk comes back short. A file of exactly 8096 bytes therefore takes a
// full chunk and then an empty one, while 8097 bytes end with a chunk of 1.
TEST_F(FileTest, ChunkedReader) {
  const struct {
    size_t size;
    std::vector<size_t> chunks;  // sizes of the chunks read before the end
  } cases[] = {
      {0, {0}},
      {100, {100}},
      {8096, {8096, 0}},
      {8097, {8096, 1}},
      {2 * 8096, {8096, 8096, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    // The period 251 does not divide 8096: the second chunk starts at 8096 % 251 = 64, not 0, so a
    // repeated or swapped chunk changes `joined`.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i % 251);
    File file = File::Open(Write("chunks", content), O_RDONLY, "rb");
    ChunkedFileReader reader(file, 8096);
    std::vector<size_t> sizes;
    std::string joined;
    reader.ReadChunk();
    while (true) {
      sizes.push_back(reader.chunk().size());
      joined += reader.chunk();
      if (reader.eof()) break;
      reader.ReadChunk();
    }
    EXPECT_THAT(sizes, ElementsAreArray(c.chunks));
    EXPECT_EQ(joined, content);
    // Reading on after the end is allowed and must drop the last chunk's bytes.
    reader.ReadChunk();
    EXPECT_EQ(reader.chunk(), "");
    EXPECT_TRUE(reader.eof());
  }
}

// Returns the next byte the child reports, or 0 when none comes within
// `timeout_ms` (-1: wait as long as it takes).
char ReadReport(int fd, int timeout_ms) {
  pollfd pfd = {fd, POLLIN, 0};
  // A timeout gives 0 and a failed poll gives -1; both are reported as no byte.
  if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// Forks a child that runs `body` and reports through the returned pipe end.
template <typename Body>
pid_t ForkChild(int report_fd, Body body) {
  // Only the parent reaches the final return. The child sends one byte, 'E' if `body` threw, so a
  // parent waiting without a timeout still gets an answer.
  const pid_t pid = fork();
  if (pid == 0) {
    char result = 'E';
    // Nothing may escape into the test framework's copy in the child.
    try {
      result = body();
    } catch (...) {
    }
    std::ignore = write(report_fd, &result, 1);
    // _exit() runs no exit handlers and flushes no stdio buffers, so output the parent had
    // buffered before the fork is not printed twice.
    _exit(0);
  }
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileTest, LockExcludesOtherProcesses) {
  const fs::path path = Write("lock", "");
  File file = File::Open(path, O_WRONLY, "wb");
  FileLock lock(file);
  lock.lock();

  Pipe reports;
  const pid_t child = ForkChild(reports.write_fd(), [&] {
    File theirs = File::Open(path, O_WRONLY, "wb");
    FileLock their_lock(theirs);
    if (their_lock.try_lock()) return 'T';
    const char busy = 'F';
    // Sent from inside the body, because ForkChild() reports only the final result and lock()
    // blocks before there is one. The expected order is 'F', silence for 200 ms, then 'L' after
    // the parent unlocks.
    std::ignore = write(reports.write_fd(), &busy, 1);
    their_lock.lock();  // waits for the parent
    return 'L';
  });

  EXPECT_EQ(ReadReport(reports.read_fd(), -1), 'F');
  // The child stays blocked while the lock is held.
  EXPECT_EQ(ReadReport(reports.read_fd(), 200), 0);
  lock.unlock();
  EXPECT_EQ(ReadReport(reports.read_fd(), -1), 'L');
  EXPECT_EQ(WaitForExit(child), 0);
}

TEST_F(FileTest, UnlockAfterWritingReleasesTheWholeFile) {
  // Regression: a lock taken at offset 0 and released after writing must not
  // leave the written bytes locked.
  const fs::path path = Write("pid.lock", "");
  File file = File::Open(path, O_WRONLY, "wb");
  FileLock lock(file);
  {
    std::unique_lock guard(lock);
    file.Write("12345\n", 6);
    // Flushing moves the descriptor's offset from 0 to 6 while the lock is held. A release
    // reaching only from the current offset onwards would leave bytes 0 to 5 locked.
    file.Flush();
  }
  Pipe reports;
  // The parent keeps `file` open meanwhile, so the child's success comes from the unlock and not
  // from a close.
  const pid_t child = ForkChild(reports.write_fd(), [&] {
    File theirs = File::Open(path, O_WRONLY, "wb");
    FileLock their_lock(theirs);
    return their_lock.try_lock() ? 'T' : 'F';
  });
  EXPECT_EQ(ReadReport(reports.read_fd(), -1), 'T');
  EXPECT_EQ(WaitForExit(child), 0);
}

TEST(PipeTest, CarriesBytesAndClosesBothEndsOnExec) {
  int read_fd;
  int write_fd;
  {
    Pipe pipe;
    read_fd = pipe.read_fd();
    write_fd = pipe.write_fd();
    EXPECT_NE(fcntl(read_fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(write_fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(write_fd, "ping", 4), 4);
    char buffer[4];
    ASSERT_EQ(read(read_fd, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
  // The numbers were saved because the Pipe is gone. Nothing opens a descriptor in between, so
  // they cannot have been reused, and -1 means closed.
  EXPECT_EQ(fcntl(read_fd, F_GETFD), -1);
  EXPECT_EQ(fcntl(write_fd, F_GETFD), -1);
}

}  // namespace
}  // namespace torvy::base
