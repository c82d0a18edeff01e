/*
 * Turns one configured linter definition message into a LinterDefinition with its commands.
 * ConvertFromProto drives the work: it fills the definition's own fields, then builds the commands
 * one by one through ConvertCommand or, when none are listed, a single one through
 * ConvertLegacyCommand. The enum converters mostly write through an out parameter, so a number
 * without a counterpart can leave a field's initial value in place. Commands hold a plain pointer
 * to the definition, which must outlive them.
 */
#include "torvy/cli/lint/definition/linter_config.h"

#include <absl/time/time.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

bool IsEnumSentinel(int32_t value) {
  return value == INT32_MIN || value == INT32_MAX;
}

void ThrowIfSentinel(int32_t value, std::string_view message) {
  if (IsEnumSentinel(value)) {
    base::ThrowUserException("'{}' is not a valid {}", value, message);
  }
}

const std::vector<SessionType> kEverySession = {
    SessionType::kCli, SessionType::kCi, SessionType::kMonitor,
    SessionType::kLsp};

// Validation refuses bad texts before this runs; a text that still fails is
// logged and leaves the caller's value.
std::optional<absl::Duration> ParseDurationText(const std::string& text) {
  absl::Duration duration;
  if (!absl::ParseDuration(text, &duration)) {
    SPDLOG_ERROR(
        "Encountered invalid duration which should have been validated: {}",
        text);
    return std::nullopt;
  }
  return duration;
}

std::vector<SessionType> RunWhen(
    const google::protobuf::RepeatedField<int>& values) {
  // Starts from an empty vector because SessionTypesFromProto appends. An empty field gives an
  // empty result, which the callers replace with kEverySession.
  std::vector<SessionType> out;
  SessionTypesFromProto({values.data(), static_cast<size_t>(values.size())},
                        out);
  return out;
}

// `idempotent: false` alone keeps results for a day; a `cache_ttl` text
// overrides that.
void SetCacheTtl(bool has_idempotent, bool idempotent,
                 const std::string& cache_ttl, LinterCommand& command) {
  // With `idempotent: false` and no text the lifetime is 86400 seconds; with the text "90m" this
  // branch is skipped and 5400 is stored below. With neither setting the lifetime stays absent.
  if (has_idempotent && !idempotent && cache_ttl.empty()) {
    command.cache_ttl = 86400;
  }
  if (cache_ttl.empty()) return;
  if (auto duration = ParseDurationText(cache_ttl)) {
    // Fractions of a second are cut off, so "1500ms" becomes 1.
    command.cache_ttl = absl::ToInt64Seconds(*duration);
  }
}

