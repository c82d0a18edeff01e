/*
 * Starts git as a child process for the tests and builds temporary repositories with it. Run()
 * sends a program's output to temporary files and returns it with the exit code, Git() turns a
 * nonzero exit into an exception, and TempRepo works through Git() and WriteFile(). Before that, a
 * static initialiser gives the test process an empty home and fixed identities, which children
 * inherit through environ.
 */
#include "torvy/cli/source_control/git_test_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace torvy::cli::source_control::testing {
namespace {

// The child writes through a duplicate of this file's descriptor, which shares its offset, so the
// position is at the end until it is rewound.
std::string ReadAll(FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

// Neither the user's nor the system's configuration may change what git
// does in a test.
const bool kIsolated = [] {
  // Static, so that the directory lasts as long as HOME points to it.
  static base::AutoDeleteDir home_dir = base::AutoDeleteDir::Create("home-");
  const std::filesystem::path& home = home_dir.path();
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Test Author", 1);
  setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
  setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
  // A git hook running the tests may have set these, and they would direct commands to another
  // repository.
  unsetenv("GIT_DIR");
  unsetenv("GIT_WORK_TREE");
  unsetenv("GIT_INDEX_FILE");
  return true;
}();

}  // namespace

RunResult Run(const std::vector<std::string>& argv,
              const std::filesystem::path& directory) {
  (void)kIsolated;
  // Files instead of pipes: the child cannot block on a full pipe while the parent waits for it to
  // exit.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code; -1 makes Git() treat it as failed.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  std::fclose(out);
  std::fclose(err);
  // Thrown only here, after both files are closed.
  if (spawned != 0) {
    throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  }
  return result;
}

std::string Git(const std::filesystem::path& directory,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = Run(argv, directory);
  if (result.exit_code != 0) {
    throw std::runtime_error(
        fmt::format("git {} failed: {}", fmt::join(args, " "), result.err));
  }
  return result.out;
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << contents;
  if (!stream) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

TempRepo::TempRepo(bool init) : dir_(base::AutoDeleteDir::Create("repo-")) {
  if (init) {
    Git({"init", "-q", "-b", "main"});
  }
}

void TempRepo::Write(const std::string& relative,
                     const std::string& contents) const {
  WriteFile(path() / relative, contents);
}

std::string TempRepo::CommitAll(const std::string& message) const {
  Git({"add", "-A"});
  // Allowing empty commits lets tests build history without touching files.
  Git({"commit", "-q", "--allow-empty", "-m", message});
  std::string id = Git({"rev-parse", "HEAD"});
  // For 40 digits and a newline the last other character is at 39, so erasing starts at 40.
  id.erase(id.find_last_not_of('\n') + 1);
  return id;
}

}  // namespace torvy::cli::source_control::testing
