/*
 * Checks the escaping and decoding of file URIs and the decisions built on them. Most tests are
 * tables over made-up roots such as "/repo", since those functions work on the text of the path
 * alone. UriIsWorkspaceFileTest looks at the disk and therefore builds a temporary directory with
 * one file inside the root and one outside.
 */
#include "torvy/cli/lsp/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using base::AbsolutePath;
using base::RelativePath;
using testing::LogCapture;

// Backslashes differ by side: in the path they become slashes, while in the root they are ordinary
// bytes and come out as "%5C".
TEST(PathToUriTest, Table) {
  struct Case {
    std::string root;
    std::string path;
    std::string uri;
  } cases[] = {
      {"/home/me/my repo", "src/a b.cc",
       "file:///home/me/my%20repo/src/a%20b.cc"},
      {"/home/me/repo", ".", "file:///home/me/repo/"},
      {"/", "src/x", "file:///src/x"},
      {"/r", "dir\\file.txt", "file:///r/dir/file.txt"},
      {"/r\\s", "a", "file:///r%5Cs/a"},
      {"/r", "-._~#?+:%", "file:///r/-._~%23%3F%2B%3A%25"},
      {"/r", "\xC3\xA9.txt", "file:///r/%C3%A9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(PathToUri(AbsolutePath(c.root), RelativePath(c.path)), c.uri);
  }
}

TEST(EscapeUriTest, EmptySegmentsVanish) {
  EXPECT_EQ(EscapeUri(""), "");
  EXPECT_EQ(EscapeUri("/"), "");
  EXPECT_EQ(EscapeUri("//a//b/"), "/a/b");
}

TEST(UnescapeUriTest, Table) {
  struct Case {
    std::string uri;
    std::string path;
  } cases[] = {
      {"file:///a%20b", "/a b"},
      {"file:///a%2fb", "/a/b"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a%4", "/a%4"},
      {"file:///a%", "/a%"},
      {"file:///a+b", "/a+b"},
      {"file:///%C3%a9", "/\xC3\xA9"},
      {"file:///", "/"},
      {"file://", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Compares the raw strings, since comparing std::filesystem::path objects goes element by
    // element and would take "a//b" and "a/b" for equal.
    EXPECT_EQ(UnescapeUri(c.uri).native(), c.path);
  }
  // The scheme must match exactly, in lower case and with both slashes.
  for (std::string uri : {"FILE:///a", "file:/a", "untitled:Untitled-1", ""}) {
    SCOPED_TRACE(uri);
    try {
      UnescapeUri(uri);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "expected file uri: " + uri);
    }
  }
}

// "/repository" shares its first letters with "/repo" but is another directory, so whole path
// components have to match. "/repo/a/%2E%2E/%2e%2e/etc/passwd" decodes to two steps up from
// "/repo/a" and so ends at "/etc/passwd".
TEST(UriIsInWorkspaceTest, Table) {
  const AbsolutePath root("/repo");
  struct Case {
    std::string uri;
    bool inside;
  } cases[] = {
      {"file:///repo/a.cc", true},
      {"file:///repo", true},
      {"file:///repo/", true},
      {"file:///repo/sub%20dir/a%23b.cc", true},
      {"file:///repository/a.cc", false},
      {"file:///other/a.cc", false},
      {"file:///repo/../x", false},
      {"file:///repo/%2e%2e/x", false},
      {"file:///repo/a/%2E%2E/%2e%2e/etc/passwd", false},
      {"file:///repo/..%00", false},
      {"file://host/repo/a.cc", false},
      {"file://", false},
      {"untitled:Untitled-1", false},
      {"https://example.com/repo/a.cc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(UriIsInWorkspace(root, c.uri), c.inside);
  }
}

TEST(UriToPathTest, Table) {
  const AbsolutePath root("/repo");
  EXPECT_EQ(UriToPath(root, "file:///repo/src/a.cc"), RelativePath("src/a.cc"));
  EXPECT_EQ(UriToPath(root, "file:///repo/s%20p/%C3%A9"),
            RelativePath("s p/\xC3\xA9"));
  EXPECT_EQ(UriToPath(root, "file:///repo"), RelativePath("."));

  // Four ways to be refused: another directory, a climb out of the root, a host that leaves the
  // path relative, and a NUL byte. Each gives the same exception type and log line.
  for (std::string uri : {"file:///other/a.cc", "file:///repo/%2e%2e/x",
                          "file://repo/a.cc", "file:///repo/a%00b"}) {
    SCOPED_TRACE(uri);
    // A new capture for each URI, so that the text holds one line only.
    LogCapture log;
    EXPECT_THROW(UriToPath(root, uri), std::runtime_error);
    EXPECT_EQ(log.text(),
              "error Failed to get relative path for workspace "
              "[/repo] and uri [" +
                  uri + "]\n");
  }
  LogCapture log;
  EXPECT_THROW(UriToPath(root, "untitled:x"), std::invalid_argument);
  EXPECT_EQ(log.text(), "");
}

TEST(UriIsWorkspaceFileTest, ExistingEntriesOnly) {
  auto dir = base::AutoDeleteDir::Create("lsp-uri");
  const AbsolutePath root(dir.path() / "my repo");
  std::filesystem::create_directories(root.path() / "sub");
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the checks.
  std::ofstream(root.path() / "a#b.cc") << "x";
  // This file exists, so the refusal below can only come from its place: "sub/../../outside.cc"
  // leads to the root's parent.
  std::ofstream(dir.path() / "outside.cc") << "x";

  EXPECT_TRUE(UriIsWorkspaceFile(root, PathToUri(root, "a#b.cc")));
  EXPECT_TRUE(UriIsWorkspaceFile(root, PathToUri(root, "sub")));
  EXPECT_FALSE(UriIsWorkspaceFile(root, PathToUri(root, "missing.cc")));
  EXPECT_FALSE(UriIsWorkspaceFile(
      root, PathToUri(root, "sub") + "/%2e%2e/%2e%2e/outside.cc"));
  EXPECT_FALSE(UriIsWorkspaceFile(root, "untitled:a#b.cc"));

  // The same URI changes its answer once the file is gone, so the disk is consulted on each call.
  std::filesystem::remove(root.path() / "a#b.cc");
  EXPECT_FALSE(UriIsWorkspaceFile(root, PathToUri(root, "a#b.cc")));
}

}  // namespace
}  // namespace torvy::cli::lsp
