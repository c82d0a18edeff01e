// Reading one plugin's configuration files into a configuration layer.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/composite.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/plugins/plugin_repo.h"

namespace torvy::cli::plugins {
namespace fs = std::filesystem;
namespace {

using config::proto::v1::TorvyConfig;

// Passed to each YamlParseException thrown here, even when the faulty text stands in a
// plugin.yaml.
constexpr std::string_view kConfigName = config::kTorvyYaml;

// What a plugin outside the global namespace may not contain.
std::vector<std::string_view> RestrictedContents(const TorvyConfig& layer) {
  // Each phrase completes "plugins which ...", one for each kind of content found; an empty result
  // means the layer is acceptable. Definitions of linters, tools and actions are not listed,
  // because RecurseParseConfigPb() can keep them apart by prefixing their names.
  std::vector<std::string_view> phrases;
  if (layer.lint().enabled_size() > 0) phrases.push_back("enable linters");
  if (layer.tools().enabled_size() > 0) phrases.push_back("enable tools");
  if (layer.actions().enabled_size() > 0) phrases.push_back("enable actions");
  if (layer.lint().files_size() > 0) phrases.push_back("define filetypes");
  if (layer.lint().comment_formats_size() > 0) {
    phrases.push_back("define comment formats");
  }
  if (layer.runtimes().definitions_size() > 0) {
    phrases.push_back("define runtimes");
  }
  if (layer.downloads_size() > 0) phrases.push_back("define downloads");
  return phrases;
}

}  // namespace

// Reads the plugin's file, rejects a wrong version or restricted contents, prefixes the names it
// defines, and finally merges in nested plugins when `fetch` is set. The checks come before the
// renaming, so a rejected plugin never yields a half-changed layer.
TorvyConfig PluginRepo::RecurseParseConfigPb(
    bool fetch, const fs::path& parse_root, const std::string& program_version,
    const base::YamlParser& parser, base::YamlValidator& validator) const {
  // The plugin's own file.
  std::error_code ec;
  // "plugin.yaml" wins when both files exist. symlink_status() does not follow links, so a
  // dangling link counts as present and the fallback is not tried.
  fs::path file = root_dir_ / "plugin.yaml";
  if (!fs::exists(fs::symlink_status(file, ec))) {
    file = root_dir_ / "torvy.yaml";
    if (!fs::exists(fs::symlink_status(file, ec))) {
      ThrowPluginError(fmt::format(
          "plugin load failed; expected {} to be present in {}", "plugin.yaml",
          is_local() ? fmt::format("'{}'", spec_.local.string())
                     : std::string("plugin root")));
    }
  }
  // A fetched plugin is a stranger's files: a link there may name anything.
  if (!base::IsInsideDirectory(file, root_dir_)) {
    // Local plugins are held to this as well, since the condition does not ask is_local().
    ThrowPluginError(fmt::format(
        "plugin load failed; {} is a link that leads out of the plugin",
        file.filename().string()));
  }

  // A local plugin's errors name the file, line and column; a remote one's
  // point at the source alone, since its files are in the cache.
  auto record = [this](const base::YamlPosition& position,
                       std::string_view message) {
    // The record is placed at the source's own position in either case; a local file's position
    // becomes part of the message text.
    return base::YamlError(
        spec_.position,
        is_local() ? base::FormatMessage(position, "[{}] {}", spec_.id, message)
                   : fmt::format("[{}] {}", spec_.id, message));
  };
  auto throw_one = [&](const base::YamlPosition& position,
                       std::string_view message) {
    throw base::YamlParseException({record(position, message)}, kConfigName);
  };

  TorvyConfig layer;
  try {
    base::MergeFromYamlFile(layer, {}, file,
                            {.parser = &parser,
                             .validator = &validator,
                             .keep_positions = is_local()});
  } catch (const base::YamlParseException& e) {
    // Every error of the parse is rewritten, not just the first, so each one names the plugin it
    // came from.
    std::vector<base::YamlError> records;
    for (const auto& error : e.errors()) {
      records.push_back(record(error.position, error.message));
    }
    throw base::YamlParseException(std::move(records), kConfigName);
  }

  constexpr std::string_view kBadVersion = "version must be 0.1";
  // A missing version has no field to point at, so a local plugin reports the file itself at 0, 0.
  if (layer.version().empty()) {
    throw_one(is_local() ? base::YamlPosition(file.string(), 0, 0)
                         : base::YamlPosition::Error(""),
              kBadVersion);
  }
  if (layer.version() != "0.1") {
    // No positions were kept for a remote plugin, and record() does not use the one passed here in
    // that case.
    throw_one(base::GetFieldPosition(layer, TorvyConfig::kVersionFieldNumber),
              kBadVersion);
  }

  // All phrases are gathered before throwing: a plugin that enables linters and defines runtimes
  // gets two records at once.
  if (!spec_.import_to_global) {
    std::vector<base::YamlError> records;
    for (std::string_view phrase : RestrictedContents(layer)) {
      records.emplace_back(
          spec_.position,
          fmt::format("[{}] 'import_to_global' must be true for plugins "
                      "which {}",
                      spec_.id, phrase));
    }
    if (!records.empty()) {
      throw base::YamlParseException(std::move(records), kConfigName);
    }
  }

  // Compares the paths as text, without touching the disk: "/r/plugins/a" against "/r" gives
  // "plugins/a".
  std::string definition_path =
      root_dir_.lexically_relative(parse_root).string();
  // Equal paths already give "."; an empty result means no relative path could be formed, as
  // between an absolute and a relative path.
  if (definition_path.empty()) definition_path = ".";
  // For id "acme", "fmt" becomes "acme.fmt", or stays "fmt" with import_to_global. A definition
  // and the references to it must both pass through here, or they no longer match.
  auto name = [this](const std::string& plain) {
    return spec_.import_to_global ? plain
                                  : fmt::format("{}.{}", spec_.id, plain);
  };
  auto* lint = layer.mutable_lint();
  // An id written in the file itself is kept.
  for (auto& exported : *lint->mutable_exported_configs()) {
    if (!exported.has_plugin_id()) exported.set_plugin_id(spec_.id);
  }
  for (auto& download : *lint->mutable_downloads()) {
    download.set_name(name(download.name()));
  }
  for (auto& linter : *lint->mutable_definitions()) {
    linter.set_name(name(linter.name()));
    // The linter's reference follows the renamed download. An empty one must stay empty, or it
    // would turn into "acme." and look like a reference.
    if (!linter.download().empty())
      linter.set_download(name(linter.download()));
    linter.set_autogenerated_definition_path(definition_path);
  }
  for (auto& action : *layer.mutable_actions()->mutable_definitions()) {
    action.set_id(name(action.id()));
    action.set_autogenerated_definition_path(definition_path);
  }
  auto* tools = layer.mutable_tools();
  for (auto& download : *tools->mutable_downloads()) {
    download.set_name(name(download.name()));
  }
  for (auto& tool : *tools->mutable_definitions()) {
    tool.set_name(name(tool.name()));
    tool.set_autogenerated_definition_path(definition_path);
    for (auto& shim : *tool.mutable_shims()) {
      // The default has to be filled in before the prefix is added: target "fmt" without a name
      // gives the shim name "acme.fmt", while the target keeps its plain form.
      if (!shim.has_name()) shim.set_name(shim.target());
      shim.set_name(name(shim.name()));
    }
  }

  // Saved before nested layers are merged and restored at the end, so a nested plugin's
  // requirement does not replace this plugin's own.
  const std::string required_version = layer.required_torvy_version();
  if (fetch) {
    // Nested plugins: any "plugin.yaml" below the root's subdirectories,
    // outside the plugin's own ".torvy".
    std::vector<fs::path> nested;
    base::WalkTree(root_dir_, [&](const fs::directory_entry& entry) {
      std::error_code status_error;
      // A plugin.yaml that is itself a link is not a regular file to symlink_status() and is
      // passed over, as is one whose status cannot be read. The file directly in the root is left
      // out because it was handled above.
      if (entry.path().filename() == "plugin.yaml" &&
          entry.path().parent_path() != root_dir_ &&
          fs::is_regular_file(entry.symlink_status(status_error))) {
        nested.push_back(entry.path());
      }
    });
    for (const fs::path& path : nested) {
      // Only the directory changes; the copied id and import_to_global give nested definitions the
      // same prefix as the outer ones.
      PluginSourceSpec spec = spec_;
      spec.local = path.parent_path();
      const PluginRepo inner(settings_dir_, root_dir_, std::move(spec));
      // The walk above has already reached every depth, so a nested load needs no walk of its own.
      TorvyConfig inner_layer = inner.Load(program_version, parse_root, false);
      // What has been gathered so far is merged into the nested layer, which then becomes the
      // result for the next round.
      config::MergeIntoMaskFromConfig(inner_layer, layer, nullptr, true);
      layer = std::move(inner_layer);
    }
  }
  layer.set_required_torvy_version(required_version);
  return layer;
}

void PluginRepo::AddHandler(base::YamlValidator& validator,
                            const std::string& program_version) const {
  // The handler returns nothing when the version is acceptable and throws otherwise. It holds
  // copies of the id and the version, so it does not depend on this PluginRepo staying alive.
  validator.AddFieldHandler(
      TorvyConfig::descriptor(), TorvyConfig::kRequiredTorvyVersionFieldNumber,
      [id = spec_.id, program_version](
          const std::string& range) -> std::optional<std::string> {
        // Without a range or a known program version there is nothing to compare, and the plugin
        // is accepted.
        if (range.empty() || program_version.empty()) return std::nullopt;
        // Always throws, so the code after a call to it is not reached. The text names no plugin,
        // as RecurseParseConfigPb() puts the id before the errors it catches.
        auto refuse = [](std::string text) {
          throw base::YamlParseException(
              {base::YamlError(base::YamlPosition::Error(""), std::move(text))},
              kConfigName);
        };
        const std::optional<bool> included =
            base::TryInRange(program_version, range);
        if (!included) {
          refuse(fmt::format(
              "not loaded. required_torvy_version range invalid '{}'", range));
        }
        if (*included) return std::nullopt;
        const std::optional<base::Version> parsed =
            base::Version::TryParse(program_version);
        // A development build loads the plugin despite the mismatch and only warns.
        if (parsed && base::IsDevelopmentBuild(*parsed)) {
          spdlog::warn(
              "Would have rejected incompatible plugin={} with "
              "required_torvy_version {}",
              id, range);
          return std::nullopt;
        }
        spdlog::trace("Rejected incompatible plugin={}", id);
        refuse(fmt::format("not loaded. Requires torvy version '{}'", range));
        return std::nullopt;
      });
}

}  // namespace torvy::cli::plugins
