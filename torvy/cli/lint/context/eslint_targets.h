// The files ESLint 8 lints of a directory it is given when its settings are
// legacy ones (.eslintrc files, eslintConfig in package.json): those ending
// in ".js" or an extension the project's scripts give it with --ext, and
// those an `overrides` entry of the settings that apply names.
// Its users run it over directories, so a file it would pass over is not
// given to it either: given by name, it would lint a .ts or .d.ts file with
// settings never meant for it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

// ESLint 8's settings files of a directory, in the order it takes the first
// (package.json counts as well when it has an "eslintConfig"), which ESLint
// 9 and later refuse; and the flat settings files those read.
inline constexpr std::string_view kLegacyEslintSettingsFiles[] = {
    ".eslintrc.js",  ".eslintrc.cjs",  ".eslintrc.yaml",
    ".eslintrc.yml", ".eslintrc.json", ".eslintrc",
};
inline constexpr std::string_view kFlatEslintSettingsFiles[] = {
    "eslint.config.js", "eslint.config.mjs", "eslint.config.cjs",
    "eslint.config.ts", "eslint.config.mts", "eslint.config.cts",
};

// UsesLegacyEslintSettings()
//
// Whether ESLint run at `root` reads legacy settings: there is no flat
// settings file (eslint.config.*) there, nor in the hidden configuration
// directories `hidden` (relative to `root`), whose files are linked there.
bool UsesLegacyEslintSettings(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& hidden);

class LegacyEslintTargets {
 public:
  // For the tree at `root`; `hidden` are the hidden configuration
  // directories, in the order a file of theirs is linked at the root.
  LegacyEslintTargets(base::AbsolutePath root,
                      std::vector<std::filesystem::path> hidden);
  ~LegacyEslintTargets();
  LegacyEslintTargets(const LegacyEslintTargets&) = delete;
  LegacyEslintTargets& operator=(const LegacyEslintTargets&) = delete;

  // Whether a run over the root would lint `file`: also one that no
  // settings apply to, which ESLint refuses itself.
  bool Selects(const base::RelativePath& file);

 private:
  struct Settings;
  // The settings that apply in `directory`, nearest first.
  const std::vector<std::shared_ptr<const Settings>>& Cascade(
      const std::filesystem::path& directory);
  // The settings file of `directory` itself, read with what it extends.
  std::shared_ptr<const Settings> Own(const std::filesystem::path& directory);

  base::AbsolutePath root_;
  std::vector<std::filesystem::path> hidden_;
  // Given with --ext by the project's own scripts, besides ".js".
  std::vector<std::string> extensions_;
  absl::flat_hash_map<std::string, std::vector<std::shared_ptr<const Settings>>>
      cascades_;
};

}  // namespace torvy::cli::lint
