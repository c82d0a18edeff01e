/*
 * Decides which copy of a language toolchain a runtime uses, makes sure it is there and runs
 * installs with it. The constructor settles the choice: OnEnabled() tries the system's copy
 * through the version commands or picks a hermetic version, and hash_ follows from the result.
 * Later calls build on that: Prepare() downloads for the hermetic case alone, and the key replacer
 * and environment functions keep hermetic paths from a system runtime.
 * InstallPackagesWithEnvironment() resolves the environment and calls InstallPackages(), which for
 * Ruby and PHP ends in ExecuteOrThrow().
 */
#include "torvy/cli/runtimes/runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include "torvy/base/download/field_hasher.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/sw.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/report/report_file.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::cli::runtimes {
namespace {

// Protobuf reserves these two numbers as sentinels in its generated open enums. Callers refuse
// them with an error but map other unknown numbers to a fallback.
bool IsSentinel(int32_t value) {
  return value == INT32_MIN || value == INT32_MAX;
}

// Resolves `records` on top of `seed` into a process environment.
base::ProcessEnvironment Resolve(const base::TemplateResolver& resolver,
                                 std::span<const base::EnvsEntry> records,
                                 const base::ProcessEnvironment& seed = {}) {
  // Works on a copy, so the caller's seed stays unchanged while the records are resolved on top of
  // it.
  base::ProcessEnvironment env = seed;
  base::ResolveEnvironment(resolver, records, env, /*keep_references=*/false);
  return env;
}

// The runtime environment as `runtime` contributes it: pass-throughs for a
// system runtime, which must not see hermetic paths.
std::vector<base::EnvsEntry> OwnEnvironment(const Runtime& runtime) {
  const auto& records = runtime.GetConfig().runtime_environment;
  if (runtime.use_system_version()) return base::ResolveEnvs(records);
  return records;
}

// A version command normally answers at once; one that never ends must not
// hold up the choice of version (and with it every task) for ever.
int64_t VersionCommandTimeoutMs() {
  constexpr int64_t kDefault = 60000;
  const char* text = std::getenv("TORVY_VERSION_COMMAND_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing text refuses the whole value: "60s" gives the default, not 60. Text without digits
  // fails the same test, because strtoll then leaves end at the start.
  if (*end != '\0' || value <= 0) {
    SPDLOG_WARN("Ignoring TORVY_VERSION_COMMAND_TIMEOUT_MS={}", text);
    return kDefault;
  }
  return value;
}

// ToString() writes into a map that its caller opens and closes, as the report in ExecuteOrThrow()
// does too.
std::string ResultYaml(const base::ExecutionResult& result) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  result.ToString(out);
  out << YAML::EndMap;
  return out.c_str();
}

// The user's certificate settings: behind a TLS-intercepting proxy an
// install without them fails after a long wait.
constexpr const char* kTrustVariables[] = {
    "SSL_CERT_FILE",     "SSL_CERT_DIR",      "NODE_EXTRA_CA_CERTS",
    "npm_config_cafile", "NPM_CONFIG_CAFILE", "REQUESTS_CA_BUNDLE",
    "PIP_CERT",          "CURL_CA_BUNDLE",
};

// How many of a failed command's last lines of output its error carries.
constexpr size_t kFailureOutputLines = 20;

// The last lines of `text`, trimmed.
std::string LastLines(std::string_view text, size_t count) {
  // Trimming comes first, so that a final newline does not count as a line.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  size_t start = text.size();
  // Scans backwards for the newline in front of the first wanted line. For "a\nb\nc" and a count
  // of 2 it passes the newline before c, stops at the one before b and steps over it, giving
  // "b\nc". Text with fewer lines runs down to 0 and is returned whole.
  for (size_t lines = 0; start > 0 && lines < count;) {
    --start;
    if (text[start] == '\n' && ++lines == count) {
      ++start;
      break;
    }
  }
  return std::string(text.substr(start));
}

}  // namespace

base::ProcessEnvironment WithUserTrustSettings(base::ProcessEnvironment env) {
  for (const char* variable : kTrustVariables) {
    // A value that env already has wins over the user's.
    if (env.Get(variable)) continue;
    const char* value = std::getenv(variable);
    // A variable set to the empty string is treated as unset.
    if (value != nullptr && *value != '\0') env.Set(variable, value);
  }
  return env;
}

