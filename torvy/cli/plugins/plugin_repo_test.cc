/*
 * Runs PluginRepo against real git repositories, test HTTP servers and a plugin cache inside a
 * temporary directory. The fixture points TORVY_PLUGINS_CACHE at that directory, builds bare
 * remotes or local plugin directories, and hands out source specs with the id "acme". A test
 * constructs a PluginRepo from such a spec, calls Fetch() or Load(), then inspects the checkout,
 * its ".marker" and ".cache" siblings, and the link below the settings directory. The code-host
 * tests add an HTTP server and a downloader factory that redirects archive URLs to it. Environment
 * variables and the retry wait are process-wide, so they are put back after use.
 */
#include "torvy/cli/plugins/plugin_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/archive.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/net/test_stalling_server.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/proto/v1/plugins.pb.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/plugins/plugin_test_util.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the records and drops their positions, so a test can compare the whole list
// at once. Tests that care about positions read e.errors() themselves.
std::vector<std::string> Messages(const base::YamlParseException& e) {
  std::vector<std::string> out;
  for (const auto& error : e.errors()) out.push_back(error.message);
  return out;
}

// googletest builds a new fixture object for each test, so each starts with a cache directory not
// yet made and a repository that holds nothing but ".torvy".
class PluginRepoTest : public ::testing::Test {
 protected:
  // Has to run before a PluginRepo is constructed: the constructor computes root_dir() from the
  // variable at that moment, and a later change would not move an existing object.
  void SetUp() override {
    ::setenv("TORVY_PLUGINS_CACHE", (tmp_.path() / "cache").c_str(), 1);
    repo_root_ = tmp_.path() / "repo";
    settings_dir_ = repo_root_ / ".torvy";
    // Creates repo_root_ on the way. The "plugins" directory below is left out on purpose, as
    // Link() has to make it.
    fs::create_directories(settings_dir_);
  }
  // Without this, a later test in the same process would inherit a cache path that belongs to this
  // fixture.
  void TearDown() override { ::unsetenv("TORVY_PLUGINS_CACHE"); }

  // Identity and default branch are passed as options, so the result does not depend on the
  // machine's git configuration: commits need an identity, and MakeRemote() checks out "main" by
  // name. The ASSERT returns from this helper alone; after a failed command the calling function
  // still goes on.
  void Git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> words = {"git",
                                      "-c",
                                      "user.name=t",
                                      "-c",
                                      "user.email=t@example.com",
                                      "-c",
                                      "init.defaultBranch=main"};
    // git accepts "-c" settings only ahead of the subcommand, so `args` must follow them.
    words.insert(words.end(), args.begin(), args.end());
    base::ExecuteOptions options;
    options.run_from = dir.string();
    options.capture_stdout = true;
    options.capture_stderr = true;
    auto result = base::Execute(words, options);
    ASSERT_EQ(result.exit_code, 0) << result.std_err;
    // Overwritten by the next successful call, so a caller that wants the output must take it at
    // once.
    last_stdout_ = result.std_out;
  }

  // A bare repository with a tag v1 ("one"), a branch dev ("dev") and main
  // at "two"; returns its file:// uri and stores the first commit's id.
  std::string MakeRemote() {
    // One call per test: git refuses to clone into a directory that exists and is not empty, so a
    // second bare clone would fail.
    const fs::path work = tmp_.path() / "work";
    const fs::path bare = tmp_.path() / "remote.git";
    fs::create_directories(work);
    Git(work, {"init", "-q"});
    std::ofstream(work / "plugin.yaml") << "one\n";
    Git(work, {"add", "plugin.yaml"});
    Git(work, {"commit", "-q", "-m", "one"});
    Git(work, {"rev-parse", "HEAD"});
    // rev-parse prints 40 hex digits and a newline; the newline must go, because the id is later
    // used as a ref and compared as part of a directory name.
    first_commit_ = last_stdout_.substr(0, 40);
    Git(work, {"tag", "v1"});
    Git(work, {"checkout", "-q", "-b", "dev"});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before git reads it.
    std::ofstream(work / "plugin.yaml") << "dev\n";
    Git(work, {"commit", "-q", "-am", "dev"});
    // Going back to main first makes "dev" and "two" siblings, both children of "one". Otherwise
    // main's content could not be told from a checkout that merely followed dev.
    Git(work, {"checkout", "-q", "main"});
    std::ofstream(work / "plugin.yaml") << "two\n";
    Git(work, {"commit", "-q", "-am", "two"});
    // Cloned last, so the bare copy has the finished branches and the tag. Being separate from the
    // work tree, it can be deleted by a test that wants the remote gone.
    Git(tmp_.path(), {"clone", "-q", "--bare", work.string(), bare.string()});
    // The scheme matters: given a plain path, git copies the repository locally and ignores
    // --depth, so the shallow clone in CheckOut() would not be exercised.
    return "file://" + bare.string();
  }

  // A bare repository whose tag v1 holds `files`; returns its file:// uri.
  std::string MakeRemoteWith(
      const std::vector<std::pair<std::string, std::string>>& files) {
    // Names differ from those in MakeRemote(), so the two helpers do not get in each other's way.
    const fs::path work = tmp_.path() / "work-files";
    const fs::path bare = tmp_.path() / "files.git";
    fs::create_directories(work);
    Git(work, {"init", "-q"});
    for (const auto& [name, text] : files) {
      // An ofstream does not create directories; for a name such as "linters/acme/plugin.yaml" the
      // write would fail without a word.
      fs::create_directories((work / name).parent_path());
      std::ofstream(work / name) << text;
    }
    // "-A" also takes up dot directories, so ".torvy/plugin.yaml" becomes part of the remote.
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", "files"});
    Git(work, {"tag", "v1"});
    Git(tmp_.path(), {"clone", "-q", "--bare", work.string(), bare.string()});
    return "file://" + bare.string();
  }

  // A local plugin directory below the repository holding `files`.
  PluginSourceSpec LocalWith(
      const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = repo_root_ / "local-plugin";
    // A test may call this several times for the same directory; files from an earlier call must
    // not be found by the next one.
    fs::remove_all(dir);
    for (const auto& [name, text] : files) {
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name) << text;
    }
    PluginSourceSpec spec;
    spec.id = "acme";
    // Relative on purpose: the constructor resolves it against repo_root_, while error texts quote
    // it as written here.
    spec.local = "local-plugin";
    spec.position = base::YamlPosition(".torvy/torvy.yaml", 4, 3);
    return spec;
  }

  // `position` keeps its default error value and import_to_global stays true. Tests that check
  // positions set one themselves before constructing the PluginRepo.
  PluginSourceSpec Remote(std::string uri, std::string ref) {
    PluginSourceSpec spec;
    spec.id = "acme";
    spec.uri = std::move(uri);
    spec.ref = std::move(ref);
    return spec;
  }

  // Declared first, so it is destroyed after the other members and is ready when SetUp() builds
  // paths from it.
  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("plugin_repo_test");
  fs::path repo_root_;
  fs::path settings_dir_;
  std::string last_stdout_;
  // Empty until MakeRemote() has run, so a table that uses it must be built after that call.
  std::string first_commit_;
};

