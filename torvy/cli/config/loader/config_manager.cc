/*
 * Builds one configuration by stacking layers, where the higher layer takes in what lies beneath
 * it: the built-in defaults, the plugins, the repository file, then at most one user file.
 * LoadTorvyIf drives the run, and LoadTorvy is the same run with a filter that accepts. The YAML
 * files of the repository are parsed before any plugin loads, because they name the plugins and
 * the CLI version passed to them. Completion and validation come last, on the finished stack, and
 * their YAML errors are moved from plugin files to the plugin's declaration. Without a repository
 * file the defaults are returned early.
 */
#include "torvy/cli/config/loader/config_manager.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/exceptions.h>

#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/composite.h"
#include "torvy/cli/config/custom_options.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/lint_validator.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/repo/proto/v1/repo.pb.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;
using proto::v1::TorvyConfig;

constexpr std::string_view kRepoFile = kTorvyYaml;
constexpr std::string_view kAnchorHint =
    "Double-quote all string literals that start with a ** (i.e. "
    "\"**\\value\")";
constexpr char kUpgradeAction[] = "torvy-upgrade-available";

// An unquoted "**/x" is read as an alias; say how to write it instead.
std::optional<std::string_view> AnchorHint(const YAML::ParserException& e) {
  // This compares the whole text of the yaml-cpp message, so a different wording there would yield
  // no hint.
  if (e.msg == "the referenced anchor is not defined") {
    return kAnchorHint;
  }
  return std::nullopt;
}

// Counts serialized bytes, so a section that is set but empty still counts as content through its
// tag and zero length. A user layer that no file filled has size 0.
bool HasContent(const TorvyConfig& layer) { return layer.ByteSizeLong() != 0; }

// Merges only the plugin list, matching entries by id. The loader needs the full list before it
// can load the first plugin, long before the layers themselves are merged.
void MergePluginSources(TorvyConfig& into, const TorvyConfig& from) {
  base::MergeMessages(
      *into.mutable_plugins(), proto::v1::PluginConfig::kSourcesFieldNumber,
      from.plugins(), proto::v1::PluginConfig::kSourcesFieldNumber,
      {proto::v1::PluginConfig::Source::kIdFieldNumber},
      /*replace_matches=*/false);
}

// try_emplace leaves an existing entry alone, which is what keeps a name with the first plugin
// that defined it. The layer must be the plugin's own, not yet merged: afterwards it also holds
// the definitions below it, and those would be credited to this plugin.
void RecordSources(const TorvyConfig& layer,
                   const plugins::PluginSourceSpec& spec,
                   ConfigContext& context) {
  for (const auto& download : layer.lint().downloads()) {
    context.download_sources.try_emplace(download.name(), spec);
  }
  for (const auto& linter : layer.lint().definitions()) {
    context.linter_sources.try_emplace(linter.name(), spec);
  }
  for (const auto& action : layer.actions().definitions()) {
    context.action_sources.try_emplace(action.id(), spec);
  }
  for (const auto& tool : layer.tools().definitions()) {
    context.tool_sources.try_emplace(tool.name(), spec);
  }
}

// Turns the enabled and disabled lists into a flag on the definitions. The daemon's
// check_for_upgrades outranks both lists for the upgrade action, and an id in both lists ends up
// enabled. With the action listed as enabled and check_for_upgrades false, the flag becomes false.
// An action that nothing mentions keeps its flag as it was, possibly unset.
void ResolveActionsEnabled(TorvyConfig& config) {
  proto::v1::ActionConfig& actions = *config.mutable_actions();
  std::set<std::string> enabled;
  for (const auto& entry : actions.enabled()) enabled.insert(entry.name());
  const std::set<std::string> disabled(actions.disabled().begin(),
                                       actions.disabled().end());
  for (auto& definition : *actions.mutable_definitions()) {
    if (config.has_daemon() && config.daemon().has_check_for_upgrades() &&
        definition.id() == kUpgradeAction) {
      definition.set_enabled(config.daemon().check_for_upgrades());
    } else if (enabled.contains(definition.id())) {
      definition.set_enabled(true);
    } else if (disabled.contains(definition.id())) {
      definition.set_enabled(false);
    }
    // Only an absent value is filled in, so an explicit false survives.
    if (!definition.has_notify_on_error()) {
      definition.set_notify_on_error(true);
    }
  }
}

