/*
 * Runs AppContext against real files and real git repositories in a scratch directory. The fixture
 * points the environment at that directory, Make() builds a context whose clock is now_, and
 * WriteConfig() rewrites torvy.yaml with a new modification time so that the next request notices
 * it. Most checks ask one context twice and compare pointers, addresses, log text or exceptions to
 * tell a kept result from a fresh load. Two clocks are in play: tests step now_ by hand for the
 * wait after a failed load, while file times come from the file system's clock.
 */
#include "torvy/cli/context/app_context.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteText;

// Binary mode keeps every byte as it is on disk, so comparisons cover line ends too. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A repository root with a prepared working area in a scratch cache root.
class AppContextTest : public ::testing::Test {
 protected:
  // Keeps settings of the surrounding shell out of the tests. A nullopt is not the same as an
  // empty string: GetApiAddress() returns an empty TORVY_API_ADDRESS as it stands, but passes over
  // one that was set to nullopt.
  AppContextTest() {
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("TORVY_PLUGINS_CACHE", std::nullopt);
    env_.Set("TORVY_API_ADDRESS", std::nullopt);
    env_.Set("HOME", scratch_.path().string());
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    // Only the directory is made. Until a test calls WriteConfig() there is no torvy.yaml, and the
    // repository counts as not set up.
    fs::create_directories(repo_ / ".torvy");
  }

  std::unique_ptr<AppContext> Make(RunMode mode = RunMode::kClient,
                                   RepoKind kind = RepoKind::kTorvy) {
    auto paths = TryPreparePaths(repo_, scratch_.path() / "cache");
    // An ASSERT would not compile here, because it returns void from a function that has a result.
    EXPECT_NE(paths, nullptr);
    auto context = std::make_unique<AppContext>(std::move(paths), mode, kind);
    // The lambda reads now_ through the fixture at each call, so a test can move time after the
    // context is built. The context must not outlive the fixture.
    context->SetClockForTesting([this] { return now_; });
    return context;
  }

  // Puts the version line in front of `body`, so callers pass only what follows it; an empty body
  // is a valid configuration.
  void WriteConfig(const std::string& body) {
    const fs::path file = repo_ / ".torvy" / "torvy.yaml";
    WriteText(file, "version: 0.1\n" + body);
    // Every write must be seen, however close in time to the last. An hour
    // ahead, the time is trusted however slow a load is: a time close to
    // the load's own makes the next request read the file again.
    fs::last_write_time(file, fs::file_time_type::clock::now() +
                                  std::chrono::hours(1) +
                                  std::chrono::seconds(++writes_));
  }

  // Must stay above repo_, whose initialiser calls scratch_.path(); members are initialised in the
  // order of their declaration.
  ScratchDir scratch_;
  EnvOverride env_;
  const fs::path repo_ = scratch_.path() / "repo";
  // A fixed start, so the context's time moves only when a test adds to it.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point() + std::chrono::hours(500000);
  // Makes the file times of one test differ: the first write is dated 3601 seconds ahead, the
  // second 3602, and so on.
  int writes_ = 0;
};

// ---- construction ----------------------------------------------------------

TEST_F(AppContextTest, WithoutPathsThereIsNoLogFileAndNoPromptStore) {
  // The capture starts before the context is built because the expected line is logged by the
  // constructor.
  base::LogCapture log;
  AppContext context(nullptr, RunMode::kDaemon, RepoKind::kNone);
  EXPECT_THAT(log.text(), HasSubstr("AppContext created: paths?=false"));
  EXPECT_EQ(context.options.log_file, Options().log_file);
  EXPECT_FALSE(context.prompt_store.has_value());
  EXPECT_EQ(context.color, 1);
  EXPECT_FALSE(context.HasTorvyYaml());
}

TEST_F(AppContextTest, LogFileFollowsTheRunModeAndPromptsDirIsCreated) {
  struct {
    RunMode mode;
    std::string file;
  } cases[] = {
      {RunMode::kClient, "cli.log"},         {RunMode::kDaemon, "daemon.log"},
      {RunMode::kLspProxy, "lsp_proxy.log"}, {RunMode::kUnknown, "unknown.log"},
      {static_cast<RunMode>(9), ""},  // outside the table: the directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto context = Make(c.mode);
    const fs::path logs = context->paths->logs_dir;
    // The empty name needs its own branch: appending an empty path would add a trailing separator,
    // and the text would no longer equal that of the directory.
    EXPECT_EQ(context->options.log_file,
              c.file.empty() ? logs.string() : (logs / c.file).string());
    ASSERT_TRUE(context->prompt_store.has_value());
    EXPECT_EQ(context->prompt_store->dir.path(), context->paths->prompts_dir);
    EXPECT_TRUE(fs::is_directory(context->paths->prompts_dir));
  }
}

