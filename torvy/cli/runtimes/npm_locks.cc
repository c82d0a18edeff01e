/*
 * Answers two sets of questions about npm packages: which versions the built-in table of lock
 * files pins, and which version a project on disk asks for or has locked. The table is read by
 * key, "name/VERSION/package-lock.json", and the version queries share one scan that turns those
 * keys into comparable versions. The project queries read package.json first and then a lock file,
 * and treat a missing or unparsable file as no answer. The functions that take a lock's text
 * instead parse it strictly and throw on a wrong shape. Nothing is cached, so each project query
 * reads the disk again.
 */
#include "torvy/cli/runtimes/npm_locks.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/runtimes/torvy_cli_runtimes_npm_locks_data.h"

namespace torvy::cli::runtimes {
namespace {

// The leading slash is part of the name so that the tail of a key, cut at its first slash after
// the package name, can be compared with it whole.
constexpr std::string_view kLockName = "/package-lock.json";

// Three numbers and maybe a pre-release label, say 8.47.0 or 9.0.0-rc.0:
// a version the configuration can carry as it is, where a repository's
// files must put nothing else.
bool IsPlainVersion(std::string_view text) {
  // npm's own limit: a longer text is no version it would install, and the
  // configuration must not carry it.
  constexpr size_t kMaxLength = 256;
  if (text.size() > kMaxLength) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The index walks the text once. Each of the three rounds must consume at least one digit, so
  // "8..0" and the empty text fail, and "8.47" fails in the third round, where the text ends
  // before a dot.
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && digit(text[i])) ++i;
    if (i == start) return false;
  }
  if (i == text.size()) return true;
  // The text goes on after the third number, which only a "-" and at least one more character may
  // do: "8.47.0-" and "8.47.0+build" both fail here.
  if (text[i] != '-' || i + 1 == text.size()) return false;
  // Spaces, quotes, slashes and line breaks fall outside this set, which is what lets callers put
  // an accepted text into the configuration unchanged.
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (!digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
        c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// The JSON document at `path`; nothing when it is missing or unreadable.
std::optional<nlohmann::json> ReadJson(const std::filesystem::path& path) {
  // With the error code, a path that cannot be examined counts as absent instead of throwing. An
  // absent file gives no log line, while one that fails to read or parse gives one.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  try {
    return nlohmann::json::parse(base::ReadRegularFile(path));
  } catch (const std::exception& e) {
    spdlog::info("Not reading {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// The text at `key` of the object `object`, when both are so.
std::optional<std::string> TextAt(const nlohmann::json& object,
                                  const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // The type is checked before the conversion because get<std::string>() throws for a number, null
  // or object.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The version of `package` at the top of the lock's tree.
std::optional<std::string> LockedVersion(const nlohmann::json& lock,
                                         const std::string& package) {
  if (!lock.is_object()) return std::nullopt;
  // Lock files of npm 7 and later list paths; older ones, names.
  if (const auto packages = lock.find("packages");
      packages != lock.end() && packages->is_object()) {
    // The full path picks the copy at the top of the tree; one nested below another package has a
    // longer path, such as "node_modules/a/node_modules/b", and does not match.
    const auto entry = packages->find("node_modules/" + package);
    // An entry found here decides the answer even when it has no version text; the older
    // "dependencies" section is consulted only when there is no entry.
    if (entry != packages->end()) return TextAt(*entry, "version");
  }
  if (const auto dependencies = lock.find("dependencies");
      dependencies != lock.end() && dependencies->is_object()) {
    const auto entry = dependencies->find(package);
    if (entry != dependencies->end()) return TextAt(*entry, "version");
  }
  return std::nullopt;
}

// The releases of `name` that locks of ours pin.
std::vector<base::Version> PinnedReleases(std::string_view name) {
  // Results come in the table's order, not by version, so callers compare or sort them.
  std::vector<base::Version> out;
  if (name.empty()) return out;
  const std::string prefix = fmt::format("{}/", name);
  for (const auto& [key, text] : npm_locks::kFiles) {
    if (!key.starts_with(prefix)) continue;
    const std::string_view rest = key.substr(prefix.size());
    // For "name/8.47.0/package-lock.json" the rest is "8.47.0/package-lock.json" and the slash is
    // at 6, which leaves "8.47.0" to parse. A bare scope such as "@scope" leaves
    // "pkg/8.47.0/package-lock.json", whose tail after the first slash is not the lock name, so
    // the key is skipped.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash) != kLockName) {
      continue;
    }
    const std::optional<base::Version> version =
        base::Version::TryParse(rest.substr(0, slash));
    // A pre-release is no release to settle on.
    if (version && !version->is_prerelease()) out.push_back(*version);
  }
  return out;
}

// Whether `version` satisfies the package.json entry `range`: a version,
// "^" or "~" before one, or comparators (">=8.0.0 <9.0.0"). False for what
// cannot be read.
bool SatisfiesNpmRange(const base::Version& version, std::string_view range) {
  while (!range.empty() && range.front() == ' ') range.remove_prefix(1);
  while (!range.empty() && range.back() == ' ') range.remove_suffix(1);
  // These entries set no bound, so every version passes, and the newest pinned release wins in
  // NewestPinnedNpmVersionIn().
  if (range.empty() || range == "*" || range == "x" || range == "latest") {
    return true;
  }
  // Longer than npm takes: no range of a project that installs.
  if (range.size() > 256) return false;
  // "8", "8.x", "8.4.x": the numbers given stay.
  {
    // "8.4.x" gives the numbers 8 and 4 and accepts 8.4.1 but not 8.5.0. A number after a
    // wildcard, or any other character, ends this reading and leaves the range to the steps below.
    std::vector<uint64_t> numbers;
    std::string_view rest = range;
    bool wildcard = false;
    bool plain = true;
    while (plain && !rest.empty()) {
      const size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view()
                                           : rest.substr(dot + 1);
      if (part == "x" || part == "X" || part == "*") {
        wildcard = true;
      } else if (!wildcard && !part.empty() && part.size() < 10 &&
                 std::all_of(part.begin(), part.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
        // At most nine digits get here, so the conversion can neither overflow nor throw.
        numbers.push_back(std::stoull(std::string(part)));
      } else {
        plain = false;
      }
    }
    // Three numbers are a full version and are left to the comparison below. The limit also keeps
    // the index within the two-element array.
    if (plain && numbers.size() < 3 && !numbers.empty()) {
      const uint64_t parts[] = {version.major_version(),
                                version.minor_version()};
      for (size_t i = 0; i < numbers.size(); ++i) {
        if (parts[i] != numbers[i]) return false;
      }
      return true;
    }
  }
  const char op = range.empty() ? '\0' : range.front();
  std::string_view bound_text = range;
  if (op == '^' || op == '~' || op == '=') bound_text.remove_prefix(1);
  if (bound_text.starts_with('v')) bound_text.remove_prefix(1);
  if (IsPlainVersion(bound_text)) {
    const std::optional<base::Version> bound =
        base::Version::TryParse(bound_text);
    if (!bound) return false;
    // The bound is the lowest version for "^" and "~" alike, so the cases below need to check only
    // the upper end.
    if (version < *bound) return false;
    const uint64_t major = bound->major_version();
    const uint64_t minor = bound->minor_version();
    switch (op) {
      case '^':
        // The first non-zero number stays.
        if (major != 0) return version.major_version() == major;
        // Below 1.0.0 the caret is narrower: "^0.2.3" accepts 0.2.9 but not 0.3.0, and "^0.0.3"
        // accepts 0.0.3 alone.
        if (minor != 0) {
          return version.major_version() == 0 &&
                 version.minor_version() == minor;
        }
        return version == *bound;
      case '~':
        return version.major_version() == major &&
               version.minor_version() == minor;
      default:
        return version == *bound;
    }
  }
  // Takes the trimmed range with its operator still on, since comparators such as ">=8.0.0 <9.0.0"
  // need it. A range that gives no result counts as not satisfied.
  return base::TryInRange(version.ToString(), range).value_or(false);
}

}  // namespace

// The version must be spelled as in the key: a range or a leading "v" finds nothing. The result is
// a view of the stored text, not a copy.
std::optional<std::string_view> PinnedNpmLock(std::string_view name,
                                              std::string_view version) {
  if (name.empty() || version.empty()) return std::nullopt;
  const auto& files = npm_locks::kFiles;
  const auto it = files.find(fmt::format("{}/{}{}", name, version, kLockName));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// The version part is not parsed, so a package pinned only at a pre-release counts here although
// PinnedNpmVersions() lists nothing for it.
bool IsPinnedNpmPackage(std::string_view name) {
  if (name.empty()) return false;
  const std::string prefix = fmt::format("{}/", name);
  for (const auto& [key, text] : npm_locks::kFiles) {
    // "name/VERSION/package-lock.json": one directory level below the name.
    if (!key.starts_with(prefix)) continue;
    const std::string_view rest = key.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) == kLockName) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> NewestPinnedNpmVersion(std::string_view name,
                                                  uint64_t major) {
  std::optional<base::Version> newest;
  for (const base::Version& version : PinnedReleases(name)) {
    if (version.major_version() != major) continue;
    if (!newest || *newest < version) newest = version;
  }
  if (!newest) return std::nullopt;
  return newest->ToString();
}

// With 8.40.0, 8.47.0 and 9.1.0 pinned, "^8.40.0" gives 8.47.0, and "9.x" gives 9.1.0.
std::optional<std::string> NewestPinnedNpmVersionIn(std::string_view name,
                                                    std::string_view range) {
  std::optional<base::Version> newest;
  for (const base::Version& version : PinnedReleases(name)) {
    if (!SatisfiesNpmRange(version, range)) continue;
    if (!newest || *newest < version) newest = version;
  }
  if (!newest) return std::nullopt;
  return newest->ToString();
}

std::vector<std::string> PinnedNpmVersions(std::string_view name) {
  std::vector<base::Version> versions = PinnedReleases(name);
  // Sorting happens before the conversion to text, because as text "8.10.0" would come before
  // "8.9.0".
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> out;
  for (const base::Version& version : versions) {
    out.push_back(version.ToString());
  }
  return out;
}

std::string NpmManifestFor(std::string_view lock) {
  const nlohmann::json parsed = nlohmann::json::parse(lock);
  // The empty key is the root project's own entry in the "packages" map. An older lock without
  // that map makes at() throw.
  const nlohmann::json& root = parsed.at("packages").at("");
  // Each inner pair starts with a string, which is what makes nlohmann build an object here and
  // not an array.
  nlohmann::json manifest = {{"name", root.at("name")},
                             {"private", true},
                             {"dependencies", root.at("dependencies")}};
  return manifest.dump(2) + "\n";
}

bool LockHasInstallScript(std::string_view lock) {
  const nlohmann::json parsed = nlohmann::json::parse(lock);
  for (const auto& [path, package] : parsed.at("packages").items()) {
    // An absent flag means no script, but an entry that is not an object, or a flag that is not a
    // boolean, throws.
    if (package.value("hasInstallScript", false)) return true;
  }
  return false;
}

std::optional<std::string> ProjectNpmRange(const std::filesystem::path& root,
                                           std::string_view package) {
  const std::optional<nlohmann::json> manifest =
      ReadJson(root / "package.json");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const std::string name(package);
  // devDependencies wins when both list the package. A section that is not an object, or an entry
  // that is not text, passes the search on to the next one.
  for (const char* field : {"devDependencies", "dependencies"}) {
    if (!manifest->contains(field)) continue;
    if (std::optional<std::string> wanted = TextAt(manifest->at(field), name)) {
      return wanted;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProjectNpmVersion(const std::filesystem::path& root,
                                             std::string_view package) {
  const std::optional<std::string> wanted = ProjectNpmRange(root, package);
  if (!wanted) return std::nullopt;
  const std::string name(package);
  // npm prefers the shrinkwrap file where both are.
  for (const char* lock_name : {"npm-shrinkwrap.json", "package-lock.json"}) {
    const std::optional<nlohmann::json> lock = ReadJson(root / lock_name);
    if (!lock) continue;
    const std::optional<std::string> locked = LockedVersion(*lock, name);
    // A git or tarball dependency may have a URL as its locked version; that fails the check, and
    // the package.json entry is used.
    if (locked && IsPlainVersion(*locked)) return locked;
    // The first lock file that parses is the only one consulted: package-lock.json is not tried
    // when the shrinkwrap file lacks the package.
    break;
  }
  // A view into the entry, trimmed in place and copied on return. "^v8.47.0" becomes "8.47.0",
  // while ">=8.0.0", "8.x" and "latest" stay as they are and fail the plain version check.
  std::string_view version = *wanted;
  // "^8.47.0" and "~8.47.0" accept their own lowest version.
  if (version.starts_with('^') || version.starts_with('~') ||
      version.starts_with('=')) {
    version.remove_prefix(1);
  }
  if (version.starts_with('v')) version.remove_prefix(1);
  if (!IsPlainVersion(version)) return std::nullopt;
  return std::string(version);
}

// Only the key's presence counts, so one set to null is still found; a missing or unparsable file
// gives false.
bool PackageJsonHasKey(const std::filesystem::path& root,
                       std::string_view key) {
  const std::optional<nlohmann::json> manifest =
      ReadJson(root / "package.json");
  return manifest && manifest->is_object() &&
         manifest->contains(std::string(key));
}

}  // namespace torvy::cli::runtimes