// Starts from LinterCommand's initial values, and the has_ tests keep them where a setting is
// absent. Copying an absent one would put the message's default over them, which need not be the
// same. `linter` stays null here; ConvertFromProto sets it.
LinterCommand ConvertCommand(const pb::LinterCommandDefinition& c) {
  LinterCommand command;
  // C1, C2.
  command.kind = c.formatter() ? CommandKind::kFormat : CommandKind::kLint;
  command.name = c.name();
  // The enabled list selects commands by name, so an unnamed command needs one to be found there.
  if (command.name.empty()) {
    command.name = command.kind == CommandKind::kFormat ? "format" : "lint";
  }
  // C3: the pattern only matters to the regular-expression parser.
  OutputTypeFromProto(c.output(), command.output);
  if (command.output == OutputType::kRegex) {
    command.parse_regex = c.parse_regex();
    command.character_column_codes.assign(c.character_column_codes().begin(),
                                          c.character_column_codes().end());
  }
  // C4, C5.
  if (c.has_disable_upstream()) command.disable_upstream = c.disable_upstream();
  command.is_security = c.is_security();
  command.prepare_run = c.prepare_run();
  command.run = c.run();
  command.success_codes.assign(c.success_codes().begin(),
                               c.success_codes().end());
  command.error_codes.assign(c.error_codes().begin(), c.error_codes().end());
  command.no_issues_codes.assign(c.no_issues_codes().begin(),
                                 c.no_issues_codes().end());
  command.std_in = c.std_in();
  if (c.has_cache_results()) command.cache_results = c.cache_results();
  if (c.has_reads_repository()) {
    command.reads_repository = c.reads_repository();
  }
  // A pattern key, refused at load when RE2 cannot compile it.
  const auto pattern_of = [&c](std::string_view key, const std::string& text) {
    // The compiled pattern serves as a check and is dropped; the command keeps the text.
    // RE2::Quiet stops RE2 from logging the error, which reaches the user through the exception.
    const RE2 pattern(text, RE2::Quiet);
    if (!pattern.ok()) {
      base::ThrowUserException("Invalid '{}' of {}: {}", key, c.name(),
                               pattern.error());
    }
    return text;
  };
  if (c.has_reads_repository_if_config()) {
    command.reads_repository_if_config = pattern_of(
        "reads_repository_if_config", c.reads_repository_if_config());
  }
  if (c.has_runs_alone_if_contents()) {
    command.runs_alone_if_contents =
        pattern_of("runs_alone_if_contents", c.runs_alone_if_contents());
  }
  // C6 to C8.
  SetCacheTtl(c.has_idempotent(), c.idempotent(), c.cache_ttl(), command);
  // `in_place` has to be settled before the sandbox is chosen: with an unspecified sandbox type,
  // true leads to kCopyTargets and false to kNormal.
  if (c.has_in_place()) command.in_place = c.in_place();
  SandboxTypeFromProto(c.sandbox_type(), command.in_place,
                       command.sandbox_type);
  // C9: `run_linter_from` takes precedence over the `run_from` text.
  if (c.has_allow_empty_files()) {
    command.allow_empty_files = c.allow_empty_files();
  }
  if (c.run_linter_from() != pb::RUN_LINTER_FROM_UNSPECIFIED) {
    RunLinterFromFromProto(c.run_linter_from(), command.run_from.kind);
    command.run_from.argument = c.run_from_root_target();
  } else {
    command.run_from = ParseRunFrom(c.run_from());
  }
  // C10 to C13.
  ReadOutputFromFromProto(c.read_output_from(), command.read_output_from);
  if (c.has_batch()) command.batch = c.batch();
  command.run_when = RunWhen(c.run_when());
  if (command.run_when.empty()) command.run_when = kEverySession;
  if (c.has_enabled()) command.enabled = c.enabled();
  if (c.has_idempotent()) command.idempotent = c.idempotent();
  // C14 to C19.
  if (c.has_parser()) {
    ParserSpec parser{.run = c.parser().run(), .runtime = std::nullopt};
    if (c.parser().runtime() != 0) {
      parser.runtime = runtimes::RuntimeTypeFromProto(c.parser().runtime());
    }
    command.parser = std::move(parser);
  }
  // 0 means no limit was given; ApplyEnabledLinters later puts the lint default there for listed
  // linters.
  command.max_file_size = c.max_file_size();
  command.version = c.version();
  for (int platform : c.platforms()) {
    command.platforms.insert(OperatingSystemFromProto(platform));
  }
  if (c.has_target()) command.target = c.target();
  command.fix_verb = c.fix_verb();
  command.fix_prompt = c.fix_prompt();
  command.files.assign(c.files().begin(), c.files().end());
  command.max_concurrency = c.max_concurrency();
  for (const std::string& path : c.direct_configs()) {
    command.direct_configs.emplace_back(path);
  }
  return command;
}

