#include "torvy/cli/launchdarkly/launchdarkly.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/net/http_request.h"
#include "torvy/base/random_string.h"
#include "torvy/base/strings/base64.h"
#include "torvy/base/version/build_version.h"

namespace torvy::cli::launchdarkly {
namespace {

#define FLAGS_LOG(severity, ...)                                            \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

constexpr std::string_view kHexDigits = "0123456789abcdef";
// Keeps the machine's identifier out of what the service sees, as the
// identifier's documentation asks of applications.
constexpr std::string_view kMachineKeyContext = "torvy-cli feature flags\n";

std::string Setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value)
                                            : std::string(fallback);
}

std::string Base64Url(std::string_view bytes) {
  base::Base64Stream stream;
  stream.Update(bytes);
  std::string text = stream.Finish();
  std::erase(text, '\n');
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string HexSha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         digest);
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xf];
  }
  return hex;
}

std::optional<std::string> ReadMachineId(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  id.erase(std::remove_if(id.begin(), id.end(),
                          [](char c) { return c == ' ' || c == '\r'; }),
           id.end());
  if (id.empty()) return std::nullopt;
  return id;
}

// The process's client. Never freed: readers keep its address for the whole
// process, and a poller still waiting on the service at exit must not be
// joined by a static destructor.
std::mutex g_mutex;
FlagClient* g_client = nullptr;
bool g_started = false;
bool g_reader_installed = false;
// The first read waits this long for the service's first answer: over a
// real network that takes a connection and a TLS handshake, far more than a
// command's start-up. A refused or failed request ends the wait at once;
// only a silent service costs it, once per process.
constexpr std::chrono::milliseconds kFirstAnswerWait{1000};

}  // namespace

nlohmann::json FeatureFlagUser(const FeatureFlagIdentity& identity,
                               const std::filesystem::path& machine_id_file) {
  nlohmann::json user = {{"key", identity.key},
                         {"name", identity.name},
                         {"email", identity.email}};
  if (identity.key.empty()) {
    user["anonymous"] = true;
    if (std::optional<std::string> id = ReadMachineId(machine_id_file)) {
      user["key"] =
          HexSha256(std::string(kMachineKeyContext) + *id).substr(0, 32);
    } else {
      user["key"] = base::RandomString(kHexDigits, 32);
    }
  }
  return user;
}

FlagClient::FlagClient(FlagClientOptions options)
    : options_(std::move(options)),
      user_(FeatureFlagUser(options_.identity, options_.machine_id_file)) {
  poller_ = std::thread([this] { PollLoop(); });
}

FlagClient::~FlagClient() { Close(); }

void FlagClient::Close() {
  Abandon();
  if (poller_.joinable()) poller_.join();
}

void FlagClient::Abandon() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
}

bool FlagClient::Closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool FlagClient::WaitForInitialization(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [this] { return state_ != State::kInitializing; });
  return state_ == State::kInitialized;
}

bool FlagClient::Initialized() {
  std::lock_guard lock(mutex_);
  return state_ == State::kInitialized;
}

bool FlagClient::BoolVariation(std::string_view key, bool fallback) {
  std::lock_guard lock(mutex_);
  auto flag = flags_.find(key);
  if (flag == flags_.end()) return fallback;
  const nlohmann::json& value = flag->second;
  return value.is_boolean() ? value.get<bool>() : fallback;
}

void FlagClient::PollLoop() {
  for (;;) {
    Fetch();
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, options_.poll_interval,
                          [this] { return closing_; })) {
      return;
    }
  }
}

