/*
 * Checks the lookup of the runfiles directory twice: as a function of given arguments and
 * environment, and as the state the process already has when a test runs. The first test goes
 * through Find(), which builds argument and environment blocks by hand, so no case alters the real
 * environment. The second reads the accessors and the exported variable directly and sets nothing
 * up, because the value must exist before main().
 */
#include "torvy/cli/sentry/runfiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::sentry {
namespace {

// The strings are taken by value because the lookup wants mutable char pointers; those pointers
// stay valid until the call returns. Both arrays end in a null pointer, which args.size() leaves
// out of the count, as argc does.
std::optional<std::string> Find(std::vector<std::string> args,
                                std::vector<std::string> env) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return internal::FindRunfilesDir(static_cast<int>(args.size()), argv.data(),
                                   envp.data());
}

TEST(RunfilesTest, TheVariableWinsAsGivenElseTheExecutablesPlace) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("runfiles");
  // The expected paths are compared as text, so links in the temporary directory's own path are
  // resolved first.
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "bin");
  std::filesystem::create_directories(real / "links");
  std::filesystem::create_directory_symlink(real / "bin", real / "alias");
  const std::string cwd = std::filesystem::current_path().string();
  struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {"variable, unchanged",
       {"/x/torvy"},
       {"RUNFILES_DIRX=no", "RUNFILES_DIR=rel/../r", "RUNFILES_DIR=second"},
       "rel/../r"},
      {"empty variable", {"/x/torvy"}, {"RUNFILES_DIR="}, ""},
      {"absolute",
       {(real / "bin" / "torvy").string()},
       {"HOME=/h"},
       (real / "bin" / "torvy.runfiles").string()},
      {"link directory resolved, name kept",
       {(real / "alias" / "tv").string()},
       {},
       (real / "bin" / "tv.runfiles").string()},
      {"bare name", {"torvy"}, {}, cwd + "/torvy.runfiles"},
      {"missing directory kept",
       {"/no/such/dir/torvy"},
       {},
       "/no/such/dir/torvy.runfiles"},
      {"no arguments", {}, {"PATH=/bin"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(c.args, c.env), c.expected);
  }
}

TEST(RunfilesTest, SetBeforeMainAndExportedToChildren) {
  ASSERT_FALSE(RunfilesDir().empty());
  EXPECT_EQ(TorvyRunfilesDir(), RunfilesDir() + "/torvy");
  const char* exported = std::getenv("RUNFILES_DIR");
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(RunfilesDir(), exported);
}

}  // namespace
}  // namespace torvy::cli::sentry
