#include "torvy/cli/plugins/plugin_repo.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "fmt/format.h"
#include "torvy/base/blake3.h"
#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/archive.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/build_version.h"
#include "torvy/base/version/range.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/plugins.pb.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/plugins/torvy_cli_plugins_default_plugin_data.h"

namespace torvy::cli::plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRepoConfigName = config::kTorvyYaml;

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool IsValidId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), IsNameChar);
}

// Whether `target` is where a plugin link of this program leads: an absolute
// checkout directory "<name>-<16 hex digits>" (see RefDirName and
// BundledPluginDir).
bool IsPluginCacheLink(const fs::path& target) {
  if (!target.is_absolute()) return false;
  const std::string name = target.filename().native();
  const size_t dash = name.rfind('-');
  return dash != std::string::npos && name.size() - dash - 1 == 16 &&
         std::all_of(name.begin() + dash + 1, name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

using config::proto::v1::TorvyConfig;

// Writes `text` to `file` through a temporary sibling, so a reader never
// sees half of it.
void WriteFileAtomically(const fs::path& file, std::string_view text) {
  base::ReplaceFileContents(file, text, 0644);
}

// Makes `text` the content of `file` (mode 0644 whatever the umask: the
// plugin's commands run from it), with no sync of its own.
void WriteBundledFile(const fs::path& file, std::string_view text) {
  base::File out = base::File::Open(file, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  if (::fchmod(out.Fileno(), 0644) != 0) {
    throw base::ErrnoException("fchmod", file.c_str(), errno);
  }
  out.Write(text);
  out.Close();
}

// The composite layer as reading "composite.yaml" yields it, in protobuf's
// binary form: parsing that YAML cost most of a short command's start-up.
// Its first line is the key of the YAML text and of the program version
// whose handlers checked it.
constexpr char kCompositeBinaryName[] = "composite.binpb";

std::string CompositeBinaryKey(std::string_view program_version,
                               std::string_view yaml) {
  std::string keyed(program_version);
  keyed += '\n';
  keyed += yaml;
  return base::Blake3Hex(keyed);
}

std::optional<TorvyConfig> ReadCompositeBinary(const fs::path& file,
                                               std::string_view key) {
  std::string contents;
  try {
    contents = base::ReadRegularFile(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view view(contents);
  if (!view.starts_with(key) || view.size() <= key.size() ||
      view[key.size()] != '\n') {
    return std::nullopt;
  }
  const std::string_view payload = view.substr(key.size() + 1);
  TorvyConfig layer;
  if (!layer.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::nullopt;
  }
  return layer;
}

// Only a layer whose read logged nothing about its version range may skip
// the read: a development build warns about a range it is outside of.
bool WithoutVersionWarning(const TorvyConfig& layer,
                           const std::string& program_version) {
  const std::string& range = layer.required_torvy_version();
  if (range.empty() || program_version.empty()) return true;
  return base::TryInRange(program_version, range).value_or(false);
}

// A cache that cannot be written is read from its YAML next time too.
void WriteCompositeBinary(const fs::path& file, std::string_view key,
                          const TorvyConfig& layer) {
  try {
    std::string contents(key);
    contents += '\n';
    contents += layer.SerializeAsString();
    WriteFileAtomically(file, contents);
  } catch (const std::exception& e) {
    spdlog::debug("Could not write {}: {}", file.native(), e.what());
  }
}

// The built-in files of the default plugin, by path below its root.
const base::EmbeddedFiles& BundledFiles() { return default_plugin::kFiles; }

}  // namespace

PluginSourceSpec PluginSourceSpec::FromSource(
    const config::proto::v1::PluginConfig_Source& source) {
  PluginSourceSpec spec;
  spec.id = source.id();
  spec.uri = source.uri();
  spec.ref = source.ref();
  if (source.has_import_to_global()) {
    spec.import_to_global = source.import_to_global();
  }
  spec.local = source.local();
  return spec;
}

fs::path PluginsCacheDir() {
  if (auto dir = config::GetEnv("TORVY_PLUGINS_CACHE")) return *dir;
  return config::GetCacheDir() / "plugins";
}

std::string RepositoryDirName(std::string_view uri) {
  std::string lower = absl::AsciiStrToLower(std::string(uri));
  if (absl::StartsWith(lower, "file://")) {
    return "file-" + base::Blake3Hex(lower, 32);
  }
  for (char& c : lower) {
    if (!IsNameChar(c)) c = '-';
  }
  return lower;
}

std::string RefDirName(const PluginSourceSpec& spec) {
  std::string ref_part;
  const bool plain = !spec.ref.empty() &&
                     std::all_of(spec.ref.begin(), spec.ref.end(), [](char c) {
                       return IsNameChar(c) || c == '.';
                     });
  if (plain) {
    ref_part = spec.ref;
  } else {
    for (unsigned char c : spec.ref) ref_part += fmt::format("{:02x}", c);
  }
  std::string key_input;
  key_input += static_cast<char>(spec.import_to_global ? 1 : 0);
  key_input += std::string("\x01\x00\x00\x00", 4);
  key_input += spec.id;
  return ref_part + "-" + base::Blake3Hex(key_input, 8);
}

fs::path BundledPluginDir(const PluginSourceSpec& spec) {
  base::Blake3 hasher;
  const char flags[] = {static_cast<char>(spec.import_to_global ? 1 : 0)};
  hasher.Update(std::string_view(flags, 1));
  hasher.Update(spec.id);
  for (const auto& [name, text] : BundledFiles()) {
    hasher.Update(fmt::format("\0{}\0{}\0", name, text.size()));
    hasher.Update(text);
  }
  // "." never occurs in repository directory names, so no uri can name it.
  return PluginsCacheDir() / "bundled.default" /
         fmt::format("{}-{}", base::BuildVersionText(), hasher.HexDigest(8));
}

bool PluginRepo::is_bundled() const {
  return !is_local() && spec_.uri == kDefaultPluginsRepoUrl;
}

PluginRepo::PluginRepo(std::optional<fs::path> settings_dir, fs::path repo_root,
                       PluginSourceSpec spec)
    : settings_dir_(std::move(settings_dir)),
      repo_root_(std::move(repo_root)),
      spec_(std::move(spec)) {
  std::vector<std::string> errors;
  if (settings_dir_ && !IsValidId(spec_.id)) {
    errors.emplace_back("plugin IDs may only contain A-Z, a-z, 0-9, - or _");
  }
  fs::path local_path;
  if (is_local()) {
    local_path =
        spec_.local.is_absolute()
            ? spec_.local
            : fs::absolute(repo_root_ / spec_.local).lexically_normal();
    std::error_code ec;
    const fs::file_status status = fs::status(local_path, ec);
    if (!fs::exists(status)) {
      errors.push_back(
          fmt::format("'{}' does not exist", spec_.local.string()));
    } else if (!fs::is_directory(status)) {
      errors.push_back(
          fmt::format("'{}' is not a directory", spec_.local.string()));
    }
  } else {
    if (spec_.uri.empty()) {
      errors.emplace_back(
          "plugin must set `uri` and `ref` but `uri` was not set");
    }
    if (spec_.ref.empty()) {
      errors.emplace_back(
          "plugin must set `uri` and `ref` but `ref` was not set");
    }
    // Both reach git's command line; a leading dash would be read as an
    // option there.
    if (absl::StartsWith(spec_.uri, "-")) {
      errors.emplace_back("plugin `uri` may not begin with '-'");
    }
    if (absl::StartsWith(spec_.ref, "-")) {
      errors.emplace_back("plugin `ref` may not begin with '-'");
    }
  }
  if (!errors.empty()) {
    std::vector<base::YamlError> records;
    for (auto& text : errors) {
      records.emplace_back(spec_.position,
                           fmt::format("[{}] {}", spec_.id, text));
    }
    throw base::YamlParseException(std::move(records), kRepoConfigName);
  }
  if (is_local()) {
    spdlog::trace("Loading plugin={} from local path {}", spec_.id,
                  spec_.local.string());
    root_dir_ = local_path;
  } else {
    spdlog::trace("Loading plugin={} from {}@{}", spec_.id,
                  base::RedactUrlUserInfo(spec_.uri), spec_.ref);
    root_dir_ = is_bundled()
                    ? BundledPluginDir(spec_)
                    : PluginsCacheDir() / RepositoryDirName(spec_.uri) /
                          RefDirName(spec_);
  }
}

void PluginRepo::ThrowPluginError(std::string text) const {
  throw base::YamlParseException(
      {base::YamlError(spec_.position,
                       fmt::format("[{}] {}", spec_.id, std::move(text)))},
      kRepoConfigName);
}

base::ExecutionResult PluginRepo::RunCommand(
    std::vector<std::string> words, const fs::path& run_from,
    std::chrono::seconds time_limit) const {
  base::ExecuteOptions options;
  options.run_from = (run_from.empty() ? root_dir_ : run_from).string();
  options.timeout =
      std::chrono::duration_cast<std::chrono::microseconds>(time_limit).count();
  options.capture_stdout = true;
  options.capture_stderr = true;
  const std::string line = absl::StrJoin(words, " ");
  const std::string program = words.empty() ? std::string() : words.front();
  base::ExecutionResult result;
  try {
    result = base::Execute(std::move(words), std::move(options));
  } catch (const base::ProcessException& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (const base::BinaryNotFoundException& missing) {
      ThrowPluginError(
          fmt::format("Unable to find binary '{}' in PATH", missing.binary()));
    } catch (...) {
    }
    throw;
  }
  if (result.exit_status == base::ExitStatus::kTimeout) {
    ThrowPluginError(fmt::format(
        "plugin load failed: the server of {} stalled and `{}` gave up "
        "after {} s",
        base::RedactUrlUserInfo(spec_.uri), base::RedactUrlsInText(line),
        time_limit.count()));
  }
  if (result.exit_code != 0 ||
      result.exit_status != base::ExitStatus::kExited) {
    // The uri may carry credentials, and git repeats it in its errors.
    ThrowPluginError(fmt::format(
        "plugin load failed during `{}`, stderr was:\n{}",
        base::RedactUrlsInText(line), base::RedactUrlsInText(result.std_err)));
  }
  return result;
}

void PluginRepo::CheckOut(const fs::path& into) const {
  // "--" ends the options wherever git takes positional arguments; refs and
  // uris beginning with "-" are refused by the constructor as well.
  // git's own stall limit over http; the look-up, which comes first, is
  // bounded as a whole, as git has no limit on connecting (a TLS handshake
  // that never ends).
  const net::StallLimits limits = net::GetStallLimits();
  const std::string low_speed_time =
      fmt::format("http.lowSpeedTime={}", limits.stall.count());
  const auto git = [&](std::initializer_list<std::string> args) {
    std::vector<std::string> words = {"git", "-c", "http.lowSpeedLimit=1", "-c",
                                      low_speed_time};
    words.insert(words.end(), args);
    return words;
  };
  const base::ExecutionResult remote =
      RunCommand(git({"ls-remote", "--", spec_.uri, spec_.ref}), into,
                 limits.connect + limits.stall);
  if (absl::StrContains(remote.std_out, "refs/heads/") ||
      absl::StrContains(remote.std_out, "refs/tags/")) {
    RunCommand(
        git({"clone", "-b", spec_.ref, "--depth", "1", "--", spec_.uri, "."}),
        into);
  } else {
    RunCommand(git({"clone", "--", spec_.uri, "."}), into);
    // The trailing "--" makes git read the ref as a revision, never a path.
    RunCommand({"git", "checkout", spec_.ref, "--"}, into);
  }
}

void PluginRepo::Populate() const {
  if (is_bundled()) {
    // Plain writes: nobody reads the directory before its marker, and the
    // marker is written only once the file system has them all on disk, so
    // a sync and a rename per file bought nothing but waits.
    for (const auto& [name, text] : BundledFiles()) {
      const fs::path file = root_dir_ / name;
      fs::create_directories(file.parent_path());
      WriteBundledFile(file, text);
    }
  } else if (absl::StartsWith(spec_.uri, github::WebAddress() + "/")) {
    // The code host's archive downloads replace git clones.
    const std::string url =
        fmt::format("{}/archive/{}.zip", spec_.uri, spec_.ref);
    try {
      const std::unique_ptr<net::Downloader> downloader =
          downloader_factory_(url);
      // The code host puts everything under one "{repo}-{ref}" directory.
      net::ExtractArchive(*downloader, root_dir_, 1, kPluginDownloadTimeout);
    } catch (const std::exception& e) {
      base::ThrowUserException("Unable to download plugin {}: {}",
                               base::RedactUrlUserInfo(url),
                               base::RedactUrlsInText(e.what()));
    }
  } else {
    CheckOut(root_dir_);
  }
}

void PluginRepo::Fetch() const {
  if (is_local()) return;
  {
    base::DirectoryMarker marker(root_dir_);
    if (marker.HoldsLock()) {
      try {
        Populate();
      } catch (...) {
        // Nobody should mistake a partial checkout for the plugin; the next
        // fetch would wipe it anyway.
        std::error_code ignored;
        fs::remove_all(root_dir_, ignored);
        throw;
      }
      // A new checkout makes the parsed copy of the old one stale.
      fs::remove(WithSuffix(WithSuffix(root_dir_, ".cache"), ".marker"));
      marker.WriteMarker();
    }
  }
  if (settings_dir_) Link();
}

void PluginRepo::Link() const {
  const fs::path dir = *settings_dir_ / "plugins";
  base::EnsureRealDirectory(dir);
  const fs::path link = dir / spec_.id;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(link, ec);
  if (fs::is_symlink(status)) {
    const fs::path current = fs::read_symlink(link);
    if (current == root_dir_) return;
    // Only a link into a plugin cache is ours to replace; removing it never
    // touches what it leads to.
    if (!IsPluginCacheLink(current)) {
      base::ThrowUserException(
          "{} is a link torvy did not make; remove it and run again",
          link.native());
    }
  } else if (fs::exists(status)) {
    base::ThrowUserException(
        "{} is in the way of the link to plugin '{}'; remove it and run again",
        link.native(), spec_.id);
  }
  // The daemon and a command reload the configuration at the same time
  // after an upgrade moved a plugin's ref: the new link is made under a
  // name of this process's own and renamed over the old one in one step,
  // so neither finds the other's link in its way.
  const fs::path fresh =
      dir /
      fmt::format(".{}.{}.{}", spec_.id, ::getpid(),
                  std::hash<std::thread::id>()(std::this_thread::get_id()));
  fs::remove(fresh, ec);
  fs::create_directory_symlink(root_dir_, fresh);
  try {
    fs::rename(fresh, link);
  } catch (...) {
    std::ignore =
        fs::remove(fresh, ec);  // best effort: the rename's error wins
    throw;
  }
}

TorvyConfig PluginRepo::Load(const std::string& program_version,
                             const fs::path& root_override, bool fetch) const {
  // The built-in default plugin needs no network, so it is written out
  // even when fetching is off.
  if (fetch || is_bundled()) Fetch();
  const fs::path parse_root = root_override.empty() ? root_dir_ : root_override;
  base::YamlParser parser;
  base::YamlValidator validator;
  base::Download::AddHandler(parser, validator);
  config::Lint::AddHandler(parser, validator);
  config::Runtimes::AddOverrideHandler(parser, validator);
  config::Actions::AddHandler(parser, validator);
  config::Tools::AddHandler(parser, validator);
  AddHandler(validator, program_version);
  if (is_local() || !fetch) {
    return RecurseParseConfigPb(fetch, parse_root, program_version, parser,
                                validator);
  }
  const fs::path cache_dir = WithSuffix(root_dir_, ".cache");
  const fs::path cache_file = cache_dir / "composite.yaml";
  base::DirectoryMarker marker(cache_dir);
  if (!marker.HoldsLock()) {
    return ReadCompositeCache(cache_file, program_version, parser, validator);
  }
  TorvyConfig layer = RecurseParseConfigPb(true, parse_root, program_version,
                                           parser, validator);
  WriteFileAtomically(cache_file, base::ToYamlString(layer));
  marker.WriteMarker();
  return layer;
}

TorvyConfig PluginRepo::ReadCompositeCache(
    const fs::path& file, const std::string& program_version,
    const base::YamlParser& parser, base::YamlValidator& validator) const {
  std::optional<std::string> text;
  try {
    text = base::ReadRegularFile(file);
  } catch (const std::exception&) {
    // Read once more below, which words the failure.
  }
  const fs::path binary = file.parent_path() / kCompositeBinaryName;
  std::string key;
  if (text) {
    key = CompositeBinaryKey(program_version, *text);
    if (std::optional<TorvyConfig> layer = ReadCompositeBinary(binary, key)) {
      return *std::move(layer);
    }
  }
  TorvyConfig layer;
  const base::YamlParseOptions options = {
      .parser = &parser, .validator = &validator, .keep_positions = false};
  try {
    if (text) {
      base::MergeFromYamlString(layer, file.string(), *text, options);
    } else {
      base::MergeFromYamlFile(layer, {}, file, options);
    }
  } catch (const base::YamlParseException& e) {
    std::vector<base::YamlError> records;
    for (const auto& error : e.errors()) {
      records.emplace_back(spec_.position,
                           fmt::format("[{}] {}", spec_.id, error.message));
    }
    throw base::YamlParseException(std::move(records), kRepoConfigName);
  }
  if (text && WithoutVersionWarning(layer, program_version)) {
    WriteCompositeBinary(binary, key, layer);
  }
  return layer;
}

}  // namespace torvy::cli::plugins