// The single command of a definition written without `commands`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
LinterCommand ConvertLegacyCommand(const pb::LinterDefinition& p,
                                   const LinterDefinition& definition) {
  LinterCommand command;
  // Just the address is taken, so the definition may still be half filled. It stays valid because
  // LinterDefinition cannot be copied and the command is stored inside it.
  command.linter = &definition;
  // L1.
  OutputTypeFromProto(p.type(), command.output);
  // A formatter disables upstream whatever the message says, and `disable_upstream` is then not
  // read. In ConvertCommand the two settings are independent.
  if (p.formatter()) {
    command.kind = CommandKind::kFormat;
    command.disable_upstream = true;
    command.name = "format";
  } else if (p.has_disable_upstream()) {
    command.disable_upstream = p.disable_upstream();
  }
  // L2 to L4.
  command.prepare_run = base::JoinQuoted(p.prepare_command());
  command.run = base::JoinQuoted(p.command());
  command.success_codes.assign(p.success_codes().begin(),
                               p.success_codes().end());
  command.error_codes.assign(p.error_codes().begin(), p.error_codes().end());
  command.std_in = p.std_in();
  // detekt's Gradle run would otherwise wait on the terminal.
  if (p.type() == pb::OUTPUT_TYPE_DETEKT_GRADLE) command.null_stdin = true;
  // L5 to L7: `idempotent` only picks the default lifetime here.
  if (p.has_cache_results()) command.cache_results = p.cache_results();
  SetCacheTtl(p.has_idempotent(), p.idempotent(), p.cache_ttl(), command);
  if (p.has_in_place()) command.in_place = p.in_place();
  if (p.has_allow_empty_files()) {
    command.allow_empty_files = p.allow_empty_files();
  }
  // L8.
  RunLinterFromFromProto(p.run_linter_from(), command.run_from.kind);
  // The target text wins over the file text: with an empty target and the file "go.mod" the
  // argument is "go.mod".
  command.run_from.argument = p.run_from_root_target().empty()
                                  ? p.run_from_root_file()
                                  : p.run_from_root_target();
  // L9 to L12.
  ReadOutputFromFromProto(p.read_output_from(), command.read_output_from);
  if (p.has_batch()) command.batch = p.batch();
  command.run_when = RunWhen(p.run_when());
  // Replaces whatever `run_when` listed, so a manual linter configured for the LSP session ends
  // with CLI and CI. The list is then not empty, and the default below does not apply.
  if (p.is_manual()) command.run_when = {SessionType::kCli, SessionType::kCi};
  if (command.run_when.empty()) command.run_when = kEverySession;
  if (p.has_target()) command.target = p.target();
  return command;
}
#pragma GCC diagnostic pop

}  // namespace

// Takes the token between the first "${" and the first "}" after it and matches it against fixed
// words and parenthesised forms. Text around the token has no influence on the result, and an
// unknown token is an error rather than a path.
RunFrom ParseRunFrom(std::string_view text) {
  const size_t open = text.find("${");
  if (open == std::string_view::npos) {
    if (text.empty()) return {};
    return {RunFromKind::kPath, std::string(text)};
  }
  const size_t close = text.find('}', open + 2);
  if (close == std::string_view::npos) {
    base::ThrowUserException("Unmatched 'run_from' opening brace: {}", text);
  }
  const std::string_view token = text.substr(open + 2, close - open - 2);
  // The argument of a parenthesised form `prefix` X ")", if `token` is one.
  auto argument = [&](std::string_view prefix) -> std::optional<std::string> {
    // The prefixes passed in all end with "(", so a token that also ends with ")" is at least one
    // character longer and the length below cannot wrap around. The "(" also keeps
    // "root_or_parent_with(" from matching the `_dir` and `_regex` forms, so the order of the
    // tests does not matter.
    if (token.size() < prefix.size() || !token.starts_with(prefix) ||
        !token.ends_with(')')) {
      return std::nullopt;
    }
    // For "root_or_parent_with(go.mod)" the token has 27 characters and the prefix 20, so 27 - 20
    // - 1 leaves the 6 of "go.mod". Empty parentheses give an empty argument, not nullopt.
    return std::string(
        token.substr(prefix.size(), token.size() - prefix.size() - 1));
  };
  if (token == "target_directory") return {RunFromKind::kTargetDirectory, {}};
  if (token == "compile_command") return {RunFromKind::kCompileCommand, {}};
  if (token == "parent") return {RunFromKind::kParent, {}};
  if (auto dir = argument("root_or_parent_with_dir(")) {
    return {RunFromKind::kRootOrParentWithDir, std::move(dir)};
  }
  if (auto file = argument("root_or_parent_with(")) {
    return {RunFromKind::kRootOrParentWith, std::move(file)};
  }
  if (auto regex = argument("root_or_parent_with_regex(")) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 compiled(*regex, options);
    if (!compiled.ok()) {
      base::ThrowUserException(
          "regex for 'run_from' token {} must be well-formatted, got error {}",
          text, compiled.error());
    }
    return {RunFromKind::kRootOrParentWithRegex, std::move(regex)};
  }
  if (token == "root_or_parent_with_any_config") {
    return {RunFromKind::kRootOrParentWithAnyConfig, {}};
  }
  if (token == "root_or_parent_with_direct_config") {
    return {RunFromKind::kRootOrParentWithDirectConfig, {}};
  }
  // Also reached by a parenthesised form without its closing ")". There is no value to return
  // here, so the function relies on the throw.
  base::ThrowUserException("Unable to parse 'run_from' token {}", text);
}

