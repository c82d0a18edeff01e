// Test helpers: a throw-away repository with its own home and cache, the
// real program's daemon running in it as a child process, and clients over
// its socket.
#pragma once

#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvy::cli::daemon::testing {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 10 ms until it holds or `limit` passes.
template <typename Predicate>
bool WaitFor(Predicate done,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline int Run(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) line += "'" + word + "' ";
  return std::system((line + ">/dev/null 2>&1").c_str());
}

// A git repository set up for torvy, with its own home, cache and
// temporary directory below `base`.
class Repo {
 public:
  Repo(const fs::path& base, const std::string& torvy_yaml,
       std::optional<fs::path> cache = std::nullopt)
      : base_(base),
        root_(base / "repo"),
        cache_(cache.value_or(base / "cache")) {
    for (const fs::path& dir :
         {root_ / ".torvy", base_ / "home", base_ / "tmp", cache_}) {
      fs::create_directories(dir);
    }
    std::ofstream(root_ / ".torvy" / "torvy.yaml") << torvy_yaml;
    std::ofstream(root_ / "README.md") << "hello\n";
    EXPECT_EQ(Run({"git", "-C", root_.string(), "init", "-q", "-b", "main"}),
              0);
  }

  const fs::path& root() const { return root_; }
  const fs::path& cache() const { return cache_; }
  const fs::path& base() const { return base_; }

  // The environment of a program run here: nothing of the caller's
  // settings, no CI markers.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {
        "HOME=" + (base_ / "home").string(),
        "TMPDIR=" + (base_ / "tmp").string(),
        "TORVY_CACHE=" + cache_.string(),
        "TORVY_TELEMETRY=OFF",
        "GIT_CONFIG_NOSYSTEM=1",
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  void AddEnvironment(std::string entry) {
    extra_env_.push_back(std::move(entry));
  }

  // The daemon's directory, once a run has made it.
  fs::path DaemonDir() const {
    for (const fs::path& folder : {cache_ / "repos", cache_ / "repos-dev"}) {
      if (!fs::exists(folder)) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        return entry.path();
      }
    }
    return {};
  }

 private:
  fs::path base_;
  fs::path root_;
  fs::path cache_;
  std::vector<std::string> extra_env_;
};

// The program's path, set by the build.
inline fs::path TorvyBinary() {
  const char* binary = std::getenv("TORVY_BINARY");
  EXPECT_NE(binary, nullptr) << "run through ctest";
  return binary ? fs::path(binary) : fs::path();
}

// A child process running the program with `args` in `repo`; its output
// goes to files beside the repository. Killed when still running at the
// end.
class Child {
 public:
  Child(const Repo& repo, const std::vector<std::string>& args,
        const std::vector<std::string>& prefix = {},
        const std::string& name = "daemon")
      : stdout_path_(repo.base() / (name + ".stdout")),
        stderr_path_(repo.base() / (name + ".stderr")) {
    std::vector<std::string> argv = prefix;
    argv.push_back(TorvyBinary().string());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = repo.Environment();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out =
          ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err =
          ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(repo.root().c_str()) != 0) ::_exit(126);
      std::vector<char*> c_argv;
      for (const std::string& arg : argv) {
        c_argv.push_back(const_cast<char*>(arg.c_str()));
      }
      c_argv.push_back(nullptr);
      std::vector<char*> c_env;
      for (const std::string& entry : env) {
        c_env.push_back(const_cast<char*>(entry.c_str()));
      }
      c_env.push_back(nullptr);
      ::execvpe(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    WaitFor(
        [&] {
          if (status_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  bool Running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadText(stdout_path_); }
  std::string Stderr() const { return ReadText(stderr_path_); }

 private:
  fs::path stdout_path_;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A channel to the daemon over its unix socket.
inline std::shared_ptr<grpc::Channel> SocketChannel(
    const fs::path& daemon_dir) {
  fs::path socket = daemon_dir / "server.socket";
  if (fs::is_symlink(socket)) socket = fs::read_symlink(socket);
  return grpc::CreateChannel("unix:" + socket.string(),
                             grpc::InsecureChannelCredentials());
}

}  // namespace torvy::cli::daemon::testing
