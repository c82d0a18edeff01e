#include "torvy/cli/config/user_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/random_string.h"
#include "torvy/cli/config/paths.h"

namespace torvy::cli::config {
namespace fs = std::filesystem;

namespace {

constexpr char kUserFile[] = "user.yaml";
constexpr char kLockFile[] = "user.yaml.lock";
constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Serialises writers of "user.yaml" across processes; held while it lives.
class UserFileLock {
 public:
  explicit UserFileLock(const fs::path& cache_dir)
      : file_(base::File::Open(cache_dir / kLockFile, O_RDWR | O_CREAT, "rb+")),
        lock_(file_),
        guard_(lock_) {}

 private:
  base::File file_;
  base::FileLock lock_;
  std::unique_lock<base::FileLock> guard_;
};

fs::file_time_type SaveLocked(const fs::path& cache_dir,
                              const UserConfig& config) {
  const fs::path path = cache_dir / kUserFile;
  // 0600 from the start: the tokens are never readable by others.
  base::ReplaceFileContents(path, base::ToYamlString(config), 0600);
  return fs::last_write_time(path);
}

}  // namespace

NotFoundException::NotFoundException(const std::string& file,
                                     const std::string& directory)
    : std::runtime_error(
          fmt::format("{} does not exist in {}.", file, directory)) {}

std::optional<std::string> ValidateConfigVersion(const std::string& version) {
  if (version == kConfigVersion) {
    return std::nullopt;
  }
  if (version.empty()) {
    return fmt::format("missing config version, please add 'version: {}'",
                       kConfigVersion);
  }
  return fmt::format("config version '{}' is not supported, please set to '{}'",
                     version, kConfigVersion);
}

std::optional<std::string> ValidateAnonymousId(const std::string& id) {
  if (id.empty()) {
    return "'anonymous_id' is empty, it should be a guid";
  }
  bool valid = id.size() == 36;
  for (size_t i = 0; valid && i < id.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    valid = dash_position ? id[i] == '-' : IsHex(id[i]);
  }
  if (!valid) {
    return fmt::format("anonymous id:{} is malformed, it should be a guid", id);
  }
  return std::nullopt;
}

std::string RandomUuid() {
  std::array<unsigned char, 16> bytes;
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoException("getrandom", "", errno);
    }
    filled += static_cast<size_t>(got);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

void InitUserConfig(UserConfig& config,
                    const std::optional<std::string>& anonymous_id) {
  config.set_version(kConfigVersion);
  config.set_anonymous_id(anonymous_id ? *anonymous_id : RandomUuid());
}

UserConfig LoadUser(const UserLoadOptions& options, fs::file_time_type& mtime,
                    const std::optional<std::string>& anonymous_id,
                    std::atomic<bool>& changed) {
  base::YamlValidator validator;
  validator.AddFieldHandler(UserConfig::descriptor(),
                            UserConfig::kVersionFieldNumber,
                            ValidateConfigVersion);
  validator.AddFieldHandler(UserConfig::descriptor(),
                            UserConfig::kAnonymousIdFieldNumber,
                            ValidateAnonymousId);
  const fs::path cache_dir = GetCacheDir();
  const fs::path path = cache_dir / kUserFile;

  // Reads the file; false when it failed validation.
  auto read = [&](UserConfig& config) {
    // Something other than a file there is not a broken file to repair.
    std::error_code status_error;
    if (!fs::is_regular_file(path, status_error)) {
      base::ThrowUserException("{} is not a regular file", path.native());
    }
    try {
      base::MergeFromYamlFile(
          config, cache_dir, kUserFile,
          {.validator = &validator, .keep_positions = true});
    } catch (const base::YamlParseException& e) {
      spdlog::info("user.yaml failed validation. {}", e.what());
      return false;
    }
    mtime = fs::last_write_time(path);
    base::StripYamlPositions(config);
    return true;
  };

  std::error_code error;
  if (fs::exists(path, error)) {
    if (!options.read) {
      throw std::runtime_error(
          "Read was not set. Cannot get existing user entry");
    }
    UserConfig config;
    if (read(config)) {
      return config;
    }
    UserFileLock lock(cache_dir);
    // Another process may have repaired the file meanwhile.
    UserConfig again;
    if (read(again)) {
      return again;
    }
    // The bad file may hold the only copy of the login tokens: keep it,
    // privately, before anything replaces it.
    const std::optional<fs::path> backup = base::BackupFile(path);
    if (!backup) {
      throw std::runtime_error(fmt::format(
          "{} : Could not back up file before repairing it", path.native()));
    }
    fs::permissions(*backup, kPrivate, fs::perm_options::replace);
    changed.exchange(true);
    base::StripYamlPositions(again);
    InitUserConfig(again, anonymous_id);
    mtime = SaveLocked(cache_dir, again);
    return again;
  }

  if (!options.create) {
    throw NotFoundException(kUserFile, cache_dir.native());
  }
  UserFileLock lock(cache_dir);
  UserConfig config;
  // A process that raced us here created it first: use theirs.
  if (fs::exists(path, error) && read(config)) {
    return config;
  }
  config.Clear();
  changed.exchange(true);
  InitUserConfig(config, anonymous_id);
  mtime = SaveLocked(cache_dir, config);
  return config;
}

fs::file_time_type SaveUserConfig(const UserConfig& config) {
  const fs::path cache_dir = GetCacheDir();
  UserFileLock lock(cache_dir);
  return SaveLocked(cache_dir, config);
}

}  // namespace torvy::cli::config
