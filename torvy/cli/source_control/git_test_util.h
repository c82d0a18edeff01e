// Test and benchmark helpers: real repositories made by the `git` program in
// temporary directories, isolated from the user's and the system's git
// configuration, and a capture of the default logger.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::cli::source_control::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Run()
//
// Runs `argv` (no shell) in `directory` and waits for it; the environment
// is the test process's, made git-neutral when this library was loaded.
RunResult Run(const std::vector<std::string>& argv,
              const std::filesystem::path& directory);

// Git()
//
// Runs git with `args` in `directory`; returns its standard output and
// throws std::runtime_error when it fails.
std::string Git(const std::filesystem::path& directory,
                const std::vector<std::string>& args);

void WriteFile(const std::filesystem::path& path, const std::string& contents);

// A repository in a fresh temporary directory, on branch "main".
class TempRepo {
 public:
  // `init` makes it a git repository; otherwise it is a plain directory.
  explicit TempRepo(bool init = true);

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string root() const { return dir_.path().string(); }

  void Write(const std::string& relative, const std::string& contents) const;
  std::string Git(const std::vector<std::string>& args) const {
    return testing::Git(path(), args);
  }
  // Stages everything and commits; returns the new commit id.
  std::string CommitAll(const std::string& message) const;

 private:
  base::AutoDeleteDir dir_;
};

// Collects what the default logger writes while alive, one record a line:
// "{level} {message}". Any thread may log, and the test may read text(),
// at the same time.
class LogCapture : public base::LogCapture {
 public:
  LogCapture() : base::LogCapture("%l %v") {}
};

}  // namespace torvy::cli::source_control::testing
