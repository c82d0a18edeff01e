/*
 * Checks the ignore rules against git itself: the main test writes rule files and paths, runs `git
 * check-ignore` on them and expects IsIgnoredFromFiles() to agree on each path. WriteFixture()
 * supplies the rules, FixturePaths() the paths, and AskGit() turns git's output into a map keyed
 * by path. The other tests pin down the reader's trimming, the ".git" rule, the parent check and
 * the reloading of changed files without asking git, using sets built from text or files in a
 * temporary directory.
 */
#include "torvy/cli/source_control/git_ignore.h"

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

// Paths of the fixture, and whether each one is a directory.
struct FixturePath {
  std::string path;
  // Decides whether the path is created as a directory or a file, and is passed on as the
  // `is_directory` argument. Both sides must agree, since "build/" matches only directories.
  bool is_directory = false;
};

// Rules covering negations, directory rules, rules in subdirectories,
// anchored and unanchored patterns and "**".
void WriteFixture(const TempRepo& repo) {
  // The order of lines matters. "order.tmp" is ignored because "*.tmp" follows its negation, while
  // "keep.log" is re-included after "*.log". "secret/keep.txt" stays ignored despite its own "!"
  // line, since its parent directory is excluded.
  repo.Write(".gitignore",
             "*.log\n"
             "!keep.log\n"
             "!order.tmp\n"
             "*.tmp\n"
             "build/\n"
             "/root_only.txt\n"
             "doc/*.txt\n"
             "**/deep/x.txt\n"
             "a/**/b.txt\n"
             "out/**\n"
             " spaced.txt\n"
             "trail.txt   \n"
             "esc.txt\\ \n"
             "\\#hash.txt\n"
             "# a comment\n"
             "\n"
             "/\n"
             "after_slash.txt\n"
             "secret/\n"
             "!secret/keep.txt\n"
             "crlf.txt\r\n"
             "a3/***/b3.txt\n"
             "***/tri3.txt\n"
             "end3/***\n"
             "s***t.txt\n"
             "bad\\\n");
  // These rules have depth 1 and beat the root's: "!a.log" re-includes "src/a.log", which "*.log"
  // in the root file would ignore.
  repo.Write("src/.gitignore",
             "*.gen\n"
             "!keep.gen\n"
             "nested/*.o\n"
             "/local.txt\n"
             "!a.log\n");
  // "pkg/b.keep" is re-included, but "pkg/dir/c.keep" is not, because "*" already excludes the
  // directory "pkg/dir". "pkg" itself is untouched, as a set applies only below its directory.
  repo.Write("pkg/.gitignore", "*\n!*.keep\n");
  // "!override.log" has no effect: this set has the same depth as the root's ".gitignore" but
  // comes later in the list, so "*.log" still decides.
  repo.Write(".git/info/exclude", "excluded_by_info.txt\n!override.log\n");
  // Bracket expressions as git reads them, including the malformed ones git
  // never matches ("[", "lit[x", an unknown class, an empty range).
  repo.Write("br/.gitignore", R"([abc].x
[a-c]r.x
[!a]n.x
[^a]h.x
[]]b.x
[!]]c.x
[\]]e.x
[\\]s.x
[a\-c]d.x
[[:digit:]]g.x
[[:upper:][:digit:]]u.x
[[:digit:]-z]t.x
[[:bogus:]]k.x
[[:digit]f.x
[[:-a]o.x
[--0]m.x
[c-a]v.x
[a-c-e]w.x
\[lit].x
lit[x
[
[!]
a[/]b
d[!x]z
/[xy]top.x
*[0-9].y
[st]*/**/[0-9].z
?.u8
[!z][!z].u9
[ab]dir/
)"
                              "[\xC3\xA9][\xC3\xA9].v8\n"
                              "[\xC3\xA9].w8\n");
}

const std::vector<FixturePath>& FixturePaths() {
  static const std::vector<FixturePath> paths = {
      {"a.log"},
      {"keep.log"},
      {"x/keep.log"},
      {"order.tmp"},
      {"build", true},
      {"build/out.o"},
      {"x/build", true},
      {"x/build/y.o"},
      {"y/build"},
      {"root_only.txt"},
      {"x/root_only.txt"},
      {"doc/a.txt"},
      {"doc/sub/a.txt"},
      {"q/deep/x.txt"},
      {"deep/x.txt"},
      {"a/b.txt"},
      {"a/m/n/b.txt"},
      {"out/z/w.txt"},
      {"out", true},
      {" spaced.txt"},
      {"spaced.txt"},
      {"trail.txt"},
      {"esc.txt "},
      {"esc.txt"},
      {"#hash.txt"},
      {"after_slash.txt"},
      {"secret", true},
      {"secret/keep.txt"},
      {"crlf.txt"},
      {"bad"},
      {"src/a.gen"},
      {"src/keep.gen"},
      {"src/nested/q.o"},
      {"src/x/nested/q.o"},
      {"src/local.txt"},
      {"local.txt"},
      {"src/deeper/local.txt"},
      {"src/a.log"},
      {"pkg", true},
      {"pkg/a.txt"},
      {"pkg/b.keep"},
      {"pkg/dir", true},
      {"pkg/dir/c.keep"},
      {"excluded_by_info.txt"},
      {"override.log"},
      {"plain.txt"},
      // Three stars between slashes are "**"; elsewhere, one "*".
      {"a3/b3.txt"},
      {"a3/x/y/b3.txt"},
      {"b3.txt"},
      {"tri3.txt"},
      {"q/r/tri3.txt"},
      {"end3/f"},
      {"end3/g/h"},
      {"end3", true},
      {"st.txt"},
      {"sxyt.txt"},
      {"s/t.txt"},
      {"br/a.x"},
      {"br/d.x"},
      {"br/[abc].x"},
      {"br/br.x"},
      {"br/dr.x"},
      {"br/an.x"},
      {"br/bn.x"},
      {"br/ah.x"},
      {"br/^h.x"},
      {"br/bh.x"},
      {"br/]b.x"},
      {"br/ab.x"},
      {"br/]c.x"},
      {"br/ac.x"},
      {"br/]e.x"},
      {"br/\\e.x"},
      {"br/\\s.x"},
      {"br/-d.x"},
      {"br/bd.x"},
      {"br/ad.x"},
      {"br/1g.x"},
      {"br/ag.x"},
      {"br/Au.x"},
      {"br/7u.x"},
      {"br/au.x"},
      {"br/5t.x"},
      {"br/-t.x"},
      {"br/zt.x"},
      {"br/at.x"},
      {"br/1k.x"},
      {"br/[[:bogus:]]k.x"},
      {"br/[f.x"},
      {"br/df.x"},
      {"br/:f.x"},
      {"br/1f.x"},
      {"br/[o.x"},
      {"br/:o.x"},
      {"br/;o.x"},
      {"br/ao.x"},
      {"br/-o.x"},
      {"br/bo.x"},
      {"br/-m.x"},
      {"br/.m.x"},
      {"br/0m.x"},
      {"br/av.x"},
      {"br/cv.x"},
      {"br/-w.x"},
      {"br/dw.x"},
      {"br/ew.x"},
      {"br/bw.x"},
      {"br/[lit].x"},
      {"br/lit.x"},
      {"br/lit[x"},
      {"br/["},
      {"br/[!]"},
      {"br/a[/]b"},
      {"br/d/z"},
      {"br/dyz"},
      {"br/dxz"},
      {"br/xtop.x"},
      {"br/s/xtop.x"},
      {"br/f1.y"},
      {"br/f.y"},
      {"br/x/f2.y"},
      {"br/s1/a/b/5.z"},
      {"br/t/5.z"},
      {"br/u/5.z"},
      {"br/\xC3\xA9.u8"},
      {"br/\xC3\xA9.u9"},
      {"br/a.u8"},
      {"br/\xC3\xA9.v8"},
      {"br/\xC3\xA9.w8"},
      {"br/adir", true},
      {"br/adir/f"},
      {"br/cdir", true},
  };
  return paths;
}

// git prints a name with a backslash, quote or byte above 0x7F in double
// quotes, with C escapes (octal for bytes).
std::string UnquoteGitName(const std::string& line) {
  // A name printed without quotes has no escapes and is returned as it is.
  if (line.size() < 2 || line.front() != '"') {
    return line;
  }
  std::string name;
  // The bounds leave out the opening and the closing quote.
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] != '\\') {
      name += line[i];
    } else if (line[i + 1] >= '0' && line[i + 1] <= '7') {
      // Three octal digits stand for one byte: "\303" gives 0xC3. A two-byte UTF-8 character
      // therefore takes two passes through this branch.
      name += static_cast<char>(std::stoi(line.substr(i + 1, 3), nullptr, 8));
      // Stops on the last digit; the loop's own increment moves past it.
      i += 3;
    } else {
      // Takes the character after the backslash literally, which turns an escaped backslash or
      // quote back into one character.
      name += line[++i];
    }
  }
  return name;
}