// The type's number is the index into kNames, so the order has to follow the enum: index 5 is
// "kRuby" and gives "ruby". A number outside the table gives an empty string, not an error.
std::string RuntimeName(RuntimeType type) {
  static constexpr std::string_view kNames[] = {
      "kUnspecified", "kNode", "kPython",  "kGo", "kRust",
      "kRuby",        "kJava", "kGitBash", "kPhp"};
  const auto index = static_cast<int32_t>(type);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kNames))) return "";
  return base::ToSnakeCase(kNames[index]);
}

// Indexed by number like RuntimeName(); the order here has to follow SystemVersion.
std::string SystemVersionName(SystemVersion value) {
  static constexpr std::string_view kNames[] = {"kUnspecified", "kIgnored",
                                                "kAllowed", "kRequired"};
  const auto index = static_cast<int32_t>(value);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kNames))) return "";
  return base::ToSnakeCase(kNames[index]);
}

// Proto numbers run one ahead of RuntimeType: 2 becomes 1 and 9 becomes 8, the first and last
// types after kUnspecified. Other numbers, apart from the sentinels, become kUnspecified.
RuntimeType RuntimeTypeFromProto(int32_t value) {
  if (IsSentinel(value)) {
    base::ThrowUserException("'{}' is not a valid runtime type", value);
  }
  if (value >= 2 && value <= 9) return static_cast<RuntimeType>(value - 1);
  return RuntimeType::kUnspecified;
}

RuntimeConfig MakeRuntimeConfig(
    const proto::v1::RuntimeDefinition& definition) {
  RuntimeConfig config;
  config.type = RuntimeTypeFromProto(definition.type());
  config.enabled = definition.enabled();
  config.download = definition.download();
  config.version = definition.version();
  for (const auto& envs : definition.runtime_environment()) {
    config.runtime_environment.push_back(base::EnvsEntryFromProto(envs));
  }
  for (const auto& envs : definition.linter_environment()) {
    config.linter_environment.push_back(base::EnvsEntryFromProto(envs));
  }
  const int32_t system_version = definition.system_version();
  if (IsSentinel(system_version)) {
    base::ThrowUserException("'{}' is not a valid system version type",
                             system_version);
  }
  // Here the proto and the enum share their numbers, so no shift is needed. An unknown number
  // leaves the field at its default.
  if (system_version >= 0 && system_version <= 3) {
    config.system_version = static_cast<SystemVersion>(system_version);
  }
  config.known_good_version = definition.known_good_version();
  for (const auto& command : definition.version_commands()) {
    config.version_commands.push_back({command.run(), command.parse_regex()});
  }
  for (int platform : definition.supported_platforms()) {
    if (IsSentinel(platform)) {
      base::ThrowUserException("'{}' is not a valid operating system", "");
    }
    // An unknown platform is kept as kUnspecified, not dropped. CheckPlatformSupported() reads an
    // empty set as no restriction, so dropping a sole unknown entry would open the runtime to
    // every platform.
    config.supported_platforms.insert(
        platform >= 1 && platform <= 3
            ? static_cast<base::OperatingSystem>(platform)
            : base::OperatingSystem::kUnspecified);
  }
  return config;
}

// A missing file gives nullopt and an empty file gives an empty string. A file that exists but
// cannot be opened is left to File::Open(). Just the '\n' is removed, so a '\r' before it stays in
// the result.
std::optional<std::string> TryReadFirstLine(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found ||
      status.type() == std::filesystem::file_type::none) {
    return std::nullopt;
  }
  base::File file = base::File::Open(path, O_RDONLY | O_CLOEXEC, "rb");
  std::string line;
  file.ReadLine(line);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

