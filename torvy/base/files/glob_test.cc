#include "torvy/base/files/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace torvy::base {
namespace {

TEST(GlobToRegexTest, Translations) {
  const struct {
    const char* glob;
    const char* regex;
  } cases[] = {
      {"*.cc", R"((?:^|/)[^/]*\.cc$)"},
      {"src/main.cc", R"(^src/main\.cc$)"},
      {"/docs", "^docs$"},
      {"**/test", "(?:^|/)test$"},
      {"build/**", "^build/"},
      {"a/**/b", "^a/(?:.*/)?b$"},
      {"**/gen/**", "(?:^|/)gen/"},
      {"/", "^$"},
      {"**/", "(?:^|/)$"},
      {"a/", "^a/$"},
      {"/a", "^a$"},
      {"**", ""},
      {"/**", ""},
      {"", "^$"},
      {"?.md", R"((?:^|/)[^/]\.md$)"},
      {R"(\*.txt)", R"((?:^|/)\*\.txt$)"},
      {R"(a\?)", R"((?:^|/)a\?$)"},
      {R"(\a)", "(?:^|/)a$"},
      {"[ab].c", R"((?:^|/)\[ab\]\.c$)"},
      {"a+b(c)|d{1}^$", R"((?:^|/)a\+b\(c\)\|d\{1\}\^\$)"
                        "$"},
      // "**" not between slashes is two single-component stars.
      {"a/**b", "^a/[^/]*[^/]*b$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(GlobToRegex(c.glob), c.regex);
  }
}

TEST(GlobToRegexTest, TrailingEscapeThrows) {
  for (const char* glob : {"\\", "a/b\\", "*.c\\"}) {
    SCOPED_TRACE(glob);
    try {
      std::ignore = GlobToRegex(glob);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Escape char can not end a pattern");
    }
  }
  // An escaped backslash at the end is fine.
  EXPECT_EQ(GlobToRegex(R"(a\\)"), R"((?:^|/)a\\$)");
}

// Matching is what callers do with the expressions: an unanchored search in
// slash-separated relative paths.
bool Matches(const std::string& regex, const std::string& path) {
  RE2 re(regex);
  EXPECT_TRUE(re.ok()) << regex << ": " << re.error();
  return RE2::PartialMatch(path, re);
}

TEST(GlobToRegexTest, MatchesPaths) {
  const struct {
    const char* glob;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  } cases[] = {
      {"*.cc",
       {"main.cc", "src/main.cc", "a/b/.cc"},
       {"main.cc.orig", "main_cc", "main.c"}},
      {"src/main.cc", {"src/main.cc"}, {"other/src/main.cc", "src/main.ccx"}},
      {"src/*.cc", {"src/a.cc"}, {"src/sub/a.cc", "x/src/a.cc"}},
      {"a/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"a/xb", "ca/b", "a/b/c"}},
      {"build/**", {"build/x", "build/x/y"}, {"build", "src/build/x"}},
      {"**/gen/**", {"gen/x", "a/gen/x/y"}, {"agen/x", "gen"}},
      {"**/test", {"test", "a/test"}, {"atest", "test/x"}},
      {"?.md", {"a.md", "x/a.md"}, {"ab.md", ".md"}},
      {"README", {"README", "docs/README"}, {"README.md", "xREADME"}},
      {"[ab].c", {"[ab].c"}, {"a.c", "b.c"}},
      {"a+b(c)|d{1}^$", {"a+b(c)|d{1}^$"}, {"aab", "a", "d"}},
      {R"(\*.txt)", {"*.txt", "d/*.txt"}, {"a.txt"}},
      {R"(what\?)", {"what?"}, {"whats"}},
      {"**", {"", "a", "a/b/c"}, {}},
      {"", {""}, {"a"}},
  };
  for (const auto& c : cases) {
    const std::string regex = GlobToRegex(c.glob);
    for (const std::string& path : c.match) {
      SCOPED_TRACE(std::string(c.glob) + " ~ " + path);
      EXPECT_TRUE(Matches(regex, path)) << regex;
    }
    for (const std::string& path : c.no_match) {
      SCOPED_TRACE(std::string(c.glob) + " !~ " + path);
      EXPECT_FALSE(Matches(regex, path)) << regex;
    }
  }
}

TEST(GlobToRegexTest, EveryMetacharacterIsLiteral) {
  for (char c : std::string("$()*+.[]\\^{}|?")) {
    const std::string literal = std::string("x") + c + "y";
    // Wildcards and the escape character itself are only literal escaped.
    const std::string glob = (c == '*' || c == '?' || c == '\\')
                                 ? std::string("x\\") + c + "y"
                                 : literal;
    SCOPED_TRACE(glob);
    const std::string regex = GlobToRegex(glob);
    EXPECT_TRUE(Matches(regex, literal)) << regex;
    EXPECT_FALSE(Matches(regex, "xzy")) << regex;
    EXPECT_FALSE(Matches(regex, "xy")) << regex;
  }
}

TEST(AnchoredGlobToRegexTest, AnchorsAtThePathStart) {
  const struct {
    const char* glob;
    const char* regex;
  } cases[] = {
      {"foo", "^foo$"},
      {"*.md", R"(^[^/]*\.md$)"},
      {"src/*.cc", R"(^src/[^/]*\.cc$)"},
      {"**", ""},
      // One of the two leading slashes stays as a separator.
      {"/docs", "^/docs$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(AnchoredGlobToRegex(c.glob), c.regex);
  }
  EXPECT_TRUE(Matches(AnchoredGlobToRegex("*.md"), "README.md"));
  EXPECT_FALSE(Matches(AnchoredGlobToRegex("*.md"), "docs/README.md"));
}

TEST(HasWildcardTest, Cases) {
  EXPECT_FALSE(HasWildcard("src/main.cc"));
  EXPECT_FALSE(HasWildcard(""));
  EXPECT_TRUE(HasWildcard("src/?.cc"));
  EXPECT_TRUE(HasWildcard("*.cc"));
}

}  // namespace
}  // namespace torvy::base
