/*
 * Decides which files a legacy ESLint setup would lint when run over a directory. Selects()
 * accepts a file by its extension first, then by the override patterns of the settings that apply
 * to its directory. Cascade() gathers those settings from the file's directory upwards and
 * remembers them per directory, while Own() reads one directory's settings together with the local
 * files they extend. UsesLegacyEslintSettings() stands apart and tells whether the legacy rules
 * apply at all.
 */
#include "torvy/cli/lint/context/eslint_targets.h"

#include <absl/strings/ascii.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_split.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/glob.h"
#include "torvy/cli/lint/context/settings_references.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// The legacy settings files, then package.json, which counts only with an
// "eslintConfig".
const std::vector<std::string_view>& LegacyNames() {
  // Built once on first use and never deleted, so it stays valid for code that runs during program
  // exit.
  static const auto* const kNames = [] {
    auto* names = new std::vector<std::string_view>(
        std::begin(kLegacyEslintSettingsFiles),
        std::end(kLegacyEslintSettingsFiles));
    // Last in the list, so a dedicated settings file in the same directory wins over package.json.
    names->push_back("package.json");
    return names;
  }();
  return *kNames;
}

// The error_code overload makes a missing or unreadable path false instead of an exception.
bool IsRegular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// "{a,b}" alternatives spelled out, as minimatch reads them; a pattern
// that spells out to too many is taken as it is.
void ExpandBraces(const std::string& pattern, std::vector<std::string>& out) {
  const size_t open = pattern.find('{');
  const size_t close =
      open == std::string::npos ? open : pattern.find('}', open);
  if (close == std::string::npos || out.size() > 64) {
    out.push_back(pattern);
    return;
  }
  const std::string head = pattern.substr(0, open);
  const std::string tail = pattern.substr(close + 1);
  const std::string inner = pattern.substr(open + 1, close - open - 1);
  size_t begin = 0;
  while (true) {
    const size_t comma = inner.find(',', begin);
    // After the last comma the length is computed from npos and is larger than what remains;
    // substr() cuts it to the end of the string.
    ExpandBraces(head + inner.substr(begin, comma - begin) + tail, out);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
}

std::vector<std::unique_ptr<RE2>> Compile(
    const std::vector<std::string>& patterns, bool skip_open_ended) {
  std::vector<std::unique_ptr<RE2>> compiled;
  for (const std::string& pattern : patterns) {
    // A pattern ending in "*" names no file kind of its own: a run over a
    // directory does not take files for it.
    if (skip_open_ended && pattern.ends_with("*")) continue;
    std::vector<std::string> spelled;
    ExpandBraces(pattern, spelled);
    for (std::string& one : spelled) {
      // The paths matched later are relative and have no "./" in front, so the prefix would keep
      // the pattern from matching.
      if (one.starts_with("./")) one.erase(0, 2);
      try {
        auto re = std::make_unique<RE2>(base::GlobToRegex(one));
        // A pattern that gives no valid expression is dropped and the others still count.
        if (re->ok()) compiled.push_back(std::move(re));
      } catch (const std::exception& e) {
        spdlog::debug("ESLint pattern {} not read: {}", one, e.what());
      }
    }
  }
  return compiled;
}

// An empty list matches nothing, so an override without exclusions excludes no file.
bool AnyMatches(const std::vector<std::unique_ptr<RE2>>& patterns,
                const std::string& path) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(path, *re)) return true;
  }
  return false;
}

