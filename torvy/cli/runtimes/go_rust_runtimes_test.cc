/*
 * Checks the Go and Rust installs by what they run and what they leave on disk. The first Go cases
 * use a shell script in place of go, which writes its arguments and variables to logs that the
 * tests read back after the install. Later cases run the real go against a module proxy on the
 * fixture's server and the real cargo against local git repositories, and skip themselves when the
 * tool is missing. The release lookup is answered by the fixture's server too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/download/test_archives.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/cli/runtimes/runtimes_testing.h"

namespace torvy::cli::runtimes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RuntimesTest;
using testing::Shell;
using testing::WriteFile;
using testing::WriteScript;

// A `go` that records its arguments and the variables the install sets,
// and leaves a read-only directory in the build cache like real builds can.
class FakeGoTest : public RuntimesTest {
 protected:
  FakeGoTest() {
    // {0} is the fixture's directory, and the doubled braces reach the shell as
    // ${GOMODCACHE-unset}, which prints "unset" only for a variable that is not set at all. go.log
    // grows with each call, while env.log is rewritten by each install and left alone by "clean",
    // so it shows the environment of the build. Mode 500 on "ro" keeps an ordinary user from
    // deleting "sub" until the write permission is restored.
    WriteScript(bin() / "go", fmt::format(R"(
echo "$*" >> {0}/go.log
if [ "$1" != clean ]; then
  printf '%s\n%s\n%s\n' "$PATH" "$GOCACHE" "${{GOMODCACHE-unset}}" > {0}/env.log
  mkdir -p "$GOCACHE/ro/sub" && chmod 500 "$GOCACHE/ro"
fi
)",
                                          dir_.path().string()));
  }

  fs::path bin() const { return dir_.path() / "fakebin"; }
  fs::path NewInstallDir(const std::string& name) const {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }
  std::string GoLog() const { return ReadFile(dir_.path() / "go.log"); }
  // One entry per line the script printed: PATH, GOCACHE, then GOMODCACHE or "unset".
  std::vector<std::string> EnvLog() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_.path() / "env.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The version comes from a command that echoes, say, "go1.16.15", so no version query shows up
  // in go.log.
  std::unique_ptr<GoRuntime> Go(const std::string& version) {
    return System<GoRuntime>(RuntimeType::kGo, {},
                             "/bin/sh -c 'echo go" + version + "'");
  }

  // Besides marking the caller's part of the PATH, these directories hold the mkdir and chmod that
  // the fake go calls.
  const base::ProcessEnvironment caller_{"PATH=/usr/bin:/bin"};
};

TEST_F(FakeGoTest, SubcommandPackagesPathAndBuildCacheByVersion) {
  // 1.17.0 is the first version that must use "install"; 1.16.15 is on the other side of the
  // limit.
  const struct {
    std::string version;
    std::string subcommand;
  } cases[] = {
      {"1.16.15", "get"}, {"1.17.0", "install"}, {"1.21.3", "install"}};
  // The first name needs the major version and gets an "@v" suffix; the second has no version and
  // must reach go bare.
  const std::vector<base::NameAtVersion> packages = {
      {.name = "example.com/tool/v${major_version}/cmd/tool",
       .version = "2.3.4"},
      {.name = "example.com/plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove(dir_.path() / "go.log");
    const fs::path install = NewInstallDir("install-" + c.version);
    const base::ProcessEnvironment env{"PATH=" + bin().string() +
                                       ":/env/extra"};
    Go(c.version)->InstallPackages(caller_, install, packages, env, 10000);
    EXPECT_EQ(GoLog(), c.subcommand +
                           " example.com/tool/v2/cmd/tool@v2.3.4 "
                           "example.com/plain\nclean --cache --modcache\n");
    const std::vector<std::string> seen = EnvLog();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], bin().string() + ":/env/extra:/usr/bin:/bin");
    EXPECT_EQ(seen[1], (install / "cache").string());
    // Unless run as root, this needs the read-only directory made writable before the removal.
    EXPECT_FALSE(fs::exists(install / "cache"));
  }
}

TEST_F(FakeGoTest, ModuleCacheAlwaysInsideTheInstallDirectory) {
  const fs::path install = NewInstallDir("install");
  const std::string inside = install.string();
  const std::string own = (install / "pkg" / "mod").string();
  // The second field is the GOMODCACHE the child gets. "unset" marks the case where GOPATH alone
  // already keeps the cache inside, so nothing is overridden. The "/../escape" value starts with
  // the install directory as text but leads out of it, and in the GOPATH list only the first entry
  // counts, though the second is the install directory itself.
  const struct {
    std::string variables;
    std::string seen;
  } cases[] = {
      {"", own},
      {"GOMODCACHE=" + inside + "/mods", inside + "/mods"},
      {"GOPATH=" + inside + "/gopath", "unset"},
      {"GOMODCACHE=/home/user/go/pkg/mod", own},
      {"GOMODCACHE=" + inside + "/../escape", own},
      {"GOPATH=/home/user/go:" + inside, own},
      {"GOMODCACHE=relative/mod", own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables);
    base::ProcessEnvironment env{"PATH=" + bin().string()};
    if (!c.variables.empty()) env = {"PATH=" + bin().string(), c.variables};
    Go("1.19.8")->InstallPackages(
        caller_, install, {{.name = "example.com/x", .version = "1.0.0"}}, env,
        10000);
    const std::vector<std::string> seen = EnvLog();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], c.seen);
  }
}

TEST_F(FakeGoTest, NothingRunsWithoutCallerPathOrAComparableVersion) {
  const fs::path install = NewInstallDir("install");
  const base::ProcessEnvironment env{"PATH=" + bin().string()};
  try {
    Go("1.19.8")->InstallPackages({}, install, {{.name = "example.com/x"}}, env,
                                  10000);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "PATH not found");
  }

  base::Download download;
  download.name = "go";
  download.downloads.push_back({.url = "http://127.0.0.1:1/go.tar.gz"});
  RuntimeConfig config;
  config.type = RuntimeType::kGo;
  config.enabled = true;
  config.download = "go";
  config.version = "devel";
  config.system_version = SystemVersion::kIgnored;
  GoRuntime devel(&download, config, paths_, nullptr, {});
  // std::out_of_range is not a std::runtime_error, so a missing PATH could not pass for this
  // failure.
  EXPECT_THROW(devel.InstallPackages(caller_, install,
                                     {{.name = "example.com/x"}}, env, 10000),
               std::runtime_error);

  // A name needing the major version of a package without one.
  EXPECT_ANY_THROW(Go("1.19.8")->InstallPackages(
      caller_, install, {{.name = "example.com/x/v${major_version}"}}, env,
      10000));
  // Covers all three failures above, as the fake go logs even its first call.
  EXPECT_FALSE(fs::exists(dir_.path() / "go.log"));
}

// A zip of `files` (name, content) built by Debian's python3.
void WriteZip(const fs::path& zip,
              const std::vector<std::pair<std::string, std::string>>& files) {
  std::string script =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& [name, content] : files) {
    // {:?} quotes and escapes the text, so newlines and quotes in a file's content arrive as a
    // valid Python string literal.
    script += fmt::format("z.writestr({:?}, {:?})\n", name, content);
  }
  script += "z.close()\n";
  WriteFile(zip.string() + ".py", script);
  Shell(fmt::format("/usr/bin/python3 {}.py {}", zip.string(), zip.string()));
}

// The real go: a hermetic runtime whose bin/go runs Debian's, fetching a
// command module from a module proxy of the test's own.
class RealGoTest : public RuntimesTest {
 protected:
  RealGoTest() {
    const std::string mod = "module example.com/hello\n\ngo 1.19\n";
    const fs::path zip = dir_.path() / "hello.zip";
    // A module zip must hold its files under "module@version/".
    WriteZip(zip, {{"example.com/hello@v1.0.0/go.mod", mod},
                   {"example.com/hello@v1.0.0/main.go",
                    "package main\n\nimport \"fmt\"\n\nfunc main() { "
                    "fmt.Println(\"hello from the proxy\") }\n"}});
    const std::string info =
        R"({"Version":"v1.0.0","Time":"2024-01-01T00:00:00Z"})";
    // What a module proxy offers for a module: the version list, and for a version its info,
    // go.mod and zip.
    server_.Serve("/example.com/hello/@v/list", {.body = "v1.0.0\n"});
    server_.Serve("/example.com/hello/@v/v1.0.0.info", {.body = info});
    server_.Serve("/example.com/hello/@v/v1.0.0.mod", {.body = mod});
    server_.Serve("/example.com/hello/@v/v1.0.0.zip", {.body = ReadFile(zip)});
    // The archive holds just a script that passes its arguments on to the installed go, so a
    // hermetic runtime can be tested without packing a real toolchain.
    server_.Serve("/go-1.19.8.tar.gz",
                  {.body = base::testing::TarGz(
                       {{.name = "bin/go",
                         .content = "#!/bin/sh\nexec /usr/bin/go \"$@\"\n",
                         .executable = true}})});
    download_.name = "go";
    download_.downloads.push_back(
        {.url = server_.Url("/go-${version}.tar.gz")});
    config_.type = RuntimeType::kGo;
    config_.enabled = true;
    config_.download = "go";
    config_.version = "1.19.8";
    config_.system_version = SystemVersion::kIgnored;
    // PATH leads to the unpacked script, GOPROXY sends module requests to the test's server, and
    // GOSUMDB is off because the public checksum database does not know this module.
    config_.runtime_environment = {
        {.name = "PATH", .list = {"${runtime}/bin"}},
        {.name = "GOPROXY", .value = server_.Url("")},
        {.name = "GOSUMDB", .value = "off"},
    };
    // Without GOBIN go would put the command in its GOPATH's bin, not where the test looks for it.
    config_.linter_environment = {{.name = "GOBIN", .value = "${install}/bin"}};
  }

  base::Download download_;
  RuntimeConfig config_;
};

TEST_F(RealGoTest, InstallsACommandModuleAndLeavesTheUserCacheAlone) {
  if (!fs::exists("/usr/bin/go")) GTEST_SKIP() << "Debian's golang-go";
  // The user's own module cache, where go would put modules by default.
  const fs::path user_cache = home() / "go" / "pkg" / "mod";
  WriteFile(user_cache / "cache" / "keep", "mine");

  GoRuntime go(&download_, config_, paths_, nullptr, {});
  go.Prepare(30000);
  const fs::path install = dir_.path() / "install";
  fs::create_directories(install);
  go.InstallPackagesWithEnvironment(
      base::ProgramEnvironment(), install,
      {{.name = "example.com/hello", .version = "1.0.0"}},
      base::CreateTemplateReplacer({{"install", install.string()}}), 300000);

  base::ExecuteOptions options;
  options.capture_stdout = true;
  const base::ExecutionResult result =
      base::Execute({(install / "bin" / "hello").string()}, options);
  EXPECT_EQ(result.std_out, "hello from the proxy\n");
  EXPECT_FALSE(fs::exists(install / "cache"));
  EXPECT_FALSE(fs::exists(install / "pkg" / "mod" / "example.com"));
  EXPECT_EQ(ReadFile(user_cache / "cache" / "keep"), "mine");

  // The proxy serves nothing for this module, so go fails and the failure reaches the caller.
  EXPECT_THROW(
      go.InstallPackagesWithEnvironment(
          base::ProgramEnvironment(), install,
          {{.name = "example.com/absent", .version = "1.0.0"}},
          base::CreateTemplateReplacer({{"install", install.string()}}),
          300000),
      base::ExecutionException);
}

TEST_F(RuntimesTest, GoLatestVersionFromTheCodeHost) {
  server_.Serve("/repos/acme/linter/releases/latest",
                {.body = R"({"tag_name":"v1.55.2"})"});
  server_.Serve("/repos/acme/plain/releases/latest",
                {.body = R"({"tag_name":"1.2.0"})"});
  server_.Serve("/repos/acme/gone/releases/latest", {.status = 404});
  server_.Serve("/repos/acme/gone/releases", {.status = 404});
  RuntimeConfig config;
  config.type = RuntimeType::kGo;
  config.enabled = true;
  config.version = "SYSTEM";
  config.system_version = SystemVersion::kRequired;
  config.version_commands = {{"/bin/sh -c 'echo go1.21.3'", "${semver}"}};
  const GoRuntime go(
      nullptr, config, paths_, nullptr, {},
      std::make_shared<GetReleaseRunner>(
          nullptr, CodeHostOptions{.domain = "github.com",
                                   .api_base = server_.Url("")}));
  EXPECT_TRUE(go.SupportsQueryLatestVersion());
  // The key is filled first, giving "github.com/acme/linter/v1/cmd/linter"; the request still goes
  // to acme/linter, and the package's 1.2.3 does not limit the answer.
  EXPECT_EQ(go.QueryLatestVersion(
                {.name = "github.com/acme/linter/v${major_version}/cmd/linter",
                 .version = "1.2.3"}),
            "1.55.2");
  EXPECT_EQ(go.QueryLatestVersion({.name = "github.com/acme/plain"}), "1.2.0");
  EXPECT_EQ(go.QueryLatestVersion({.name = "github.com/acme/gone"}),
            std::nullopt);

  // Starts before the call, to catch the error logged when the key has no version to fill it.
  base::LogCapture log;
  EXPECT_EQ(go.GetRepoPath({.name = "github.com/acme/x/v${major_version}"}),
            "github.com/acme/x/v${major_version}");
  EXPECT_THAT(log.text(), HasSubstr("error"));
}

// Crates without dependencies in local git repositories, built by Debian's
// cargo with a cargo home of the test's own.
class CargoTest : public RuntimesTest {
 protected:
  std::string Repository(const std::string& crate) {
    const fs::path repo = dir_.path() / "crates" / crate;
    WriteFile(repo / "Cargo.toml",
              fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\n"
                          "edition = \"2018\"\n",
                          crate));
    WriteFile(repo / "src" / "main.rs",
              fmt::format("fn main() {{ println!(\"{}\"); }}\n", crate));
    Shell(fmt::format(
        "cd {} && git init -q && git add -A && git -c user.email=t@t "
        "-c user.name=t commit -qm c",
        repo.string()));
    return "file://" + repo.string();
  }

  // HOME and CARGO_HOME point into the test's directories, which keeps the user's own cargo
  // settings and caches out of the build.
  base::ProcessEnvironment Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home().string(),
            "CARGO_HOME=" + (dir_.path() / "cargo-home").string()};
  }
};

TEST_F(CargoTest, InstallsCratesFromGitOneRunEach) {
  if (!fs::exists("/usr/bin/cargo")) GTEST_SKIP() << "Debian's cargo";
  const std::string first = Repository("first_crate");
  const std::string second = Repository("second_crate");
  auto rust = System<RustRuntime>(RuntimeType::kRust, {});
  const fs::path install = dir_.path() / "install";
  fs::create_directories(install);
  // One crate with a version and one without; the caller environment can be empty because the Rust
  // install ignores it.
  rust->InstallPackages({}, install,
                        {{.name = "first_crate:" + first, .version = "0.1.0"},
                         {.name = "second_crate:" + second}},
                        Env(), 600000);
  for (const std::string crate : {"first_crate", "second_crate"}) {
    base::ExecuteOptions options;
    options.capture_stdout = true;
    EXPECT_EQ(
        base::Execute({(install / "bin" / crate).string()}, options).std_out,
        crate + "\n");
  }

  // A version the repository does not have fails and stops the list.
  const fs::path other = dir_.path() / "other";
  // A fresh directory, so second_crate cannot be there from the install above.
  fs::create_directories(other);
  EXPECT_THROW(rust->InstallPackages(
                   {}, other,
                   {{.name = "first_crate:" + first, .version = "9.9.9"},
                    {.name = "second_crate:" + second}},
                   Env(), 600000),
               base::ExecutionException);
  // The failing crate comes first, so a loop that went on would have installed this one.
  EXPECT_FALSE(fs::exists(other / "bin" / "second_crate"));
}

}  // namespace
}  // namespace torvy::cli::runtimes
