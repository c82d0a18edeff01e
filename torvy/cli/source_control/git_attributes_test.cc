/*
 * Holds attribute look-up to git's own behaviour. The main test writes a fixture repository, asks
 * the real `git check-attr` about a list of paths and compares each answer with
 * GetFilterAttribute, so the expected values live in git and not in a table here. A new rule in
 * the fixture is tested only once a path that reaches it is in the path list. The other tests go
 * to the line reader, the collector of filter values and the cache directly, with small inputs and
 * literal expectations.
 */
#include "torvy/cli/source_control/git_attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

using testing::TempRepo;

// Lays down attribute files that compete with each other: the root, two subdirectories and
// .git/info. Line order is part of the fixture, since the last matching line of a file wins:
// special.bin matches both of the first two patterns and gets "none", while a.bin matches just the
// first and gets "lfs".
void WriteAttributeFixture(const TempRepo& repo) {
  // Within one line the later assignment wins, so multi.m gets "b", and "*.mix" and "*.mix2"
  // differ only in whether the macro or the direct value comes last. A pattern that matches a
  // directory does not reach the files below it: "dirpat" applies to the path dirpat but not to
  // dirpat/f.c.
  repo.Write(".gitattributes",
             "*.bin filter=lfs\n"
             "special.bin filter=none\n"
             "*.dat filter=lfs\n"
             "!neg.dat filter=x\n"
             "unspec.dat !filter\n"
             "*.txt -filter\n"
             "dirpat filter=lfs\n"
             "dironly/ filter=lfs\n"
             "/\n"
             "after.bin2 filter=after\n"
             "docs/*.md filter=docs\n"
             "**/deep.md filter=deep\n"
             "   # indented comment\n"
             "\"quoted name.q\" filter=quoted\n"
             "bad.q =oops\n"
             "bad2.q filter=ok -bad$name\n"
             "multi.m filter=a filter=b\n"
             "set.m filter\n"
             "nothing.m\n"
             "unset.bin -filter\n"
             "lfs-custom.c filter=lfs-custom\n"
             "\tindented.c filter=tab\r\n"
             // Macros: set, nested, mixed with a direct value, unset,
             // redefined, cyclic, and defined more strongly elsewhere.
             "[attr]mylfs filter=lfs\n"
             "[attr]nested mylfs\n"
             "*.mac mylfs\n"
             "*.nest nested\n"
             "*.mix mylfs filter=own\n"
             "*.mix2 filter=own mylfs\n"
             "over.mac filter=over\n"
             "*.unmac -mylfs\n"
             "*.redef myredef\n"
             "[attr]myredef filter=first\n"
             "[attr]myredef filter=second\n"
             "[attr]cyc1 cyc2\n"
             "[attr]cyc2 cyc1 filter=cyc\n"
             "*.cyc cyc1\n"
             "[attr]infomac filter=from-root\n"
             "*.im infomac\n"
             "[attr] filter=empty-name\n"
             // Three stars between slashes are "**".
             "a3/***/b3.tri filter=tri\n"
             "***/c3.tri filter=lead\n");
  // A deeper file outranks the root, so sub/a.bin gets "sub". Git accepts macro definitions from a
  // top-level file but not from a subdirectory's, so the definition of submac here gives
  // sub/x.submac no filter.
  repo.Write("sub/.gitattributes",
             "*.bin filter=sub\n"
             "[attr]submac filter=sub-macro\n"
             "*.submac submac\n");
  // Character classes and their edges: a "]" placed first is a literal member, a reversed range
  // such as "[c-a]" matches nothing, and some brackets are never closed. The leading slash anchors
  // the last pattern to br/, so it covers br/x/f.br but not br/s/x/f.br.
  repo.Write("br/.gitattributes",
             "[abc].br filter=class\n"
             "[!a]n.br filter=negated\n"
             "[]]q.br filter=bracket\n"
             "[[:digit:]]d.br filter=digit\n"
             "[[:nope:]]d.br filter=bogus\n"
             "[c-a]r.br filter=empty\n"
             "lit[x.br filter=open\n"
             "[ filter=open\n"
             "/[xy]/*.br filter=anchored\n");
  // The info file outranks every .gitattributes file. Its infomac therefore replaces the root's,
  // and x.im, matched by a root pattern, gets "from-info".
  repo.Write(".git/info/attributes",
             "info.bin filter=info\n[attr]infomac filter=from-info\n");
}

