/*
 * Runs GitSourceControl against temporary git repositories and checks the repository identity and
 * the main branch that it reads from them. The identity tests mostly go through Detect(), which
 * builds a repository with one remote for each URL. The branch tests change one fixture repository
 * step by step and call Branch(), which makes a new GitSourceControl each time. On both paths
 * SetRepoConfig() runs before a result is read.
 */
#include "torvy/cli/source_control/main_branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

using ::testing::HasSubstr;
using testing::TempRepo;

// The settings completed in a fresh repository whose origin is `url`.
RepoConfig Detect(const std::string& url, RepoConfig config = {}) {
  TempRepo repo;
  repo.CommitAll("first");
  // The "--" ends git's options, so a URL that begins with a dash would still be taken as an
  // argument.
  repo.Git({"remote", "add", "--", "origin", url});
  GitSourceControl source_control(repo.root());
  source_control.SetRepoConfig(config);
  // Returned by value, so the result does not depend on the repository and source control objects
  // local to this call.
  return source_control.GetRepoConfig();
}

TEST(RepoIdentityTest, DetectsHostOwnerAndName) {
  // The rows vary the trailing slash, a doubled ".git" suffix, user information, nested groups and
  // the two ssh notations. The last path segment is the name and all segments before it form the
  // owner, so "group/sub/name" gives owner "group/sub" and name "name".
  struct {
    const char* url;
    const char* host;
    const char* owner;
    const char* name;
  } cases[] = {
      {"https://github.com/owner/name.git", "github.com", "owner", "name"},
      {"https://github.com/owner/name.git/", "github.com", "owner", "name"},
      {"https://github.com/owner/name.git.git", "github.com", "owner", "name"},
      {"https://u:pw@gitlab.com/group/sub/name", "gitlab.com", "group/sub",
       "name"},
      {"git@github.com:owner/name.git", "github.com", "owner", "name"},
      {"ssh://git@host.example/owner/name", "host.example", "owner", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const RepoConfig config = Detect(c.url);
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.owner, c.owner);
    EXPECT_EQ(config.name, c.name);
    EXPECT_EQ(config.torvy_primary_remote, "origin");
    // Matters for the row with "u:pw@"; the other URLs do not contain this text to begin with.
    EXPECT_EQ(config.remote_url.find("pw"), std::string::npos);
  }
}

// The mask replaces the whole user information, the user name as well as the password, and leaves
// the host readable for the identity.
TEST(RepoIdentityTest, CredentialsAreHiddenButIdentityKept) {
  const RepoConfig config = Detect("https://user:pw@github.com/o/n.git");
  EXPECT_EQ(config.remote_url, "https://*****@github.com/o/n.git");
  EXPECT_EQ(config.host, "github.com");
}

// Without a user before the colon this text is not read as the "git@host:path" form. The remote
// URL is still recorded, but host and owner stay as they were given.
TEST(RepoIdentityTest, UnknownFormKeepsConfiguredValues) {
  RepoConfig given;
  given.host = "configured";
  const RepoConfig config = Detect("github.com:owner/name", given);
  EXPECT_EQ(config.host, "configured");
  EXPECT_EQ(config.owner, "");
  EXPECT_EQ(config.remote_url, "github.com:owner/name");
}

// The name is absent here, and two of the three identity fields do not count as a configuration.
// All three are then taken from the remote, not just the empty one.
TEST(RepoIdentityTest, PartialConfigurationIsReplaced) {
  RepoConfig given;
  given.host = "configured";
  given.owner = "someone";
  const RepoConfig config = Detect("https://github.com/o/n", given);
  EXPECT_EQ(config.host, "github.com");
  EXPECT_EQ(config.owner, "o");
  EXPECT_EQ(config.name, "n");
}

// The whole records are compared, so this also shows that the remote fields stay as given although
// origin exists.
TEST(RepoIdentityTest, FullConfigurationIsKeptWithoutLookingUp) {
  RepoConfig given;
  given.host = "h";
  given.owner = "o";
  given.name = "n";
  EXPECT_EQ(Detect("https://github.com/x/y", given), given);
}

// The remote's URL is rewritten by the longest matching insteadOf prefix,
// as git itself does, before the identity is read from it.
TEST(RepoIdentityTest, InsteadOfRewritesTheRemoteUrl) {
  TempRepo repo;
  repo.CommitAll("first");
  repo.Git({"remote", "add", "--", "origin", "gh:owner/name.git"});
  repo.Git({"config", "url.https://example.com/.insteadOf", "gh:"});
  repo.Git({"config", "url.https://github.com/owner/.insteadOf", "gh:owner/"});
  repo.Git({"config", "url.https://unused.example/.insteadOf", "other:"});
  GitSourceControl source_control(repo.root());
  source_control.SetRepoConfig({});
  const RepoConfig config = source_control.GetRepoConfig();
  EXPECT_EQ(config.remote_url, "https://github.com/owner/name.git");
  EXPECT_EQ(config.torvy_primary_remote, "origin");
  EXPECT_EQ(config.host, "github.com");
  EXPECT_EQ(config.owner, "owner");
  EXPECT_EQ(config.name, "name");

  // Without a matching prefix the URL stays as configured.
  EXPECT_EQ(Detect("https://gitlab.com/a/b").remote_url,
            "https://gitlab.com/a/b");
}

