/*
 * Checks the three functions behind the shell hook: building the list of tool directories from
 * torvy.yaml, working out the move between two lists, and accepting .torvy/tools only as the
 * working area's own link. The first two tests are tables whose rows run through one loop, with
 * SCOPED_TRACE naming the row that fails. The list and link tests work on a real scratch
 * directory, while the transition test handles strings only and touches neither files nor the
 * environment.
 */
#include "torvy/cli/shell/shell_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::shell_hooks {
namespace {

namespace fs = std::filesystem;
using context::testing::ScratchDir;

// ToolsDirList() for a torvy.yaml of `yaml` (none when null) and the error
// text it writes.
struct HooksTestList {
  std::string list;
  std::string errors;
};

// Errors go to an unnamed temporary file, since ToolsDirList() reports on a FILE*. The tools
// directory is passed in without being created, so it ends the list whether or not it exists on
// disk.
HooksTestList HooksTestToolsDirList(const fs::path& root, const char* yaml) {
  fs::create_directories(root / ".torvy");
  if (yaml != nullptr) std::ofstream(root / ".torvy" / "torvy.yaml") << yaml;
  std::FILE* err = std::tmpfile();
  HooksTestList result;
  result.list = ToolsDirList(root, root / ".torvy" / "tools", err);
  // The stream was last written to; the rewind puts it at the start and allows the switch to
  // reading.
  std::rewind(err);
  // Error text beyond 4096 bytes would be cut off, so expected messages have to stay shorter than
  // that.
  char buffer[4096];
  const size_t size = std::fread(buffer, 1, sizeof buffer, err);
  result.errors.assign(buffer, size);
  std::fclose(err);
  return result;
}

// Entries come out in reverse, so a later one takes precedence on PATH: [/a, /b] gives "/b:/a:"
// and then the tools directory. A mapping among the entries stops the reading: /a before it is
// kept, /c after it is lost. A relative path, by contrast, is skipped and the following /ok still
// counts.
TEST(ShellHooksTest, PathAddEntries) {
  ScratchDir dir;
  const std::string r = dir.path().native();
  const std::string tools = r + "/.torvy/tools";
  struct {
    const char* yaml;
    std::string list;
    std::string errors;
  } cases[] = {
      {nullptr, tools, ""},
      {"", tools, ""},
      {"cli: {shell_hooks: {path_add: [/a, /b]}}", "/b:/a:" + tools, ""},
      {"cli: {shell_hooks: {path_add: ['${workspace}/bin']}}",
       r + "/bin:" + tools, ""},
      {"cli: {shell_hooks: {path_add: ['/x${workspace}${workspace}']}}",
       "/x" + r + r + ":" + tools, ""},
      {"cli: {shell_hooks: {path_add: /a}}", tools, ""},
      {"cli: {shell_hooks: {path_add: [/a, {k: v}, /c]}}", "/a:" + tools,
       "Failed to parse torvy config: Unexpected entry in torvy config under "
       "cli -> shell_hooks -> path_add\n"},
      {"cli: {shell_hooks: {path_add: [rel, '/a:/b', \"/n\\nx\", /ok]}}",
       "/ok:" + tools,
       "Failed to parse torvy config: skipping path_add entry 'rel': not an "
       "absolute path without ':' or a line break\n"
       "Failed to parse torvy config: skipping path_add entry '/a:/b': not "
       "an absolute path without ':' or a line break\n"
       "Failed to parse torvy config: skipping path_add entry '/n\nx': not "
       "an absolute path without ':' or a line break\n"},
      {"cli: [", tools, "Failed to parse torvy config: "},
      {"cli: 3", tools, "Failed to parse torvy config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml == nullptr ? "(no file)" : c.yaml);
    // Every row starts without .torvy, so the row with no file cannot pick up an earlier row's
    // torvy.yaml.
    fs::remove_all(dir.path() / ".torvy");
    const HooksTestList got = HooksTestToolsDirList(dir.path(), c.yaml);
    EXPECT_EQ(got.list, c.list);
    // An expected text ending in ": " is only a prefix, because the parser's own wording follows
    // it. Other rows, including those that expect no error, are compared whole.
    if (c.errors.ends_with(": ")) {
      EXPECT_THAT(got.errors, ::testing::StartsWith(c.errors));
    } else {
      EXPECT_EQ(got.errors, c.errors);
    }
  }
}

// Pieces of the loaded list are taken out where a ":" follows them, so "/d:/usr/bin:/d:/bin:/d"
// without "/d" becomes "/usr/bin:/bin:/d", the last one staying. Entering with an empty PATH
// likewise leaves "/d:" with its colon.
TEST(ShellHooksTest, Transitions) {
  const std::string tools_dir = "TORVY_SHELL_HOOKS_TOOLS_DIR";
  struct {
    const char* name;
    std::string path, loaded, wanted;
    bool in_repository;
    std::string message;
    // No value means that the variable is to be removed. Rows with an empty message never have
    // these compared.
    std::optional<std::string> new_path, new_loaded;
  } cases[] = {
      {"already loaded", "/d:/usr/bin", "/d", "/d", true, "", {}, {}},
      {"outside, nothing loaded", "/usr/bin", "", "/d", false, "", {}, {}},
      {"entering", "/usr/bin", "", "/b:/d", true, "torvy: loading environment",
       "/b:/d:/usr/bin", "/b:/d"},
      {"entering with PATH unset", "", "", "/d", true,
       "torvy: loading environment", "/d:", "/d"},
      {"leaving: every occurrence goes", "/d:/usr/bin:/d:/bin:/d", "/d", "",
       false, "torvy: unloading", "/usr/bin:/bin:/d", std::nullopt},
      {"moving to another repository", "/d:/usr/bin", "/d", "/e", true,
       "torvy: swapping environment", "/e:/usr/bin", "/e"},
      {"last element stays", "/usr/bin:/d", "/d", "/e", true,
       "torvy: swapping environment", "/e:/usr/bin:/d", "/e"},
      {"repository with nothing to add is left", "/d:/usr/bin", "/d", "", true,
       "torvy: unloading", "/usr/bin", std::nullopt},
      {"repository with nothing to add", "/usr/bin", "", "", true, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transition t =
        ComputeTransition(c.path, c.loaded, c.wanted, c.in_repository);
    EXPECT_EQ(t.message, c.message);
    if (c.message.empty()) {
      EXPECT_TRUE(t.changes.empty());
      continue;
    }
    // Both variables change together, even on leaving, where the second is present without a
    // value. The assertion ends the test before at() could look up a missing name.
    ASSERT_EQ(t.changes.size(), 2u);
    EXPECT_EQ(t.changes.at("PATH"), c.new_path);
    EXPECT_EQ(t.changes.at(tools_dir), c.new_loaded);
  }
}

TEST(ShellHooksTest, OnlyTheWorkingAreasLinkIsATrustedToolsDir) {
  ScratchDir dir;
  context::testing::EnvOverride env;
  // Points the cache into the scratch directory, the same place that TryPreparePaths() is given
  // below, so the user's real cache plays no part.
  env.Set("TORVY_CACHE", (dir.path() / "cache").native());
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / ".torvy");
  EXPECT_EQ(RepositoryToolsDir(root), std::nullopt);
  // A committed directory of that name.
  fs::create_directories(root / ".torvy" / "tools");
  EXPECT_EQ(RepositoryToolsDir(root), std::nullopt);
  fs::remove(root / ".torvy" / "tools");
  // A link somewhere else.
  fs::create_directory_symlink("/usr/bin", root / ".torvy" / "tools");
  EXPECT_EQ(RepositoryToolsDir(root), std::nullopt);
  // Removes the link itself, not /usr/bin behind it.
  fs::remove(root / ".torvy" / "tools");
  // The working area's own link.
  auto paths = context::TryPreparePaths(root, dir.path() / "cache");
  // The result is the link's path inside the repository, not the cache directory that it leads to.
  EXPECT_EQ(RepositoryToolsDir(root), root / ".torvy" / "tools");
}

}  // namespace
}  // namespace torvy::cli::shell_hooks
