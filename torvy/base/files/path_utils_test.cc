#include "torvy/base/files/path_utils.h"

#include <gtest/gtest.h>

namespace torvy::base {
namespace {

TEST(NormalizePathTest, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/b/", "a/b"},
      {"a/./c/../d", "a/d"},
      {"a//b", "a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/../c/", "/a/c"},
      {"../a", "../a"},
      {"a/..", "."},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in).native(), c.want);
  }
}

TEST(ResolvePathTest, Cases) {
  const struct {
    const char* base;
    const char* path;
    const char* full;
    const char* relative;
  } cases[] = {
      {"/repo", "src/x", "/repo/src/x", "src/x"},
      {"/repo", "/repo/src/x", "/repo/src/x", "src/x"},
      {"", "src/x", "src/x", "src/x"},
      {"", "/abs", "/abs", "/abs"},
      // Lexical only: no normalisation, and a path outside stays outside.
      {"/repo", "/other/y", "/other/y", "../other/y"},
      {"/repo", "a/../b", "/repo/a/../b", "a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    const auto [full, relative] = ResolvePath(c.base, c.path);
    EXPECT_EQ(full.native(), c.full);
    EXPECT_EQ(relative.native(), c.relative);
  }
}

}  // namespace
}  // namespace torvy::base
