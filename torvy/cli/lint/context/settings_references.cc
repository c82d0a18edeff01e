#include "torvy/cli/lint/context/settings_references.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

bool IsRelativeModule(std::string_view name) {
  return name.starts_with("./") || name.starts_with("../");
}

// ESLint's and stylelint's test of a name that is a file, not a package.
bool IsFileName(std::string_view name) {
  return IsRelativeModule(name) || name.starts_with("/");
}

struct Collector {
  const std::string& directory;
  std::vector<std::string> files;

  void Add(const fs::path& base, std::string_view name) {
    if (name.empty()) return;
    const fs::path path(name);
    files.push_back((path.is_absolute() ? path : fs::path(base) / path)
                        .lexically_normal()
                        .string());
  }
  void Add(std::string_view name) { Add(directory, name); }
  // As Node.js finds a module: the name, with an extension, or a folder's
  // index.
  void AddModule(std::string_view name) {
    Add(name);
    const std::string text(name);
    for (const char* suffix : {".js", ".cjs", ".mjs", ".json", "/index.js",
                               "/index.cjs", "/index.json"}) {
      Add(text + suffix);
    }
  }
};

// The texts of a scalar or of the scalars of a sequence.
std::vector<std::string> Texts(const YAML::Node& node) {
  std::vector<std::string> texts;
  if (!node.IsDefined()) return texts;
  if (node.IsScalar()) {
    texts.push_back(node.Scalar());
  } else if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      if (item.IsScalar()) texts.push_back(item.Scalar());
    }
  }
  return texts;
}

// The values of `key` in every mapping of the document, nested ones too
// (ESLint's and stylelint's `overrides` have their own `extends`).
void ValuesAnywhere(const YAML::Node& node, std::string_view key,
                    std::vector<std::string>& out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) {
        for (std::string& text : Texts(entry.second)) {
          out.push_back(std::move(text));
        }
      } else {
        ValuesAnywhere(entry.second, key, out);
      }
    }
  } else if (node.IsSequence()) {
    for (const YAML::Node& item : node) ValuesAnywhere(item, key, out);
  }
}

