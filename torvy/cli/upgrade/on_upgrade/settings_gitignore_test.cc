/*
 * Runs UpdateSettingsGitignore on files in temporary directories and compares both its return
 * value and the exact bytes left behind. The table covers missing, complete and partial files, and
 * two further tests cover paths that make it throw.
 */
#include "torvy/cli/upgrade/on_upgrade/settings_gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns as they are, so the comparison sees each byte.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UpdateSettingsGitignoreTest, AddsMissingLinesAndKeepsTheUsers) {
  const std::string all(kSettingsGitignore);
  struct Case {
    const char* name;
    // No value means that no file is created, while an empty string creates an empty one.
    std::optional<std::string> before;
    std::string after;
    bool written;
  };
  const Case cases[] = {
      {"no file", std::nullopt, all, true},
      {"empty file", "", all, true},
      {"user lines before and after the program's",
       "# mine\nsecrets.env\n" + all + "local/\n",
       "# mine\nsecrets.env\n" + all + "local/\n", false},
      {"some lines missing, the user's kept in place",
       "build/\n*out\nplugins\n# keep me\n",
       "build/\n*out\nplugins\n# keep me\n"
       "*logs\n*actions\n*notifications\n*tools\nuser_torvy.yaml\nuser.yaml\n"
       "tmp\n",
       true},
      {"no line feed at the end", "mine", "mine\n" + all, true},
      {"carriage returns still match", "*out\r\n*logs\r\n",
       "*out\r\n*logs\r\n*actions\n*notifications\n*tools\nplugins\n"
       "user_torvy.yaml\nuser.yaml\ntmp\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::AutoDeleteDir dir = base::AutoDeleteDir::Create("gitignore");
    const fs::path file = dir.path() / ".gitignore";
    if (c.before) std::ofstream(file, std::ios::binary) << *c.before;
    EXPECT_EQ(UpdateSettingsGitignore(file), c.written);
    // Compared even when nothing was to be written, which shows that a complete file keeps its
    // text.
    EXPECT_EQ(Read(file), c.after);
  }
}

TEST(UpdateSettingsGitignoreTest, AFileThatCannotBeReadThrows) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("gitignore");
  // A directory takes the file's place: the path exists, so it is not treated as missing, but it
  // has no text to read.
  fs::create_directory(dir.path() / ".gitignore");
  EXPECT_ANY_THROW(UpdateSettingsGitignore(dir.path() / ".gitignore"));
}

TEST(UpdateSettingsGitignoreTest, AMissingDirectoryThrows) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("gitignore");
  // The parent directory does not exist, and the call must fail instead of creating it.
  EXPECT_ANY_THROW(UpdateSettingsGitignore(dir.path() / "absent/.gitignore"));
}

}  // namespace
}  // namespace torvy::cli
