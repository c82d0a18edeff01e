/*
 * Runs the Ruby and PHP runtimes end to end, with small shell scripts in the roles of ruby-build
 * and phive, served as archives by the fixture's local server. The scripts append their arguments
 * to log files under dir_, so a test can count the runs and compare whole command lines besides
 * checking the files laid out. server_.request_count() tells whether a repeated Prepare() fetched
 * again. The package installs use Debian's gem and composer on local packages, and those tests
 * skip themselves where the tool is not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "torvy/base/download/test_archives.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/version/release.h"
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

// The hermetic Ruby: the download is a ruby-build of the test's own that
// records its arguments and lays out bin/ruby as the real one would; it
// fails while the file "fail" exists.
class RubyBuildTest : public RuntimesTest {
 protected:
  RubyBuildTest() {
    // fmt puts the test directory in for {0}. Prepare() passes the version as $1 and the target
    // directory as $2, hence the bin directory under $2. Both log lines are written before the
    // check for "fail", so a failed build is counted too.
    const std::string script = fmt::format(R"(#!/bin/sh
echo "$*" >> {0}/build.log
echo "$RUBY_CONFIGURE_OPTS|$PATH" >> {0}/build-env.log
[ -e {0}/fail ] && exit 1
mkdir -p "$2/bin"
printf '#!/bin/sh\nexec /usr/bin/ruby "$@"\n' > "$2/bin/ruby"
chmod 755 "$2/bin/ruby"
)",
                                           dir_.path().string());
    // The archive has the layout Prepare() expects: it runs bin/ruby-build below the download's
    // destination.
    server_.Serve("/ruby-build-3.2.2.tar.gz",
                  {.body = base::testing::TarGz({{.name = "bin/ruby-build",
                                                  .content = script,
                                                  .executable = true}})});
    download_.name = "ruby-build";
    // With version 3.2.2 the template asks for /ruby-build-3.2.2.tar.gz, the path served above.
    download_.downloads.push_back(
        {.url = server_.Url("/ruby-build-${version}.tar.gz")});
    config_.type = RuntimeType::kRuby;
    config_.enabled = true;
    config_.download = "ruby-build";
    config_.version = "3.2.2";
    // Together with a download this keeps OnEnabled() from looking for a Ruby on the machine.
    config_.system_version = SystemVersion::kIgnored;
  }

  // Each call makes a new object over the same cache, so what a second object skips was remembered
  // on disk, not in memory.
  std::unique_ptr<RubyRuntime> Make() {
    return std::make_unique<RubyRuntime>(&download_, config_, paths_, nullptr,
                                         base::TokenValues{});
  }

  base::Download download_;
  RuntimeConfig config_;
};

// Goes through three preparations: one that fails in the builder, a retry on the same object, and
// one on a new object that finds both markers.
TEST_F(RubyBuildTest, BuildsOncePerVersionAndRetriesAFailedBuild) {
  auto ruby = Make();
  EXPECT_EQ(ruby->GetRuntimeDir().string(), "/");
  WriteFile(dir_.path() / "fail", "");
  EXPECT_THROW(ruby->Prepare(30000), base::ExecutionException);
  const fs::path build_dir = dir_.path() / "cache" / "ruby" / "3.2.2";
  // The directory is named before the build starts, so the failure above does not take the path
  // back.
  EXPECT_EQ(ruby->GetRuntimeDir().path(), build_dir);

  fs::remove(dir_.path() / "fail");
  ruby->Prepare(30000);
  EXPECT_TRUE(fs::exists(build_dir / "bin" / "ruby"));
  // Another object, as a later run makes: nothing is fetched or built.
  Make()->Prepare(30000);

  const std::string args =
      "3.2.2 " + build_dir.string() +
      (base::GetReleaseType() == base::ReleaseType::kTest ? " --verbose" : "");
  // Two lines for three calls: the failed build and the retry. The last Prepare() stops at the
  // marker.
  EXPECT_EQ(ReadFile(dir_.path() / "build.log"), args + "\n" + args + "\n");
  const std::string env =
      std::string("--disable-install-doc|") + std::getenv("PATH") + "\n";
  // The script saw the configure option from options.env and the PATH of this process.
  EXPECT_EQ(ReadFile(dir_.path() / "build-env.log"), env + env);
  // The builder was marked complete before the first build failed, so the retry did not fetch it
  // again.
  EXPECT_EQ(server_.request_count(), 1u);
}

// Reads the directory on one thread while another prepares, to catch a path that is visible before
// it is fully written.
TEST_F(RubyBuildTest, RuntimeDirIsRootOrTheWholeBuildDirectory) {
  auto ruby = Make();
  const std::string build_dir =
      (dir_.path() / "cache" / "ruby" / "3.2.2").string();
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (!done.load()) seen.push_back(ruby->GetRuntimeDir().string());
    // One more read after done is seen: seen is never empty, and its last entry was read after
    // Prepare() returned.
    seen.push_back(ruby->GetRuntimeDir().string());
  });
  ruby->Prepare(30000);
  done = true;
  // seen has no lock, so the reader must have ended before the checks below read it.
  reader.join();
  for (const std::string& dir : seen) {
    EXPECT_TRUE(dir == "/" || dir == build_dir) << dir;
  }
  EXPECT_EQ(seen.back(), build_dir);
}

// A gem built in the test, served from an index made by `gem
// generate_index`; the test's home names the server in its .gemrc.
class GemTest : public RuntimesTest {
 protected:
  GemTest() {
    const fs::path source = dir_.path() / "gem-source";
    WriteFile(source / "hello_local.gemspec", R"(
Gem::Specification.new do |s|
  s.name = "hello_local"
  s.version = "1.0.0"
  s.summary = "test gem"
  s.authors = ["test"]
  s.files = ["lib/hello_local.rb", "exe/hello_local"]
  s.bindir = "exe"
  s.executables = ["hello_local"]
end
)");
    WriteFile(source / "lib" / "hello_local.rb", "module HelloLocal; end\n");
    WriteFile(source / "exe" / "hello_local", "puts 'hello gem'\n");
    const fs::path index = dir_.path() / "gem-index";
    // env -i drops the inherited variables, so building and indexing depend on this PATH and the
    // test's home, not on the user's gem settings.
    const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + home().string();
    Shell(fmt::format(
        "cd {0} && {1} gem build -q hello_local.gemspec >/dev/null && "
        "mkdir -p {2}/gems && cp hello_local-1.0.0.gem {2}/gems/ && "
        "{1} gem generate_index -q --directory {2}",
        source.string(), env, index.string()));
    for (const auto& entry : fs::recursive_directory_iterator(index)) {
      // Each regular file is served under its path relative to the index, so
      // gems/hello_local-1.0.0.gem answers at /gems/hello_local-1.0.0.gem.
      if (!entry.is_regular_file()) continue;
      server_.Serve("/" + entry.path().lexically_relative(index).string(),
                    {.body = ReadFile(entry.path())});
    }
    server_.Serve("/", {});
    WriteFile(home() / ".gemrc",
              fmt::format(":sources:\n- {}\n", server_.Url("/")));
    // Records the PATH it runs with, then runs Debian's gem.
    WriteScript(dir_.path() / "fakebin" / "gem",
                fmt::format("echo \"$PATH\" > {}/gem-path.log\n"
                            "exec /usr/bin/gem \"$@\"\n",
                            dir_.path().string()));
  }
};

TEST_F(GemTest, InstallsFromTheLocalIndexWithThisProcessPath) {
  if (!fs::exists("/usr/bin/gem")) GTEST_SKIP() << "Debian's ruby";
  const fs::path install = dir_.path() / "install";
  fs::create_directories(install);
  // fakebin stands first, so the search for gem finds the recording wrapper before /usr/bin/gem.
  // GEM_HOME sends the installed files to the install directory.
  const base::ProcessEnvironment env{
      "PATH=" + (dir_.path() / "fakebin").string() + ":/usr/bin:/bin",
      "HOME=" + home().string(), "GEM_HOME=" + install.string()};
  auto ruby = System<RubyRuntime>(RuntimeType::kRuby, {});
  ruby->InstallPackages(
      {}, install, {{.name = "hello_local", .version = "1.0.0"}}, env, 120000);
  EXPECT_TRUE(fs::exists(install / "gems" / "hello_local-1.0.0" / "lib" /
                         "hello_local.rb"));
  EXPECT_TRUE(fs::exists(install / "bin" / "hello_local"));
  // The wrapper was found through env's PATH but ran with this process's PATH, which shows that
  // the pass-through wins over env.
  EXPECT_EQ(ReadFile(dir_.path() / "gem-path.log"),
            std::string(std::getenv("PATH")) + "\n");

  // The index has no such gem, so gem fails and ExecuteOrThrow() turns the exit code into an
  // exception.
  EXPECT_THROW(
      ruby->InstallPackages({}, install, {{.name = "absent_gem"}}, env, 120000),
      base::ExecutionException);
}

TEST_F(RuntimesTest, RbenvPathReachesTheVersionCommands) {
  // What the repository context passes for a .ruby-version of 3.0.9.
  const fs::path rbenv_bin = home() / ".rbenv" / "versions" / "3.0.9" / "bin";
  // The command's output "ruby 3.0.9p20" is matched by "ruby ${semver}", which takes 3.0.9 and
  // leaves the patch suffix.
  WriteScript(rbenv_bin / "ruby", "echo 'ruby 3.0.9p20'\n");
  RuntimeConfig config;
  config.type = RuntimeType::kRuby;
  config.enabled = true;
  // The constructor turns "SYSTEM" into the range >=0.0.0, which 3.0.9 satisfies.
  config.version = "SYSTEM";
  config.system_version = SystemVersion::kRequired;
  config.version_commands = {{"ruby --version", "ruby ${semver}"}};
  // For version commands this entry becomes a pass-through, so PATH comes from the inherited
  // variables and the list item plays no part.
  config.runtime_environment = {{.name = "PATH", .list = {"unused"}}};
  // The rbenv directory leads the inherited PATH, so its ruby is found before one installed on the
  // machine.
  const RubyRuntime ruby(
      nullptr, config, paths_, nullptr,
      {{"PATH", rbenv_bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(ruby.GetVersion(), "3.0.9");
}

// PHP: phive is a program of the test's own that records its arguments and
// installs a composer that runs Debian's.
class PhpTest : public RuntimesTest {
 protected:
  PhpTest() {
    // The loop shifts through all arguments and keeps the one after --target, so the option's
    // position does not matter. The composer it writes hands its arguments on to
    // /usr/bin/composer.
    const std::string phive = fmt::format(R"(#!/bin/sh
echo "$*" >> {}/phive.log
while [ $# -gt 0 ]; do
  [ "$1" = --target ] && target=$2
  shift
done
printf '#!/bin/sh\nexec /usr/bin/composer "$@"\n' > "$target/composer"
chmod 755 "$target/composer"
)",
                                          dir_.path().string());
    server_.Serve(
        "/phive-0.15.2.tar.gz",
        {.body = base::testing::TarGz(
             {{.name = "phive", .content = phive, .executable = true}})});
    phive_.name = "phive";
    phive_.version = "0.15.2";
    phive_.downloads.push_back(
        {.url = server_.Url("/phive-${version}.tar.gz")});
    composer_.name = "composer";
    composer_.version = "2.5.5";
    // Never fetched: phive installs composer.
    composer_.downloads.push_back(
        {.url = server_.Url("/composer-${version}.phar"),
         .gpg = "CBB3D576F2A0946F"});

    // Two packages in a path repository, the only one composer knows.
    WriteFile(dir_.path() / "packages" / "hello" / "composer.json",
              R"({"name":"acme/hello","version":"1.0.0","bin":["hello"]})");
    WriteFile(dir_.path() / "packages" / "hello" / "hello",
              "<?php echo 'hello';\n");
    WriteFile(dir_.path() / "packages" / "alpha" / "composer.json",
              R"({"name":"acme/alpha","version":"2.0.0"})");
    // Doubled braces are fmt's escape for single ones; the lone {} takes the test directory.
    // Switching packagist.org off keeps composer away from the network, and "symlink":false makes
    // it copy the packages instead of linking them.
    WriteFile(dir_.path() / "composer-home" / "config.json",
              fmt::format(R"({{"repositories":[{{"packagist.org":false}},)"
                          R"({{"type":"path","url":"{}/packages/*",)"
                          R"("options":{{"symlink":false}}}}]}})",
                          dir_.path().string()));
  }

  // The version command just echoes a version, so choosing 8.2.7 does not depend on an installed
  // PHP.
  std::unique_ptr<PhpRuntime> Php(bool with_package_managers = true) {
    auto php = System<PhpRuntime>(RuntimeType::kPhp, {},
                                  "/bin/sh -c 'echo PHP 8.2.7'");
    if (with_package_managers) php->SetPackageManagers(&phive_, &composer_);
    return php;
  }

  // COMPOSER_HOME leads composer to the config.json written above, and with it to the local
  // packages.
  base::ProcessEnvironment Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home().string(),
            "COMPOSER_HOME=" + (dir_.path() / "composer-home").string(),
            "COMPOSER_ALLOW_SUPERUSER=1"};
  }

  base::Download phive_;
  base::Download composer_;
};

TEST_F(PhpTest, PrepareInstallsComposerWithPhiveOnce) {
  EXPECT_EQ(Php()->GetPrepareDescription(), "Preparing php v8.2.7");
  // Each Php() is a new object, so it is the markers on disk that keep the second call from
  // running phive again.
  Php()->Prepare(30000);
  Php()->Prepare(30000);
  // Built from the same cache, definition and version as in Prepare(), so both arrive at the same
  // destination.
  const base::VersionedDownload composer(dir_.path() / "cache", composer_,
                                         "2.5.5");
  EXPECT_EQ(ReadFile(dir_.path() / "phive.log"),
            "install --trust-gpg-keys CBB3D576F2A0946F --target " +
                composer.destination().string() + " composer@2.5.5\n");
  EXPECT_TRUE(fs::exists(composer.destination() / "composer"));
  // The one request is for phive's archive; composer's own URL is not used.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(PhpTest, MissingPackageManagersAreUserErrors) {
  auto php = Php(/*with_package_managers=*/false);
  try {
    php->Prepare(30000);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(), HasSubstr("'phive'"));
  }
  // With phive now set, composer alone is missing, and InstallPackages() finds that out before it
  // writes a manifest.
  php->SetPackageManagers(&phive_, nullptr);
  try {
    php->InstallPackages({}, dir_.path(), {}, Env(), 30000);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(), HasSubstr("'composer'"));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "phive.log"));
}

