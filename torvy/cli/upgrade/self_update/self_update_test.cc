#include "torvy/cli/upgrade/self_update/self_update.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/upgrade/data/torvy_cli_upgrade_data.h"

namespace torvy::cli::upgrade::self_update {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using net::testing::TestResponse;

// A key pair made for the tests, and signatures in the release site's form.
class SelfTestKey {
 public:
  explicit SelfTestKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  static SelfTestKey Rsa() { return SelfTestKey(EVP_RSA_gen(2048)); }
  static SelfTestKey Ec() { return SelfTestKey(EVP_EC_gen("P-256")); }

  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()),
                                                  BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size);
  }

  // Base64 of the RSA PKCS #1 v1.5 signature over SHA-256 of `body`.
  std::string Sign(std::string_view body) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr,
                                 key_.get()),
              1);
    size_t size = 0;
    EXPECT_EQ(
        EVP_DigestSign(context.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(body.data()),
                       body.size()),
        1);
    std::string signature(size, '\0');
    EXPECT_EQ(
        EVP_DigestSign(
            context.get(), reinterpret_cast<unsigned char*>(signature.data()),
            &size, reinterpret_cast<const unsigned char*>(body.data()),
            body.size()),
        1);
    signature.resize(size);
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(signature.data()),
        static_cast<int>(size));
    text.resize(length);
    return text;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Key generation is slow: each key is made once.
const SelfTestKey& SelfSigningKey() {
  static const SelfTestKey* key = new SelfTestKey(SelfTestKey::Rsa());
  return *key;
}
const SelfTestKey& SelfOtherKey() {
  static const SelfTestKey* key = new SelfTestKey(SelfTestKey::Rsa());
  return *key;
}

const std::string kSelfOld1(64, 'a');
const std::string kSelfOld2(64, 'b');
const std::string kSelfNew1(64, '1');
const std::string kSelfNew2(64, '2');
const std::string kSelfToolDigest(64, 'c');

// A commented configuration with versions and digests outside `cli` too.
std::string SelfConfig(std::string_view version, std::string_view linux,
                       std::string_view darwin) {
  return fmt::format(R"(# Pinned by torvy upgrade.
version: 0.1

plugins:
  sources:
    - id: torvy
      version: v1.6.2
tools:
  definitions:
    - name: gh
      sha256:
        linux_x86_64: {3}
cli:
  # the build the launcher runs
  version: {0}  # keep me
  sha256:
    linux_x86_64: {1} # x86
    darwin_arm64: "{2}"
    windows_x86_64: not-a-digest
lint:
  enabled:
    - black@23.1.0
)",
                     version, linux, darwin, kSelfToolDigest);
}

std::string SelfReleaseInfo(std::string_view version) {
  return fmt::format(
      "version: {}\nsha256:\n  linux_x86_64: {}\n  darwin_arm64: {}\n"
      "  windows_x86_64: {}\n  linux_arm64: {}\n",
      version, kSelfNew1, kSelfNew2, std::string(64, '3'),
      std::string(64, '4'));
}

TestResponse SelfSigned(std::string body, const SelfTestKey& key) {
  const std::string signature = key.Sign(body);
  return {.body = std::move(body),
          .headers = {{std::string(kSignatureHeader), signature}}};
}

TEST(SelfUpdateTest, SignatureChecks) {
  const std::string body = SelfReleaseInfo("1.23.0");
  const std::string good = SelfSigningKey().Sign(body);
  ASSERT_EQ(good.size(), 344u);
  ASSERT_EQ(good.substr(342), "==");
  const std::string pem = SelfSigningKey().PublicPem();
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string pem;
    bool valid;
  };
  std::string bad_char = good;
  bad_char[10] = '!';
  const std::vector<Case> cases = {
      {"good", body, good, pem, true},
      {"body changed after signing", body + "\n", good, pem, false},
      {"another key", body, good, SelfOtherKey().PublicPem(), false},
      {"not an RSA key", body, good, SelfTestKey::Ec().PublicPem(), false},
      {"not a key", body, good, "-----BEGIN PUBLIC KEY-----\nAAAA\n", false},
      {"empty", body, "", pem, false},
      {"343 characters", body, good.substr(1), pem, false},
      {"345 characters", body, good + "A", pem, false},
      {"348 with trailing blanks", body, good + "    ", pem, false},
      {"not base64", body, bad_char, pem, false},
      {"other length", body, good.substr(0, 340), pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_NO_THROW(VerifyReleaseSignature(c.body, c.signature, c.pem));
      continue;
    }
    try {
      VerifyReleaseSignature(c.body, c.signature, c.pem);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), kUnableToVerifyMessage);
    }
  }
}

