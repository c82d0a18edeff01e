// The per-user file "user.yaml" in the cache root: the installation's
// anonymous identifier, the logged-in account with its tokens and user-level
// daemon settings. Not the repository's own "user.yaml" layer in .torvy.
//
// The file holds login tokens, so it is only ever written whole: into a
// private (0600) temporary file beside it that is then renamed into place,
// under a lock shared by every process of the user.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/cli/config/proto/v1/user.pb.h"

namespace torvy::cli::config {

using proto::v1::UserConfig;

// What LoadUser may do.
struct UserLoadOptions {
  // An existing file may be read.
  bool read = false;
  // A missing file may be created.
  bool create = false;
};

// A file that must exist does not.
class NotFoundException : public std::runtime_error {
 public:
  NotFoundException(const std::string& file, const std::string& directory);
};

// The version every configuration file must carry.
inline constexpr char kConfigVersion[] = "0.1";

// ValidateConfigVersion()
//
// The check of a configuration file's `version` (the repository files and
// "user.yaml" alike); an empty text means the key is missing.
std::optional<std::string> ValidateConfigVersion(const std::string& version);

// ValidateAnonymousId()
//
// Accepts exactly a 36-character GUID (8-4-4-4-12 hexadecimal digits of
// either case, no braces).
std::optional<std::string> ValidateAnonymousId(const std::string& id);

// A new random (version 4) UUID in lower-case text form.
std::string RandomUuid();

// Sets `version` and `anonymous_id` (the given one, else a random UUID).
void InitUserConfig(UserConfig& config,
                    const std::optional<std::string>& anonymous_id);

// LoadUser()
//
// Reads "user.yaml" of the cache root, creating it when missing (with
// `create`) and repairing it when it fails validation: the bad file is
// copied aside (privately) first, and the fields that still read are kept.
// Sets `changed` whenever it writes the file; stores the file's
// modification time in `mtime`. Throws NotFoundException for a missing file
// without `create`, std::runtime_error for an existing file without `read`
// or when the bad file cannot be copied aside (it then stays untouched), and
// lets read errors of the file itself (permissions, I/O) propagate rather
// than replace a file it could not read.
UserConfig LoadUser(const UserLoadOptions& options,
                    std::filesystem::file_time_type& mtime,
                    const std::optional<std::string>& anonymous_id,
                    std::atomic<bool>& changed);

// SaveUserConfig()
//
// Replaces "user.yaml" of the cache root with `config` (mode 0600) and
// returns the new file's modification time.
std::filesystem::file_time_type SaveUserConfig(const UserConfig& config);

}  // namespace torvy::cli::config
