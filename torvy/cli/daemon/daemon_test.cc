// The real program's daemon, run as `daemon launch` in a child process in a
// throw-away repository, and clients over its socket and port.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/self.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/daemon/daemon_test_util.h"
#include "torvy/cli/daemon/listeners.h"
#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"
#include "torvy/cli/logging/log_file.h"
#include "torvy/cli/logging/logging.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::daemon {
namespace {

using testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using testing::Repo;
using testing::WaitFor;

namespace fs = std::filesystem;
namespace process_pb = ::torvy::cli::process::proto::v1;
namespace daemon_pb = ::torvy::cli::daemon::proto::v1;
namespace files_pb = ::torvy::cli::files::proto::v1;

// It ends in a newline, so that another top-level key can be appended to it.
constexpr std::string_view kTorvyYaml = "version: 0.1\n";

// `daemon` must already be indented YAML lines, each ending in a newline: "  idle_timeout: 3h\n"
// yields "version: 0.1\ndaemon:\n  idle_timeout: 3h\n".
std::string YamlWithDaemon(const std::string& daemon) {
  return std::string(kTorvyYaml) + "daemon:\n" + daemon;
}

// The permission bits of the path itself: a symlink is not followed, and the mask drops the set-id
// and sticky bits.
fs::perms Mode(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::all;
}

// A daemon launched in a fresh repository, serving once constructed.
class RunningDaemon {
 public:
  // Takes the port file as the sign that the daemon serves. A constructor cannot use ASSERT, so
  // after a failed wait it goes on and the test is only marked as failed.
  explicit RunningDaemon(const fs::path& base,
                         const std::string& yaml = std::string(kTorvyYaml),
                         std::optional<fs::path> cache = std::nullopt)
      : repo_(base, yaml, cache), child_(repo_, {"daemon", "launch"}) {
    // DaemonDir() is empty until the child has created its directory. Without the first check the
    // path would be a bare "server.port", looked up in the test's own working directory.
    EXPECT_TRUE(WaitFor([&] {
      return !repo_.DaemonDir().empty() &&
             fs::exists(repo_.DaemonDir() / "server.port");
    })) << child_.Stdout()
        << child_.Stderr();
    dir_ = repo_.DaemonDir();
    // Comes after the wait, because SocketChannel() looks at the socket path right away to resolve
    // a symlink.
    channel_ = testing::SocketChannel(dir_);
  }

  const Repo& repo() const { return repo_; }
  Child& child() { return child_; }
  const fs::path& dir() const { return dir_; }
  // Everything the daemon logged, the files it rolled over first: a trace
  // level streamed to a client fills the file within a few calls.
  std::string Log() const {
    const fs::path current = dir_ / "logs" / "daemon.log";
    std::string text;
    // Counts down to 1 and leaves the current file for last. A rotated file that does not exist
    // reads as empty text, so it adds nothing.
    for (size_t index = logging::kRotatedLogFiles; index > 0; --index) {
      text += ReadText(logging::RotatedLogPath(current, index));
    }
    return text + ReadText(current);
  }
  std::unique_ptr<daemon_pb::DaemonService::Stub> Daemon() {
    return daemon_pb::DaemonService::NewStub(channel_);
  }
  std::unique_ptr<process_pb::ProcessService::Stub> Process() {
    return process_pb::ProcessService::NewStub(channel_);
  }
  std::unique_ptr<files_pb::FileService::Stub> Files() {
    return files_pb::FileService::NewStub(channel_);
  }
  // Returns the status of the call, not of the process. A test that needs the daemon gone must
  // also Wait() for the child.
  grpc::Status Shutdown() {
    grpc::ClientContext context;
    process_pb::ShutdownResponse response;
    return Process()->Shutdown(&context, process_pb::ShutdownRequest(),
                               &response);
  }

 private:
  // Must stay ahead of child_, whose constructor starts the program with this repository's paths
  // and environment.
  Repo repo_;
  Child child_;
  fs::path dir_;
  std::shared_ptr<grpc::Channel> channel_;
};

class DaemonTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the RunningDaemon of a test body, so the child is ended before
  // this directory object is destroyed.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("daemon-test-");
};