// What `git check-ignore` says about every fixture path.
std::map<std::string, bool> AskGit(const TempRepo& repo) {
  std::vector<std::string> args = {"check-ignore", "--"};
  for (const FixturePath& p : FixturePaths()) {
    args.push_back(p.path);
  }
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::RunResult result = testing::Run(argv, repo.path());
  // git exits with 0 when at least one path is ignored and with 1 when none is; higher codes are
  // errors.
  EXPECT_LE(result.exit_code, 1) << result.err;
  std::map<std::string, bool> ignored;
  // git prints only the ignored paths, so each path starts as false and the output switches some
  // to true.
  for (const FixturePath& p : FixturePaths()) {
    ignored[p.path] = false;
  }
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    ignored[UnquoteGitName(line)] = true;
  }
  return ignored;
}

TEST(GitIgnoreTest, AnswersAsGitCheckIgnore) {
  TempRepo repo;
  WriteFixture(repo);
  // The paths must exist before git is asked, since git looks at the disk to tell a directory from
  // a file.
  for (const FixturePath& p : FixturePaths()) {
    if (p.is_directory) {
      std::filesystem::create_directories(repo.path() / p.path);
    } else {
      repo.Write(p.path, "x");
    }
  }
  const std::map<std::string, bool> expected = AskGit(repo);
  // A name that UnquoteGitName() restored wrongly would add a key of its own, and the sizes would
  // differ.
  ASSERT_EQ(expected.size(), FixturePaths().size());
  // The fixture must exercise both answers.
  ASSERT_TRUE(expected.at("a.log"));
  ASSERT_FALSE(expected.at("keep.log"));

  // One cache serves all the paths, so a rule file loaded for one path is also used for its
  // neighbours.
  IgnoreSetCache cache(base::AbsolutePath(repo.path()));
  for (const FixturePath& p : FixturePaths()) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(
        IsIgnoredFromFiles(cache, base::RelativePath(p.path), p.is_directory),
        expected.at(p.path));
  }
}

