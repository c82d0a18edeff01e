// Settings files that name other files of the repository: ESLint's relative
// `extends` and the local modules a JavaScript settings file loads,
// RuboCop's `inherit_from` and local `require`s, and the `extends` of
// yamllint, markdownlint and stylelint. The tool reads the named files as
// it reads the first, so a run must see them and its key must cover them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::lint {

// The tool whose rules say how a settings file names others.
enum class SettingsDialect : int32_t {
  kNone = 0,
  kEslint = 1,
  kRubocop = 2,
  kYamllint = 3,
  kMarkdownlint = 4,
  kStylelint = 5,
};

// SettingsDialectOf()
//
// The dialect of a settings file by its file name; kNone for a name that no
// such tool reads its settings from.
SettingsDialect SettingsDialectOf(std::string_view file_name);

// NamedSettingsFiles()
//
// The files that `text`, the content of the settings file `file` read in
// `dialect`, names, as lexically normal absolute paths that may not exist
// (several spellings of one module among them). A relative name counts
// from `directory`, where the tool sees the file, and for yamllint also
// from `run_root`, where it runs. Text that does not parse names nothing:
// the tool says itself what is wrong with it.
std::vector<std::string> NamedSettingsFiles(const std::string& file,
                                            std::string_view text,
                                            SettingsDialect dialect,
                                            const std::string& directory,
                                            const std::string& run_root);

// The `files` and `excludedFiles` patterns of one of ESLint's `overrides`.
struct EslintOverride {
  std::vector<std::string> files;
  std::vector<std::string> excluded;
};

// What legacy ESLint settings say of the files a run over a directory
// lints beyond ".js" ones.
struct EslintLegacySettings {
  // `root: true`: the settings of directories above do not apply.
  bool root = false;
  // Every entry of `overrides`, nested ones too.
  std::vector<EslintOverride> overrides;
};

// ReadEslintLegacySettings()
//
// The settings of `text`, the legacy ESLint settings file `file` (of a
// package.json, its "eslintConfig"). A script is not run: its `files`
// lists and `root: true` are read from its text. Text that does not parse
// says nothing.
EslintLegacySettings ReadEslintLegacySettings(const std::string& file,
                                              std::string_view text);

}  // namespace torvy::cli::lint