// Errors found after the merge name ".torvy/torvy.yaml": a value a plugin
// supplied is reported where that plugin is declared.
[[noreturn]] void ThrowRewritten(
    const base::YamlParseException& e,
    const std::map<std::string, base::YamlPosition>& plugin_files) {
  std::vector<base::YamlError> errors;
  for (const base::YamlError& error : e.errors()) {
    // The fallback is the repository file at 0, 0. It stays for an error without a position, and
    // for one in a file that is neither the repository file nor a plugin file with a known
    // declaration.
    base::YamlPosition position(kRepoFile, 0, 0);
    if (!error.position.error) {
      if (error.position.file == kRepoFile) {
        position = error.position;
      } else if (auto it = plugin_files.find(error.position.file);
                 it != plugin_files.end() && !it->second.error) {
        position = it->second;
      }
    }
    errors.emplace_back(std::move(position), error.message);
  }
  throw base::YamlParseException(std::move(errors), kRepoFile);
}

// A download's own version that no entry of its list serves fails the
// first time the download is made, far from the file that says it.
void ValidateDownloadVersions(const TorvyConfig& config) {
  std::vector<base::YamlError> errors;
  for (int i = 0; i < config.downloads_size(); ++i) {
    // The reference points into config, which is what lets GetFieldPosition look up the position
    // of this very message further down.
    const torvy::proto::v1::DownloadConfig& download = config.downloads(i);
    // An argument may stand for the version the entries are matched with.
    if (download.version().empty() || download.args().contains("semver")) {
      continue;
    }
    const base::Download made = base::MakeDownload(download);
    // An empty list has nothing to compare the version with, so it is not an error here.
    if (made.downloads.empty() || base::ServesVersion(made, made.version)) {
      continue;
    }
    std::vector<std::string> served;
    for (const base::DownloadEntry& entry : made.downloads) {
      served.push_back(fmt::format("'{}'", entry.version));
    }
    base::YamlPosition position = base::GetFieldPosition(
        download, torvy::proto::v1::DownloadConfig::kVersionFieldNumber);
    // A version without a position of its own is reported at its entry in the downloads list
    // instead.
    if (position.error) {
      position = base::GetRepeatedFieldPosition(
          config, TorvyConfig::kDownloadsFieldNumber, i);
    }
    // Errors are collected over the whole list, so one run reports them together. Version 2.0 with
    // entries 1.0 and 1.1 gives "has no matching download for version 2.0; its downloads serve
    // only '1.0', '1.1'".
    errors.emplace_back(
        std::move(position),
        fmt::format("'{}' has no matching download for version {}; its "
                    "downloads serve only {}",
                    download.name(), download.version(),
                    fmt::join(served, ", ")));
  }
  if (!errors.empty()) {
    throw base::YamlParseException(std::move(errors), kRepoFile);
  }
}

// Completes config in place, then checks it, so the caller's object is the finished one. An
// exception from one step skips the rest, and problems that later steps would find stay unreported
// until the earlier one is solved.
void PostMergeAndValidate(TorvyConfig& config, const Paths& paths) {
  Lint::CheckEnabledAndDisabled(config);
  ResolveActionsEnabled(config);
  Tools::PostMerge(config);
  spdlog::trace("Validating the merged configuration...");
  Actions::ValidateDefinitions(config.actions());
  Tools::Validate(config);
  LintValidator(base::AbsolutePath(fs::absolute(paths.repo_root)), config)
      .Validate();
  Lint::EnableLinterTools(config);
  Runtimes::Validate(config);
  ValidateDownloadVersions(config);
  spdlog::trace("Validated the merged configuration");
  // Printing the whole configuration as text is costly, so it is built only when the trace level
  // will show it.
  if (spdlog::should_log(spdlog::level::trace)) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(config, &text);
    spdlog::trace("dumped config:\n{}", text);
  }
}

// A configuration file of the repository that is a link must stay inside
// it: a clone could otherwise have any file of the user's read as its
// configuration, and its values quoted in the errors.
void CheckConfigurationFileInside(const fs::path& file, const fs::path& root) {
  std::error_code error;
  // What is no regular file the reader refuses with its position.
  if (!fs::is_symlink(fs::symlink_status(file, error)) ||
      !fs::is_regular_file(fs::status(file, error)) ||
      base::IsInsideDirectory(file, root)) {
    return;
  }
  // read_symlink gives the link's direct target as written, so in a chain of links the message
  // names the first hop and not the final file.
  const fs::path target = fs::read_symlink(file, error);
  throw base::SituationException(fmt::format(
      "{} is a link to {}, outside the repository; torvy does not read it. "
      "Remove the link or make it a file of the repository.",
      base::HarmlessText(file.native(), false),
      base::HarmlessText(target.native(), false)));
}

}  // namespace