Runtime::Runtime(const base::Download* download, RuntimeConfig config,
                 std::shared_ptr<const config::Paths> paths,
                 std::shared_ptr<const Runtime> git_bash_runtime,
                 base::TokenValues inherited_environment,
                 std::shared_ptr<const cli::GetReleaseRunner> release_runner)
    : paths_(std::move(paths)),
      release_runner_(release_runner
                          ? std::move(release_runner)
                          : std::make_shared<const cli::GetReleaseRunner>()),
      git_bash_runtime_(std::move(git_bash_runtime)),
      config_(std::move(config)),
      inherited_environment_(std::move(inherited_environment)) {
  // A runtime without a download can only use the system's copy: it is
  // refused when enabled where that copy does not fit (OnEnabled).
  if (config_.system_version != SystemVersion::kRequired &&
      !config_.download.empty()) {
    if (download == nullptr) {
      base::ThrowUserException("Runtime '{}' requires download", name());
    }
    // Copied, so the caller's definition need not outlive this object; OnEnabled() builds the
    // download from the copy.
    download_config_ = *download;
  }
  // Must come before OnEnabled(), which switches on system_version and parses the version as a
  // range; "SYSTEM" is not one. The range >=0.0.0 then accepts whatever release the version
  // commands report.
  if (config_.version == "SYSTEM") {
    config_.system_version = SystemVersion::kRequired;
    config_.version = ">=0.0.0";
  }
  // For a disabled runtime no version is chosen and download_ stays unset, so neither branch below
  // computes a hash.
  if (config_.enabled) OnEnabled();

  // Depends on the choice OnEnabled() has just made, so it cannot move up. A system runtime is
  // identified by its inherited variables, a hermetic one by the digest of its download.
  if (use_system_version_) {
    if (!inherited_environment_.empty()) {
      // Sorted, so that the identity is the same in every process.
      std::set<std::pair<std::string, std::string>> sorted(
          inherited_environment_.begin(), inherited_environment_.end());
      base::FieldHasher hasher;
      for (const auto& [variable, value] : sorted) {
        hasher.String(variable);
        hasher.String(value);
      }
      hash_ = hasher.Finish16();
    }
  } else if (download_) {
    hash_ = download_->digest();
  }
}

Runtime::~Runtime() = default;

namespace {

// Settings files are small; a committed link to a device is refused.
constexpr std::uintmax_t kInstallerConfigLimit = 1 << 20;

// Reports trouble in the result instead of throwing: a missing file has present false, and a file
// that cannot be used has present true and a text in error. Content is empty in both cases.
InstallerConfig ReadInstallerConfig(const std::filesystem::path& path) {
  InstallerConfig config;
  config.name = path.filename().string();
  std::error_code error;
  // symlink_status() does not follow links, so a dangling link counts as present and is reported
  // by the next check, instead of passing for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return config;
  }
  config.present = true;
  // This check does follow links: a link to a regular file is accepted, one to a device or
  // directory is not.
  if (!std::filesystem::is_regular_file(path, error)) {
    config.error = fmt::format("{} is not a regular file", path.string());
    return config;
  }
  try {
    // The limit is 1,048,576 bytes, and a file of exactly that size passes.
    if (std::filesystem::file_size(path) > kInstallerConfigLimit) {
      config.error = fmt::format("{} is larger than 1 MB", path.string());
      return config;
    }
    base::File file = base::File::Open(path, O_RDONLY | O_CLOEXEC, "rb");
    config.content = file.ReadRemaining();
    // Checked again because the file can grow between file_size() and the read. The content is
    // dropped, so error and content are not both filled.
    if (config.content.size() > kInstallerConfigLimit) {
      config.content.clear();
      config.error = fmt::format("{} is larger than 1 MB", path.string());
    }
  } catch (const std::exception& e) {
    config.content.clear();
    config.error =
        fmt::format("{} cannot be read: {}", path.string(), e.what());
  }
  return config;
}

}  // namespace

// The file is read once per object, on first use. Later changes to it are not seen, so the digest
// and the content handed out here describe the same state.
const InstallerConfig& Runtime::InstallerConfiguration() const {
  std::call_once(installer_config_once_, [this] {
    const std::string_view name = InstallerConfigurationName();
    if (name.empty()) return;
    // Without paths there is no repository to look in, so the result carries just the name, like
    // that of a missing file.
    if (paths_ == nullptr) {
      installer_config_.name = std::string(name);
      return;
    }
    installer_config_ = ReadInstallerConfig(paths_->repo_root / name);
  });
  return installer_config_;
}

// Hashes presence and error next to the content, so a missing, an empty and an unreadable file
// lead to different digests.
Digest Runtime::InstallerDigest() const {
  const InstallerConfig& installer = InstallerConfiguration();
  base::FieldHasher hasher;
  hasher.String(installer.name);
  hasher.U8(installer.present ? 1 : 0);
  hasher.String(installer.content);
  hasher.String(installer.error);
  // A repository's runtime definition may set the installer's variables
  // (npm_config_registry, PIP_INDEX_URL) as well.
  HashEnvironment(hasher, config_.runtime_environment);
  return hasher.Finish16();
}