// `payload` is assigned whatever the status is, so a refused call also replaces the text left by
// an earlier one.
grpc::Status Ping(daemon_pb::DaemonService::Stub& stub, int size,
                  std::string* payload) {
  grpc::ClientContext context;
  daemon_pb::PingRequest request;
  // The reply is expected to depend on the size alone: 5 gives "TTTTT" whatever this text says.
  request.set_in("ignored");
  request.set_response_size(size);
  daemon_pb::PingResponse response;
  grpc::Status status = stub.Ping(&context, request, &response);
  *payload = response.payload();
  return status;
}

TEST_F(DaemonTest, FilesPingStatusAndShutdown) {
  RunningDaemon daemon(dir_.path());
  const fs::path& dir = daemon.dir();
  // Compared for equality, so a single group or other bit on the directory fails the test.
  EXPECT_EQ(Mode(dir), fs::perms::owner_all);
  for (const char* name : {"server.lock", "server.pid", "server.port",
                           "server.port.lock", "server.token"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Mode(dir / name), fs::perms::owner_read | fs::perms::owner_write);
  }
  // The pid followed by ten spaces: for pid 1234 the text has 14 characters. The child execs the
  // program directly, so pid() is the daemon's own pid.
  const std::string pid_text =
      std::to_string(daemon.child().pid()) + std::string(10, ' ');
  EXPECT_EQ(ReadText(dir / "server.pid"), pid_text);
  EXPECT_EQ(ReadText(dir / "server.lock"), pid_text);
  const std::string port = ReadText(dir / "server.port");
  // The whole text has to match, so there is no newline or padding, and clients can append it to
  // "localhost:" as it is.
  EXPECT_THAT(port, ::testing::MatchesRegex("[1-9][0-9]*"));
  EXPECT_TRUE(fs::is_socket(dir / "server.socket"));

  auto stub = daemon.Daemon();
  // Zero is a valid size with an empty payload, while a negative size has to be refused rather
  // than treated as zero.
  struct Case {
    int size;
    grpc::StatusCode code;
    std::string payload;
  } cases[] = {{0, grpc::StatusCode::OK, ""},
               {5, grpc::StatusCode::OK, "TTTTT"},
               {-1, grpc::StatusCode::INVALID_ARGUMENT, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload;
    EXPECT_EQ(Ping(*stub, c.size, &payload).error_code(), c.code);
    EXPECT_EQ(payload, c.payload);
  }

  grpc::ClientContext context;
  process_pb::GetStatusResponse status;
  ASSERT_TRUE(daemon.Process()
                  ->GetStatus(&context, process_pb::GetStatusRequest(), &status)
                  .ok());
  // The expected value is computed in the test process from the path of the same binary that the
  // child runs.
  EXPECT_EQ(status.version(), base::GetVersionIdentity(base::GetReleaseType(),
                                                       testing::TorvyBinary()));
  EXPECT_TRUE(status.has_monitor());

  // A second daemon of the repository leaves the first alone.
  Child second(daemon.repo(), {"daemon", "launch"}, {}, "second");
  // Finding a daemon already running is a success for the second process. The separate name gives
  // it its own output files; with the default one it would truncate those of the first.
  ASSERT_EQ(second.Wait(std::chrono::seconds(60)), 0);
  EXPECT_THAT(second.Stdout(), HasSubstr("Daemon is already running"));
  EXPECT_THAT(second.Stdout(), Not(HasSubstr("Starting daemon")));
  // Unchanged files show that the second process gave up before it wrote its own pid or port over
  // those in use.
  EXPECT_EQ(ReadText(dir / "server.pid"), pid_text);
  EXPECT_EQ(ReadText(dir / "server.port"), port);
  EXPECT_TRUE(daemon.child().Running());

  ASSERT_TRUE(daemon.Shutdown().ok());
  // Wait() returns the raw waitpid() status, where 0 means a normal exit with code 0; an exit code
  // of 1 would show up as 256.
  EXPECT_EQ(daemon.child().Wait(std::chrono::seconds(30)), 0);
  // An exact comparison works here because the child has ended and its output is complete.
  EXPECT_EQ(daemon.child().Stdout(), "Starting daemon\nDaemon stopped\n");
}

TEST_F(DaemonTest, TcpCallsNeedTheToken) {
  RunningDaemon daemon(dir_.path());
  const std::string target =
      "localhost:" + ReadText(daemon.dir() / "server.port");
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = daemon_pb::DaemonService::NewStub(channel);
  const std::string token = ReadText(daemon.dir() / "server.token");
  // Guards the cases below: with an empty token the last one would not show that a token is
  // accepted.
  ASSERT_FALSE(token.empty());
  // No token sends no metadata at all, and the token with an extra "x" catches a check that
  // compares only a prefix.
  struct Case {
    std::optional<std::string> token;
    grpc::StatusCode code;
  } cases[] = {{std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
               {"wrong", grpc::StatusCode::UNAUTHENTICATED},
               {token + "x", grpc::StatusCode::UNAUTHENTICATED},
               {token, grpc::StatusCode::OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.value_or("(none)"));
    // A ClientContext serves one call only, so each case makes its own.
    grpc::ClientContext context;
    if (c.token) context.AddMetadata(std::string(kTokenMetadataKey), *c.token);
    daemon_pb::PingResponse response;
    EXPECT_EQ(
        stub->Ping(&context, daemon_pb::PingRequest(), &response).error_code(),
        c.code);
  }
  // A refused call must not have reached its handler: Shutdown without the
  // token leaves the daemon running.
  grpc::ClientContext context;
  process_pb::ShutdownResponse response;
  EXPECT_EQ(process_pb::ProcessService::NewStub(channel)
                ->Shutdown(&context, process_pb::ShutdownRequest(), &response)
                .error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // A daemon that had accepted the call would need a moment to stop, so the check that it still
  // runs waits first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(daemon.child().Running());
}

// Installs nothing in a repository without tools; logs at debug level.
grpc::Status Install(daemon_pb::DaemonService::Stub& stub) {
  grpc::ClientContext context;
  auto reader = stub.Install(&context, daemon_pb::InstallRequest());
  daemon_pb::InstallResponse response;
  // The responses are of no interest, but the stream has to be read to its end before Finish()
  // gives the final status.
  while (reader->Read(&response)) {
  }
  return reader->Finish();
}

TEST_F(DaemonTest, ShutdownIsPromptWithStreamsOpen) {
  // The long idle timeout keeps an inactivity stop out of the test, so the daemon can only end
  // through the Shutdown call.
  RunningDaemon daemon(dir_.path(), YamlWithDaemon("  idle_timeout: 3h\n"));
  auto files = daemon.Files();
  auto process = daemon.Process();
  // Both streams stay open at the same time, so each needs its own context, which has to outlive
  // its stream.
  grpc::ClientContext watch_context;
  auto watch = files->WatchFiles(&watch_context, files_pb::WatchFilesRequest());
  grpc::ClientContext log_context;
  process_pb::StreamLogRequest request;
  request.set_level(process::proto::v1::LOG_LEVEL_DEBUG);
  auto log = process->StreamLog(&log_context, request);
  // Set by the reader thread and read by the test's thread, hence atomic.
  std::atomic<bool> streaming = false;
  std::atomic<bool> saw_shutdown = false;
  std::thread reader([&] {
    process_pb::StreamLogResponse record;
    while (log->Read(&record)) {
      streaming = true;
      if (record.message() == "Shutdown daemon") saw_shutdown = true;
    }
  });
  // Opening the stream does not mean that the daemon has registered it yet. Install is repeated
  // until one of its debug records arrives, which proves that the stream is live before the
  // shutdown.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(Install(*daemon.Daemon()).ok());
    return streaming.load();
  }));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.Shutdown().ok());
  EXPECT_EQ(daemon.child().Wait(std::chrono::seconds(30)), 0);
  // Open streams are cancelled after the grace of two seconds instead of
  // holding the daemon up; the margin is for a machine under full load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The daemon ending the stream makes Read() return false, which lets the thread finish. After
  // the join saw_shutdown has its final value.
  reader.join();
  // The log stream still delivers the record of the shutdown itself, so it is not cut off as soon
  // as the request arrives.
  EXPECT_TRUE(saw_shutdown);
  files_pb::WatchFilesResponse change;
  // Drains the changes nobody has read so far. An OK status afterwards means that the daemon ended
  // the watch in good order; a cancelled call or a broken connection would give an error.
  while (watch->Read(&change)) {
  }
  EXPECT_TRUE(watch->Finish().ok());
  // Both streams end as the daemon stops; then only this client's idle
  // connection is left, which does not hold the stop up to the grace.
  const std::string logged = daemon.Log();
  EXPECT_THAT(logged, HasSubstr("No call left; closing the idle connections"));
  EXPECT_THAT(logged, Not(HasSubstr("Cancelling the calls still running")));
}