TEST(SelfUpdateTest, BothLaunchersCarryTheBuiltInKey) {
  std::string_view key = BuiltInReleaseKey();
  ASSERT_TRUE(key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  key.remove_suffix(1);  // the launchers quote it without the last newline
  EXPECT_NE(data::kFiles.at("torvy").find(fmt::format("\"{}\"", key)),
            std::string_view::npos);
  EXPECT_NE(data::kFiles.at("torvy.ps1").find(fmt::format("@\"\n{}\n\"@", key)),
            std::string_view::npos);
}

TEST(SelfUpdateTest, DevelopmentBuildsReadTheKeyFile) {
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("key_file");
  const fs::path file = dir.path() / "release.pem";
  const std::string pem = SelfOtherKey().PublicPem();
  std::ofstream(file) << pem;
  ASSERT_EQ(::unsetenv("TORVY_RELEASE_KEY_FILE"), 0);
  EXPECT_EQ(DefaultReleaseSite().public_key_pem, BuiltInReleaseKey());
  ASSERT_EQ(::setenv("TORVY_RELEASE_KEY_FILE", file.c_str(), 1), 0);
#if TORVY_DEVELOPMENT_KEY_FILE
  EXPECT_EQ(DefaultReleaseSite().public_key_pem, pem);
  ASSERT_EQ(::setenv("TORVY_RELEASE_KEY_FILE",
                     (dir.path() / "missing.pem").c_str(), 1),
            0);
  EXPECT_THROW(DefaultReleaseSite(), std::runtime_error);
#else
  EXPECT_EQ(DefaultReleaseSite().public_key_pem, BuiltInReleaseKey());
#endif
  ASSERT_EQ(::unsetenv("TORVY_RELEASE_KEY_FILE"), 0);
}

TEST(SelfUpdateTest, RewriteTouchesOnlyThePinnedValues) {
  const std::map<std::string, std::string> digests = {
      {"linux_x86_64", kSelfNew1},
      {"darwin_arm64", kSelfNew2},
      {"windows_x86_64", std::string(64, '3')},
      {"linux_arm64", std::string(64, '4')}};
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"commented configuration", SelfConfig("1.22.2", kSelfOld1, kSelfOld2),
       SelfConfig("1.23.0", kSelfNew1, kSelfNew2)},
      {"quoted version keeps its quotes",
       fmt::format(
           "cli:\n  version: '1.22.2'\n  sha256:\n    linux_x86_64: {}\n",
           kSelfOld1),
       fmt::format(
           "cli:\n  version: '1.23.0'\n  sha256:\n    linux_x86_64: {}\n",
           kSelfNew1)},
      {"unpinned digests are added below the version",
       "version: 0.1\ncli:\n    version: 1.22.2 # pinned\nlint: {}\n",
       fmt::format(
           "version: 0.1\ncli:\n    version: 1.23.0 # pinned\n"
           "    sha256:\n      darwin_arm64: {}\n      linux_arm64: {}\n"
           "      linux_x86_64: {}\n      windows_x86_64: {}\nlint: {{}}\n",
           kSelfNew2, std::string(64, '4'), kSelfNew1, std::string(64, '3'))},
      {"unpinned at the end without a line break", "cli:\n  version: 1.22.2",
       fmt::format("cli:\n  version: 1.23.0\n  sha256:\n    darwin_arm64: {}\n"
                   "    linux_arm64: {}\n    linux_x86_64: {}\n"
                   "    windows_x86_64: {}\n",
                   kSelfNew2, std::string(64, '4'), kSelfNew1,
                   std::string(64, '3'))},
      {"flow mapping",
       fmt::format("cli: {{version: 1.22.2, sha256: {{linux_x86_64: {}}}}}\n",
                   kSelfOld1),
       fmt::format("cli: {{version: 1.23.0, sha256: {{linux_x86_64: {}}}}}\n",
                   kSelfNew1)},
      {"no cli section", "version: 0.1\nlint: {}\n",
       "version: 0.1\nlint: {}\n"},
      {"cli without a version",
       fmt::format("cli:\n  sha256:\n    linux_x86_64: {}\n", kSelfOld1),
       fmt::format("cli:\n  sha256:\n    linux_x86_64: {}\n", kSelfNew1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewritePinnedVersion(c.in, "1.23.0", digests), c.expected);
  }
  // Digests cannot be added to a flow-style section: the upgrade fails
  // rather than leave the build unchecked.
  EXPECT_THROW(
      RewritePinnedVersion("cli: {version: 1.22.2}\n", "1.23.0", digests),
      std::runtime_error);
}