// JSON (comments allowed, as ESLint and markdownlint allow them) or YAML.
// The deepest nesting of brackets and braces outside strings: a
// repository's file could nest deeper than a recursive walk may go.
size_t Nesting(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<YAML::Node> ParseData(const std::string& file,
                                    std::string_view text) {
  // Settings nest a few levels; YAML's reader stops deeper ones itself.
  constexpr size_t kMaxNesting = 256;
  try {
    if (Nesting(text) <= kMaxNesting) {
      const nlohmann::json json = nlohmann::json::parse(
          text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
      if (!json.is_discarded()) return YAML::Load(json.dump());
    }
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    spdlog::debug("Settings {} not read for the files it names: {}", file,
                  e.what());
    return std::nullopt;
  }
}

// Every string literal of a script that names a module beside it: what
// require(), import and a relative `extends` load.
void ScriptModules(std::string_view text, Collector& out) {
  for (size_t at = 0; at < text.size(); ++at) {
    const char quote = text[at];
    if (quote != '"' && quote != '\'' && quote != '`') continue;
    const std::string_view rest = text.substr(at + 1);
    if (!IsRelativeModule(rest)) continue;
    const size_t end = rest.find_first_of(std::string{quote, '\n'});
    if (end == std::string_view::npos || rest[end] != quote) continue;
    const std::string_view name = rest.substr(0, end);
    if (name.find("${") == std::string_view::npos) out.AddModule(name);
    at += end + 1;
  }
}

// The files of Ruby's require_relative lines.
void RubyRequires(std::string_view text, Collector& out) {
  constexpr std::string_view kWord = "require_relative";
  for (size_t at = text.find(kWord); at != std::string_view::npos;
       at = text.find(kWord, at + kWord.size())) {
    size_t position = at + kWord.size();
    while (position < text.size() &&
           (text[position] == ' ' || text[position] == '(')) {
      ++position;
    }
    if (position >= text.size()) break;
    const char quote = text[position];
    if (quote != '"' && quote != '\'') continue;
    const size_t end = text.find(quote, position + 1);
    if (end == std::string_view::npos) break;
    const std::string name(text.substr(position + 1, end - position - 1));
    if (name.empty() || name.find('\n') != std::string::npos) continue;
    out.Add(name);
    out.Add(name + ".rb");
  }
}

void DataReferences(const YAML::Node& document, SettingsDialect dialect,
                    const std::string& run_root, Collector& out) {
  if (!document.IsDefined() || !document.IsMap()) return;
  std::vector<std::string> names;
  switch (dialect) {
    case SettingsDialect::kEslint:
      ValuesAnywhere(document, "extends", names);
      for (const std::string& name : names) {
        if (IsFileName(name)) out.AddModule(name);
      }
      break;
    case SettingsDialect::kStylelint:
      ValuesAnywhere(document, "extends", names);
      ValuesAnywhere(document, "plugins", names);
      for (const std::string& name : names) {
        if (IsFileName(name)) out.AddModule(name);
      }
      break;
    case SettingsDialect::kRubocop:
      for (const std::string& name : Texts(document["inherit_from"])) {
        if (name.find("://") == std::string::npos) out.Add(name);
      }
      for (const char* key : {"require", "plugins"}) {
        for (const std::string& name : Texts(document[key])) {
          if (!IsFileName(name)) continue;
          out.Add(name);
          if (!fs::path(name).has_extension()) out.Add(name + ".rb");
        }
      }
      break;
    case SettingsDialect::kYamllint:
      // A name without a slash or a YAML extension is one of its own sets.
      for (const std::string& name : Texts(document["extends"])) {
        if (name.find('/') == std::string::npos && !name.ends_with(".yaml") &&
            !name.ends_with(".yml")) {
          continue;
        }
        out.Add(name);
        out.Add(run_root, name);
      }
      break;
    case SettingsDialect::kMarkdownlint:
      for (const std::string& name : Texts(document["extends"])) out.Add(name);
      break;
    case SettingsDialect::kNone:
      break;
  }
}

bool IsScript(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".js" || extension == ".cjs" || extension == ".mjs" ||
         extension == ".ts" || extension == ".cts" || extension == ".mts";
}

void Overrides(const YAML::Node& node, EslintLegacySettings& out) {
  if (!node.IsDefined() || !node.IsSequence()) return;
  for (const YAML::Node& entry : node) {
    if (!entry.IsMap()) continue;
    out.overrides.push_back(
        {Texts(entry["files"]), Texts(entry["excludedFiles"])});
    Overrides(entry["overrides"], out);
  }
}

// The string literals of the list or the single string after `key:` at
// each place in `text`.
std::vector<std::vector<std::string>> ScriptLists(std::string_view text,
                                                  std::string_view key) {
  std::vector<std::vector<std::string>> lists;
  for (size_t at = text.find(key); at != std::string_view::npos;
       at = text.find(key, at + key.size())) {
    // A whole word: not "excludedFiles" for "files".
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) ||
                   text[at - 1] == '_')) {
      continue;
    }
    size_t position = at + key.size();
    if (position < text.size() &&
        (text[position] == '"' || text[position] == '\'')) {
      ++position;
    }
    while (position < text.size() && std::isspace(text[position])) ++position;
    if (position >= text.size() || text[position] != ':') continue;
    ++position;
    while (position < text.size() && std::isspace(text[position])) ++position;
    const bool list = position < text.size() && text[position] == '[';
    const size_t end =
        list ? text.find(']', position) : text.find_first_of(",}\n", position);
    const std::string_view value = text.substr(
        position, end == std::string_view::npos ? std::string_view::npos
                                                : end - position);
    std::vector<std::string> texts;
    for (size_t i = 0; i < value.size(); ++i) {
      const char quote = value[i];
      if (quote != '"' && quote != '\'' && quote != '`') continue;
      const size_t close = value.find(quote, i + 1);
      if (close == std::string_view::npos) break;
      texts.emplace_back(value.substr(i + 1, close - i - 1));
      i = close;
    }
    lists.push_back(std::move(texts));
  }
  return lists;
}

}  // namespace

