// Result discards: a lint result refers to files as the linter saw them, so
// before a result is shown, read or written into a file, the file must still
// exist, be unchanged and be writable. A failed check throws DiscardError,
// which callers catch by type and record as a discard, not a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvy::cli::lint {

// The message enumeration DiscardReason shifted down by one.
enum class DiscardReason : int32_t {
  kUnknown = 0,      // the modification time cannot be read
  kNotFound = 1,     // the file does not exist
  kModified = 2,     // written after the result's time
  kReadOnly = 3,     // this process cannot write it
  kPatchFailed = 4,  // applying a diff to it failed
};

// DiscardReasonName()
//
// "kUnknown" ... "kPatchFailed"; empty for any other value.
std::string_view DiscardReasonName(DiscardReason reason);

// A result dropped because its file is gone, changed or not writable.
class DiscardError : public std::runtime_error {
 public:
  // Message: "Lint result discarded: path={} reason={}".
  DiscardError(std::string path, DiscardReason reason);

  const std::string& path() const { return path_; }
  DiscardReason reason() const { return reason_; }

 private:
  std::string path_;
  DiscardReason reason_;
};

// GetDiscardReason()
//
// kNotFound when `path` (links followed) does not exist or a component of it
// is not a directory; nothing for any existing entry. Other failures of the
// status query throw std::filesystem::filesystem_error.
std::optional<DiscardReason> GetDiscardReason(
    const std::filesystem::path& path);

// Throws DiscardError when GetDiscardReason() gives a reason.
void ThrowIfDiscarded(const std::filesystem::path& path);

// ThrowIfModifiedSince()
//
// What ThrowIfDiscarded() throws, then kModified when the modification time
// is later than `time` (an equal time passes); from one stat(2), so a
// modification time that cannot be read (kUnknown) is no separate case.
void ThrowIfModifiedSince(const std::filesystem::path& path,
                          std::filesystem::file_time_type time);

// The checks of ThrowIfModifiedSince() and the size of the file, from one
// stat(2); std::filesystem::filesystem_error as std::filesystem::file_size
// throws it for a directory or another file that is not regular.
uintmax_t SizeIfNotModifiedSince(const std::filesystem::path& path,
                                 std::filesystem::file_time_type time);

// ThrowIfDiscarded(), then kReadOnly when access(2) denies W_OK.
void ThrowIfNotWritable(const std::filesystem::path& path);

}  // namespace torvy::cli::lint