// Order counts: the same entries in another order give another digest. The counts go in before the
// items, so an item cannot move from one entry's list to the next unnoticed.
void HashEnvironment(base::FieldHasher& hasher,
                     const std::vector<base::EnvsEntry>& entries) {
  hasher.U64(entries.size());
  for (const base::EnvsEntry& entry : entries) {
    hasher.String(entry.name);
    // These numbers, like the order of the fields, are part of the digest; changing either changes
    // every digest built with this function.
    hasher.U32(entry.optional ? 0 : 1);
    hasher.String(entry.value);
    hasher.U64(entry.list.size());
    for (const std::string& item : entry.list) hasher.String(item);
  }
}

// runtime_dir_ is set by OnEnabled() for a hermetic runtime. RubyRuntime has its own version,
// because its directory is that of the build and not of the download.
const base::AbsolutePath& Runtime::GetRuntimeDir() const {
  return runtime_dir_;
}

std::string Runtime::GetPrepareDescription() const {
  return fmt::format("Downloading hermetic {} v{}", name(), GetVersion());
}

void Runtime::Prepare(int64_t timeout_ms) const {
  if (!IsEnabled()) {
    SPDLOG_ERROR(
        "Prepare called on runtime that is not enabled. Will do nothing");
    return;
  }
  // Stands before the next return so that a system runtime is checked as well.
  CheckPlatformSupported();
  if (use_system_version_) return;
  PRECONDITION(download_);
  // Without the marker written (a failed or killed download) the next
  // preparation finds the directory incomplete, empties it and starts over.
  base::DirectoryMarker marker(download_->destination());
  // Not holding the lock means the directory is already complete, from an earlier run or from
  // another process that finished first.
  if (!marker.HoldsLock()) {
    SPDLOG_TRACE("Using previously downloaded {} at {}", name(),
                 download_->destination().string());
    return;
  }
  download_->Download(std::chrono::milliseconds(timeout_ms));
  SPDLOG_DEBUG("Finished installing {}", name());
  marker.WriteMarker();
}

base::Replacer Runtime::GetKeyReplacer() const {
  if (use_system_version_) {
    // For a system runtime the key "runtime" is known but has no value, which is a different
    // answer from that for an unknown key.
    return [](std::string_view key) -> base::ReplacerAnswer {
      if (key == "runtime") return base::ReplacerResult::kUnavailable;
      return base::ReplacerResult::kNotFound;
    };
  }
  base::TokenValues keys;
  // The path is read now and kept in the replacer. A Ruby runtime reports "/" until Prepare() has
  // named its directory, so a replacer made before that keeps "/".
  keys["runtime"] = GetRuntimeDir().string();
  if (git_bash_runtime_) {
    keys["git_bash"] = git_bash_runtime_->GetRuntimeDir().string();
  }
  return base::CreateTemplateReplacer(std::move(keys));
}

std::optional<std::string> Runtime::QueryLatestVersion(
    const base::NameAtVersion& /*package*/) const {
  if (!SupportsQueryLatestVersion()) return std::nullopt;
  // A runtime that answers the query must override it.
  PRECONDITION(!SupportsQueryLatestVersion());
  return std::nullopt;
}

// Does nothing by default; a runtime that can install from a manifest replaces it.
void Runtime::InstallFromManifest(const std::filesystem::path& /*install_dir*/,
                                  const std::filesystem::path& /*manifest*/,
                                  std::string_view /*content*/,
                                  const base::ProcessEnvironment& /*env*/,
                                  int64_t /*timeout_ms*/) {}

std::shared_ptr<base::TaskContextBase> Runtime::PrepareTask(
    base::TaskManager& manager, int64_t timeout_ms) const {
  base::TaskOptions options{
      .key = {name(), "torvy::environment", std::nullopt},
      .type = 2,  // JOB_TYPE_PREPARE
      .always_run = false,
      .report_failure = true,
      .name = GetPrepareDescription(),
  };
  // The task keeps a plain pointer to this runtime, which therefore has to stay alive until the
  // task has run.
  auto task = manager.AddTask(std::move(options),
                              [this, timeout_ms] { Prepare(timeout_ms); });
  if (git_bash_runtime_) {
    // Goes through the same method for git_bash and links its task with this one; the caller gets
    // this runtime's own task.
    git_bash_runtime_->PrepareTask(manager, timeout_ms)->AddDependency(task);
  }
  return task;
}