// The paths need not exist on disk, because git matches names alone. Many come in pairs of a hit
// and a near miss, such as docs/r.md and docs/sub/r.md, where "*" must not cross a slash. Keep the
// entries unique: the answers are held in a map and counted against this list.
const std::vector<std::string>& AttributeFixturePaths() {
  static const std::vector<std::string> paths = {
      "a.bin",
      "special.bin",
      "sub/a.bin",
      "sub/info.bin",
      "info.bin",
      "x.dat",
      "unspec.dat",
      "neg.dat",
      "t.txt",
      "dirpat/f.c",
      "dirpat",
      "dironly/f.c",
      "after.bin2",
      "docs/r.md",
      "docs/sub/r.md",
      "q/deep.md",
      "quoted name.q",
      "bad.q",
      "bad2.q",
      "multi.m",
      "set.m",
      "nothing.m",
      "unset.bin",
      "lfs-custom.c",
      "indented.c",
      "none.c",
      "sub/deeper/x.bin",
      "br/a.br",
      "br/d.br",
      "br/s/b.br",
      "br/bn.br",
      "br/an.br",
      "br/]q.br",
      "br/aq.br",
      "br/7d.br",
      "br/xd.br",
      "br/br.br",
      "br/lit[x.br",
      "br/[",
      "br/x/f.br",
      "br/s/x/f.br",
      "x.mac",
      "x.nest",
      "x.mix",
      "x.mix2",
      "over.mac",
      "x.unmac",
      "x.redef",
      "x.cyc",
      "x.im",
      "sub/x.submac",
      "sub/x.mac",
      "a",
      "a3/b3.tri",
      "a3/q/r/b3.tri",
      "c3.tri",
      "q/c3.tri",
  };
  return paths;
}

// `git check-attr filter` for every fixture path, as text: "set", "unset",
// "unspecified" or the value.
std::map<std::string, std::string> AskGitAttributes(const TempRepo& repo) {
  // The "--" marks where attribute names end and paths begin.
  std::vector<std::string> args = {"check-attr", "filter", "--"};
  args.insert(args.end(), AttributeFixturePaths().begin(),
              AttributeFixturePaths().end());
  const std::string out = repo.Git(args);
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Searched from the right, as the path comes first on the line. For "a.bin: filter: lfs" the
    // separator is at 5 and is 10 characters long, so the value starts at 15.
    const size_t separator = line.rfind(": filter: ");
    std::string path = line.substr(0, separator);
    // Only the outer quotes are removed; escapes inside a name are not undone, so fixture paths
    // must not need them.
    if (path.size() >= 2 && path.front() == '"') {
      path = path.substr(1, path.size() - 2);  // git quotes names with spaces
    }
    values[path] = line.substr(separator + 10);
  }
  return values;
}

// Puts a parsed value into the words git prints, so that both sides compare as plain strings.
std::string AsGitText(const AttributeValue& value) {
  if (!value) {
    return "unspecified";
  }
  if (const bool* set = std::get_if<bool>(&*value)) {
    return *set ? "set" : "unset";
  }
  return std::get<std::string>(*value);
}

TEST(GitAttributesTest, AnswersAsGitCheckAttr) {
  TempRepo repo;
  WriteAttributeFixture(repo);
  const std::map<std::string, std::string> expected = AskGitAttributes(repo);
  // A repeated path or two lines parsed to the same key would shrink the map, and this stops the
  // test before `at` is used on it.
  ASSERT_EQ(expected.size(), AttributeFixturePaths().size());
  // Proves that git read the fixture; otherwise both sides could agree on "unspecified"
  // throughout.
  ASSERT_EQ(expected.at("a.bin"), "lfs");

  // One cache serves the whole loop, so what it keeps for one path must not alter the answer for
  // the next.
  AttributesSetCache cache(base::AbsolutePath(repo.path()));
  for (const std::string& path : AttributeFixturePaths()) {
    SCOPED_TRACE(path);
    const base::RelativePath relative(path);
    EXPECT_EQ(AsGitText(GetFilterAttribute(LoadGitAttributes(cache, relative),
                                           relative)),
              expected.at(path));
  }
}

