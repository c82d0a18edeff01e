#include "torvy/cli/plugins/archive_download.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/plugins/plugin_repo.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Entry {
  std::string name = {};
  std::string content = {};
  // Set for a symbolic link.
  std::string link_target = {};
  bool directory = false;
};

// Writes a zip archive of `entries`.
void MakeZip(const fs::path& path, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
    if (!e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A one-thread HTTP server on 127.0.0.1 serving fixed bodies by path. A
// path listed in `failures_` answers 500 that many times first; unknown
// paths answer 404. It stops when destroyed.
class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~TestHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void Serve(std::string path, std::string body, int failures = 0) {
    bodies_[path] = std::move(body);
    failures_[path] = failures;
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int requests() const { return requests_; }

 private:
  void Run() {
    // Bounded: a test never needs more than a handful of requests.
    for (int served = 0; served < 32 && !stopping_; ++served) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      ++requests_;
      const size_t start = request.find(' ') + 1;
      const std::string path =
          request.substr(start, request.find(' ', start) - start);
      std::string status = "404 Not Found";
      std::string body = "missing";
      if (auto it = bodies_.find(path); it != bodies_.end()) {
        if (failures_[path] > 0) {
          --failures_[path];
          status = "500 Internal Server Error";
          body = "try again";
        } else {
          status = "200 OK";
          body = it->second;
        }
      }
      const std::string response = fmt::format(
          "HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          status, body.size(), body);
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> failures_;
  std::atomic<int> requests_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

constexpr HttpGetOptions kQuick{.timeout = std::chrono::milliseconds(5000),
                                .attempts = 3,
                                .retry_delay = std::chrono::milliseconds(0)};

class ArchiveTest : public ::testing::Test {
 protected:
  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("archive_test");
};

TEST_F(ArchiveTest, GetRetriesServerFailures) {
  TestHttpServer server;
  server.Serve("/flaky", "body", 2);
  server.Start();
  const fs::path file = tmp_.path() / "out";
  HttpGetToFile(server.Url("/flaky"), file, kQuick);
  EXPECT_EQ(ReadFile(file), "body");
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(ArchiveTest, GetGivesUpAfterThreeAttempts) {
  TestHttpServer server;
  server.Start();
  try {
    HttpGetToFile(server.Url("/nothing"), tmp_.path() / "out", kQuick);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HTTP status 404");
  }
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(ArchiveTest, ExtractDropsTheTopLevelDirectory) {
  const fs::path zip = tmp_.path() / "a.zip";
  MakeZip(zip, {{.name = "repo-v1/", .directory = true},
                {.name = "repo-v1/plugin.yaml", .content = "version: 0.1\n"},
                {.name = "repo-v1/sub/x.txt", .content = "x"},
                {.name = "repo-v1/sub/link", .link_target = "../plugin.yaml"}});
  const fs::path into = tmp_.path() / "into";
  fs::create_directories(into);
  ExtractArchive(zip, into);
  EXPECT_EQ(ReadFile(into / "plugin.yaml"), "version: 0.1\n");
  EXPECT_EQ(ReadFile(into / "sub" / "x.txt"), "x");
  EXPECT_EQ(fs::read_symlink(into / "sub" / "link"), "../plugin.yaml");
  EXPECT_FALSE(fs::exists(into / "repo-v1"));
}

TEST_F(ArchiveTest, ExtractRefusesEntriesThatLeaveTheDirectory) {
  struct Case {
    const char* name;
    Entry entry;
    const char* why;
  } cases[] = {
      {"dot-dot path", {.name = "top/../../escape", .content = "x"}, "leaves"},
      {"absolute path",
       {.name = "/tmp/torvy-escape", .content = "x"},
       "absolute"},
      {"absolute link",
       {.name = "top/l", .link_target = "/etc/passwd"},
       "absolute"},
      {"escaping link",
       {.name = "top/a/l", .link_target = "../../x"},
       "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = tmp_.path() / "bad.zip";
    MakeZip(zip, {{.name = "top/ok", .content = "fine"}, c.entry});
    const fs::path into = tmp_.path() / "bad";
    fs::remove_all(into);
    fs::create_directories(into);
    try {
      ExtractArchive(zip, into);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("refusing archive entry"));
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "l")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "a" / "l")));
  }
}

TEST_F(ArchiveTest, ExtractReportsACorruptArchive) {
  const fs::path zip = tmp_.path() / "junk.zip";
  std::ofstream(zip) << "this is not an archive";
  EXPECT_THROW(ExtractArchive(zip, tmp_.path()), std::runtime_error);
}

// A code-host plugin is downloaded as an archive; the test reaches its own
// server by rewriting the code host's address.
class CodeHostPluginTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ::setenv("TORVY_PLUGINS_CACHE", (tmp_.path() / "cache").c_str(), 1);
    settings_dir_ = tmp_.path() / "repo" / ".torvy";
    fs::create_directories(settings_dir_);
  }
  void TearDown() override { ::unsetenv("TORVY_PLUGINS_CACHE"); }

  ArchiveFetcher Redirect(const TestHttpServer& server) {
    return [this, &server](const std::string& url, const fs::path& into) {
      urls_.push_back(url);
      const std::string prefix = "https://github.com";
      const fs::path file = tmp_.path() / "download.zip";
      HttpGetToFile(server.Url(url.substr(prefix.size())), file, kQuick);
      ExtractArchive(file, into);
    };
  }

  PluginSourceSpec Spec(std::string ref) {
    PluginSourceSpec spec;
    spec.id = "acme";
    spec.uri = "https://github.com/acme/plugins";
    spec.ref = std::move(ref);
    return spec;
  }

  fs::path settings_dir_;
  std::vector<std::string> urls_;
};

TEST_F(CodeHostPluginTest, LoadsTheArchiveOfTheRef) {
  const fs::path zip = tmp_.path() / "served.zip";
  MakeZip(zip,
          {{.name = "plugins-1.0.0/plugin.yaml",
            .content = "version: 0.1\nrequired_torvy_version: '>=1.0.0'\n"}});
  TestHttpServer server;
  server.Serve("/acme/plugins/archive/v1.0.0.zip", ReadFile(zip), 1);
  server.Start();
  PluginRepo repo(settings_dir_, tmp_.path() / "repo", Spec("v1.0.0"));
  repo.set_archive_fetcher(Redirect(server));
  const auto layer = repo.Load("", {}, true);
  EXPECT_EQ(layer.required_torvy_version(), ">=1.0.0");
  EXPECT_THAT(urls_, ::testing::ElementsAre(
                         "https://github.com/acme/plugins/archive/v1.0.0.zip"));
  EXPECT_TRUE(fs::exists(repo.root_dir() / "plugin.yaml"));
  EXPECT_EQ(fs::read_symlink(settings_dir_ / "plugins" / "acme"),
            repo.root_dir());
  repo.Load("", {}, true);  // complete: no second download
  EXPECT_EQ(urls_.size(), 1u);
}

TEST_F(CodeHostPluginTest, FailedDownloadIsReportedAndRetriedNextTime) {
  TestHttpServer server;
  server.Start();
  PluginRepo repo(settings_dir_, tmp_.path() / "repo", Spec("v9"));
  repo.set_archive_fetcher(Redirect(server));
  try {
    repo.Load("", {}, true);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to download plugin "
                 "https://github.com/acme/plugins/archive/v9.zip: HTTP "
                 "status 404");
  }
  EXPECT_FALSE(fs::exists(repo.root_dir()));
  EXPECT_FALSE(fs::exists(repo.root_dir().native() + ".marker"));
}

}  // namespace
}  // namespace torvy::cli::plugins