base::Replacer Runtime::GetInheritedEnvironmentReplacer() const {
  return base::GetInheritedEnvironmentReplacer(inherited_environment_, environ);
}

// Gives the environment of the runtime itself, without the linter's entries;
// InstallPackagesWithEnvironment() resolves those on top of it.
base::ProcessEnvironment ResolveRuntimeEnvironment(const Runtime& runtime) {
  // The replacer added last is asked first: inherited variables, then keys.
  base::TemplateResolver resolver;
  resolver.Add(runtime.GetKeyReplacer());
  resolver.Add(runtime.GetInheritedEnvironmentReplacer());
  base::MergedEnvironment merged;
  base::BuildProcessEnvironment(merged, "HOME");
  base::MergeEnvironment(merged, OwnEnvironment(runtime));
  // A system runtime is left out here because git_bash's entries may point to hermetic paths.
  if (const Runtime* git_bash = runtime.git_bash_runtime();
      git_bash != nullptr && !runtime.use_system_version()) {
    // Merged last, so its list items (PATH) come first.
    base::MergeEnvironment(merged, OwnEnvironment(*git_bash));
  }
  std::vector<base::EnvsEntry> records;
  records.reserve(merged.size());
  for (const auto& [variable, record] : merged) records.push_back(record);
  return Resolve(resolver, records);
}

void Runtime::InstallPackagesWithEnvironment(
    const base::ProcessEnvironment& caller_env,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::Replacer& replacer, int64_t timeout_ms) {
  // Asked in reverse order of adding: inherited, keys, then the caller's.
  base::TemplateResolver resolver;
  resolver.Add(replacer);
  resolver.Add(GetKeyReplacer());
  resolver.Add(GetInheritedEnvironmentReplacer());
  // The trust settings are added last and fill gaps only, so a certificate path set by the
  // runtime's or the linter's environment is kept.
  const base::ProcessEnvironment env = WithUserTrustSettings(Resolve(
      resolver, config_.linter_environment, ResolveRuntimeEnvironment(*this)));
  InstallPackages(caller_env, install_dir, packages, env, timeout_ms);
}

// Sets niceness and kill_on_parent_death in the caller's options, whatever they held before.
// Returns only if the command ran and exited with 0.
void Runtime::ExecuteOrThrow(const std::vector<std::string>& argv,
                             base::ExecuteOptions& options) const {
  // A positive niceness lowers the priority, so installs give way to other work on the machine.
  options.niceness = 10;
  // An install writes into the shared cache: it must not outlive the
  // program that waits for it, so that a later install of the same
  // directory is the only writer there.
  options.kill_on_parent_death = true;
  base::ExecutionResult result;
  // Whatever Execute() throws is turned into an ExecutionException with an empty result, so
  // callers have one type to handle whether the command could not run or ran and failed.
  try {
    result = base::Execute(argv, options);
  } catch (...) {
    throw base::ExecutionException(
        fmt::format("Runtime {} execute failed", name()),
        base::ExecutionResult{});
  }
  // Asked first so that no temporary directory or report is made unless debug messages are logged.
  if (spdlog::default_logger()->should_log(spdlog::level::debug)) {
    // The whole result goes to a report file; the log only points at it.
    try {
      ReportFile report =
          WriteReportToDirectory(base::MakeTempDir(), "Runtime Command");
      report.emitter << YAML::BeginMap;
      result.ToString(report.emitter);
      report.emitter << YAML::EndMap;
      spdlog::debug("{} runtime executed {}", name(), report.path.string());
    } catch (const std::exception& e) {
      // A report that cannot be written is just logged; it must not turn a successful command into
      // a failed one.
      spdlog::debug("{} runtime executed; no report: {}", name(), e.what());
    }
  }
  // The exit code counts only for a process that exited by itself; one that timed out is a failure
  // whatever its code says.
  if (result.exit_status == base::ExitStatus::kExited &&
      result.exit_code == 0) {
    return;
  }
  SPDLOG_INFO("ExecuteOrThrow Failed\nResult:\n{}", ResultYaml(result));
  // The tool's own words say what went wrong (a registry it cannot reach, a
  // version that does not exist); they end the message.
  std::string output = LastLines(result.std_err, kFailureOutputLines);
  // Standard output is used only when standard error is blank, as some tools print their errors
  // there.
  if (output.empty()) output = LastLines(result.std_out, kFailureOutputLines);
  std::string message =
      fmt::format("Expected exit code 0 but got {}", result.exit_code);
  if (!output.empty()) message += fmt::format(":\n{}", output);
  throw base::ExecutionException(message, result);
}

