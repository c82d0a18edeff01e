// Test helpers: plugin archives as the code host serves them, and a
// downloader that hands out fixed bytes instead of going to the network.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/net/downloader.h"

namespace torvy::cli::plugins {

// The whole text of a file; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipEntry {
  std::string name;
  std::string content;
};

// A zip archive of regular files, as bytes.
inline std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  std::string buffer(1 << 20, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  EXPECT_EQ(
      archive_write_open_memory(writer, buffer.data(), buffer.size(), &used),
      ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
    archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  return buffer;
}

// Serves `bytes` for its URL and records each download in `urls`.
class BytesDownloader : public net::Downloader {
 public:
  BytesDownloader(std::string url, std::string bytes,
                  std::vector<std::string>* urls)
      : Downloader(std::move(url)), bytes_(std::move(bytes)), urls_(urls) {}
  bool Exists(std::chrono::milliseconds) override { return true; }
  std::string DownloadToString(std::chrono::milliseconds) override {
    return bytes_;
  }
  void DownloadFile(const std::filesystem::path& target,
                    std::chrono::milliseconds) override {
    if (urls_ != nullptr) urls_->push_back(url());
    std::ofstream(target, std::ios::binary) << bytes_;
  }

 private:
  std::string bytes_;
  std::vector<std::string>* urls_;
};

}  // namespace torvy::cli::plugins
