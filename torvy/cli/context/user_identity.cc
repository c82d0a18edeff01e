/*
 * Derives a stable identifier from git's e-mail address and keeps AppContext's copy of the user
 * configuration in step with user.yaml. GetUserConfig() loads on first use, handing the
 * git-derived identifier to config::LoadUser, and reloads when the file's time differs from the
 * stored one. The held object is const and is replaced, not edited, so a caller's shared_ptr keeps
 * showing the state it was taken in. user_config_mutex guards that pointer and its time. The
 * telemetry decision stands apart from this state and comes from the repository's configuration
 * or, failing that, its files.
 */
#include "torvy/cli/context/user_identity.h"

#include <git2.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;

// Changing it changes every user's anonymous identifier.
constexpr std::array<uint8_t, 16> kNamespace = {
    0x3b, 0x5e, 0x2a, 0x91, 0x7c, 0x4d, 0x4f, 0x1a,
    0x9e, 0x62, 0xd0, 0x8b, 0x13, 0xc7, 0x45, 0xf6};

std::string FormatUuid(const uint8_t* bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes
    // fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// One file's say on telemetry, or nothing when it has none.
std::optional<bool> TelemetryEnabledByFile(const fs::path& file) {
  std::string text;
  try {
    text = base::ReadRegularFile(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    const YAML::Node root = YAML::Load(text);
    // A missing key makes as<std::string>() throw, so a well-formed file without telemetry.level,
    // such as "api: {}", goes on to the text look below instead of counting as enabled.
    return root["telemetry"]["level"].as<std::string>() != "off";
  } catch (const std::exception&) {
    // Not readable as such: fall back to a plain look at the text.
  }
  // `^` is the start of the whole text and `[^#]+` runs across line ends, so a "#" anywhere
  // earlier hides the match. This look can turn telemetry off but never on.
  static const re2::RE2 kOff("^[^#]+level: off");
  if (re2::RE2::PartialMatch(text, kOff)) return false;
  return std::nullopt;
}

}  // namespace

std::string UuidFromName(std::string_view name) {
  std::string input(kNamespace.begin(), kNamespace.end());
  input.append(name);
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  // SHA-1 gives 20 bytes, of which the first 16 are used. The masks keep the low bits and replace
  // the rest: 0xac at index 6 becomes 0x5c, 0xe6 at index 8 becomes 0xa6.
  digest[6] = (digest[6] & 0x0f) | 0x50;  // version 5
  digest[8] = (digest[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return FormatUuid(digest.data());
}

std::optional<std::string> AnonymousIdFromGit(const fs::path& start) {
  try {
    git::GitClient client(start);
    if (client.repository() == nullptr) {
      throw std::runtime_error("no git repository at " + start.string());
    }
    git_signature* signature = nullptr;
    git::Check(git_signature_default(&signature, client.repository()));
    // Owned before the e-mail is used, so the signature is freed even when UuidFromName() throws.
    std::unique_ptr<git_signature, decltype(&git_signature_free)> owned(
        signature, &git_signature_free);
    return UuidFromName(owned->email);
  } catch (const std::exception& e) {
    spdlog::info("Failed to retrieve git information, using fallback: {}",
                 e.what());
    return std::nullopt;
  }
}

std::optional<bool> TelemetryEnabledByRepoFiles(const fs::path& settings_dir) {
  for (const char* name : {"user.yaml", "user_torvy.yaml", "torvy.yaml"}) {
    const fs::path file = settings_dir / name;
    std::error_code error;
    if (!fs::exists(file, error)) continue;
    if (std::optional<bool> enabled = TelemetryEnabledByFile(file)) {
      return enabled;
    }
  }
  return std::nullopt;
}

// ---- AppContext: user configuration and identities -------------------------

namespace {

fs::path GitStart(const config::Paths* paths) {
  if (paths != nullptr) return paths->repo_root;
  std::error_code error;
  return fs::current_path(error);
}

fs::path UserConfigFile() { return config::GetCacheDir() / "user.yaml"; }

std::atomic<TelemetryAnonymousIdReader> telemetry_id_reader = nullptr;

}  // namespace

void SetTelemetryAnonymousIdReader(TelemetryAnonymousIdReader reader) {
  telemetry_id_reader.store(reader);
}

// The first load stands outside the try block: its failure reaches the caller and leaves
// user_config null, so the next call tries again. Once a config is held, a refresh that fails with
// std::runtime_error is logged and the held one returned. Loading runs under the lock, so
// concurrent callers wait instead of loading twice.
std::shared_ptr<const AppContext::UserConfig> AppContext::GetUserConfig() {
  std::lock_guard lock(user_config_mutex);
  if (user_config == nullptr) {
    const std::optional<std::string> id =
        AnonymousIdFromGit(GitStart(paths.get()));
    fs::file_time_type mtime;
    UserConfig loaded = config::LoadUser({.read = true, .create = true}, mtime,
                                         id, user_config_created);
    user_config_mtime = mtime;
    user_config = std::make_shared<const UserConfig>(std::move(loaded));
    return user_config;
  }
  try {
    std::error_code error;
    const fs::file_time_type now = fs::last_write_time(UserConfigFile(), error);
    if (error || now == user_config_mtime) return user_config;
    const std::optional<std::string> id =
        AnonymousIdFromGit(GitStart(paths.get()));
    fs::file_time_type mtime;
    // A file removed under us is not made again: the held one serves.
    UserConfig loaded = config::LoadUser({.read = true, .create = false}, mtime,
                                         id, user_config_created);
    // Stored only after LoadUser() returns: a failed load keeps the old time, so the next call
    // sees the difference again and retries.
    user_config_mtime = mtime;
    user_config = std::make_shared<const UserConfig>(std::move(loaded));
  } catch (const std::runtime_error& e) {
    spdlog::info("Couldn't refresh user config {}", e.what());
  }
  return user_config;
}

std::shared_ptr<const AppContext::UserConfig> AppContext::TryGetUserConfig() {
  try {
    return GetUserConfig();
  } catch (const std::exception& e) {
    spdlog::error("TryGetUserConfig failed {}", e.what());
    return nullptr;
  }
}

void AppContext::UpdateUserConfig(
    const std::function<void(UserConfig&)>& update) {
  std::lock_guard lock(user_config_mutex);
  if (user_config == nullptr) {
    throw std::logic_error("UpdateUserConfig before the user config is loaded");
  }
  // The copy is published only once `update` returns, so a throwing `update` leaves the held
  // config as it was. The stored file time is untouched: the change lives in memory until
  // SaveUserConfig(), and a reload of a changed file replaces it. `update` runs with the mutex
  // held and must not call methods that lock it.
  UserConfig copy = *user_config;
  update(copy);
  user_config = std::make_shared<const UserConfig>(std::move(copy));
}

void AppContext::SaveUserConfig() {
  std::lock_guard lock(user_config_mutex);
  if (user_config == nullptr) {
    throw std::logic_error("SaveUserConfig before the user config is loaded");
  }
  // The stored time stays the one last read, so the write is seen as a
  // change and read back.
  config::SaveUserConfig(*user_config);
}

std::string AppContext::AnonymousUserId() {
  if (telemetry != nullptr) {
    if (TelemetryAnonymousIdReader reader = telemetry_id_reader.load()) {
      return reader(*telemetry);
    }
  }
  // This call takes the mutex itself, so it must finish before the lock below. Its result serves
  // as the null test; the id is copied from user_config, which may be newer by then.
  std::shared_ptr<const UserConfig> config = TryGetUserConfig();
  std::lock_guard lock(user_config_mutex);
  if (config == nullptr) {
    std::string id = config::RandomUuid();
    spdlog::error(
        "UserConfig is null, indicating something pretty off. return an "
        "autogenerated id '{}' to keep sentry working",
        id);
    return id;
  }
  std::string id = user_config->anonymous_id();
  POSTCONDITION(!id.empty());
  return id;
}

std::optional<std::string> AppContext::UserTorvyId() {
  std::shared_ptr<const UserConfig> config = TryGetUserConfig();
  std::lock_guard lock(user_config_mutex);
  if (config == nullptr) {
    spdlog::debug("No user config, returning null torvy ID");
    return std::nullopt;
  }
  // An unset protobuf string reads as empty, so an unset id and an empty one both give nothing.
  const std::string& id = user_config->torvy_user().id().value();
  if (id.empty()) return std::nullopt;
  return id;
}

bool AppContext::IsTelemetryEnabled() {
  try {
    std::shared_ptr<const TorvyConfig> config = GetTorvyConfigAlone();
    return config->telemetry() !=
           config::proto::v1::TelemetryLevel::TELEMETRY_LEVEL_OFF;
  } catch (const std::exception&) {
    // Not set up, or a configuration that does not load: the files decide.
  }
  // Without prepared paths the working directory stands in for the repository root. When no file
  // tells, telemetry counts as enabled.
  const fs::path root = paths ? paths->repo_root : GitStart(nullptr);
  return TelemetryEnabledByRepoFiles(root / ".torvy").value_or(true);
}

}  // namespace torvy::cli::context