// FromSource() copies import_to_global only if the message has the field set. Unset leaves the
// struct's default of true, whereas an explicit false must come through as false.
TEST_F(PluginRepoTest, FromSourceKeepsImportDefault) {
  config::proto::v1::PluginConfig_Source source;
  source.set_id("a");
  source.set_uri("u");
  source.set_ref("r");
  source.set_local("l");
  auto spec = PluginSourceSpec::FromSource(source);
  EXPECT_EQ(spec.id, "a");
  EXPECT_EQ(spec.uri, "u");
  EXPECT_EQ(spec.ref, "r");
  EXPECT_EQ(spec.local, "l");
  EXPECT_TRUE(spec.import_to_global);
  EXPECT_EQ(spec.position.file, "???");
  EXPECT_EQ(spec.position.line, -1);
  EXPECT_EQ(spec.position.error, "default-initialized");
  source.set_import_to_global(false);
  EXPECT_FALSE(PluginSourceSpec::FromSource(source).import_to_global);
}

TEST_F(PluginRepoTest, ConstructorReportsEveryFailedCheck) {
  fs::create_directories(repo_root_ / "dir");
  // Exists but is not a directory, which takes the second branch of the local check instead of
  // "does not exist".
  std::ofstream(repo_root_ / "file") << "x";
  struct Case {
    const char* name;
    PluginSourceSpec spec;
    // With a settings directory the constructor checks the id as well, since the id then becomes
    // the name of a link.
    bool with_settings;
    std::vector<std::string> messages;
  } cases[] = {
      {"uri and ref missing",
       Remote("", ""),
       true,
       {"[acme] plugin must set `uri` and `ref` but `uri` was not set",
        "[acme] plugin must set `uri` and `ref` but `ref` was not set"}},
      {"bad id and ref missing",
       [&] {
         // The dot is what makes the id invalid: letters, digits, '-' and '_' pass. The empty ref
         // must still be reported beside it.
         auto s = Remote("file:///x", "");
         s.id = "a.git";
         return s;
       }(),
       true,
       {"[a.git] plugin IDs may only contain A-Z, a-z, 0-9, - or _",
        "[a.git] plugin must set `uri` and `ref` but `ref` was not set"}},
      {"dash uri and ref",
       Remote("--upload-pack=evil", "-f"),
       true,
       {"[acme] plugin `uri` may not begin with '-'",
        "[acme] plugin `ref` may not begin with '-'"}},
      {"missing local",
       [&] {
         PluginSourceSpec s;
         s.id = "acme";
         s.local = "nowhere";
         return s;
       }(),
       true,
       {"[acme] 'nowhere' does not exist"}},
      {"local file",
       [&] {
         PluginSourceSpec s;
         s.id = "acme";
         s.local = "file";
         return s;
       }(),
       true,
       {"[acme] 'file' is not a directory"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set here for the whole table, so that the loop below can check that each record carries the
    // source's position and not one of its own.
    c.spec.position = base::YamlPosition(".torvy/torvy.yaml", 7, 5);
    try {
      PluginRepo repo(
          c.with_settings ? std::optional(settings_dir_) : std::nullopt,
          repo_root_, c.spec);
      ADD_FAILURE() << "no exception";
    } catch (const base::YamlParseException& e) {
      // Compared without order: the test fixes which records are reported, not how the exception
      // sorts them.
      EXPECT_THAT(Messages(e),
                  ::testing::UnorderedElementsAreArray(c.messages));
      for (const auto& error : e.errors()) {
        EXPECT_EQ(error.position.line, 7);
      }
    }
  }
}

// The path is joined to the repository root and normalized by text, so "plugins/../plugins/mine"
// becomes "plugins/mine". Paths compare piece by piece, so an unnormalized result would fail the
// comparison even though it names the same directory.
TEST_F(PluginRepoTest, LocalSourceResolvesAgainstRepoRoot) {
  fs::create_directories(repo_root_ / "plugins" / "mine");
  PluginSourceSpec spec;
  spec.id = "mine";
  spec.local = "plugins/../plugins/mine";
  spec.uri = "-ignored";  // a local source's uri and ref are not checked
  PluginRepo repo(settings_dir_, repo_root_, spec);
  EXPECT_TRUE(repo.is_local());
  EXPECT_EQ(repo.root_dir(), repo_root_ / "plugins" / "mine");
  repo.Fetch();  // nothing to fetch, and local plugins are not linked
  // symlink_status looks at the link itself; plain exists() would follow it and miss a dangling
  // one.
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(settings_dir_ / "plugins" / "mine")));
}

// The id is checked only when there is a settings directory to link from. The same spec with
// settings_dir_ would be refused, as IsValidId() does not accept an empty id.
TEST_F(PluginRepoTest, EmptyIdAcceptedWithoutSettingsDir) {
  auto spec = Remote("file:///x", "v1");
  spec.id = "";
  EXPECT_NO_THROW(PluginRepo(std::nullopt, repo_root_, spec));
}

