/*
 * Checks the `lint` section and gathers the mistakes with their positions, so that one run can
 * report many. Validate fills lookup tables, walks the definitions, and then visits the lists that
 * refer to linters by name, because CheckSupportedLinter answers from tables that CheckDefinition
 * fills. The free functions return the text of the first broken rule or nothing, and their callers
 * add the linter's name and the position. What was collected is thrown at the end as one
 * YamlParseException. The tables keep pointers to definitions, so the config must not change
 * during the walk.
 */
#include "torvy/cli/config/lint_validator.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <ranges>
#include <system_error>

#include "torvy/base/files/path_utils.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/protobuf/yaml_position.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/name_at_version.h"
#include "torvy/cli/config/names.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

namespace lint_pb = torvy::cli::lint::proto::v1;
namespace runtimes_pb = torvy::cli::runtimes::proto::v1;

// Order does not matter but repetition does: `[1, 0]` passes, while `[0]` and `[0, 1, 1]` fail.
// The codes are copied so that the message stays as written.
template <typename List>
bool SortedIsZeroOne(const List& codes) {
  std::vector<int> sorted(codes.begin(), codes.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted == std::vector<int>{0, 1};
}

// The first element of `files` that is neither "ALL" nor a file type.
template <typename List>
std::optional<std::string> UnknownFileType(
    const List& files, const std::set<std::string>& file_types) {
  for (const auto& file : files) {
    if (file != "ALL" && !file_types.contains(file)) return file;
  }
  return std::nullopt;
}

// An empty value counts as unset and passes. `10m` is accepted, `10` fails to parse for lack of a
// unit, and `-5s` parses but is refused as negative. `field` serves the message alone.
std::optional<std::string> CheckLintDuration(std::string_view field,
                                             const std::string& value) {
  if (value.empty()) return std::nullopt;
  absl::Duration duration;
  if (!absl::ParseDuration(value, &duration)) {
    return fmt::format("has an invalid duration for {}: {}", field, value);
  }
  if (duration < absl::ZeroDuration()) {
    return fmt::format("has a negative duration for {}: {}", field, value);
  }
  return std::nullopt;
}

std::optional<std::string> CheckGlob(const std::string& pattern) {
  if (pattern.starts_with('/')) {
    return "Cannot begin with '/'. Must be a relative path.";
  }
  size_t start = 0;
  while (true) {
    size_t end = pattern.find('/', start);
    // In the last segment `end` is npos, and substr cuts the oversized length at the end of the
    // string.
    std::string segment = pattern.substr(start, end - start);
    if (segment == "." || segment == "..") {
      return fmt::format("'{}' is invalid syntax", segment);
    }
    // Besides `a//b`, a trailing slash as in `src/` and an empty pattern also give an empty
    // segment and end here.
    if (segment.empty()) return "'//' is invalid syntax";
    // `**` passes as a whole segment, while `a**` and `***` are refused.
    if (segment != "**" && segment.find("**") != std::string::npos) {
      return "** must be isolated in a path segment.";
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// The rules still read the deprecated fields that older files may set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<std::string> DefinitionError(
    const lint_pb::LinterDefinition& d, const std::set<std::string>& file_types,
    const std::set<std::string>& download_names) {
  // The order of the rules decides which message is seen. A definition with neither exit codes nor
  // a command, for instance, reports just the missing codes.
  if (auto error = ValidateConfigName("linter name", d.name())) return error;
  // Without `commands` the definition itself describes the one command, so the command rules apply
  // to its own fields. Otherwise CommandError checks each entry, and here `command` must be empty.
  if (d.commands().empty()) {
    bool success = !d.success_codes().empty();
    bool failure = !d.error_codes().empty();
    if (!success && !failure) return "success_codes or error_codes must be set";
    if (success && failure)
      return "cannot set both success_codes and error_codes";
    // A formatter that leaves `disable_upstream` unset passes. Just a written false is refused.
    if (d.formatter() && d.has_disable_upstream() && !d.disable_upstream()) {
      return "formatters do not support running on upstream";
    }
    if (d.type() == lint_pb::OUTPUT_TYPE_UNSPECIFIED) return "type must be set";
    if (d.command().empty()) return "command must be set";
    // Again presence counts: leaving `hold_the_line` unset demands nothing, while a written false
    // requires `disable_upstream: true`.
    if (d.has_hold_the_line() && !d.hold_the_line() && !d.disable_upstream()) {
      return "has disabled hold-the-line and must have disable_upstream set to "
             "true";
    }
    if (d.std_in() && d.in_place())
      return "stdin and in_place may not both be true";
    // A pass_fail definition that sets `error_codes` also ends here, because its `success_codes`
    // are then empty.
    if (d.type() == lint_pb::OUTPUT_TYPE_PASS_FAIL &&
        !SortedIsZeroOne(d.success_codes())) {
      return "has type pass_fail and must have success_codes equal to [0, 1]";
    }
  } else if (!d.command().empty()) {
    return "command and commands cannot both be set";
  }
  if (auto file = UnknownFileType(d.files(), file_types)) {
    return fmt::format("'{}' is not a supported file type", *file);
  }
  // Either root field satisfies `root_file`, whereas `root_directory` below accepts the target
  // alone.
  if (d.run_linter_from() == lint_pb::RUN_LINTER_FROM_ROOT_FILE &&
      d.run_from_root_target().empty() && d.run_from_root_file().empty()) {
    return "has 'run_linter_from: root_file' and must have "
           "'run_from_root_target' set";
  }
  if (d.run_linter_from() == lint_pb::RUN_LINTER_FROM_ROOT_DIRECTORY &&
      d.run_from_root_target().empty()) {
    return "has 'run_linter_from: root_directory' and must have "
           "'run_from_root_target' set";
  }
  if (d.is_manual() && !d.run_when().empty()) {
    // Holds nothing but `run_when`, so the printed YAML is a short fragment to paste: the session
    // types already written, plus CLI when it is missing.
    lint_pb::LinterDefinition suggestion;
    *suggestion.mutable_run_when() = d.run_when();
    if (std::find(d.run_when().begin(), d.run_when().end(),
                  lint_pb::SESSION_TYPE_CLI) == d.run_when().end()) {
      suggestion.add_run_when(lint_pb::SESSION_TYPE_CLI);
    }
    YAML::Emitter out;
    out << YAML::Flow << base::ToYamlNode(suggestion);
    return fmt::format(
        "sets both 'run_when' and 'is_manual'; remove 'is_manual: true' and "
        "use '{}' instead",
        out.c_str());
  }
  // A trial run with one argument finds broken formats before a real issue needs them. `rules/{}`
  // passes, while `{}-{}` asks for a second argument and throws. Text without `{}` is not tried.
  if (d.issue_url_format().find("{}") != std::string::npos) {
    try {
      (void)fmt::format(fmt::runtime(d.issue_url_format()), "placeholder");
    } catch (const fmt::format_error& e) {
      return fmt::format(
          "using issue_url_format for formatting results in an error: {}",
          e.what());
    }
  }
  if (auto error = CheckLintDuration("run_timeout", d.run_timeout()))
    return error;
  if (!d.download().empty() && !download_names.contains(d.download())) {
    return fmt::format("references unknown download: {}", d.download());
  }
  // Either list is enough, as both name files whose presence could be looked for.
  if (d.suggest_if() == lint_pb::SUGGEST_IF_CONFIG_PRESENT &&
      d.direct_configs().empty() && d.affects_cache().empty()) {
    return "has suggest_if 'config_present' but has no affects_cache or "
           "direct_configs";
  }
  return std::nullopt;
}

#pragma GCC diagnostic pop

// The message for a configured path that leaves the repository, which
// RelativePath would refuse once the definition is in use; or none.
std::optional<std::string> CheckRepositoryPath(std::string_view what,
                                               const std::string& text) {
  // The rules look at the normalized path, while the messages quote the text as the user wrote it.
  const std::filesystem::path path = base::NormalizePath(text);
  if (path.has_root_directory()) {
    return fmt::format("{} '{}' must be relative to the repository root", what,
                       text);
  }
  // Whole path components are compared, so a name such as `..cache` is not taken for the parent
  // directory.
  if (std::any_of(
          path.begin(), path.end(),
          [](const std::filesystem::path& part) { return part == ".."; })) {
    return fmt::format("{} '{}' must not leave the repository with '..'", what,
                       text);
  }
  return std::nullopt;
}

// Covers one entry of `commands`. The returned text names neither linter nor command, so the
// caller puts both in front.
std::optional<std::string> CommandError(
    const lint_pb::LinterCommandDefinition& c,
    const std::set<std::string>& file_types) {
  bool success = !c.success_codes().empty();
  bool failure = !c.error_codes().empty();
  if (!success && !failure) return "success_codes or error_codes must be set";
  if (success && failure)
    return "cannot set both success_codes and error_codes";
  if (c.output() == lint_pb::OUTPUT_TYPE_UNSPECIFIED)
    return "output must be set";
  // Regex output needs `parse_regex`, and the other types must leave both regex fields empty, so
  // that a setting without effect is reported and not ignored.
  bool regex = c.output() == lint_pb::OUTPUT_TYPE_REGEX;
  if (!regex && !c.parse_regex().empty()) {
    return "parse_regex can only be set for output_type 'regex'";
  }
  if (!regex && !c.character_column_codes().empty()) {
    return "character_column_codes can only be set for output_type 'regex'";
  }
  if (regex) {
    if (c.parse_regex().empty()) {
      return "parse_regex must be set for output_type 'regex'";
    }
    // Quiet keeps RE2 from logging a bad pattern itself. The failure is read from ok() and becomes
    // a normal message.
    RE2 pattern(c.parse_regex(), RE2::Quiet);
    if (!pattern.ok()) return "parse_regex must be well-formatted";
    // The group must be named in the pattern, as in `(?P<path>[^:]+):(.*)`. An unnamed group in
    // the same place does not count.
    if (!pattern.NamedCapturingGroups().contains("path")) {
      return "parse_regex must contain a named 'path' capture group";
    }
  }
  if (c.run().empty()) return "run must be set";
  if (c.output() == lint_pb::OUTPUT_TYPE_PASS_FAIL &&
      !SortedIsZeroOne(c.success_codes())) {
    return "has type pass_fail and must have success_codes equal to [0, 1]";
  }
  if (c.run_linter_from() == lint_pb::RUN_LINTER_FROM_ROOT_DIRECTORY &&
      c.run_from_root_target().empty()) {
    return "has 'run_linter_from: root_directory' and must have "
           "'run_from_root_target' set";
  }
  // Each of the two fields chooses where the command runs, so setting both would leave the choice
  // open.
  if (c.run_linter_from() != lint_pb::RUN_LINTER_FROM_UNSPECIFIED &&
      !c.run_from().empty()) {
    return "'run_linter_from' and 'run_from' may not both be set";
  }
  if (c.std_in() && c.in_place())
    return "stdin and in_place may not both be true";
  if (auto error = CheckLintDuration("cache_ttl", c.cache_ttl())) return error;
  // An unset `sandbox_type` passes together with `in_place`. Among written types just copy_targets
  // does.
  if (c.in_place() && c.sandbox_type() != lint_pb::SANDBOX_TYPE_UNSPECIFIED &&
      c.sandbox_type() != lint_pb::SANDBOX_TYPE_COPY_TARGETS) {
    return "sandbox_type must be 'copy_targets' if in_place is true";
  }
  if (auto file = UnknownFileType(c.files(), file_types)) {
    return fmt::format("'{}' is not a supported file type", *file);
  }
  // Comparing the two empty() results accepts both set or both unset, and refuses one without the
  // other.
  if (c.fix_verb().empty() != c.fix_prompt().empty()) {
    return "fix terms 'fix_verb' and 'fix_prompt' must both be set";
  }
  return std::nullopt;
}

}  // namespace

LintValidator::LintValidator(const base::AbsolutePath& root,
                             const proto::v1::TorvyConfig& config)
    : root_(root), config_(config) {}

// `message` must be the one that owns `field`, since the position is looked up in it: a bad
// definition is reported against the `lint` section, a bad command against its definition. The
// error is stored and the walk goes on.
void LintValidator::AddError(const google::protobuf::Message& message,
                             int field, int index, std::string text) {
  errors_.emplace_back(base::GetRepeatedFieldPosition(message, field, index),
                       std::move(text));
}

// Returns the message for a name that may not be used, or nothing. It depends on the tables
// CheckDefinition fills, so before the definitions are walked it would refuse every name.
std::optional<std::string> LintValidator::CheckSupportedLinter(
    const std::string& name) const {
  if (name.empty()) return "Linter name cannot be empty";
  // Looked up before the known names, because a deprecated linter also has a definition and would
  // otherwise pass. The definition's own text becomes the message.
  if (auto it = deprecated_linters_.find(name);
      it != deprecated_linters_.end()) {
    return it->second;
  }
  if (definitions_by_name_.contains(name)) return std::nullopt;
  // Suggestions come from the defined names. When none is near enough, the plain message below is
  // used.
  if (std::optional<std::string> near =
          base::NearestName(name, std::views::keys(definitions_by_name_))) {
    return fmt::format("'{}' is not a supported linter; did you mean '{}'?",
                       name, *near);
  }
  return fmt::format("'{}' is not a supported linter", name);
}

// The order of the steps matters. CheckDefinition needs the names from step 1 and the versions
// from step 3, and every check of a linter name after step 4 needs the definitions.
void LintValidator::Validate() {
  const lint_pb::LintConfig& lint = config_.lint();
  const auto& tools = config_.tools();

  // 1. Tables of names.
  for (const auto& file : lint.files()) file_types_.insert(file.name());
  // Downloads of the `lint` section and of the whole config share one set, so a linter may refer
  // to either kind.
  for (const auto& download : lint.downloads()) {
    download_names_.insert(download.name());
  }
  for (const auto& download : config_.downloads()) {
    download_names_.insert(download.name());
  }
  for (const auto& tool : tools.definitions()) {
    defined_tools_.insert(tool.name());
    // Just a written runtime is recorded, so a tool without one does not count as a node tool
    // later.
    if (tool.has_runtime()) tool_runtimes_.emplace(tool.name(), tool.runtime());
  }
  for (const auto& entry : tools.enabled()) {
    auto parsed = base::ParseNameAtVersion(entry.name());
    // With emplace, the first of several entries for one tool decides its version.
    enabled_tools_.emplace(parsed.name, parsed.version);
  }

  // 2. Shared configurations.
  for (int i = 0; i < lint.shared_configs_size(); ++i) {
    const auto& shared = lint.shared_configs(i);
    RE2 regex(shared.regex(), RE2::Quiet);
    // Exactly one group is required: `v(.+)` passes, while `(a)(b)` with two and `(?:a)` with none
    // are refused. A pattern that does not compile gets the same message.
    if (!regex.ok() || regex.NumberOfCapturingGroups() != 1) {
      AddError(lint, lint_pb::LintConfig::kSharedConfigsFieldNumber, i,
               fmt::format("Merged config regex for file '{}' must have "
                           "exactly one capturing group (offender: '{}')",
                           shared.file(), shared.regex()));
    }
  }

  // 3. Enabled linters.
  for (const auto& entry : lint.enabled()) {
    // A pass of its own, separate from step 5, because definitions need these versions while
    // checking the entries needs the definitions. A missing version is stored as `SYSTEM`, so
    // later comparisons have no empty case.
    auto parsed = base::ParseNameAtVersion(entry.name());
    enabled_linters_.emplace(
        parsed.name,
        EnabledLinter{parsed.version.empty() ? "SYSTEM" : parsed.version,
                      {entry.packages().begin(), entry.packages().end()}});
  }

  // 4. Definitions.
  for (int i = 0; i < lint.definitions_size(); ++i) {
    CheckDefinition(lint.definitions(i), i);
  }

  // 5. Enabled entries.
  for (int k = 0; k < lint.enabled_size(); ++k) {
    auto parsed = base::ParseNameAtVersion(lint.enabled(k).name());
    std::optional<std::string> message = CheckSupportedLinter(parsed.name);
    if (!message) {
      // The lookup cannot fail, since CheckSupportedLinter returns nothing just for names in this
      // table.
      const auto& definition = *definitions_by_name_.at(parsed.name);
      // Tools without a main tool count as no reference, because no tool would then take the
      // linter's version. Such a linter is refused at `@1.0.0` but accepted without a version.
      bool references_nothing =
          definition.download().empty() && definition.package().empty() &&
          (definition.tools().empty() || !definition.has_main_tool());
      if (references_nothing && !parsed.version.empty() &&
          parsed.version != "SYSTEM") {
        message = fmt::format(
            "'{}' should not be enabled with a version; it does not "
            "reference a download, package, or tool",
            parsed.name);
      }
    }
    // The version names install directories of the linter's tools.
    if (!message) message = CheckSafeName("version", parsed.version);
    if (message) {
      AddError(lint, lint_pb::LintConfig::kEnabledFieldNumber, k,
               std::move(*message));
    }
  }

  // 6. Not recommended.
  for (int k = 0; k < lint.do_not_recommend_linters_size(); ++k) {
    const std::string& name = lint.do_not_recommend_linters(k);
    if (name == "ALL") continue;
    if (auto message = CheckSupportedLinter(name)) {
      AddError(lint, lint_pb::LintConfig::kDoNotRecommendLintersFieldNumber, k,
               std::move(*message));
    }
  }

  // Errors are placed by field number 1 of the owner, so this fits just messages that keep their
  // linters in that field. The owner differs per call, so each error points into its own
  // threshold, mode, ignore or trigger.
  auto check_linters = [&](const google::protobuf::Message& owner,
                           const auto& linters, bool allow_torvy) {
    for (int k = 0; k < linters.size(); ++k) {
      const std::string& name = linters.Get(k);
      if (name == "ALL" || (allow_torvy && name == "torvy")) continue;
      if (auto message = CheckSupportedLinter(name)) {
        AddError(owner, 1, k, std::move(*message));
      }
    }
  };
  // 7, 8. Thresholds and landing modes.
  for (const auto& threshold : lint.threshold()) {
    // Thresholds alone also accept the name `torvy`. In the other lists it is looked up like any
    // linter.
    check_linters(threshold, threshold.linters(), true);
  }
  for (const auto& mode : lint.landing_mode()) {
    check_linters(mode, mode.linters(), false);
  }

  // 9. Ignore entries.
  for (int i = 0; i < lint.ignore_size(); ++i) {
    const auto& ignore = lint.ignore(i);
    // A missing list does not end the check: names and paths that are present are still examined
    // below.
    if (ignore.linters().empty() || ignore.paths().empty()) {
      AddError(lint, lint_pb::LintConfig::kIgnoreFieldNumber, i,
               "ignore must specify both linters and paths");
    }
    check_linters(ignore, ignore.linters(), false);
    for (int k = 0; k < ignore.paths_size(); ++k) {
      CheckIgnorePath(ignore, k, ignore.paths(k));
    }
  }

  // 10, 11. Triggers.
  for (const auto& trigger : lint.triggers()) {
    check_linters(trigger, trigger.linters(), false);
  }
  for (int i = 0; i < lint.triggers_size(); ++i) {
    const auto& trigger = lint.triggers(i);
    constexpr int kTriggers = lint_pb::LintConfig::kTriggersFieldNumber;
    // The three gaps are tested independently, so a trigger that sets nothing yields three errors
    // at the same entry.
    if (trigger.linters().empty()) {
      AddError(lint, kTriggers, i, "trigger must list the linters it will run");
    }
    if (trigger.files().empty() && trigger.regexes().empty() &&
        trigger.paths().empty()) {
      AddError(lint, kTriggers, i,
               "trigger must define files, regexes, or paths");
    }
    if (trigger.targets().empty()) {
      AddError(lint, kTriggers, i, "trigger must define targets to lint");
    }
  }

  // The one place where Validate throws what it gathered, after each section has had its turn.
  if (!errors_.empty()) {
    throw base::YamlParseException(std::move(errors_), kTorvyYaml);
  }
}

// A path without `*` or `?` must exist below the root, and anything else must be a well-formed
// glob. `!src/gen` is looked up as `src/gen`, since the leading mark is not part of the path.
void LintValidator::CheckIgnorePath(const google::protobuf::Message& ignore,
                                    int index, const std::string& path) {
  std::string text = path.starts_with('!') ? path.substr(1) : path;
  std::optional<std::string> message;
  if (text.find_first_of("*?") == std::string::npos) {
    std::error_code error;
    // With the error_code overload a file system failure does not throw. It yields false, so a
    // path that cannot be examined is reported as not existing.
    if (!std::filesystem::exists((root_ / text).path(), error)) {
      message = fmt::format("'{}' does not exist", text);
    }
  } else if (auto rule = CheckGlob(text)) {
    message = fmt::format("'{}' is not a valid pattern. {}", text, *rule);
  }
  if (message) AddError(ignore, 2, index, std::move(*message));
}

// Handles one definition in list order. The order shows in the results, since the first linter to
// name a main tool sets the version that later ones are compared with.
void LintValidator::CheckDefinition(const lint_pb::LinterDefinition& d,
                                    int index) {
  const auto& lint = config_.lint();
  constexpr int kDefinitions = lint_pb::LintConfig::kDefinitionsFieldNumber;

  // 1. The definition's own fields: the first failing rule only.
  if (auto message = DefinitionError(d, file_types_, download_names_)) {
    AddError(lint, kDefinitions, index,
             fmt::format("[{}] {}", d.name(), *message));
  }

  // Paths the definition's runs read, each at its own entry.
  const auto check_paths = [&](const google::protobuf::Message& owner,
                               int field, const auto& paths,
                               std::string_view what, std::string_view prefix) {
    // Unlike the rules above, this reports each bad path, at the entry that holds it.
    for (int k = 0; k < paths.size(); ++k) {
      if (auto message = CheckRepositoryPath(what, paths.Get(k))) {
        AddError(owner, field, k, fmt::format("{} {}", prefix, *message));
      }
    }
  };
  const std::string prefix = fmt::format("[{}]", d.name());
  check_paths(d, lint_pb::LinterDefinition::kDirectConfigsFieldNumber,
              d.direct_configs(), "direct_configs entry", prefix);
  check_paths(d, lint_pb::LinterDefinition::kAffectsCacheFieldNumber,
              d.affects_cache(), "affects_cache entry", prefix);

  // 2. Every command.
  for (int j = 0; j < d.commands_size(); ++j) {
    const lint_pb::LinterCommandDefinition& command = d.commands(j);
    // One message for the first broken rule of this command. Its paths are still checked
    // afterwards, so a command can yield several errors.
    if (auto message = CommandError(command, file_types_)) {
      AddError(d, lint_pb::LinterDefinition::kCommandsFieldNumber, j,
               fmt::format("[{}] [{}] {}", d.name(), command.name(), *message));
    }
    const std::string command_prefix =
        fmt::format("[{}] [{}]", d.name(), command.name());
    check_paths(
        command, lint_pb::LinterCommandDefinition::kDirectConfigsFieldNumber,
        command.direct_configs(), "direct_configs entry", command_prefix);
    // A `run_from` without a "${...}" token is a directory below the root.
    if (command.run_linter_from() == lint_pb::RUN_LINTER_FROM_UNSPECIFIED &&
        command.run_from().find("${") == std::string::npos &&
        !command.run_from().empty()) {
      if (auto message = CheckRepositoryPath("run_from", command.run_from())) {
        // `run_from` is a single field, so its position is looked up without an index and AddError
        // does not fit.
        errors_.emplace_back(
            base::GetFieldPosition(
                command, lint_pb::LinterCommandDefinition::kRunFromFieldNumber),
            fmt::format("{} {}", command_prefix, *message));
      }
    }
  }

  // 3. The main tool runs at one version, set by the first linter naming it.
  auto enabled = enabled_linters_.find(d.name());
  if (d.has_main_tool() && enabled != enabled_linters_.end()) {
    auto [main, inserted] = main_tools_.try_emplace(
        d.main_tool(), MainTool{d.name(), enabled->second.version});
    if (!inserted && main->second.version != enabled->second.version) {
      AddError(lint, kDefinitions, index,
               fmt::format("[{}] main_tool [{}] is enabled with a different "
                           "version from the linter",
                           d.name(), d.main_tool()));
    }
  }

  // 4. Tools.
  CheckTools(d, index);

  // 5. Tables for the later steps.
  definitions_by_name_.try_emplace(d.name(), &d);
  // The text is kept for CheckSupportedLinter, which returns it to whoever still lists the linter.
  // The definition itself is not an error.
  if (!d.deprecated().empty()) deprecated_linters_[d.name()] = d.deprecated();

  // 6. Linters enabled from node_modules.
  if (enabled != enabled_linters_.end() && enabled->second.version == "node") {
    auto runtime = tool_runtimes_.find(d.main_tool());
    // has_main_tool is tested as well because an unset main tool reads as an empty name, which
    // must not decide the outcome.
    bool main_tool_is_node = d.has_main_tool() &&
                             runtime != tool_runtimes_.end() &&
                             runtime->second == runtimes_pb::RUNTIME_TYPE_NODE;
    // Either the linter's own runtime or that of its main tool may be node. One of them is enough.
    if (d.runtime() != runtimes_pb::RUNTIME_TYPE_NODE && !main_tool_is_node) {
      AddError(lint, kDefinitions, index,
               fmt::format("[{}]: Only linters with node runtime or node "
                           "runtime main_tool can be enabled at "
                           "'node_modules'",
                           d.name()));
    }
    // Independent of the runtime rule, so a linter can be reported for both. Just the packages of
    // the enabled entry count here, not the definition's `extra_packages`.
    if (!enabled->second.packages.empty()) {
      AddError(lint, kDefinitions, index,
               fmt::format("[{}]: Linters enabled at 'node_modules' cannot "
                           "have additional packages",
                           d.name()));
    }
  }
}

// Checks that each tool is defined, and that a tool named like its linter is not enabled at
// another version. Errors point at the entry in `tools`.
void LintValidator::CheckTools(const lint_pb::LinterDefinition& d, int) {
  auto enabled = enabled_linters_.find(d.name());
  for (int k = 0; k < d.tools_size(); ++k) {
    const std::string& tool = d.tools(k);
    if (!defined_tools_.contains(tool)) {
      AddError(d, lint_pb::LinterDefinition::kToolsFieldNumber, k,
               fmt::format("[{}] tool [{}] is not defined", d.name(), tool));
      // An undefined tool is reported once, without a version message on top.
      continue;
    }
    // Just the tool that shares the linter's name is compared. Other tools have versions of their
    // own.
    if (enabled == enabled_linters_.end() || tool != d.name()) continue;
    const std::string& version = enabled->second.version;
    // These two values say where the linter comes from and give no version number to compare.
    if (version == "node" || version == "SYSTEM") continue;
    auto tool_version = enabled_tools_.find(tool);
    if (tool_version != enabled_tools_.end() &&
        tool_version->second != version) {
      AddError(d, lint_pb::LinterDefinition::kToolsFieldNumber, k,
               fmt::format("[{}] tool [{}] is enabled with a different "
                           "version from the linter",
                           d.name(), tool));
    }
  }
}

}  // namespace torvy::cli::config
