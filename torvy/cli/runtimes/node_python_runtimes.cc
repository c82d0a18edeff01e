#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/net/http_request.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/cli/runtimes/npm_locks.h"

namespace torvy::cli::runtimes {
namespace {

std::filesystem::path WriteManifest(const std::filesystem::path& install_dir,
                                    const std::filesystem::path& manifest_path,
                                    std::string_view content) {
  const std::filesystem::path target = install_dir / manifest_path.filename();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot write " + target.string());
  }
  return target;
}

// npm's answers of the last few minutes (a registry's latest versions, the
// global configuration's place), for the whole process: the runtimes that
// ask are copies made per task.
class AnswerMemo {
 public:
  std::optional<std::string> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(key);
    if (found == answers_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() - found->second.at > kFor) {
      answers_.erase(found);
      return std::nullopt;
    }
    return found->second.answer;
  }
  void Keep(const std::string& key, std::string answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(
        key, Answer{std::move(answer), std::chrono::steady_clock::now()});
  }

 private:
  // Shorter than the hourly upgrade check, which must ask again.
  static constexpr std::chrono::minutes kFor{5};
  struct Answer {
    std::string answer;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  absl::flat_hash_map<std::string, Answer> answers_;
};

AnswerMemo& RecentAnswers() {
  static AnswerMemo* const memo = new AnswerMemo;
  return *memo;
}

std::string TrimTrailingSpace(std::string text) {
  while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.back()) !=
                              std::string_view::npos) {
    text.pop_back();
  }
  return text;
}

// The memo key of one question: its words and its environment, whose
// copies set the same variables in different orders.
std::string MemoKey(const std::vector<std::string>& argv,
                    const base::ProcessEnvironment& env) {
  std::vector<std::string> variables = env.entries();
  std::sort(variables.begin(), variables.end());
  std::string key;
  for (const std::string& word : argv) key.append(word).push_back('\0');
  for (const std::string& word : variables) key.append(word).push_back('\0');
  return key;
}

// The global configuration file the user's npm reads with its own prefix.
// npm names that file after the prefix, so with the install directory as
// prefix it would read `<install dir>/etc/npmrc` and pass over the machine's
// own (`npm config set -g`: a proxy, a certificate authority, a registry),
// and behind a proxy only that file trusts every install failed.
std::optional<std::string> GlobalNpmConfig(
    std::vector<std::string> argv, const base::ExecuteOptions& install) {
  argv.insert(argv.begin() + 2, {"config", "get", "globalconfig"});
  const std::string key = MemoKey(argv, *install.env);
  if (std::optional<std::string> known = RecentAnswers().Find(key)) {
    return known->empty() ? std::nullopt : known;
  }
  // The install's own options: its directory, environment and time limit.
  const base::ExecutionResult result = base::Execute(argv, install);
  std::string path;
  if (result.exit_status == base::ExitStatus::kExited &&
      result.exit_code == 0) {
    path = TrimTrailingSpace(result.std_out);
  } else {
    SPDLOG_WARN("npm did not name its global configuration: {}",
                TrimTrailingSpace(result.std_err));
  }
  std::error_code ignored;  // an unreadable path is no file to read
  if (!path.empty() && !std::filesystem::is_regular_file(path, ignored)) {
    path.clear();
  }
  RecentAnswers().Keep(key, path);
  if (path.empty()) return std::nullopt;
  return path;
}

// Removes the copied pip.conf however the install ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;  // a missing file is fine
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

// Writes the installer configuration read from the repository into
// `install_dir` under `name` and returns that path; an empty path when the
// repository has none. Throws UserException for one that cannot serve, and
// the file error when the target exists already.
std::filesystem::path LendInstallerConfig(
    const InstallerConfig& config, const std::filesystem::path& install_dir,
    std::string_view name) {
  if (!config.present) return {};
  if (!config.error.empty()) {
    base::ThrowUserException("The repository's {}", config.error);
  }
  const std::filesystem::path target = install_dir / name;
  base::File file =
      base::File::OpenPrivate(target, O_WRONLY | O_CREAT | O_EXCL, "wb");
  file.Write(config.content);
  return target;
}

}  // namespace

std::string PackageIndexUrl() {
  const char* url = std::getenv("TORVY_PYPI_URL");
  return url != nullptr && *url != '\0' ? url : "https://pypi.org";
}