TEST(PluginCacheNamesTest, RepositoryDirName) {
  EXPECT_EQ(RepositoryDirName("https://Example.com/A_b-c"),
            "https---example-com-a_b-c");
  EXPECT_EQ(RepositoryDirName("https://example.com/a_b-c"),
            RepositoryDirName("HTTPS://EXAMPLE.COM/A_B-C"));
  const std::string file = RepositoryDirName("file:///Tmp/Repo.git");
  EXPECT_EQ(file, RepositoryDirName("FILE:///tmp/repo.git"));
  // "file-" has 5 characters and the 32-byte hash prints as 64 hex digits, so the name is 69 long.
  ASSERT_EQ(file.size(), 5u + 64u);
  EXPECT_EQ(file.substr(0, 5), "file-");
  EXPECT_EQ(file.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

// A ref made of name characters and dots is used as it is; another is written as the hex of its
// bytes. The 16 digits behind the dash are 8 hash bytes over the import setting and the id, so two
// sources of one ref that differ in either do not share a checkout.
TEST(PluginCacheNamesTest, RefDirName) {
  PluginSourceSpec spec;
  spec.id = "acme";
  spec.ref = "v1.2.1";
  const std::string plain = RefDirName(spec);
  EXPECT_THAT(plain, ::testing::MatchesRegex("v1\\.2\\.1-[0-9a-f]{16}"));
  spec.ref = "feature/x";
  // The slash would otherwise add a directory level. Byte by byte, 'f' is 66, 'e' is 65 and so on,
  // with '/' as 2f and 'x' as 78.
  EXPECT_THAT(RefDirName(spec), ::testing::StartsWith("666561747572652f78-"));
  spec.ref = "v1.2.1";
  spec.import_to_global = false;
  EXPECT_NE(RefDirName(spec), plain);
  spec.import_to_global = true;
  spec.id = "other";
  EXPECT_NE(RefDirName(spec), plain);
  // With id and import setting back at their first values the name must return too: later runs
  // find the checkout by computing it again.
  spec.id = "acme";
  EXPECT_EQ(RefDirName(spec), plain);
}

// Covers both ways through CheckOut(). ls-remote lists v1, dev and main below refs/tags/ or
// refs/heads/, so these get a shallow clone with "-b". It lists nothing for a commit id, which
// therefore needs the full clone followed by a checkout.
TEST_F(PluginRepoTest, FetchesTagsBranchesAndCommits) {
  const std::string uri = MakeRemote();
  struct Case {
    std::string ref;
    std::string content;
  } cases[] = {{"v1", "one\n"},
               {"dev", "dev\n"},
               {"main", "two\n"},
               {first_commit_, "one\n"}};
  // The rows share the id "acme", so each pass after the first also has Link() replace the
  // previous row's link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    PluginRepo repo(settings_dir_, repo_root_, Remote(uri, c.ref));
    // The layout is cache/<repository>/<ref>, so the cache directory is two levels above the
    // checkout.
    EXPECT_EQ(repo.root_dir().parent_path().parent_path(),
              tmp_.path() / "cache");
    repo.Fetch();
    EXPECT_EQ(ReadFile(repo.root_dir() / "plugin.yaml"), c.content);
    // The marker is a sibling of the checkout, not a file in it, so it does not mix with the
    // plugin's own files.
    EXPECT_TRUE(fs::exists(repo.root_dir().native() + ".marker"));
    const fs::path link = settings_dir_ / "plugins" / "acme";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), repo.root_dir());
  }
}

TEST_F(PluginRepoTest, CompleteCheckoutIsReusedAndLinkRepaired) {
  const std::string uri = MakeRemote();
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
  repo.Fetch();
  // A later run must not go back to the remote.
  fs::remove_all(tmp_.path() / "remote.git");
  // Serves as the witness for reuse: filling the directory again would start from an emptied one
  // and lose this file.
  std::ofstream(repo.root_dir() / "local-edit") << "kept";
  const fs::path link = settings_dir_ / "plugins" / "acme";
  // A link into an older cache is the program's own and is replaced.
  fs::remove(link);
  // Link() judges the target by its form alone: absolute, with 16 lowercase hex digits after the
  // last dash. The target need not exist, and here it does not.
  fs::create_directory_symlink(tmp_.path() / "old" / "v1-0123456789abcdef",
                               link);
  repo.Fetch();
  EXPECT_TRUE(fs::exists(repo.root_dir() / "local-edit"));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), repo.root_dir());
  repo.Fetch();  // an existing correct link is left alone
  EXPECT_EQ(fs::read_symlink(link), repo.root_dir());
}

// After an upgrade moved a plugin's ref, the daemon and the command reload
// at the same time: neither may find the other's new link in its way
// ("cannot create directory symlink: file exists").
TEST_F(PluginRepoTest, ConcurrentRelinksNeverCollide) {
  const std::string uri = MakeRemote();
  // Same id, so one link path; different refs, so two checkouts for the threads to fight over.
  PluginRepo old_ref(settings_dir_, repo_root_, Remote(uri, "v1"));
  PluginRepo new_ref(settings_dir_, repo_root_, Remote(uri, "main"));
  // Both checkouts are completed up front. In the threads Fetch() then finds the markers and has
  // just the link left to do, which packs the 200 rounds with relinking.
  old_ref.Fetch();
  new_ref.Fetch();
  std::atomic<int> failures = 0;
  const auto relink = [&failures](const PluginRepo& repo) {
    for (int i = 0; i < 200; ++i) {
      try {
        repo.Fetch();
      } catch (const std::exception&) {
        // Must be caught inside the thread: an exception that leaves a thread function ends the
        // process through std::terminate.
        ++failures;
      }
    }
  };
  std::thread first(relink, std::cref(old_ref));
  std::thread second(relink, std::cref(new_ref));
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  const fs::path link = settings_dir_ / "plugins" / "acme";
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path target = fs::read_symlink(link);
  // Which thread renames last is left to chance, so either target is right; a missing link or a
  // third target is not.
  EXPECT_TRUE(target == old_ref.root_dir() || target == new_ref.root_dir());
  // No temporary link is left behind.
  for (const auto& entry : fs::directory_iterator(settings_dir_ / "plugins")) {
    // Temporary links are named ".acme.<pid>.<thread hash>" and live in this same directory, so
    // one left over would show up here.
    EXPECT_EQ(entry.path().filename(), "acme");
  }
}

