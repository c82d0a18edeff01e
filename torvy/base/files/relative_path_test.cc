/*
 * Tests two path types that normalise their text on construction and throw when it breaks their
 * rule: RelativePath refuses absolute paths and, unless told otherwise, a remaining "..", while
 * AbsolutePath refuses relative ones. Tables pin exact results and error messages, and two sweeps
 * compare the constructors with std::filesystem's lexical normal form over generated short
 * strings. TextOrError() folds a result or a thrown error into one string, so that both outcomes
 * fit the same comparison. Only the symlink test creates anything on disk; the rest works on path
 * text alone.
 */
#include "torvy/base/files/relative_path.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/path_utils.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;

// Runs `make` and returns its result's text, or the error's message.
template <typename Make>
std::string TextOrError(Make make) {
  // `make` has to run inside the try block, which is why callers pass a lambda and not a finished
  // path. Exceptions other than std::runtime_error escape and fail the test.
  try {
    return make().string();
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

// `start` followed by every spelling of up to six characters of "a", "."
// and "/".
std::vector<std::string> Spellings(const std::string& start) {
  std::vector<std::string> spellings = {start};
  for (size_t begin = 0, length = 0; length < 6; ++length) {
    // `end` is fixed before the loop appends, so a round extends just the strings of the previous
    // length. Six rounds give 1 + 3 + 9 + 27 + 81 + 243 + 729 = 1093 strings, `start` included.
    const size_t end = spellings.size();
    // Walks by index because push_back() may reallocate the vector and would invalidate iterators.
    for (size_t i = begin; i < end; ++i) {
      for (const char c : {'a', '.', '/'})
        spellings.push_back(spellings[i] + c);
    }
    begin = end;
  }
  return spellings;
}

// With `allow_dot_dot` a leading ".." is kept, but an absolute path is still refused. The check
// looks at whole components, so "..a/b.." passes as an ordinary name.
TEST(RelativePathTest, Construction) {
  const struct {
    const char* in;
    bool allow_dot_dot;
    const char* want;
  } cases[] = {
      {"a/../b", false, "b"},  // normalised before the ".." check
      {"../a", false, "error: RelativePath can not contain ..: ../a"},
      {"../a", true, "../a"},
      {"a/../../b", false, "error: RelativePath can not contain ..: ../b"},
      {"", false, "."},
      {"./", false, "."},
      {"a/b/", false, "a/b"},
      {"a//./b", false, "a/b"},
      {"/a", false,
       "error: RelativePath can not be constructed with an absolute path: /a"},
      {"/a", true,
       "error: RelativePath can not be constructed with an absolute path: /a"},
      {"..a/b..", false, "..a/b.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.in, c.allow_dot_dot));
    EXPECT_EQ(TextOrError([&] {
                return RelativePath(fs::path(c.in), c.allow_dot_dot);
              }),
              c.want);
  }
  EXPECT_EQ(RelativePath().string(), ".");
}

// Every spelling of up to six characters of "a", "." and "/" gives what the
// standard library's normal form and the two rules make of it.
TEST(RelativePathTest, AgreesWithTheNormalFormOnEveryShortSpelling) {
  // Works the answer out independently of RelativePath: "a/./" becomes "a/", then "a"; "a/../.."
  // becomes ".." and so the error text.
  const auto expected = [](const std::string& text) -> std::string {
    fs::path normal = fs::path(text).lexically_normal();
    std::string out = normal.native();
    if (out.empty()) out = ".";
    // The size guard keeps "/" whole; stripped to nothing, it would no longer be seen as absolute
    // below.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    if (!out.empty() && out.front() == '/') {
      return "error: RelativePath can not be constructed with an absolute "
             "path: " +
             out;
    }
    // Compares component by component, since a search for ".." in the text would also reject names
    // such as "a..".
    for (const fs::path& part : fs::path(out)) {
      if (part == "..") return "error: RelativePath can not contain ..: " + out;
    }
    return out;
  };
  for (const std::string& text : Spellings("")) {
    SCOPED_TRACE(text);
    // The string and the fs::path constructor must agree on each spelling.
    EXPECT_EQ(TextOrError([&] { return RelativePath(text); }), expected(text));
    EXPECT_EQ(TextOrError([&] { return RelativePath(fs::path(text)); }),
              expected(text));
  }
}

TEST(RelativePathTest, AssignmentFromStringChecksToo) {
  RelativePath path;
  path = std::string("x/./y/");
  EXPECT_EQ(path.string(), "x/y");
  // A refused assignment throws and leaves the old value in place, which the next line checks.
  EXPECT_THROW(path = "../up", std::runtime_error);
  EXPECT_EQ(path.string(), "x/y");
}

// The rules apply to the joined path, not to the right operand alone: "a" / ".." is "." and
// passes, though ".." by itself would be refused. "a" / "../../x" normalises to "../x" and throws.
// An absolute right operand replaces the left one, as in std::filesystem, and is then refused.
TEST(RelativePathTest, Join) {
  const RelativePath a("a");
  EXPECT_EQ((a / "b/c").string(), "a/b/c");
  EXPECT_EQ((a / RelativePath("b")).string(), "a/b");
  EXPECT_EQ((a / std::string("b/")).string(), "a/b");
  EXPECT_EQ((a / fs::path("..")).string(), ".");
  EXPECT_EQ(TextOrError([&] { return a / "/etc"; }),
            "error: RelativePath can not be constructed with an absolute "
            "path: /etc");
  EXPECT_EQ(TextOrError([&] { return a / "../../x"; }),
            "error: RelativePath can not contain ..: ../x");
}

TEST(RelativePathTest, ParentPath) {
  EXPECT_EQ(RelativePath("a/b/c").ParentPath().string(), "a/b");
  EXPECT_EQ(RelativePath("a").ParentPath().string(), ".");
  // The parent of "." is "." again, so climbing stops there and never yields an empty path or
  // "..".
  EXPECT_EQ(RelativePath().ParentPath().string(), ".");
}

TEST(RelativePathTest, SpellingsOfOnePathAreOneKey) {
  // All three normalise to "a/b", so they must compare equal and hash alike for the set to keep
  // one entry.
  std::unordered_set<RelativePath> set = {
      RelativePath("a/b"), RelativePath("a/./b/"), RelativePath("a/c/../b")};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_NE(RelativePath("a/b"), RelativePath("a/c"));
  EXPECT_LT(RelativePath("a/b"), RelativePath("a/c"));
  EXPECT_EQ(fmt::format("{}", RelativePath("x/y/")), "x/y");
}

TEST(AbsolutePathTest, Construction) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a",
       "error: AbsolutePath can not be constructed with a relative path: a"},
      // The message shows the path as passed in, before normalisation.
      {"./a/",
       "error: AbsolutePath can not be constructed with a relative "
       "path: ./a/"},
      {"/a/b/../c/", "/a/c"},
      {"/", "/"},
      {"//x//y", "/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TextOrError([&] { return AbsolutePath(c.in); }), c.want);
  }
}

