/*
 * Writes small trees of attribute files into temporary directories and checks the answer of
 * DetectLfs for each. A table covers which rule texts count and in which places they are found;
 * two separate tests cover an attribute path that cannot be read and a directory link. The log
 * lines are not checked.
 */
#include "torvy/cli/upgrade/offer/lfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

struct LfsCase {
  const char* name;
  // Files relative to the root, with their text.
  std::map<std::string, std::string> files;
  bool lfs;
};

TEST(DetectLfsTest, FindsOnlyAFilterAssignedExactlyLfs) {
  const LfsCase cases[] = {
      {"no attribute files", {{"README.md", "hi\n"}}, false},
      {"root rule", {{".gitattributes", "*.bin filter=lfs diff=lfs\n"}}, true},
      {"info attributes",
       {{".git/info/attributes", "*.psd filter=lfs\n"}},
       true},
      // Found by the whole-tree walk: directly below the root and deeper.
      {"one level down",
       {{"assets/.gitattributes", "*.png filter=lfs\n"}},
       true},
      {"two levels down", {{"a/b/.gitattributes", "*.png filter=lfs\n"}}, true},
      {"in a macro", {{".gitattributes", "[attr]big filter=lfs\n"}}, true},
      {"value containing lfs",
       {{".gitattributes", "*.x filter=lfs-x\n"}},
       false},
      {"set, unset and unspecified filter",
       {{".gitattributes", "*.a filter\n*.b -filter\n*.c !filter\n"}},
       false},
      {"another attribute", {{".gitattributes", "*.bin diff=lfs\n"}}, false},
      // The working area is not part of the repository's attributes.
      {"inside .torvy",
       {{".torvy/.gitattributes", "*.bin filter=lfs\n"}},
       false},
      {"inside .torvy, deeper",
       {{".torvy/x/.gitattributes", "* filter=lfs\n"}},
       false},
  };
  for (const LfsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the rules of one case out of the next.
    base::AutoDeleteDir dir = base::AutoDeleteDir::Create("lfs");
    fs::create_directories(dir.path() / ".git");
    for (const auto& [name, text] : c.files) {
      const fs::path file = dir.path() / name;
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the text is written out
      // before DetectLfs reads it.
      std::ofstream(file) << text;
    }
    EXPECT_EQ(DetectLfs(base::AbsolutePath(dir.path())), c.lfs);
  }
}

TEST(DetectLfsTest, AnUnreadableFileDoesNotHideAnother) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("lfs");
  // A directory where the file should be cannot be read as one.
  fs::create_directories(dir.path() / "a/.gitattributes");
  // The rule in b is the only one that can make the answer true. Directory order is unspecified,
  // so b may be visited before or after a, and the answer must be the same.
  fs::create_directories(dir.path() / "b");
  std::ofstream(dir.path() / "b/.gitattributes") << "*.bin filter=lfs\n";
  EXPECT_TRUE(DetectLfs(base::AbsolutePath(dir.path())));
}

// The link's target holds a rule that would count, so following the link would turn the answer to
// true.
TEST(DetectLfsTest, LinksAreNotFollowed) {
  base::AutoDeleteDir outside = base::AutoDeleteDir::Create("lfs-out");
  std::ofstream(outside.path() / ".gitattributes") << "* filter=lfs\n";
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("lfs");
  fs::create_directory_symlink(outside.path(), dir.path() / "linked");
  EXPECT_FALSE(DetectLfs(base::AbsolutePath(dir.path())));
}

}  // namespace
}  // namespace torvy::cli