TEST_F(AppContextTest, PromptsDirThatCannotBeCreatedFailsConstruction) {
  auto paths = TryPreparePaths(repo_, scratch_.path() / "cache");
  ASSERT_NE(paths, nullptr);
  WriteText(scratch_.path() / "file", "x");
  // The parent is a regular file, so creating the directory fails even for root, which a check
  // built on permissions would not ensure.
  paths->prompts_dir = scratch_.path() / "file" / "prompts";
  EXPECT_THROW(AppContext(std::move(paths), RunMode::kClient, RepoKind::kGit),
               std::exception);
}

TEST_F(AppContextTest, StandardStreamsStayOpenAfterTheContextIsGone) {
  { AppContext context(nullptr, RunMode::kClient, RepoKind::kNone); }
  // Looks at both layers: fcntl() gives -1 if the descriptor was closed, and fprintf() of an empty
  // string prints nothing but still goes through the stdio stream.
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_GE(std::fprintf(stdout, "%s", ""), 0);
}

// ---- AuthManager queries ---------------------------------------------------

TEST_F(AppContextTest, ApiAddressPrecedence) {
  // One context serves all four steps, so the environment and the file must be looked at again on
  // each request and not just at construction.
  auto context = Make();
  WriteConfig("api: {address: repo.example:1}\n");
  // A variable that is set but empty still wins over the file: the answer is the empty string, not
  // repo.example:1.
  env_.Set("TORVY_API_ADDRESS", "");
  EXPECT_EQ(context->GetApiAddress(), "");
  env_.Set("TORVY_API_ADDRESS", "env.example:2");
  EXPECT_EQ(context->GetApiAddress(), "env.example:2");
  env_.Set("TORVY_API_ADDRESS", std::nullopt);
  EXPECT_EQ(context->GetApiAddress(), "repo.example:1");
  // With neither the variable nor an address in the file, the built-in address is left. Only its
  // port is checked.
  WriteConfig("");
  EXPECT_THAT(context->GetApiAddress(), ::testing::EndsWith(":8443"));
}

// The answer depends on who named the address, not on its text: evil.example:443 is refused while
// only torvy.yaml names it, and accepted once the environment variable gives the same value.
TEST_F(AppContextTest, UserTokensGoOnlyToAddressesTheUserChose) {
  auto context = Make();
  EXPECT_TRUE(context->MaySendUserTokens());  // built-in address
  WriteConfig("api: {address: evil.example:443}\n");
  {
    base::LogCapture log;
    EXPECT_FALSE(context->MaySendUserTokens());
    EXPECT_THAT(log.text(), HasSubstr("Not sending the user's login tokens"));
  }
  env_.Set("TORVY_API_ADDRESS", "evil.example:443");
  EXPECT_TRUE(context->MaySendUserTokens());
  env_.Set("TORVY_API_ADDRESS", std::nullopt);
  // torvy.yaml still names evil.example:443 at this point, so the next check also shows that the
  // user's file overrides the repository's.
  WriteText(repo_ / ".torvy" / "user_torvy.yaml",
            "version: 0.1\napi: {address: mine.example:443}\n");
  EXPECT_EQ(context->GetApiAddress(), "mine.example:443");
  EXPECT_TRUE(context->MaySendUserTokens());
}

// A hostile repository can commit its own "user" file with `git add -f`;
// that file is not the user's choice.
TEST_F(AppContextTest, TrackedUserFilesChooseNoAddress) {
  // Both files name the same address, so the outcome can turn only on whether the user file counts
  // as the user's own.
  WriteConfig("api: {address: evil.example:443}\n");
  for (const char* name : {"user.yaml", "user_torvy.yaml"}) {
    SCOPED_TRACE(name);
    const fs::path user = repo_ / ".torvy" / name;
    WriteText(user, "version: 0.1\napi: {address: evil.example:443}\n");
    // The quotes keep a path with spaces as one shell argument.
    const std::string git = "git -C '" + repo_.string() + "' ";
    // Staging is enough for git to track the file; no commit is needed. Running init again in the
    // second round leaves the existing repository in place.
    ASSERT_EQ(
        std::system(
            (git + "init -q && " + git + "add -f .torvy/" + name).c_str()),
        0);
    {
      // Each check builds a new context, so no earlier answer about the file can be carried over.
      auto context = Make(RunMode::kClient, RepoKind::kGit);
      base::LogCapture log;
      EXPECT_FALSE(context->MaySendUserTokens());
      EXPECT_THAT(log.text(), HasSubstr("git tracks that file"));
    }
    // The same file, untracked, is the user's own.
    ASSERT_EQ(std::system((git + "rm -q --cached .torvy/" + name).c_str()), 0);
    EXPECT_TRUE(Make(RunMode::kClient, RepoKind::kGit)->MaySendUserTokens());
    // Otherwise user.yaml, by now untracked, would still be there in the second round and could
    // vouch for the address in place of user_torvy.yaml.
    fs::remove(user);
  }
}

