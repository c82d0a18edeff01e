#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/daemon/run.h"
#include "torvy/cli/daemon/server.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using process::proto::v1::ProcessService;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Captures the default logger's records for one test.
class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>(
            "capture",
            std::make_shared<spdlog::sinks::ostream_sink_mt>(text_))) {
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%l %v");
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    logger_->flush();
    return text_.str();
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(IdleTimeout, ConfiguredTexts) {
  struct Case {
    std::optional<std::string> text;
    int64_t seconds;
    const char* error;  // null: no error record
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10800, nullptr},
      {"90m", 5400, nullptr},
      {"1h30m", 5400, nullptr},
      {"0", 0, nullptr},
      {"abc", 10800, "Invalid idle timeout value of abc, using default 3 hours"},
      {"-5m", 0, "Negative idle timeout value of -5m, using '0'"},
      {"inf", std::numeric_limits<int64_t>::max(), nullptr},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(IdleTimeoutSeconds(c.text), c.seconds) << c.text.value_or("-");
    if (c.error) {
      EXPECT_THAT(capture.text(), HasSubstr(std::string("error ") + c.error));
    } else {
      EXPECT_THAT(capture.text(), Not(HasSubstr("error")));
    }
  }
}

// A private directory under /tmp, short enough to shape socket paths.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tdXXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class SessionsFake : public SessionCounter {
 public:
  size_t ActiveSessions() override { return count; }
  std::atomic<size_t> count = 0;
};

TEST(Server, IdleShutdownWaitsForOpenSessions) {
  ScratchDir scratch;
  LogCapture capture;
  context::AppContext context(nullptr, context::RunMode::kDaemon,
                              context::RepoKind::kNone);
  process::DaemonIdentity identity{.version = "test", .has_monitor = false};
  SessionsFake sessions;
  sessions.count = 2;
  Server server(context, identity, 1);
  server.SetSessionCounter(&sessions);
  server.Serve(scratch.path() / "socket");
  std::thread waiter([&] { server.Wait(); });
  ASSERT_TRUE(WaitFor([&] {
    return capture.text().find(
               "Reached idle timeout, but 2 lint sessions still active") !=
           std::string::npos;
  }));
  EXPECT_THAT(capture.text(), Not(HasSubstr("due to inactivity")));
  sessions.count = 0;
  waiter.join();
  EXPECT_THAT(capture.text(), HasSubstr("Shutting down daemon due to inactivity"));
  EXPECT_THAT(capture.text(), HasSubstr("Shutdown daemon"));
}

