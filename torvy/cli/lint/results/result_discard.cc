#include "torvy/cli/lint/results/result_discard.h"

#include <fmt/format.h>
#include <unistd.h>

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
  return "";
}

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

void ThrowIfModifiedSince(const fs::path& path, fs::file_time_type time) {
  ThrowIfDiscarded(path);
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(path, error);
  if (error) throw DiscardError(path.string(), DiscardReason::kUnknown);
  if (written > time) {
    throw DiscardError(path.string(), DiscardReason::kModified);
  }
}

void ThrowIfNotWritable(const fs::path& path) {
  ThrowIfDiscarded(path);
  if (::access(path.c_str(), W_OK) != 0) {
    throw DiscardError(path.string(), DiscardReason::kReadOnly);
  }
}

}  // namespace torvy::cli::lint