// A source counts only if its URI equals the default URL exactly and its ref is not empty. Of the
// five sources added, the first has another URI, the second an empty ref and the third a trailing
// slash, so the fourth gives v9.9.9 and the fifth is not reached. An empty ref is passed over and
// does not end the search.
TEST(DefaultPluginsRefTest, FirstNonEmptyRefOfTheDefaultRepository) {
  const std::string url(plugins::kDefaultPluginsRepoUrl);
  config::proto::v1::TorvyConfig config;
  EXPECT_EQ(DefaultPluginsRefOf(config), std::nullopt);
  auto add = [&](const std::string& uri, const std::string& ref) {
    auto* source = config.mutable_plugins()->add_sources();
    source->set_uri(uri);
    source->set_ref(ref);
  };
  add("https://example.invalid/other", "v1.0.0");
  add(url, "");
  EXPECT_EQ(DefaultPluginsRefOf(config), std::nullopt);
  add(url + "/", "v0.0.1");  // not exactly the URL
  add(url, "v9.9.9");
  add(url, "v8.8.8");
  EXPECT_EQ(DefaultPluginsRefOf(config), "v9.9.9");
}

TEST_F(AppContextTest, DefaultPluginsRefOfTheRepositoryConfiguration) {
  auto context = Make();
  WriteConfig("");
  // The loader pins the default plugins repository at a usable ref.
  EXPECT_EQ(context->GetDefaultPluginsRef(),
            DefaultPluginsRefOf(*context->GetTorvyConfigPb()));
  // Needed beside the comparison above, which would also hold if both sides were nullopt.
  EXPECT_TRUE(context->GetDefaultPluginsRef().has_value());
}

// ---- source control
// ----------------------------------------------------------

TEST_F(AppContextTest, NoSourceControlForKindNone) {
  auto context = Make(RunMode::kClient, RepoKind::kNone);
  // The two calls differ only in how they report absence: TryGetSourceControl() gives null,
  // GetSourceControl() throws.
  EXPECT_EQ(context->TryGetSourceControl(), nullptr);
  try {
    context->GetSourceControl();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AppContext has no source control");
  }
}

TEST_F(AppContextTest, SourceControlIsBuiltOnceAndGetsSettingsEachCall) {
  // The identity is passed with -c because HOME points at the scratch directory, where there is no
  // git configuration. The commit must come before `branch trunk`, since a new branch needs a
  // commit to point to.
  const std::string git = "git -C " + repo_.string();
  ASSERT_EQ(
      std::system(("git init -q -b main " + repo_.string() + " && " + git +
                   " -c user.email=a@b -c user.name=n commit -q "
                   "--allow-empty -m x && " +
                   git + " branch trunk")
                      .c_str()),
      0);
  auto context = Make(RunMode::kClient, RepoKind::kGit);
  WriteConfig("");
  auto first = context->TryGetSourceControl();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetTorvyBranch(), "main");
  WriteConfig("repo: {torvy_branch: trunk}\n");
  auto second = context->TryGetSourceControl();
  // The same object now answers "trunk", so the setting is applied to the kept object on each
  // call. Anyone still holding `first` sees the new branch as well.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->GetTorvyBranch(), "trunk");
}

// A failed construction must not be remembered: the same context has to succeed as soon as the
// repository exists.
TEST_F(AppContextTest, GitSourceControlFailureIsRetried) {
  auto context = Make(RunMode::kClient, RepoKind::kGit);  // no .git yet
  EXPECT_ANY_THROW(context->TryGetSourceControl());
  ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
  EXPECT_NE(context->TryGetSourceControl(), nullptr);
}

