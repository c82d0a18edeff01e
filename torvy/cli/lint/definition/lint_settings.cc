/*
 * Converts the lint configuration message into LintSettings, one group of fields after another.
 * Lists are appended to, except do_not_recommend_linters, which is replaced. Single settings
 * change only when the message carries a value for them, so what `settings` held before acts as
 * the default. Enumerations come in as raw numbers: small converters map the known ones, fall back
 * for the rest and throw for the two int32 limits. A throw leaves `settings` filled up to that
 * point.
 */
#include "torvy/cli/lint/definition/lint_settings.h"

#include <climits>
#include <filesystem>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/definition/linter_config.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/proto/v1/download.pb.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// Only these two numbers count as errors in the converters below; any other unknown number gets a
// fallback or leaves the setting as it was.
bool IsSentinel(int32_t value) {
  return value == INT32_MIN || value == INT32_MAX;
}

template <typename Repeated>
std::vector<std::string> Strings(const Repeated& values) {
  // Copies every string, so the settings do not depend on the message staying alive. The braces
  // select the iterator-range constructor, since the iterators are not strings themselves.
  return {values.begin(), values.end()};
}

Level LevelFromProto(int32_t value) {
  if (IsSentinel(value)) {
    base::ThrowUserException("'{}' is not a valid level", value);
  }
  switch (value) {
    case pb::LEVEL_LOW:
      return Level::kLow;
    case pb::LEVEL_MEDIUM:
      return Level::kMedium;
    case pb::LEVEL_HIGH:
      return Level::kHigh;
    case pb::LEVEL_NONE:
      return Level::kNone;
    // Takes in an unset level as well as numbers that are not listed, so a threshold entry without
    // a level means kNote.
    default:
      return Level::kNote;
  }
}

LandingMode LandingModeFromProto(int32_t value) {
  if (IsSentinel(value)) {
    base::ThrowUserException("'{}' is not a valid landing mode", value);
  }
  switch (value) {
    case pb::LANDING_MODE_BURN_DOWN:
      return LandingMode::kBurnDown;
    case pb::LANDING_MODE_CLEAN:
      return LandingMode::kClean;
    // An entry that names linters but sets no mode, or an unknown one, holds the line.
    default:
      return LandingMode::kHoldTheLine;
  }
}

// The operating system and cpu guards name the value; a sentinel has no
// name, so the text shows an empty one.
base::OperatingSystem CompilerOsFromProto(int32_t value) {
  if (IsSentinel(value)) {
    base::ThrowUserException(
        "'{}' is not a valid operating system",
        base::ToString(
            static_cast<::torvy::proto::v1::OperatingSystem>(value)));
  }
  // The cast keeps the number, so base::OperatingSystem has to number its values 1 to 3 as the
  // message does. Anything else, 0 included, becomes kUnspecified.
  if (value >= 1 && value <= 3)
    return static_cast<base::OperatingSystem>(value);
  return base::OperatingSystem::kUnspecified;
}

base::Cpu CompilerCpuFromProto(int32_t value) {
  if (IsSentinel(value)) {
    base::ThrowUserException(
        "'{}' is not a valid cpu",
        base::ToString(static_cast<::torvy::proto::v1::Cpu>(value)));
  }
  // Relies on matching numbers in the same way, here for 1 and 2.
  if (value >= 1 && value <= 2) return static_cast<base::Cpu>(value);
  return base::Cpu::kUnspecified;
}

}  // namespace

// Writes to `out` only for the two known modes. An unset or unknown value keeps the caller's mode,
// which is why this takes a reference and returns nothing.
void CompileCommandsFromProto(int32_t value, CompileCommandsMode& out) {
  if (IsSentinel(value)) {
    base::ThrowUserException("'{}' is not a valid compile commands", value);
  }
  if (value == pb::COMPILE_COMMANDS_BAZEL) out = CompileCommandsMode::kBazel;
  if (value == pb::COMPILE_COMMANDS_JSON) out = CompileCommandsMode::kJson;
}