TEST(SelfUpdateTest, ReleaseSiteIsHttpsOrThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://releases.example/releases/", false},
           {"http://127.0.0.1.evil.example/releases/", false},
           {"http://127.0.0.1:80@evil.example/releases/", false},
           {"ftp://127.0.0.1/releases/", false},
           {"https://ada:pw-s3cret@127.0.0.1:1/releases/", false},
           // A closed port: refused before any request would say so.
           {"https://127.0.0.1:1/releases/", true},
           {"http://127.0.0.1:1/releases/", true},
           {"http://localhost:1/releases/", true},
           {"http://[::1]:1/releases/", true}}) {
    SCOPED_TRACE(c.url);
    const ReleaseSite site{
        .base_url = c.url, .public_key_pem = "", .running = {}};
    try {
      DownloadReleaseFile(site, "latest");
      ADD_FAILURE() << "downloaded";
    } catch (const std::runtime_error& e) {
      const std::string_view text = e.what();
      EXPECT_EQ(text.find("is neither an https address") != text.npos ||
                    text.find("holds a user name or password") != text.npos,
                !c.allowed)
          << text;
      EXPECT_EQ(text.find("pw-s3cret"), text.npos) << text;
    }
  }
}

class SelfUpdateServerTest : public ::testing::Test {
 protected:
  ReleaseSite Site() const {
    return {.base_url = server_.Url("/releases/"),
            .public_key_pem = SelfSigningKey().PublicPem(),
            .running = base::Version::Parse("1.22.2")};
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests())
      paths.push_back(request.path);
    return paths;
  }

  TestHttpServer server_;
};