TEST_F(PhpTest, ComposerInstallsWhatTheGeneratedManifestRequires) {
  if (!fs::exists("/usr/bin/composer")) GTEST_SKIP() << "Debian's composer";
  auto php = Php();
  // InstallPackages() runs composer from the cache directory that this call fills.
  php->Prepare(30000);
  const struct {
    std::string name;
    std::vector<base::NameAtVersion> packages;
    std::string manifest;
  } cases[] = {
      {"empty", {}, R"({"require":{}})"},
      {"repeated",
       {{.name = "acme/hello", .version = "0.9.0"},
        {.name = "acme/alpha", .version = "2.0.0"},
        {.name = "acme/hello", .version = "1.0.0"}},
       R"({"require":{"acme/alpha":"2.0.0","acme/hello":"1.0.0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path install = dir_.path() / c.name;
    fs::create_directories(install);
    php->InstallPackages({}, install, c.packages, Env(), 120000);
    EXPECT_EQ(ReadFile(install / "composer.json"), c.manifest);
    // Composer writes the autoloader even when nothing is required, so this holds for the empty
    // case as well.
    EXPECT_TRUE(fs::exists(install / "vendor" / "autoload.php"));
  }
  // The package's "bin" entry makes composer put hello into vendor/bin.
  EXPECT_TRUE(
      fs::exists(dir_.path() / "repeated" / "vendor" / "bin" / "hello"));

  const fs::path failing = dir_.path() / "failing";
  fs::create_directories(failing);
  EXPECT_THROW(php->InstallPackages(
                   {}, failing, {{.name = "acme/absent", .version = "1.0.0"}},
                   Env(), 120000),
               base::ExecutionException);
}

}  // namespace
}  // namespace torvy::cli::runtimes
