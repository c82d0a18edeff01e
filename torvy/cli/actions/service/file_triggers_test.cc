// Which runs a batch of changed paths starts through the file triggers.
#include "torvy/cli/actions/service/file_triggers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Builds the triggers before handing the registry out, because GroupFileTriggers() reads them from
// it and does not build them itself.
ActionRegistry FtRegistry(const std::string& yaml) {
  ActionRegistry registry(config::testing::Parse(yaml).actions());
  registry.BuildActionTriggers();
  return registry;
}

// Reduces each group to its action name and paths, so that a test can compare the order of groups
// and of paths in one matcher.
std::vector<std::pair<std::string, std::vector<std::string>>> FtGroups(
    const ActionRegistry& registry, const std::vector<std::string>& modified) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const FileTriggerGroup& group : GroupFileTriggers(registry, modified)) {
    out.emplace_back(group.action.name, group.paths);
  }
  return out;
}

// "off" is neither in the enabled list nor enabled by its own definition. Its glob would match any
// path, so a group for it in a result would show that a disabled action had been started.
constexpr char kFtConfig[] = R"(
actions:
  enabled: [fmt, docs]
  definitions:
    - id: fmt
      run: fmt ${target}
      enabled: true
      triggers:
        - files: ["src/**", "*.md"]
    - id: docs
      run: docs
      enabled: true
      triggers:
        - files: ["**/*.md"]
    - id: off
      run: never
      triggers:
        - files: ["**"]
)";

TEST(FileTriggersTest, GlobsAreAnchoredAtTheRepositoryRoot) {
  const struct {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"*.md", "README.md", true},
      {"*.md", "docs/README.md", false},
      {"**/*.md", "docs/a/README.md", true},
      {"**/*.md", "README.md", true},
      {"src/**", "src/a/b.cc", true},
      {"src/**", "lib/src/b.cc", false},
      {"src/*.cc", "src/a/b.cc", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[ab].txt", "[ab].txt", true},
      {"[ab].txt", "a.txt", false},
      {"file.txt", "file_txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.glob, c.path));
    EXPECT_EQ(GlobMatchesPath(c.glob, c.path), c.match);
    // Again from the cache.
    EXPECT_EQ(GlobMatchesPath(c.glob, c.path), c.match);
  }
}

TEST(FileTriggersTest, MalformedGlobThrows) {
  // The C++ literal holds a single backslash, with no character after it to escape.
  EXPECT_THROW(GlobMatchesPath("trailing\\", "trailing"), std::runtime_error);
}

TEST(FileTriggersTest, GroupsPerActionNameWithPathsInReportOrder) {
  const ActionRegistry registry = FtRegistry(kFtConfig);
  EXPECT_THAT(
      FtGroups(registry, {"src/b.cc", "notes.txt", "README.md", "src/a.cc"}),
      ElementsAre(Pair("fmt.file.src/**", ElementsAre("src/b.cc", "src/a.cc")),
                  Pair("fmt.file.*.md", ElementsAre("README.md")),
                  Pair("docs.file.**/*.md", ElementsAre("README.md"))));
  EXPECT_THAT(FtGroups(registry, {"notes.txt", "lib/x.cc"}), IsEmpty());
  EXPECT_THAT(FtGroups(registry, {}), IsEmpty());
}

TEST(FileTriggersTest, ConcurrentReportsShareTheCache) {
  // Fresh globs, so that the threads race to compile them.
  std::vector<std::string> globs;
  for (int i = 0; i < 40; ++i) globs.push_back(fmt::format("race{}/**", i));
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (const std::string& glob : globs) {
        const std::string dir = glob.substr(0, glob.size() - 3);
        if (GlobMatchesPath(glob, dir + "/file")) ++matched;
        if (GlobMatchesPath(glob, "other/file")) ++matched;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each of the 6 threads counts one hit per glob, and "other/file" adds none. A lost or wrong
  // cache entry would change the sum.
  EXPECT_EQ(matched.load(), 6 * 40);
}

}  // namespace
}  // namespace torvy::cli::actions
