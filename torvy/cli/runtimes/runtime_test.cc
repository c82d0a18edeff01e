/*
 * Checks the runtime settings and the Runtime object from definition to executed command: protobuf
 * definitions become a RuntimeConfig, and constructing a NodeRuntime or GitBashRuntime from one
 * then picks the system or the hermetic installation. The choice shows up in the version,
 * directory, identity hash, template keys and environment that later calls return. Small shell
 * commands play the installed program, and the download cache points into a temporary directory.
 * Prepare() is called on system runtimes only; hermetic ones are constructed but not fetched, so
 * the tests need neither a network nor a real Node. Most failures are compared by their full text,
 * so rewording a message means changing it here too.
 */
#include "torvy/cli/runtimes/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/base/version/range.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::runtimes {
namespace {

using ::testing::HasSubstr;

TEST(RuntimeNameTest, SnakeCaseOfTheEnumerator) {
  // Nine is one past kPhp, the last enumerator, so the final row checks that a number outside the
  // enumeration gives an empty name instead of failing.
  const std::pair<RuntimeType, std::string> cases[] = {
      {RuntimeType::kUnspecified, "unspecified"}, {RuntimeType::kNode, "node"},
      {RuntimeType::kGitBash, "git_bash"},        {RuntimeType::kPhp, "php"},
      {static_cast<RuntimeType>(9), ""},
  };
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RuntimeName(type), name);
  }
  EXPECT_EQ(SystemVersionName(SystemVersion::kRequired), "required");
}

TEST(MakeRuntimeConfigTest, ConvertsEveryField) {
  proto::v1::RuntimeDefinition definition;
  definition.set_type(proto::v1::RUNTIME_TYPE_PYTHON);
  definition.set_enabled(true);
  definition.set_download("python");
  definition.set_version(">=3.10.8");
  definition.set_system_version(proto::v1::SYSTEM_VERSION_ALLOWED);
  definition.set_known_good_version("3.10.8");
  auto* env = definition.add_runtime_environment();
  env->set_name("PATH");
  env->add_list("${runtime}/bin");
  definition.add_linter_environment()->set_name("PIP");
  auto* command = definition.add_version_commands();
  command->set_run("python3 --version");
  command->set_parse_regex("Python ${semver}");
  definition.add_supported_platforms(torvy::proto::v1::OPERATING_SYSTEM_LINUX);
  // An operating system number without a counterpart is kept as kUnspecified and not dropped.
  // Dropping it could leave an empty set, and an empty set means that every platform is supported.
  definition.add_supported_platforms(
      static_cast<torvy::proto::v1::OperatingSystem>(7));

  RuntimeConfig config = MakeRuntimeConfig(definition);
  EXPECT_EQ(config.type, RuntimeType::kPython);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.download, "python");
  EXPECT_EQ(config.version, ">=3.10.8");
  EXPECT_EQ(config.system_version, SystemVersion::kAllowed);
  EXPECT_EQ(config.known_good_version, "3.10.8");
  ASSERT_EQ(config.runtime_environment.size(), 1u);
  // Conversion leaves `${runtime}` as it is; the directory is filled in only when the environment
  // is resolved against a constructed runtime.
  EXPECT_EQ(config.runtime_environment[0].list,
            std::vector<std::string>{"${runtime}/bin"});
  ASSERT_EQ(config.linter_environment.size(), 1u);
  EXPECT_EQ(
      config.version_commands,
      (std::vector<VersionCommand>{{"python3 --version", "Python ${semver}"}}));
  EXPECT_EQ(
      config.supported_platforms,
      (absl::flat_hash_set<base::OperatingSystem>{
          base::OperatingSystem::kLinux, base::OperatingSystem::kUnspecified}));
}

