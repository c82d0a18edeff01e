// Fetching a plugin as an archive from the code host: an HTTP GET with
// retries, and an extraction that drops the archive's top-level directory
// and refuses entries that would land outside the plugin directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace torvy::cli::plugins {

struct HttpGetOptions {
  // For one attempt, connection included.
  std::chrono::milliseconds timeout{600000};
  int attempts = 3;
  // Before the second attempt; doubled before each later one.
  std::chrono::milliseconds retry_delay{1000};
};

// HttpGetToFile()
//
// Downloads `url` into `file` (created or truncated), following redirects.
// A transfer error or an HTTP status of 400 or above is retried, up to
// `options.attempts` attempts in all. Throws std::runtime_error with the
// last attempt's failure.
void HttpGetToFile(const std::string& url, const std::filesystem::path& file,
                   const HttpGetOptions& options = {});

// ExtractArchive()
//
// Extracts every entry of `archive` (any format and filter libarchive
// reads) into the existing directory `into`, without the entries' first
// path component. Entries with absolute paths or ".." components, and links
// whose targets would leave `into`, are refused. Throws std::runtime_error
// naming the entry, or with the archive library's failure.
void ExtractArchive(const std::filesystem::path& archive,
                    const std::filesystem::path& into);

// Downloads the archive at `url` and extracts it into `into`.
using ArchiveFetcher = std::function<void(const std::string& url,
                                          const std::filesystem::path& into)>;

// The fetcher of plugin archives: 600 s per attempt, three attempts.
void DownloadAndExtractArchive(const std::string& url,
                               const std::filesystem::path& into);

}  // namespace torvy::cli::plugins