namespace {

// "name", or "name{separator}version" when a version is given.
std::vector<std::string> PackageWords(
    const std::vector<base::NameAtVersion>& packages,
    std::string_view separator) {
  std::vector<std::string> words;
  for (const base::NameAtVersion& package : packages) {
    words.push_back(
        package.version.empty()
            ? package.name
            : fmt::format("{}{}{}", package.name, separator, package.version));
  }
  return words;
}

}  // namespace

namespace {

// npm's error codes for a failure that another attempt meets again: the
// registry lacks the version, or its tarball fails its hash or unpacking.
constexpr std::array<std::string_view, 6> kLastingNpmCodes = {
    "E404",       "ETARGET",         "ENOVERSIONS",
    "EINTEGRITY", "TAR_BAD_ARCHIVE", "Z_DATA_ERROR"};

// The reason a failure row shows fits beside the linter's name.
constexpr size_t kNpmReasonBytes = 200;

// The text after npm's error prefix, or nothing for any other line.
std::optional<std::string_view> NpmErrorText(std::string_view line) {
  for (const std::string_view prefix : {"npm error", "npm ERR!"}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      if (!line.empty() && line.front() != ' ') return std::nullopt;
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
  }
  return std::nullopt;
}

std::string_view FirstWord(std::string_view text) {
  return text.substr(0, text.find(' '));
}

// Lines that describe the error rather than say it: its code and system
// call, and where npm put its log.
bool IsNpmErrorField(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "code", "errno", "syscall", "path", "dest", "signal", "command"};
  return text.empty() || text.starts_with("A complete log of this run") ||
         text.starts_with("Log files were not written") ||
         std::find(kFields.begin(), kFields.end(), FirstWord(text)) !=
             kFields.end();
}

bool IsBase64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
         c == '/' || c == '=';
}

// Hashes ("sha512-" and 88 characters more) cut to their first 8 characters.
std::string ShortenHashes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = std::min(text.find(' ', i), text.size());
    const std::string_view word = text.substr(i, end - i);
    const size_t dash = word.find('-');
    size_t stop = dash == std::string_view::npos ? 0 : dash + 1;
    while (stop < word.size() && IsBase64(word[stop])) ++stop;
    if (word.starts_with("sha") && dash != std::string_view::npos &&
        stop > dash + 9) {
      out.append(word.substr(0, dash + 9)).append("…");
      out.append(word.substr(stop));
    } else {
      out.append(word);
    }
    if (end < text.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

}  // namespace

NpmFailure ReadNpmFailure(std::string_view std_err) {
  std::vector<std::string_view> texts;
  for (std::string_view rest = std_err; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (std::optional<std::string_view> text = NpmErrorText(line)) {
      texts.push_back(*text);
    }
  }
  NpmFailure failure;
  std::string_view message;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (failure.code.empty() && texts[i].starts_with("code ")) {
      failure.code = std::string(FirstWord(texts[i].substr(5)));
    }
    if (!message.empty() || IsNpmErrorField(texts[i])) continue;
    message = texts[i];
    // A summary npm gives in several lines starts each with one word
    // ("404", "notarget"): the word is no part of what it says.
    const std::string_view word = FirstWord(message);
    if (word.size() < message.size() && i + 1 < texts.size() &&
        FirstWord(texts[i + 1]) == word) {
      message.remove_prefix(word.size());
      while (!message.empty() && message.front() == ' ')
        message.remove_prefix(1);
    }
  }
  std::string reason = ShortenHashes(message);
  if (!failure.code.empty() && !reason.starts_with(failure.code)) {
    reason = reason.empty() ? failure.code
                            : fmt::format("{}: {}", failure.code, reason);
  }
  reason = base::HarmlessText(reason, /*keep_newlines=*/false);
  if (reason.size() > kNpmReasonBytes) {
    size_t cut = kNpmReasonBytes;
    while (cut > 0 &&
           (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    reason = reason.substr(0, cut) + "…";
  }
  failure.reason = std::move(reason);
  failure.lasting = std::find(kLastingNpmCodes.begin(), kLastingNpmCodes.end(),
                              failure.code) != kLastingNpmCodes.end();
  return failure;
}

void NodeRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  if (packages.size() == 1) {
    if (const std::optional<std::string_view> lock =
            PinnedNpmLock(packages.front().name, packages.front().version)) {
      // What the lock lists, each tarball checked against its hash.
      WriteManifest(install_dir, "package.json", NpmManifestFor(*lock));
      WriteManifest(install_dir, "package-lock.json", *lock);
      std::vector<std::string> options = {"--no-audit", "--no-fund"};
      if (!LockHasInstallScript(*lock)) options.push_back("--ignore-scripts");
      RunNpm("ci", install_dir, env, timeout_ms, options);
      return;
    }
  }
  std::vector<std::string> args = PackageWords(packages, "@");
  // The built-in packages run no script at any version; another version of
  // one from the repository's registry must not run one either.
  const bool built_in = !packages.empty() &&
                        std::all_of(packages.begin(), packages.end(),
                                    [](const base::NameAtVersion& package) {
                                      return IsPinnedNpmPackage(package.name);
                                    });
  if (built_in) args.insert(args.begin(), "--ignore-scripts");
  RunNpm("install", install_dir, env, timeout_ms, args);
}