// Every spelling of "/" and up to six characters of "a", "." and "/" gives
// the standard library's normal form without a trailing "/".
TEST(AbsolutePathTest, AgreesWithTheNormalFormOnEveryShortSpelling) {
  for (const std::string& text : Spellings("/")) {
    SCOPED_TRACE(text);
    std::string want = fs::path(text).lexically_normal().native();
    // "/" alone keeps its slash; it is the one result that may end in one.
    if (want.size() > 1 && want.back() == '/') want.pop_back();
    EXPECT_EQ(AbsolutePath(text).string(), want);
    // Dropping the first "/" leaves a relative operand in many cases, but "//a" leaves "/a", which
    // is absolute and replaces "/r" on both sides of the comparison.
    const fs::path joined = fs::path("/r") / fs::path(text.substr(1));
    EXPECT_EQ((AbsolutePath("/r") / fs::path(text.substr(1))).string(),
              NormalizePath(joined).native());
  }
}

// Unlike RelativePath, a join here may leave the base: ".." climbs to "/" and an absolute operand
// takes over entirely. Code that needs the result to stay inside has to ask Contains().
TEST(AbsolutePathTest, Join) {
  const AbsolutePath repo("/repo");
  EXPECT_EQ((repo / "src/../lib/").string(), "/repo/lib");
  EXPECT_EQ((repo / RelativePath("a/b")).string(), "/repo/a/b");
  EXPECT_EQ((repo / std::string("x/./y")).string(), "/repo/x/y");
  EXPECT_EQ((repo / "..").string(), "/");
  EXPECT_EQ((repo / fs::path("/etc")).string(), "/etc");
  std::unordered_set<AbsolutePath> set = {repo / "a", AbsolutePath("/repo/a/")};
  EXPECT_EQ(set.size(), 1u);
}

