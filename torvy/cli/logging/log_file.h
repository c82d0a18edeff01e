// The log file sink: an append-only file that several processes may share
// (every process of the user writes "startup.log") and that rolls over at a
// size limit which holds whichever process writes.
#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <filesystem>

namespace torvy::cli::logging {

// RotatedLogPath()
//
// The name of the `index`-th older file of `path`: "cli.log" -> "cli.1.log".
std::filesystem::path RotatedLogPath(const std::filesystem::path& path,
                                     size_t index);

// MakeLogFileSink()
//
// A sink that appends each record to `path` with one write. The file is
// created 0600, never through a symbolic link, and used only while it is a
// regular file of the effective user. A record that would take the file past
// `max_size` bytes first rolls it over to RotatedLogPath(path, 1), keeping
// `max_files` older files. Writes and rollovers take an advisory lock on
// "<path>.lock", and a writer whose file another process rolled over reopens
// the new one. Throws base::ErrnoException or base::UserException when the
// file cannot be opened safely; later failures reach spdlog's error handler.
spdlog::sink_ptr MakeLogFileSink(const std::filesystem::path& path,
                                 size_t max_size, size_t max_files);

}  // namespace torvy::cli::logging