// Maps through a table instead of a cast because the configured numbers have gaps and one kind is
// out of order. Number 5, for example, finds 3 and gives kHadolint.
void OutputTypeFromProto(int32_t value, OutputType& out) {
  ThrowIfSentinel(value, "output type");
  // Indexed by the configured number; -1 marks numbers without a kind.
  static constexpr std::array<int, 38> kKinds = {
      -1, 0,  1,  2,  -1, 3,  4,  -1, 5,  6,  7,  8,  9,
      10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
      23, -1, 24, 26, 27, 28, 29, 30, -1, 31, 32, 25};
  // Numbers outside the table return before the lookup, and a -1 slot writes nothing either. A
  // freshly made command then keeps kRewrite.
  if (value < 0 || value >= static_cast<int32_t>(kKinds.size())) return;
  if (kKinds[value] >= 0) out = static_cast<OutputType>(kKinds[value]);
}

// Sets the kind alone; for the root file and root directory kinds the caller has to supply the
// argument. The fixed path, regular expression and config kinds are not produced here and come
// from ParseRunFrom.
void RunLinterFromFromProto(int32_t value, RunFromKind& out) {
  ThrowIfSentinel(value, "run linter from");
  switch (value) {
    case pb::RUN_LINTER_FROM_UNSPECIFIED:
    case pb::RUN_LINTER_FROM_WORKSPACE:
      // Unspecified only reaches here for the single command, which runs
      // from the workspace then.
      out = RunFromKind::kWorkspace;
      break;
    case pb::RUN_LINTER_FROM_PARENT_DIRECTORY:
      out = RunFromKind::kParent;
      break;
    case pb::RUN_LINTER_FROM_DIRECTORY:
      out = RunFromKind::kTargetDirectory;
      break;
    case pb::RUN_LINTER_FROM_ROOT_FILE:
      out = RunFromKind::kRootOrParentWith;
      break;
    case pb::RUN_LINTER_FROM_ROOT_DIRECTORY:
      out = RunFromKind::kRootOrParentWithDir;
      break;
    case pb::RUN_LINTER_FROM_COMPILE_COMMAND:
      out = RunFromKind::kCompileCommand;
      break;
    default:
      break;
  }
}

void IncludeScannerTypeFromProto(int32_t value, IncludeScannerType& out) {
  ThrowIfSentinel(value, "include scanner type");
  if (value == pb::INCLUDE_SCANNER_TYPE_NONE) out = IncludeScannerType::kNone;
  if (value == pb::INCLUDE_SCANNER_TYPE_COMPILE_COMMAND) {
    out = IncludeScannerType::kCompileCommand;
  }
  if (value == pb::INCLUDE_SCANNER_TYPE_PREPROCESSOR) {
    out = IncludeScannerType::kPreprocessor;
  }
}