// Files, directories and links the program did not make are never removed
// to make room for a plugin link, nor is a linked plugins directory
// followed.
TEST_F(PluginRepoTest, NeverRemovesWhatItDidNotMake) {
  const std::string uri = MakeRemote();
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
  const fs::path link = settings_dir_ / "plugins" / "acme";
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // Bears the plugin's id as its name: once "plugins" is a link to `outside`, the link path leads
  // to this very file.
  std::ofstream(outside / "acme") << "secret";
  // In order: a file, a directory, a link with a relative target, which IsPluginCacheLink()
  // rejects, and a "plugins" directory that is itself a link. The first Fetch() completes the
  // checkout before Link() throws, so the later rounds fail on the link alone.
  const std::vector<std::function<void()>> obstacles = {
      [&] { std::ofstream(link) << "a file"; },
      [&] { fs::create_directories(link); },
      [&] { fs::create_directory_symlink("../../outside", link); },
      [&] {
        fs::remove_all(settings_dir_ / "plugins");
        fs::create_directory_symlink(outside, settings_dir_ / "plugins");
      },
  };
  for (size_t i = 0; i < obstacles.size(); ++i) {
    SCOPED_TRACE(i);
    // remove_all deletes a symlink itself and not what it leads to, so this reset leaves `outside`
    // untouched.
    fs::remove_all(settings_dir_ / "plugins");
    fs::create_directories(settings_dir_ / "plugins");
    obstacles[i]();
    EXPECT_THROW(repo.Fetch(), base::UserException);
    EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    std::error_code error;
    // For an obstacle that is no link the call sets `error` and returns an empty path, which also
    // differs from the checkout; the throwing overload would end the test instead.
    EXPECT_NE(fs::read_symlink(link, error), repo.root_dir());
  }
  std::ifstream in(outside / "acme");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  // A count of one shows that no temporary link was created through the linked "plugins" directory
  // either.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(outside), fs::directory_iterator()),
      1);
}

// ls-remote succeeds with no output for an unknown ref, so the clone goes ahead and it is the
// checkout that fails. By then the directory is full, and Fetch() has to remove it before passing
// the error on.
TEST_F(PluginRepoTest, FailedFetchLeavesNothingBehind) {
  const std::string uri = MakeRemote();
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "no-such-ref"));
  try {
    repo.Fetch();
    ADD_FAILURE() << "no exception";
  } catch (const base::YamlParseException& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_THAT(e.errors()[0].message,
                HasSubstr("[acme] plugin load failed during `git checkout "
                          "no-such-ref --`, stderr was:\n"));
  }
  EXPECT_FALSE(fs::exists(repo.root_dir()));
  EXPECT_FALSE(fs::exists(repo.root_dir().native() + ".marker"));
  for (const auto& entry :
       fs::directory_iterator(repo.root_dir().parent_path())) {
    // The repository's directory may stay, and in it lock files, but nothing that a later fetch
    // could take for a checkout.
    EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
  }
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(settings_dir_ / "plugins" / "acme")));
}

// A plugin server that accepts and stalls (in the TLS handshake, or after
// the answer's header) fails the fetch after the stall limits, naming it.
TEST_F(PluginRepoTest, AStalledServerFailsTheFetchAndIsNamed) {
  ::setenv("TORVY_TEST_NET_STALL_SECONDS", "1", 1);
  struct Case {
    std::string_view scheme;
    // What the server sends before it goes quiet. Empty leaves the TLS handshake waiting, which
    // the time limit on the look-up ends. The http row promises 1000 bytes and sends one, so git's
    // own low-speed limit can end it.
    std::string opening;
    std::string_view message;
    // On a slow machine the look-up's own bound may end it before git does.
    std::string_view or_message;
  } cases[] = {
      {"https", "",
       "stalled and `git -c http.lowSpeedLimit=1 -c "
       "http.lowSpeedTime=1 ls-remote -- ",
       "stalled and `git"},
      {"http", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0",
       "Operation too slow", "stalled and `git"},
  };
  for (const Case& c : cases) {
    // A server per row gives each its own uri, and so its own checkout directory.
    net::testing::StallingServer server(c.opening);
    const std::string uri = server.Url(c.scheme, "/acme/plugins.git");
    SCOPED_TRACE(uri);
    PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
    try {
      repo.Fetch();
      ADD_FAILURE() << "no exception";
    } catch (const base::YamlParseException& e) {
      ASSERT_EQ(e.errors().size(), 1u);
      // The uri holds no user info, so redaction leaves it whole and it can be searched for as it
      // is.
      EXPECT_THAT(e.errors()[0].message, HasSubstr(uri));
      EXPECT_THAT(e.errors()[0].message,
                  AnyOf(HasSubstr(c.message), HasSubstr(c.or_message)));
    }
    EXPECT_FALSE(fs::exists(repo.root_dir()));
  }
  ::unsetenv("TORVY_TEST_NET_STALL_SECONDS");
}

// Calls RunCommand() directly; the uri is never contacted. A missing binary reaches RunCommand()
// as an exception nested in a ProcessException, which it unwraps into a plugin error naming the
// binary.
TEST_F(PluginRepoTest, MissingGitIsReported) {
  PluginRepo repo(settings_dir_, repo_root_, Remote("file:///x", "v1"));
  try {
    // The directory is given because the default is the checkout, which does not exist before a
    // fetch.
    repo.RunCommand({"torvy-no-such-git-binary", "ls-remote"}, tmp_.path());
    ADD_FAILURE() << "no exception";
  } catch (const base::YamlParseException& e) {
    EXPECT_THAT(Messages(e), ElementsAre("[acme] Unable to find binary "
                                         "'torvy-no-such-git-binary' in PATH"));
  }
}

