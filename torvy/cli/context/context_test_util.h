// Test helpers of the context module: scratch directories, environment
// overrides and a count of logged warnings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/filesystem.h"

namespace torvy::cli::context::testing {

// Writes `text` to `path`, creating its directories.
inline void WriteText(const std::filesystem::path& path,
                      const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh directory under /tmp that anyone may enter (so that a child
// process with another user id can work in it), removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/torvy-context-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~ScratchDir() {
    std::error_code error;
    try {
      base::AddOwnerPermissionsRecursively(path_);
    } catch (const std::exception&) {
    }
    std::filesystem::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nothing, unsets) environment variables for one scope.
class EnvOverride {
 public:
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = getenv(name.c_str());
    saved_.push_back(
        {name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The lines of `log` (one record per line) that are warnings.
inline std::vector<std::string> Warnings(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.rfind("warning ", 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace torvy::cli::context::testing