// The extensions the project's own scripts give ESLint with --ext
// ("eslint --ext .ts,.tsx ."), with their dots.
std::vector<std::string> ScriptExtensions(const fs::path& root) {
  std::vector<std::string> extensions;
  const fs::path manifest = root / "package.json";
  if (!IsRegular(manifest)) return extensions;
  nlohmann::json json;
  try {
    // Malformed JSON gives a discarded value instead of an exception. It is not an object, so the
    // check below returns the empty list; the catch is for a failing read.
    json = nlohmann::json::parse(base::ReadRegularFile(manifest), nullptr,
                                 /*allow_exceptions=*/false);
  } catch (const std::exception& e) {
    spdlog::debug("{} not read: {}", manifest.string(), e.what());
    return extensions;
  }
  if (!json.is_object() || !json.contains("scripts") ||
      !json["scripts"].is_object()) {
    return extensions;
  }
  // The part between "eslint" and "--ext" may not cross "&", "|" or ";". In "eslint . && other
  // --ext .vue" the option belongs to another command and is not taken.
  static const LazyRE2 kExt = {
      R"(\beslint\b[^&|;]*?--ext(?:=|\s+)([^\s&|;]+))"};
  for (const auto& [name, script] : json["scripts"].items()) {
    if (!script.is_string()) continue;
    const std::string text = script.get<std::string>();
    re2::StringPiece rest(text);
    std::string list;
    // Each match moves `rest` forward, so a script that runs ESLint twice adds the extensions of
    // both runs.
    while (RE2::FindAndConsume(&rest, *kExt, &list)) {
      for (absl::string_view one : absl::StrSplit(list, ',')) {
        one = absl::StripAsciiWhitespace(one);
        // Splitting at commas leaves quotes at the outer ends: "'.ts,.tsx'" gives "'.ts" and
        // ".tsx'", which become ".ts" and ".tsx".
        while (!one.empty() && (one.front() == '"' || one.front() == '\'')) {
          one.remove_prefix(1);
        }
        while (!one.empty() && (one.back() == '"' || one.back() == '\'')) {
          one.remove_suffix(1);
        }
        if (one.empty()) continue;
        extensions.push_back(one.front() == '.' ? std::string(one)
                                                : absl::StrCat(".", one));
      }
    }
  }
  return extensions;
}

}  // namespace

// What one directory contributes: the overrides of its settings file and of the local files that
// one extends, merged into a single list.
struct LegacyEslintTargets::Settings {
  struct Override {
    std::vector<std::unique_ptr<RE2>> files;
    std::vector<std::unique_ptr<RE2>> excluded;
  };
  // Where the patterns count from.
  fs::path directory;
  // Set when the directory's own settings file declares itself the root; Cascade() then looks no
  // further up.
  bool root = false;
  std::vector<Override> overrides;
};

// A single flat settings file, in the root or in a hidden directory, rules the legacy format out.
// A project with no settings at all also gives true.
bool UsesLegacyEslintSettings(const fs::path& root,
                              const std::vector<fs::path>& hidden) {
  std::vector<fs::path> places{root};
  for (const fs::path& directory : hidden) places.push_back(root / directory);
  for (const fs::path& place : places) {
    for (std::string_view name : kFlatEslintSettingsFiles) {
      std::error_code error;
      // The link itself is looked at, so a settings file that is a link with a missing target
      // still counts as present.
      if (fs::exists(fs::symlink_status(place / name, error))) return false;
    }
  }
  return true;
}

LegacyEslintTargets::LegacyEslintTargets(base::AbsolutePath root,
                                         std::vector<fs::path> hidden)
    : root_(std::move(root)),
      hidden_(std::move(hidden)),
      extensions_(ScriptExtensions(root_.path())) {}

LegacyEslintTargets::~LegacyEslintTargets() = default;