TEST(MakeRuntimeConfigTest, TypesAndSentinels) {
  // The configuration's numbers run one ahead of the enumeration, so 2 becomes kNode (1) and 9
  // becomes kPhp (8). Both 0 and 1 mean unspecified, and an unknown number such as 42 is treated
  // the same way without an error.
  const std::pair<int, RuntimeType> types[] = {
      {0, RuntimeType::kUnspecified}, {1, RuntimeType::kUnspecified},
      {2, RuntimeType::kNode},        {8, RuntimeType::kGitBash},
      {9, RuntimeType::kPhp},         {42, RuntimeType::kUnspecified},
  };
  for (const auto& [number, type] : types) {
    SCOPED_TRACE(number);
    proto::v1::RuntimeDefinition definition;
    definition.set_type(static_cast<proto::v1::RuntimeType>(number));
    EXPECT_EQ(MakeRuntimeConfig(definition).type, type);
  }
  // Gives the message of a UserException, or an empty string when the conversion succeeds. An
  // exception of another type passes through and fails the test.
  const auto error_of = [](const proto::v1::RuntimeDefinition& definition) {
    try {
      MakeRuntimeConfig(definition);
    } catch (const base::UserException& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  proto::v1::RuntimeDefinition type;
  // The two extreme int32 values are the sentinels of the generated enumerations, and only they
  // are refused. The 5 at the end of this test is just as unknown as a system version, yet it
  // converts quietly to kUnspecified.
  type.set_type(static_cast<proto::v1::RuntimeType>(INT32_MAX));
  EXPECT_EQ(error_of(type), "'2147483647' is not a valid runtime type");
  proto::v1::RuntimeDefinition system;
  system.set_system_version(static_cast<proto::v1::SystemVersion>(INT32_MIN));
  EXPECT_EQ(error_of(system),
            "'-2147483648' is not a valid system version type");
  proto::v1::RuntimeDefinition platform;
  platform.add_supported_platforms(
      static_cast<torvy::proto::v1::OperatingSystem>(INT32_MAX));
  // Unlike the two messages above, this one has nothing between the quotes: the rejected number is
  // not part of the text.
  EXPECT_EQ(error_of(platform), "'' is not a valid operating system");
  proto::v1::RuntimeDefinition other_system;
  other_system.set_system_version(static_cast<proto::v1::SystemVersion>(5));
  EXPECT_EQ(MakeRuntimeConfig(other_system).system_version,
            SystemVersion::kUnspecified);
}

// Supplies a node download definition, a cache directory of its own for each test, and helpers
// that build settings and runtimes from them.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : dir_(base::AutoDeleteDir::Create("runtime_test")),
        cache_("TORVY_DOWNLOAD_CACHE", (dir_.path() / "cache").c_str()) {
    download_.name = "node";
    base::DownloadEntry entry;
    entry.url = "https://h/node-v${version}.tgz";
    download_.downloads.push_back(entry);
  }

  // The settings carry no version commands, so a system installation cannot be detected until a
  // test adds some. With kAllowed that leads to the hermetic copy.
  static RuntimeConfig Config(SystemVersion system_version, std::string version,
                              bool enabled = true) {
    RuntimeConfig config;
    config.type = RuntimeType::kNode;
    config.enabled = enabled;
    config.download = "node";
    config.version = std::move(version);
    config.system_version = system_version;
    return config;
  }

  // A version command that prints `text` and exits with `code`.
  static VersionCommand Prints(std::string text, int code = 0) {
    // The text goes unquoted into a single-quoted shell script, so it must not contain quotes or
    // characters special to the shell. The pattern consumes the leading "v": the output "v18.12.1"
    // yields the version 18.12.1.
    return {fmt::format("/bin/sh -c 'echo {}; exit {}'", text, code),
            "v${semver}"};
  }

  // A null `download` selects the fixture's definition, so this helper cannot build a runtime
  // without one; tests of that case construct NodeRuntime directly. The configuration paths and
  // the Git Bash runtime are null.
  std::unique_ptr<Runtime> Make(RuntimeConfig config,
                                base::TokenValues inherited = {},
                                const base::Download* download = nullptr) {
    return std::make_unique<NodeRuntime>(download ? download : &download_,
                                         std::move(config), nullptr, nullptr,
                                         std::move(inherited));
  }

  // An empty result means that no UserException was thrown, which lets tables use "" for success.
  // Other exception types are not caught and fail the test.
  static std::string UserErrorOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const base::UserException& e) {
      return e.what();
    }
    return "";
  }

  // The order of these members matters: the initializer of `cache_` reads the path of `dir_`, so
  // `dir_` must be constructed first. Destruction runs backwards, so the variable's scope ends
  // before the directory is deleted.
  base::AutoDeleteDir dir_;
  test_support::ScopedEnv cache_;
  base::Download download_;
};

