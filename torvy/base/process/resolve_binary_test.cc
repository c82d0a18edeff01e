/*
 * Checks the PATH search against real files in a temporary directory. The fixture supplies two
 * empty directories, a and b, and the tests fill them with executables, plain files, links or
 * subdirectories before building an environment whose PATH names them. The results are then
 * compared as paths, as captured log text, or as the details carried by the exception.
 */
#include "torvy/base/process/resolve_binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Optional;

class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "a");
    fs::create_directories(root() / "b");
  }

  const fs::path& root() const { return dir_.path(); }

  // Creates `path` below the root with mode `mode`.
  fs::path MakeFile(const fs::path& path, fs::perms mode) {
    // Parent directories are created first, so tests can name nested files such as work/bin/other.
    // The mode is set after writing and replaces whatever the umask left.
    const fs::path full = root() / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << "#!/bin/sh\n";
    fs::permissions(full, mode);
    return full;
  }

  ProcessEnvironment PathEnv(std::string_view path) {
    ProcessEnvironment env;
    env.Set("PATH", path);
    return env;
  }

  // GoogleTest builds a new fixture for each test, so files from one test are not seen by the
  // next.
  AutoDeleteDir dir_ = AutoDeleteDir::Create("search-path-");
};

constexpr fs::perms kExecutable = fs::perms::owner_all;
// With no execute bit at all, access() with X_OK fails on Linux even for root, so the tests using
// this mode do not depend on the user.
constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(SearchPathTest, NamesWithADirectoryPartComeBackUnchanged) {
  for (const char* name : {"./tool", "bin/tool", "/usr/bin/tool"}) {
    SCOPED_TRACE(name);
    // Even without PATH and without the file.
    EXPECT_EQ(SearchPath(name, ProcessEnvironment{}), fs::path(name));
  }
}

TEST_F(SearchPathTest, TakesTheFirstExecutableAlongPath) {
  MakeFile("b/tool", kExecutable);
  // Directory a stays empty, so the search has to move on to b. The slash after b covers the case
  // where no separator is added before the name.
  const std::string path =
      (root() / "a").string() + ":" + (root() / "b").string() + "/";
  EXPECT_EQ(SearchPath("tool", PathEnv(path)), root() / "b/tool");
}

TEST_F(SearchPathTest, SkipsFilesThatAreNotExecutableWithAWarning) {
  MakeFile("a/tool", kReadable);
  MakeFile("b/tool", kExecutable);
  LogCapture log;
  const fs::path found = SearchPath(
      "tool", PathEnv((root() / "a").string() + ":" + (root() / "b").string()));
  EXPECT_EQ(found, root() / "b/tool");
  EXPECT_THAT(log.text(),
              HasSubstr("warning SearchPath File " +
                        (root() / "a/tool").string() + " is not executable."));
}

// The directory passes stat() but is not a regular file, and the dangling link fails with ENOENT.
// Neither case logs, unlike a file without execute permission.
TEST_F(SearchPathTest, SkipsDirectoriesAndDanglingLinksSilently) {
  fs::create_directories(root() / "a/tool");
  fs::create_symlink(root() / "nowhere", root() / "b/tool");
  LogCapture log;
  EXPECT_THROW(SearchPath("tool", PathEnv((root() / "a").string() + ":" +
                                          (root() / "b").string())),
               BinaryNotFoundException);
  EXPECT_EQ(log.text(), "");
}

// The link is followed for the checks alone; the returned path is the candidate text, not the
// target real/tool-1.2.
TEST_F(SearchPathTest, AcceptsALinkToAnExecutableUnderTheLinksName) {
  const fs::path target = MakeFile("real/tool-1.2", kExecutable);
  fs::create_symlink(target, root() / "a/tool");
  EXPECT_EQ(SearchPath("tool", PathEnv((root() / "a").string())),
            root() / "a/tool");
}

TEST_F(SearchPathTest, EmptyEntryIsTheCurrentDirectory) {
  MakeFile("cwd/tool", kExecutable);
  MakeFile("b/tool", kExecutable);
  // The double colon yields three entries: a, an empty one, and b.
  const std::string path =
      (root() / "a").string() + "::" + (root() / "b").string();
  // The working directory belongs to the whole process, so it is put back before the assertion and
  // later tests start from the usual place.
  const fs::path previous = fs::current_path();
  fs::current_path(root() / "cwd");
  const fs::path found = SearchPath("tool", PathEnv(path));
  fs::current_path(previous);
  // Found after a and before b, as formed from the empty entry.
  EXPECT_EQ(found, fs::path("tool"));
}

TEST_F(SearchPathTest, RelativeEntriesAreResolvedAgainstTheBaseDirectory) {
  MakeFile("work/tool", kExecutable);
  MakeFile("work/bin/other", kExecutable);
  // In the first lookup the trailing colon of "/nonexistent:" makes an empty second entry, which
  // stands for the base itself.
  const fs::path base = root() / "work";
  // The test's own working directory has neither file.
  EXPECT_EQ(SearchPath("tool", PathEnv("/nonexistent:"), base), base / "tool");
  EXPECT_EQ(SearchPath("other", PathEnv("bin"), base), base / "bin/other");
  // Absolute entries are not affected by the base.
  MakeFile("a/abs", kExecutable);
  // An entry with a leading slash starts from an empty candidate, so the base is not put in front.
  EXPECT_EQ(SearchPath("abs", PathEnv((root() / "a").string()), base),
            root() / "a/abs");
}

TEST_F(SearchPathTest, NotFoundNamesTheSearchedDirectories) {
  try {
    // The empty middle entry must survive in the error as an empty string, which makes three
    // elements rather than two.
    SearchPath("tool", PathEnv("/x::/y"));
    FAIL() << "expected BinaryNotFoundException";
  } catch (const BinaryNotFoundException& error) {
    EXPECT_EQ(error.binary(), "tool");
    const YAML::Node path = error.details()["PATH"];
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0].as<std::string>(), "/x");
    EXPECT_EQ(path[1].as<std::string>(), "");
    EXPECT_EQ(path[2].as<std::string>(), "/y");
  }
}

TEST_F(SearchPathTest, EnvironmentWithoutPathSearchesNothing) {
  try {
    // The environment holds a variable other than PATH, and sh is a name most systems could find,
    // so the exception shows that no default search path is used instead.
    SearchPath("sh", ProcessEnvironment{"HOME=/"});
    FAIL() << "expected BinaryNotFoundException";
  } catch (const BinaryNotFoundException& error) {
    // The details hold an empty sequence, not a missing or null node.
    EXPECT_TRUE(error.details()["PATH"].IsSequence());
    EXPECT_EQ(error.details()["PATH"].size(), 0u);
  }
}

TEST_F(SearchPathTest, TrySearchPathReturnsNothingInsteadOfThrowing) {
  MakeFile("a/tool", kExecutable);
  const ProcessEnvironment env = PathEnv((root() / "a").string());
  EXPECT_EQ(TrySearchPath("missing", env), std::nullopt);
  EXPECT_THAT(TrySearchPath("tool", env), Optional(root() / "a/tool"));
}

}  // namespace
}  // namespace torvy::base
