/*
 * Exercises the node and python runtimes from download to install and version lookup, with a local
 * HTTP server in place of the public registries and with the machine's real node, npm and python.
 * The fixtures extend RuntimesTest, whose server, temporary directory and repository they share; a
 * test first serves its answers and writes its .npmrc or pip.conf, then builds the runtime and
 * calls it. Tables of cases cover the functions that turn text into a result: npm's error output,
 * long script headers and the project's own package files. One test starts a separate program and
 * kills it, to show that an interrupted preparation is done again.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "torvy/base/download/test_archives.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/process/test_program.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/cli/runtimes/npm_locks.h"
#include "torvy/cli/runtimes/runtimes_testing.h"
#include "torvy/test_support/scoped_env.h"

// POSIX leaves this declaration to the program. It hands the test's own environment to the spawned
// child.
extern char** environ;

namespace torvy::cli::runtimes {
namespace {

namespace fs = std::filesystem;
using base::testing::ArchiveEntry;
using net::testing::TestHttpServer;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RuntimesTest;
using testing::WriteFile;

// The hermetic node: a served tarball whose bin/node runs the system node.
class HermeticPrepareTest : public RuntimesTest {
 protected:
  // Describes the download without serving anything, so each test chooses the server's answer. The
  // version fills the template: "/node-v${version}.tar.gz" with 18.12.1 becomes
  // "/node-v18.12.1.tar.gz", the path that ServeTarball serves.
  HermeticPrepareTest() {
    download_.name = "node";
    base::DownloadEntry entry;
    entry.url = server_.Url("/node-v${version}.tar.gz");
    download_.downloads.push_back(entry);
    config_.type = RuntimeType::kNode;
    config_.enabled = true;
    config_.download = "node";
    config_.version = "18.12.1";
    config_.system_version = SystemVersion::kIgnored;
  }

  // Each call builds a separate runtime over the same download, configuration and paths, so two of
  // them share one directory on disk but no members. The runtime gets the address of `download_`
  // and must not outlive the fixture.
  std::unique_ptr<NodeRuntime> Make() {
    return std::make_unique<NodeRuntime>(&download_, config_, paths_, nullptr,
                                         base::TokenValues{});
  }

  void ServeTarball() {
    server_.Serve("/node-v18.12.1.tar.gz",
                  {.body = base::testing::TarGz(
                       {{.name = "bin/node",
                         .content = "#!/bin/sh\nexec node \"$@\"\n"}})});
  }

  base::Download download_;
  RuntimeConfig config_;
};

TEST_F(HermeticPrepareTest, DownloadsOnceThenReusesTheCompleteDirectory) {
  ServeTarball();
  auto runtime = Make();
  runtime->Prepare(10000);
  const fs::path node = runtime->GetRuntimeDir().path() / "bin" / "node";
  EXPECT_THAT(ReadFile(node), HasSubstr("exec node"));

  // A second object holds nothing from the first, so a request count still at one shows that the
  // finished directory itself was recognised.
  Make()->Prepare(10000);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HermeticPrepareTest, FailedDownloadIsRedoneFromAnEmptyDirectory) {
  server_.Serve("/node-v18.12.1.tar.gz", {.status = 500});
  auto runtime = Make();
  // Placed before the first attempt; if a later attempt unpacked over what it found, this file
  // would still be there at the end.
  WriteFile(runtime->GetRuntimeDir().path() / "stale", "left over");
  EXPECT_ANY_THROW(runtime->Prepare(10000));
  // Replaces the 500 answer at the same path. The same runtime object then succeeds, so a failed
  // preparation is not remembered as final.
  ServeTarball();
  runtime->Prepare(10000);
  EXPECT_TRUE(fs::exists(runtime->GetRuntimeDir().path() / "bin" / "node"));
  EXPECT_FALSE(fs::exists(runtime->GetRuntimeDir().path() / "stale"));
}

TEST_F(HermeticPrepareTest, ConcurrentPreparationsDownloadOnce) {
  ServeTarball();
  auto first = Make();
  auto second = Make();
  // The two threads use different objects, so a lock held as a member could not keep them apart.
  // Whichever comes first downloads, and the other has to wait and then accept the result.
  std::thread other([&] { second->Prepare(10000); });
  first->Prepare(10000);
  other.join();
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(fs::exists(first->GetRuntimeDir().path() / "bin" / "node"));
}

// Waits up to ten seconds for `condition`.
template <typename Condition>
bool WaitFor(Condition condition) {
  // 1000 rounds with a pause of 10 ms each make up the ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGKILL gives a process no chance to clean up, which is why the preparation runs in a child
// program and not in a thread. The test process then plays the next run, finding whatever the
// child left on disk.
TEST_F(HermeticPrepareTest, PreparationKilledMidwayIsRedoneCleanly) {
  // The first answer never comes in time; the second is prompt.
  const std::string tarball = base::testing::TarGz(
      {{.name = "bin/node", .content = "#!/bin/sh\nexec node \"$@\"\n"}});
  // The 60 second delay is well above the ten seconds WaitFor allows, so the kill arrives while
  // the child still waits for its answer.
  server_.Script("/node-v18.12.1.tar.gz",
                 {{.body = tarball, .delay = std::chrono::seconds(60)},
                  {.body = tarball}});
  // Passed with `${version}` unexpanded, as in the fixture's own download entry; the version
  // travels as the child's second argument.
  const std::string url = server_.Url("/node-v${version}.tar.gz");
  const fs::path output = dir_.path() / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to a file, which can still be read once the child is dead.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string child_program = base::TestProgramPath(TORVY_PREPARE_CHILD);
  // posix_spawn takes pointers to mutable characters and finds the end of the list by the null
  // pointer. The vector owns no text, so `child_program` and `url` have to live until the call is
  // made.
  std::vector<char*> argv = {const_cast<char*>(child_program.c_str()),
                             const_cast<char*>(url.c_str()),
                             const_cast<char*>("18.12.1"), nullptr};
  pid_t child = -1;
  // The assertion leaves the test when the spawn fails. Going on with `child` at -1 would make the
  // kill below signal every process this user may signal.
  ASSERT_EQ(posix_spawn(&child, child_program.c_str(), &actions, nullptr,
                        argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // Kept in a variable and asserted after the kill and waitpid, so a request that does not arrive
  // in time leaves neither a running child nor a zombie behind.
  const bool requested = WaitFor([&] { return server_.request_count() == 1; });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(requested);
  // Confirms that the signal ended the child. Had it finished by itself, the checks below would
  // say nothing about an interruption.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(output), "");

  auto runtime = Make();
  // The marker lies beside the runtime directory, not in it: for a directory D it is "D.marker".
  // It is missing after the kill and present after a full preparation, which is what tells the two
  // states apart.
  const std::string marker = runtime->GetRuntimeDir().string() + ".marker";
  EXPECT_FALSE(fs::exists(marker));
  runtime->Prepare(10000);
  // Counts the child's request and this one; a count of one would mean that the half-done
  // directory had been accepted.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_THAT(ReadFile(runtime->GetRuntimeDir().path() / "bin" / "node"),
              HasSubstr("exec node"));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(RewriteLongShebangsTest, RewritesOnlyLongFirstLines) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("shebangs");
  // The two lengths sit on either side of the limit. RewriteLongShebangs reads 128 bytes and
  // leaves the file alone if a newline is among them. "#!" with 125 characters is 127, so the
  // newline is byte 128 and is seen; with 126 characters the line fills all 128 bytes and is
  // rewritten.
  const std::string interp127 = "/" + std::string(124, 'p');  // "#!" + 125
  const std::string interp128 = "/" + std::string(125, 'p');
  // The new header is valid in two languages. The shell joins the empty quotes and 'exec' into the
  // word exec, and replaces itself with the interpreter before it reads the next line. Python sees
  // one triple-quoted string that spans both lines and does nothing.
  const std::string header =
      "#!/bin/sh\n'''exec' " + interp128 + " \"$0\" \"$@\"\n' '''\n";
  // "no_newline" is a file of exactly 128 bytes that ends with its first line, so the header is
  // all that remains. "not_script" is long enough and has no newline, so the missing "#!" is what
  // spares it.
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"short", "#!" + interp127 + "\nbody\n", "#!" + interp127 + "\nbody\n"},
      {"long", "#!" + interp128 + "\nbody\n", header + "body\n"},
      {"no_newline", "#!" + interp128, header},
      {"not_script", std::string(200, 'x'), std::string(200, 'x')},
  };
  for (const Case& c : cases) WriteFile(dir.path() / "bin" / c.name, c.content);
  // A link to a long script outside the directory is left alone.
  WriteFile(dir.path() / "target", "#!" + interp128 + "\n");
  // The target's first line is 128 characters before its newline, long enough to be rewritten, so
  // an unchanged target shows that the link itself was skipped.
  fs::create_symlink(dir.path() / "target", dir.path() / "bin" / "link");

  RewriteLongShebangs(dir.path() / "bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFile(dir.path() / "bin" / c.name), c.expected);
  }
  EXPECT_EQ(ReadFile(dir.path() / "target"), "#!" + interp128 + "\n");
}

// A registry with one package, "left-pad-local" 1.2.0.
class NpmTest : public RuntimesTest {
 protected:
  // npm first fetches the package document, then follows the tarball address found in it. The
  // files lie under "package/", the top directory that npm strips when it unpacks. In the
  // document's format string doubled braces stand for single ones, and the lone "{}" takes the
  // address.
  NpmTest() {
    const std::string tarball = base::testing::TarGz(
        {{.name = "package/package.json",
          .content = R"({"name":"left-pad-local","version":"1.2.0"})"},
         {.name = "package/index.js", .content = "module.exports = 1;\n"}});
    server_.Serve("/left-pad-local/-/left-pad-local-1.2.0.tgz",
                  {.body = tarball});
    server_.Serve(
        "/left-pad-local",
        {.body = fmt::format(
             R"({{"name":"left-pad-local","dist-tags":{{"latest":"1.2.0"}},)"
             R"("versions":{{"1.2.0":{{"name":"left-pad-local",)"
             R"("version":"1.2.0","dist":{{"tarball":"{}"}}}}}}}})",
             server_.Url("/left-pad-local/-/left-pad-local-1.2.0.tgz")),
         .headers = {{"Content-Type", "application/json"}}});
    node_dir_ =
        base::SearchPath("node", base::ProgramEnvironment()).parent_path();
  }

  // HOME and the cache lie in the temporary directory, so neither the user's own npm settings nor
  // packages cached earlier can decide a test. PATH is node's directory alone, and the runtime
  // looks up both node and npm through it, so npm has to be installed beside node.
  base::ProcessEnvironment Env() const {
    return base::ProcessEnvironment{
        "PATH=" + node_dir_.string(), "HOME=" + (dir_.path() / "home").string(),
        "npm_config_cache=" + (dir_.path() / "npm-cache").string()};
  }

  fs::path node_dir_;
};

TEST_F(NpmTest, InstallsPackagesAndManifestsFromTheRepositoryRegistry) {
  // Env() names no registry, so the install can succeed only if npm is given the repository's
  // settings. The file is written before the runtime is built.
  WriteFile(
      repo() / ".npmrc",
      fmt::format("registry={}\naudit=false\nfund=false\n", server_.Url("/")));
  auto node = System<NodeRuntime>(RuntimeType::kNode, {});
  const fs::path prefix = dir_.path() / "prefix";
  fs::create_directories(prefix);
  node->InstallPackages({}, prefix,
                        {{.name = "left-pad-local", .version = "1.2.0"}}, Env(),
                        60000);
  EXPECT_THAT(
      ReadFile(prefix / "node_modules" / "left-pad-local" / "package.json"),
      HasSubstr("\"1.2.0\""));

  const fs::path manifest_dir = dir_.path() / "manifest";
  fs::create_directories(manifest_dir);
  const std::string manifest =
      R"({"name":"m","version":"0.0.0","dependencies":{"left-pad-local":"^1.0.0"}})";
  // Just the file name of the manifest path is kept, so "sub/package.json" lands directly in
  // `manifest_dir`. The range ^1.0.0 accepts 1.2.0, the one version the registry offers.
  node->InstallFromManifest(manifest_dir, "sub/package.json", manifest, Env(),
                            60000);
  EXPECT_EQ(ReadFile(manifest_dir / "package.json"), manifest);
  EXPECT_TRUE(fs::exists(manifest_dir / "node_modules" / "left-pad-local"));
}

TEST_F(NpmTest, FailedInstallThrowsWithTheExitCode) {
  WriteFile(repo() / ".npmrc", fmt::format("registry={}\n", server_.Url("/")));
  auto node = System<NodeRuntime>(RuntimeType::kNode, {});
  const fs::path prefix = dir_.path() / "prefix";
  fs::create_directories(prefix);
  try {
    // Without a version npm gets the bare name. The server has nothing at that path, and npm
    // reports E404, one of the codes listed as lasting.
    node->InstallPackages({}, prefix, {{.name = "no-such-package-here"}}, Env(),
                          60000);
    ADD_FAILURE() << "no exception";
  } catch (const InstallException& e) {
    // The general message about the exit code stays in what(), while reason() carries what
    // ReadNpmFailure drew from stderr.
    EXPECT_THAT(e.what(), HasSubstr("Expected exit code 0 but got"));
    // npm's own reason, which no further attempt changes.
    EXPECT_THAT(e.reason(), ::testing::StartsWith("E404: "));
    EXPECT_THAT(e.reason(), HasSubstr("no-such-package-here"));
    EXPECT_TRUE(e.lasting());
  }
}

TEST(ReadNpmFailureTest, NamesTheCodeAndWhatWentWrong) {
  // A SHA-512 digest has 64 bytes, which base64 writes as 88 characters.
  const std::string hash(88, 'A');
  struct Case {
    std::string std_err;
    std::string reason;
    bool lasting;
  };
  // In the E404 case the next error line also starts with "404", so that word is dropped from the
  // message. E403 has a single message line and keeps its "403". For TAR_BAD_ARCHIVE the message
  // already begins with the code, which is not put in front again. ETIMEDOUT comes with no
  // message, so the code alone is the reason. In the last case "npm errors" is not the prefix "npm
  // error" followed by a space, so no line counts and the reason is empty; RunNpm then passes on
  // the original exception.
  const std::vector<Case> cases = {
      {"npm WARN deprecated x\n"
       "npm ERR! code E404\n"
       "npm ERR! 404 Not Found - GET https://r.test/x - Not found\n"
       "npm ERR! 404 \n"
       "npm ERR! 404  'x@1.0.0' is not in this registry.\n\n"
       "npm ERR! A complete log of this run can be found in:\n"
       "npm ERR!     /home/u/.npm/_logs/debug-0.log\n",
       "E404: Not Found - GET https://r.test/x - Not found", true},
      {"npm error code EINTEGRITY\n"
       "npm error sha512-" +
           hash +
           " integrity checksum failed when using "
           "sha512: wanted sha512-" +
           hash + " but got sha512-" + hash +
           ". (472 bytes)\n"
           "npm error A complete log of this run can be found in: /l.log\n",
       "EINTEGRITY: sha512-AAAAAAAA… integrity checksum failed when using "
       "sha512: wanted sha512-AAAAAAAA… but got sha512-AAAAAAAA…. (472 bytes)",
       true},
      {"npm error code ETARGET\n"
       "npm error notarget No matching version found for x@9.9.9.\n"
       "npm error notarget In most cases you or one of your dependencies\n",
       "ETARGET: No matching version found for x@9.9.9.", true},
      {"npm error code TAR_BAD_ARCHIVE\n"
       "npm error TAR_BAD_ARCHIVE: Unrecognized archive format\n",
       "TAR_BAD_ARCHIVE: Unrecognized archive format", true},
      {"npm error code Z_DATA_ERROR\nnpm error errno -3\n"
       "npm error zlib: incorrect header check\n",
       "Z_DATA_ERROR: zlib: incorrect header check", true},
      // A network failure may pass on another attempt.
      {"npm error code ECONNREFUSED\r\nnpm error syscall connect\r\n"
       "npm error errno ECONNREFUSED\r\n"
       "npm error FetchError: request to http://127.0.0.1:1/x failed, "
       "reason: connect ECONNREFUSED 127.0.0.1:1\r\n"
       "npm error\r\nnpm error If you are behind a proxy, please make sure\r\n",
       "ECONNREFUSED: FetchError: request to http://127.0.0.1:1/x failed, "
       "reason: connect ECONNREFUSED 127.0.0.1:1",
       false},
      {"npm error code ETIMEDOUT\n", "ETIMEDOUT", false},
      // A registry's words reach the terminal harmless.
      {"npm error code E403\n"
       "npm error 403 Forbidden \x1b]0;PWNED\x07\x1b[2J\tnow\n",
       "E403: 403 Forbidden \xef\xbf\xbd]0;PWNED\xef\xbf\xbd\xef\xbf\xbd[2J "
       "now",
       false},
      {"Error: Cannot find module 'npm-cli.js'\nnpm errors happen\n", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std_err);
    const NpmFailure failure = ReadNpmFailure(c.std_err);
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_EQ(failure.lasting, c.lasting);
  }
  // However long npm's line, the reason stays short, cut between characters.
  const NpmFailure long_line = ReadNpmFailure(
      "npm error code E500\nnpm error " + std::string(300, 'x') + "\xc3\xa9\n");
  // The limit is 200 bytes: "E500: " takes 6, which leaves 194 for the message. The ellipsis is
  // added on top of the limit.
  EXPECT_EQ(long_line.reason, "E500: " + std::string(194, 'x') + "…");
  const NpmFailure cut_inside =
      ReadNpmFailure("npm error code E500\nnpm error " + std::string(193, 'x') +
                     "\xc3\xa9y\n");
  // Here 6 and 193 make 199 bytes, so the two-byte "é" occupies offsets 199 and 200. The cut at
  // 200 would fall on its second byte and moves back to 199, which drops the whole character.
  EXPECT_EQ(cut_inside.reason, "E500: " + std::string(193, 'x') + "…");
}

TEST_F(NpmTest, LatestVersionFromNpmShow) {
  // The registry comes from the runtime's environment this time, not from an .npmrc, because
  // QueryLatestVersion passes no configuration file to npm.
  auto node = System<NodeRuntime>(
      RuntimeType::kNode,
      {{"PATH", node_dir_.string()},
       {"npm_config_registry", server_.Url("/")},
       {"npm_config_cache", (dir_.path() / "npm-cache").string()}});
  // npm ends its answer with a newline, which has to be trimmed for this comparison to hold.
  EXPECT_EQ(node->QueryLatestVersion({.name = "left-pad-local"}), "1.2.0");
  base::LogCapture log;
  // A failed query is logged and gives no version instead of throwing. It is not kept in the memo
  // either, so a later call would ask the registry again.
  EXPECT_EQ(node->QueryLatestVersion({.name = "missing-package"}),
            std::nullopt);
  EXPECT_THAT(log.text(),
              HasSubstr("Failed to fetch latest version for package "
                        "missing-package"));
}

// `files` maps names relative to the repository to their text, and an empty `version` means that
// none may be found. `name` becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct ProjectVersionCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<std::string> version;
};

class ProjectNpmVersionTest
    : public RuntimesTest,
      public ::testing::WithParamInterface<ProjectVersionCase> {};

TEST_P(ProjectNpmVersionTest, ReadsTheProjectsOwnFiles) {
  for (const auto& [name, text] : GetParam().files) {
    WriteFile(repo() / name, text);
  }
  EXPECT_EQ(ProjectNpmVersion(repo(), "eslint"), GetParam().version);
}

// Places eslint at the top of node_modules. "Unlisted" shows that this entry counts for nothing
// when package.json does not name the package, and "Shrinkwrap" that it gives way to the other
// lock file.
constexpr char kLock[] =
    R"({"packages": {"node_modules/eslint": {"version": "8.47.0"}}})";

// A version found in a lock wins over the range in package.json, but only in plain form: "8.1.0 x"
// is refused and "^8.0.0" then gives 8.0.0. Without a usable lock entry, "=v8.1.0" gives 8.1.0 and
// "~8.3.0" gives 8.3.0, whereas "^8.47" lacks its third number and ">=8.0.0 <9" names no single
// version. In "NestedCopyOnly" the locked 7.0.0 belongs to another package's own copy, so 8.4.0 is
// taken from the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectNpmVersionTest,
    ::testing::Values(
        ProjectVersionCase{"NoManifest", {}, std::nullopt},
        ProjectVersionCase{"Unlisted",
                           {{"package.json", R"({"devDependencies": {}})"},
                            {"package-lock.json", kLock}},
                           std::nullopt},
        ProjectVersionCase{
            "Dependency",
            {{"package.json", R"({"dependencies": {"eslint": "=v8.1.0"}})"}},
            "8.1.0"},
        ProjectVersionCase{
            "PreRelease",
            {{"package.json",
              R"({"devDependencies": {"eslint": "9.0.0-rc.0"}})"}},
            "9.0.0-rc.0"},
        // Only a plain version may reach the configuration.
        ProjectVersionCase{"LineBreak",
                           {{"package.json",
                             R"({"devDependencies": {"eslint": "8.47.0
    - x"}})"}},
                           std::nullopt},
        ProjectVersionCase{
            "LockedLineBreak",
            {{"package.json", R"({"devDependencies": {"eslint": "^8.0.0"}})"},
             {"package-lock.json",
              R"({"packages": {"node_modules/eslint": {"version": "8.1.0 x"}}})"}},
            "8.0.0"},
        ProjectVersionCase{
            "Range",
            {{"package.json",
              R"({"devDependencies": {"eslint": ">=8.0.0 <9"}})"}},
            std::nullopt},
        ProjectVersionCase{
            "Tag",
            {{"package.json", R"({"devDependencies": {"eslint": "latest"}})"}},
            std::nullopt},
        ProjectVersionCase{
            "Alias",
            {{"package.json",
              R"({"devDependencies": {"eslint": "npm:eslint@8.47.0"}})"}},
            std::nullopt},
        ProjectVersionCase{
            "Partial",
            {{"package.json", R"({"devDependencies": {"eslint": "^8.47"}})"}},
            std::nullopt},
        ProjectVersionCase{
            "NotText",
            {{"package.json", R"({"devDependencies": {"eslint": 8}})"}},
            std::nullopt},
        ProjectVersionCase{"NotJson",
                           {{"package.json", "{\"devDependencies\": "}},
                           std::nullopt},
        ProjectVersionCase{
            "NotAnObject", {{"package.json", R"(["eslint"])"}}, std::nullopt},
        // npm installs from the shrinkwrap file where there is one.
        ProjectVersionCase{
            "Shrinkwrap",
            {{"package.json", R"({"devDependencies": {"eslint": "^8.0.0"}})"},
             {"package-lock.json", kLock},
             {"npm-shrinkwrap.json",
              R"({"packages": {"node_modules/eslint": {"version": "8.2.0"}}})"}},
            "8.2.0"},
        ProjectVersionCase{
            "UnreadableLock",
            {{"package.json", R"({"devDependencies": {"eslint": "~8.3.0"}})"},
             {"package-lock.json", "{"}},
            "8.3.0"},
        ProjectVersionCase{
            "NestedCopyOnly",
            {{"package.json", R"({"devDependencies": {"eslint": "^8.4.0"}})"},
             {"package-lock.json",
              R"({"packages": {"node_modules/a/node_modules/eslint": )"
              R"({"version": "7.0.0"}}})"}},
            "8.4.0"}),
    [](const ::testing::TestParamInfo<ProjectVersionCase>& info) {
      // Names each case in the test output, for example
      // Cases/ProjectNpmVersionTest.ReadsTheProjectsOwnFiles/Range.
      return std::string(info.param.name);
    });

TEST_F(RuntimesTest, PackageJsonKeyIsATopLevelKey) {
  // The repository has no package.json yet; that counts as a missing key, not as an error.
  EXPECT_FALSE(PackageJsonHasKey(repo(), "eslintConfig"));
  WriteFile(repo() / "package.json",
            R"({"name": "app", "x": {"eslintConfig": {}}})");
  EXPECT_FALSE(PackageJsonHasKey(repo(), "eslintConfig"));
  WriteFile(repo() / "package.json", R"({"eslintConfig": {"root": true}})");
  EXPECT_TRUE(PackageJsonHasKey(repo(), "eslintConfig"));
  // The key's text is in the file, but the JSON breaks off after it, so searching the text would
  // wrongly answer true.
  WriteFile(repo() / "package.json", R"({"eslintConfig": )");
  EXPECT_FALSE(PackageJsonHasKey(repo(), "eslintConfig"));
}

TEST(NpmLocks, NewestPinnedVersionOfAMajor) {
  // The expected version follows the pinned locks: adding a newer lock of major 8 for eslint
  // changes it.
  EXPECT_EQ(NewestPinnedNpmVersion("eslint", 8), "8.57.1");
  EXPECT_EQ(NewestPinnedNpmVersion("eslint", 7), std::nullopt);
  EXPECT_EQ(NewestPinnedNpmVersion("no-such-package", 8), std::nullopt);
  EXPECT_EQ(NewestPinnedNpmVersion("", 8), std::nullopt);
}

TEST_F(RuntimesTest, PypiLatestVersion) {
  // PackageIndexUrl reads the variable at each call, so it has to stay set for all the queries
  // below. The address has no slash at its end because the query adds "/pypi/" itself.
  test_support::ScopedEnv index("TORVY_PYPI_URL", server_.Url("").c_str());
  server_.Serve("/pypi/black/json",
                {.body = R"({"info":{"version":"24.1.0"}})"});
  server_.Serve("/pypi/noinfo/json", {.body = R"({"releases":{}})"});
  server_.Serve("/pypi/gone/json", {.status = 404});
  server_.Serve("/pypi/broken/json", {.body = "not json"});
  auto python = System<PythonRuntime>(RuntimeType::kPython, {});
  base::LogCapture log;
  // The extras are cut off at the bracket, so "black[d,jupyter]" asks for /pypi/black/json.
  EXPECT_EQ(python->QueryLatestVersion({.name = "black[d,jupyter]"}), "24.1.0");
  EXPECT_EQ(python->QueryLatestVersion({.name = "gone"}), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("Pypi lookup failed for 'gone' code:404"));
  // Valid JSON without "info" raises out_of_range, which the query logs and turns into no version.
  EXPECT_EQ(python->QueryLatestVersion({.name = "noinfo"}), std::nullopt);
  EXPECT_THAT(log.text(),
              HasSubstr("Error parsing the pypi returned contents."));
  // A body that is not JSON raises a parse error, which is not among the exceptions the query
  // catches, so it reaches the caller.
  EXPECT_ANY_THROW(python->QueryLatestVersion({.name = "broken"}));
}

// Builds a pure-Python wheel of `name` 1.0 with a console script.
void BuildWheel(const fs::path& dir, const std::string& name) {
  // A wheel is a zip archive with a dist-info directory, and its entry_points.txt makes pip create
  // a program called `name`. `name` also serves as the module's name and as a field of the file
  // name, where dashes separate the fields, so it may not contain one. The text passes through
  // fmt::format, so a brace added to the script has to be doubled.
  const std::string script = fmt::format(R"PY(
import sys, zipfile
name, out = sys.argv[1], sys.argv[2]
dist = name + "-1.0.dist-info"
with zipfile.ZipFile(out + "/" + name + "-1.0-py3-none-any.whl", "w") as z:
    z.writestr(name + ".py", "def main():\n    print('hi')\n")
    z.writestr(dist + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n")
    z.writestr(dist + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr(dist + "/entry_points.txt", "[console_scripts]\n" + name + " = " + name + ":main\n")
    z.writestr(dist + "/RECORD", "")
)PY");
  WriteFile(dir / "build_wheel.py", script);
  // A failed assertion leaves just this function; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 {} {} {}",
                                    (dir / "build_wheel.py").string(), name,
                                    dir.string())
                            .c_str()),
            0);
}

TEST_F(RuntimesTest, PipInstallsIntoAVirtualEnvironment) {
  const fs::path wheels = dir_.path() / "wheels";
  fs::create_directories(wheels);
  // PipInstall upgrades pip, setuptools and wheel before it installs anything, and with no index
  // to ask it has to find all three in this directory.
  for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels")) {
    fs::copy_file(entry.path(), wheels / entry.path().filename());
  }
  BuildWheel(wheels, "hello_local");
  // `no-index` keeps pip off the network and `find-links` names the one place to look, so the
  // install works only if pip really reads the lent copy.
  WriteFile(repo() / "pip.conf",
            fmt::format("[global]\nno-index = true\nfind-links = {}\n",
                        wheels.string()));
  auto python = System<PythonRuntime>(RuntimeType::kPython, {});
  const fs::path venv = dir_.path() / "venv";
  fs::create_directories(venv);
  // The environment's bin directory comes first although it does not exist yet. python3 is
  // therefore found in the system directories to create the environment, and "python" afterwards
  // resolves to the new one.
  const base::ProcessEnvironment env{
      "PATH=" + (venv / "bin").string() + ":/usr/bin:/bin",
      "HOME=" + (dir_.path() / "home").string()};
  python->InstallPackages({}, venv, {{.name = "hello_local", .version = "1.0"}},
                          env, 300000);
  EXPECT_TRUE(fs::exists(venv / "bin" / "hello_local"));
  // The repository's pip.conf was only lent to the install.
  EXPECT_FALSE(fs::exists(venv / "pip.conf"));

  // Installs into the same directory again. The lent pip.conf is created exclusively, so a copy
  // left by the first install would make this one fail.
  python->InstallFromManifest(venv, "requirements.txt", "hello_local==1.0\n",
                              env, 300000);
  EXPECT_EQ(ReadFile(venv / "requirements.txt"), "hello_local==1.0\n");
  EXPECT_THROW(
      python->InstallPackages({}, venv, {{.name = "absent_pkg"}}, env, 300000),
      base::ExecutionException);
  // The copy is removed by a destructor, which also runs when the failed pip command leaves
  // PipInstall with an exception.
  EXPECT_FALSE(fs::exists(venv / "pip.conf"));
}

}  // namespace
}  // namespace torvy::cli::runtimes