// Containment is decided on the normalised path by whole components. "/repox" shares the text
// "/repo" but is a sibling, and "a/../../repox/b" read against "/repo" becomes "/repox/b", which
// is outside. The base contains itself.
TEST(AbsolutePathTest, Contains) {
  const AbsolutePath repo("/repo");
  const struct {
    const char* other;
    bool want;
  } cases[] = {
      {"/repo/a", true},
      {"/repo", true},
      {"/repo/", true},
      {"/repo/a/b/../c", true},
      {"/repox", false},
      {"/", false},
      {"/other/y", false},
      // Regression: ".." segments must not smuggle a path out of the base.
      {"/repo/a/../../etc", false},
      {"/repo/../repo/a", true},
      // A relative path is read against the base.
      {"a", true},
      {"a/b/..", true},
      {".", true},
      {"..", false},
      {"../../etc", false},
      {"a/../../repox/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(repo.Contains(c.other), c.want);
  }
  EXPECT_TRUE(AbsolutePath("/").Contains("/anything"));
}

// An absolute path is expressed relative to the base, while a relative one is taken as already
// relative to it and just normalised. A path outside the base turns into one with a leading "..":
// "/other/y" gives "../other/y", which RelativePath refuses.
TEST(MakeRelativePathTest, Cases) {
  const AbsolutePath repo("/repo");
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/repo/src/x", "src/x"},
      {"src/x", "src/x"},
      {"/repo", "."},
      {"/repo/a/../b/", "b"},
      {"./src/../x", "x"},
      {"/other/y", "error: RelativePath can not contain ..: ../other/y"},
      {"../y", "error: RelativePath can not contain ..: ../y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TextOrError([&] { return MakeRelativePath(c.path, repo); }),
              c.want);
  }
}

TEST(IsSymlinkToTest, ComparesTheStoredTarget) {
  AutoDeleteDir dir =
      AutoDeleteDir::Create("relative-path-test-", ::testing::TempDir());
  const fs::path root = dir.path();
  fs::create_directory(root / "hooks");
  // The link dangles, as no "bin" directory is created. From "hooks" it would lead to the same
  // place as root / "bin/hook", yet the two texts differ.
  fs::create_symlink("../bin/hook", root / "hooks/pre-commit");
  std::ofstream(root / "plain") << "x";

  EXPECT_TRUE(IsSymlinkTo("../bin/hook", root / "hooks/pre-commit"));
  // The stored text counts, not where it leads nor whether it exists.
  EXPECT_FALSE(IsSymlinkTo(root / "bin/hook", root / "hooks/pre-commit"));
  EXPECT_FALSE(IsSymlinkTo("../bin/other", root / "hooks/pre-commit"));
  // A regular file and a missing path both answer false and do not throw.
  EXPECT_FALSE(IsSymlinkTo("../bin/hook", root / "plain"));
  EXPECT_FALSE(IsSymlinkTo("../bin/hook", root / "missing"));
}

}  // namespace
}  // namespace torvy::base
