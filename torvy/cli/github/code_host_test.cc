/*
 * Checks the GitHub address helpers and ParseGitHubRepo against the default host and against one
 * set through the environment. The fixture clears both variables around each test; a test then
 * sets what it needs and calls the helpers again, so the cases also show that a changed variable
 * takes effect within one process. The parser is driven mainly by a table that pairs a URL with
 * the owner, name and remainder expected from it.
 */
#include "torvy/cli/github/code_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace torvy::cli::github {
namespace {

class CodeHostTest : public ::testing::Test {
 protected:
  // The variables are process-wide, so a value exported in the shell or left by an earlier test
  // would otherwise change the defaults expected here.
  void SetUp() override {
    ::unsetenv("TORVY_GITHUB_URL");
    ::unsetenv("TORVY_GITHUB_API_URL");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(CodeHostTest, AddressesComeFromTheEnvironmentOnly) {
  EXPECT_EQ(ApiBase(), "https://api.github.com");
  EXPECT_EQ(WebAddress(), "https://github.com");
  EXPECT_EQ(WebDomain(), "github.com");

  ::setenv("TORVY_GITHUB_API_URL", "http://127.0.0.1:8080/", 1);
  ::setenv("TORVY_GITHUB_URL", "https://127.0.0.1:8443//", 1);
  // One trailing slash and two are both dropped, and the port stays part of the domain.
  EXPECT_EQ(ApiBase(), "http://127.0.0.1:8080");
  EXPECT_EQ(WebAddress(), "https://127.0.0.1:8443");
  EXPECT_EQ(WebDomain(), "127.0.0.1:8443");

  // Empty counts as unset.
  ::setenv("TORVY_GITHUB_URL", "", 1);
  EXPECT_EQ(WebDomain(), "github.com");
}

TEST_F(CodeHostTest, ParseGitHubRepo) {
  const struct {
    const char* url;
    bool match;
    // Owner, name and rest stay null in the rows that expect no match; the loop reads them only
    // when `match` is true.
    const char* owner;
    const char* name;
    const char* rest;
  } cases[] = {
      {"https://github.com/acme/tools", true, "acme", "tools", ""},
      {"https://github.com/acme/tools.git", true, "acme", "tools", ".git"},
      {"https://GitHub.com/acme/tools/", true, "acme", "tools", "/"},
      {"https://user:pw@github.com/acme/tools", true, "acme", "tools", ""},
      {"ssh://git@github.com/acme/tools.git", true, "acme", "tools", ".git"},
      {"git@github.com:acme/tools.git", true, "acme", "tools", ".git"},
      {"git@github.com:acme/tools", true, "acme", "tools", ""},
      {"github.com/acme/tools/releases/download/v1/x.tgz", true, "acme",
       "tools", "/releases/download/v1/x.tgz"},
      {"https://github.com/acme/foo.js", true, "acme", "foo.js", ""},
      {"https://github.com/acme/foo.js.git", true, "acme", "foo.js", ".git"},
      {"https://github.com/my_org-1/a-b_c", true, "my_org-1", "a-b_c", ""},
      {"https://github.com/acme/tools?tab=readme", true, "acme", "tools",
       "?tab=readme"},
      // The host must be the URL's host.
      {"https://notgithub.com/acme/tools", false},
      {"https://github.com.evil.example/acme/tools", false},
      {"https://example.com/github.com/acme/tools", false},
      {"https://example.com/?u=github.com/acme/tools", false},
      {"example.com/github.com/acme/tools", false},
      {"git@notgithub.com:acme/tools", false},
      {"https://gitlab.com/acme/tools", false},
      // Not a repository.
      {"https://github.com/acme", false},
      {"https://github.com/acme/", false},
      {"https://github.com/acme/..", false},
      {"https://github.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Markers that no row expects. After a failed parse all three must still be there, which shows
    // that the outputs were neither cleared nor partly filled.
    std::string owner = "-";
    std::string name = "-";
    std::string rest = "-";
    ASSERT_EQ(ParseGitHubRepo(c.url, owner, name, rest), c.match);
    if (c.match) {
      EXPECT_EQ(owner, c.owner);
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(rest, c.rest);
    } else {
      EXPECT_EQ(owner + name + rest, "---");
    }
  }
}

TEST_F(CodeHostTest, ParseGitHubRepoOnAnotherWebAddress) {
  ::setenv("TORVY_GITHUB_URL", "https://127.0.0.1:8443", 1);
  std::string owner, name, rest;
  EXPECT_TRUE(ParseGitHubRepo("https://127.0.0.1:8443/acme/plugins", owner,
                              name, rest));
  EXPECT_EQ(owner + "/" + name, "acme/plugins");
  // Another port is another host.
  EXPECT_FALSE(
      ParseGitHubRepo("https://127.0.0.1:9/acme/plugins", owner, name, rest));
  // Setting the variable replaces github.com; it does not add a second accepted host.
  EXPECT_FALSE(
      ParseGitHubRepo("https://github.com/acme/plugins", owner, name, rest));
  // With the domain passed explicitly the configured address does not matter, so github.com
  // matches here.
  EXPECT_TRUE(ParseGitHubRepo("https://github.com/acme/plugins", "github.com",
                              owner, name, rest));
}

}  // namespace
}  // namespace torvy::cli::github
