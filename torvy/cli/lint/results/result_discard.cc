/*
 * Checks whether the file behind a lint result can still be used and throws DiscardError with the
 * reason when it cannot. Existence and write checks build on GetDiscardReason, while the
 * modification and size checks share a single stat(2) in StatIfNotModifiedSince. Both routes treat
 * a missing file as a discard and let other status failures out as filesystem_error. No state is
 * kept, so a passed check describes the file just at the moment of the call.
 */
#include "torvy/cli/lint/results/result_discard.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace torvy::cli::lint {

namespace fs = std::filesystem;

std::string_view DiscardReasonName(DiscardReason reason) {
  switch (reason) {
    case DiscardReason::kUnknown:
      return "kUnknown";
    case DiscardReason::kNotFound:
      return "kNotFound";
    case DiscardReason::kModified:
      return "kModified";
    case DiscardReason::kReadOnly:
      return "kReadOnly";
    case DiscardReason::kPatchFailed:
      return "kPatchFailed";
  }
  // Reached by values outside the enumeration, such as a cast 9.
  return "";
}

// The base class is initialised first, so the message is formatted before the path is moved into
// its member.
DiscardError::DiscardError(std::string path, DiscardReason reason)
    : std::runtime_error(fmt::format("Lint result discarded: path={} reason={}",
                                     path, DiscardReasonName(reason))),
      path_(std::move(path)),
      reason_(reason) {}

std::optional<DiscardReason> GetDiscardReason(const fs::path& path) {
  // The throwing form reports ENOENT and ENOTDIR as not_found and throws
  // for anything else, such as a directory we may not search.
  if (fs::status(path).type() == fs::file_type::not_found) {
    return DiscardReason::kNotFound;
  }
  return std::nullopt;
}

void ThrowIfDiscarded(const fs::path& path) {
  if (const auto reason = GetDiscardReason(path)) {
    throw DiscardError(path.string(), *reason);
  }
}

namespace {

// The stat(2) of `path` once it is known to be there and not written after
// `time`.
struct stat StatIfNotModifiedSince(const fs::path& path,
                                   fs::file_time_type time) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, since building the path string or the exception may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw DiscardError(path.string(), DiscardReason::kNotFound);
    }
    throw fs::filesystem_error("status", path,
                               std::error_code(error, std::generic_category()));
  }
  using std::chrono::nanoseconds;
  // The file clock may count from another epoch than stat(2), so the time is converted before it
  // is compared.
  const fs::file_time_type written =
      std::chrono::time_point_cast<fs::file_time_type::duration>(
          std::chrono::file_clock::from_sys(std::chrono::sys_time<nanoseconds>(
              std::chrono::seconds(status.st_mtim.tv_sec) +
              nanoseconds(status.st_mtim.tv_nsec))));
  if (written > time)
    throw DiscardError(path.string(), DiscardReason::kModified);
  return status;
}

}  // namespace

void ThrowIfModifiedSince(const fs::path& path, fs::file_time_type time) {
  StatIfNotModifiedSince(path, time);
}

uintmax_t SizeIfNotModifiedSince(const fs::path& path,
                                 fs::file_time_type time) {
  const struct stat status = StatIfNotModifiedSince(path, time);
  // For anything but a regular file, st_size is no usable content length. A changed entry has
  // already been thrown as kModified by now.
  if (S_ISDIR(status.st_mode)) {
    throw fs::filesystem_error("cannot get file size", path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(status.st_mode)) {
    throw fs::filesystem_error("cannot get file size", path,
                               std::make_error_code(std::errc::not_supported));
  }
  return static_cast<uintmax_t>(status.st_size);
}

void ThrowIfNotWritable(const fs::path& path) {
  // Must come first: access(2) fails for a missing file too, and that would be reported as
  // kReadOnly.
  ThrowIfDiscarded(path);
  if (::access(path.c_str(), W_OK) != 0) {
    throw DiscardError(path.string(), DiscardReason::kReadOnly);
  }
}

}  // namespace torvy::cli::lint
