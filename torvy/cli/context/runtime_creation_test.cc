/*
 * Tests the runtime factory against a scratch directory that holds a repository, a home directory
 * and a download cache. The fixture keeps download definitions in a map, and Create passes a
 * lookup into that map to CreateRuntime, so a test shapes the outcome by editing the map before it
 * calls Create. The rbenv rules are first checked on the bare override function and then once
 * through a finished Ruby runtime. The remaining tests cover the class chosen for a type, the
 * errors and PHP's extra conditions.
 */
#include "torvy/cli/context/runtime_creation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using runtimes::RuntimeConfig;
using runtimes::RuntimeType;
using runtimes::SystemVersion;

// Binary mode keeps line endings exactly as given, which the version file rows depend on. Existing
// content is replaced.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RuntimeCreationTest : public ::testing::Test {
 protected:
  RuntimeCreationTest() {
    auto paths = std::make_shared<config::Paths>();
    paths->repo_root = dir_.path() / "repo";
    fs::create_directories(paths->repo_root);
    paths_ = paths;
    // Creating a PHP runtime with a composer definition asks for the cache directory; this keeps
    // it inside the scratch directory.
    env_.Set("TORVY_DOWNLOAD_CACHE", (dir_.path() / "cache").string());
  }

  // The returned pointers refer to elements of `downloads_`. A std::map keeps them valid while
  // other entries are added, but not once their own entry is erased.
  DownloadLookup Lookup() {
    return [this](const std::string& name) -> const base::Download* {
      auto it = downloads_.find(name);
      return it == downloads_.end() ? nullptr : &it->second;
    };
  }
  std::unique_ptr<runtimes::Runtime> Create(
      const RuntimeConfig& config,
      std::shared_ptr<const runtimes::Runtime> git_bash = nullptr) {
    return CreateRuntime(config, std::move(git_bash), paths_, Lookup());
  }
  // The definition leaves its entry's `os` unset; the last PHP test sets it to make the same
  // definition fail to resolve.
  static base::Download Resolvable(const std::string& name) {
    base::Download download;
    download.name = name;
    download.version = "1.0.0";
    base::DownloadEntry entry;
    entry.url = "https://example.invalid/${version}";
    download.downloads.push_back(entry);
    return download;
  }

  testing::ScratchDir dir_;
  testing::EnvOverride env_;
  std::shared_ptr<const config::Paths> paths_;
  std::map<std::string, base::Download> downloads_;
};