// Gives the settings of the first usable file in the directory, or null when there is none. An
// empty `directory` stands for the root, the only place where the hidden directories are searched
// as well.
std::shared_ptr<const LegacyEslintTargets::Settings> LegacyEslintTargets::Own(
    const fs::path& directory) {
  std::vector<fs::path> places{root_.path() / directory};
  if (directory.empty()) {
    for (const fs::path& hidden : hidden_)
      places.push_back(root_.path() / hidden);
  }
  for (const fs::path& place : places) {
    for (std::string_view name : LegacyNames()) {
      const fs::path file = place / name;
      if (!IsRegular(file)) continue;
      auto settings = std::make_shared<Settings>();
      // For a file in a hidden directory this remains the empty path, so its patterns count from
      // the root and not from where the file lies.
      settings->directory = directory;
      // The file, then the local files it extends, each once.
      std::vector<fs::path> pending{file};
      // Files that extend each other would otherwise be queued forever.
      std::set<fs::path> seen{file};
      bool first = true;
      bool has_eslint_config = false;
      while (!pending.empty()) {
        const fs::path next = pending.back();
        pending.pop_back();
        std::string text;
        try {
          text = base::ReadRegularFile(next);
        } catch (const std::exception& e) {
          spdlog::debug("{} not read: {}", next.string(), e.what());
          // If this was the settings file itself, has_eslint_config stays false and the search
          // moves on to the next name. An extended file that cannot be read is merely skipped.
          continue;
        }
        const EslintLegacySettings read =
            ReadEslintLegacySettings(next.string(), text);
        // Only the settings file itself decides about `root` and the package.json key; files it
        // extends add overrides but do not end the cascade.
        if (first) {
          settings->root = read.root;
          has_eslint_config =
              next.filename() != "package.json" ||
              text.find("\"eslintConfig\"") != std::string::npos;
          first = false;
        }
        for (const EslintOverride& entry : read.overrides) {
          settings->overrides.push_back(
              {Compile(entry.files, /*skip_open_ended=*/true),
               Compile(entry.excluded, /*skip_open_ended=*/false)});
        }
        // References are resolved from the directory of the file that names them, except for
        // settings in a hidden directory, where they are resolved from the root.
        const fs::path seen_from =
            place == places.front() ? next.parent_path() : root_.path();
        for (const std::string& named :
             NamedSettingsFiles(next.string(), text, SettingsDialect::kEslint,
                                seen_from.string(), root_.string())) {
          const fs::path candidate(named);
          // Files outside the root are not followed. The insertion comes last, so only candidates
          // that exist are marked as seen.
          if (root_.Contains(candidate) && IsRegular(candidate) &&
              seen.insert(candidate).second) {
            pending.push_back(candidate);
          }
        }
      }
      // A package.json without ESLint's key leaves the directory to the
      // next kind of file, of which there is none.
      if (!has_eslint_config) continue;
      return settings;
    }
  }
  return nullptr;
}

// The settings that apply in `directory`, nearest first. For "a/b" these are the ones of "a/b",
// "a" and the root, cut short after the first that is marked as root.
const std::vector<std::shared_ptr<const LegacyEslintTargets::Settings>>&
LegacyEslintTargets::Cascade(const fs::path& directory) {
  const std::string key = directory.string();
  auto found = cascades_.find(key);
  if (found != cascades_.end()) return found->second;
  std::vector<std::shared_ptr<const Settings>> cascade;
  std::shared_ptr<const Settings> own = Own(directory);
  if (own) cascade.push_back(own);
  // The empty path is the root of the repository and ends the recursion, as the parent of "a" is
  // "".
  if (!directory.empty() && !(own && own->root)) {
    const auto& above = Cascade(directory.parent_path());
    // Copied before this level adds its own entry to cascades_, so the reference from the
    // recursive call is not used across an insertion.
    cascade.insert(cascade.end(), above.begin(), above.end());
  }
  return cascades_.try_emplace(key, std::move(cascade)).first->second;
}

bool LegacyEslintTargets::Selects(const base::RelativePath& file) {
  const fs::path& path = file.path();
  const std::string extension = path.extension().string();
  // These extensions are taken wherever the file lies, so no settings need to be read for them.
  if (extension == ".js" || std::find(extensions_.begin(), extensions_.end(),
                                      extension) != extensions_.end()) {
    return true;
  }
  const auto& cascade = Cascade(path.parent_path());
  // Without settings ESLint refuses the file and says so itself.
  if (cascade.empty()) return true;
  for (const auto& settings : cascade) {
    // Patterns count from the directory of their settings: with settings in "packages/app", the
    // file "packages/app/src/x.ts" is matched as "src/x.ts".
    const std::string relative =
        settings->directory.empty()
            ? path.string()
            : path.lexically_relative(settings->directory).string();
    for (const Settings::Override& entry : settings->overrides) {
      // An exclusion holds only within its own override, so a file excluded by one entry can still
      // be selected by another, there or further up the cascade.
      if (AnyMatches(entry.files, relative) &&
          !AnyMatches(entry.excluded, relative)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace torvy::cli::lint
