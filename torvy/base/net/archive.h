// Downloading an archive into a directory and unpacking it there with
// libarchive: every archive format and filter the library reads, plus plain
// compressed files (one entry named "data"), with leading path components
// stripped and the whole download and extraction tried up to three times.
//
// Extraction is safe for untrusted archives: entries with absolute paths are
// skipped; entries with ".." components, links leaving the destination and
// device files are refused; owners, exact modes and set-id bits are not
// restored.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "torvy/base/net/downloader.h"

struct archive;

namespace torvy::net {

// The name of the downloaded archive inside the destination directory while
// it is being unpacked.
inline constexpr char kArchiveFileName[] = "torvy_download";

// ExtractArchive()
//
// Downloads with `downloader` into `destination` (which must exist) and
// unpacks there without the first `strip_components` path components. When
// `sha256` (hexadecimal, any case) is given, the archive must have that
// digest. Up to three attempts; the third attempt's exception leaves as it
// is: base::UserException for refused entries, corrupt archives and digest
// mismatches, or whatever the downloader threw.
void ExtractArchive(Downloader& downloader,
                    const std::filesystem::path& destination,
                    uint32_t strip_components,
                    std::chrono::milliseconds timeout,
                    const std::optional<std::string>& sha256 = std::nullopt);

// AttemptDownloadAndExtract()
//
// One attempt of ExtractArchive().
void AttemptDownloadAndExtract(
    Downloader& downloader, const std::filesystem::path& destination,
    uint32_t strip_components, std::chrono::milliseconds timeout,
    const std::optional<std::string>& sha256 = std::nullopt);

// SuccessOrThrow()
//
// Judges the result `rc` of a call on `archive`: ARCHIVE_OK passes, results
// below ARCHIVE_WARN throw base::UserException with the archive's error text,
// anything else is logged as a warning.
void SuccessOrThrow(::archive* archive, int rc);

}  // namespace torvy::net