// This repository has no remotes. The lookup then fails quietly and the configured remote name
// survives unchanged.
TEST(RepoIdentityTest, MissingRemoteKeepsTheRecord) {
  TempRepo repo;
  GitSourceControl source_control(repo.root());
  RepoConfig given;
  given.torvy_primary_remote = "upstream";
  source_control.SetRepoConfig(given);
  EXPECT_EQ(source_control.GetRepoConfig(), given);

  // SetRepoConfig() fills remote_url itself, so a record that arrives with it already set breaks
  // its precondition and throws.
  RepoConfig filled;
  filled.remote_url = "x";
  EXPECT_THROW(source_control.SetRepoConfig(filled), base::GslException);
}

class MainBranchTest : public ::testing::Test {
 protected:
  // A new object for each call means that no result of an earlier call can hide a change made to
  // the repository in between.
  std::string Branch(RepoConfig config = {}) {
    GitSourceControl source_control(repo_.root());
    source_control.SetRepoConfig(config);
    return source_control.GetTorvyBranch();
  }

  TempRepo repo_;
};

TEST_F(MainBranchTest, LocalMainBeforeMaster) {
  repo_.CommitAll("first");
  repo_.Git({"branch", "master"});
  EXPECT_EQ(Branch(), "main");
  // The rename leaves "trunk" checked out and "master" as the remaining well-known name. The
  // expected "master" shows that the current branch is not used as a fallback.
  repo_.Git({"branch", "-m", "main", "trunk"});
  EXPECT_EQ(Branch(), "master");
}

TEST_F(MainBranchTest, RemoteHeadWins) {
  TempRepo origin;
  origin.CommitAll("first");
  // A clone points its origin/HEAD at the branch checked out in the source repository, so this
  // checkout decides the expected answer.
  origin.Git({"checkout", "-q", "-b", "release/v2"});
  TempRepo parent(/*init=*/false);
  const auto clone = parent.path() / "clone";
  testing::Git(parent.path(), {"clone", "-q", "file://" + origin.root(), "--",
                               clone.string()});
  // Adds a local "main" to compete with origin/HEAD; without it the test would not show which of
  // the two comes first.
  testing::Git(clone, {"branch", "main"});
  GitSourceControl source_control(clone.string());
  source_control.SetRepoConfig({});
  // origin/HEAD points to release/v2, which keeps its slash.
  EXPECT_EQ(source_control.GetTorvyBranch(), "release/v2");

  // Also when the identity is configured and no remote is looked up.
  RepoConfig identity;
  identity.host = "h";
  identity.owner = "o";
  identity.name = "n";
  source_control.SetRepoConfig(identity);
  EXPECT_EQ(source_control.GetTorvyBranch(), "release/v2");
}

TEST_F(MainBranchTest, ConfiguredBranch) {
  repo_.CommitAll("first");
  repo_.Git({"branch", "develop"});
  RepoConfig config;
  config.torvy_branch = "develop";
  EXPECT_EQ(Branch(config), "develop");

  // A configured branch that does not exist is an error. There is no fallback to "main", although
  // that branch is present.
  config.torvy_branch = "nowhere";
  try {
    Branch(config);
    FAIL() << "expected an exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "torvy_branch 'nowhere' configured in .torvy/torvy.yaml does "
                 "not exist");
  }
}

TEST_F(MainBranchTest, NothingFoundListsWhatWasTried) {
  // Switching before the first commit renames the unborn branch, so neither "main" nor "master"
  // ever comes into being.
  repo_.Git({"checkout", "-q", "-b", "work"});
  repo_.CommitAll("first");
  RepoConfig config;
  // No remote of this name exists, yet the name must appear in the refs that the message lists.
  config.torvy_primary_remote = "up";
  try {
    Branch(config);
    FAIL() << "expected an exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Unable to detect a torvy branch such as 'main'. "
                          "Checked the following - refs/remotes/up/HEAD, "
                          "refs/remotes/up/main, refs/remotes/up/master, main, "
                          "master. See "));
  }
  GitSourceControl source_control(repo_.root());
  // The same failed detection surfaces in two ways: GetDivergentCommit() lets the exception
  // through, TryGetDivergentCommit() turns it into null.
  EXPECT_THROW(source_control.GetDivergentCommit(), base::UserException);
  EXPECT_EQ(source_control.TryGetDivergentCommit(), nullptr);
}

}  // namespace
}  // namespace torvy::cli::source_control
