#include "torvy/cli/plugins/archive_download.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fmt/format.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"

namespace torvy::cli::plugins {
namespace fs = std::filesystem;
namespace {

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* file = static_cast<base::File*>(user);
  try {
    return file->Write(data, size * count);
  } catch (const std::exception&) {
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
}

// One attempt; the failure's text, or nothing on success.
std::optional<std::string> TryHttpGet(const std::string& url,
                                      const fs::path& path,
                                      std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  if (!curl) return "curl_easy_init failed";
  base::File file = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &file);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    return fmt::format("{}{}{}", curl_easy_strerror(code),
                       error[0] != '\0' ? ": " : "", error);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return fmt::format("HTTP status {}", status);
  file.Close();
  return std::nullopt;
}

// Why `path` may not be written below the extraction directory, or nothing.
std::optional<std::string> UnsafeRelativePath(const fs::path& path) {
  if (path.has_root_path()) return "absolute path";
  for (const auto& part : path) {
    if (part == "..") return "path leaves the plugin directory";
  }
  return std::nullopt;
}

// `name` without its first component; empty for the top-level entry itself.
fs::path StripTopLevel(const fs::path& name) {
  fs::path rest;
  auto it = name.begin();
  if (it != name.end()) ++it;
  for (; it != name.end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  return rest;
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

void Check(archive* a, int status, std::string_view what) {
  if (status >= ARCHIVE_WARN) return;
  const char* text = archive_error_string(a);
  throw std::runtime_error(
      fmt::format("{}: {}", what, text != nullptr ? text : "unknown error"));
}

}  // namespace

void HttpGetToFile(const std::string& url, const fs::path& file,
                   const HttpGetOptions& options) {
  std::string failure = "no attempt made";
  auto delay = options.retry_delay;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
    const auto error = TryHttpGet(url, file, options.timeout);
    if (!error) return;
    failure = *error;
    spdlog::debug("GET {} failed (attempt {} of {}): {}", url, attempt,
                  options.attempts, failure);
  }
  throw std::runtime_error(failure);
}

void ExtractArchive(const fs::path& archive_path, const fs::path& into) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  Check(reader.get(),
        archive_read_open_filename(reader.get(), archive_path.c_str(), 65536),
        "cannot open archive");
  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  // Our own checks below come first; these flags guard what they cannot
  // see, such as a link planted by an earlier entry.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    Check(reader.get(), status, "cannot read archive");
    const std::string name = archive_entry_pathname(entry);
    auto refuse = [&name](std::string_view why) {
      throw std::runtime_error(
          fmt::format("refusing archive entry '{}': {}", name, why));
    };
    if (auto why = UnsafeRelativePath(name)) refuse(*why);
    const fs::path relative = StripTopLevel(name);
    if (relative.empty()) {
      archive_read_data_skip(reader.get());
      continue;
    }
    if (const char* target = archive_entry_symlink(entry)) {
      const fs::path link_target(target);
      if (link_target.has_root_path()) refuse("link to an absolute path");
      const fs::path resolved =
          (relative.parent_path() / link_target).lexically_normal();
      if (UnsafeRelativePath(resolved)) {
        refuse("link points outside the plugin directory");
      }
    }
    if (const char* target = archive_entry_hardlink(entry)) {
      if (UnsafeRelativePath(target)) refuse("link points outside the archive");
      const fs::path stripped = StripTopLevel(target);
      if (stripped.empty()) refuse("link to the top-level directory");
      archive_entry_set_hardlink(entry, (into / stripped).c_str());
    }
    archive_entry_set_pathname(entry, (into / relative).c_str());
    Check(writer.get(), archive_write_header(writer.get(), entry),
          fmt::format("cannot extract '{}'", name));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int read =
            archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        Check(reader.get(), read, fmt::format("cannot read '{}'", name));
        Check(writer.get(),
              static_cast<int>(
                  archive_write_data_block(writer.get(), block, size, offset)),
              fmt::format("cannot write '{}'", name));
      }
    }
    Check(writer.get(), archive_write_finish_entry(writer.get()),
          fmt::format("cannot finish '{}'", name));
  }
  Check(writer.get(), archive_write_close(writer.get()),
        "cannot finish extraction");
}

void DownloadAndExtractArchive(const std::string& url, const fs::path& into) {
  const base::AutoDeleteDir scratch =
      base::AutoDeleteDir::Create("plugin-archive-");
  const fs::path file = scratch.path() / "archive";
  HttpGetToFile(url, file);
  ExtractArchive(file, into);
}

}  // namespace torvy::cli::plugins