void ConvertLintSettings(const proto::v1::LintConfig& config,
                         LintSettings& settings) {
  // 1, 2.
  for (const pb::FileConfig& file : config.files()) {
    settings.files.push_back(
        {file.name(), Strings(file.extensions()), Strings(file.filenames()),
         Strings(file.regexes()), Strings(file.inherit()),
         Strings(file.shebangs()), Strings(file.comments()),
         Strings(file.required_yaml_keys())});
  }
  for (const auto& runtime : config.runtimes()) {
    settings.runtimes.push_back(runtimes::MakeRuntimeConfig(runtime));
  }
  // 3.
  for (const pb::LinterDefinition& message : config.definitions()) {
    // The empty definition is stored first and filled in place, so if the conversion throws, a
    // partly filled entry stays at the end of the list.
    settings.definitions.push_back(std::make_shared<LinterDefinition>());
    ConvertFromProto(message, settings.definitions.back());
  }
  // 4: a later entry of a name replaces the earlier one whole.
  for (const pb::Enabled& entry : config.enabled()) {
    NameAtVersion parsed = ParseNameAtVersion(entry.name());
    // The version is moved out but the name is copied, because `parsed.name` is still needed as
    // the map key below.
    EnabledLinter linter{
        .name = parsed.name,
        .version = std::move(parsed.version),
        .packages = {},
        .commands = {entry.commands().begin(), entry.commands().end()},
        .pinned = parsed.pinned};
    for (const std::string& package : entry.packages()) {
      linter.packages.push_back(ParseNameAtVersion(package));
    }
    // Nothing is merged: if two entries parse to the same name and only the first lists packages,
    // the linter ends up with no packages.
    settings.enabled.insert_or_assign(parsed.name, std::move(linter));
  }
  // 5: the first path of a file name wins, across all entries.
  for (const pb::ExportedConfig& exported : config.exported_configs()) {
    for (const std::string& text : exported.configs()) {
      // The key is the last path component, so a/x.toml and b/x.toml both give x.toml. The second
      // is skipped, and the plugin id stored is that of the entry with the first.
      std::string key = std::filesystem::path(text).filename().string();
      if (settings.exported_configs.contains(key)) continue;
      settings.exported_configs.emplace(
          std::move(key), ExportedConfig{exported.plugin_id(), text});
    }
  }
  // 6 to 9.
  for (const pb::IgnoredConfig& ignore : config.ignore()) {
    IgnoreEntry entry{
        .linters = Strings(ignore.linters()),
        .paths = Strings(ignore.paths()),
        .security = ignore.has_security() ? ignore.security() : true,
        .when = {}};
    // Passes a pointer and a length over the message's own numbers, without a copy, and fills
    // entry.when. The entry is moved into the list afterwards, so this has to come first.
    SessionTypesFromProto(
        {ignore.when().data(), static_cast<size_t>(ignore.when().size())},
        entry.when);
    settings.ignore.push_back(std::move(entry));
  }
  for (const pb::LintersToThreshold& threshold : config.threshold()) {
    settings.threshold.push_back(
        {Strings(threshold.linters()), LevelFromProto(threshold.level())});
  }
  for (const pb::LintersToLandingMode& mode : config.landing_mode()) {
    settings.landing_mode.push_back(
        {Strings(mode.linters()), LandingModeFromProto(mode.landing_mode())});
  }
  settings.do_not_recommend_linters =
      Strings(config.do_not_recommend_linters());
  // 10, 11.
  CompileCommandsFromProto(config.compile_commands(),
                           settings.compile_commands);
  for (const pb::CompilerOverridePath& path :
       config.bazel().compiler_override_paths()) {
    settings.compiler_override_paths.push_back(
        {CompilerOsFromProto(path.os()), CompilerCpuFromProto(path.cpu()),
         path.path()});
  }
  // Presence decides, not content: a query set to an empty string replaces the current one, while
  // a missing query leaves it.
  if (config.bazel().has_all_targets_query()) {
    settings.all_targets_query = config.bazel().all_targets_query();
  }
  // 12 to 15.
  for (const auto& download : config.downloads()) {
    settings.downloads.push_back(base::MakeDownload(download));
  }
  for (const auto& environment : config.environments()) {
    settings.environments.push_back(base::EnvsFromProto(environment));
  }
  for (const pb::Trigger& trigger : config.triggers()) {
    ConfiguredTrigger configured{Strings(trigger.linters()),
                                 Strings(trigger.files()),
                                 Strings(trigger.regexes()),
                                 Strings(trigger.paths()),
                                 {}};
    // Built one by one because the elements are constructed from the strings, whereas Strings()
    // returns plain strings for the other four lists.
    for (const std::string& target : trigger.targets()) {
      configured.targets.emplace_back(target);
    }
    settings.triggers.push_back(std::move(configured));
  }
  for (const pb::CommentFormatConfig& format : config.comment_formats()) {
    settings.comment_formats.push_back({format.name(),
                                        format.leading_delimiter(),
                                        format.trailing_delimiter()});
  }
  // 16: after every definition exists, since entries name them.
  ApplyEnabledLinters(settings.definitions, settings.enabled,
                      config.default_max_file_size());
  // 17, 18.
  const int32_t htl_mode = config.hold_the_line_mode();
  // Checked this late, the error comes after the definitions have been converted and the enabled
  // linters applied, so a caller that catches it should not use `settings` as complete.
  if (IsSentinel(htl_mode)) {
    base::ThrowUserException("'{}' is not a HTL mode", htl_mode);
  }
  // There is no final else: an unset or unknown mode keeps the value `settings` came with.
  if (htl_mode == pb::HOLD_THE_LINE_MODE_LINE) {
    settings.hold_the_line_mode = HoldTheLineMode::kLine;
  } else if (htl_mode == pb::HOLD_THE_LINE_MODE_WORD) {
    settings.hold_the_line_mode = HoldTheLineMode::kWord;
  }
  // An explicit false in the message overrides an earlier true; a missing field does not.
  if (config.has_skip_missing_compile_command()) {
    settings.skip_missing_compile_command =
        config.skip_missing_compile_command();
  }
}

}  // namespace torvy::cli::lint