TEST_F(SelfUpdateServerTest, ApplyPinsOnlyAVerifiedNewerRelease) {
  const std::string config = SelfConfig("1.22.2", kSelfOld1, kSelfOld2);
  const std::string updated = SelfConfig("1.23.0", kSelfNew1, kSelfNew2);
  const std::string launcher = "#!/usr/bin/env bash\necho new launcher\n";
  const std::string info = SelfReleaseInfo("1.23.0");
  TestResponse signed_info = SelfSigned(info, SelfSigningKey());
  const std::string signature = signed_info.headers[0].second;
  const auto with_signature = [&](std::string text) {
    return TestResponse{.body = info,
                        .headers = {{std::string(kSignatureHeader), text}}};
  };
  struct Case {
    const char* name;
    TestResponse info;
    TestResponse launcher;
    std::optional<std::string> result;
    bool applied;
    bool launcher_taken;
  };
  const TestResponse good_launcher = SelfSigned(launcher, SelfSigningKey());
  const std::vector<Case> cases = {
      {"newer signed release", signed_info, good_launcher, updated, true, true},
      {"equal version", SelfSigned(SelfReleaseInfo("1.22.2"), SelfSigningKey()),
       good_launcher, config, false, false},
      {"older version", SelfSigned(SelfReleaseInfo("1.21.9"), SelfSigningKey()),
       good_launcher, config, false, false},
      {"pre-release of the running version",
       SelfSigned(SelfReleaseInfo("1.22.2-rc.1"), SelfSigningKey()),
       good_launcher, config, false, false},
      {"no signature header",
       {.body = info},
       good_launcher,
       std::nullopt,
       false,
       false},
      {"body changed after signing",
       {.body = SelfReleaseInfo("1.23.1"), .headers = signed_info.headers},
       good_launcher,
       std::nullopt,
       false,
       false},
      {"another key", SelfSigned(info, SelfOtherKey()), good_launcher,
       std::nullopt, false, false},
      {"343 characters", with_signature(signature.substr(1)), good_launcher,
       std::nullopt, false, false},
      {"345 characters", with_signature(signature + "A"), good_launcher,
       std::nullopt, false, false},
      {"not base64", with_signature("!" + signature.substr(1)), good_launcher,
       std::nullopt, false, false},
      {"release information missing",
       {.status = 404},
       good_launcher,
       std::nullopt,
       false,
       false},
      {"launcher missing",
       signed_info,
       {.status = 404},
       std::nullopt,
       false,
       false},
      {"launcher not signed by the key", signed_info,
       SelfSigned(launcher, SelfOtherKey()), updated, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/releases/latest", c.info);
    server_.Serve("/releases/torvy", c.launcher);
    std::optional<UpgradeState::UpgradeEntry> applied;
    std::optional<std::string> launcher_record;
    const std::optional<std::string> result = ApplyCliUpgrade(
        config, false, false, {.latest = "1.23.0", .current = "1.22.2"},
        applied, launcher_record, Site());
    EXPECT_EQ(result, c.result);
    if (c.applied) {
      EXPECT_EQ(applied, (UpgradeState::UpgradeEntry{.latest = "1.23.0",
                                                     .current = "1.22.2"}));
    } else {
      EXPECT_FALSE(applied);
    }
    EXPECT_EQ(launcher_record,
              c.launcher_taken ? std::optional(launcher) : std::nullopt);
  }
}

TEST_F(SelfUpdateServerTest, ChannelAndLauncherChooseTheFiles) {
  const std::string info = SelfReleaseInfo("2.0.0");
  for (const char* name : {"latest", "latest-staging"}) {
    server_.Serve(fmt::format("/releases/{}", name),
                  SelfSigned(info, SelfSigningKey()));
  }
  for (const char* name : {"torvy", "torvy-staging", "torvy.ps1"}) {
    server_.Serve(fmt::format("/releases/{}", name),
                  SelfSigned(name, SelfSigningKey()));
  }
  struct Case {
    bool bleeding_edge;
    bool powershell;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {false, false, {"/releases/latest", "/releases/torvy"}},
      {true, false, {"/releases/latest-staging", "/releases/torvy-staging"}},
      {true, true, {"/releases/latest-staging", "/releases/torvy.ps1"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.back());
    std::optional<UpgradeState::UpgradeEntry> applied;
    std::optional<std::string> launcher_record;
    ASSERT_TRUE(ApplyCliUpgrade("cli:\n  version: 1.0.0\n", c.bleeding_edge,
                                c.powershell, {.current = "1.0.0"}, applied,
                                launcher_record, Site()));
    const std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + seen, paths.end()),
              c.paths);
    seen = paths.size();
    EXPECT_EQ(launcher_record, c.paths.back().substr(10));
    EXPECT_EQ(applied->latest, "2.0.0");
  }
}

std::string SelfSha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(),
                       nullptr),
            1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The whole road: a newer signed release is pinned in a commented