EslintLegacySettings ReadEslintLegacySettings(const std::string& file,
                                              std::string_view text) {
  EslintLegacySettings settings;
  const fs::path path(file);
  if (IsScript(path)) {
    settings.root = RE2::PartialMatch(
        text, RE2(R"((?:^|[{,\s])["']?root["']?\s*:\s*true\b)"));
    const auto files = ScriptLists(text, "files");
    const auto excluded = ScriptLists(text, "excludedFiles");
    for (const std::vector<std::string>& list : files) {
      settings.overrides.push_back({list, {}});
    }
    // Which entry an exclusion belongs to is not told by the text: it is
    // taken from every entry, so a file it names is never linted for one.
    for (const std::vector<std::string>& list : excluded) {
      for (EslintOverride& entry : settings.overrides) {
        entry.excluded.insert(entry.excluded.end(), list.begin(), list.end());
      }
    }
    return settings;
  }
  std::optional<YAML::Node> document = ParseData(file, text);
  if (!document) return settings;
  const YAML::Node& whole = *document;
  auto read = [&settings](const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsMap()) return;
    const YAML::Node root = node["root"];
    settings.root =
        root.IsDefined() && root.IsScalar() && root.Scalar() == "true";
    Overrides(node["overrides"], settings);
  };
  try {
    if (path.filename() != "package.json") {
      read(whole);
    } else if (whole.IsMap()) {
      read(whole["eslintConfig"]);
    }
  } catch (const YAML::Exception& e) {
    spdlog::debug("ESLint settings {} not read: {}", file, e.what());
  }
  return settings;
}

SettingsDialect SettingsDialectOf(std::string_view name) {
  if (name == "package.json" || name == ".eslintrc" ||
      name.starts_with(".eslintrc.") || name.starts_with("eslint.config.")) {
    return SettingsDialect::kEslint;
  }
  if (name.starts_with(".rubocop") &&
      (name.ends_with(".yml") || name.ends_with(".yaml"))) {
    return SettingsDialect::kRubocop;
  }
  if (name == ".yamllint" || name == ".yamllint.yaml" ||
      name == ".yamllint.yml") {
    return SettingsDialect::kYamllint;
  }
  if (name.starts_with(".markdownlint")) return SettingsDialect::kMarkdownlint;
  if (name.starts_with(".stylelintrc") ||
      name.starts_with("stylelint.config.")) {
    return SettingsDialect::kStylelint;
  }
  return SettingsDialect::kNone;
}

std::vector<std::string> NamedSettingsFiles(const std::string& file,
                                            std::string_view text,
                                            SettingsDialect dialect,
                                            const std::string& directory,
                                            const std::string& run_root) {
  Collector out{directory, {}};
  if (dialect == SettingsDialect::kNone) return {};
  const fs::path path(file);
  if (IsScript(path)) {
    ScriptModules(text, out);
  } else if (path.extension() == ".rb") {
    RubyRequires(text, out);
  } else if (std::optional<YAML::Node> document = ParseData(file, text)) {
    // ESLint's settings in package.json are those of its own key.
    const YAML::Node& whole = *document;
    try {
      if (path.filename() != "package.json") {
        DataReferences(whole, dialect, run_root, out);
      } else if (dialect == SettingsDialect::kEslint && whole.IsMap()) {
        DataReferences(whole["eslintConfig"], dialect, run_root, out);
      }
    } catch (const YAML::Exception& e) {
      spdlog::debug("Settings {} not read for the files it names: {}", file,
                    e.what());
    }
  }
  return std::move(out.files);
}

}  // namespace torvy::cli::lint
