/*
 * Runs whole installations against local HTTP, HTTPS and object storage servers and checks the
 * files, permissions and marker left on disk. A test configures a server, adjusts a definition
 * from the fixture, and builds a VersionedDownload with a cache root and version. Installation
 * then takes the marker's lock, fetches and unpacks, and writes the marker last, so a failure at
 * any earlier step must leave no marker. Since a directory with a marker counts as complete,
 * looped cases install into caches of their own. The HTTPS and object storage tests also set
 * process-wide environment variables, which they unset at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/download/test_archives.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/sha256.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/net/test_raw_server.h"
#include "torvy/base/net/test_s3_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using testing::ArchiveEntry;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr std::chrono::milliseconds kTimeout{10000};
const std::string kScript = "#!/bin/sh\necho hello\n";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of its statement, so the bytes have reached the file
// before it is hashed. Callers put `scratch` directly under tmp_, outside cache_, so it cannot
// show up in a listing.
std::string Sha256Of(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return net::Sha256FileHex(scratch);
}

// Paths below `dir`, relative, with "/" after directories.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Relative names keep the expected lists free of the temporary directory's path. The iteration
    // order is unspecified, so callers compare without regard to order.
    std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) name += "/";
    out.push_back(name);
  }
  return out;
}

fs::perms Perms(const fs::path& path) { return fs::status(path).permissions(); }

bool OwnerCanExecute(const fs::path& path) {
  return (Perms(path) & fs::perms::owner_exec) != fs::perms::none;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own server and a cache
// path on which nothing has been installed.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
  }

  // Leaves the digest, strip_components and rename_single_file untouched; tests that need them set
  // them on the returned value, the first two through downloads[0].
  Download Definition(const std::string& path, bool executable = false) {
    Download download;
    download.name = "tool";
    download.executable = executable;
    DownloadEntry entry;
    entry.url = server_.Url(path);
    download.downloads.push_back(entry);
    return download;
  }

  // Installs the way every caller does: marker, download, marker written.
  void Install(const VersionedDownload& download) {
    // Uses destination() rather than dir(), so an install directory set by the test is the one
    // locked and marked. If Download() throws, the marker object is destroyed on the way out: the
    // lock is released and WriteMarker() is not reached. Calling this on a directory that already
    // has its marker fails the assertion below, because no lock is taken then.
    DirectoryMarker marker(download.destination());
    ASSERT_TRUE(marker.HoldsLock());
    download.Download(kTimeout);
    marker.WriteMarker();
  }

  // Appends to the string instead of using the path operator, because the marker is a sibling of
  // the directory: "1.0" gives "1.0.marker", not "1.0/.marker".
  fs::path Marker(const fs::path& dir) { return dir.string() + ".marker"; }

  AutoDeleteDir tmp_ = AutoDeleteDir::Create("install_test");
  // Must stay declared after tmp_: members are initialized in declaration order, and this one
  // reads tmp_.path().
  const fs::path cache_ = tmp_.path() / "cache";
  TestHttpServer server_;
};

TEST_F(InstallTest, ArchivesAreUnpackedAndTheirMainFileMadeExecutable) {
  struct Case {
    std::string label;
    std::string body;
    // Leading path components dropped on unpacking. With 1, "tool-1.0/lib/helper.so" lands as
    // "lib/helper.so", and the entry "tool-1.0/" itself disappears.
    uint32_t strip = 0;
    bool rename_single_file = false;
    std::vector<std::string> listing;
    std::string main_content;  // of "tool"
  } cases[] = {
      {"tar.gz stripped of its top directory",
       testing::TarGz({{"tool-1.0/", "", true},
                       {"tool-1.0/tool", kScript},
                       {"tool-1.0/lib/", "", true},
                       {"tool-1.0/lib/helper.so", "elf"}}),
       1,
       false,
       {"tool", "lib/", "lib/helper.so"},
       kScript},
      {"gzip-compressed single file",
       testing::Gzip(kScript),
       0,
       false,
       {"tool"},
       kScript},
      {"rename_single_file beside a directory",
       testing::TarGz({{"tool-linux-amd64", kScript},
                       {"docs/", "", true},
                       {"docs/README", "read me"}}),
       0,
       true,
       {"tool", "docs/", "docs/README"},
       kScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Serve("/a", {.body = c.body});
    Download definition = Definition("/a");
    definition.name = "tool";
    definition.rename_single_file = c.rename_single_file;
    definition.downloads[0].strip_components = c.strip;
    // Upper-case hex shows that the digest comparison ignores case.
    definition.downloads[0].sha256 =
        absl::AsciiStrToUpper(Sha256Of(c.body, tmp_.path() / "scratch"));
    // The label gives each case its own cache. In a shared one, the first case's marker would make
    // the next Install() find the directory complete and fail its HoldsLock() assertion.
    const VersionedDownload download(cache_ / c.label, definition, "1.0");
    Install(download);
    EXPECT_THAT(Listing(download.dir()), UnorderedElementsAreArray(c.listing));
    EXPECT_EQ(ReadFile(download.dir() / "tool"), c.main_content);
    // The definition's `executable` flag is false in these cases, so the owner's execute bit
    // cannot be owed to it.
    EXPECT_TRUE(OwnerCanExecute(download.dir() / "tool"));
    EXPECT_TRUE(fs::exists(Marker(download.dir())));
  }
}

TEST_F(InstallTest, ExecutableIsSavedUnderTheNameWithMode0755) {
  server_.Serve("/bin", {.body = kScript});
  Download definition = Definition("/bin", /*executable=*/true);
  definition.downloads[0].sha256 = Sha256Of(kScript, tmp_.path() / "s");
  const VersionedDownload download(cache_, definition, "1.0");
  Install(download);
  EXPECT_THAT(Listing(download.dir()), UnorderedElementsAreArray({"tool"}));
  EXPECT_EQ(ReadFile(download.dir() / "tool"), kScript);
  // Compares the whole mode, so a surplus bit fails as well as a lacking one: 0700 for the owner,
  // 0050 for the group and 0005 for others add up to 0755.
  EXPECT_EQ(Perms(download.dir() / "tool"),
            fs::perms::owner_all | fs::perms::group_read |
                fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(InstallTest, FailedInstallationsLeaveNoMarkerAndNoExecutable) {
  const std::string two_files =
      testing::TarGz({{"a", "first"}, {"b", "second"}});
  // A SHA-256 digest has 64 hex digits, so this one is well formed and the installation fails on
  // the comparison, not on the format.
  const std::string wrong = std::string(64, 'a');
  struct Case {
    std::string label;
    net::testing::TestResponse response;
    bool executable = false;
    bool rename_single_file = false;
    std::string sha256 = {};
    // Only a part of the expected message, because the full text can go on with details such as
    // the URL, whose port belongs to the test server.
    std::string error;
  } cases[] = {
      {"executable with a wrong digest",
       {.body = kScript},
       true,
       false,
       wrong,
       "Checksum mismatch for download tool from "},
      {"archive with a wrong digest",
       {.body = testing::Gzip(kScript)},
       false,
       false,
       wrong,
       "Checksum mismatch for "},
      {"rename_single_file with two files",
       {.body = two_files},
       false,
       true,
       "",
       "Download tool has more than one file, but rename_single_file is "
       "specified"},
      {"rename_single_file without a file",
       {.body = testing::TarGz({{"d/", "", true}})},
       false,
       true,
       "",
       "Download tool has no file, but rename_single_file is specified"},
      {"executable not found", {.status = 404}, true, false, "", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Serve("/x", c.response);
    Download definition = Definition("/x", c.executable);
    definition.rename_single_file = c.rename_single_file;
    definition.downloads[0].sha256 = c.sha256;
    const VersionedDownload download(cache_ / c.label, definition, "1.0");
    {
      // The marker lives in an inner block so that its lock is released before the checks.
      // WriteMarker() is never called here, as a caller whose download threw would not get to it.
      DirectoryMarker marker(download.dir());
      ASSERT_TRUE(marker.HoldsLock());
      try {
        download.Download(kTimeout);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
    EXPECT_FALSE(fs::exists(Marker(download.dir())));
    // Nothing that failed its check is left, least of all runnable.
    EXPECT_FALSE(fs::exists(download.dir() / "tool"));
    // An archive may fail after unpacking, as with two files under rename_single_file, and its
    // files then stay until the next attempt wipes them. A failed executable must leave nothing at
    // all, not even a partial file under another name.
    if (c.executable) {
      EXPECT_TRUE(fs::is_empty(download.dir()));
    }
  }
}

TEST_F(InstallTest, RetryAfterAFailureStartsFromAnEmptyDirectory) {
  // The answers are used in order: the first request gets the archive with two files, the second
  // the single compressed file.
  server_.Script("/a", {{.body = testing::TarGz({{"a", "1"}, {"b", "2"}})},
                        {.body = testing::Gzip(kScript)}});
  Download definition = Definition("/a");
  definition.rename_single_file = true;
  const VersionedDownload download(cache_, definition, "1.0");
  // The archive is unpacked before its two files are found to clash with rename_single_file, which
  // is why "a" is still there afterwards.
  EXPECT_THROW(Install(download), UserException);
  EXPECT_TRUE(fs::exists(download.dir() / "a"));
  EXPECT_FALSE(fs::exists(Marker(download.dir())));
  // With no marker present, DirectoryMarker empties the directory before this download. Without
  // that, "a" and "b" would still stand beside the new file and show up in the listing.
  Install(download);
  EXPECT_THAT(Listing(download.dir()), UnorderedElementsAreArray({"tool"}));
}

TEST_F(InstallTest, DestinationCanBeSet) {
  server_.Serve("/bin", {.body = kScript});
  VersionedDownload download(cache_, Definition("/bin", true), "1.0");
  // Neither "tools" nor "tool-abc" exists yet; DirectoryMarker creates the missing parents too.
  const fs::path own = tmp_.path() / "tools" / "tool-abc";
  download.set_destination(own);
  Install(download);
  EXPECT_EQ(ReadFile(own / "tool"), kScript);
  EXPECT_TRUE(fs::exists(Marker(own)));
  // The default directory under cache_ must not even be created once a destination is set.
  EXPECT_FALSE(fs::exists(download.dir()));
}

TEST_F(InstallTest, DeleteInstalledDirectoryRemovesItAndItsMarker) {
  server_.Serve("/bin", {.body = kScript});
  const VersionedDownload download(cache_, Definition("/bin", true), "1.0");
  Install(download);
  LogCapture log;
  // The deletion message is logged at debug level and would be dropped at a higher one.
  spdlog::set_level(spdlog::level::debug);
  DeleteInstalledDirectory(download);
  EXPECT_FALSE(fs::exists(download.dir()));
  EXPECT_FALSE(fs::exists(Marker(download.dir())));
  EXPECT_THAT(log.text(), HasSubstr("Deleted marker and contents"));
  // Installing again fetches again.
  Install(download);
  // One request for each of the two installations. The second could only take place because the
  // marker was gone; with it in place, Install() would have failed its HoldsLock() assertion.
  EXPECT_EQ(server_.request_count(), 2u);

  // Without a marker the directory is only emptied, and left unlocked.
  fs::remove(Marker(download.dir()));
  // A DirectoryMarker built on a directory without a marker empties it and takes the lock itself,
  // after which DeleteMarkerAndContents() does nothing. So the directory still exists here, unlike
  // after the first deletion.
  DeleteInstalledDirectory(download);
  EXPECT_TRUE(fs::is_empty(download.dir()));
  EXPECT_FALSE(ScopedPathLock::IsRegistered(download.dir()));
}

TEST_F(InstallTest, HttpsDownloadsInstallOnlyFromTrustedServers) {
  const std::string body = testing::TarGz({{"tool-3.0/tool", kScript}});
  const net::testing::TestCertificates certificates =
      net::testing::MakeTestCertificates();
  net::testing::RawHttpServer server(
      [&](const net::testing::RawRequest&) {
        return net::testing::RawReply{net::testing::Answer(200, body)};
      },
      &certificates);
  Download definition = Definition("/");
  // The placeholder is replaced by the version given to VersionedDownload; the last check of this
  // test sees "/tool-3.0.tar.gz" arrive at the server.
  definition.downloads[0].url = server.Url("/tool-${version}.tar.gz");
  definition.downloads[0].strip_components = 1;
  ASSERT_TRUE(definition.downloads[0].url.starts_with("https://127.0.0.1:"));
  // The test server answers a client that has hung up on its certificate.
  ::signal(SIGPIPE, SIG_IGN);

  // Without our authority among the trusted ones, nothing is installed.
  const fs::path empty_ca = tmp_.path() / "none.pem";
  // Creates an existing but empty certificate file, so that no authority at all can vouch for the
  // server.
  std::ofstream(empty_ca).flush();
  ::setenv("SSL_CERT_FILE", empty_ca.c_str(), 1);
  // Has a cache of its own, so its leftovers stay apart from the successful installation below.
  const VersionedDownload untrusted(cache_ / "untrusted", definition, "3.0");
  try {
    Install(untrusted);
    ADD_FAILURE() << "installed from an untrusted server";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("SSL"));
  }
  EXPECT_FALSE(fs::exists(Marker(untrusted.dir())));
  EXPECT_FALSE(fs::exists(untrusted.dir() / "tool"));

  const fs::path ca = tmp_.path() / "ca.pem";
  // The temporary stream closes here, so the certificate is complete on disk before the next
  // connection reads it.
  std::ofstream(ca) << certificates.ca_pem;
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  const VersionedDownload trusted(cache_, definition, "3.0");
  Install(trusted);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_THAT(Listing(trusted.dir()), UnorderedElementsAreArray({"tool"}));
  EXPECT_TRUE(OwnerCanExecute(trusted.dir() / "tool"));
  EXPECT_EQ(server.requests().back().target, "/tool-3.0.tar.gz");
}

TEST_F(InstallTest, ObjectStorageDownloadsInstallWithSignedRequests) {
  const fs::path archive = tmp_.path() / "tool.tar.gz";
  const std::string body = testing::TarGz(
      {{"tool-2.0/tool", kScript}, {"tool-2.0/README", "read me"}});
  std::ofstream(archive, std::ios::binary) << body;
  std::ofstream(tmp_.path() / "script") << kScript;
  // Doubled braces are fmt's escape for literal ones; the two single pairs take the paths of the
  // files the server hands out as objects.
  net::testing::TestS3Server server(
      fmt::format(R"({{"credentials": {{"AKIDINSTALL": {{"secret": "s3cr3t"}}}},
                       "buckets": {{"tools": {{"region": "eu-west-1",
                         "objects": {{"v2.0/tool.tar.gz": {{"file": "{}"}},
                                      "v2.0/tool": {{"file": "{}"}}}}}}}}}})",
                  archive.string(), (tmp_.path() / "script").string()),
      tmp_.path());
  // The environment configures object storage as it would for a user.
  const std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL_S3", server.endpoint()},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ACCESS_KEY_ID", "AKIDINSTALL"},
      {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}};
  // Overwrites values already set in the environment, so settings of the machine running the test
  // do not leak in. The region set here is us-east-1 while the bucket is configured in eu-west-1,
  // and the installation must succeed despite that difference.
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);
  LogCapture log;
  // Captures even the most detailed messages, which gives the check on the log at the end its
  // force.
  spdlog::set_level(spdlog::level::trace);

  Download definition = Definition("/");
  // With version "2.0" this names the object "v2.0/tool.tar.gz" in the bucket "tools".
  definition.downloads[0].url = "s3://tools/v${version}/tool.tar.gz";
  definition.downloads[0].strip_components = 1;
  definition.downloads[0].sha256 = Sha256Of(body, tmp_.path() / "s");
  const VersionedDownload archived(cache_, definition, "2.0");
  Install(archived);
  EXPECT_THAT(Listing(archived.dir()),
              UnorderedElementsAreArray({"tool", "README"}));
  EXPECT_TRUE(OwnerCanExecute(archived.dir() / "tool"));

  struct Case {
    std::string label;
    std::string url;
    bool executable;
    std::string sha256;
    // The signing secret placed in the environment for this case; the error text must not contain
    // it.
    std::string secret;
    std::string error;
  } cases[] = {
      {"wrong digest", "s3://tools/v2.0/tool", true, std::string(64, '0'),
       "s3cr3t", "Checksum mismatch for download tool"},
      {"wrong key", "s3://tools/v2.0/tool", true, "", "not-the-secret",
       "SignatureDoesNotMatch"},
      {"missing object", "s3://tools/v9/tool.tar.gz", false, "", "s3cr3t",
       "NoSuchKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::setenv("AWS_SECRET_ACCESS_KEY", c.secret.c_str(), 1);
    Download failing = Definition("/", c.executable);
    failing.downloads[0].url = c.url;
    failing.downloads[0].sha256 = c.sha256;
    const VersionedDownload download(cache_ / c.label, failing, "2.0");
    try {
      Install(download);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // An error may reach a terminal or a log, so it must not quote the secret that signed the
      // request.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(c.secret)));
    }
    EXPECT_FALSE(fs::exists(Marker(download.dir())));
    EXPECT_FALSE(fs::exists(download.dir() / "tool"));
  }
  // The capture spans the successful installation and all failing ones.
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("s3cr3t")));
  // Environment variables outlive the test within the process, so they are removed for the tests
  // that follow.
  for (const auto& entry : env) ::unsetenv(entry.first.c_str());
}

}  // namespace
}  // namespace torvy::base