TEST(Server, DestructionDoesNotWaitForAFarDeadline) {
  ScratchDir scratch;
  context::AppContext context(nullptr, context::RunMode::kDaemon,
                              context::RepoKind::kNone);
  process::DaemonIdentity identity{.version = "test", .has_monitor = false};
  for (int64_t timeout : {int64_t{10800}, std::numeric_limits<int64_t>::max()}) {
    const auto start = std::chrono::steady_clock::now();
    {
      Server server(context, identity, timeout);
      server.Serve(scratch.path() / "socket");
      fs::remove(scratch.path() / "socket");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << timeout;
  }
}

// One daemon, run by the fixture program in a fresh git repository.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(root_.path()); }

  // `cache_length` pads the cache root to shape the socket path.
  void Prepare(const fs::path& base, size_t cache_length = 0) {
    repo_ = base / "repo";
    home_ = base / "home";
    fs::path cache = base / "c";
    if (cache_length > cache.string().size()) {
      cache += std::string(cache_length - cache.string().size(), 'x');
    }
    cache_ = cache;
    fs::create_directories(repo_);
    fs::create_directories(home_);
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
  }

  void Configure(std::string_view daemon_section) {
    WriteFile(repo_ / ".torvy" / "torvy.yaml",
              fmt::format("version: 0.1\ndaemon:\n{}", daemon_section));
  }

  pid_t Start(std::vector<std::string> args = {},
              const std::string& out = "out.txt") {
    const std::string program =
        std::string(std::getenv("TORVY_BINARY_DIR")) +
        "/torvy/cli/daemon/torvy_cli_daemon_fixture";
    const pid_t pid = fork();
    if (pid == 0) {
      chdir(repo_.c_str());
      setenv("TORVY_CACHE", cache_.c_str(), 1);
      setenv("HOME", home_.c_str(), 1);
      setenv("TMPDIR", root_.path().c_str(), 1);
      unsetenv("GITHUB_ACTIONS");
      unsetenv("CI");
      const int fd = open((root_.path() / out).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // The daemon's directory, once its port is recorded.
  fs::path AwaitStarted() {
    fs::path dir;
    EXPECT_TRUE(WaitFor([&] {
      if (!fs::exists(cache_ / "repos")) return false;
      for (const auto& entry : fs::directory_iterator(cache_ / "repos")) {
        if (fs::exists(entry.path() / "server.port")) {
          dir = entry.path();
          return true;
        }
      }
      return false;
    }));
    return dir;
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int AwaitExit(pid_t pid, std::chrono::milliseconds limit = 30s) {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                 limit)) {
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::shared_ptr<grpc::Channel> Channel(const fs::path& dir) {
    return grpc::CreateChannel("unix:" + (dir / "server.socket").string(),
                               grpc::InsecureChannelCredentials());
  }

  void StopDaemon(const fs::path& dir, pid_t pid) {
    auto stub = ProcessService::NewStub(Channel(dir));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    process::proto::v1::ShutdownResponse response;
    EXPECT_TRUE(stub->Shutdown(&call, {}, &response).ok());
    EXPECT_EQ(AwaitExit(pid), 0);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  pid_t Launch(std::vector<std::string> args = {}) {
    const pid_t pid = Start(std::move(args));
    started_.push_back(pid);
    return pid;
  }

  ScratchDir root_;
  fs::path repo_, home_, cache_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonTest, FilesAndSecondStart) {
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(Mode(dir), 0700u);
  for (const char* name :
       {"server.lock", "server.pid", "server.port", "server.port.lock"}) {
    EXPECT_EQ(Mode(dir / name), 0600u) << name;
  }
  EXPECT_TRUE(fs::is_socket(dir / "server.socket"));
  EXPECT_EQ(Mode(dir / "server.socket"), 0600u);
  const std::string pid_text = std::to_string(pid) + std::string(10, ' ');
  EXPECT_EQ(ReadFile(dir / "server.pid"), pid_text);
  EXPECT_EQ(ReadFile(dir / "server.lock"), pid_text);
  const std::string port = ReadFile(dir / "server.port");
  EXPECT_THAT(port, ::testing::MatchesRegex("[0-9]+"));

  const pid_t second = Start({}, "second.txt");
  EXPECT_EQ(AwaitExit(second), 0);
  EXPECT_THAT(ReadFile(root_.path() / "second.txt"),
              HasSubstr("Daemon is already running"));
  EXPECT_EQ(ReadFile(dir / "server.pid"), pid_text);
  EXPECT_EQ(ReadFile(dir / "server.port"), port);

  StopDaemon(dir, pid);
  const std::string out = ReadFile(root_.path() / "out.txt");
  EXPECT_THAT(out, HasSubstr("Starting daemon\n"));
  EXPECT_THAT(out, HasSubstr("Daemon stopped\n"));
}

TEST_F(DaemonTest, PingStatusAndSnapshots) {
  const pid_t pid = Launch({"--no-monitor"});
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  auto daemon_stub = daemon::proto::v1::DaemonService::NewStub(Channel(dir));
  struct PingCase {
    int size;
    grpc::StatusCode code;
    std::string payload;
  };
  for (const PingCase& c : std::vector<PingCase>{
           {0, grpc::StatusCode::OK, ""},
           {5, grpc::StatusCode::OK, "TTTTT"},
           {-1, grpc::StatusCode::INVALID_ARGUMENT, ""}}) {
    grpc::ClientContext call;
    daemon::proto::v1::PingRequest request;
    request.set_in("ignored");
    request.set_response_size(c.size);
    daemon::proto::v1::PingResponse response;
    EXPECT_EQ(daemon_stub->Ping(&call, request, &response).error_code(),
              c.code)
        << c.size;
    EXPECT_EQ(response.payload(), c.payload);
  }

  auto stub = ProcessService::NewStub(Channel(dir));
  {
    grpc::ClientContext call;
    process::proto::v1::GetStatusResponse status;
    ASSERT_TRUE(stub->GetStatus(&call, {}, &status).ok());
    EXPECT_FALSE(status.version().empty());
    EXPECT_FALSE(status.has_monitor());
  }
  {
    // Only the file name counts: the snapshot stays in the daemon's
    // directory.
    const fs::path elsewhere = root_.path() / "elsewhere" / "heap.pb.gz";
    grpc::ClientContext call;
    process::proto::v1::DumpMemorySnapshotRequest request;
    request.set_path(elsewhere.string());
    process::proto::v1::DumpMemorySnapshotResponse response;
    ASSERT_TRUE(stub->DumpMemorySnapshot(&call, request, &response).ok());
    EXPECT_FALSE(fs::exists(elsewhere));
    ASSERT_TRUE(fs::exists(dir / "heap.pb.gz"));
    EXPECT_EQ(Mode(dir / "heap.pb.gz"), 0600u);
  }
  for (const char* bad : {"", "..", "/"}) {
    grpc::ClientContext call;
    process::proto::v1::DumpMemorySnapshotRequest request;
    request.set_path(bad);
    process::proto::v1::DumpMemorySnapshotResponse response;
    EXPECT_EQ(stub->DumpMemorySnapshot(&call, request, &response).error_code(),
              grpc::StatusCode::INVALID_ARGUMENT)
        << bad;
  }
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(WaitFor([&] {
    return fs::exists(dir / "torvy-heap-snapshot.pb.gz") &&
           fs::file_size(dir / "torvy-heap-snapshot.pb.gz") > 0;
  }));
  StopDaemon(dir, pid);
}

TEST_F(DaemonTest, InstallWithNothingToInstall) {
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  auto stub = daemon::proto::v1::DaemonService::NewStub(Channel(dir));
  grpc::ClientContext call;
  auto reader = stub->Install(&call, {});
  daemon::proto::v1::InstallResponse response;
  uint64_t previous = 0;
  while (reader->Read(&response)) {
    EXPECT_GE(response.duration_ms(), previous);
    previous = response.duration_ms();
  }
  EXPECT_TRUE(reader->Finish().ok());
  StopDaemon(dir, pid);
}

TEST_F(DaemonTest, LogStreamRaisesTheFileLevelWhileOpen) {
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  const fs::path log = dir / "logs" / "daemon.log";
  auto daemon_stub = daemon::proto::v1::DaemonService::NewStub(Channel(dir));
  const auto install = [&] {
    grpc::ClientContext call;
    auto reader = daemon_stub->Install(&call, {});
    daemon::proto::v1::InstallResponse response;
    while (reader->Read(&response)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  };
  const auto count = [&] {
    const std::string text = ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find("Install done"); at != std::string::npos;
         at = text.find("Install done", at + 1)) {
      ++n;
    }
    return n;
  };
  install();
  EXPECT_EQ(count(), 0u);  // debug records stay out at the default level

  auto stub = ProcessService::NewStub(Channel(dir));
  auto stream_call = std::make_unique<grpc::ClientContext>();
  process::proto::v1::StreamLogRequest request;
  request.set_level(process::proto::v1::LOG_LEVEL_TRACE);
  auto stream = stub->StreamLog(stream_call.get(), request);
  // The stream is open once the daemon's level has changed.
  ASSERT_TRUE(WaitFor([&] {
    install();
    return count() > 0;
  }));
  process::proto::v1::StreamLogResponse record;
  bool streamed = false;
  while (!streamed && stream->Read(&record)) {
    streamed = record.message() == "Install done";
  }
  ASSERT_TRUE(streamed);
  EXPECT_EQ(record.level(), process::proto::v1::LOG_LEVEL_DEBUG);
  EXPECT_TRUE(record.has_source_location());
  EXPECT_GT(record.timestamp(), 0);
  stream_call->TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The level is restored once the daemon has seen the cancellation.
  std::this_thread::sleep_for(200ms);
  const size_t seen = count();
  install();
  EXPECT_EQ(count(), seen);
  StopDaemon(dir, pid);
}

TEST_F(DaemonTest, ShutdownIsPromptWithStreamsOpen) {
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  auto stub = ProcessService::NewStub(Channel(dir));
  grpc::ClientContext log_call;
  auto log_stream = stub->StreamLog(&log_call, {});
  auto files = files::proto::v1::FileService::NewStub(Channel(dir));
  grpc::ClientContext watch_call;
  auto watch_stream = files->WatchFiles(&watch_call, {});
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  StopDaemon(dir, pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DaemonTest, IdleDaemonStops) {
  Configure("  idle_timeout: 2s\n");
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(AwaitExit(pid), 0);
  const std::string log = ReadFile(dir / "logs" / "daemon.log");
  EXPECT_THAT(log, HasSubstr("Shutting down daemon due to inactivity"));
}

class SocketPathTest : public DaemonTest,
                       public ::testing::WithParamInterface<size_t> {};

TEST_P(SocketPathTest, LongPathsUseALinkedTemporarySocket) {
  // "<cache>/repos/<32 hex digits>/server.socket" is the cache root plus 53.
  const size_t length = GetParam();
  ScratchDir shaped;
  Prepare(shaped.path(), length - 53);
  const pid_t pid = Launch();
  const fs::path dir = AwaitStarted();
  ASSERT_FALSE(dir.empty());
  const fs::path socket = dir / "server.socket";
  ASSERT_EQ(socket.string().size(), length);
  fs::path target;
  if (length < 104) {
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  } else {
    ASSERT_TRUE(fs::is_symlink(socket));
    target = fs::read_symlink(socket);
    EXPECT_EQ(target.parent_path().parent_path(), "/tmp");
    EXPECT_EQ(target.filename(), "socket");
    EXPECT_TRUE(fs::is_socket(target));
  }
  StopDaemon(dir, pid);
  if (!target.empty()) EXPECT_FALSE(fs::exists(target.parent_path()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SocketPathTest,
                         ::testing::Values(size_t{103}, size_t{104}));

}  // namespace
}  // namespace torvy::cli::daemon