// ---- repository configuration ----------------------------------------------

TEST_F(AppContextTest, ContextIsReusedUntilAFileChanges) {
  auto context = Make();
  WriteConfig("");
  auto first = context->GetTorvyContext();
  EXPECT_EQ(context->GetTorvyContext(), first);
  // The content is the same as before and only the file time differs, which is enough for a new
  // context: times are compared, not text.
  WriteConfig("");  // touched
  auto second = context->GetTorvyContext();
  EXPECT_NE(second, first);
  EXPECT_EQ(context->GetTorvyContext(), second);
  // `second` keeps the older context alive, so a new one cannot land at the same address and look
  // equal by chance.
  EXPECT_NE(context->GetTorvyContext(/*force_reload=*/true), second);
}

// A runtime's version command starts a process; the client, which mostly
// reads the configuration alone, makes runtimes only when asked for them.
TEST_F(AppContextTest, ClientMakesRuntimesOnlyForTheRepositoryContext) {
  // The version command creates this file, so its presence shows that a process was started.
  const fs::path marker = scratch_.path() / "probed";
  // `version` is what the command prints, as in "ruby 2.0.0", and not the requirement, which stays
  // at >=1.0.0. So 2.0.0 fits and 0.5.0 does not.
  const auto runtime = [&marker](const std::string& version) {
    return "runtimes:\n"
           "  definitions:\n"
           "    - type: ruby\n"
           "      system_version: required\n"
           "      version: \">=1.0.0\"\n"
           "      enabled: true\n"
           "      version_commands:\n"
           "        - run: /bin/sh -c '/usr/bin/touch " +
           marker.string() + "; echo ruby " + version +
           "'\n"
           "          parse_regex: ruby ${semver}\n";
  };
  const struct {
    RunMode mode;
    const char* version;
    bool probed_by_config;
  } cases[] = {
      {RunMode::kClient, "2.0.0", false},
      {RunMode::kDaemon, "2.0.0", true},
      // Too old: the repository context fails as it always did.
      {RunMode::kClient, "0.5.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(c.mode), c.version));
    // Clears the trace of the case before, which would otherwise pass for a process started by
    // this one.
    fs::remove(marker);
    WriteConfig(runtime(c.version) + "api: {address: mine:1}\n");
    auto context = Make(c.mode);
    const bool fits = std::string_view(c.version) != "0.5.0";
    // The configuration alone needs no runtime, fitting or not.
    ASSERT_NO_THROW(context->GetTorvyConfigAlone());
    EXPECT_EQ(context->TryGetTorvyConfigPb()->api().address(), "mine:1");
    // Checked before anything asks for the repository context: the daemon has already run the
    // command by now, the client has not.
    EXPECT_EQ(fs::exists(marker), c.probed_by_config);
    if (fits) {
      std::shared_ptr<TorvyContext> repo = context->GetTorvyContext();
      // For the client this is the first request that needs runtimes, so the marker appears only
      // here.
      EXPECT_TRUE(fs::exists(marker));
      ASSERT_NE(repo->FindRuntime(runtimes::RuntimeType::kRuby), nullptr);
      EXPECT_EQ(repo->FindRuntime(runtimes::RuntimeType::kRuby)->GetVersion(),
                c.version);
    } else {
      // GetTorvyConfigPb() checks the whole context, as before.
      EXPECT_THAT([&] { context->GetTorvyConfigPb(); },
                  ::testing::ThrowsMessage<base::UserException>(
                      HasSubstr("you must have version >=1.0.0 installed; "
                                "yours is 0.5.0")));
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_ANY_THROW(context->GetTorvyContext());
      // Then the built-in context serves, as after any failed load.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
          context->TryGetTorvyContext()->config(),
          config::LoadDefault(nullptr)));
    }
  }
}

// The .torvy directory exists but holds no torvy.yaml. GetTorvyConfigPb() reports that as an
// error, while TryGetTorvyConfigPb() logs the failure and hands out the built-in configuration.
TEST_F(AppContextTest, NotSetUpServesTheBuiltInConfiguration) {
  auto context = Make();
  try {
    context->GetTorvyConfigPb();
    FAIL() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "Torvy is not set up in this context. Cannot load config.");
  }
  base::LogCapture log;
  auto built_in = context->TryGetTorvyConfigPb();
  ASSERT_NE(built_in, nullptr);
  EXPECT_THAT(log.text(), HasSubstr("TryGetTorvyConfigPb failed"));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *built_in, config::LoadDefault(nullptr)));
  EXPECT_EQ(context->GetTorvyContext(), context->GetTorvyContext());
  // Equal pointers, not just equal content: the built-in context and TryGetTorvyConfigPb() share
  // one configuration object. GetTorvyContext() does not throw here, unlike GetTorvyConfigPb().
  EXPECT_EQ(context->GetTorvyContext()->config_ptr(), built_in);
}

