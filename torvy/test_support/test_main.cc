// The main of every unit test executable. Each run gets a directory of its
// own and points TMPDIR and HOME into it, so that per-user files (the
// temporary root, caches, logs) written by tests never mix with those of
// other processes of the user, and are removed afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Creates "<base>/torvy-test-XXXXXX", mode 0700; empty on failure.
fs::path MakeRunDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::error_code ignored;
  fs::create_directories(base, ignored);
  std::string pattern = (base / "torvy-test-XXXXXX").native();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return {};
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const fs::path run_dir = MakeRunDirectory();
  if (run_dir.empty()) {
    return 1;
  }
  const fs::path tmp = run_dir / "tmp";
  const fs::path home = run_dir / "home";
  fs::create_directory(tmp);
  fs::create_directory(home);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("TORVY_CACHE");
  unsetenv("XDG_CACHE_HOME");
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(run_dir, ignored);
  return result;
}