// configuration, and the launcher it hands over runs that build.
TEST_F(SelfUpdateServerTest, PinnedReleaseRunsThroughTheLauncher) {
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  if (std::string_view(machine.machine) != "x86_64") GTEST_SKIP();
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("self_road");
  const fs::path build = dir.path() / "torvy-1.23.0" / "torvy";
  fs::create_directories(build.parent_path());
  std::ofstream(build) << "#!/bin/sh\necho \"fake torvy 1.23.0 $*\"\n";
  fs::permissions(build, fs::perms(0755));
  base::ExecuteOptions tar;
  tar.run_from = dir.path().string();
  ASSERT_EQ(base::Execute({"tar", "-czf", "build.tar.gz", "torvy-1.23.0"}, tar)
                .exit_code,
            0);
  const std::string archive =
      base::ReadRegularFile(dir.path() / "build.tar.gz");

  // The launcher trusts the test key, as the program does here.
  std::string launcher(data::kFiles.at("torvy"));
  const size_t begin = launcher.find("-----BEGIN PUBLIC KEY-----");
  const std::string end_mark = "-----END PUBLIC KEY-----";
  const size_t end = launcher.find(end_mark) + end_mark.size();
  std::string pem = SelfSigningKey().PublicPem();
  while (pem.ends_with('\n')) pem.pop_back();
  launcher.replace(begin, end - begin, pem);

  server_.Serve("/releases/latest",
                SelfSigned(fmt::format("version: 1.23.0\nsha256:\n  "
                                       "linux_x86_64: {}\n  darwin_arm64: {}\n",
                                       SelfSha256Hex(archive), kSelfNew2),
                           SelfSigningKey()));
  server_.Serve("/releases/torvy", SelfSigned(launcher, SelfSigningKey()));
  server_.Serve("/releases/1.23.0/torvy-1.23.0-linux-x86_64.tar.gz",
                {.body = archive});

  std::optional<UpgradeState::UpgradeEntry> applied;
  std::optional<std::string> launcher_record;
  const std::optional<std::string> text =
      ApplyCliUpgrade(SelfConfig("1.22.2", kSelfOld1, kSelfOld2), false, false,
                      {.latest = "1.23.0", .current = "1.22.2"}, applied,
                      launcher_record, Site());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, SelfConfig("1.23.0", SelfSha256Hex(archive), kSelfNew2));
  ASSERT_EQ(launcher_record, launcher);

  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / ".torvy");
  std::ofstream(repo / ".torvy" / "torvy.yaml") << *text;
  const fs::path script = dir.path() / "bin" / "torvy";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << *launcher_record;
  fs::permissions(script, fs::perms(0755));
  base::ExecuteOptions run;
  run.env = base::ProcessEnvironment{
      "PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
      "TMPDIR=" + dir.path().string(),
      "TORVY_CACHE=" + (dir.path() / "cache").string(),
      "TORVY_RELEASE_URL=" + server_.Url("/releases/")};
  run.run_from = repo.string();
  run.capture_stdout = true;
  run.capture_stderr = true;
  const base::ExecutionResult result =
      base::Execute({script.string(), "hello"}, run);
  EXPECT_EQ(result.exit_code, 0) << result.std_err;
  // The digest was checked, or the build would not run; off a terminal
  // nothing but the program's own output is written.
  EXPECT_EQ(result.std_out, "fake torvy 1.23.0 hello\n");
  EXPECT_EQ(result.std_err, "");
}

class SelfUpdateCheckTest : public SelfUpdateServerTest {
 protected:
  // Runs the check's task as the daemon's discovery does.
  void Check(context::AppContext& app, bool bleeding_edge) {
    base::NullStatusReporter reporter;
    base::TaskManager tasks(&reporter);
    GetTorvyUpgrade(app, tasks, bleeding_edge, cli_upgrade_, cli_error_,
                    Site());
    base::TaskExecutor executor(
        1, [this](const std::shared_ptr<base::TaskContextBase>&) {
          ++failed_tasks_;
        });
    executor.Execute(tasks);
    executor.Wait();
  }