// Steps now_ through the wait after a failure at second 0. At second 4 the stored exception is
// thrown again, at second 6 the file is parsed and fails anew, and at second 7, one second into
// the next wait, a changed file is read without delay.
TEST_F(AppContextTest, BrokenConfigurationIsRetriedAfterTheWindow) {
  auto context = Make();
  WriteConfig("lint: [unclosed\n");
  std::exception_ptr first;
  try {
    context->GetTorvyContext();
  } catch (...) {
    first = std::current_exception();
  }
  ASSERT_TRUE(first);
  auto built_in = context->TryGetTorvyContext();
  ASSERT_NE(built_in, nullptr);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      built_in->config(), config::LoadDefault(nullptr)));

  // Within the window the same exception comes back and nothing is parsed:
  // even a load time the file could not give is left alone.
  now_ += std::chrono::seconds(4);
  // Serves as evidence of parsing: the value changes with a load even if that load fails, so an
  // equal value means that no load took place.
  const auto load_time = context->torvy_context_load_time;
  try {
    context->GetTorvyContext();
    FAIL() << "no exception";
  } catch (...) {
    // Compares identity: the stored exception must come back, not a new one with the same text.
    EXPECT_EQ(std::current_exception(), first);
  }
  EXPECT_EQ(context->torvy_context_load_time, load_time);

  now_ += std::chrono::seconds(2);  // past the window: parsed again
  EXPECT_ANY_THROW(context->GetTorvyContext());
  EXPECT_NE(context->torvy_context_load_time, load_time);

  // A fix inside the window is read at once.
  now_ += std::chrono::seconds(1);
  WriteConfig("api: {address: fixed:1}\n");
  EXPECT_EQ(context->GetTorvyConfigPb()->api().address(), "fixed:1");
  // A successful load has to clear the stored error, or later requests could still throw it.
  EXPECT_EQ(context->torvy_context_error, nullptr);
}

// An editor that truncates a file and fills it again within one tick of the
// kernel's file clock leaves the time of the torn state: a load that read
// the empty file must not be kept for good.
TEST_F(AppContextTest, AFileRefilledWithinOneClockTickIsReadAgain) {
  auto context = Make();
  const fs::path file = repo_ / ".torvy" / "torvy.yaml";
  // Stamping both writes with this one value imitates two writes within a tick. WriteConfig()
  // would not do, as its dates lie ahead and differ at each call.
  const fs::file_time_type tick = fs::file_time_type::clock::now();
  WriteText(file, "");
  fs::last_write_time(file, tick);
  EXPECT_ANY_THROW(context->GetTorvyContext());  // no version line

  WriteText(file, "version: 0.1\napi: {address: refilled:1}\n");
  fs::last_write_time(file, tick);
  // The file time is the same as for the failed load, and now_ has not moved either, so the wait
  // after a failure is still running. Only doubt about a time so close to the load's own can lead
  // to this second read.
  EXPECT_EQ(context->GetTorvyConfigPb()->api().address(), "refilled:1");

  // A time well before the load proves the file was read whole: reused.
  WriteText(file, "version: 0.1\napi: {address: settled:1}\n");
  fs::last_write_time(file, tick - std::chrono::seconds(10));
  const auto settled = context->GetTorvyContext();
  EXPECT_EQ(settled->config().api().address(), "settled:1");
  EXPECT_EQ(context->GetTorvyContext(), settled);
}