// Uses processes rather than threads, as the checkout is shared between separate runs of the
// program. One child fills the directory under the marker's lock; the others wait and then find it
// complete.
TEST_F(PluginRepoTest, ConcurrentFetchesShareOneCheckout) {
  const std::string uri = MakeRemote();
  // The parent does not fetch; this object only tells where the children's checkout must appear.
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "dev"));
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        // Without a settings directory no link is made, so the test is about the checkout alone.
        PluginRepo(std::nullopt, repo_root_, Remote(uri, "dev")).Fetch();
      } catch (const std::exception& e) {
        // The parent's failure says only that a child failed: say why.
        std::fprintf(stderr, "fetch %d failed: %s\n", i, e.what());
        code = 1;
      } catch (...) {
        std::fprintf(stderr, "fetch %d failed\n", i);
        code = 1;
      }
      // _exit() does not flush stdio. It is used because a normal return would carry the child on
      // into the rest of the test run and destroy the fixture, temporary directory included, under
      // the parent.
      std::fflush(stderr);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit; a child killed by a signal must
    // count as failed too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status;
  }
  EXPECT_EQ(ReadFile(repo.root_dir() / "plugin.yaml"), "dev\n");
  EXPECT_TRUE(fs::exists(repo.root_dir().native() + ".marker"));
}

// Holds one of each kind of name that namespacing touches: downloads, definitions, an action id
// and a shim. The tool "baz" refers to "bar" so that the test can see that reference come through
// without a prefix.
constexpr char kNamespacedPlugin[] = R"(version: "0.1"
lint:
  downloads:
    - name: bar
      downloads:
        - url: https://example.com/bar
  definitions:
    - name: foo
      download: bar
      commands:
        - name: lint
          output: pass_fail
          run: foo ${target}
          success_codes: [0]
  exported_configs:
    - configs: [.foo.toml]
actions:
  definitions:
    - id: act
      run: echo hi
tools:
  downloads:
    - name: qux
      downloads:
        - url: https://example.com/qux
  definitions:
    - name: baz
      download: bar
      shims: [run]
)";

TEST_F(PluginRepoTest, NonGlobalPluginNamesAreNamespaced) {
  auto spec = LocalWith({{"plugin.yaml", kNamespacedPlugin}});
  spec.import_to_global = false;
  // The empty version turns off the range check and the empty path keeps the plugin's own root. A
  // local source skips the composite cache even with fetch set, so the files are parsed anew on
  // each Load().
  const auto layer =
      PluginRepo(settings_dir_, repo_root_, spec).Load("", {}, true);
  ASSERT_EQ(layer.lint().definitions_size(), 1);
  EXPECT_EQ(layer.lint().definitions(0).name(), "acme.foo");
  EXPECT_EQ(layer.lint().definitions(0).download(), "acme.bar");
  // "." stands for a definition found in the plugin's root itself; nested plugins get their
  // directory below the root.
  EXPECT_EQ(layer.lint().definitions(0).autogenerated_definition_path(), ".");
  EXPECT_EQ(layer.lint().downloads(0).name(), "acme.bar");
  EXPECT_EQ(layer.lint().exported_configs(0).plugin_id(), "acme");
  EXPECT_EQ(layer.actions().definitions(0).id(), "acme.act");
  EXPECT_EQ(layer.tools().downloads(0).name(), "acme.qux");
  ASSERT_EQ(layer.tools().definitions_size(), 1);
  const auto& tool = layer.tools().definitions(0);
  EXPECT_EQ(tool.name(), "acme.baz");
  EXPECT_EQ(tool.download(), "bar");  // a tool's download keeps its name
  ASSERT_EQ(tool.shims_size(), 1);
  EXPECT_EQ(tool.shims(0).name(), "acme.run");

  // Same files with just the setting flipped: names lose the "acme." prefix, while the exported
  // configs still record the plugin's id.
  spec.import_to_global = true;
  const auto global =
      PluginRepo(settings_dir_, repo_root_, spec).Load("", {}, true);
  EXPECT_EQ(global.lint().definitions(0).name(), "foo");
  EXPECT_EQ(global.tools().definitions(0).shims(0).name(), "run");
  EXPECT_EQ(global.lint().exported_configs(0).plugin_id(), "acme");
}

TEST_F(PluginRepoTest, PluginFileErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool import_to_global;
    // Beginnings of the expected messages, so "PLUGIN:" alone asks only that the YAML error names
    // the file, not for its wording. In "PLUGIN:1:10:" the numbers are line and column: the value
    // '0.2' starts at column 10, after "version: ". A missing version has no place in the file and
    // gives 0:0.
    std::vector<std::string> messages;
  } cases[] = {
      {"no file",
       {{"README", "x"}},
       true,
       {"[acme] plugin load failed; expected plugin.yaml to be present in "
        "'local-plugin'"}},
      {"wrong version",
       {{"plugin.yaml", "version: '0.2'\n"}},
       true,
       {"PLUGIN:1:10: [acme] version must be 0.1"}},
      {"missing version",
       {{"plugin.yaml", "plugin_url: x\n"}},
       true,
       {"PLUGIN:0:0: [acme] version must be 0.1"}},
      {"restricted contents",
       {{"plugin.yaml",
         "version: '0.1'\nlint:\n  enabled: [foo@1.0.0]\nruntimes:\n  "
         "definitions:\n    - type: node\n      system_version: allowed\n"}},
       false,
       // Reported in the exception's order, by message.
       {"[acme] 'import_to_global' must be true for plugins which define "
        "runtimes",
        "[acme] 'import_to_global' must be true for plugins which enable "
        "linters"}},
      {"bad yaml",
       {{"plugin.yaml", "version: '0.1'\nlint: [\n"}},
       true,
       {"PLUGIN:"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = LocalWith(c.files);
    spec.import_to_global = c.import_to_global;
    const std::string file = (repo_root_ / "local-plugin/plugin.yaml").string();
    try {
      PluginRepo(settings_dir_, repo_root_, spec).Load("", {}, true);
      ADD_FAILURE() << "no exception";
    } catch (const base::YamlParseException& e) {
      std::vector<std::string> expected;
      for (auto message : c.messages) {
        // Replaces the six letters and keeps the colon, so "PLUGIN:1:10:" becomes
        // "<repository>/local-plugin/plugin.yaml:1:10:". The path is not known when the table is
        // written.
        if (message.starts_with("PLUGIN:")) message.replace(0, 6, file);
        expected.push_back(message);
      }
      // An ASSERT, because the loop below indexes both lists and must not run past the shorter
      // one.
      ASSERT_EQ(e.errors().size(), expected.size()) << e.what();
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_THAT(e.errors()[i].message, ::testing::StartsWith(expected[i]));
        EXPECT_EQ(e.errors()[i].position.line, 4);  // the source's entry
      }
    }
  }
}