  std::unique_ptr<context::AppContext> AppWithPaths() {
    fs::create_directories(scratch_.path() / "repo" / ".torvy");
    return std::make_unique<context::AppContext>(
        context::TryPreparePaths(scratch_.path() / "repo",
                                 scratch_.path() / "cache"),
        context::RunMode::kDaemon, context::RepoKind::kTorvy);
  }

  context::testing::ScratchDir scratch_;
  std::optional<UpgradeState::UpgradeEntry> cli_upgrade_;
  std::optional<UpgradeState::UpgradeErrorEntry> cli_error_;
  int failed_tasks_ = 0;
};

TEST_F(SelfUpdateCheckTest, NewerReleaseIsOfferedInCanonicalForm) {
  server_.Serve("/releases/latest-staging",
                {.body = "version: 1.23.0-beta.1\n",
                 .headers = {{std::string(kSignatureHeader), "unchecked"}}});
  auto app = AppWithPaths();
  Check(*app, true);
  EXPECT_EQ(cli_upgrade_, (UpgradeState::UpgradeEntry{.latest = "1.23.0-beta.1",
                                                      .current = "1.22.2"}));
  EXPECT_FALSE(cli_error_);
  EXPECT_EQ(failed_tasks_, 0);
}

TEST_F(SelfUpdateCheckTest, NothingNewerOrNoAnswer) {
  const std::string unverified =
      "Unable to verify downloaded update script. Torvy was not updated.";
  struct Case {
    const char* name;
    TestResponse latest;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"equal", {.body = "version: 1.22.2\n"}, std::nullopt},
      {"pre-release of the running version",
       {.body = "version: 1.22.2-rc.1\n"},
       std::nullopt},
      {"newer without a signature", {.body = "version: 1.23.0\n"}, unverified},
      // Nothing came to verify: the message says what failed instead.
      {"not found",
       {.status = 404},
       "Unable to get the latest torvy version: HTTP 404"},
      {"no version",
       {.body = "sha256: {}\n"},
       "Unable to get the latest torvy version: "},
      {"not YAML",
       {.body = "version: [\n"},
       "Unable to get the latest torvy version: "},
  };
  auto app = AppWithPaths();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_upgrade_.reset();
    cli_error_.reset();
    server_.Serve("/releases/latest", c.latest);
    Check(*app, false);
    EXPECT_FALSE(cli_upgrade_);
    ASSERT_EQ(cli_error_.has_value(), c.error.has_value());
    if (c.error) {
      // The full message for a failed verification, the start (and the
      // end) of it for a failed request.
      EXPECT_THAT(cli_error_->error_message, ::testing::StartsWith(*c.error));
      EXPECT_THAT(cli_error_->error_message,
                  ::testing::EndsWith("Torvy was not updated."));
    }
    EXPECT_EQ(failed_tasks_, 0);
  }
}

TEST_F(SelfUpdateCheckTest, UnparsableVersionFailsTheTask) {
  server_.Serve("/releases/latest", {.body = "version: v1.x\n"});
  auto app = AppWithPaths();
  Check(*app, false);
  EXPECT_EQ(failed_tasks_, 1);
  EXPECT_FALSE(cli_upgrade_);
  EXPECT_FALSE(cli_error_);
}

TEST_F(SelfUpdateCheckTest, WithoutPathsTheUserIsToldWhereToTurn) {
  context::testing::EnvOverride env;
  env.Set("TORVY_STATUS_PAGE_URL", "https://status.example");
  env.Set("TORVY_COMMUNITY_URL", "https://chat.example");
  context::AppContext app(nullptr, context::RunMode::kDaemon,
                          context::RepoKind::kNone);
  Check(app, false);
  EXPECT_FALSE(cli_upgrade_);
  ASSERT_TRUE(cli_error_);
  EXPECT_EQ(cli_error_->error_message,
            "Unable to upgrade to latest torvy version. Please check your "
            "connection, try again, see https://status.example, or report "
            "this issue at https://chat.example");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace torvy::cli::upgrade::self_update