TEST(GitIgnoreTest, ReaderKeepsInnerAndLeadingSpacesAndEscapedTrailingOne) {
  // The text starts with a byte order mark, which must not become part of "first". The tab stays
  // because only spaces are trimmed, "  #not comment" is a pattern because '#' is not its first
  // character, and "last" is yielded without a newline.
  GitIgnoreFileReader reader(
      "\xEF\xBB\xBF"
      "first\n"
      "# comment\n"
      "\n\n"
      "  two words  \n"
      "tab\t\n"
      "kept\\ \n"
      "  #not comment\n"
      "last");
  std::vector<std::string> patterns;
  while (auto pattern = reader.Next()) {
    patterns.push_back(*pattern);
  }
  EXPECT_THAT(patterns,
              ::testing::ElementsAre("first", "  two words", "tab\t", "kept\\ ",
                                     "  #not comment", "last"));
}

TEST(GitIgnoreTest, GitDirectoryIsAlwaysIgnored) {
  // "!*" would re-include everything if the rules were asked, so a true answer shows that the
  // component check comes first.
  const IgnoreSets sets = {
      std::make_shared<GitIgnoreSet>(base::RelativePath("."), "!*\n")};
  for (const char* path : {".git", "sub/.git", ".git/config", "a/.git/HEAD"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(IsIgnoredByRules(sets, base::RelativePath(path), false, true));
  }
  // Only a whole component counts, not a name that merely begins with ".git".
  EXPECT_FALSE(
      IsIgnoredByRules(sets, base::RelativePath(".gitignore"), false, true));
  // The root is never ignored, whatever the rules say.
  EXPECT_FALSE(IsIgnoredByRules(sets, base::RelativePath("."), true, true));
}

TEST(GitIgnoreTest, ParentCheckIsOptional) {
  const IgnoreSets sets = {
      std::make_shared<GitIgnoreSet>(base::RelativePath("."), "build/\n")};
  const base::RelativePath file("build/out.o");
  // The parent "build" is judged as a directory, matches "build/" and takes the file with it.
  EXPECT_TRUE(IsIgnoredByRules(sets, file, false, /*check_parents=*/true));
  // Without the parent check only "build/out.o" itself is matched, and the pattern "build" does
  // not match that path.
  EXPECT_FALSE(IsIgnoredByRules(sets, file, false, /*check_parents=*/false));
  // A file named like the directory rule is not a directory.
  EXPECT_FALSE(
      IsIgnoredByRules(sets, base::RelativePath("x/build"), false, true));
}

TEST(GitIgnoreTest, ChangedFileIsReadAgain) {
  TempRepo repo(/*init=*/false);
  repo.Write(".gitignore", "*.a\n");
  IgnoreSetCache cache(base::AbsolutePath(repo.path()));
  auto first = LoadDirIgnoreSet(cache, base::AbsolutePath(repo.path()));
  ASSERT_NE(first, nullptr);
  // The same pointer shows that the unchanged file was answered from the cache and not compiled
  // again.
  EXPECT_EQ(LoadDirIgnoreSet(cache, base::AbsolutePath(repo.path())), first);
  EXPECT_TRUE(IsIgnoredFromFiles(cache, base::RelativePath("x.a"), false));

  // The new text is as long as the old one, 4 bytes, so the file size cannot reveal the change.
  repo.Write(".gitignore", "*.b\n");
  const auto path = repo.path() / ".gitignore";
  // Moves the time well past the first write; two writes in quick succession could otherwise carry
  // the same timestamp.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_FALSE(IsIgnoredFromFiles(cache, base::RelativePath("x.a"), false));
  EXPECT_TRUE(IsIgnoredFromFiles(cache, base::RelativePath("x.b"), false));
  // A caller still holding the old rules keeps them.
  EXPECT_TRUE(first->Match("x.a", false).has_value());
}

TEST(GitIgnoreTest, MissingFilesContributeNothing) {
  TempRepo repo(/*init=*/false);
  IgnoreSetCache cache(base::AbsolutePath(repo.path()));
  // Neither "a" nor any rule file exists here. Each lookup gives null, and nulls are left out of
  // the list.
  EXPECT_TRUE(LoadIgnoreSets(cache, base::RelativePath("a/b.txt")).empty());
  // With no sets there is no deciding rule, and a path without one is not ignored.
  EXPECT_FALSE(IsIgnoredFromFiles(cache, base::RelativePath("a/b.txt"), false));
}

}  // namespace
}  // namespace torvy::cli::source_control