TEST_F(RuntimeCreationTest, ReadVersionFile) {
  // Only the first line counts, and only its line feed is dropped: "3.1.0\r\n" keeps the carriage
  // return. An empty file or first line gives "", which differs from the missing value expected
  // further down.
  struct {
    const char* content;
    std::optional<std::string> version;
  } cases[] = {
      {"3.2.2\n", "3.2.2"},     {"3.1.0\n\n", "3.1.0"},
      {"3.1.0\r\n", "3.1.0\r"}, {"", ""},
      {"\n3.0.0\n", ""},        {"3.3.0", "3.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write(dir_.path() / "v", c.content);
    EXPECT_EQ(ReadVersionFile(dir_.path() / "v"), c.version);
  }
  EXPECT_EQ(ReadVersionFile(dir_.path() / "missing"), std::nullopt);
  // A directory cannot be read as a file; that selects nothing.
  EXPECT_EQ(ReadVersionFile(dir_.path()), std::nullopt);
}

TEST_F(RuntimeCreationTest, RubyOverridesFollowRbenv) {
  const fs::path home = dir_.path() / "home";
  const fs::path repo = paths_->repo_root;
  // A null pointer means that the file is not written, while "" writes an empty one; the "empty
  // local counts" row depends on that difference.
  struct {
    const char* name;
    SystemVersion system_version;
    const char* local;   // null: no .ruby-version
    const char* global;  // null: no ~/.rbenv/version
    bool path_set;
    const char* version;  // null: no override
  } cases[] = {
      {"local file", SystemVersion::kAllowed, "3.2.2\n", nullptr, true,
       "3.2.2"},
      {"local wins over global", SystemVersion::kRequired, "3.2.2\n", "3.0.0\n",
       true, "3.2.2"},
      {"global only", SystemVersion::kAllowed, nullptr, "3.0.0\n", true,
       "3.0.0"},
      {"empty local counts", SystemVersion::kAllowed, "", "3.0.0\n", true, ""},
      {"no version file", SystemVersion::kAllowed, nullptr, nullptr, true,
       nullptr},
      {"PATH unset", SystemVersion::kAllowed, "3.2.2\n", nullptr, false,
       nullptr},
      {"system ignored", SystemVersion::kIgnored, "3.2.2\n", nullptr, true,
       nullptr},
      {"system unspecified", SystemVersion::kUnspecified, "3.2.2\n", nullptr,
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind. Otherwise the .ruby-version of "local wins over
    // global" would still be there for "global only".
    fs::remove(repo / ".ruby-version");
    fs::remove_all(home);
    if (c.local) Write(repo / ".ruby-version", c.local);
    if (c.global) Write(home / ".rbenv/version", c.global);
    testing::EnvOverride env;
    env.Set("HOME", home.string());
    // The nullopt case removes PATH altogether instead of setting it to an empty string.
    env.Set("PATH",
            c.path_set ? std::optional<std::string>("/usr/bin") : std::nullopt);
    RuntimeConfig config;
    config.type = RuntimeType::kRuby;
    config.system_version = c.system_version;
    const base::TokenValues overrides = MakeRubyOverrides(config, repo);
    if (c.version == nullptr) {
      EXPECT_TRUE(overrides.empty());
      // There is no version to build an expected PATH from.
      continue;
    }
    EXPECT_EQ(overrides,
              (base::TokenValues{
                  {"PATH", fmt::format("{}/.rbenv/versions/{}/bin:/usr/bin",
                                       home.string(), c.version)}}));
  }
}

TEST_F(RuntimeCreationTest, RubyRuntimeInheritsTheOverride) {
  Write(paths_->repo_root / ".ruby-version", "3.2.2\n");
  // This directory need not exist: the repository's own version file is found first, and the path
  // is only put together as text.
  env_.Set("HOME", "/home/u");
  env_.Set("PATH", "/usr/bin");
  RuntimeConfig config;
  config.type = RuntimeType::kRuby;
  // Requiring the system version also lets the runtime be created without a download.
  config.system_version = SystemVersion::kRequired;
  auto runtime = Create(config);
  ASSERT_NE(dynamic_cast<runtimes::RubyRuntime*>(runtime.get()), nullptr);
  EXPECT_EQ(runtime->inherited_environment(),
            (base::TokenValues{
                {"PATH", "/home/u/.rbenv/versions/3.2.2/bin:/usr/bin"}}));
}

TEST_F(RuntimeCreationTest, KindsAndDownloads) {
  downloads_["node"] = Resolvable("node");
  RuntimeConfig config;
  config.system_version = SystemVersion::kIgnored;
  config.download = "node";
  config.version = "18.0.0";
  config.enabled = true;
  config.type = RuntimeType::kNode;
  auto node = Create(config);
  ASSERT_NE(dynamic_cast<runtimes::NodeRuntime*>(node.get()), nullptr);
  // The runtime reports the definition as it stands in the map, still with its own version 1.0.0.
  EXPECT_EQ(node->download_config(), downloads_["node"]);
  ASSERT_NE(node->download(), nullptr);
  // The version in the configuration wins over the definition's: 18.0.0, not 1.0.0.
  EXPECT_EQ(node->download()->version(), "18.0.0");
  EXPECT_TRUE(node->inherited_environment().empty());

  struct {
    RuntimeType type;
    // A plain function pointer is enough because the lambdas below capture nothing; each hides one
    // dynamic_cast to a different class.
    bool (*is_kind)(const runtimes::Runtime*);
  } kinds[] = {
      {RuntimeType::kPython,
       [](const runtimes::Runtime* r) {
         return dynamic_cast<const runtimes::PythonRuntime*>(r) != nullptr;
       }},
      {RuntimeType::kGo,
       [](const runtimes::Runtime* r) {
         return dynamic_cast<const runtimes::GoRuntime*>(r) != nullptr;
       }},
      {RuntimeType::kRust,
       [](const runtimes::Runtime* r) {
         return dynamic_cast<const runtimes::RustRuntime*>(r) != nullptr;
       }},
      {RuntimeType::kJava,
       [](const runtimes::Runtime* r) {
         return dynamic_cast<const runtimes::JavaRuntime*>(r) != nullptr;
       }},
  };
  // Turns the unique pointer into a shared one; `node` is null from here on. A Node runtime serves
  // as the Git Bash argument because only the pointer's identity is compared.
  std::shared_ptr<const runtimes::Runtime> git_bash = std::move(node);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(runtimes::RuntimeName(kind.type));
    config.type = kind.type;
    config.enabled = false;
    auto runtime = Create(config, git_bash);
    EXPECT_TRUE(kind.is_kind(runtime.get()));
    EXPECT_EQ(runtime->git_bash_runtime(), git_bash.get());
  }
  // Git Bash never gets a Git Bash of its own.
  config.type = RuntimeType::kGitBash;
  // A Git Bash runtime is passed in on purpose, to show that the factory drops it for this type.
  auto bash = Create(config, git_bash);
  ASSERT_NE(dynamic_cast<runtimes::GitBashRuntime*>(bash.get()), nullptr);
  EXPECT_EQ(bash->git_bash_runtime(), nullptr);
}

TEST_F(RuntimeCreationTest, Failures) {
  RuntimeConfig config;
  config.type = RuntimeType::kUnspecified;
  // Caught by hand, not with EXPECT_THROW, so that the message can be checked too. ADD_FAILURE is
  // reached only if nothing was thrown.
  try {
    Create(config);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid runtime type");
  }
  // An unknown download is no download; only a required system version
  // does without one.
  config.type = RuntimeType::kNode;
  config.download = "nope";
  config.system_version = SystemVersion::kAllowed;
  try {
    Create(config);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "Runtime 'node' requires download");
  }
  config.system_version = SystemVersion::kRequired;
  // The name "nope" is still configured, but since the lookup gave null, the runtime's own
  // definition has an empty name.
  EXPECT_TRUE(Create(config)->download_config().name.empty());
}