// Returns the error text, or nullopt when the block is acceptable. The cast relies on this being
// registered for the Repo descriptor only, as LoadTorvyIf does.
std::optional<std::string> ValidateRepo(
    const google::protobuf::Message& message) {
  const auto& repo = static_cast<const repo::proto::v1::Repo&>(message);
  std::vector<std::string> missing;
  if (repo.host().empty()) missing.push_back("'host'");
  if (repo.owner().empty()) missing.push_back("'owner'");
  if (repo.name().empty()) missing.push_back("'name'");
  // All three set or none set passes. With only the host given, two are missing and the text reads
  // "'owner', 'name' are not set"; with only the name missing it switches to "is" and "it".
  if (missing.empty() || missing.size() == 3) {
    return std::nullopt;
  }
  const bool one = missing.size() == 1;
  return fmt::format("{} {} not set; either set {} or do not set 'repo'",
                     fmt::join(missing, ", "), one ? "is" : "are",
                     one ? "it" : "them");
}

TorvyConfig ConfigManager::LoadTorvy(
    const Paths& paths,
    const std::shared_ptr<const proto::v1::UserConfig>& user_config,
    ConfigContext* context) {
  // The filter accepts whatever it is shown, and LoadTorvyIf returns empty only when the filter
  // declines, so there is a value to dereference.
  return *LoadTorvyIf(paths, user_config, context,
                      [](const TorvyConfig&) { return true; });
}

