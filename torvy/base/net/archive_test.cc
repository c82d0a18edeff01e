/*
 * Runs ExtractArchive end to end and judges it by what is on disk afterwards. WriteArchive turns a
 * list of Entry values into a real archive, a downloader hands it over (a FileDownloader that
 * copies it, or a CurlDownloader talking to a TestHttpServer), and the test inspects a directory
 * made by the fixture's Dest(). Download counts tell how many attempts were made: one when all
 * goes well, three when an archive is refused or corrupt.
 */
#include "torvy/base/net/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/test_http_server.h"

namespace torvy::net {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// WriteArchive picks the kind from the first of these that is set: directory, symlink, hardlink,
// device; otherwise the entry is a regular file, the only kind whose size is recorded. The default
// initialisers let the tests name just the fields they need.
struct Entry {
  std::string name = {};
  std::string content = {};
  std::string symlink = {};
  std::string hardlink = {};
  bool directory = false;
  bool device = false;
  mode_t perm = 0644;
};

enum class Format { kTarGz, kTarXz, kTarBz2, kTarZst, kZip };

void WriteArchive(const fs::path& path, Format format,
                  const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  if (format == Format::kZip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    switch (format) {
      case Format::kTarGz:
        archive_write_add_filter_gzip(writer);
        break;
      case Format::kTarXz:
        archive_write_add_filter_xz(writer);
        break;
      case Format::kTarBz2:
        archive_write_add_filter_bzip2(writer);
        break;
      case Format::kTarZst:
        archive_write_add_filter_zstd(writer);
        break;
      case Format::kZip:
        break;
    }
  }
  // ASSERT_EQ returns from this helper only, which is why it must be void; the calling test
  // carries on with the failure recorded.
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
    } else if (e.device) {
      // Extraction refuses the type before the writer sees the entry, so no device node is created
      // and the test needs no privileges.
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdev(entry, makedev(1, 3));
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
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

// A file that cannot be opened yields an empty string, so an expectation of non-empty text also
// proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Serves a local file, counting the downloads.
class FileDownloader : public Downloader {
 public:
  // The base class is initialised before source_, so the URL is built before the path is moved
  // from.
  explicit FileDownloader(fs::path source)
      : Downloader("file://" + source.string()), source_(std::move(source)) {}
  bool Exists(milliseconds) override { return fs::exists(source_); }
  std::string DownloadToString(milliseconds) override {
    return ReadFile(source_);
  }
  void DownloadFile(const fs::path& target, milliseconds) override {
    ++downloads_;
    // A failed attempt leaves its torvy_download behind; without overwrite_existing the second
    // attempt would fail on that file instead of meeting the archive's real problem.
    fs::copy_file(source_, target, fs::copy_options::overwrite_existing);
  }
  int downloads() const { return downloads_; }

 private:
  fs::path source_;
  int downloads_ = 0;
};

class ExtractArchiveTest : public ::testing::Test {
 protected:
  // Creates the directory, which ExtractArchive expects to exist. A second call with the same name
  // returns the same path with its contents untouched.
  fs::path Dest(const std::string& name) {
    const fs::path dir = tmp_.path() / name;
    fs::create_directories(dir);
    return dir;
  }

  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("archive_test");
  const milliseconds timeout_{5000};
};

TEST_F(ExtractArchiveTest, EveryFormatUnpacksWithoutTheTopDirectory) {
  const std::vector<Entry> entries = {
      {.name = "top/", .directory = true, .perm = 0755},
      {.name = "top/bin/tool", .content = "#!/bin/sh\n", .perm = 0755},
      {.name = "top/README", .content = "read me"},
      {.name = "top/bin/link", .symlink = "tool"},
  };
  const struct {
    const char* name;
    Format format;
  } cases[] = {{"tar.gz", Format::kTarGz},
               {"tar.xz", Format::kTarXz},
               {"tar.bz2", Format::kTarBz2},
               {"tar.zst", Format::kTarZst},
               {"zip", Format::kZip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp_.path() / (std::string("a.") + c.name);
    WriteArchive(file, c.format, entries);
    const fs::path dest = Dest(c.name);
    FileDownloader downloader(file);
    // Strip 1 leaves nothing of "top/", which is skipped, and turns "top/bin/tool" into
    // "bin/tool". No entry describes bin, so the writer has to create it.
    ExtractArchive(downloader, dest, 1, timeout_);
    EXPECT_EQ(ReadFile(dest / "bin" / "tool"), "#!/bin/sh\n");
    // Only the owner's execute bit is compared, since the exact mode depends on the umask.
    EXPECT_NE(
        fs::status(dest / "bin" / "tool").permissions() & fs::perms::owner_exec,
        fs::perms::none);
    EXPECT_EQ(ReadFile(dest / "README"), "read me");
    // The stored text is compared: a symlink's target is not stripped, unlike a hard link's.
    EXPECT_EQ(fs::read_symlink(dest / "bin" / "link"), "tool");
    EXPECT_FALSE(fs::exists(dest / "top"));
    EXPECT_FALSE(fs::exists(dest / kArchiveFileName));
    EXPECT_EQ(downloader.downloads(), 1);
  }
}

TEST_F(ExtractArchiveTest, StripCountsEverySlash) {
  const fs::path file = tmp_.path() / "a.tar.gz";
  WriteArchive(file, Format::kTarGz,
               {{.name = "toplevel.txt", .content = "t"},
                {.name = "./dot/a", .content = "a"},
                {.name = "x//b", .content = "b"},
                {.name = "y/z/c", .content = "c"}});
  FileDownloader downloader(file);
  const fs::path none = Dest("strip0");
  ExtractArchive(downloader, none, 0, timeout_);
  EXPECT_EQ(ReadFile(none / "toplevel.txt"), "t");
  EXPECT_EQ(ReadFile(none / "y" / "z" / "c"), "c");

  const fs::path two = Dest("strip2");
  ExtractArchive(downloader, two, 2, timeout_);
  // "./dot/a" and "x//b" lose two components; the top-level file vanishes.
  std::vector<std::string> names;
  // The walk is recursive, so a directory that should have been stripped or a leftover
  // torvy_download would show up in the list too.
  for (const auto& entry : fs::recursive_directory_iterator(two)) {
    names.push_back(fs::relative(entry.path(), two).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c"));
}

TEST_F(ExtractArchiveTest, PlainCompressedFileBecomesData) {
  const fs::path file = tmp_.path() / "tool.gz";
  {
    gzFile gz = gzopen(file.c_str(), "wb");
    // The literal is split because a hex escape takes in every hex digit that follows it: in
    // "\x7fELF" the E would be read as part of the number.
    gzputs(gz,
           "\x7f"
           "ELF binary");
    gzclose(gz);
  }
  FileDownloader downloader(file);
  const fs::path dest = Dest("raw");
  ExtractArchive(downloader, dest, 0, timeout_);
  EXPECT_EQ(ReadFile(dest / "data"),
            "\x7f"
            "ELF binary");
  const fs::path stripped = Dest("raw1");
  ExtractArchive(downloader, stripped, 1, timeout_);
  // The name "data" has no slash, so stripping one component leaves nothing and the entry is
  // skipped without an error. The directory is empty only if the downloaded archive is gone as
  // well.
  EXPECT_TRUE(fs::is_empty(stripped));
}

TEST_F(ExtractArchiveTest, AbsoluteEntriesAreSkipped) {
  const fs::path outside = tmp_.path() / "outside";
  const fs::path file = tmp_.path() / "abs.tar.gz";
  // The absolute entry comes first, so "ok" is unpacked only if the skip goes on to the next
  // header instead of ending or failing the attempt.
  WriteArchive(file, Format::kTarGz,
               {{.name = outside.string(), .content = "x"},
                {.name = "ok", .content = "fine"}});
  FileDownloader downloader(file);
  const fs::path dest = Dest("abs");
  ExtractArchive(downloader, dest, 0, timeout_);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(ReadFile(dest / "ok"), "fine");
}

TEST_F(ExtractArchiveTest, UnsafeEntriesAreRefusedOnEveryAttempt) {
  // `text` tells which check spoke: ".." comes from libarchive's writer, the others from Refuse().
  // With strip 1, "top/a/l" becomes "a/l", whose target "../../escape" normalises to "../escape";
  // the hard link's target becomes "../../escape".
  const struct {
    const char* name;
    Entry entry;
    const char* text;
  } cases[] = {
      {"dot-dot", {.name = "top/../../escape", .content = "x"}, ".."},
      {"absolute link",
       {.name = "top/l", .symlink = "/etc/passwd"},
       "absolute"},
      {"escaping link",
       {.name = "top/a/l", .symlink = "../../escape"},
       "leaves"},
      {"escaping hard link",
       {.name = "top/h", .hardlink = "top/../../escape"},
       "leaves"},
      {"device", {.name = "top/null", .device = true}, "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp_.path() / "bad.tar.gz";
    WriteArchive(file, Format::kTarGz,
                 {{.name = "top/ok", .content = "y"}, c.entry});
    const fs::path dest = Dest(std::string("bad-") + c.name);
    FileDownloader downloader(file);
    try {
      ExtractArchive(downloader, dest, 1, timeout_);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
    EXPECT_EQ(downloader.downloads(), 3);
    EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
    // symlink_status() looks at the link itself. Plain exists() on the path would follow it and
    // report a dangling link as absent, hiding that it had been created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "l")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "a" / "l")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "null")));
  }
}

// Each link passes the lexical check, but together they resolve outside;
// in either order of the entries.
TEST_F(ExtractArchiveTest, LinksChainedThroughLinksAreRefused) {
  std::ofstream(tmp_.path() / "secret") << "outside";
  // By text alone "p/.." is "." and "up/secret" is a plain path below the destination. On disk p
  // is the destination itself, so p/.. is its parent, and up/secret reaches the secret file that
  // lies next to the destination.
  const std::vector<Entry> chain = {
      {.name = "top/p", .symlink = "."},
      {.name = "top/up", .symlink = "p/.."},
      {.name = "top/plugin.yaml", .symlink = "up/secret"},
  };
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<Entry> entries = {{.name = "top/ok", .content = "y"}};
    entries.insert(entries.end(), chain.begin(), chain.end());
    // Keeps "ok" in front and turns the chain round: plugin.yaml, up, p. Each link is then written
    // before the one it passes through.
    if (reversed) std::reverse(entries.begin() + 1, entries.end());
    const fs::path file = tmp_.path() / "chain.tar.gz";
    WriteArchive(file, Format::kTarGz, entries);
    const fs::path dest = Dest(reversed ? "chain-reversed" : "chain");
    FileDownloader downloader(file);
    try {
      ExtractArchive(downloader, dest, 1, timeout_);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_THAT(e.what(), HasSubstr("leaves"));
    }
    std::error_code error;
    // This follows the link, so it holds whether plugin.yaml was removed or merely dangles once
    // `up` is gone. What counts is that the outside file cannot be reached through it.
    EXPECT_FALSE(fs::exists(dest / "plugin.yaml", error));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "up")));
  }
  // Links that stay inside, even through other links, are kept.
  const fs::path file = tmp_.path() / "inside.tar.gz";
  WriteArchive(file, Format::kTarGz,
               {{.name = "top/d/f", .content = "in"},
                {.name = "top/p", .symlink = "."},
                {.name = "top/l", .symlink = "p/d/f"}});
  FileDownloader downloader(file);
  ExtractArchive(downloader, Dest("inside"), 1, timeout_);
  std::ifstream in(Dest("inside") / "l");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "in");
}

TEST_F(ExtractArchiveTest, HardLinkTargetsAreStrippedLikeTheirEntries) {
  const fs::path file = tmp_.path() / "hard.tar.gz";
  WriteArchive(file, Format::kTarGz,
               {{.name = "top/real", .content = "shared"},
                {.name = "top/alias", .hardlink = "top/real"}});
  FileDownloader downloader(file);
  const fs::path dest = Dest("hard");
  ExtractArchive(downloader, dest, 1, timeout_);
  EXPECT_EQ(ReadFile(dest / "alias"), "shared");
  // equivalent() is true only for the same file, so a copy would not do. An unstripped target
  // would have pointed at "top/real" below the destination, which does not exist.
  EXPECT_TRUE(fs::equivalent(dest / "alias", dest / "real"));
}

TEST_F(ExtractArchiveTest, SetIdBitsAreNotRestored) {
  const fs::path file = tmp_.path() / "suid.tar.gz";
  // 06755 is set-user-id and set-group-id on top of 0755; masking with 0777 leaves 0755.
  WriteArchive(file, Format::kTarGz,
               {{.name = "tool", .content = "x", .perm = 06755}});
  FileDownloader downloader(file);
  const fs::path dest = Dest("suid");
  ExtractArchive(downloader, dest, 0, timeout_);
  struct stat info {};
  ASSERT_EQ(::stat((dest / "tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST_F(ExtractArchiveTest, ChecksumIsVerified) {
  // A plain file is read as one raw entry.
  const fs::path file = tmp_.path() / "abc";
  std::ofstream(file) << "abc";
  FileDownloader downloader(file);
  try {
    ExtractArchive(downloader, Dest("wrong"), 0, timeout_,
                   std::string(64, '0'));
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Checksum mismatch for " + downloader.url()));
  }
  // The digest is compared before the archive is opened, so the failed attempts have unpacked
  // nothing.
  EXPECT_FALSE(fs::exists(tmp_.path() / "wrong" / "data"));
  const fs::path dest = Dest("right");
  // In capitals, to cover the header's promise that any case will do.
  ExtractArchive(
      downloader, dest, 0, timeout_,
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(ReadFile(dest / "data"), "abc");
}

TEST_F(ExtractArchiveTest, CorruptArchiveFails) {
  const fs::path good = tmp_.path() / "good.tar.gz";
  WriteArchive(good, Format::kTarGz,
               {{.name = "f", .content = std::string(100000, 'x')}});
  const std::string bytes = ReadFile(good);
  const fs::path cut = tmp_.path() / "cut.tar.gz";
  // Half the compressed bytes make a gzip stream that ends early. Whether libarchive notices at a
  // header or while reading data, the reader's error becomes a UserException.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  FileDownloader downloader(cut);
  EXPECT_THROW(ExtractArchive(downloader, Dest("cut"), 0, timeout_),
               base::UserException);
  EXPECT_EQ(downloader.downloads(), 3);
}

TEST_F(ExtractArchiveTest, PersistentTransportErrorIsTriedNineTimes) {
  // Shortens the waits between requests. The setting is not tied to one downloader, so it is put
  // back at the end; later tests would otherwise run with it.
  internal::SetRetryWaitUnitForTesting(milliseconds(1));
  testing::TestHttpServer server;
  server.Serve("/a.tgz", {.body = "part", .missing_bytes = 10});
  CurlDownloader downloader(server.Url("/a.tgz"));
  EXPECT_THROW(ExtractArchive(downloader, Dest("http"), 0, timeout_),
               std::runtime_error);
  // Three attempts, each calling DownloadFile once, times three requests within each call. A
  // StalledServerException would have ended the loop after the first attempt.
  EXPECT_EQ(server.request_count(), 9u);
  internal::SetRetryWaitUnitForTesting(milliseconds(1000));
}

TEST_F(ExtractArchiveTest, DownloadsOverHttp) {
  const fs::path file = tmp_.path() / "served.zip";
  WriteArchive(file, Format::kZip,
               {{.name = "repo-v1/plugin.yaml", .content = "v"}});
  testing::TestHttpServer server;
  // The archive travels as a std::string, which keeps the zero bytes a zip contains.
  server.Serve("/repo.zip", {.body = ReadFile(file)});
  CurlDownloader downloader(server.Url("/repo.zip"));
  const fs::path dest = Dest("served");
  ExtractArchive(downloader, dest, 1, milliseconds(5000));
  EXPECT_EQ(ReadFile(dest / "plugin.yaml"), "v");
}

}  // namespace
}  // namespace torvy::net