TEST_F(RuntimeCreationTest, PhpIsSystemOnlyAndKeepsItsPackageManagers) {
  downloads_["php"] = Resolvable("php");
  downloads_["phive"] = Resolvable("phive");
  RuntimeConfig config;
  config.type = RuntimeType::kPhp;
  config.system_version = SystemVersion::kAllowed;
  // Without a download the runtime base fails first.
  EXPECT_THROW(Create(config), base::UserException);
  config.download = "php";
  try {
    Create(config);
    ADD_FAILURE() << "no exception";
  } catch (const base::GslException& e) {
    // The exception quotes the condition as it is written in CreateRuntime, so rewording it there
    // breaks this check.
    EXPECT_NE(std::string(e.what()).find(
                  "config.system_version == SystemVersion::kRequired"),
              std::string::npos)
        << e.what();
  }

  config.system_version = SystemVersion::kRequired;
  // No composer definition: nothing to check.
  auto php = Create(config);
  auto* php_runtime = dynamic_cast<runtimes::PhpRuntime*>(php.get());
  ASSERT_NE(php_runtime, nullptr);
  ASSERT_NE(php_runtime->phive(), nullptr);
  EXPECT_EQ(php_runtime->phive()->name, "phive");
  // "phive" is in the map and "composer" is not, so one definition is kept and the other stays
  // null without an error.
  EXPECT_EQ(php_runtime->composer(), nullptr);

  // The runtime keeps copies, so it may outlive the definitions.
  downloads_["composer"] = Resolvable("composer");
  php = Create(config);
  downloads_.clear();
  // The cast has to be repeated, since the assignment to `php` destroyed the runtime that the old
  // pointer referred to.
  php_runtime = dynamic_cast<runtimes::PhpRuntime*>(php.get());
  EXPECT_EQ(php_runtime->composer()->name, "composer");

  // A composer that does not resolve for this platform fails the creation.
  downloads_["composer"] = Resolvable("composer");
  // The map was cleared above, so "php" and "phive" are now unknown, which a required system
  // version tolerates. With its only entry limited to Windows, composer has nothing to offer on
  // another platform.
  downloads_["composer"].downloads[0].os = {
      {base::OperatingSystem::kWindows, "windows"}};
  EXPECT_THROW(Create(config), base::MissingDownloadException);
}

}  // namespace
}  // namespace torvy::cli::context