TEST_F(RuntimeTest, DownloadIsRequiredUnlessTheSystemVersionIs) {
  RuntimeConfig system = Config(SystemVersion::kRequired, "SYSTEM", false);
  system.download.clear();
  EXPECT_NO_THROW(
      NodeRuntime(nullptr, system, nullptr, nullptr, base::TokenValues{}));

  // Without a download only a fitting system copy can serve: refused once
  // enabled without one, accepted while disabled.
  RuntimeConfig allowed = Config(SystemVersion::kAllowed, "1.0.0");
  allowed.download.clear();
  EXPECT_EQ(
      UserErrorOf([&] { NodeRuntime(nullptr, allowed, nullptr, nullptr, {}); }),
      "Runtime node has no download set");
  RuntimeConfig ignored = Config(SystemVersion::kIgnored, "1.0.0", false);
  ignored.download.clear();
  EXPECT_NO_THROW(
      NodeRuntime(nullptr, ignored, nullptr, nullptr, base::TokenValues{}));
  // Here the settings do name a download but no definition comes with it, which is reported
  // differently from an empty name.
  EXPECT_EQ(UserErrorOf([&] {
              NodeRuntime(nullptr, Config(SystemVersion::kIgnored, "1.0.0"),
                          nullptr, nullptr, {});
            }),
            "Runtime 'node' requires download");
}

TEST_F(RuntimeTest, DisabledRuntimeChoosesNothing) {
  base::LogCapture log;
  auto runtime = Make(Config(SystemVersion::kIgnored, "18.0.0", false));
  EXPECT_FALSE(runtime->hash());
  EXPECT_FALSE(runtime->hermetic_version());
  EXPECT_FALSE(runtime->download());
  // The root directory is the initial value of the runtime directory; a disabled runtime leaves it
  // untouched.
  EXPECT_EQ(runtime->GetRuntimeDir().string(), "/");
  EXPECT_EQ(runtime->GetVersion(), "DISABLED");
  // The warning comes from the GetVersion() call just above, so this check has to follow it.
  EXPECT_THAT(log.text(), HasSubstr("'node' is not enabled but GetVersion()"));
}

TEST_F(RuntimeTest, HermeticVersionNamesItsDownloadDirectory) {
  base::LogCapture log;
  // The system version is allowed, but without version commands it cannot be checked, so the
  // hermetic copy is taken. A hermetic copy needs one exact version, and the range >=18.12.1
  // supplies its lower bound, 18.12.1.
  auto runtime = Make(Config(SystemVersion::kAllowed, ">=18.12.1"));
  EXPECT_THAT(log.text(),
              HasSubstr("'node' does not support version checking"));
  EXPECT_FALSE(runtime->use_system_version());
  EXPECT_EQ(runtime->GetVersion(), "18.12.1");
  ASSERT_TRUE(runtime->download());
  EXPECT_EQ(runtime->download()->url(), "https://h/node-v18.12.1.tgz");
  EXPECT_EQ(runtime->GetRuntimeDir().path(), runtime->download()->dir());
  // The constructor already creates the directory, although nothing has been downloaded into it.
  EXPECT_TRUE(std::filesystem::is_directory(runtime->GetRuntimeDir().path()));
  EXPECT_TRUE(runtime->download()->dir().string().starts_with(
      (dir_.path() / "cache" / "node").string()));
  // A hermetic runtime takes its identity from its download, whereas a system runtime is
  // identified by its inherited variables.
  EXPECT_EQ(runtime->hash(), runtime->download()->digest());
  EXPECT_EQ(runtime->GetPrepareDescription(),
            "Downloading hermetic node v18.12.1");
}