TEST(GitAttributesTest, ReaderParsesAttributeKinds) {
  // Of these seven lines three are returned: "a", the valid macro and "d". A pattern without
  // attributes, a comment and lines whose only names are invalid are passed over.
  GitAttributesFileReader reader(
      "a set -unset !unspecified value=x=y empty=\n"
      "b\n"
      "  # comment\n"
      "[attr]macro filter=lfs\n"
      "[attr]bad@macro filter=lfs\n"
      "c bad@name\n"
      "d  filter=lfs   \n");
  auto first = reader.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pattern, "a");
  // The value is split at the first "=", so "value=x=y" gives "x=y". "empty=" gives an empty
  // string, which is a value and differs from set and from unspecified.
  EXPECT_THAT(first->attributes,
              ::testing::ElementsAre(GitAttribute{"set", true},
                                     GitAttribute{"unset", false},
                                     GitAttribute{"unspecified", std::nullopt},
                                     GitAttribute{"value", std::string("x=y")},
                                     GitAttribute{"empty", std::string()}));
  auto macro = reader.Next();
  ASSERT_TRUE(macro.has_value());
  EXPECT_TRUE(macro->macro);
  EXPECT_EQ(macro->pattern, "macro");
  EXPECT_THAT(macro->attributes, ::testing::ElementsAre(GitAttribute{
                                     "filter", std::string("lfs")}));
  auto second = reader.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->macro);
  EXPECT_EQ(second->pattern, "d");
  EXPECT_THAT(second->attributes, ::testing::ElementsAre(GitAttribute{
                                      "filter", std::string("lfs")}));
  EXPECT_FALSE(reader.Next().has_value());
}

TEST(GitAttributesTest, CollectsEverySpecifiedFilterValue) {
  // Four lines give three values in file order: "!filter" states no value and is left out, while
  // "-filter" counts as unset. The "diff" attribute is ignored.
  const AttributesSets sets = {std::make_shared<GitAttributesSet>(
      base::RelativePath("."),
      "*.a filter=lfs\n*.b !filter\n*.c -filter diff\n*.d filter\n")};
  std::vector<std::string> texts;
  for (const AttributeValue* value : GetGitAttributes(sets)) {
    texts.push_back(AsGitText(*value));
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("lfs", "unset", "set"));
}

TEST(GitAttributesTest, ChangedFileIsReadAgain) {
  TempRepo repo(/*init=*/false);
  repo.Write(".gitattributes", "*.a filter=lfs\n");
  AttributesSetCache cache(base::AbsolutePath(repo.path()));
  const base::RelativePath path("x.a");
  EXPECT_EQ(AsGitText(GetFilterAttribute(LoadGitAttributes(cache, path), path)),
            "lfs");
  auto first = LoadGitAttributes(cache, path);
  // The sets are held by shared pointers, which compare by address, so equality means that the
  // second load returned the same parsed objects.
  EXPECT_EQ(LoadGitAttributes(cache, path), first);

  repo.Write(".gitattributes", "*.a filter=other\n");
  const auto file = repo.path() / ".gitattributes";
  // The second write can fall within the same timestamp tick as the first. Moving the time five
  // seconds ahead makes the change visible on coarse clocks too.
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(AsGitText(GetFilterAttribute(LoadGitAttributes(cache, path), path)),
            "other");
}

TEST(GitAttributesTest, NoFilesNoValue) {
  TempRepo repo(/*init=*/false);
  AttributesSetCache cache(base::AbsolutePath(repo.path()));
  EXPECT_TRUE(LoadInfoAttributes(cache).empty());
  const base::RelativePath path("a/b.bin");
  EXPECT_FALSE(GetFilterAttribute(LoadGitAttributes(cache, path), path));
  // "." is the root directory itself, a path with no file name to match.
  EXPECT_FALSE(GetFilterAttribute(LoadGitAttributes(cache, path),
                                  base::RelativePath(".")));
}

}  // namespace
}  // namespace torvy::cli::source_control