// An empty set means no restriction. Otherwise Linux has to be listed, and an unknown platform
// stored as kUnspecified does not count as Linux.
void Runtime::CheckPlatformSupported() const {
  if (config_.supported_platforms.empty() ||
      config_.supported_platforms.contains(base::OperatingSystem::kLinux)) {
    return;
  }
  throw base::UnsupportedPlatformException(name());
}

// Runs inside the constructor, so virtual calls made from here reach this class's methods, not
// those of a derived runtime. On return either use_system_version_ is true with system_version_
// set, or hermetic_version_, download_ and runtime_dir_ are all set.
void Runtime::OnEnabled() {
  switch (config_.system_version) {
    case SystemVersion::kUnspecified:
      base::ThrowUserException("'{}' system_version behavior must be specified",
                               name());
    case SystemVersion::kIgnored:
      use_system_version_ = false;
      // Nothing to download: only the system's copy can serve.
      if (config_.download.empty() && TryUseSystemVersion()) {
        SPDLOG_INFO("Using system '{}' v{}", name(), *system_version_);
        use_system_version_ = true;
      }
      break;
    // A system copy that is missing or does not fit is no error here; the hermetic download below
    // takes over.
    case SystemVersion::kAllowed:
      if (TryUseSystemVersion()) {
        PRECONDITION(system_version_);
        SPDLOG_INFO("Using system '{}' v{}", name(), *system_version_);
        use_system_version_ = true;
      }
      break;
    case SystemVersion::kRequired:
      if (config_.version.empty()) {
        base::ThrowUserException(
            "Required '{}' runtime requires a version number", name());
      }
      if (TryUseSystemVersion()) {
        POSTCONDITION(system_version_);
        // TryUseSystemVersion() can return false and still leave system_version_ set. That
        // separates the two errors below: a copy that does not fit, and none at all.
        use_system_version_ = true;
      } else if (system_version_) {
        base::ThrowUserException(
            "To use the system version of {}, you must have version {} "
            "installed; yours is {}",
            name(), config_.version, *system_version_);
      } else {
        base::ThrowUserException("{} not found on the system", name());
      }
      break;
  }
  if (use_system_version_) {
    POSTCONDITION(system_version_);
    return;
  }
  if (config_.download.empty()) {
    if (system_version_) {
      base::ThrowUserException(
          "Runtime {} has no download set, and the system's version {} does "
          "not fit {}",
          name(), *system_version_, config_.version);
    }
    base::ThrowUserException("Runtime {} has no download set", name());
  }
  // The range's operator is dropped and its version is what gets downloaded, so ">=1.2.0" would
  // fetch 1.2.0.
  hermetic_version_ = base::ParseVersionRange(config_.version).version;
  SPDLOG_TRACE("Using hermetic '{}' v{}", name(), *hermetic_version_);
  download_ = std::make_shared<base::VersionedDownload>(
      config::GetDownloadCacheDir(), download_config_, *hermetic_version_);
  runtime_dir_ =
      base::AbsolutePath(std::filesystem::absolute(download_->dir()));
  // The directory exists from here on, before anything is downloaded. Its existence therefore does
  // not show that the runtime is installed; the marker written by Prepare() does.
  std::filesystem::create_directories(runtime_dir_.path());
}