TEST_F(DaemonTest, StreamLogRaisesTheLogLevelWhileOpen) {
  RunningDaemon daemon(dir_.path());
  auto process = daemon.Process();
  // Each call makes a new stub on the shared channel, so no new connection is needed.
  auto install = [&] { return Install(*daemon.Daemon()); };
  {
    grpc::ClientContext context;
    process_pb::StreamLogRequest request;
    request.set_level(process::proto::v1::LOG_LEVEL_TRACE);
    auto stream = process->StreamLog(&context, request);
    // The stream is registered once a record of a later call arrives.
    process_pb::StreamLogResponse record;
    bool seen = false;
    std::thread reader([&] {
      while (stream->Read(&record)) {
        if (record.message() == "Install done") {
          seen = true;
          // The stream asked for trace, yet the record carries the level it was logged at, not the
          // requested one.
          EXPECT_EQ(record.level(), process::proto::v1::LOG_LEVEL_DEBUG);
          EXPECT_THAT(record.source_location().file(), HasSubstr("service.cc"));
          EXPECT_GT(record.source_location().line(), 0);
          // The bound fits a count of microseconds since 1970: a value in milliseconds would be
          // about a thousand times too small and fail. LL keeps the product in 64 bits.
          EXPECT_GT(record.timestamp(), 1700000000LL * 1000000);
          // The daemon would keep the stream open, so the client cancels it. Read() then returns
          // false and the thread ends.
          context.TryCancel();
        }
      }
    });
    // Install is repeated because the calls made before the daemon registered the stream leave no
    // record in it.
    ASSERT_TRUE(WaitFor([&] {
      EXPECT_TRUE(install().ok());
      return seen;
    }));
    reader.join();
    // The cancellation came from this client, so CANCELLED is the expected end and not an error of
    // the daemon.
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The stream's copy can arrive before the file's is written.
  EXPECT_TRUE(WaitFor(
      [&] { return daemon.Log().find("Install done") != std::string::npos; }));
  // Back at its own level (info): later debug records stay out of the file.
  ASSERT_TRUE(WaitFor([&] {
    // Compares the whole log around one Install. The daemon may notice the closed stream late, so
    // the comparison is repeated until a call adds nothing to the log.
    const std::string before = daemon.Log();
    EXPECT_TRUE(install().ok());
    return daemon.Log() == before;
  }));
}

TEST_F(DaemonTest, SnapshotsStayInTheDaemonsDirectory) {
#ifdef TORVY_NO_TCMALLOC
  GTEST_SKIP() << "sanitizer builds have no tcmalloc";
#endif
  RunningDaemon daemon(dir_.path());
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  grpc::ClientContext context;
  process_pb::DumpMemorySnapshotRequest request;
  // An absolute path outside the daemon's directory. Only its file name is expected to survive, as
  // "snapshots/heap.pb.gz" below the daemon's own directory.
  request.set_path((elsewhere / "heap.pb.gz").string());
  process_pb::DumpMemorySnapshotResponse response;
  ASSERT_TRUE(
      daemon.Process()->DumpMemorySnapshot(&context, request, &response).ok());
  const fs::path written = daemon.dir() / "snapshots" / "heap.pb.gz";
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_EQ(Mode(written), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing may be left at the requested place, not even an empty or temporary file.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The signal writes into the daemon's working directory.
  ASSERT_EQ(::kill(daemon.child().pid(), SIGUSR1), 0);
  // The signal is handled asynchronously and brings no reply, so the test can only poll for the
  // file.
  EXPECT_TRUE(WaitFor(
      [&] { return fs::exists(daemon.dir() / "torvy-heap-snapshot.pb.gz"); }));
  // The default action of SIGUSR1 ends a process, so a daemon still running shows that it handles
  // the signal.
  EXPECT_TRUE(daemon.child().Running());
}

TEST_F(DaemonTest, IdleTimeoutStopsTheDaemon) {
  // The constructor makes no call to the daemon and the test adds none, so the two seconds run
  // without interruption.
  RunningDaemon daemon(dir_.path(), YamlWithDaemon("  idle_timeout: 2s\n"));
  ASSERT_EQ(daemon.child().Wait(std::chrono::seconds(30)), 0);
  // Read after the process has ended, so the last records are in the file.
  const std::string log = daemon.Log();
  EXPECT_THAT(log, HasSubstr("Shutting down daemon due to inactivity"));
  EXPECT_THAT(log, HasSubstr("Shutdown daemon"));
  EXPECT_EQ(daemon.child().Stdout(), "Starting daemon\nDaemon stopped\n");
}

TEST_F(DaemonTest, LongSocketPathsGoThroughALink) {
  // The socket path is the cache, the repositories' folder, a 32-digit key
  // and "server.socket".
  const std::string folder(context::ReposFolderName(base::GetReleaseType()));
  // A short base, so that the lengths can be reached.
  base::AutoDeleteDir short_dir = base::AutoDeleteDir::Create("d", "/tmp");
  // The two sides of the limit: at 103 characters the socket is created at its own path, at 104
  // that path is a symlink to a shorter one.
  for (size_t length : {103, 104}) {
    SCOPED_TRACE(length);
    const fs::path base = short_dir.path() / std::to_string(length);
    // The ones are the four separators in base/cache/folder/key/server.socket. With a base of 20
    // characters and the folder "repos", fixed is 20 + 4 + 5 + 32 + 13 = 74, which leaves a cache
    // name of 29 characters for length 103.
    const size_t fixed = base.native().size() + 1 + 1 + folder.size() + 1 + 32 +
                         1 + std::string("server.socket").size();
    // At least one character must remain for the cache name. The lengths are unsigned, so a larger
    // fixed part would wrap around in the subtraction below.
    ASSERT_LT(fixed, length);
    const fs::path cache = base / std::string(length - fixed, 'c');
    fs::path socket_dir;
    {
      RunningDaemon daemon(base, std::string(kTorvyYaml), cache);
      const fs::path socket = daemon.dir() / "server.socket";
      // Confirms the sum above. If the directory layout changes, the test fails here instead of
      // silently checking other lengths.
      ASSERT_EQ(socket.native().size(), length);
      std::string payload;
      // Works in both cases, because SocketChannel() connects to the target when the socket path
      // is a link.
      EXPECT_TRUE(Ping(*daemon.Daemon(), 1, &payload).ok());
      if (length == 103) {
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
        // Leaves the block, so the destructor kills the child. The checks of the link and its
        // directory concern the longer path only.
        continue;
      }
      ASSERT_TRUE(fs::is_symlink(socket));
      // Remembered while the daemon runs, since the directory's name can no longer be read from
      // the link once both are gone.
      socket_dir = fs::read_symlink(socket).parent_path();
      // The daemon's own temporary directory, where the short path fits.
      EXPECT_EQ(socket_dir.parent_path(), base / "tmp");
      EXPECT_EQ(Mode(socket_dir), fs::perms::owner_all);
      ASSERT_TRUE(daemon.Shutdown().ok());
      EXPECT_EQ(daemon.child().Wait(std::chrono::seconds(30)), 0);
    }
    // Checked after the daemon's orderly exit: stopping has to remove the temporary directory
    // along with the socket in it.
    EXPECT_FALSE(fs::exists(socket_dir));
  }
}

// What a raw connection to the daemon's socket gets, from a child process
// running as `uid`: the server's first HTTP/2 frame ("frame"), the
// connection closed at once ("closed") or a failed connect ("connect:
// EACCES").
std::string ProbeSocketAs(uid_t uid, const fs::path& socket) {
  // Carries the result text from the child to the parent. The user is switched in a child so that
  // the test process keeps its own identity.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // The group goes first: once the user id is no longer root, the process may not change its
    // group any more.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      result = "setresuid failed";
    } else {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      // The struct is zeroed and the last byte is never written, so the path stays terminated; a
      // longer one would be cut off.
      std::strncpy(address.sun_path, socket.c_str(),
                   sizeof(address.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) != 0) {
        result =
            std::string("connect: ") + (errno == EACCES ? "EACCES" : "other");
      } else {
        // The client preface and an empty SETTINGS frame.
        const char preface[] =
            "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
        // The daemon may have closed the connection already.
        const ssize_t sent =
            ::send(fd, preface, sizeof(preface) - 1, MSG_NOSIGNAL);
        // Without a limit a server that neither answers nor closes would block the child, and with
        // it the parent, for good. After ten seconds the probe reports a failed read instead.
        timeval timeout = {.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[64];
        const ssize_t n = sent < 0 ? -1 : ::read(fd, buffer, sizeof(buffer));
        // Closing with our bytes unread resets the connection.
        const bool closed =
            n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
        // Received bytes count as "frame" without a look at their content. An error other than a
        // reset or a broken pipe, such as the timeout, is reported with its text, so it cannot
        // pass for "closed".
        result = n > 0    ? "frame"
                 : closed ? "closed"
                          : std::string("read failed: ") + std::strerror(errno);
      }
    }
    ::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[64];
  ssize_t n;
  // Reads until the child exits and the last write end closes. This relies on the parent having
  // closed its own write end; otherwise the loop would never see the end.
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
    result.append(buffer, n);
  ::close(fds[0]);
  // The wait only reaps the child; the outcome is in the text, so the status is not examined.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

TEST(DaemonUserTest, ServesItsOwnUserOnly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "switching users needs root; the refusal of other users "
                    "cannot be shown here";
  }
  // Run() returns the status of the shell, which is not zero when the command is not found.
  if (testing::Run({"setpriv", "--version"}) != 0) {
    GTEST_SKIP() << "setpriv (util-linux) is missing";
  }
  constexpr uid_t kDaemonUser = 65534;  // nobody
  constexpr uid_t kOtherUser = 65533;
  // The test's own temporary directory; the other users must be able to
  // pass through every directory above it to reach the daemon's files.
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const fs::path tmp_root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Climbs to just below the root: for /var/tmp it checks /var/tmp and then /var. Each needs the
  // search bit for others, or the probes would fail above the daemon's directory and prove nothing
  // about it.
  for (fs::path p = fs::absolute(tmp_root); p != p.root_path();
       p = p.parent_path()) {
    struct stat parent;
    if (::stat(p.c_str(), &parent) != 0 || (parent.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << p << " cannot be passed through by other users";
    }
  }
  // mkdtemp() replaces the X characters in place, so afterwards the string holds the path of the
  // new directory.
  std::string pattern = (tmp_root / "torvy-daemon-user-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  // mkdtemp() creates the directory with mode 0700, which would shut out both the daemon's user
  // and the other one.
  fs::permissions(base, fs::perms(0755));
  // Declared before the repository and the child, so it is destroyed after them: the daemon is
  // dead when its files are removed. The error_code overload keeps the destructor from throwing,
  // and a skipped test is cleaned up as well.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code error;
      fs::remove_all(path, error);
    }
  } cleanup{base};
  // Tries the access as the daemon's user, since root can reach a build directory that is closed
  // to others.
  if (testing::Run({"setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", "test", "-x",
                    testing::TorvyBinary().string()}) != 0) {
    GTEST_SKIP() << "the program cannot be run as another user from "
                 << testing::TorvyBinary();
  }
  Repo repo(base, std::string(kTorvyYaml));
  // The repository was created by root. It has to change hands before the start, or the daemon
  // could not write its cache.
  ASSERT_EQ(testing::Run({"chown", "-R", "65534:65534", base.string()}), 0);
  // The prefix comes before the program's path, and "--" ends the options of setpriv. It execs the
  // program in its own place, so the child's pid is the daemon's.
  Child daemon(
      repo, {"daemon", "launch"},
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(WaitFor([&] {
    return !repo.DaemonDir().empty() &&
           fs::exists(repo.DaemonDir() / "server.port");
  })) << daemon.Stdout()
      << daemon.Stderr();
  const fs::path dir = repo.DaemonDir();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDaemonUser);
  // The mask includes the set-id and sticky bits, so the mode has to be 0700 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const fs::path socket = dir / "server.socket";

  // Its own user is served, root is refused by the peer check, and any
  // other user cannot even reach the socket.
  EXPECT_EQ(ProbeSocketAs(kDaemonUser, socket), "frame");
  // The directory's mode does not stop root, so this connect succeeds and the refusal has to come
  // from the daemon itself.
  EXPECT_EQ(ProbeSocketAs(0, socket), "closed");
  EXPECT_EQ(ProbeSocketAs(kOtherUser, socket), "connect: EACCES");
  std::string payload;
  // The test process is root too, so a regular gRPC client is refused just like the raw probe.
  EXPECT_FALSE(
      Ping(*daemon_pb::DaemonService::NewStub(testing::SocketChannel(dir)), 0,
           &payload)
          .ok());
  EXPECT_THAT(ReadText(dir / "logs" / "daemon.log"),
              HasSubstr("Refused a daemon connection from uid 0"));
  // Refused connections must not bring the daemon down.
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace torvy::cli::daemon