// Groups are keyed by linter and command name. A limit of 3 creates one, 2 changes the limit
// inside the same object so that those who hold it stay in the same group, and 0 removes the
// entry.
TEST_F(AppContextTest, ConcurrencyGroupsFollowTheConfiguration) {
  auto context = Make();
  auto linter = [](int limit) {
    return "lint:\n  definitions:\n    - name: mylint\n      files: "
           "[ALL]\n      commands:\n        - name: check\n          "
           "output: pass_fail\n          run: \"true\"\n          "
           "success_codes: [0, 1]\n          max_concurrency: " +
           std::to_string(limit) + "\n";
  };
  WriteConfig(linter(3));
  context->GetTorvyContext();
  std::shared_ptr<base::ConcurrencyGroup> group;
  {
    std::lock_guard lock(context->concurrency_mutex);
    // Checked with contains() first because operator[] would insert a null group for a missing
    // key. The inner block ends the lock before the next GetTorvyContext() changes the map.
    ASSERT_TRUE(context->concurrency_groups.contains("mylint/check"));
    group = context->concurrency_groups["mylint/check"];
  }
  EXPECT_EQ(group->limit, 3u);

  WriteConfig(linter(2));
  context->GetTorvyContext();
  {
    std::lock_guard lock(context->concurrency_mutex);
    EXPECT_EQ(context->concurrency_groups["mylint/check"], group);
  }
  EXPECT_EQ(group->limit, 2u);

  WriteConfig(linter(0));
  context->GetTorvyContext();
  std::lock_guard lock(context->concurrency_mutex);
  EXPECT_FALSE(context->concurrency_groups.contains("mylint/check"));
}

TEST_F(AppContextTest, ConcurrentRequestsShareOneLoad) {
  auto context = Make();
  // The future date matters here: with a file time close to the load, later threads would read the
  // file again and get contexts of their own.
  WriteConfig("");
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them; no lock is needed.
  std::vector<std::shared_ptr<TorvyContext>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = context->GetTorvyContext(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& one : seen) EXPECT_EQ(one, seen[0]);
}

// ---- editing torvy.yaml
// ------------------------------------------------------

TEST_F(AppContextTest, EditKeepsTheFormatLineAndReplacesTheFileWhole) {
  auto context = Make();
  WriteConfig("api: {address: a:1}\n");
  const fs::path file = repo_ / ".torvy" / "torvy.yaml";
  // A mode unlike the usual 0644, so that a replacement file created with default permissions
  // would be noticed.
  fs::permissions(file, fs::perms(0640));
  std::string seen;
  EXPECT_TRUE(context->TryEditTorvyYaml([&](const std::string& text) {
    seen = text;
    return std::optional<std::string>("api: {address: b:2}\n");
  }));
  // The edit function neither sees nor returns the version line. It is taken off before the call
  // and put back in front of the result, so an edit cannot lose it.
  EXPECT_EQ(seen, "api: {address: a:1}\n");
  EXPECT_EQ(ReadText(file), "version: 0.1\napi: {address: b:2}\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  std::vector<fs::path> left;
  // A file replaced as a whole is first written under another name; none of these temporary files
  // may stay behind.
  for (const auto& entry : fs::directory_iterator(repo_ / ".torvy")) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
      left.push_back(entry.path());
    }
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
  EXPECT_EQ(context->GetTorvyConfigPb()->api().address(), "b:2");
}

TEST_F(AppContextTest, EditsThatGiveNothingOrBadYamlLeaveTheFileAlone) {
  auto context = Make();
  WriteConfig("api: {address: a:1}\n");
  const fs::path file = repo_ / ".torvy" / "torvy.yaml";
  const std::string before = ReadText(file);
  // Equal text alone would not rule out a rewrite with the same bytes; an unchanged time does.
  const auto mtime = fs::last_write_time(file);
  struct {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> edit;
    bool warns;
  } cases[] = {
      {"nothing", [](const std::string&) { return std::nullopt; }, false},
      {"bad yaml",
       [](const std::string&) { return std::optional<std::string>("a: [\n"); },
       true},
      {"empty function", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps the count of warnings from adding up over the loop.
    base::LogCapture log;
    EXPECT_FALSE(context->TryEditTorvyYaml(c.edit));
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);
    EXPECT_EQ(testing::Warnings(log.text()).size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_THAT(log.text(),
                  HasSubstr("Encountered error while trying to edit "
                            "torvy.yaml, bailing out: "));
    }
  }
}

TEST_F(AppContextTest, EditOfAMissingFileThrows) {
  auto context = Make();
  // A missing file is reported by an exception, unlike a failed edit. A context without paths has
  // no file to try, so there the result is just false.
  EXPECT_THROW(context->TryEditConfigYaml(
                   repo_ / ".torvy" / "absent.yaml",
                   [](const std::string& t) { return std::optional(t); }),
               base::ErrnoException);
  AppContext without(nullptr, RunMode::kClient, RepoKind::kNone);
  EXPECT_FALSE(without.TryEditTorvyYaml(
      [](const std::string& t) { return std::optional(t); }));
}

}  // namespace
}  // namespace torvy::cli::context
