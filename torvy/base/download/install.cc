// Performing a download into its installation directory.
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/net/archive.h"
#include "torvy/base/net/downloader.h"
#include "torvy/base/net/sha256.h"

namespace torvy::base {
namespace fs = std::filesystem;
namespace {

// The add option keeps the other permission bits; without it the call would replace the whole mode
// with this one bit.
void AddOwnerExecute(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

// Writes the file straight to its final name and checks it there. The try block spans the
// transfer, the check and the change of mode, so a failure in any of them removes the file.
void DownloadExecutable(const VersionedDownload& download,
                        std::chrono::milliseconds timeout) {
  const fs::path target = download.destination() / download.name();
  try {
    const std::unique_ptr<net::Downloader> downloader =
        net::CreateDownloader(download.url());
    downloader->DownloadFile(target, timeout);
    const std::string& expected = download.selected().sha256;
    // The file is read back and hashed only when the definition gives a checksum.
    if (!expected.empty()) {
      const std::string actual = net::Sha256FileHex(target);
      if (!net::Sha256Matches(expected, actual)) {
        ThrowUserException(
            "Checksum mismatch for download {} from {}: expected sha256 {}, "
            "got {}",
            download.name(), download.url(), expected, actual);
      }
    }
    // Replaces the whole mode with 0755, and only after the check has passed.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  } catch (...) {
    // A file that failed its check must never be left to run.
    std::error_code ignored;
    // The overload with an error code doesn't throw, so a failed removal can't replace the
    // exception that is rethrown next.
    fs::remove(target, ignored);
    throw;
  }
}

// Looks at the top level only and skips directories, so a file "tool-linux" beside a directory
// "doc" becomes "tool". A link to a regular file counts as a file.
void RenameSingleFile(const VersionedDownload& download) {
  const fs::path& dir = download.destination();
  std::optional<fs::path> single;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::error_code error;  // a dangling link is no file
    if (!fs::is_regular_file(entry.path(), error)) continue;
    if (single) {
      ThrowUserException(
          "Download {} has more than one file, but rename_single_file is "
          "specified",
          download.name());
    }
    single = entry.path();
  }
  if (!single) {
    ThrowUserException(
        "Download {} has no file, but rename_single_file is specified",
        download.name());
  }
  const fs::path target = dir / download.name();
  // Done after the loop, since a directory changed during iteration may or may not show the new
  // name.
  fs::rename(*single, target);
  AddOwnerExecute(target);
}

// Makes the download's main file executable, naming a lone decompressed
// file after the download.
void FixUpSingleEntry(const VersionedDownload& download) {
  const fs::path& dir = download.destination();
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    entries.push_back(entry.path());
  }
  const fs::path named = dir / download.name();
  if (entries.size() == 1) {
    const fs::path data = dir / "data";
    // The directory has one entry at this point, so if "data" exists it is that entry.
    if (fs::exists(fs::symlink_status(data))) {
      fs::rename(data, named);
      AddOwnerExecute(named);
    } else if (fs::exists(entries.front())) {
      // The existence test follows links, so a lone dangling link doesn't get here, where changing
      // its permissions would throw.
      AddOwnerExecute(entries.front());
    }
  } else if (fs::exists(named)) {
    // With several entries only the one named after the download is touched; if there is none,
    // nothing changes and no error is raised.
    AddOwnerExecute(named);
  }
}

}  // namespace

// The executable case returns early, so strip_components and rename_single_file have no effect on
// it. No marker is written here: the caller creates a DirectoryMarker first and calls WriteMarker
// once this has returned.
void VersionedDownload::Download(std::chrono::milliseconds timeout) const {
  spdlog::info("Downloading {} to {}", url_, destination_.string());
  if (download_.executable) {
    DownloadExecutable(*this, timeout);
    return;
  }
  {
    const std::unique_ptr<net::Downloader> downloader =
        net::CreateDownloader(url_);
    std::optional<std::string> sha256;
    // An empty checksum is handed on as no value, not as an empty text to compare with.
    if (!selected_.sha256.empty()) sha256 = selected_.sha256;
    net::ExtractArchive(*downloader, destination_, selected_.strip_components,
                        timeout, sha256);
  }
  if (download_.rename_single_file) {
    RenameSingleFile(*this);
  } else {
    FixUpSingleEntry(*this);
  }
}

void DeleteInstalledDirectory(const VersionedDownload& download) {
  DirectoryMarker marker(download.destination());
  marker.DeleteMarkerAndContents();
}

}  // namespace torvy::base