TEST_F(PluginRepoTest, PluginYamlWinsOverTorvyYaml) {
  auto spec = LocalWith({{"plugin.yaml", "version: '0.1'\nplugin_url: p\n"},
                         {"torvy.yaml", "version: '0.1'\nplugin_url: t\n"}});
  EXPECT_EQ(PluginRepo(settings_dir_, repo_root_, spec)
                .Load("", {}, true)
                .plugin_url(),
            "p");
  // The second Load() must notice the missing file, which works because a local source is never
  // served from the cache.
  fs::remove(repo_root_ / "local-plugin" / "plugin.yaml");
  EXPECT_EQ(PluginRepo(settings_dir_, repo_root_, spec)
                .Load("", {}, true)
                .plugin_url(),
            "t");
}

// An empty program version skips the check, 9.1.0 lies within '>=9.0.0', and 1.22.2 is refused.
TEST_F(PluginRepoTest, RequiredVersionIsCheckedAgainstTheProgramVersion) {
  const auto spec = LocalWith(
      {{"plugin.yaml", "version: '0.1'\nrequired_torvy_version: '>=9.0.0'\n"}});
  const PluginRepo repo(settings_dir_, repo_root_, spec);
  EXPECT_EQ(repo.Load("", {}, true).required_torvy_version(), ">=9.0.0");
  EXPECT_EQ(repo.Load("9.1.0", {}, true).required_torvy_version(), ">=9.0.0");
  struct Case {
    const char* version;
    const char* message;
  } cases[] = {
      {"1.22.2", "[acme] not loaded. Requires torvy version '>=9.0.0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    try {
      repo.Load(c.version, {}, true);
      ADD_FAILURE() << "no exception";
    } catch (const base::YamlParseException& e) {
      EXPECT_THAT(Messages(e), ElementsAre(c.message));
    }
  }
  // Rewrites the directory that `repo` reads from too, so the checks on `repo` have to come before
  // it.
  const auto bad = LocalWith(
      {{"plugin.yaml", "version: '0.1'\nrequired_torvy_version: 'banana'\n"}});
  try {
    PluginRepo(settings_dir_, repo_root_, bad).Load("1.0.0", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::YamlParseException& e) {
    EXPECT_THAT(Messages(e),
                ElementsAre("[acme] not loaded. required_torvy_version range "
                            "invalid 'banana'"));
  }
}

// The nested file asks for '>=2.0.0' and the top one for '>=1.0.0', so the merged layer shows
// whose requirement was kept. Definitions carry the directory of the file they came from, relative
// to the plugin's root.
TEST_F(PluginRepoTest, NestedPluginsMergeOverTheirParent) {
  const std::string uri = MakeRemoteWith({
      {"plugin.yaml",
       "version: '0.1'\nrequired_torvy_version: '>=1.0.0'\n"
       "plugin_url: top\n"},
      {"linters/acme/plugin.yaml",
       "version: '0.1'\nrequired_torvy_version: '>=2.0.0'\nlint:\n"
       "  definitions:\n    - name: nested\n      commands:\n"
       "        - name: lint\n          output: pass_fail\n"
       "          run: nested\n          success_codes: [0]\n"},
      {"linters/acme/deeper/plugin.yaml",
       "version: '0.1'\nactions:\n  definitions:\n    - id: deep\n"
       "      run: echo\n"},
      {".torvy/plugin.yaml", "version: '0.1'\nplugin_url: hidden\n"},
  });
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
  const auto layer = repo.Load("", {}, true);
  // Nested files never change the requirement of the plugin itself.
  EXPECT_EQ(layer.required_torvy_version(), ">=1.0.0");
  ASSERT_EQ(layer.lint().definitions_size(), 1);
  EXPECT_EQ(layer.lint().definitions(0).name(), "nested");
  EXPECT_EQ(layer.lint().definitions(0).autogenerated_definition_path(),
            "linters/acme");
  ASSERT_EQ(layer.actions().definitions_size(), 1);
  EXPECT_EQ(layer.actions().definitions(0).autogenerated_definition_path(),
            "linters/acme/deeper");
}

// Follows the two markers. The one of ".cache" guards the parsed layer, the one of the checkout
// guards the files, and each is removed in turn to see what gets rebuilt.
TEST_F(PluginRepoTest, CompositeCacheIsReadUntilInvalidated) {
  const std::string uri =
      MakeRemoteWith({{"plugin.yaml", "version: '0.1'\nplugin_url: first\n"}});
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
  EXPECT_EQ(repo.Load("", {}, true).plugin_url(), "first");
  const fs::path cache = repo.root_dir().native() + ".cache";
  EXPECT_THAT(ReadFile(cache / "composite.yaml"), HasSubstr("first"));
  EXPECT_TRUE(fs::exists(cache.native() + ".marker"));

  // Later loads read the cache, not the plugin's files.
  std::ofstream(repo.root_dir() / "plugin.yaml")
      << "version: '0.1'\nplugin_url: second\n";
  EXPECT_EQ(repo.Load("", {}, true).plugin_url(), "first");
  // Without fetching nothing is cached.
  EXPECT_EQ(repo.Load("", {}, false).plugin_url(), "second");

  // Without its marker the cache counts as incomplete, so Load() parses the files again and picks
  // up the edit made above.
  fs::remove(cache.native() + ".marker");
  EXPECT_EQ(repo.Load("", {}, true).plugin_url(), "second");

  // A new checkout drops the parsed copy of the old one.
  fs::remove(repo.root_dir().native() + ".marker");
  // Fetch() fills the checkout from the remote again, which undoes the edit, and drops the cache's
  // marker. If it left that marker, the stale "second" would be returned.
  EXPECT_EQ(repo.Load("", {}, true).plugin_url(), "first");
}

TEST_F(PluginRepoTest, BrokenCompositeCacheIsReportedAtTheSource) {
  const std::string uri = MakeRemoteWith({{"plugin.yaml", "version: '0.1'\n"}});
  auto spec = Remote(uri, "v1");
  spec.position = base::YamlPosition(".torvy/torvy.yaml", 9, 5);
  PluginRepo repo(settings_dir_, repo_root_, spec);
  // The first Load() writes composite.yaml and its marker. Only with the marker in place does the
  // next one read the cache, and so meet the broken text.
  repo.Load("", {}, true);
  std::ofstream(repo.root_dir().native() + ".cache/composite.yaml")
      << "lint: [\n";
  try {
    repo.Load("", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::YamlParseException& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_THAT(e.errors()[0].message, ::testing::StartsWith("[acme] "));
    EXPECT_EQ(e.errors()[0].position.line, 9);
  }
}

// Reads after the first keep the parsed layer beside the YAML; what they
// return never depends on which of the two was read.
TEST_F(PluginRepoTest, ParsedCompositeCacheMatchesItsYaml) {
  const std::string uri = MakeRemoteWith({
      {"plugin.yaml",
       "version: '0.1'\nrequired_torvy_version: '>=1.0.0'\nplugin_url: p\n"},
      {"linters/acme/plugin.yaml",
       "version: '0.1'\nlint:\n  definitions:\n    - name: acme\n"
       "      commands:\n        - name: lint\n          output: pass_fail\n"
       "          run: acme ${target}\n          success_codes: [0, 1]\n"},
  });
  PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
  const fs::path cache = repo.root_dir().native() + ".cache";
  // Three loads take three paths: this one parses the plugin's files and writes composite.yaml,
  // the second reads that YAML and writes composite.binpb, the third reads the binary. The version
  // has to lie within the range, or the binary form would not be written.
  const config::proto::v1::TorvyConfig written = repo.Load("1.5.0", {}, true);
  const config::proto::v1::TorvyConfig from_yaml = repo.Load("1.5.0", {}, true);
  ASSERT_TRUE(fs::exists(cache / "composite.binpb"));
  const config::proto::v1::TorvyConfig from_binary =
      repo.Load("1.5.0", {}, true);
  EXPECT_EQ(from_binary.SerializeAsString(), from_yaml.SerializeAsString());
  ASSERT_EQ(from_binary.lint().definitions_size(), 1);
  EXPECT_EQ(from_binary.lint().definitions(0).name(), "acme");
  EXPECT_EQ(written.plugin_url(), from_binary.plugin_url());

  // Another program version checks the range again, on the YAML.
  try {
    // The key on the binary's first line covers the program version as well as the YAML text. With
    // 0.9.0 it does not match, so the YAML is read and its range checked again.
    repo.Load("0.9.0", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::YamlParseException& e) {
    EXPECT_THAT(Messages(e),
                ElementsAre("[acme] not loaded. Requires torvy version "
                            "'>=1.0.0'"));
  }
}

TEST_F(PluginRepoTest, ParsedCompositeCacheGivesWayToItsYaml) {
  struct Case {
    const char* name;
    // nullptr leaves the file as the loads wrote it; an empty string is different and truncates
    // it.
    const char* yaml;    // written over composite.yaml, if any
    const char* binary;  // written over composite.binpb, if any
    const char* plugin_url;
  } cases[] = {
      {"edited YAML", "version: '0.1'\nplugin_url: edited\n", nullptr,
       "edited"},
      {"garbage", nullptr, "not a key\n\x01\x02", "first"},
      {"empty", nullptr, "", "first"},
  };
  const std::string uri =
      MakeRemoteWith({{"plugin.yaml", "version: '0.1'\nplugin_url: first\n"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one uri and thus one checkout path, so the cache of the row before has to go.
    fs::remove_all(tmp_.path() / "cache");
    PluginRepo repo(settings_dir_, repo_root_, Remote(uri, "v1"));
    const fs::path cache = repo.root_dir().native() + ".cache";
    repo.Load("1.0.0", {}, true);
    // The second load is the one that writes the binary form; the first writes just the YAML.
    repo.Load("1.0.0", {}, true);
    ASSERT_TRUE(fs::exists(cache / "composite.binpb"));
    if (c.yaml != nullptr) std::ofstream(cache / "composite.yaml") << c.yaml;
    if (c.binary != nullptr) {
      std::ofstream(cache / "composite.binpb", std::ios::binary) << c.binary;
    }
    // The edited YAML hashes to another key, and garbage or an empty file does not begin with the
    // key. In each row the binary is passed over without an error and the YAML decides.
    EXPECT_EQ(repo.Load("1.0.0", {}, true).plugin_url(), c.plugin_url);
    // The next read takes the binary form written by that one.
    EXPECT_EQ(repo.Load("1.0.0", {}, true).plugin_url(), c.plugin_url);
  }
}

TEST_F(PluginRepoTest, DefaultPluginLoadsWithoutNetwork) {
  // Neither git nor a download may be used.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (tmp_.path() / "empty-path").c_str(), 1);
  PluginSourceSpec spec;
  spec.id = std::string(kDefaultPluginSourceId);
  spec.uri = std::string(kDefaultPluginsRepoUrl);
  spec.ref = std::string(kMinimumCompatibleRef);
  PluginRepo repo(settings_dir_, repo_root_, spec);
  // Reports a call as a failure but still returns a working downloader, so the test can run on to
  // its other checks.
  repo.set_downloader_factory([](std::string url) {
    ADD_FAILURE() << "downloaded " << url;
    return net::CreateDownloader(url);
  });
  // Decided by the uri of a source that is not local; the ref has no say in it.
  EXPECT_TRUE(repo.is_bundled());
  EXPECT_EQ(repo.root_dir().parent_path(),
            tmp_.path() / "cache" / "bundled.default");
  config::proto::v1::TorvyConfig layer;
  // No umask lets others write the files whose commands the program runs.
  const mode_t umask_before = ::umask(0);
  // Catching a throw here lets the umask and PATH be restored below even when the load fails; both
  // would otherwise affect the rest of the process.
  EXPECT_NO_THROW(layer = repo.Load("", {}, true));
  ::umask(umask_before);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(fs::status(repo.root_dir() / "plugin.yaml").permissions(),
            fs::perms(0644));
  EXPECT_EQ(layer.version(), "0.1");
  // Compares the copy built into the program with the source tree, so a stale embedded file fails
  // here.
  EXPECT_EQ(ReadFile(repo.root_dir() / "plugin.yaml"),
            ReadFile(test_support::SourceDir() /
                     "torvy/cli/plugins/default_plugin/plugin.yaml"));
  EXPECT_EQ(fs::read_symlink(settings_dir_ / "plugins" / "torvy"),
            repo.root_dir());
  // Another id or import setting gets a directory of its own.
  spec.import_to_global = false;
  // The import setting goes into the hash that ends the directory's name. Constructing the object
  // is enough to see this, as the constructor creates nothing on disk.
  EXPECT_NE(PluginRepo(settings_dir_, repo_root_, spec).root_dir(),
            repo.root_dir());
}

// A code-host plugin is downloaded as an archive; the test reaches its own
// server by rewriting the code host's address.
class CodeHostPluginTest : public PluginRepoTest {
 protected:
  void SetUp() override {
    PluginRepoTest::SetUp();
    // Retries would otherwise wait in units of a second. The setting is global to the process, so
    // TearDown() puts 1000 ms back.
    net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1000));
    PluginRepoTest::TearDown();
  }

  // Records the URL as PluginRepo asked for it, then asks the test server for the same path: the
  // 18 characters of the prefix are cut off, leaving "/acme/plugins/archive/v1.0.0.zip". The
  // lambda captures `this`, so a repository using it must not outlive the fixture.
  DownloaderFactory Redirect() {
    return [this](std::string url) -> std::unique_ptr<net::Downloader> {
      urls_.push_back(url);
      const std::string prefix = "https://github.com";
      return std::make_unique<net::CurlDownloader>(
          server_.Url(url.substr(prefix.size())));
    };
  }

  PluginSourceSpec Spec(std::string ref) {
    PluginSourceSpec spec;
    spec.id = "acme";
    // No trailing slash, since Populate() appends "/archive/<ref>.zip" to the uri as it stands.
    spec.uri = "https://github.com/acme/plugins";
    spec.ref = std::move(ref);
    return spec;
  }

  net::testing::TestHttpServer server_;
  // Grows by one for each downloader made, not for each request, so it tells a new fetch from a
  // retry within one.
  std::vector<std::string> urls_;
};

TEST_F(CodeHostPluginTest, LoadsTheArchiveOfTheRef) {
  // The top directory is dropped on extraction, so "plugins-1.0.0/plugin.yaml" ends up as
  // plugin.yaml in the checkout.
  const std::string zip =
      ZipBytes({{"plugins-1.0.0/plugin.yaml",
                 "version: 0.1\nrequired_torvy_version: '>=1.0.0'\n"}});
  // One failed answer first: the download is retried.
  server_.Script("/acme/plugins/archive/v1.0.0.zip",
                 {{.status = 500, .body = "try again"}, {.body = zip}});
  PluginRepo repo(settings_dir_, repo_root_, Spec("v1.0.0"));
  repo.set_downloader_factory(Redirect());
  const auto layer = repo.Load("", {}, true);
  EXPECT_EQ(layer.required_torvy_version(), ">=1.0.0");
  EXPECT_EQ(urls_.size(), 1u);
  EXPECT_EQ(urls_[0], "https://github.com/acme/plugins/archive/v1.0.0.zip");
  // One downloader but two requests: the scripted 500 and the answer that followed it.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(fs::exists(repo.root_dir() / "plugin.yaml"));
  EXPECT_FALSE(fs::exists(repo.root_dir() / net::kArchiveFileName));
  EXPECT_TRUE(fs::exists(repo.root_dir().native() + ".marker"));
  EXPECT_EQ(fs::read_symlink(settings_dir_ / "plugins" / "acme"),
            repo.root_dir());
  repo.Load("", {}, true);  // complete: no second download
  EXPECT_EQ(urls_.size(), 1u);
}

TEST_F(CodeHostPluginTest, FailedDownloadIsReportedAndRetriedNextTime) {
  PluginRepo repo(settings_dir_, repo_root_, Spec("v9"));
  repo.set_downloader_factory(Redirect());
  const std::string served = server_.Url("/acme/plugins/archive/v9.zip");
  try {
    repo.Load("", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_EQ(e.what(),
              fmt::format("Unable to download plugin "
                          "https://github.com/acme/plugins/archive/v9.zip: "
                          "HTTP 404 '{}'",
                          served));
  }
  // Three whole attempts, each a single transfer: statuses are not retried.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_FALSE(fs::exists(repo.root_dir()));
  EXPECT_FALSE(fs::exists(repo.root_dir().native() + ".marker"));

  // The failed fetch left neither directory nor marker, so the same object starts over and
  // succeeds once the file is served.
  server_.Serve(
      "/acme/plugins/archive/v9.zip",
      {.body = ZipBytes({{"plugins-9/plugin.yaml", "version: 0.1\n"}})});
  repo.Load("", {}, true);
  EXPECT_TRUE(fs::exists(repo.root_dir() / "plugin.yaml"));
}

// The second entry climbs out of the directory being filled. The archive is refused as a whole
// instead of skipping that entry, so the valid plugin.yaml does not stay behind either.
TEST_F(CodeHostPluginTest, UnsafeArchiveIsRefused) {
  server_.Serve("/acme/plugins/archive/evil.zip",
                {.body = ZipBytes({{"plugins/plugin.yaml", "version: 0.1\n"},
                                   {"plugins/../../escape", "x"}})});
  PluginRepo repo(settings_dir_, repo_root_, Spec("evil"));
  repo.set_downloader_factory(Redirect());
  try {
    repo.Load("", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unable to download plugin "));
    // The archive's URL contains no "..", so the dots must come from the reason given for the
    // refusal.
    EXPECT_THAT(e.what(), HasSubstr(".."));
  }
  EXPECT_FALSE(fs::exists(repo.root_dir().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(repo.root_dir()));
}

}  // namespace
}  // namespace torvy::cli::plugins