void FlagClient::Fetch() {
  std::map<std::string, nlohmann::json, std::less<>> values;
  bool ok = false;
  try {
    net::HttpRequest http;
    http.connect_timeout_ = options_.request_timeout;
    http.timeout_ = options_.request_timeout;
    http.headers_ = {
        {"Authorization", options_.mobile_key},
        {"User-Agent", fmt::format("torvy-cli/{}", base::BuildVersionText())},
        {"Accept", "application/json"},
    };
    const std::string url = fmt::format(
        "{}/msdk/evalx/users/{}", options_.base_url, Base64Url(user_.dump()));
    const net::HttpResponseMessage& response = http.SendGetRequest(url);
    if (response.status == 200) {
      const nlohmann::json body = nlohmann::json::parse(response.body);
      for (const auto& [key, flag] : body.items()) {
        if (flag.is_object() && flag.contains("value")) {
          values[key] = flag["value"];
        }
      }
      ok = body.is_object();
    } else if (!Closing()) {
      FLAGS_LOG(debug, "The feature-flag service answered {}", response.status);
    }
  } catch (const std::exception& e) {
    // Once abandoned at exit the process's logger may already be gone.
    if (!Closing()) {
      FLAGS_LOG(debug, "Could not fetch feature flags: {}", e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (ok) {
      flags_ = std::move(values);
      state_ = State::kInitialized;
    } else if (state_ == State::kInitializing) {
      state_ = State::kFailed;
    }
  }
  changed_.notify_all();
}

std::string FeatureFlagServiceUrl() {
  std::string url =
      Setting("TORVY_FEATURE_FLAG_URL", "https://clientsdk.launchdarkly.com");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string FeatureFlagMobileKey(base::ReleaseType release) {
  if (release == base::ReleaseType::kTest ||
      release == base::ReleaseType::kDev) {
    return Setting("TORVY_FEATURE_FLAG_MOBILE_KEY_DEV",
                   "mob-3b1e6f0a-5c2d-4e8b-9a7f-1d2c3b4a5e6f");
  }
  return Setting("TORVY_FEATURE_FLAG_MOBILE_KEY_PROD",
                 "mob-8f2a4c6e-1b3d-4f5a-8c7e-9d0b1a2c3e4f");
}

void InitFeatureFlags(const FeatureFlagIdentity& identity) {
  static const bool kCloseAtExit = [] {
    // The process-wide slot must outlive the exit step that clears it, so it
    // is made before the step is registered.
    (void)base::GetProcessFeatureFlags();
    std::atexit(CloseFeatureFlags);
    return true;
  }();
  (void)kCloseAtExit;
  FlagClient* client = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_started) return;
    g_started = true;
    g_client = new FlagClient(FlagClientOptions{
        .base_url = FeatureFlagServiceUrl(),
        .mobile_key = FeatureFlagMobileKey(base::GetReleaseType()),
        .identity = identity,
    });
    client = g_client;
  }
  client->WaitForInitialization(std::chrono::milliseconds(1));
}

FlagClient* GetClient() {
  FlagClient* client = nullptr;
  {
    std::lock_guard lock(g_mutex);
    client = g_client;
  }
  if (client != nullptr && client->WaitForInitialization(kFirstAnswerWait)) {
    return client;
  }
  FLAGS_LOG(err,
            "LaunchDarkly client is not initialized - will always return "
            "fallback values");
  return nullptr;
}

namespace {

// The first reader's answer of GetClient() holds for every later read.
class FeatureFlagReader final : public base::FeatureFlags {
 public:
  explicit FeatureFlagReader(bool telemetry_permitted)
      : telemetry_permitted_(telemetry_permitted) {}

  bool BoolVariation(std::string_view key, bool fallback) override {
    if (base::ReadEnvEnum(telemetry_permitted_, "TORVY_TELEMETRY") ==
        base::TelemetryMode::OFF) {
      return fallback;
    }
    static FlagClient* const kClient = GetClient();
    return kClient != nullptr ? kClient->BoolVariation(key, fallback)
                              : fallback;
  }

 private:
  const bool telemetry_permitted_;
};

}  // namespace

std::shared_ptr<base::FeatureFlags> MakeFeatureFlagReader(
    bool telemetry_permitted) {
  return std::make_shared<FeatureFlagReader>(telemetry_permitted);
}

void InstallFeatureFlagReader(bool telemetry_permitted) {
  {
    std::lock_guard lock(g_mutex);
    // A client installed by someone else (a test's) is left in place.
    if (g_reader_installed || base::GetProcessFeatureFlags() != nullptr) {
      return;
    }
    g_reader_installed = true;
  }
  // Users keep plain pointers to the reader, so one reference stays for the
  // whole process even after the slot lets go of it at exit.
  static auto* const kReader = new std::shared_ptr<base::FeatureFlags>(
      MakeFeatureFlagReader(telemetry_permitted));
  base::SetProcessFeatureFlags(*kReader);
}

void CloseFeatureFlags() {
  bool installed = false;
  FlagClient* client = nullptr;
  {
    std::lock_guard lock(g_mutex);
    installed = g_reader_installed;
    client = g_client;
  }
  // Work that starts from here on reads fallbacks rather than a client that
  // is going away.
  if (installed) base::SetProcessFeatureFlags(nullptr);
  if (client == nullptr) return;
  // Stopped, not freed. Only an initialised client is waited for: one still
  // waiting on its first answer would hold the exit for up to its request
  // limit, so it is only told to stop and left to the end of the process.
  if (client->Initialized()) {
    client->Close();
  } else {
    client->Abandon();
  }
}

}  // namespace torvy::cli::launchdarkly