void NodeRuntime::InstallFromManifest(
    const std::filesystem::path& install_dir,
    const std::filesystem::path& manifest_path, std::string_view content,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  WriteManifest(install_dir, manifest_path, content);
  RunNpm("install", install_dir, env, timeout_ms, {});
}

void NodeRuntime::RunNpm(std::string_view command,
                         const std::filesystem::path& install_dir,
                         const base::ProcessEnvironment& env,
                         int64_t timeout_ms,
                         const std::vector<std::string>& install_args) const {
  const std::filesystem::path node = base::SearchPath("node", env);
  const std::filesystem::path npm = base::SearchPath("npm", env);
  base::ExecuteOptions options;
  options.run_from = install_dir.string();
  options.env = WithSystemPath(env);
  options.timeout = timeout_ms * 1000;
  options.capture_stdout = true;
  options.capture_stderr = true;
  std::vector<std::string> argv = {node.string(), npm.string()};
  // Asked before the repository's .npmrc joins in: which file is the
  // machine's is the user's npm's to say, not the repository's.
  const std::optional<std::string> global = GlobalNpmConfig(argv, options);
  argv.insert(argv.end(),
              {std::string(command), "--prefix", install_dir.string()});
  // npm reads the copy of the repository's .npmrc that the install
  // directory is keyed on, never the file as it may be by now.
  const std::filesystem::path userconfig = LendInstallerConfig(
      InstallerConfiguration(), install_dir, "repository.npmrc");
  const RemoveOnExit remove_copy(userconfig);
  if (!userconfig.empty()) {
    argv.push_back("--userconfig");
    argv.push_back(userconfig.string());
  }
  if (global) {
    argv.push_back("--globalconfig");
    argv.push_back(*global);
  }
  argv.insert(argv.end(), install_args.begin(), install_args.end());
  try {
    ExecuteOrThrow(argv, options);
  } catch (const base::ExecutionException& e) {
    NpmFailure failure = ReadNpmFailure(e.result().std_err);
    if (failure.reason.empty()) throw;
    throw InstallException(e, std::move(failure.reason), failure.lasting);
  }
}

std::optional<std::string> NodeRuntime::QueryLatestVersion(
    const base::NameAtVersion& package) const {
  try {
    const base::ProcessEnvironment env = ResolveRuntimeEnvironment(*this);
    const std::filesystem::path node = base::SearchPath("node", env);
    const std::filesystem::path npm = base::SearchPath("npm", env);
    base::ExecuteOptions options;
    options.env = WithUserTrustSettings(env);
    options.capture_stdout = true;
    const std::vector<std::string> argv = {node.string(), npm.string(), "show",
                                           package.name, "version"};
    // The same question in one process a little later (the daemon's
    // upgrade check after `init` chose and installed a version) gets the
    // answer the registry gave, without another npm start and round trip.
    const std::string key = MemoKey(argv, *options.env);
    if (std::optional<std::string> known = RecentAnswers().Find(key)) {
      return known;
    }
    const base::ExecutionResult result = base::Execute(argv, options);
    if (result.exit_status != base::ExitStatus::kExited ||
        result.exit_code != 0) {
      SPDLOG_WARN("Failed to fetch latest version for package {}",
                  package.name);
      return std::nullopt;
    }
    std::string version = TrimTrailingSpace(result.std_out);
    RecentAnswers().Keep(key, version);
    return version;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Failed to fetch latest version for package {}. failed {}",
                 package.name, e.what());
    return std::nullopt;
  }
}

void PythonRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  const std::vector<std::string> args = PackageWords(packages, "==");
  PipInstall(install_dir, env, timeout_ms, args);
}

void PythonRuntime::InstallFromManifest(
    const std::filesystem::path& install_dir,
    const std::filesystem::path& manifest_path, std::string_view content,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  const std::filesystem::path written =
      WriteManifest(install_dir, manifest_path, content);
  PipInstall(install_dir, env, timeout_ms, {"-r", written.string()});
}

void PythonRuntime::PipInstall(
    const std::filesystem::path& install_dir,
    const base::ProcessEnvironment& env, int64_t timeout_ms,
    const std::vector<std::string>& install_args) const {
  const std::filesystem::path python3 = base::SearchPath("python3", env);
  // Every step gets the caller's limit, so a hanging program cannot stall
  // an install task for ever.
  auto run = [&](std::vector<std::string> argv, int64_t timeout_us) {
    base::ExecuteOptions options;
    options.run_from = install_dir.string();
    options.env = env;
    options.timeout = timeout_us;
    options.capture_stdout = true;
    options.capture_stderr = true;
    ExecuteOrThrow(argv, options);
  };
  const int64_t limit_us = timeout_ms * 1000;
  run({python3.string(), "-m", "venv", install_dir.string()}, limit_us);

  // The copy of the repository's pip.conf that the install directory is
  // keyed on; pip reads it from inside the virtual environment.
  const std::filesystem::path copied =
      LendInstallerConfig(InstallerConfiguration(), install_dir, "pip.conf");
  const RemoveOnExit remove_copy(copied);

  // The venv's own python, found through the PATH of `env`.
  run({"python", "-m", "pip", "install", "-U", "pip", "setuptools", "wheel"},
      limit_us);
  std::vector<std::string> argv = {"python", "-m", "pip", "install"};
  argv.insert(argv.end(), install_args.begin(), install_args.end());
  // Test builds install on loaded machines: a fixed hour.
  run(argv, base::GetReleaseType() == base::ReleaseType::kTest
                ? int64_t{3'600'000'000}
                : limit_us);
  RewriteLongShebangs(install_dir / "bin");
}

std::optional<std::string> PythonRuntime::QueryLatestVersion(
    const base::NameAtVersion& package) const {
  SPDLOG_DEBUG("python checking upgrade for {}", package.name);
  const std::string name = package.name.substr(0, package.name.find('['));
  try {
    net::HttpRequest request;
    const net::HttpResponseMessage& response = request.SendGetRequest(
        fmt::format("{}/pypi/{}/json", PackageIndexUrl(), name));
    if (response.status != 200) {
      throw PypiException(fmt::format("Pypi lookup failed for '{}' code:{}",
                                      name, response.status));
    }
    const nlohmann::json body = nlohmann::json::parse(response.body);
    return body.at("info").at("version").get<std::string>();
  } catch (const PypiException& e) {
    SPDLOG_WARN("{}", e.what());
    return std::nullopt;
  } catch (const nlohmann::json::out_of_range& e) {
    SPDLOG_WARN("Error parsing the pypi returned contents. {}", e.what());
    return std::nullopt;
  }
}

void RewriteLongShebangs(const std::filesystem::path& directory) {
  constexpr size_t kLimit = 128;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::fstream file(entry.path(),
                      std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot open " + entry.path().string());
    }
    std::string text(kLimit, '\0');
    file.read(text.data(), kLimit);
    if (static_cast<size_t>(file.gcount()) != kLimit ||
        !text.starts_with("#!") || text.find('\n') != std::string::npos) {
      continue;
    }
    text.append(std::istreambuf_iterator<char>(file), {});
    const size_t newline = text.find('\n', kLimit - 1);
    const std::string interpreter = text.substr(
        2, newline == std::string::npos ? std::string::npos : newline - 2);
    std::string rewritten = fmt::format(
        "#!/bin/sh\n'''exec' {} \"$0\" \"$@\"\n' '''\n", interpreter);
    if (newline != std::string::npos) rewritten += text.substr(newline + 1);
    file.close();
    std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
    out << rewritten;
    out.close();
    if (!out) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot write " + entry.path().string());
    }
  }
}

}  // namespace torvy::cli::runtimes