std::optional<TorvyConfig> ConfigManager::LoadTorvyIf(
    const Paths& paths,
    const std::shared_ptr<const proto::v1::UserConfig>& user_config,
    ConfigContext* context,
    const std::function<bool(const TorvyConfig&)>& wanted) {
  // The user's daemon section is left out here: user_config is passed to the layer merges below
  // instead.
  TorvyConfig composite = LoadDefault(nullptr);

  // One parser and validator serve both the repository file and the user file, so the same checks
  // apply to both. The options hold pointers to them, so they must live until the last parse.
  base::YamlParser parser;
  base::YamlValidator validator;
  validator.AddFieldHandler(TorvyConfig::descriptor(),
                            TorvyConfig::kVersionFieldNumber,
                            ValidateConfigVersion);
  Notifications::AddHandler(parser, validator, /*is_default=*/false);
  Actions::AddHandler(parser, validator);
  validator.AddMessageHandler(repo::proto::v1::Repo::descriptor(),
                              ValidateRepo);
  validator.parser_exception_handlers.push_back(AnchorHint);
  base::Download::AddHandler(parser, validator);
  Lint::AddHandler(parser, validator);
  Runtimes::AddOverrideHandler(parser, validator);
  Tools::AddHandler(parser, validator);
  const base::YamlParseOptions options{
      .parser = &parser, .validator = &validator, .keep_positions = true};

  const fs::path repo_file = paths.settings_dir / "torvy.yaml";
  const fs::path user_torvy_file = paths.settings_dir / "user_torvy.yaml";
  const fs::path user_file = paths.settings_dir / "user.yaml";

  std::error_code error;
  // This return comes before the user files are looked at, before wanted is asked and before any
  // validation.
  if (!fs::exists(repo_file, error)) {
    spdlog::info("torvy.yaml not found at path {}. Returning default config",
                 repo_file.native());
    return composite;
  }

  CheckConfigurationFileInside(repo_file, paths.repo_root);
  spdlog::trace("Parsing .torvy/torvy.yaml...");
  TorvyConfig repo_layer;
  base::MergeFromYamlFile(repo_layer, paths.repo_root, repo_file, options);
  spdlog::trace("Parsed .torvy/torvy.yaml");

  // Runs on the freshly parsed layer, while it still holds only what this file says.
  CheckRepositoryCommandOptions(repo_layer, paths.repo_root, kRepoFile);

  TorvyConfig user_layer;
  // user_torvy.yaml wins outright: user.yaml is considered only when the other is absent, and the
  // two are never combined.
  const fs::path& chosen =
      fs::exists(user_torvy_file, error) ? user_torvy_file : user_file;
  if (fs::exists(chosen, error)) {
    const std::string name = chosen.filename().native();
    CheckConfigurationFileInside(chosen, paths.repo_root);
    spdlog::trace("Parsing .torvy/{}...", name);
    base::MergeFromYamlFile(user_layer, paths.repo_root, chosen, options);
    spdlog::trace("Parsed .torvy/{}", name);
    // It lives in the repository too, where a clone may bring it along.
    CheckRepositoryCommandOptions(user_layer, paths.repo_root,
                                  ".torvy/" + name);
  }

  spdlog::trace("Merging .torvy/torvy.yaml into defaults...");
  // Only the plugin sources and the CLI version are brought forward here, since the plugin loop
  // needs both. The rest of the two layers is merged after the plugins, so that it lies above
  // them.
  MergePluginSources(composite, repo_layer);
  // Set without a test, so a repository file that names no version clears the one from the
  // defaults. The user's version replaces it only when it is not empty.
  composite.mutable_cli()->set_version(repo_layer.cli().version());
  if (HasContent(user_layer)) {
    MergePluginSources(composite, user_layer);
    if (!user_layer.cli().version().empty()) {
      composite.mutable_cli()->set_version(user_layer.cli().version());
    }
  }
  plugins::ConstrainPluginSourceRefs(composite);
  // repo_layer gets the same treatment as composite because it later takes composite in and
  // becomes the result itself.
  plugins::ConstrainPluginSourceRefs(repo_layer);
  plugins::ImplicitlyLoadPlugin(composite);
  plugins::ImplicitlyLoadPlugin(repo_layer);

  ConfigContext scratch;
  // Without a caller's context the records go to a throwaway one, so the loop needs no null test.
  ConfigContext& sources = context ? *context : scratch;
  std::map<std::string, base::YamlPosition> plugin_files;
  if (composite.plugins().sources_size() > 0) {
    base::EnsureRealDirectory(paths.settings_dir / "plugins");
  }
  // A plugin may declare further plugins, and a merge may reorder the list;
  // each id is loaded once so that no declaration cycle can loop.
  std::set<std::string> loaded;
  // The size is read anew on each turn because composite is replaced inside the loop; sources that
  // a plugin adds are thereby reached too.
  for (int i = 0; i < composite.plugins().sources_size(); ++i) {
    // This refers into composite, which the move at the end of the turn replaces. After that only
    // spec may be used.
    const auto& source = composite.plugins().sources(i);
    if (!loaded.insert(source.id()).second) {
      continue;
    }
    plugins::PluginSourceSpec spec =
        plugins::PluginSourceSpec::FromSource(source);
    spec.position = base::GetRepeatedFieldPosition(
        composite.plugins(), proto::v1::PluginConfig::kSourcesFieldNumber, i);
    spdlog::trace("Loading plugin={}", spec.id);
    const plugins::PluginRepo plugin(paths.settings_dir, paths.repo_root, spec);
    TorvyConfig layer = plugin.Load(composite.cli().version(), {}, true);

    // Read before the merge, while the layer's position is still that of the plugin's own file.
    // The map leads from that file to the place that declares the plugin, for ThrowRewritten.
    const base::YamlPosition layer_position = base::GetMessagePosition(layer);
    plugin_files.try_emplace(
        layer_position.error ? std::string("???") : layer_position.file,
        spec.position);
    RecordSources(layer, spec, sources);
    PropagatePluginUrl(layer);
    spdlog::trace("Loaded plugin={}", spec.id);
    spdlog::trace("Merging plugin={} into configuration...", spec.id);
    // The destination is the higher layer: it absorbs composite as its base and then becomes the
    // new composite. Swapping the arguments would reverse the precedence.
    MergeIntoMaskFromConfig(layer, composite, user_config,
                            /*from_plugin=*/true);
    composite = std::move(layer);
    spdlog::trace("Merged plugin={} into configuration", spec.id);
  }

  MergeIntoMaskFromConfig(repo_layer, composite, user_config,
                          /*from_plugin=*/false);
  composite = std::move(repo_layer);
  if (HasContent(user_layer)) {
    plugins::ConstrainPluginSourceRefs(user_layer);
    MergeIntoMaskFromConfig(user_layer, composite, user_config,
                            /*from_plugin=*/false);
    composite = std::move(user_layer);
  }

  // All layers are merged by now, but the action flags and the other completions are not applied
  // yet, so wanted must not depend on them.
  if (!wanted(composite)) return std::nullopt;
  // Only errors of the merged result are rewritten. Those thrown while parsing the files or
  // loading plugins happen outside this block and keep their own positions.
  try {
    PostMergeAndValidate(composite, paths);
  } catch (const base::YamlParseException& e) {
    ThrowRewritten(e, plugin_files);
  }
  return composite;
}

}  // namespace torvy::cli::config