bool Runtime::TryUseSystemVersion() {
  // call_once leaves the flag unset when the detection throws, so a later
  // call tries again.
  std::call_once(system_version_once_, [this] { DetectSystemVersion(); });
  if (!system_version_) return false;
  const base::VersionRange range = base::ParseVersionRange(config_.version);
  // An exact request is compared as text, so a system version that is not a semver can still match
  // it.
  if (range.op == base::RangeOperator::kEqual) {
    return *system_version_ == range.version;
  }
  // Nightly builds are compared as release candidates: "1.70.0-nightly" becomes "1.70.0-rc". The 8
  // is the length of "-nightly". The copy serves the range check, and system_version_ keeps the
  // text as reported.
  std::string cleaned = *system_version_;
  for (size_t at = cleaned.find("-nightly"); at != std::string::npos;
       at = cleaned.find("-nightly", at)) {
    cleaned.replace(at, 8, "-rc");
  }
  const std::optional<base::Version> parsed = base::Version::TryParse(cleaned);
  if (!parsed) {
    SPDLOG_WARN(
        "{} version check succeeded but parsed version '{}' is not a "
        "semver",
        name(), cleaned);
    return false;
  }
  if (base::Satisfies(*parsed, config_.version)) return true;
  SPDLOG_WARN("System {} {} does not match requested range '{}'", name(),
              cleaned, config_.version);
  return false;
}

// Takes the version from the first command that exits with 0, and leaves system_version_ unset if
// there is none or its output does not parse.
void Runtime::DetectSystemVersion() {
  if (config_.version_commands.empty()) {
    SPDLOG_WARN("'{}' does not support version checking", name());
    return;
  }
  SPDLOG_ERROR("Checking for system version '{}' of '{}'", config_.version,
               name());
  base::TemplateResolver resolver;
  // No key replacer is added: the runtime directory has not been chosen yet, so the commands see
  // inherited and process variables only.
  resolver.Add(
      base::GetInheritedEnvironmentReplacer(inherited_environment_, environ));
  base::MergedEnvironment merged;
  const std::vector<base::EnvsEntry> pass_through =
      base::ResolveEnvs(config_.runtime_environment);
  base::MergeEnvironment(merged, pass_through);
  std::vector<base::EnvsEntry> records;
  for (const auto& [variable, record] : merged) records.push_back(record);
  base::ProcessEnvironment env;
  base::ResolveEnvironment(resolver, records, env, /*keep_references=*/false);

  const int64_t timeout_ms = VersionCommandTimeoutMs();
  for (const VersionCommand& command : config_.version_commands) {
    base::ExecuteOptions options;
    options.env = env;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.niceness = 10;
    options.timeout = timeout_ms * 1000;
    base::ExecutionResult result;
    try {
      // The text is split into words and run without a shell, so a command that needs one has to
      // name it, as in /bin/sh -c '...'.
      result = base::Execute(base::SplitShellWords(command.run), options);
    } catch (const base::ProcessException&) {
      SPDLOG_TRACE("Version check '{}' failed for '{}'", command.run, name());
      continue;
    }
    // A command that hangs costs at most its timeout, then the next one is tried.
    if (result.exit_status == base::ExitStatus::kTimeout) {
      SPDLOG_WARN("Version check '{}' did not finish within {} ms", command.run,
                  timeout_ms);
      continue;
    }
    if (result.exit_status != base::ExitStatus::kExited ||
        result.exit_code != 0) {
      SPDLOG_DEBUG("Version check '{}' failed with exit_code:{}", command.run,
                   result.exit_code);
      continue;
    }
    // A command that exits with 0 settles the matter. If its output does not parse, a warning is
    // logged and the loop still ends at the return below, without trying the remaining commands.
    try {
      system_version_ = base::ParseVersion(result.std_out, command.parse_regex);
    } catch (const base::VersionNotFoundException&) {
      SPDLOG_WARN("Could not parse version from output of '{}' with regex '{}'",
                  result.std_out, command.parse_regex);
    } catch (const base::UnknownTokensException&) {
      SPDLOG_WARN("Could not parse version from output of '{}' with regex '{}'",
                  result.std_out, command.parse_regex);
    }
    return;
  }
}

// The result is more than a label: RubyRuntime::Prepare() uses it as a directory name and as the
// builder's argument. A disabled runtime answers "DISABLED", since OnEnabled() never chose a
// version for it.
std::string Runtime::GetVersion() const {
  if (use_system_version_) {
    SPDLOG_DEBUG("GetVersion system {}", *system_version_);
    return *system_version_;
  }
  if (!IsEnabled()) {
    SPDLOG_WARN("'{}' is not enabled but GetVersion() was called", name());
    return "DISABLED";
  }
  PRECONDITION(hermetic_version_);
  return *hermetic_version_;
}

}  // namespace torvy::cli::runtimes