TEST_F(RuntimeTest, AllowedSystemVersionThatSatisfiesTheRange) {
  base::LogCapture log;
  RuntimeConfig config = Config(SystemVersion::kAllowed, ">=18.0.0");
  config.version_commands = {Prints("v18.12.1")};
  auto runtime = Make(config);
  EXPECT_TRUE(runtime->use_system_version());
  EXPECT_EQ(runtime->GetVersion(), "18.12.1");
  EXPECT_FALSE(runtime->download());
  // The system runtime is in use and still has no identity, because no inherited variables were
  // passed to Make().
  EXPECT_FALSE(runtime->hash());
  EXPECT_THAT(log.text(), HasSubstr("Using system 'node' v18.12.1"));
  EXPECT_NO_THROW(runtime->Prepare(1000));
}

TEST_F(RuntimeTest, SystemVersionDetection) {
  // Each row gives the commands in the order they are tried. A command that exits with an error or
  // times out is skipped, even if it printed a version, and the next one decides. A command that
  // succeeds with output that does not parse ends the search, so the v2.0.0 after "nothing" is not
  // reached. A nightly ranks below its release, so 1.2.3-nightly fails >=1.2.3, while the message
  // still shows the version as printed.
  struct Case {
    std::string name;
    std::string version;
    std::vector<VersionCommand> commands;
    std::string error;  // empty: uses the system version
    // Only the command that never ends waits for a short limit: a loaded
    // machine can take longer than that to run a script that prints.
    bool short_limit = false;
  } cases[] = {
      {"SYSTEM accepts any release", "SYSTEM", {Prints("v1.2.3")}, ""},
      {"exact and equal", "18.12.1", {Prints("v18.12.1")}, ""},
      {"exact and different",
       "18.12.1",
       {Prints("v18.12.0")},
       "To use the system version of node, you must have version 18.12.1 "
       "installed; yours is 18.12.0"},
      {"nightly is tested as a release candidate",
       ">=1.2.3",
       {Prints("v1.2.3-nightly")},
       "To use the system version of node, you must have version >=1.2.3 "
       "installed; yours is 1.2.3-nightly"},
      {"second command decides after a failing first",
       ">=2.0.0",
       {Prints("v1.0.0", 1), Prints("v2.0.0")},
       ""},
      {"unparseable output stops the search",
       ">=1.0.0",
       {Prints("nothing"), Prints("v2.0.0")},
       "node not found on the system"},
      {"missing program",
       ">=1.0.0",
       {{"/nonexistent/node --version", "v${semver}"}},
       "node not found on the system"},
      {"a command that never ends is a failed check",
       ">=2.0.0",
       {{"/bin/sh -c 'exec sleep 1000'", "v${semver}"}, Prints("v2.0.0")},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 300 ms is far below the 1000 seconds of the sleeping command, so that row ends
    // quickly. The `exec` in its script replaces the shell with sleep, so no separate child is
    // left behind when the process is stopped. Other rows pass null, which leaves the variable
    // unset.
    test_support::ScopedEnv limit("TORVY_VERSION_COMMAND_TIMEOUT_MS",
                                  c.short_limit ? "300" : nullptr);
    // Requiring the system version turns each rejection into an exception with a text to compare;
    // kAllowed would fall back to the hermetic copy and hide the reason.
    RuntimeConfig config = Config(SystemVersion::kRequired, c.version);
    config.version_commands = c.commands;
    std::string error = UserErrorOf([&] { Make(config); });
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(RuntimeTest, VersionChoiceFailures) {
  EXPECT_EQ(
      UserErrorOf([&] { Make(Config(SystemVersion::kUnspecified, "1")); }),
      "'node' system_version behavior must be specified");
  EXPECT_EQ(UserErrorOf([&] { Make(Config(SystemVersion::kRequired, "")); }),
            "Required 'node' runtime requires a version number");
  // A caret range is not accepted as a version. This failure is checked by its type, not by its
  // text.
  EXPECT_THROW(Make(Config(SystemVersion::kIgnored, "^1.2")),
               base::RangeVersionException);
}

TEST_F(RuntimeTest, SystemIdentityHashesInheritedVariablesStably) {
  RuntimeConfig config = Config(SystemVersion::kRequired, "SYSTEM");
  config.version_commands = {Prints("v1.0.0")};
  base::TokenValues forward;
  forward["HOME"] = "/home/u";
  forward["PATH"] = "/usr/bin";
  auto a = Make(config, forward);
  // The same two variables as in `forward`, inserted in the opposite order: the hash must not
  // depend on how the map happens to be filled or iterated.
  base::TokenValues other;
  other["PATH"] = "/usr/bin";
  other["HOME"] = "/home/u";
  auto b = Make(config, other);
  // Two empty optionals compare equal, so the next check would prove nothing unless a hash is
  // known to exist.
  ASSERT_TRUE(a->hash());
  EXPECT_EQ(a->hash(), b->hash());
  // Regression: names and values fed back to back let these two collide.
  auto c = Make(config, {{"AB", "C"}});
  auto d = Make(config, {{"A", "BC"}});
  // Joined without a boundary, both maps would read "ABC"; the hash has to keep the lengths of
  // names and values apart.
  EXPECT_NE(c->hash(), d->hash());
  EXPECT_FALSE(Make(config)->hash());
}

TEST_F(RuntimeTest, PlatformSupport) {
  RuntimeConfig config = Config(SystemVersion::kRequired, "SYSTEM");
  config.version_commands = {Prints("v1.0.0")};
  config.supported_platforms = {base::OperatingSystem::kMacos};
  // Construction succeeds even on an unsupported platform; the refusal comes only from Prepare().
  auto runtime = Make(config);
  EXPECT_EQ(UserErrorOf([&] { runtime->Prepare(1000); }),
            "'node' is not supported on your platform");
}

TEST(TryReadFirstLineTest, Lines) {
  auto dir = base::AutoDeleteDir::Create("read_first_line");
  // Only the line feed is removed, so a carriage return stays in the result. An empty file gives
  // an empty string, which differs from the nullopt of a missing file.
  const std::pair<std::string, std::string> cases[] = {
      {"3.2.2\n", "3.2.2"},     {"3.1.0\n\n", "3.1.0"},       {"", ""},
      {"3.0.0\r\n", "3.0.0\r"}, {"no newline", "no newline"},
  };
  for (const auto& [content, line] : cases) {
    SCOPED_TRACE(content);
    const auto path = dir.path() / "version";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Opening it also truncates what the previous row wrote.
    std::ofstream(path) << content;
    EXPECT_EQ(TryReadFirstLine(path), line);
  }
  EXPECT_EQ(TryReadFirstLine(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace torvy::cli::runtimes

namespace torvy::cli::runtimes {
namespace {

// Resolves `text` with `replacer` as the only source of keys. The result is nullopt when the
// template as a whole resolves to nothing; the set of used keys is discarded.
std::optional<std::string> ResolveKeys(const base::Replacer& replacer,
                                       const std::string& text) {
  base::TemplateResolver resolver;
  resolver.Add(replacer);
  std::set<std::string> used;
  return resolver.Resolve(text, used);
}

TEST_F(RuntimeTest, KeyReplacerBySystemHermeticAndDisabled) {
  RuntimeConfig system = Config(SystemVersion::kRequired, "SYSTEM");
  system.version_commands = {Prints("v18.0.0")};
  auto system_runtime = Make(system);
  ASSERT_TRUE(system_runtime->use_system_version());
  // The runtime's replacer is asked first; it declines git_bash.
  base::TemplateResolver resolver;
  // Added first and therefore asked last, this replacer sees only the keys that the runtime's
  // replacer declines.
  resolver.Add(base::CreateTemplateReplacer({{"git_bash", "later"}}));
  resolver.Add(system_runtime->GetKeyReplacer());
  std::set<std::string> used;
  // For a system runtime the whole template vanishes. Replacing just the key with an empty string
  // would give "/bin", a real directory that has nothing to do with the runtime.
  EXPECT_EQ(resolver.Resolve("${runtime}/bin", used), std::nullopt);
  EXPECT_EQ(resolver.Resolve("${git_bash}/bin", used), "later/bin");

  auto hermetic = Make(Config(SystemVersion::kIgnored, "18.12.1"));
  EXPECT_EQ(ResolveKeys(hermetic->GetKeyReplacer(), "${runtime}/bin"),
            hermetic->GetRuntimeDir().string() + "/bin");

  auto disabled = Make(Config(SystemVersion::kIgnored, "18.12.1", false));
  // A disabled runtime still answers the key with its initial directory "/", so the template has
  // no slash of its own and "${runtime}bin" becomes "/bin".
  EXPECT_EQ(ResolveKeys(disabled->GetKeyReplacer(), "${runtime}bin"), "/bin");
}

TEST_F(RuntimeTest, RuntimeEnvironmentOfHermeticAndSystemRuntimes) {
  // Fixing these variables makes the expected values independent of the machine that runs the
  // test.
  test_support::ScopedEnv home("HOME", "/home/me");
  test_support::ScopedEnv path("PATH", "/usr/bin");
  test_support::ScopedEnv gone("TORVY_TEST_UNSET", nullptr);
  const std::vector<base::EnvsEntry> entries = {
      {.name = "PATH", .list = {"${runtime}/bin"}},
      {.name = "HOME", .value = "${runtime}/home"},
      {.name = "TORVY_TEST_UNSET", .value = "x"},
  };
  RuntimeConfig hermetic_config = Config(SystemVersion::kIgnored, "18.12.1");
  hermetic_config.runtime_environment = entries;
  auto hermetic = Make(hermetic_config);
  const std::string dir = hermetic->GetRuntimeDir().string();
  const base::ProcessEnvironment env = ResolveRuntimeEnvironment(*hermetic);
  // The process's own /usr/bin is not appended: a hermetic PATH holds only what the entries list.
  // In the same way, the HOME entry replaces the process's HOME.
  EXPECT_EQ(env.Get("PATH"), dir + "/bin");
  EXPECT_EQ(env.Get("HOME"), dir + "/home");
  EXPECT_EQ(env.Get("TORVY_TEST_UNSET"), "x");

  RuntimeConfig system_config = Config(SystemVersion::kRequired, "SYSTEM");
  system_config.version_commands = {Prints("v18.0.0")};
  system_config.runtime_environment = entries;
  // The inherited map wins over the process; a variable neither has is
  // left out, and no hermetic path leaks in.
  auto system = Make(system_config, {{"HOME", "/inherited"}});
  // For a system runtime the entries only say which variables to pass on, and their values are
  // ignored. HOME comes from the inherited map, and PATH, which the map lacks, from the process.
  // TORVY_TEST_UNSET is in neither, so it stays out even though its entry has the plain value "x".
  const base::ProcessEnvironment system_env =
      ResolveRuntimeEnvironment(*system);
  EXPECT_EQ(system_env.Get("HOME"), "/inherited");
  EXPECT_EQ(system_env.Get("PATH"), "/usr/bin");
  EXPECT_FALSE(system_env.Get("TORVY_TEST_UNSET"));
}

TEST_F(RuntimeTest, GitBashEntriesComeFirstInPath) {
  // The copy gets another name so that Git Bash has a download directory distinct from Node's;
  // with equal directories the order checked below would prove less.
  base::Download git_download = download_;
  git_download.name = "git_bash";
  RuntimeConfig git_config = Config(SystemVersion::kIgnored, "2.0.0");
  git_config.type = RuntimeType::kGitBash;
  git_config.download = "git_bash";
  git_config.runtime_environment = {
      {.name = "PATH", .list = {"${git_bash}/usr/bin"}}};
  auto git_bash = std::make_shared<GitBashRuntime>(
      &git_download, git_config, nullptr, nullptr, base::TokenValues{});
  RuntimeConfig config = Config(SystemVersion::kIgnored, "18.12.1");
  config.runtime_environment = {{.name = "PATH", .list = {"${runtime}/bin"}}};
  NodeRuntime node(&download_, config, nullptr, git_bash, {});
  // Both PATH entries are joined into one value with Git Bash in front, so its programs are found
  // before any of the same name in Node's directory.
  EXPECT_EQ(ResolveRuntimeEnvironment(node).Get("PATH"),
            git_bash->GetRuntimeDir().string() +
                "/usr/bin:" + node.GetRuntimeDir().string() + "/bin");
  EXPECT_EQ(ResolveKeys(node.GetKeyReplacer(), "${git_bash}"),
            git_bash->GetRuntimeDir().string());
}

TEST_F(RuntimeTest, ExecuteOrThrowTexts) {
  auto runtime = Make(Config(SystemVersion::kIgnored, "18.12.1"));
  base::ExecuteOptions options;
  EXPECT_NO_THROW(runtime->ExecuteOrThrow({"/bin/true"}, options));
  // The niceness is written into the caller's options, which is why they are passed by reference
  // and are not const. The same object then serves the failing commands below.
  EXPECT_EQ(options.niceness, 10);
  // Nothing is captured in these runs, so the messages end without the colon and output lines that
  // a captured run would add. The first row starts and exits with 3; the second cannot start at
  // all.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "Expected exit code 0 but got 3"},
      {{"/nonexistent/program"}, "Runtime node execute failed"},
  };
  for (const auto& [argv, text] : cases) {
    SCOPED_TRACE(text);
    try {
      runtime->ExecuteOrThrow(argv, options);
      ADD_FAILURE() << "no exception";
    } catch (const base::ExecutionException& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// At debug level the whole result of a runtime command goes to a report
// file that the log names.
TEST_F(RuntimeTest, ExecuteOrThrowReportsTheResultAtDebugLevel) {
  auto runtime = Make(Config(SystemVersion::kIgnored, "18.12.1"));
  base::ExecuteOptions options;
  // Without capturing, the child's output would not be available for the report that is checked
  // below.
  options.capture_stdout = true;
  base::LogCapture log;
  EXPECT_THROW(runtime->ExecuteOrThrow(
                   {"/bin/sh", "-c", "echo printed-by-child; exit 4"}, options),
               base::ExecutionException);
  const std::string text = log.text();
  const std::string marker = "node runtime executed ";
  const size_t at = text.find(marker);
  // This must stop the test: with npos the position arithmetic below would produce a meaningless
  // path.
  ASSERT_NE(at, std::string::npos) << text;
  // The path runs from the end of the marker to the end of that log line. The marker is 22
  // characters long, so if it starts at 10 and the line feed is at 60, the path starts at 32 and
  // has 28 characters.
  const std::string path =
      text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  std::ifstream in(path);
  // The empty braces form a default iterator, which marks the end of the stream, so the whole
  // report is read.
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(report, ::testing::HasSubstr("title: Runtime Command"));
  EXPECT_THAT(report, ::testing::HasSubstr("printed-by-child"));
  EXPECT_THAT(report, ::testing::HasSubstr("exit_code: 4"));
}

TEST_F(RuntimeTest, PrepareOfSystemRuntimeAndUnsupportedPlatform) {
  RuntimeConfig system = Config(SystemVersion::kRequired, "SYSTEM");
  system.version_commands = {Prints("v18.0.0")};
  auto runtime = Make(system);
  EXPECT_NO_THROW(runtime->Prepare(1000));
  // A system runtime leaves no trace in the download cache; not even the cache directory is
  // created, neither by the constructor nor by Prepare().
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cache"));

  // Make() received its own copy of the settings, so this change affects only the runtime built
  // next. Using the system installation does not exempt it from the platform check.
  system.supported_platforms = {base::OperatingSystem::kMacos};
  auto mac_only = Make(system);
  EXPECT_EQ(UserErrorOf([&] { mac_only->Prepare(1000); }),
            "'node' is not supported on your platform");
}

}  // namespace
}  // namespace torvy::cli::runtimes