void ReadOutputFromFromProto(int32_t value, ReadOutputFrom& out) {
  ThrowIfSentinel(value, "read_output_from value");
  // The cast works because the configured numbers 1 to 3 are used unchanged as ReadOutputFrom
  // values. 0 falls outside, so a fresh command keeps kStdout.
  if (value >= 1 && value <= 3) out = static_cast<ReadOutputFrom>(value);
}

void SuggestIfFromProto(int32_t value, SuggestIf& out) {
  ThrowIfSentinel(value, "suggest_if type");
  switch (value) {
    case pb::SUGGEST_IF_UNSPECIFIED:
    case pb::SUGGEST_IF_LEGACY:
    case pb::SUGGEST_IF_NEVER:
      out = SuggestIf::kNever;
      break;
    case pb::SUGGEST_IF_CONFIG_PRESENT:
      out = SuggestIf::kConfigPresent;
      break;
    case pb::SUGGEST_IF_FILES_PRESENT:
      out = SuggestIf::kFilesPresent;
      break;
    default:
      break;
  }
}

void PathFormatFromProto(int32_t value, PathFormat& out) {
  ThrowIfSentinel(value, "path_format type");
  if (value == pb::PATH_FORMAT_UNSPECIFIED || value == pb::PATH_FORMAT_NATIVE) {
    out = PathFormat::kNative;
  }
  if (value == pb::PATH_FORMAT_GENERIC) out = PathFormat::kGeneric;
}

void SandboxTypeFromProto(int32_t value, bool in_place, SandboxType& out) {
  ThrowIfSentinel(value, "sandbox type");
  // `in_place` matters for the unspecified type alone; an explicit normal sandbox stays kNormal
  // even for a command that works in place.
  switch (value) {
    case pb::SANDBOX_TYPE_UNSPECIFIED:
      // A tool that rewrites its targets must not touch the originals.
      out = in_place ? SandboxType::kCopyTargets : SandboxType::kNormal;
      break;
    case pb::SANDBOX_TYPE_NORMAL:
      out = SandboxType::kNormal;
      break;
    case pb::SANDBOX_TYPE_EXPANDED:
      out = SandboxType::kExpanded;
      break;
    case pb::SANDBOX_TYPE_COPY_TARGETS:
      out = SandboxType::kCopyTargets;
      break;
    default:
      break;
  }
}

base::OperatingSystem OperatingSystemFromProto(int32_t value) {
  ThrowIfSentinel(value, "operating system");
  if (value >= 1 && value <= 3)
    return static_cast<base::OperatingSystem>(value);
  return base::OperatingSystem::kUnspecified;
}

void SessionTypesFromProto(std::span<const int> values,
                           std::vector<SessionType>& out) {
  // Appends one entry per value without clearing `out`. A list holding just an unnamed number
  // gives one kUnspecified, so it is not empty and RunWhen's callers do not replace it with
  // kEverySession.
  for (int value : values) {
    ThrowIfSentinel(value, "session type");
    out.push_back(value >= 0 && value <= 4 ? static_cast<SessionType>(value)
                                           : SessionType::kUnspecified);
  }
}

void SessionScopeFromProto(int32_t value, SessionScope& out) {
  ThrowIfSentinel(value, "session scope");
  if (value >= 0 && value <= 2) out = static_cast<SessionScope>(value);
}

// Symlinks, environment entries, packages and commands are appended, so a second call on the same
// definition would repeat them.
void ConvertFromProto(const proto::v1::LinterDefinition& p,
                      const std::shared_ptr<LinterDefinition>& definition) {
  LinterDefinition& d = *definition;
  // Steps 1 to 9.
  d.name = p.name();
  for (const std::string& path : p.affects_cache()) {
    d.affects_cache.emplace_back(path);
  }
  SuggestIfFromProto(p.suggest_if(), d.suggest_if);
  PathFormatFromProto(p.path_format(), d.path_format);
  d.files.assign(p.files().begin(), p.files().end());
  if (p.has_include_lfs()) d.include_lfs = p.include_lfs();
  for (const ::torvy::proto::v1::Symlink& link : p.symlinks()) {
    d.symlinks.push_back({link.from(), link.to()});
  }
  for (const ::torvy::proto::v1::Envs& envs : p.environment()) {
    d.environment.push_back(base::EnvsEntryFromProto(envs));
  }
  IncludeScannerTypeFromProto(p.include_scanner_type(), d.include_scanner_type);
  // Steps 10 to 12.
  if (p.runtime() != 0) d.runtime = runtimes::RuntimeTypeFromProto(p.runtime());
  // The main package has to be first in `packages`, since ApplyEnabledLinters writes the enabled
  // version into the front entry when `package` is set. An empty name leaves `package` absent,
  // which InstallsNothing reads as no package.
  if (!p.package().empty()) {
    d.packages.push_back({p.package(), p.version(), false});
    d.package = p.package();
  }
  for (const std::string& extra : p.extra_packages()) {
    d.packages.push_back(ParseNameAtVersion(extra));
  }
  // Steps 13 to 20.
  d.download = p.download();
  d.enabled = p.enabled();
  d.disabled = p.disabled();
  d.version = p.version();
  d.known_good_version = p.known_good_version();
  d.version_command = {p.version_command().parse_regex(),
                       p.version_command().run()};
  d.issue_url_format = p.issue_url_format();
  if (p.has_hold_the_line()) d.hold_the_line = p.hold_the_line();
  for (int platform : p.supported_platforms()) {
    d.supported_platforms.insert(OperatingSystemFromProto(platform));
  }
  // An absent text keeps the initial 600000 milliseconds; "90s" becomes 90000.
  if (!p.run_timeout().empty()) {
    auto duration = ParseDurationText(p.run_timeout());
    d.run_timeout = duration ? absl::ToInt64Milliseconds(*duration) : 0;
  }
  d.deprecated = p.deprecated();
  // Step 21: the definition's own files come first, so they keep their
  // entries against every command's.
  std::vector<base::RelativePath> own_configs;
  for (const std::string& text : p.direct_configs()) {
    base::RelativePath path(text);
    own_configs.push_back(path);
    d.direct_configs.try_emplace(path, DirectConfig{path, std::nullopt});
  }
  // Steps 22 and 25.
  if (p.commands().empty()) {
    d.commands.push_back(ConvertLegacyCommand(p, d));
  } else {
    for (const pb::LinterCommandDefinition& c : p.commands()) {
      d.commands.push_back(ConvertCommand(c));
    }
    // Runs in configured order, and try_emplace leaves an existing entry alone. If two commands
    // list the same file with versions "1" and "2", the entry keeps "1"; a file that the
    // definition lists itself keeps no version.
    for (LinterCommand& command : d.commands) {
      command.linter = &d;
      for (const base::RelativePath& path : command.direct_configs) {
        d.direct_configs.try_emplace(
            path, DirectConfig{
                      path, command.version.empty()
                                ? std::nullopt
                                : std::optional<std::string>(command.version)});
      }
      // Appending keeps the command's own files in front. A file listed in both places appears
      // twice in this list.
      command.direct_configs.insert(command.direct_configs.end(),
                                    own_configs.begin(), own_configs.end());
    }
  }
  // Step 23.
  if (d.enabled && d.disabled) {
    SPDLOG_WARN(
        "Linter '{}' is marked enabled and disabled. Disabled supercedes "
        "enabled",
        d.name);
    d.enabled = false;
  }
  // Step 24.
  d.known_bad_versions.assign(p.known_bad_versions().begin(),
                              p.known_bad_versions().end());
  d.plugin_url = p.plugin_url();
  if (p.has_query_compile_commands()) {
    d.query_compile_commands = p.query_compile_commands();
  }
  if (p.has_autogenerated_definition_path()) {
    d.autogenerated_definition_path = p.autogenerated_definition_path();
  }
  d.tools.assign(p.tools().begin(), p.tools().end());
  if (p.has_main_tool()) d.main_tool = p.main_tool();
  d.description = p.description();
}

}  // namespace torvy::cli::lint
